// Element access shared by the revocation readers; not part of the module's
// interface.
#pragma once

#include <vector>

#include "core/der/der.hpp"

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

}  // namespace vl::revocation_detail
