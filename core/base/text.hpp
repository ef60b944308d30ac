// UTF-8 text helpers shared by the command layer and the document code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vl {

// Decodes one scalar value at `pos` and advances past it. An invalid or
// truncated sequence yields U+FFFD and advances by one byte; false at the end.
bool next_code_point(std::string_view text, std::size_t& pos, char32_t& code_point);
void append_utf8(std::string& out, char32_t code_point);
// The text with every invalid sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view text);

// White space in the Unicode sense (tab, line feed, vertical tab, form feed,
// carriage return, space, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000).
bool is_unicode_space(char32_t c);
std::string_view trim_unicode_space(std::string_view text);
// U+0000-U+001F and U+007F-U+009F.
inline bool is_control_char(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// An outside value quoted back in an error text: at most 200 characters
// (scalar values), then "…" when it was longer, so that a refusal of a 10 MB
// argument stays a short message.
inline constexpr std::size_t echo_limit = 200;
std::string echo_text(std::string_view text);

// Two lower-case hexadecimal digits per byte, in order.
std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace vl
