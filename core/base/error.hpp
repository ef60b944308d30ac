// The one error record of the back end: a code from a fixed list and a short
// English phrase for diagnosis. Fallible functions return Result<T>.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Pages `first` to `last`, 0-based, both named.
struct PageRun {
  std::uint32_t first = 0;
  std::uint32_t last = 0;

  bool operator==(const PageRun&) const = default;
};

struct CommandError {
  ErrorCode code = ErrorCode::internal;
  std::string detail;
  // The page a "page_damaged" failure is about, 0-based in the output the
  // request asked for, when pages are the cause (the first of them): the
  // window names it.
  std::optional<std::uint32_t> page;
  // A refused save names every page of its output that draws something
  // that cannot be read: the runs they form, ascending (the first
  // kNamedPageRuns of them), how many pages they are in all, and whether
  // the other pages are saved when every one of them is left out (false
  // where no page would be left).
  std::vector<PageRun> pages;
  std::uint32_t pages_named = 0;
  bool others_save = false;

  bool operator==(const CommandError&) const = default;
};

// The runs a refusal carries at most: a page every other one of a large
// document is half a million runs, and the window shows the first few.
inline constexpr std::size_t kNamedPageRuns = 16;

// Names `pages` (0-based, ascending, not empty) as the pages a refusal is
// about: `page`, `pages` and `pages_named` as above.
void name_pages(CommandError& error, const std::vector<std::uint32_t>& pages, bool others_save);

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
// with "page" when the failure names one, and "pages" ([first, last] runs),
// "pages_named" and "others_save" when it names pages as a refusal.
Json error_to_json(const CommandError& error);

}  // namespace vl
