// DER codec: the reading and writing half of every signature structure
// (certificates, CMS, time-stamp tokens, OCSP, CRLs).
//
// Reading (input is untrusted; nothing here throws or reads out of bounds):
//   der_read(view, depth)    one element + the rest of the input; depth limit 48
//   der_read_exact(view)     one top-level element, only zero bytes may follow
//   der_children(element)    the children of a constructed element
//   der_integer_u64 / der_integer_bytes / der_oid_text / der_bit_string /
//   der_octet_string / der_text_string / der_time   typed readers (exact tag)
//   parse_name(element)      an X.509 Name into DistinguishedName
//   parse_two_digits, unix_from_civil               calendar helpers
// Every reader fails with DerError, one fixed text ("ASN.1: <text>" shown).
// DerElement borrows from the buffer it was read from.
//
// Writing (never fails at run time; builds owned byte strings bottom-up):
//   der_tlv, der_concat, der_sequence2, der_set_of_sorted,
//   der_integer_unsigned, der_oid_content, der_oid_element, der_algorithm_id,
//   der_time_element (UTCTime for 1950..2049, else GeneralizedTime),
//   civil_from_unix.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace vl {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The one error of the DER codec and of every reader built on it. It holds
// one static text and nothing else, so it is cheap to copy and compare.
class DerError {
 public:
  constexpr explicit DerError(const char* text) : text_(text) {}
  std::string_view text() const { return text_; }
  // "ASN.1: <text>", the form shown to users.
  std::string display() const;
  // DerError("<text>"), the form used in diagnostics.
  std::string debug() const;
  bool operator==(const DerError& other) const { return text() == other.text(); }

 private:
  const char* text_;
};

template <class T>
using DerResult = std::expected<T, DerError>;

inline std::unexpected<DerError> der_fail(const char* text) {
  return std::unexpected(DerError(text));
}

// Shared vocabulary of every structure reader.
inline constexpr const char* kUnexpectedElement = "unexpected element";
inline constexpr const char* kMissingElement = "missing element";

// One element as read; views point into the buffer that was read.
struct DerElement {
  ByteView content;
  ByteView whole;
  std::uint32_t depth = 0;
  std::uint8_t tag = 0;

  bool constructed() const { return (tag & 0x20) != 0; }
};

struct DerRead {
  DerElement element;
  ByteView rest;
};

inline constexpr std::uint32_t kDerMaxDepth = 48;

DerResult<DerRead> der_read(ByteView input, std::uint32_t depth);
DerResult<DerElement> der_read_exact(ByteView input);
DerResult<std::vector<DerElement>> der_children(const DerElement& element);

// Structure readers share these: a required child with a required tag
// ("missing element" when absent, "unexpected element" when its tag
// differs), an owned copy of a view, and byte equality. A step that fails
// returns its DerError with VL_TRY (core/base/error.hpp):
//   const DerElement tbs = VL_TRY(der_required(children, 0, 0x30));
inline DerResult<DerElement> der_required(const std::vector<DerElement>& children, std::size_t index,
                                          std::uint8_t tag) {
  if (index >= children.size()) return der_fail(kMissingElement);
  if (children[index].tag != tag) return der_fail(kUnexpectedElement);
  return children[index];
}

inline Bytes der_copy(ByteView view) { return Bytes(view.begin(), view.end()); }

inline bool same_bytes(ByteView a, ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

DerResult<std::uint64_t> der_integer_u64(const DerElement& element);
DerResult<Bytes> der_integer_bytes(const DerElement& element);
DerResult<std::string> der_oid_text(const DerElement& element);
DerResult<std::uint32_t> der_bit_string(const DerElement& element);
DerResult<Bytes> der_octet_string(const DerElement& element);
DerResult<std::string> der_text_string(const DerElement& element);
DerResult<std::int64_t> der_time(const DerElement& element);

struct NameAttribute {
  std::string oid;
  std::string value;
  bool operator==(const NameAttribute&) const = default;
};

struct DistinguishedName {
  Bytes raw;  // the whole Name element; names are compared on this only
  std::vector<NameAttribute> attributes;
  bool operator==(const DistinguishedName&) const = default;
};

DerResult<DistinguishedName> parse_name(const DerElement& element);

// Two characters: "00".."99", "+d" (0..9) or "-d" (-9..0).
std::optional<int> parse_two_digits(char first, char second);

// Proleptic Gregorian UTC to Unix seconds. Meant for years within a few
// hundred million of today; the readers only pass four-digit years.
std::int64_t unix_from_civil(std::int64_t year, std::int64_t month, std::int64_t day,
                             std::int64_t hour, std::int64_t minute, std::int64_t second);

// Lossy UTF-8 decoding: each maximal invalid subsequence becomes U+FFFD.
std::string utf8_lossy(ByteView bytes);

// ---- writing ----

struct CivilTime {
  std::int64_t year = 1970;
  std::uint32_t month = 1;
  std::uint32_t day = 1;
  std::uint32_t hour = 0;
  std::uint32_t minute = 0;
  std::uint32_t second = 0;
  bool operator==(const CivilTime&) const = default;
};

Bytes der_tlv(std::uint8_t tag, ByteView content);
Bytes der_concat(std::initializer_list<ByteView> parts);
Bytes der_concat(const std::vector<Bytes>& parts);
Bytes der_sequence2(ByteView a, ByteView b);
Bytes der_set_of_sorted(std::vector<Bytes> members);
Bytes der_integer_unsigned(ByteView magnitude);
// The OID writers take the program's own constant OIDs; a malformed text is a
// programming error and aborts with "valid OID".
Bytes der_oid_content(std::string_view dotted);
Bytes der_oid_element(std::string_view dotted);
Bytes der_algorithm_id(std::string_view dotted, bool with_null);
CivilTime civil_from_unix(std::int64_t seconds);
// A Time as certificates carry it: UTCTime "YYMMDDHHMMSSZ" for the years 1950
// to 2049, GeneralizedTime "YYYYMMDDHHMMSSZ" otherwise. Times outside the
// years 0 to 9999 are clamped to them, since neither form can hold them.
Bytes der_time_element(std::int64_t unix_seconds);

inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace vl
