// Small helpers for appending PDF text to byte buffers. Private to the module.
#pragma once

#include <charconv>
#include <concepts>
#include <string_view>

#include "core/pdf/pdf.hpp"

namespace vl::pdf {

inline void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

template <std::integral T>
void append_int(Bytes& out, T value) {
  char buffer[24];
  auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.insert(out.end(), buffer, r.ptr);
}

// Decimal digits padded on the left with zeros to at least `width`.
inline void append_padded(Bytes& out, std::uint64_t value, std::size_t width) {
  char buffer[24];
  auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::size_t len = static_cast<std::size_t>(r.ptr - buffer);
  if (len < width) out.insert(out.end(), width - len, '0');
  out.insert(out.end(), buffer, r.ptr);
}

// Writes a stream's dictionary with the true Length, then "\nstream\n".
void write_stream_head(const PdfStream& stream, Bytes& out, HexCase hex = HexCase::upper);
// The same with `length` as the true Length (data the store does not hold).
void write_stream_head(const PdfStream& stream, std::uint64_t length, Bytes& out, HexCase hex = HexCase::upper);

}  // namespace vl::pdf
