// Typed readers of the universal types the signature structures use. Each
// checks its tag byte exactly; implicitly tagged fields are the callers' job.
#include "core/der/der.hpp"

#include "core/base/text.hpp"

namespace vl {

// Accepts values from 0 to the largest 64-bit number. Negative integers and longer ones fail as
// out of range.
DerResult<std::uint64_t> der_integer_u64(const DerElement& element) {
  if (element.tag != 0x02 || element.content.empty()) return der_fail("not an integer");
  ByteView bytes = element.content;
  if (bytes.size() == 1) {
    if (bytes[0] & 0x80) return der_fail("integer out of range");
    return bytes[0];
  }
  // The sign is taken before the leading zero is dropped, because that zero is what marks a value
  // with its top bit set as positive. 00 FF is 255, while FF 00 is negative and refused.
  const bool negative = (bytes[0] & 0x80) != 0;
  if (bytes[0] == 0) bytes = bytes.subspan(1);
  if (negative || bytes.size() > 8) return der_fail("integer out of range");
  std::uint64_t value = 0;
  for (std::uint8_t b : bytes) value = (value << 8) | b;
  return value;
}

DerResult<Bytes> der_integer_bytes(const DerElement& element) {
  if (element.tag != 0x02 || element.content.empty()) return der_fail("not an integer");
  ByteView bytes = element.content;
  // Drops one sign byte, so 00 80 becomes 80, but a lone 00 stays so that zero is never an empty
  // result. The sign is not interpreted: a negative value comes back as its stored bytes.
  if (bytes.size() > 1 && bytes[0] == 0) bytes = bytes.subspan(1);
  return Bytes(bytes.begin(), bytes.end());
}

// Arcs are base-128 groups whose top bit means more follow. 2A 86 48 yields 42 and 6 * 128 + 72 =
// 840, printed as "1.2.840".
DerResult<std::string> der_oid_text(const DerElement& element) {
  if (element.tag != 0x06 || element.content.empty()) return der_fail("not an object identifier");
  std::vector<std::uint64_t> subids;
  std::uint64_t value = 0;
  for (std::uint8_t b : element.content) {
    // Checked before the shift: a value below 2^57 still fits in 64 bits after moving up seven.
    if (value >= (std::uint64_t{1} << 57)) return der_fail("object identifier arc too large");
    value = (value << 7) | (b & 0x7F);
    if ((b & 0x80) == 0) {
      subids.push_back(value);
      value = 0;
    }
  }
  // A final byte without the continuation bit also guarantees that at least one arc was stored,
  // which the access to subids[0] needs.
  if (element.content.back() & 0x80) return der_fail("truncated object identifier");
  std::string text;
  // The first two arcs share one number, 40 * first + second. Only root 2 may have a second arc
  // above 39, so everything from 80 up belongs to it.
  const std::uint64_t first = subids[0];
  if (first < 40) {
    text = "0." + std::to_string(first);
  } else if (first < 80) {
    text = "1." + std::to_string(first - 40);
  } else {
    text = "2." + std::to_string(first - 80);
  }
  for (std::size_t i = 1; i < subids.size(); ++i) {
    text += '.';
    text += std::to_string(subids[i]);
  }
  return text;
}

// Returns named bits as a mask in which bit 0 is the top bit of the first data byte: content 05 A0
// gives bits 0 and 2, so 5. The leading unused-bits count is skipped without being applied, and
// bits past the first 32 are ignored.
DerResult<std::uint32_t> der_bit_string(const DerElement& element) {
  if (element.tag != 0x03 || element.content.empty()) return der_fail("not a bit string");
  std::uint32_t bits = 0;
  const std::size_t data = std::min<std::size_t>(element.content.size() - 1, 4);
  for (std::size_t i = 0; i < data; ++i) {
    const std::uint8_t byte = element.content[1 + i];
    for (int j = 0; j < 8; ++j) {
      if (byte & (0x80 >> j)) bits |= std::uint32_t{1} << (i * 8 + j);
    }
  }
  return bits;
}

namespace {

// Joins the pieces of a constructed octet string in order, at any nesting. Recursion is bounded
// because der_children reads each level one deeper and fails past kDerMaxDepth.
DerResult<void> append_octets(const DerElement& element, Bytes& out) {
  if (element.tag == 0x04) {
    out.insert(out.end(), element.content.begin(), element.content.end());
    return {};
  }
  if (element.tag != 0x24) return der_fail("not an octet string");
  auto children = der_children(element);
  if (!children) return std::unexpected(children.error());
  for (const DerElement& piece : *children) {
    auto appended = append_octets(piece, out);
    if (!appended) return appended;
  }
  return {};
}

constexpr std::uint32_t kReplacement = 0xFFFD;

bool is_scalar(std::uint32_t cp) { return cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF); }

}  // namespace

DerResult<Bytes> der_octet_string(const DerElement& element) {
  Bytes out;
  // On failure out may already hold earlier pieces; it is dropped and only the error is returned.
  auto appended = append_octets(element, out);
  if (!appended) return std::unexpected(appended.error());
  return out;
}

std::string utf8_lossy(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const std::uint8_t b = bytes[i];
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    // Length and the allowed range of the second byte, so that overlong forms,
    // surrogates and values above U+10FFFF end the sequence where they start.
    std::size_t need = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    std::uint32_t cp = 0;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      cp = b & 0x0F;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      cp = b & 0x07;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      // Bytes that cannot start a sequence: stray continuation bytes, C0, C1 and F5 upward. Each
      // is replaced separately.
      append_utf8(out, kReplacement);
      ++i;
      continue;
    }
    std::size_t j = 1;
    bool ok = true;
    // On failure j is the number of bytes accepted so far, lead included, and the offending byte
    // is left to be read afresh. E2 82 41 stops at j = 2 and gives one U+FFFD followed by "A".
    for (; j <= need; ++j) {
      if (i + j >= n) {
        ok = false;
        break;
      }
      const std::uint8_t c = bytes[i + j];
      const std::uint8_t min = j == 1 ? lo : 0x80;
      const std::uint8_t max = j == 1 ? hi : 0xBF;
      if (c < min || c > max) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (c & 0x3F);
    }
    if (!ok) {
      append_utf8(out, kReplacement);
      i += j;  // the valid prefix of the sequence is replaced as one
      continue;
    }
    append_utf8(out, cp);
    i += need + 1;
  }
  return out;
}

DerResult<std::string> der_text_string(const DerElement& element) {
  const ByteView c = element.content;
  switch (element.tag) {
    case 0x0C:
    case 0x12:
    case 0x13:
    case 0x16:
    case 0x1A:
      return utf8_lossy(c);
    case 0x14: {
      std::string out;
      // Each byte is taken as the code point of the same number, so E9 becomes U+00E9.
      for (std::uint8_t b : c) append_utf8(out, b);
      return out;
    }
    case 0x1C: {
      if (c.size() % 4 != 0) return der_fail("bad universal string");
      std::string out;
      for (std::size_t i = 0; i < c.size(); i += 4) {
        const std::uint32_t cp = (std::uint32_t{c[i]} << 24) | (std::uint32_t{c[i + 1]} << 16) |
                                 (std::uint32_t{c[i + 2]} << 8) | c[i + 3];
        append_utf8(out, is_scalar(cp) ? cp : kReplacement);
      }
      return out;
    }
    case 0x1E: {
      if (c.size() % 2 != 0) return der_fail("bad BMP string");
      std::string out;
      const std::size_t units = c.size() / 2;
      auto unit = [&](std::size_t k) { return static_cast<std::uint32_t>((c[2 * k] << 8) | c[2 * k + 1]); };
      for (std::size_t k = 0; k < units; ++k) {
        const std::uint32_t u = unit(k);
        // A high surrogate followed by a low one forms a single character: D83D DE00 gives 10000 +
        // F400 + 200 = 1F600 in hex. A surrogate without its partner becomes U+FFFD, and the unit
        // after it is still read by itself.
        if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
          const std::uint32_t low = unit(k + 1);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
            ++k;
            continue;
          }
        }
        append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? kReplacement : u);
      }
      return out;
    }
    default:
      return der_fail("not a text string");
  }
}

// Walks three levels, name to sets to attributes, and flattens them into one list. The grouping
// into sets survives only in raw, which is an owned copy and so outlives the input buffer.
DerResult<DistinguishedName> parse_name(const DerElement& element) {
  if (element.tag != 0x30) return der_fail(kUnexpectedElement);
  DistinguishedName name;
  name.raw.assign(element.whole.begin(), element.whole.end());
  auto rdns = der_children(element);
  if (!rdns) return std::unexpected(rdns.error());
  for (const DerElement& rdn : *rdns) {
    auto atvs = der_children(rdn);
    if (!atvs) return std::unexpected(atvs.error());
    for (const DerElement& atv : *atvs) {
      auto parts = der_children(atv);
      if (!parts) return std::unexpected(parts.error());
      if (parts->empty()) return der_fail(kMissingElement);
      auto oid = der_oid_text((*parts)[0]);
      if (!oid) return std::unexpected(oid.error());
      if (parts->size() < 2) return der_fail(kMissingElement);
      auto value = der_text_string((*parts)[1]);
      // A value that is not readable text is kept as an empty string, so an unusual attribute does
      // not make the whole name fail. A bad identifier or a missing value does.
      name.attributes.push_back({std::move(*oid), value ? std::move(*value) : std::string()});
    }
  }
  return name;
}

}  // namespace vl
