// DER writer: every operation returns a complete owned encoding, and parents
// are built by concatenating their children and wrapping them.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/der/der.hpp"

namespace vl {

namespace {

// Ends the process instead of returning an error, so der_oid_content and its callers have no
// failure to check and must be given well-formed dotted text.
[[noreturn]] void invalid_oid() {
  std::fputs("fatal: valid OID\n", stderr);
  std::abort();
}

}  // namespace

Bytes der_tlv(std::uint8_t tag, ByteView content) {
  Bytes out;
  // Ten spare bytes cover the largest header: the tag, the length's lead byte and eight length
  // bytes.
  out.reserve(content.size() + 10);
  out.push_back(tag);
  const std::uint64_t length = content.size();
  if (length < 128) {
    out.push_back(static_cast<std::uint8_t>(length));
  } else {
    // The long form has a lead byte of 0x80 plus the byte count, then the length, high byte first.
    // Counting by shifts leaves no leading zero byte, as DER requires: 300 gives 82 01 2C.
    int n = 0;
    for (std::uint64_t v = length; v != 0; v >>= 8) ++n;
    out.push_back(static_cast<std::uint8_t>(0x80 + n));
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes der_concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  std::size_t total = 0;
  for (ByteView p : parts) total += p.size();
  out.reserve(total);
  for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes der_concat(const std::vector<Bytes>& parts) {
  Bytes out;
  std::size_t total = 0;
  for (const Bytes& p : parts) total += p.size();
  out.reserve(total);
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes der_sequence2(ByteView a, ByteView b) { return der_tlv(0x30, der_concat({a, b})); }

// Each member must already be a complete encoding, since the order is decided on the whole
// element, tag and length included.
Bytes der_set_of_sorted(std::vector<Bytes> members) {
  // std::vector's < is the unsigned lexicographic order with the shorter of
  // two prefixes first, which is DER's SET OF order.
  std::stable_sort(members.begin(), members.end());
  return der_tlv(0x31, der_concat(members));
}

Bytes der_integer_unsigned(ByteView magnitude) {
  std::size_t start = 0;
  while (start < magnitude.size() && magnitude[start] == 0) ++start;
  Bytes content;
  // Empty or all-zero input still needs one content byte, so zero becomes 02 01 00.
  if (start == magnitude.size()) {
    content.push_back(0);
  } else {
    // INTEGER is signed: without this zero byte, a magnitude of 80 would read as -128.
    if (magnitude[start] & 0x80) content.push_back(0);
    content.insert(content.end(), magnitude.begin() + start, magnitude.end());
  }
  return der_tlv(0x02, content);
}

Bytes der_oid_content(std::string_view dotted) {
  std::vector<std::uint64_t> arcs;
  std::size_t pos = 0;
  while (true) {
    const std::size_t dot = dotted.find('.', pos);
    const std::string_view piece = dotted.substr(pos, dot == std::string_view::npos ? dotted.npos : dot - pos);
    // Catches empty text, doubled dots and a dot at either end.
    if (piece.empty()) invalid_oid();
    std::uint64_t value = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') invalid_oid();
      const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
      // Tested before multiplying, because the unsigned product would wrap silently.
      if (value > (UINT64_MAX - digit) / 10) invalid_oid();
      value = value * 10 + digit;
    }
    arcs.push_back(value);
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  if (arcs.size() < 2 || arcs[0] > 2) invalid_oid();
  // The first arc adds at most 2 * 40 = 80, so the sum below cannot wrap.
  if (arcs[1] > UINT64_MAX - 80) invalid_oid();
  std::vector<std::uint64_t> subids;
  // The first two arcs share one subidentifier: 1.2.840 becomes 42, 840.
  subids.push_back(arcs[0] * 40 + arcs[1]);
  subids.insert(subids.end(), arcs.begin() + 2, arcs.end());
  Bytes out;
  for (std::uint64_t v : subids) {
    // Ten groups of 7 bits hold any 64-bit value.
    std::uint8_t groups[10];
    int n = 0;
    // Runs at least once, so an arc of 0 still yields a byte.
    do {
      groups[n++] = static_cast<std::uint8_t>(v & 0x7F);
      v >>= 7;
    } while (v != 0);
    // Groups were gathered low first and go out high first, with the top bit set on all but the
    // last: 840 gives 86 48.
    for (int i = n - 1; i >= 0; --i) out.push_back(groups[i] | (i > 0 ? 0x80 : 0x00));
  }
  return out;
}

Bytes der_oid_element(std::string_view dotted) { return der_tlv(0x06, der_oid_content(dotted)); }

Bytes der_algorithm_id(std::string_view dotted, bool with_null) {
  const Bytes oid = der_oid_element(dotted);
  // Without the NULL, the parameters are left out entirely, which is a different encoding from an
  // explicit 05 00.
  if (!with_null) return der_tlv(0x30, oid);
  static constexpr std::uint8_t kNull[] = {0x05, 0x00};
  return der_sequence2(oid, kNull);
}

}  // namespace vl
