/*
 * Converts between UTF-8, UTF-16 and code points, and trims white space. Both UTF-8 decoders step
 * through one shared routine and differ only in what an invalid sequence does: the strict one
 * gives up, the lossy one puts in U+FFFD and carries on. No state is kept between calls.
 */
#include "core/engine/utf.hpp"

#include "core/base/text.hpp"

namespace vl::utf {

namespace {
// Decodes one sequence at text[i]; 0xFFFFFFFF for an invalid one (advances 1).
char32_t next_code(std::string_view text, std::size_t& i) {
  // The caller must pass an i inside the text. Each path advances it by at least one, which is
  // what ends the decoders' loops.
  const auto b0 = static_cast<unsigned char>(text[i]);
  auto cont = [&](std::size_t k) -> int {
    if (i + k >= text.size()) return -1;
    const auto b = static_cast<unsigned char>(text[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int need = 0;
  char32_t c = 0, min = 0;
  if ((b0 & 0xE0) == 0xC0) need = 1, c = b0 & 0x1F, min = 0x80;
  else if ((b0 & 0xF0) == 0xE0) need = 2, c = b0 & 0x0F, min = 0x800;
  else if ((b0 & 0xF8) == 0xF0) need = 3, c = b0 & 0x07, min = 0x10000;
  else {
    ++i;
    return 0xFFFFFFFF;
  }
  for (int k = 1; k <= need; ++k) {
    const int v = cont(k);
    if (v < 0) {
      // Only the lead byte is skipped, so the bytes after it are tried afresh. E2 82 41 decodes
      // lossily to two U+FFFD and then "A".
      ++i;
      return 0xFFFFFFFF;
    }
    c = (c << 6) | static_cast<char32_t>(v);
  }
  // min refuses overlong forms: C0 80 would give 0, below the 0x80 a two-byte sequence must reach.
  // Surrogates are not valid in UTF-8 either.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++i;
    return 0xFFFFFFFF;
  }
  i += need + 1;
  return c;
}
}  // namespace

std::optional<std::u32string> decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = next_code(text, i);
    if (c == 0xFFFFFFFF) return std::nullopt;
    out.push_back(c);
  }
  return out;
}

std::u32string decode_utf8_lossy(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = next_code(text, i);
    out.push_back(c == 0xFFFFFFFF ? U'\uFFFD' : c);
  }
  return out;
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) vl::append_utf8(out, c);
  return out;
}

// The bytes 3D D8 00 DE form the units D83D and DE00 and give U+1F600. An empty input gives an
// empty text, not none.
std::optional<std::u32string> decode_utf16le(const std::uint8_t* bytes, std::size_t count) {
  if (count % 2 != 0) return std::nullopt;
  std::u32string out;
  for (std::size_t i = 0; i < count; i += 2) {
    const char32_t u = bytes[i] | (bytes[i + 1] << 8);
    if (u >= 0xD800 && u <= 0xDBFF) {
      // A high half needs two more bytes; this check keeps the reads below inside the buffer.
      if (i + 3 >= count) return std::nullopt;
      const char32_t low = bytes[i + 2] | (bytes[i + 3] << 8);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      out.push_back(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
      // Steps over the low half, on top of the loop's own two bytes.
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    } else {
      out.push_back(u);
    }
  }
  return out;
}

std::u16string to_utf16z(std::u32string_view text) {
  std::u16string out;
  out.reserve(text.size() + 1);
  for (char32_t c : text) {
    if (c >= 0x10000) {
      // The remaining 20 bits are split in two: 0x1F600 leaves 0xF600, whose upper ten bits 0x3D
      // give D83D and lower ten 0x200 give DE00.
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  // The terminator is a real element, so size() counts it.
  out.push_back(0);
  return out;
}

// The result points into the caller's text, which must outlive it.
std::u32string_view trim_white(std::u32string_view text) {
  while (!text.empty() && is_unicode_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_unicode_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace vl::utf
