// Element reader: tag, length, content; the BER indefinite form is accepted
// for constructed elements because signature blobs in the wild use it.
#include "core/der/der.hpp"

namespace vl {

std::string DerError::display() const { return "ASN.1: " + std::string(text_); }

std::string DerError::debug() const { return "DerError(\"" + std::string(text_) + "\")"; }

// Reads one element and hands back the remaining input. Definite content is sliced but not
// descended into, so an error deep inside it only shows up when der_children opens that level. The
// depth check comes first because the indefinite branch recurses.
DerResult<DerRead> der_read(ByteView input, std::uint32_t depth) {
  if (depth > kDerMaxDepth) return der_fail("nested too deeply");
  if (input.empty()) return der_fail("unexpected end");
  const std::uint8_t tag = input[0];
  // The low five tag bits all set announce a tag number in further bytes, which a one-byte tag
  // field cannot hold.
  if ((tag & 0x1F) == 0x1F) return der_fail("multi-byte tags are not used here");
  if (input.size() < 2) return der_fail("unexpected end");
  const std::uint8_t first = input[1];
  ByteView after = input.subspan(2);

  if (first == 0x80) {
    if ((tag & 0x20) == 0) return der_fail("indefinite length on a primitive element");
    ByteView cursor = after;
    // Children are parsed only to find the 00 00 end marker, since zero pairs may also occur
    // inside a child. Each successful read consumes at least two bytes, so the loop ends at the
    // marker or with an error.
    while (!(cursor.size() >= 2 && cursor[0] == 0 && cursor[1] == 0)) {
      auto child = der_read(cursor, depth + 1);
      if (!child) return std::unexpected(child.error());
      cursor = child->rest;
    }
    const std::size_t content_len = after.size() - cursor.size();
    DerRead out;
    out.element.tag = tag;
    out.element.depth = depth;
    out.element.content = after.first(content_len);
    // The whole element counts the two header bytes and the two marker bytes, while content
    // excludes the marker, so der_children never meets it.
    out.element.whole = input.first(2 + content_len + 2);
    out.rest = cursor.subspan(2);
    return out;
  }

  std::size_t length = first;
  if (first > 0x80) {
    // Long form: the low bits count the length bytes, most significant first. 82 01 00 gives n = 2
    // and length 256.
    const std::size_t n = first - 0x80;
    if (n > 4 || after.size() < n) return der_fail("bad length");
    length = 0;
    for (std::size_t i = 0; i < n; ++i) length = (length << 8) | after[i];
    after = after.subspan(n);
  }
  if (after.size() < length) return der_fail("element longer than its data");
  const std::size_t header = input.size() - after.size();
  DerRead out;
  out.element.tag = tag;
  out.element.depth = depth;
  out.element.content = after.first(length);
  out.element.whole = input.first(header + length);
  out.rest = after.subspan(length);
  return out;
}

DerResult<DerElement> der_read_exact(ByteView input) {
  auto read = der_read(input, 0);
  if (!read) return std::unexpected(read.error());
  for (std::uint8_t b : read->rest) {
    if (b != 0) return der_fail("data after the element");
  }
  return read->element;
}

DerResult<std::vector<DerElement>> der_children(const DerElement& element) {
  if (!element.constructed()) return der_fail("not a constructed element");
  std::vector<DerElement> children;
  ByteView cursor = element.content;
  while (!cursor.empty()) {
    auto child = der_read(cursor, element.depth + 1);
    if (!child) return std::unexpected(child.error());
    children.push_back(child->element);
    cursor = child->rest;
  }
  return children;
}

}  // namespace vl
