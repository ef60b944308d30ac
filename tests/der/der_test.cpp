/*
 * Checks the DER reader, the typed decoders and the writer against bytes spelled in hex. Most
 * tests walk a table: der_read or read_one turns a row into an element, a decoder or parse_name
 * works on that element, and the value or the error text is compared with the row. The writer
 * tests go from values to bytes, and several feed the result back to the reader, which holds both
 * halves to one encoding.
 */
#include "core/der/der.hpp"

#include <gtest/gtest.h>

#include "tests/x509/support.hpp"

namespace vl {
namespace {

using testing::hex;

Bytes to_bytes(ByteView v) { return Bytes(v.begin(), v.end()); }

// Reduces a result to text, so an input that should fail but is accepted shows up as "ok" against
// the expected message.
std::string error_of(const auto& result) {
  return result ? std::string("ok") : std::string(result.error().text());
}

// Uses EXPECT_TRUE because ASSERT_TRUE cannot appear in a function that returns a value. After a
// failed read the test goes on with an empty element, and bytes after the element are ignored.
DerElement read_one(const Bytes& bytes) {
  auto read = der_read(bytes, 0);
  EXPECT_TRUE(read) << error_of(read);
  return read ? read->element : DerElement{};
}

TEST(DerError, DisplayAndDebugForms) {
  DerError e("bad length");
  EXPECT_EQ(e.display(), "ASN.1: bad length");
  EXPECT_EQ(e.debug(), "DerError(\"bad length\")");
}

// The length byte 80 gives no size, so the content runs up to the 00 00 end marker. The marker
// belongs to whole but not to content, which keeps it from showing up as a child.
TEST(DerRead, IndefiniteLengthElement) {
  const Bytes in = hex("30 80 02 01 05 00 00");
  auto read = der_read(in, 0);
  ASSERT_TRUE(read);
  EXPECT_EQ(to_bytes(read->element.content), hex("02 01 05"));
  EXPECT_EQ(to_bytes(read->element.whole), in);
  EXPECT_TRUE(read->rest.empty());
  auto children = der_children(read->element);
  ASSERT_TRUE(children);
  ASSERT_EQ(children->size(), 1u);
  EXPECT_EQ(to_bytes((*children)[0].whole), hex("02 01 05"));
  // What follows the end marker is the rest.
  const Bytes more = hex("30 80 00 00 05 00");
  EXPECT_EQ(to_bytes(der_read(more, 0)->rest), hex("05 00"));
}

TEST(DerRead, ContentAndErrorsTable) {
  // A length byte above 80 says how many length bytes follow: 81 03 is 3, and 84 00 00 00 01 is 1,
  // accepted although a shorter form exists. Five length bytes are refused even when they spell 1.
  // A tag whose low five bits are all set, such as 1F or BF, would announce further tag bytes and
  // is refused.
  struct Case {
    const char* input;
    const char* expect;  // content hex, or the error text
    bool ok;
  } cases[] = {
      {"04 81 03 41 42 43", "414243", true},
      {"04 84 00 00 00 01 41", "41", true},
      {"04 00", "", true},
      {"", "unexpected end", false},
      {"04", "unexpected end", false},
      {"04 80 00 00", "indefinite length on a primitive element", false},
      {"30 80 02 01 05", "unexpected end", false},
      {"04 85 00 00 00 00 01 41", "bad length", false},
      {"04 FF", "bad length", false},
      {"04 82 01", "bad length", false},
      {"04 05 41", "element longer than its data", false},
      {"1F 01 00", "multi-byte tags are not used here", false},
      {"BF 01 00", "multi-byte tags are not used here", false},
  };
  for (const Case& c : cases) {
    const Bytes input = hex(c.input);
    auto read = der_read(input, 0);
    if (c.ok) {
      ASSERT_TRUE(read) << c.input << ": " << error_of(read);
      EXPECT_EQ(to_bytes(read->element.content), hex(c.expect)) << c.input;
    } else {
      EXPECT_EQ(error_of(read), c.expect) << c.input;
    }
  }
}

TEST(DerRead, ExactAcceptsOnlyZeroPadding) {
  // Zero bytes after the element pass as padding; the 0A in the next input is enough to fail the
  // read.
  EXPECT_TRUE(der_read_exact(hex("02 01 05 00 00 00")));
  EXPECT_EQ(error_of(der_read_exact(hex("02 01 05 00 0A"))), "data after the element");
}

TEST(DerRead, DepthLimit) {
  // 49 nested constructed elements: depths 0 to 48.
  auto nest = [](Bytes inner, int levels) {
    for (int i = 0; i < levels; ++i) inner = der_tlv(0x30, inner);
    return inner;
  };
  for (bool inner_content : {false, true}) {
    const Bytes bytes = nest(inner_content ? hex("02 01 01") : Bytes{}, 49);
    // This read succeeds even when the innermost sequence holds an integer at depth 49, because
    // depth is checked as children are read, not by scanning the content up front.
    auto element = der_read_exact(bytes);
    ASSERT_TRUE(element);
    DerElement current = *element;
    for (int depth = 0; depth < 48; ++depth) {
      auto children = der_children(current);
      ASSERT_TRUE(children) << depth;
      ASSERT_EQ(children->size(), 1u);
      current = (*children)[0];
    }
    EXPECT_EQ(current.depth, 48u);
    auto last = der_children(current);
    // An element at depth 48 may exist but may not have children: its integer would be at depth
    // 49. Without content there is nothing to read, hence an empty list.
    if (inner_content) {
      EXPECT_EQ(error_of(last), "nested too deeply");
    } else {
      ASSERT_TRUE(last);
      EXPECT_TRUE(last->empty());
    }
  }
  EXPECT_EQ(error_of(der_read(hex("02 01 01"), 49)), "nested too deeply");
}

TEST(DerRead, ChildrenNeedConstructedTag) {
  EXPECT_EQ(error_of(der_children(read_one(hex("04 00")))), "not a constructed element");
  auto kids = der_children(read_one(hex("A0 06 02 01 01 04 01 41")));
  ASSERT_TRUE(kids);
  ASSERT_EQ(kids->size(), 2u);
  EXPECT_EQ((*kids)[1].depth, 1u);
  EXPECT_EQ((*kids)[1].tag, 0x04);
}

TEST(DerTyped, Integers) {
  // The byte form drops one leading 00 if more bytes follow: 00 05 becomes 05, a lone 00 stays,
  // and 00 00 01 to 08 keeps its second zero. der_integer_u64 refuses that last input although the
  // number would fit in 64 bits, and it refuses negative values such as FF, which the byte form
  // returns as they stand.
  struct Case {
    const char* input;
    const char* u64;    // decimal or error text
    const char* bytes;  // hex or error text
  } cases[] = {
      {"02 01 05", "5", "05"},
      {"02 02 00 05", "5", "05"},
      {"02 01 FF", "integer out of range", "FF"},
      {"02 01 00", "0", "00"},
      {"02 09 00 FF FF FF FF FF FF FF FF", "18446744073709551615", "FFFFFFFFFFFFFFFF"},
      {"02 0A 00 00 01 02 03 04 05 06 07 08", "integer out of range", "0001020304050607 08"},
      {"02 02 80 01", "integer out of range", "8001"},
      {"02 00", "not an integer", "not an integer"},
      {"04 01 05", "not an integer", "not an integer"},
  };
  for (const Case& c : cases) {
    const Bytes input = hex(c.input);
    const DerElement e = read_one(input);
    auto u = der_integer_u64(e);
    EXPECT_EQ(u ? std::to_string(*u) : std::string(u.error().text()), c.u64) << c.input;
    auto b = der_integer_bytes(e);
    if (b) {
      EXPECT_EQ(*b, hex(c.bytes)) << c.input;
    } else {
      EXPECT_EQ(b.error().text(), c.bytes) << c.input;
    }
  }
}

TEST(DerTyped, ObjectIdentifiers) {
  // The first byte packs two arcs as 40 * first + second: 27 is 39, so 0.39, and 55 is 85, so 2.5.
  // Later arcs take 7 bits per byte, with the top bit set while more follow, so 2A 86 ends inside
  // an arc. Ten groups starting with 81 hold 1 + 9 * 7 = 64 bits, the largest arc that fits;
  // starting with FF they need 70.
  struct Case {
    const char* input;
    const char* expect;
  } cases[] = {
      {"06 03 55 04 03", "2.5.4.3"},
      {"06 01 50", "2.0"},
      {"06 01 27", "0.39"},
      {"06 01 28", "1.0"},
      {"06 09 2A 86 48 86 F7 0D 01 01 0B", "1.2.840.113549.1.1.11"},
      {"06 03 2A 80 01", "1.2.1"},  // leading 0x80 accepted
      {"06 02 2A 86", "truncated object identifier"},
      {"06 0B 2A FF FF FF FF FF FF FF FF FF 7F", "object identifier arc too large"},
      {"06 0B 2A 81 FF FF FF FF FF FF FF FF 7F", "1.2.18446744073709551615"},
      {"06 00", "not an object identifier"},
      {"04 01 2A", "not an object identifier"},
  };
  for (const Case& c : cases) {
    auto r = der_oid_text(read_one(hex(c.input)));
    EXPECT_EQ(r ? *r : std::string(r.error().text()), c.expect) << c.input;
  }
}

TEST(DerTyped, BitStrings) {
  // The first content byte counts unused bits, and bit 0 of the result is the top bit of the first
  // data byte: A0 is 1010 0000, so bits 0 and 2 are set. The count masks nothing, as 07 FF still
  // gives eight bits. Data past the 32nd bit is dropped, like the FF in the five-byte case.
  EXPECT_EQ(der_bit_string(read_one(hex("03 02 05 A0"))).value(), 0b101u);
  EXPECT_EQ(der_bit_string(read_one(hex("03 02 07 FF"))).value(), 0xFFu);
  EXPECT_EQ(der_bit_string(read_one(hex("03 01 00"))).value(), 0u);
  EXPECT_EQ(der_bit_string(read_one(hex("03 03 07 00 80"))).value(), 1u << 8);
  EXPECT_EQ(der_bit_string(read_one(hex("03 06 00 00 00 00 01 FF"))).value(), 1u << 31);
  EXPECT_EQ(error_of(der_bit_string(read_one(hex("03 00")))), "not a bit string");
}

TEST(DerTyped, OctetStrings) {
  // The pieces of a constructed string are joined recursively: 41 is a direct piece and 42 sits
  // inside a nested 24. A piece of another type fails the whole string.
  EXPECT_EQ(der_octet_string(read_one(hex("24 80 04 01 41 24 03 04 01 42 00 00"))).value(),
            hex("41 42"));
  EXPECT_EQ(der_octet_string(read_one(hex("04 00"))).value(), Bytes{});
  EXPECT_EQ(error_of(der_octet_string(read_one(hex("24 03 02 01 00")))), "not an octet string");
  EXPECT_EQ(error_of(der_octet_string(read_one(hex("03 01 00")))), "not an octet string");
}

TEST(DerTyped, TextStrings) {
  // The tag picks the decoding. Broken UTF-8 and lone surrogates become U+FFFD, while a byte count
  // that does not fit the two- or four-byte unit is an error. A surrogate pair is joined: D83D
  // DE00 gives 0x10000 + 0x3D * 0x400 + 0x200 = U+1F600. Some expected strings are split into two
  // literals because a following A or B would be taken into the hex escape.
  struct Case {
    const char* input;
    const char* expect;
  } cases[] = {
      {"0C 02 C3 A9", "\xC3\xA9"},
      {"0C 03 41 FF 42", "A\xEF\xBF\xBD" "B"},
      {"0C 03 E2 82 41", "\xEF\xBF\xBD" "A"},  // truncated sequence is one U+FFFD
      {"0C 03 ED A0 80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
      {"13 02 41 42", "AB"},
      {"14 01 E9", "\xC3\xA9"},
      {"1C 04 00 01 F6 00", "\xF0\x9F\x98\x80"},
      {"1C 04 00 00 D8 00", "\xEF\xBF\xBD"},
      {"1C 03 00 00 41", "bad universal string"},
      {"1E 04 00 41 00 42", "AB"},
      {"1E 04 D8 3D DE 00", "\xF0\x9F\x98\x80"},
      {"1E 02 D8 3D", "\xEF\xBF\xBD"},
      {"1E 03 00 41 00", "bad BMP string"},
      {"02 01 41", "not a text string"},
  };
  for (const Case& c : cases) {
    auto r = der_text_string(read_one(hex(c.input)));
    EXPECT_EQ(r ? *r : std::string(r.error().text()), c.expect) << c.input;
  }
}

Bytes time_element(std::uint8_t tag, std::string_view text) { return der_tlv(tag, as_bytes(text)); }

TEST(DerTyped, Times) {
  const std::int64_t z2024 = unix_from_civil(2024, 1, 2, 3, 4, 5);
  // Two-digit years below 50 fall in 20xx, the others in 19xx. A sign may replace a first digit,
  // so year -5 gives 2000 - 5 = 1995, while month -1 is refused. An offset is subtracted to reach
  // UTC: +0130 takes off 90 * 60 = 5400 seconds. February 30 and second 60 roll over into March 1
  // and the next minute. Fractions of a second are dropped.
  struct Case {
    std::uint8_t tag;
    const char* text;
    std::int64_t expect;  // ignored when error is set
    const char* error;
  } cases[] = {
      {0x17, "490101000000Z", unix_from_civil(2049, 1, 1, 0, 0, 0), nullptr},
      {0x17, "500101000000Z", unix_from_civil(1950, 1, 1, 0, 0, 0), nullptr},
      {0x17, "2401020304Z", unix_from_civil(2024, 1, 2, 3, 4, 0), nullptr},
      {0x17, "240102030405", z2024, nullptr},
      {0x17, "240102030405+0130", z2024 - 5400, nullptr},
      {0x17, "240102030405-0130", z2024 + 5400, nullptr},
      {0x17, "240230000000Z", unix_from_civil(2024, 3, 1, 0, 0, 0), nullptr},
      {0x17, "240102030460Z", unix_from_civil(2024, 1, 2, 3, 5, 0), nullptr},
      {0x17, "-50102030405Z", unix_from_civil(1995, 1, 2, 3, 4, 5), nullptr},
      {0x17, "24+102030405Z", z2024, nullptr},
      {0x17, "240102030405z", 0, "bad time"},
      {0x17, "241302030405Z", 0, "bad time"},
      {0x17, "2401020304", 0, "bad time"},
      {0x17, "24-102030405Z", 0, "bad time"},
      {0x17, "2401020304053Z", 0, "bad time"},
      {0x17, "240102030405+013", 0, "bad time"},
      {0x17, "240102030405Z\xC3\xA9", 0, "bad time"},
      {0x18, "20240102030405.123Z", z2024, nullptr},
      {0x18, "20240102030405,Z", z2024, nullptr},
      {0x18, "20240102030405Z", z2024, nullptr},
      {0x18, "202401020304", 0, "bad time"},
      {0x18, "-0010102030405Z", unix_from_civil(-1, 1, 2, 3, 4, 5), nullptr},
      {0x04, "20240102030405Z", 0, "not a time"},
  };
  for (const Case& c : cases) {
    const Bytes bytes = time_element(c.tag, c.text);
    auto r = der_time(read_one(bytes));
    if (c.error) {
      EXPECT_EQ(error_of(r), c.error) << c.text;
    } else {
      ASSERT_TRUE(r) << c.text << ": " << error_of(r);
      EXPECT_EQ(*r, c.expect) << c.text;
    }
  }
}

TEST(DerTyped, TwoDigits) {
  EXPECT_EQ(parse_two_digits('4', '2'), 42);
  EXPECT_EQ(parse_two_digits('+', '7'), 7);
  EXPECT_EQ(parse_two_digits('-', '9'), -9);
  EXPECT_EQ(parse_two_digits('-', '-'), std::nullopt);
  EXPECT_EQ(parse_two_digits('4', ' '), std::nullopt);
}

// The value arrives as encoded hex, not as text, so that a case can plant a malformed or non-text
// element in it.
Bytes name_with(std::string_view attribute_value_hex) {
  const Bytes atv = der_sequence2(der_oid_element("2.5.4.3"), hex(attribute_value_hex));
  return der_tlv(0x30, der_tlv(0x31, atv));
}

TEST(DerName, AttributesInOrderAndRawKept) {
  // C=DE, then one RDN holding O and CN together.
  const Bytes c = der_sequence2(der_oid_element("2.5.4.6"), time_element(0x13, "DE"));
  const Bytes o = der_sequence2(der_oid_element("2.5.4.10"), time_element(0x0C, "Ex"));
  const Bytes cn = der_sequence2(der_oid_element("2.5.4.3"), time_element(0x0C, "Jane"));
  const Bytes bytes = der_tlv(0x30, der_concat({der_tlv(0x31, c), der_tlv(0x31, der_concat({o, cn}))}));
  auto name = parse_name(read_one(bytes));
  ASSERT_TRUE(name);
  EXPECT_EQ(name->raw, bytes);
  ASSERT_EQ(name->attributes.size(), 3u);
  EXPECT_EQ(name->attributes[0], (NameAttribute{"2.5.4.6", "DE"}));
  EXPECT_EQ(name->attributes[1], (NameAttribute{"2.5.4.10", "Ex"}));
  EXPECT_EQ(name->attributes[2], (NameAttribute{"2.5.4.3", "Jane"}));
}

TEST(DerName, ValuesAndErrorsTable) {
  // A value that cannot be read as text costs only that value: the attribute stays, with an empty
  // string. Damage to the structure, such as a missing value or an identifier of another type,
  // fails the whole name.
  struct Case {
    Bytes input;
    const char* value;  // value of the single attribute, or error text
    bool ok;
  } cases[] = {
      {name_with("1E 04 00 41 00 42"), "AB", true},
      {name_with("1E 03 00 41 00"), "", true},
      {name_with("02 01 05"), "", true},
      {der_tlv(0x30, der_tlv(0x31, der_tlv(0x30, der_oid_element("2.5.4.3")))), "missing element", false},
      {der_tlv(0x30, der_tlv(0x31, der_tlv(0x30, {}))), "missing element", false},
      {der_tlv(0x30, der_tlv(0x31, der_tlv(0x30, hex("04 00 04 00")))), "not an object identifier", false},
      {der_tlv(0x31, {}), "unexpected element", false},
      {der_tlv(0x30, hex("04 00")), "not a constructed element", false},
  };
  for (const Case& c : cases) {
    auto name = parse_name(read_one(c.input));
    if (c.ok) {
      ASSERT_TRUE(name) << error_of(name);
      ASSERT_EQ(name->attributes.size(), 1u);
      EXPECT_EQ(name->attributes[0].value, c.value);
    } else {
      EXPECT_EQ(error_of(name), c.value);
    }
  }
  auto empty = parse_name(read_one(hex("30 00")));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->attributes.empty());
  EXPECT_EQ(empty->raw, hex("30 00"));
}

TEST(DerWriter, TlvLengths) {
  struct Case {
    std::size_t length;
    const char* header;
  } cases[] = {{0, "04 00"},          {127, "04 7F"},          {128, "04 81 80"},
               {255, "04 81 FF"},     {256, "04 82 01 00"},    {65536, "04 83 01 00 00"}};
  for (const Case& c : cases) {
    const Bytes out = der_tlv(0x04, Bytes(c.length, 0x41));
    const Bytes header = hex(c.header);
    ASSERT_EQ(out.size(), header.size() + c.length);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + header.size()), header) << c.length;
    // What the writer writes, the reader reads back.
    auto back = der_read_exact(out);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->content.size(), c.length);
  }
}

TEST(DerWriter, IntegersTable) {
  // Leading zeros are stripped, then one 00 is put back if the top bit is set, or the number would
  // read as negative: 00 00 80 01 becomes 80 01 and then 00 80 01.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", "02 01 00"},         {"00 00", "02 01 00"},     {"00 7F", "02 01 7F"},
               {"80", "02 02 00 80"},    {"00 00 80 01", "02 03 00 80 01"}};
  for (const Case& c : cases) EXPECT_EQ(der_integer_unsigned(hex(c.in)), hex(c.out)) << c.in;
}

TEST(DerWriter, SetOfSortedTable) {
  // Elements are ordered by their encoded bytes, so 30 02 comes before 30 03 whatever the order
  // given.
  EXPECT_EQ(der_set_of_sorted({hex("30 03 02 01 05"), hex("30 02 05 00")}),
            hex("31 09 30 02 05 00 30 03 02 01 05"));
  EXPECT_EQ(der_set_of_sorted({hex("04 02 41 42"), hex("04 01 41")}), hex("31 07 04 01 41 04 02 41 42"));
  EXPECT_EQ(der_set_of_sorted({hex("05 00")}), hex("31 02 05 00"));
  EXPECT_EQ(der_set_of_sorted({}), hex("31 00"));
}

TEST(DerWriter, OidsAndAlgorithmIds) {
  // The first two arcs are merged before encoding and may need two bytes: 2.999 is 2 * 40 + 999 =
  // 1079 = 8 * 128 + 55, hence 88 37.
  struct Case {
    const char* oid;
    const char* der;
  } cases[] = {
      {"2.5.4.3", "06 03 55 04 03"},
      {"1.2.840.113549.1.1.11", "06 09 2A 86 48 86 F7 0D 01 01 0B"},
      {"1.3.6.1.4.1.311.10.3.12", "06 0A 2B 06 01 04 01 82 37 0A 03 0C"},
      {"1.2.128", "06 03 2A 81 00"},
      {"1.2.127", "06 02 2A 7F"},
      {"2.999", "06 02 88 37"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(der_oid_element(c.oid), hex(c.der)) << c.oid;
    EXPECT_EQ(der_oid_text(read_one(hex(c.der))).value(), c.oid);
  }
  EXPECT_EQ(der_algorithm_id("2.16.840.1.101.3.4.2.1", true),
            hex("30 0D 06 09 60 86 48 01 65 03 04 02 01 05 00"));
  EXPECT_EQ(der_algorithm_id("2.16.840.1.101.3.4.2.1", false),
            hex("30 0B 06 09 60 86 48 01 65 03 04 02 01"));
  EXPECT_EQ(der_sequence2(hex("02 01 01"), hex("02 01 02")), hex("30 06 02 01 01 02 01 02"));
}

TEST(DerWriterDeathTest, MalformedOidIsAProgrammingError) {
  // A malformed identifier ends the process here, whereas the reader returns an error. The cases
  // are a first arc above 2, an empty arc and a lone arc.
  EXPECT_DEATH(der_oid_content("3.1"), "valid OID");
  EXPECT_DEATH(der_oid_content("1..2"), "valid OID");
  EXPECT_DEATH(der_oid_content("1"), "valid OID");
}

TEST(DerCalendar, CivilFromUnixTable) {
  // Second -1 must land at the end of 1969, which takes division that rounds down, not toward
  // zero.
  struct Case {
    std::int64_t seconds;
    CivilTime civil;
  } cases[] = {
      {0, {1970, 1, 1, 0, 0, 0}},
      {-1, {1969, 12, 31, 23, 59, 59}},
      {951782400, {2000, 2, 29, 0, 0, 0}},
      {4102444800, {2100, 1, 1, 0, 0, 0}},
      {-62167219200, {0, 1, 1, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(civil_from_unix(c.seconds), c.civil) << c.seconds;
    const CivilTime& t = c.civil;
    EXPECT_EQ(unix_from_civil(t.year, t.month, t.day, t.hour, t.minute, t.second), c.seconds);
  }
  // Round trip over a wide stretch, negative times included.
  for (std::int64_t s = -400LL * 366 * 86400; s < 400LL * 366 * 86400; s += 86400 * 7 + 3601) {
    // The step of a week plus 3601 seconds shifts the time of day on each pass, so the samples do
    // not all fall on midnight.
    const CivilTime t = civil_from_unix(s);
    ASSERT_EQ(unix_from_civil(t.year, t.month, t.day, t.hour, t.minute, t.second), s);
  }
}

TEST(DerWriter, TimeElementPicksTheForm) {
  // Years 1950 to 2049 get tag 0x17 and two year digits, the range der_time can map back; others
  // get 0x18 and four digits. A time past year 9999 is held at that year's last second.
  struct Case {
    std::int64_t seconds;
    const char* text;
    std::uint8_t tag;
  } cases[] = {
      {unix_from_civil(1950, 1, 1, 0, 0, 0), "500101000000Z", 0x17},
      {unix_from_civil(2049, 12, 31, 23, 59, 59), "491231235959Z", 0x17},
      {unix_from_civil(1949, 12, 31, 23, 59, 59), "19491231235959Z", 0x18},
      {unix_from_civil(2050, 1, 1, 0, 0, 0), "20500101000000Z", 0x18},
      {unix_from_civil(12000, 1, 1, 0, 0, 0), "99991231235959Z", 0x18},
  };
  for (const Case& c : cases) {
    const Bytes out = der_time_element(c.seconds);
    EXPECT_EQ(out, time_element(c.tag, c.text));
    // The row for year 12000 was cut back to 9999, so reading it cannot return its seconds.
    if (c.seconds < unix_from_civil(10000, 1, 1, 0, 0, 0)) {
      EXPECT_EQ(der_time(read_one(out)).value(), c.seconds) << c.text;
    }
  }
}

}  // namespace
}  // namespace vl
