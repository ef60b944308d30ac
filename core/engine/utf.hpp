// Small Unicode helpers for the texts the engine reads and writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vl::utf {

// Code points of valid UTF-8, or none.
std::optional<std::u32string> decode_utf8(std::string_view text);
// Code points with every invalid sequence replaced by U+FFFD.
std::u32string decode_utf8_lossy(std::string_view text);
std::string encode_utf8(std::u32string_view text);
// UTF-16 code units (little-endian bytes without a terminator); none for an
// odd byte count or an unpaired surrogate.
std::optional<std::u32string> decode_utf16le(const std::uint8_t* bytes, std::size_t count);
// UTF-16 code units of the text followed by a 0 unit.
std::u16string to_utf16z(std::u32string_view text);

// Trimmed of Unicode white space (is_unicode_space of core/base).
std::u32string_view trim_white(std::u32string_view text);

}  // namespace vl::utf
