// Element access shared by the revocation readers; not part of the module's
// interface.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/der/der.hpp"
#include "core/http/http.hpp"
#include "core/revocation/revocation.hpp"

namespace vl::revocation_detail {

#define VL_REV_TRY(var, expr) \
  auto var = (expr);          \
  if (!var) return std::unexpected(var.error())

// A required child with a required tag: "missing element" when absent,
// "unexpected element" when its tag differs.
inline DerResult<const DerElement*> required(const std::vector<DerElement>& children, std::size_t index,
                                             std::uint8_t tag) {
  if (index >= children.size()) return der_fail(kMissingElement);
  if (children[index].tag != tag) return der_fail(kUnexpectedElement);
  return &children[index];
}

inline Bytes copy(ByteView view) { return Bytes(view.begin(), view.end()); }

inline bool same_bytes(ByteView a, ByteView b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Every exchange of one gathering goes through here, so that the overall
// budget of time and exchanges holds whatever the certificates name.
class BudgetedFetcher {
 public:
  explicit BudgetedFetcher(const LtvLimits& limits)
      : limits_(limits), deadline_(std::chrono::steady_clock::now() + limits.budget) {}

  std::optional<Bytes> fetch(std::string_view method, const std::string& url, std::optional<HttpBody> body) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ -
                                                                            std::chrono::steady_clock::now());
    if (exchanges_ >= limits_.max_exchanges || left.count() <= 0) {
      exhausted_ = true;
      return std::nullopt;
    }
    ++exchanges_;
    HttpTimeouts timeouts = limits_.exchange;
    timeouts.overall = std::min(timeouts.overall, left);
    timeouts.connect = std::min(timeouts.connect, left);
    timeouts.io = std::min(timeouts.io, left);
    auto result = http_request(method, url, body, 0, timeouts);
    if (!result) return std::nullopt;
    return std::move(*result);
  }

  bool exhausted() const { return exhausted_; }

 private:
  LtvLimits limits_;
  std::chrono::steady_clock::time_point deadline_;
  std::size_t exchanges_ = 0;
  bool exhausted_ = false;
};

}  // namespace vl::revocation_detail
