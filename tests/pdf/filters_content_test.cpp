// Stream decoding and content-stream parsing.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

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

// What zlib data reads as where its end or check value is wrong, decoded
// alone and into the storage of data decoded before (smaller and larger
// than the output, full of other bytes), each case after a failing one.
TEST(DecodeStream, FlateEndsAndCheckValues) {
  const Bytes hello = *flate_compress(as_bytes("hello hello hello"));
  const Bytes nothing = *flate_compress(Bytes{});  // 78 DA 03 00 00 00 00 01
  auto with_last = [](Bytes b, std::uint8_t last) {
    b.back() = last;
    return b;
  };
  auto cut = [](Bytes b, std::size_t n) {
    b.resize(b.size() - n);
    return b;
  };
  // A stored block of "hello", then a block of a type that does not exist.
  const Bytes damaged_tail = {0x78, 0x01, 0x00, 0x05, 0x00, 0xFA, 0xFF, 'h', 'e', 'l', 'l', 'o', 0x07};
  struct Case {
    const char* what;
    Bytes data;
    std::string expected;
  } cases[] = {
      {"sound", hello, "hello hello hello"},
      {"check value wrong", with_last(hello, hello.back() ^ 1), "hello hello hello"},
      {"check value cut short", cut(hello, 2), "hello hello hello"},
      {"no check value", cut(hello, 4), "hello hello hello"},
      {"nothing, sound", nothing, ""},
      {"nothing, check value wrong", with_last(nothing, 2), "ERROR: flate data is corrupt"},
      {"nothing, no check value", cut(nothing, 4), ""},
      {"nothing at all", Bytes{}, ""},
      {"a preset dictionary asked for", Bytes{0x78, 0xBB, 0, 0, 0, 1, 0x03, 0x00}, "ERROR: flate data is corrupt"},
      {"header check wrong", Bytes{0x78, 0x9D, 0x03, 0x00, 0, 0, 0, 1}, "ERROR: flate data is corrupt"},
      {"damaged after some output", damaged_tail, "hello"},
      {"sound again", hello, "hello hello hello"},
  };
  const PdfStream fail = stream_of("<</Filter /FlateDecode>>", bytes("not zlib"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const PdfStream stream = stream_of("<</Filter /FlateDecode>>", c.data);
    for (const std::size_t room : {std::size_t{0}, std::size_t{3}, std::size_t{4096}}) {
      ASSERT_FALSE(decode_stream(fail, 1 << 20));
      auto r = decode_stream(stream, 1 << 20, Bytes(room, 'Z'));
      EXPECT_EQ(r ? text(*r) : "ERROR: " + r.error().detail, c.expected) << room;
    }
  }
  // The limit holds where the room given is larger than it.
  auto r = decode_stream(stream_of("<</Filter /FlateDecode>>", hello), 16, Bytes(4096, 'Z'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail, "decoded stream larger than allowed");
}

// Every damaged zlib stream reads as zlib reads it, as far as it goes:
// whole and a piece at a time. Streams are stored, of fixed and dynamic
// codes, and larger than a reader's piece; each is cut at many places and
// has bytes changed at random ones (a changed byte mostly leaves codes
// that one inflater may take where another stops).
TEST(DecodeStream, EveryDamagedFlateReadsAsZlibReadsIt) {
  std::mt19937 random(20261217);
  auto payload = [&](std::size_t n, int kinds) {
    Bytes b(n);
    for (auto& c : b) c = static_cast<std::uint8_t>("BT /F1 12 Tf (page) Tj ET 0123456789\n"[random() % 38] + (random() % kinds));
    return b;
  };
  auto zlib_of = [](const Bytes& data, int level, int strategy) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, 15, 8, strategy), Z_OK);
    Bytes out(deflateBound(&z, data.size()));
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
  };
  // zlib alone, keeping what came out before it stopped.
  auto zlib_reads = [](const Bytes& in) {
    z_stream z{};
    inflateInit(&z);
    inflateValidate(&z, 0);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    std::string out;
    for (;;) {
      char piece[4096];
      z.next_out = reinterpret_cast<Bytef*>(piece);
      z.avail_out = sizeof piece;
      const int rc = inflate(&z, Z_NO_FLUSH);
      out.append(piece, sizeof piece - z.avail_out);
      if (rc != Z_OK || (z.avail_out != 0 && z.avail_in == 0)) break;
    }
    inflateEnd(&z);
    return out;
  };
  std::vector<Bytes> sound;
  for (const std::size_t n : {std::size_t{300}, std::size_t{20000}, std::size_t{200000}})
    for (const auto& [level, strategy] : {std::pair{0, Z_DEFAULT_STRATEGY}, std::pair{1, Z_FIXED},
                                          std::pair{6, Z_DEFAULT_STRATEGY}, std::pair{9, Z_HUFFMAN_ONLY}})
      sound.push_back(zlib_of(payload(n, n > 1000 ? 1 : 40), level, strategy));
  std::size_t cases = 0, damaged_read_past = 0;
  for (const Bytes& whole : sound) {
    std::vector<Bytes> shapes{whole};
    for (int k = 1; k <= 24; ++k) shapes.push_back(Bytes(whole.begin(), whole.begin() + whole.size() * k / 25));
    for (int k = 0; k < 48; ++k) {
      Bytes changed = whole;
      changed[2 + random() % (changed.size() - 2)] ^= static_cast<std::uint8_t>(1 + random() % 255);
      shapes.push_back(std::move(changed));
    }
    Bytes junk_after = whole;
    junk_after.insert(junk_after.end(), {'j', 'u', 'n', 'k'});
    shapes.push_back(junk_after);
    for (const Bytes& data : shapes) {
      ++cases;
      const std::string expected = zlib_reads(data);
      const PdfStream stream = stream_of("<</Filter /FlateDecode>>", data);
      const auto all = decode_stream(stream, 1 << 24);
      StreamDecoder decoder(stream, 1 << 24);
      Bytes pieces;
      for (std::size_t n = 1; !decoder.done(); n = n * 7 + 1)
        if (!decoder.read(pieces, std::min<std::size_t>(n, 1 << 17))) break;
      if (expected.empty()) {
        // Nothing came out: an error or nothing, by the stream's check value.
        EXPECT_TRUE(!all || all->empty()) << cases;
        EXPECT_TRUE(pieces.empty()) << cases;
        continue;
      }
      ASSERT_TRUE(all) << cases << ": " << all.error().detail;
      // Sizes and where they part, not the data: a stream is up to 200 KB.
      auto parts_at = [&](const Bytes& got) {
        return std::mismatch(got.begin(), got.end(), expected.begin(), expected.end()).first - got.begin();
      };
      EXPECT_TRUE(text(*all) == expected) << cases << ": " << all->size() << " bytes, zlib's " << expected.size()
                                          << ", parting at " << parts_at(*all);
      EXPECT_TRUE(text(pieces) == expected) << cases << ": " << pieces.size() << " bytes, zlib's "
                                            << expected.size() << ", parting at " << parts_at(pieces);
      damaged_read_past += data != whole;
    }
  }
  EXPECT_GT(damaged_read_past, cases / 2);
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

// A token that cannot stand in an inline image's dictionary is read past as
// in every dictionary, where a key belongs and where a value belongs, and a
// container left open ends at "ID": the image and what follows it are
// kept.
TEST(ParseContent, AnInlineImageDictionaryReadsPastWhatCannotStand) {
  const std::string data = "\x01\x02\x03\x04";
  for (const char* token : {"]", ")", ">", ">>", "}", "{", "7", "3 0", "R", "endobj", "stream", "obj", "endstream",
                            "xref", "junk", "(s)", "[1 2]", "<< /X 1 >>", "[1 2", "<< /X"}) {
    for (const bool as_value : {false, true}) {
      SCOPED_TRACE(std::string(token) + (as_value ? " where a value belongs" : " where a key belongs"));
      const std::string content = std::string("q BI /W 4 /H 1 ") + (as_value ? "/X " : "") + token +
                                  " /CS /G /BPC 8 ID " + data + " EI Q";
      auto ops = parse_content(as_bytes(content));
      ASSERT_TRUE(ops) << ops.error().detail;
      ASSERT_EQ(ops->size(), 3u);
      const ContentOp& image = (*ops)[1];
      EXPECT_EQ(image.op, "BI");
      EXPECT_EQ(text(image.image_data), data);
      EXPECT_EQ((*ops)[2].op, "Q");
      const PdfDict& d = image.image_dict;
      const bool opens = std::string_view(token) == "[1 2" || std::string_view(token) == "<< /X";
      if (opens) continue;  // the rest of the dictionary is inside what it opens
      const auto integer = [&](std::string_view key) {
        const PdfValue* v = d.get(key);
        return v && v->as_int() ? *v->as_int() : -1;
      };
      EXPECT_EQ(integer("W"), 4);
      EXPECT_EQ(integer("H"), 1);
      EXPECT_TRUE(d.get("CS") && d.get("CS")->is_name("G"));
      EXPECT_EQ(integer("BPC"), 8);
    }
  }
  // Left open at "ID", arrays and dictionaries end there.
  auto open = parse_content(as_bytes("BI /W 4 /H 1 /CS /G /BPC 8 /D [1 << /A [2 ID \x01\x02\x03\x04 EI"));
  ASSERT_TRUE(open) << open.error().detail;
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ(text((*open)[0].image_data), data);
  ASSERT_TRUE((*open)[0].image_dict.get("D") && (*open)[0].image_dict.get("D")->as_array());
  EXPECT_EQ((*open)[0].image_dict.get("D")->as_array()->size(), 2u);
}

TEST(ParseContent, RefusesBrokenContent) {
  for (const char* bad : {"1 2", "(open", "]", "BI /W 1 ID xx", "q <</A 1 Q"}) EXPECT_FALSE(parse_content(as_bytes(bad))) << bad;
  EXPECT_TRUE(parse_content(as_bytes("  % only a comment\n")));
}

// An operation past 16 MiB declines the content before it is built, whole
// or arriving a piece at a time; so does a kept array or dictionary operand
// past 1 MiB. Long operations below those sizes read as before.
TEST(ParseContent, DeclinesOperationsPastASaneSize) {
  const std::size_t big = (std::size_t{16} << 20) + 100;
  auto repeat = [](const std::string& unit, std::size_t bytes) {
    std::string out;
    while (out.size() < bytes) out += unit;
    return out;
  };
  const std::string array = "BT [" + repeat("(a) -1 ", big) + "] TJ ET";
  const std::string string = "BT (" + std::string(big, 'a') + ") Tj ET";
  const std::string image = "BI /W " + std::to_string(big) + " /H 1 /CS /G /BPC 8 ID " + std::string(big, 'x') + " EI";
  const std::string unsized = "BI /W 9 /H 9 /F /AHx ID " + std::string(big, '0') + " EI";
  const std::string operand = "[" + repeat("0 ", (std::size_t{1} << 20) + 10) + "] 0 d";
  ContentReadOptions none_kept;
  none_kept.kept_operands = 0;
  none_kept.keep_inline_data = false;
  struct Case {
    const char* what;
    const std::string& content;
    ContentReadOptions options;
    bool reads;
  } cases[] = {
      {"a TJ array", array, {}, false},
      {"a string", string, {}, false},
      {"an inline image with its size", image, {}, false},
      {"an inline image without", unsized, {}, false},
      {"a long operand kept", operand, {}, false},
      {"a long operand skipped", operand, none_kept, true},
      {"an array of 1 MiB of operands skipped, 15 MiB operation",
       "[" + repeat("0 ", std::size_t{15} << 20) + "] 0 d", none_kept, true},
  };
  for (const Case& c : cases) {
    for (bool pieces : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (pieces ? ", a piece at a time" : ""));
      ContentReadOptions o = c.options;
      std::size_t ops = 0;
      auto visit = [&](ContentOp&, std::size_t) { return ++ops, true; };
      if (!pieces) {
        auto read = read_content_ops(as_bytes(c.content), o, visit);
        EXPECT_EQ(read.has_value(), c.reads);
        if (!read && !c.reads) {
          EXPECT_NE(read.error().detail.find("too long"), std::string::npos) << read.error().detail;
        }
        continue;
      }
      // As a reader gives it: what is here so far grows until the operation
      // fits, or is declined on the way, never waited for past its size.
      std::size_t at = 0, want = 1 << 20;
      bool failed = false;
      for (;;) {
        const std::size_t n = std::min(want, c.content.size() - at);
        const bool last = at + n == c.content.size();
        o.more_follows = !last;
        auto read = read_content_ops(as_bytes(std::string_view(c.content).substr(at, n)), o, visit);
        if (!read) {
          failed = true;
          break;
        }
        if (last) break;
        if (read->consumed == 0)
          want *= 2;
        else
          at += read->consumed;
      }
      EXPECT_EQ(!failed, c.reads);
    }
  }
}

}  // namespace
}  // namespace vl::pdf
