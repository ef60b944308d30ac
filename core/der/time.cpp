// UTCTime and GeneralizedTime in both directions, and the civil calendar
// conversions behind them (days-from-civil over 400-year eras).
#include <cstdio>

#include "core/der/der.hpp"

namespace vl {

namespace {

// Rounds toward negative infinity, where plain division rounds toward zero. For a = -1 and b =
// 86400 the quotient 0 becomes -1, so times before 1970 fall on the preceding day with a
// non-negative remainder.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal field over its exact width; "+" may lead any field, "-" only the
// fields that say so (the year).
std::optional<std::int64_t> parse_field(std::string_view text, bool allow_minus) {
  // A sign uses up part of the field's width, so "+5" in a two-character field is 5 and a sign
  // alone is rejected.
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text[0] == '+' || (allow_minus && text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
  }
  std::int64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

}  // namespace

std::optional<int> parse_two_digits(char first, char second) {
  if (!is_digit(second)) return std::nullopt;
  const int low = second - '0';
  if (is_digit(first)) return (first - '0') * 10 + low;
  if (first == '+') return low;
  if (first == '-') return -low;
  return std::nullopt;
}

std::int64_t unix_from_civil(std::int64_t year, std::int64_t month, std::int64_t day,
                             std::int64_t hour, std::int64_t minute, std::int64_t second) {
  // Years are counted from March, which puts the leap day at the end and leaves month lengths
  // independent of it. January and February belong to the year before.
  const std::int64_t y = month <= 2 ? year - 1 : year;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  // Day of the March-based year, from 0. The 153/5 step reproduces the 31 and 30 day pattern:
  // January 1 gives 1532 / 5 = 306.
  const std::int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 is the day count from 0000-03-01 to
  // 1970-01-01. For 1970-01-01, era 4 and doe 135080 give 584388 + 135080 - 719468 = 0.
  const std::int64_t days = era * 146097 + doe - 719468;
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

// Inverse of unix_from_civil. For -1, days is -1 and sod 86399, which comes out as 1969-12-31
// 23:59:59.
CivilTime civil_from_unix(std::int64_t seconds) {
  const std::int64_t days = floor_div(seconds, 86400);
  const std::int64_t sod = seconds - days * 86400;
  const std::int64_t z = days + 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // The three corrections take out the leap days before dividing by 365. They keep the last day of
  // an era, 146096, in year 399 instead of starting year 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  CivilTime t;
  t.day = static_cast<std::uint32_t>(doy - (153 * mp + 2) / 5 + 1);
  // mp counts months from March as 0, so 0 to 9 are March to December, and 10 and 11 are January
  // and February of the next civil year.
  t.month = static_cast<std::uint32_t>(mp < 10 ? mp + 3 : mp - 9);
  t.year = era * 400 + yoe + (t.month <= 2 ? 1 : 0);
  t.hour = static_cast<std::uint32_t>(sod / 3600);
  t.minute = static_cast<std::uint32_t>((sod / 60) % 60);
  t.second = static_cast<std::uint32_t>(sod % 60);
  return t;
}

DerResult<std::int64_t> der_time(const DerElement& element) {
  const bool utc = element.tag == 0x17;
  if (!utc && element.tag != 0x18) return der_fail("not a time");
  for (std::uint8_t b : element.content) {
    if (b >= 0x80) return der_fail("bad time");
  }
  std::string_view s(reinterpret_cast<const char*>(element.content.data()), element.content.size());
  // The minimum covers the fields through the minutes plus one more character. This keeps pos
  // within the text for the substr calls below and stops the later size subtraction from wrapping.
  if (s.size() < (utc ? 11u : 13u)) return der_fail("bad time");

  std::size_t pos = 0;
  auto take = [&](std::size_t width, bool allow_minus) -> std::optional<std::int64_t> {
    auto value = parse_field(s.substr(pos, width), allow_minus);
    pos += width;
    return value;
  };
  std::int64_t year;
  if (utc) {
    auto yy = take(2, true);
    if (!yy) return der_fail("bad time");
    // Two-digit years split at 50: 49 is 2049 and 50 is 1950, matching the range der_time_element
    // writes as UTCTime.
    year = *yy < 50 ? 2000 + *yy : 1900 + *yy;
  } else {
    auto yyyy = take(4, true);
    if (!yyyy) return der_fail("bad time");
    year = *yyyy;
  }
  auto month = take(2, false);
  auto day = take(2, false);
  auto hour = take(2, false);
  auto minute = take(2, false);
  if (!month || !day || !hour || !minute) return der_fail("bad time");
  std::int64_t second = 0;
  // Seconds are optional. In "2401011200Z" only the Z is left after the minutes, so second stays
  // 0.
  if (s.size() - pos >= 2 && is_digit(s[pos])) {
    if (!is_digit(s[pos + 1])) return der_fail("bad time");
    second = (s[pos] - '0') * 10 + (s[pos + 1] - '0');
    pos += 2;
  }
  // Fractional digits are skipped, so the result is cut to whole seconds.
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    while (pos < s.size() && is_digit(s[pos])) ++pos;
  }
  // Second 60 is accepted for leap seconds and counts as the first second of the next minute.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour < 0 || *hour > 23 ||
      *minute < 0 || *minute > 59 || second > 60) {
    return der_fail("bad time");
  }
  std::int64_t value = unix_from_civil(year, *month, *day, *hour, *minute, second);
  const std::string_view zone = s.substr(pos);
  if (zone.empty() || zone == "Z") return value;
  if (zone.size() != 5 || (zone[0] != '+' && zone[0] != '-')) return der_fail("bad time");
  auto hh = parse_two_digits(zone[1], zone[2]);
  auto mm = parse_two_digits(zone[3], zone[4]);
  if (!hh || !mm) return der_fail("bad time");
  const std::int64_t offset = std::int64_t{*hh} * 3600 + std::int64_t{*mm} * 60;
  // Local time runs ahead of UTC for a plus offset, so it is subtracted: 12:00 at +0100 is 11:00
  // UTC.
  return zone[0] == '+' ? value - offset : value + offset;
}

Bytes der_time_element(std::int64_t unix_seconds) {
  // 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
  constexpr std::int64_t kFirst = -62167219200;
  constexpr std::int64_t kLast = 253402300799;
  // Clamping must precede the conversion, as it keeps the year between 0 and 9999. The unsigned
  // casts and the fixed-width formats below rely on that.
  if (unix_seconds < kFirst) unix_seconds = kFirst;
  if (unix_seconds > kLast) unix_seconds = kLast;
  const CivilTime t = civil_from_unix(unix_seconds);
  char text[20];
  std::uint8_t tag;
  if (t.year >= 1950 && t.year <= 2049) {
    tag = 0x17;
    std::snprintf(text, sizeof text, "%02u%02u%02u%02u%02u%02uZ",
                  static_cast<unsigned>(t.year % 100), t.month, t.day, t.hour, t.minute, t.second);
  } else {
    tag = 0x18;
    std::snprintf(text, sizeof text, "%04u%02u%02u%02u%02u%02uZ", static_cast<unsigned>(t.year),
                  t.month, t.day, t.hour, t.minute, t.second);
  }
  // The view made from text ends at the terminating NUL, so just the 13 or 15 printed characters
  // become content.
  return der_tlv(tag, as_bytes(text));
}

}  // namespace vl
