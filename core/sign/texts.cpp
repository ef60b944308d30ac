// The PDF text forms of signing: dates and strings.
#include <cstdio>
#include <cstdlib>

#include "core/base/text.hpp"
#include "core/der/der.hpp"
#include "core/sign/sign.hpp"

namespace vl {

namespace {

std::string offset_text(std::int32_t offset_minutes) {
  const std::int64_t magnitude = std::llabs(static_cast<long long>(offset_minutes));
  char out[32];
  std::snprintf(out, sizeof out, "%c%02lld'%02lld'", offset_minutes >= 0 ? '+' : '-',
                static_cast<long long>(magnitude / 60), static_cast<long long>(magnitude % 60));
  return out;
}

}  // namespace

std::string pdf_date(std::int64_t local_seconds, std::int32_t offset_minutes) {
  const CivilTime t = civil_from_unix(local_seconds);
  char out[64];
  std::snprintf(out, sizeof out, "D:%04lld%02u%02u%02u%02u%02u", static_cast<long long>(t.year), t.month, t.day,
                t.hour, t.minute, t.second);
  return out + offset_text(offset_minutes);
}

std::string appearance_date(std::int64_t local_seconds, std::int32_t offset_minutes) {
  const CivilTime t = civil_from_unix(local_seconds);
  char out[64];
  std::snprintf(out, sizeof out, "%04lld.%02u.%02u %02u:%02u:%02u ", static_cast<long long>(t.year), t.month, t.day,
                t.hour, t.minute, t.second);
  return out + offset_text(offset_minutes);
}

pdf::PdfValue pdf_text_string(std::string_view text) {
  bool printable = true;
  for (char c : text) printable = printable && c >= 0x20 && c <= 0x7E;
  if (printable) return pdf::PdfValue::string(std::string(text), true);
  std::string out = "\xFE\xFF";
  auto unit = [&](std::uint32_t u) {
    out.push_back(static_cast<char>(u >> 8));
    out.push_back(static_cast<char>(u & 0xFF));
  };
  std::size_t pos = 0;
  char32_t c;
  while (next_code_point(text, pos, c)) {
    if (c >= 0x10000) {
      const std::uint32_t v = static_cast<std::uint32_t>(c) - 0x10000;
      unit(0xD800 + (v >> 10));
      unit(0xDC00 + (v & 0x3FF));
    } else {
      unit(static_cast<std::uint32_t>(c));
    }
  }
  return pdf::PdfValue::string(std::move(out), true);
}

std::string pdf_literal_string(std::string_view text) {
  std::string out = "(";
  for (char c : text) {
    if (c == '\\' || c == '(' || c == ')') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back(')');
  return out;
}

}  // namespace vl
