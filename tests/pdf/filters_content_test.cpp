// Stream decoding and content-stream parsing.
#include <gtest/gtest.h>

#include "tests/pdf/helpers.hpp"

namespace vl::pdf {
namespace {

using test::bytes;
using test::text;

PdfStream stream_of(std::string_view dict, const Bytes& data) {
  auto d = parse_value(as_bytes(dict));
  EXPECT_TRUE(d && d->as_dict()) << dict;
  return PdfStream(*d->as_dict(), data);
}

std::string decoded(std::string_view dict, const Bytes& data, std::size_t limit = 1 << 20) {
  auto r = decode_stream(stream_of(dict, data), limit);
  return r ? text(*r) : "ERROR: " + r.error().detail;
}

TEST(DecodeStream, Filters) {
  Bytes flate = *flate_compress(as_bytes("hello hello hello"));
  struct Case {
    const char* dict;
    Bytes data;
    std::string expected;
  } cases[] = {
      {"<<>>", bytes("raw"), "raw"},
      {"<</Filter /FlateDecode>>", flate, "hello hello hello"},
      {"<</Filter [/FlateDecode]>>", flate, "hello hello hello"},
      {"<</Filter /AHx>>", bytes("68 65 6C6c6F>"), "hello"},
      {"<</Filter /ASCIIHexDecode>>", bytes("616>"), "a`"},
      {"<</Filter /ASCII85Decode>>", bytes("87cURD]i,\"Ebo80~>"), "Hello World!"},
      {"<</Filter /A85>>", bytes("z~>"), std::string(4, '\0')},
      {"<</Filter /RunLengthDecode>>", bytes("\x02" "abc" "\xFD" "x" "\x80"), "abcxxxx"},
      // LZW from the PDF reference: 45 45 45 45 45 65 45 45 45 66.
      {"<</Filter /LZWDecode>>", Bytes{0x80, 0x0B, 0x60, 0x50, 0x22, 0x0C, 0x0C, 0x85, 0x01},
       "\x2D\x2D\x2D\x2D\x2D\x41\x2D\x2D\x2D\x42"},
      {"<</Filter [/AHx /A85]>>", bytes("3837635552445d692c2245626f38307e3e>"), "Hello World!"},
      {"<</Filter /DCTDecode>>", bytes("x"), "ERROR: unsupported filter DCTDecode"},
      {"<</Filter /Crypt>>", bytes("plain"), "plain"},
      {"<</Filter /FlateDecode>>", bytes("not zlib"), "ERROR: flate data is corrupt"},
  };
  for (const auto& c : cases) EXPECT_EQ(decoded(c.dict, c.data), c.expected) << c.dict;
}

TEST(DecodeStream, Predictors) {
  // Two rows of three bytes: PNG Sub, then PNG Up.
  Bytes png = {1, 10, 5, 5, 2, 1, 1, 1};
  EXPECT_EQ(decoded("<</Filter /FlateDecode /DecodeParms <</Predictor 12 /Columns 3>>>>", *flate_compress(png)),
            std::string("\x0A\x0F\x14\x0B\x10\x15"));
  // Paeth and Average rows with two colours per pixel.
  Bytes paeth = {4, 1, 2, 3, 4, 3, 1, 1, 1, 1};
  auto out = decoded("<</Filter /Fl /DecodeParms <</Predictor 15 /Colors 2 /Columns 2>>>>", *flate_compress(paeth));
  EXPECT_EQ(out, std::string("\x01\x02\x04\x06\x01\x02\x03\x05", 8));
  // TIFF: each byte adds the one a pixel (one byte) to its left.
  Bytes tiff = {1, 1, 1, 5, 1, 1};
  EXPECT_EQ(decoded("<</Filter /FlateDecode /DecodeParms <</Predictor 2 /Columns 3>>>>", *flate_compress(tiff)),
            std::string("\x01\x02\x03\x05\x06\x07"));
}

TEST(DecodeStream, OutputLimit) {
  Bytes big(100000, 'a');
  auto flate = *flate_compress(big);
  EXPECT_EQ(decoded("<</Filter /FlateDecode>>", flate, 100000).size(), 100000u);
  EXPECT_EQ(decoded("<</Filter /FlateDecode>>", flate, 99999), "ERROR: decoded stream larger than allowed");
  EXPECT_EQ(decoded("<<>>", bytes("abc"), 2), "ERROR: decoded stream larger than allowed");
}

TEST(ParseContent, Operations) {
  auto ops = parse_content(as_bytes("q 1 0 0 1 10 20 cm /Im1 Do Q % note\nBT [(a) -20 (b)] TJ ET"));
  ASSERT_TRUE(ops);
  ASSERT_EQ(ops->size(), 7u);
  EXPECT_EQ((*ops)[1].op, "cm");
  EXPECT_EQ((*ops)[1].operands.size(), 6u);
  EXPECT_TRUE((*ops)[2].operands[0].is_name("Im1"));
  EXPECT_EQ((*ops)[5].op, "TJ");
  EXPECT_EQ((*ops)[5].operands[0].as_array()->size(), 3u);
}

TEST(ParseContent, InlineImages) {
  // The data holds "EI" inside it; the size from the dictionary wins.
  std::string content = "q BI /W 4 /H 1 /BPC 8 /CS /G ID EI\x01\x02 EI Q";
  auto ops = parse_content(as_bytes(content));
  ASSERT_TRUE(ops) << ops.error().detail;
  ASSERT_EQ(ops->size(), 3u);
  EXPECT_EQ((*ops)[1].op, "BI");
  EXPECT_EQ(text((*ops)[1].image_data), "EI\x01\x02");
  EXPECT_EQ((*ops)[2].op, "Q");
  // Filtered data: the end is found by the "EI" keyword.
  auto filtered = parse_content(as_bytes("BI /W 9 /H 9 /F /AHx ID 0a0b> EI 5 w"));
  ASSERT_TRUE(filtered);
  ASSERT_EQ(filtered->size(), 2u);
  EXPECT_EQ(text((*filtered)[0].image_data), "0a0b>");
  EXPECT_EQ((*filtered)[1].op, "w");
}

TEST(ParseContent, RefusesBrokenContent) {
  for (const char* bad : {"1 2", "(open", "]", "BI /W 1 ID xx", "q <</A 1 Q"}) EXPECT_FALSE(parse_content(as_bytes(bad))) << bad;
  EXPECT_TRUE(parse_content(as_bytes("  % only a comment\n")));
}

}  // namespace
}  // namespace vl::pdf
