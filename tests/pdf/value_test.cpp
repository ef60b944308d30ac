// Reading values, deep equality, and the object store's walks.
#include <gtest/gtest.h>

#include "tests/pdf/helpers.hpp"

namespace vl::pdf {
namespace {

using test::bytes;
using test::text;

PdfValue parsed(std::string_view s) {
  auto v = parse_value(as_bytes(s));
  EXPECT_TRUE(v) << s << ": " << (v ? "" : v.error().detail);
  return v ? *v : PdfValue();
}

std::string roundtrip(std::string_view s) {
  Bytes out;
  write_object(parsed(s), out);
  return text(out);
}

TEST(ParseValue, ReadsSyntax) {
  struct Case {
    const char* input;
    std::string written;
  } cases[] = {
      {"null", "null"},
      {"true", "true"},
      {"-12", "-12"},
      {"+7", "7"},
      // Reals are written back as the file wrote them.
      {"3.", "3."},
      {".5", ".5"},
      {"-.25", "-.25"},
      {"99999999999999999999", "99999999999999999999"},  // too large for 64 bits: a real
      {"/A#42C", "/ABC"},
      {"/#", "/#23"},
      // Strings keep their form: literal ones with every parenthesis,
      // backslash and end of line escaped, whatever escapes they came with.
      {"(a\\(b\\)c)", "(a\\(b\\)c)"},
      {"(x\\n\\101\\\ny)", "(x\\nAy)"},
      {"(a\r\nb)", "(a\\nb)"},
      {"(a\rb\\r\\\\)", "(a\\nb\\r\\\\)"},
      {"(nested (paren) ok)", "(nested \\(paren\\) ok)"},
      {"(\\377\x01\t)", "(\xff\x01\t)"},
      {"<4 8 6>", "<4860>"},
      {"[1 2 R 3]", "[1 2 R 3]"},
      {"[1 2 3 R]", "[1 2 3 R]"},
      {"[1 %c\n 0 %d\n R 4 +0 R 5 0 R/N 6 7]", "[1 0 R 4 0 R 5 0 R /N 6 7]"},
      {"7 0 R", "7 0 R"},
      // A generation in any form of digits; one too large for a reference
      // leaves two numbers.
      {"[1 00 R 2 0000000000000000000 R 3 +0 R]", "[1 0 R 2 0 R 3 0 R]"},
      {"[1 70000 R 2 4294967295\nR]", "[1 65535 R 2 65535 R]"},
      {"[1 4294967296 3 9999999999999999999 5]", "[1 4294967296 3 9999999999999999999 5]"},
      {"[1 2%c\nR 3 4]", "[1 2 R 3 4]"},
      // Arrays of numbers alone, and arrays that only begin as one.
      {"[0 0 612.5 -.5 +3 5. 99999999999999999999 -0]", "[0 0 612.5 -.5 3 5. 99999999999999999999 0]"},
      {"[ ]", "[]"},
      {"[\n1\t2\r]", "[1 2]"},
      {"[1 2 %c\n 3]", "[1 2 3]"},
      {"[1.5 2 0 R]", "[1.5 2 0 R]"},
      {"[1 2/N]", "[1 2 /N]"},
      {"[1[2]3]", "[1 [2] 3]"},
      {"[1 true]", "[1 true]"},
      {"<</A 1 /B [/C] /A 2>>", "<</A 2 /B [/C] >>"},
      {"<</K>>", "<<>>"},
      {"%comment\n[ 1 %x\n 2 ]", "[1 2]"},
      // What cannot stand in an array is read past; a number glued to a
      // word is that number and the word.
      {"[4 0 Rx]", "[4 0]"},
      {"[4 0.0 R]", "[4 0.0]"},
      // Any two integers before R are a reference, as qpdf reads them; one
      // no object can have is null, its numbers not kept.
      {"[4 4294967296 R]", "[null]"},
      {"[0 0 6 -1 R 612 792]", "[0 0 null 612 792]"},
      {"[-6 0 R 1 -0 R]", "[null 1 0 R]"},
      {"[1 -]", "[1]"},
      {"[4 0R]", "[4 0 R]"},
      {"[1 2.3.4]", "[1 2.3 .4]"},
      {"[74191endobj 2]", "[74191 2]"},
      {"[9 0 R endobj 14 0 R]", "[9 0 R 14 0 R]"},
      {"[1 >> 2 } { ) > stream obj 3]", "[1 2 3]"},
      // An array a dictionary holds runs on past a "]" that would leave a
      // later one closing nothing, with plain values alone between.
      {"<</Kids [3 0 R ] 4 0 R 5 0 R ] /Count 3>>", "<</Kids [3 0 R 4 0 R 5 0 R] /Count 3 >>"},
      {"<</A [1] R 2 ) (s) ]>>", "<</A [1 2 (s)] >>"},
      {"<</A [1 2] ] /B 3>>", "<</A [1 2] /B 3 >>"},
      {"<</A [1] 2 /B 3 ]>>", "<</A [1] /B 3 >>"},
      {"<</A [1] [2] ]>>", "<</A [1] >>"},
      {"[<</A [1] 2 >> 3]", "[<</A [1] >> 3]"},
      {"[[1] 2 ]", "[[1] 2]"},
  };
  for (const auto& c : cases) EXPECT_EQ(roundtrip(c.input), c.written) << c.input;
}

TEST(ParseValue, RefusesBrokenSyntax) {
  for (const char* bad : {"(open", "<12", "<1x>", "[1 2", "<</A 1", ")", ">", "obj", "", "1 2", "[0 0 612 792",
                          "[1 2)", "[1 (open]"}) {
    EXPECT_FALSE(parse_value(as_bytes(bad))) << bad;
  }
  std::string deep(10000, '[');
  EXPECT_FALSE(parse_value(as_bytes(deep)));
  // Numbers where keys belong are read past, as other readers read past them.
  auto numbers_for_keys = parse_value(as_bytes("<<1 2>>"));
  ASSERT_TRUE(numbers_for_keys && numbers_for_keys->as_dict());
  EXPECT_TRUE(numbers_for_keys->as_dict()->empty());
}

// Long arrays get their room from a look ahead at the bytes; what is read
// must not depend on it, whatever the look ahead miscounts.
TEST(ParseValue, LongArraysReadWhole) {
  std::string text = "[";
  for (int i = 0; i < 800; ++i) text += "1 0 R (a]b\\)) <</K [(R) 2]>> /N%c\n";
  text += "[<4142>] 7]";
  auto v = parse_value(as_bytes(text));
  ASSERT_TRUE(v);
  const PdfArray& a = *v->as_array();
  ASSERT_EQ(a.size(), 800u * 4 + 2);
  EXPECT_EQ(*a[4].as_ref(), (ObjectRef{1, 0}));
  EXPECT_EQ(a[4 * 799 + 1].as_string()->bytes, "a]b)");
  EXPECT_EQ(a[4 * 799 + 3], PdfValue::name("N"));
  EXPECT_EQ(a.back(), PdfValue::integer(7));
  std::string unterminated = "[";
  for (int i = 0; i < 1500; ++i) unterminated += "2 ";
  EXPECT_FALSE(parse_value(as_bytes(unterminated)));
}

TEST(ParseValue, StringsRememberTheirForm) {
  EXPECT_TRUE(parsed("<4869>").as_string()->hex);
  EXPECT_FALSE(parsed("(Hi)").as_string()->hex);
  EXPECT_EQ(parsed("<4869>").as_string()->bytes, "Hi");
}

TEST(Equality, DeepValueRules) {
  EXPECT_FALSE(PdfValue::integer(1) == PdfValue::real(1));
  EXPECT_TRUE(parsed("<</A 1 /B (x)>>") == parsed("<</B (x) /A 1>>"));
  EXPECT_FALSE(parsed("<</A (Hi)>>") == parsed("<</A <4869>>>"));
  EXPECT_FALSE(parsed("[1 2]") == parsed("[2 1]"));
  PdfStream a(PdfDict{}, bytes("x")), b(PdfDict{}, bytes("x"));
  EXPECT_TRUE(PdfValue(a) == PdfValue(b));
  b.data_offset = 40;
  EXPECT_FALSE(PdfValue(a) == PdfValue(b));
}

ObjectStore page_tree_store() {
  ObjectStore s;
  s.trailer.set("Root", PdfValue(ObjectRef{1, 0}));
  s.objects[{1, 0}] = parsed("<</Type /Catalog /Pages 2 0 R>>");
  s.objects[{2, 0}] = parsed("<</Type /Pages /Kids [3 0 R 4 0 R 2 0 R 9 0 R] /Resources <</R 1>> /Count 3>>");
  s.objects[{3, 0}] = parsed("<</Type /Page /Parent 2 0 R>>");
  s.objects[{4, 0}] = parsed("<</Type /Pages /Parent 2 0 R /Kids [5 0 R 3 0 R]>>");
  s.objects[{5, 0}] = parsed("<</Type /Page /Parent 4 0 R /Rotate 90>>");
  s.objects[{6, 0}] = parsed("(unreachable)");
  s.objects[{7, 0}] = parsed("8 0 R");
  s.objects[{8, 0}] = parsed("7 0 R");
  return s;
}

TEST(ObjectStore, PageListInTreeOrderCountingRepeats) {
  // Page 3 is listed twice, as the engine counts it; the kid 2 0 R (a
  // cycle) and the missing 9 0 R list nothing.
  auto s = page_tree_store();
  auto pages = s.page_list();
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0].num, 3u);
  EXPECT_EQ(pages[1].num, 5u);
  EXPECT_EQ(pages[2].num, 3u);
  auto page5 = s.object_dict({5, 0});
  ASSERT_TRUE(page5);
  auto res = s.inherited(*page5, "Resources");
  ASSERT_TRUE(res && res->as_dict());
  EXPECT_EQ(s.inherited(*page5, "Rotate")->as_int() ? *s.inherited(*page5, "Rotate")->as_int() : -1, 90);
  EXPECT_EQ(s.inherited(*page5, "Missing"), nullptr);
}

TEST(ObjectStore, ResolveFollowsChainsWithinLimit) {
  auto s = page_tree_store();
  EXPECT_EQ(s.resolve(PdfValue(ObjectRef{7, 0})), nullptr);  // a cycle
  EXPECT_EQ(s.resolve(PdfValue(ObjectRef{99, 0})), nullptr);
  ObjectStore chain;
  for (std::uint32_t i = 1; i <= 200; ++i) chain.objects[{i, 0}] = PdfValue(ObjectRef{i + 1, 0});
  chain.objects[{201, 0}] = PdfValue::integer(5);
  EXPECT_EQ(chain.resolve(PdfValue(ObjectRef{100, 0})), chain.find({201, 0}));
  EXPECT_EQ(chain.resolve(PdfValue(ObjectRef{1, 0})), nullptr);  // 200 steps > 128
}

TEST(ObjectStore, AddAndPrune) {
  auto s = page_tree_store();
  ObjectRef r = s.add(PdfValue::integer(1));
  EXPECT_EQ(r, (ObjectRef{9, 0}));
  EXPECT_EQ(s.prune_unreachable(), 3u);  // 6, 7, 8; 9 is reached from Kids
  EXPECT_EQ(s.find({6, 0}), nullptr);
  EXPECT_NE(s.find({9, 0}), nullptr);
  EXPECT_NE(s.find({5, 0}), nullptr);
}

}  // namespace
}  // namespace vl::pdf

namespace vl::pdf {
namespace {

TEST(ErrorTexts, NameTheObjectModel) {
  struct Case {
    ErrorCode raised;
    ErrorCode code;
  } cases[] = {
      {ErrorCode::not_pdf_or_damaged, ErrorCode::not_pdf_or_damaged},
      {ErrorCode::internal, ErrorCode::not_pdf_or_damaged},
      {ErrorCode::password_required, ErrorCode::password_required},
      {ErrorCode::unsupported_security, ErrorCode::unsupported_security},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_error_text({c.raised, "no trailer found"}), (CommandError{c.code, "pdf: no trailer found"}));
  EXPECT_EQ(save_error_text({ErrorCode::not_pdf_or_damaged, "object numbers too large"}),
            (CommandError{ErrorCode::internal, "pdf save: object numbers too large"}));
}

TEST(Names, EmptyAndLongNamesRoundTrip) {
  const std::string long_name = std::string(157, 'x');
  EXPECT_EQ(roundtrip("<</ 7 0 R /" + long_name + " 1>>"), "<</ 7 0 R /" + long_name + " 1 >>");
  EXPECT_EQ(roundtrip("[/ /a]"), "[/ /a]");
}

}  // namespace
}  // namespace vl::pdf
