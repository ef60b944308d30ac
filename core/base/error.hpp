// The one error record of the back end: a code from a fixed list and a short
// English phrase for diagnosis. Fallible functions return Result<T>.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/json.hpp"

namespace vl {

enum class ErrorCode : std::uint8_t {
#define VL_ERROR_CODE(name) name,
#include "core/base/error_codes.inc"
#undef VL_ERROR_CODE
};

inline constexpr int error_code_count = 0
#define VL_ERROR_CODE(name) +1
#include "core/base/error_codes.inc"
#undef VL_ERROR_CODE
    ;

// The code's text, the only form in which it leaves the back end.
std::string_view error_code_text(ErrorCode code);

struct CommandError {
  ErrorCode code = ErrorCode::internal;
  std::string detail;
  // The page a "page_damaged" failure is about, 0-based in the output the
  // request asked for, when one page is the cause: the window names it.
  std::optional<std::uint32_t> page;

  bool operator==(const CommandError&) const = default;
};

template <class T>
using Result = std::expected<T, CommandError>;

// Shorthand for returning a failure from a function that returns Result<T>.
inline std::unexpected<CommandError> fail(ErrorCode code, std::string detail) {
  return std::unexpected(CommandError{code, std::move(detail)});
}

// Propagates a failure in one token: evaluates `expr` (any std::expected),
// returns its error from the enclosing function when it failed, and otherwise
// yields its value (nothing for expected<void>).
//
//   auto store = VL_TRY(pdf::parse_document(bytes));
//   VL_TRY(sink.write(head));
//
// A GNU statement expression (GCC and Clang); the error converts to the
// enclosing function's error type.
#define VL_TRY(expr)                                                         \
  ({                                                                         \
    auto&& vl_try_result_ = (expr);                                          \
    if (!vl_try_result_)                                                     \
      return std::unexpected(std::forward<decltype(vl_try_result_)>(vl_try_result_).error()); \
    *std::forward<decltype(vl_try_result_)>(vl_try_result_);                 \
  })

inline CommandError cancelled_error() { return {ErrorCode::cancelled, "cancelled"}; }

// "context: <system message> (0x0000000N)" for an errno value.
std::string os_error_text(std::string_view context, int err);
// The I/O error text of the file-writing code: "<system message> (os error N)".
std::string io_error_text(int err);

// The rejection value of a failed command: {"code": ..., "detail": ...},
// with "page" when the failure names one.
Json error_to_json(const CommandError& error);

}  // namespace vl
