// Helpers shared by the two halves of the HTTP client; not part of its
// interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vl::http_detail {

// Decimal digits with an optional leading "+" (leading zeros allowed), at
// most `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);
// The pieces of `text` between runs of Unicode white space.
std::vector<std::string_view> split_unicode_space(std::string_view text);

}  // namespace vl::http_detail
