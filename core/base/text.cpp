/*
 * Walks UTF-8 text one scalar value at a time. Cleaning, trimming and length-limited quoting all
 * advance a byte position through next_code_point, so they agree on where characters begin and how
 * broken bytes count. append_utf8 is the inverse of the decoder, while hex_lower stands apart and
 * works on raw bytes.
 */
#include "core/base/text.hpp"

namespace vl {

bool next_code_point(std::string_view text, std::size_t& pos, char32_t& code_point) {
  if (pos >= text.size()) return false;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(pos);
  if (lead < 0x80) {
    code_point = lead;
    ++pos;
    return true;
  }
  int length;
  char32_t value;
  char32_t minimum;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    // Example: E2 82 AC starts with value 2, which grows to 0x82 and then 0x20AC, the euro sign.
    // minimum is the smallest value that needs this length.
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    code_point = 0xFFFD;
    ++pos;
    return true;
  }
  if (pos + length > text.size()) {
    code_point = 0xFFFD;
    ++pos;
    return true;
  }
  for (int i = 1; i < length; ++i) {
    unsigned char next = byte(pos + i);
    // Only the lead byte is skipped: E2 41 yields U+FFFD and then 'A', so a broken sequence does
    // not swallow the text after it.
    if ((next & 0xC0) != 0x80) {
      code_point = 0xFFFD;
      ++pos;
      return true;
    }
    value = (value << 6) | (next & 0x3F);
  }
  // Refuses overlong forms (E0 80 80 gives 0, below 0x800), surrogates, and values past the
  // Unicode range (F4 90 80 80 gives 0x110000).
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    code_point = 0xFFFD;
    ++pos;
    return true;
  }
  code_point = value;
  pos += length;
  return true;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string valid_utf8(std::string_view text) {
  std::string out;
  // A starting size only: an invalid byte grows to the three bytes of U+FFFD.
  out.reserve(text.size());
  std::size_t pos = 0;
  char32_t c;
  while (next_code_point(text, pos, c)) append_utf8(out, c);
  return out;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0, pos = 0;
  char32_t c;
  // Leading: skip while white space.
  while (pos < text.size()) {
    std::size_t at = pos;
    next_code_point(text, pos, c);
    if (!is_unicode_space(c)) {
      begin = at;
      break;
    }
    // Text of white space alone leaves begin at the end, so the result is empty.
    begin = pos;
  }
  // Trailing: the end of the last character that is not white space.
  std::size_t end = begin;
  pos = begin;
  while (pos < text.size()) {
    next_code_point(text, pos, c);
    // Inner spaces stay: for "a b " end moves to 1, then to 3.
    if (!is_unicode_space(c)) end = pos;
  }
  return text.substr(begin, end - begin);
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

std::string echo_text(std::string_view text) {
  std::size_t pos = 0;
  char32_t c;
  for (std::size_t count = 0; count < echo_limit; ++count)
    if (!next_code_point(text, pos, c)) return std::string(text);
  // Exactly 200 characters use up the text and get no ellipsis.
  if (pos >= text.size()) return std::string(text);
  return std::string(text.substr(0, pos)) + "\u2026";
}

}  // namespace vl
