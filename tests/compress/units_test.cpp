// The pure parts of compression: resampling, the measuring walk, image
// recompression rules, duplicate merging and the small rules of the job.
#include <atomic>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cmath>
#include <fstream>

#include "core/compress/compress.hpp"
#include "tests/support/large_pdf.hpp"

namespace vl::compress {
namespace {

using pdf::PdfDict;
using pdf::PdfValue;

// Generation number 0 is assumed, as it is for the objects these tests store.
constexpr ObjectRef ref(std::uint32_t n) { return {n, 0}; }
PdfValue name(const char* n) { return PdfValue::name(n); }
PdfValue integer(std::int64_t i) { return PdfValue::integer(i); }

// Text that does not parse, or parses to something other than a dictionary, gives an empty
// dictionary. The first case also records a test failure, so a typing slip in a test shows up with
// its text instead of crashing on an empty result.
PdfDict parse_dict(std::string_view text) {
  auto v = pdf::parse_value(pdf::as_bytes(text));
  EXPECT_TRUE(v.has_value()) << text;
  return v && v->as_dict() ? *v->as_dict() : PdfDict{};
}

// The data goes in as given and is not encoded here, so a dictionary passed with a /Filter needs
// data that is already in that form.
pdf::PdfStream stream_of(std::string_view dict, std::string_view data) {
  return pdf::make_stream(parse_dict(dict), pdf::Bytes(data.begin(), data.end()));
}

// The process's address space now.
std::uint64_t address_space_bytes() { return static_cast<std::uint64_t>(testing::status_kib("VmSize:")) * 1024; }

// ---------------------------------------------------------------- small rules

TEST(CompressRules, KeepOnlyAtMostNinetySevenPercent) {
  // The limit is inclusive: 970,000 of 1,000,000 bytes is exactly 97 percent and is kept, while
  // one byte more is refused. The last case shows that a result of 0 bytes counts as a gain.
  struct Case { std::uint64_t before, after; bool kept; };
  for (const Case& c : {Case{1'000'000, 970'000, true}, Case{1'000'000, 970'001, false},
                        Case{1'000'000, 1'200'000, false}, Case{100, 0, true}})
    EXPECT_EQ(worth_keeping(c.before, c.after), c.kept) << c.before << " " << c.after;
}

TEST(CompressRules, LevelsAndVersionFloor) {
  EXPECT_EQ(target_dpi(*parse_level("small")), 100);
  EXPECT_EQ(target_dpi(*parse_level("balanced")), 150);
  EXPECT_EQ(target_dpi(*parse_level("high")), 300);
  EXPECT_EQ(jpeg_quality(CompressLevel::small), 60);
  EXPECT_EQ(jpeg_quality(CompressLevel::high), 85);
  EXPECT_FALSE(parse_level("medium"));
  struct Case { const char* version; bool below; };
  // The order expected is that of text, not of numbers: "1.10" counts as below "1.5" because '1'
  // sorts before '5' at the third character. An empty or shortened version sorts below as well, so
  // it is raised to the floor.
  for (const Case& c : {Case{"1.4", true}, Case{"1.5", false}, Case{"1.7", false}, Case{"2.0", false},
                        Case{"1", true}, Case{"", true}, Case{"1.10", true}})
    EXPECT_EQ(version_below(c.version, "1.5"), c.below) << c.version;
}

TEST(CompressRules, SignedOnlyByAnIndirectSignatureDictionary) {
  pdf::ObjectStore doc;
  // This dictionary has all three keys but sits directly inside the field's /V instead of being an
  // object of its own, so it does not make the document signed.
  doc.set({1, 0}, PdfValue(parse_dict("<< /FT /Sig /V << /ByteRange [] /Contents <> /Filter /X >> >>")));
  EXPECT_FALSE(is_signed_document(doc));
  // The same three keys in an object of its own are enough. Their values here are plain integers,
  // which shows that the presence of the keys decides and not the types behind them.
  doc.set({2, 0}, PdfValue(parse_dict("<< /ByteRange 1 /Contents 2 /Filter 3 >>")));
  EXPECT_TRUE(is_signed_document(doc));
  pdf::ObjectStore streams;
  // A stream whose dictionary carries the three keys is not a signature dictionary.
  streams.set({1, 0}, PdfValue(stream_of("<< /ByteRange [] /Contents <> /Filter /F >>", "")));
  EXPECT_FALSE(is_signed_document(streams));
}

// ---------------------------------------------------------------- resampling

TEST(Resample, AreaAveragingCases) {
  struct Case {
    std::vector<std::uint8_t> in;
    std::size_t w, h, nw, nh;
    std::vector<std::uint8_t> out;
  };
  // Halves round up: the mean of 0 and 255 is 127.5 and gives 128, and 10 and 11 give 11. From
  // three pixels to two, an output pixel covers 1.5 input pixels, so the first is 0 x 2/3 + 90 x
  // 1/3 = 30 and the second 90 x 1/3 + 180 x 2/3 = 150.
  const Case cases[] = {
      {{0, 255}, 2, 1, 1, 1, {128}},
      {{10, 11}, 2, 1, 1, 1, {11}},
      {{0, 90, 180}, 3, 1, 2, 1, {30, 150}},  // 2/3, 1/3 then 1/3, 2/3
      {{7}, 1, 1, 1, 1, {7}},
      {{0, 0, 255, 255}, 2, 2, 1, 1, {128}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(resample_image(c.in.data(), c.w, c.h, 1, c.nw, c.nh), c.out);
  // An entry holds the first input pixel it touches and the weights from there on, which add up to
  // 1. Output 1 covers the input from 1.5 to 3: half of pixel 1 and all of pixel 2, hence start 1
  // and weights 1/3 and 2/3.
  auto weights = resample_weights(3, 2);
  ASSERT_EQ(weights.size(), 2u);
  EXPECT_EQ(weights[0].start, 0u);
  EXPECT_NEAR(weights[0].weights[0], 2.0 / 3, 1e-6);
  EXPECT_NEAR(weights[0].weights[1], 1.0 / 3, 1e-6);
  EXPECT_EQ(weights[1].start, 1u);
  EXPECT_NEAR(weights[1].weights[1], 2.0 / 3, 1e-6);
  // Channels stay interleaved.
  std::vector<std::uint8_t> rgb = {10, 20, 30, 30, 40, 50};
  // The two pixels are (10, 20, 30) and (30, 40, 50). Averaging channel by channel gives (20, 30,
  // 40); mixing neighbouring bytes would give something else.
  EXPECT_EQ(resample_image(rgb.data(), 2, 1, 3, 1, 1), (std::vector<std::uint8_t>{20, 30, 40}));
}

TEST(Resample, FewColoursStopsAtTheTwoHundredFiftySeventh) {
  std::vector<std::uint8_t> grey(1000);
  // One channel of 8 bits cannot hold more than 256 values, so a grey image passes whatever its
  // length.
  for (std::size_t i = 0; i < grey.size(); ++i) grey[i] = static_cast<std::uint8_t>(i % 256);
  EXPECT_TRUE(few_colours(grey.data(), grey.size(), 1));
  std::vector<std::uint8_t> rgb;
  // The low byte of i goes to red and the next to green, so pixel 256 is (0, 1, 0) and differs
  // from pixel 0, which is (0, 0, 0). Without the green byte it would repeat pixel 0 and the count
  // would stay at 256.
  for (int i = 0; i < 257; ++i) rgb.insert(rgb.end(), {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8), 0});
  EXPECT_FALSE(few_colours(rgb.data(), rgb.size(), 3));
  // The length is in bytes, so 256 * 3 leaves out just the last pixel, the one that brings the
  // 257th colour.
  EXPECT_TRUE(few_colours(rgb.data(), 256 * 3, 3));
  EXPECT_TRUE(few_colours(nullptr, 0, 3));
}

// ---------------------------------------------------------------- measuring

struct ScanDoc {
  pdf::ObjectStore doc;
  PdfDict resources;  // /XObject << /Im 1 0 R /Fm 2 0 R ... >>
  ImageScan scan;

  // The scan keeps the address of this object's own store, so a copied ScanDoc would still point
  // into the one it was copied from. The tests build it in place and pass it by pointer.
  ScanDoc() {
    scan.document = &doc;
    scan.target_dpi = 150;
  }
  // The stream has no data, since the walk takes an image's size from /Width and /Height and
  // decodes no pixels.
  void image(std::uint32_t num, int w, int h) {
    doc.set({num, 0}, PdfValue(stream_of("<< /Subtype /Image /Width " + std::to_string(w) + " /Height " +
                                             std::to_string(h) + " >>", "")));
  }
  // The extra text lands inside the form's dictionary and is where a test adds /Matrix or
  // /Resources. A form given no /Resources finds its names in those of the page.
  void form(std::uint32_t num, const std::string& content, const std::string& extra = "") {
    doc.set({num, 0}, PdfValue(stream_of("<< /Subtype /Form " + extra + " >>", content)));
  }
  // Walks the content as a page's, from an untouched matrix. The resources are handed over at this
  // point, so they have to be set before the call, while objects may be stored in any order before
  // it.
  void walk(const std::string& content) {
    find_page_images(scan, pdf::as_bytes(content), &resources, Matrix{}, 0);
  }
};

PdfDict xobjects(std::string_view entries) { return parse_dict("<< /XObject << " + std::string(entries) + " >> >>"); }

TEST(PageImages, DrawnSizesGiveTheScale) {
  struct Case { const char* content; double scale; };
  // At 150 dpi a width of 216 points is 3 inches, or 450 pixels, and 450 / 3000 = 0.15; the height
  // agrees, with 300 / 2000. When an image is drawn twice the larger use counts, so 432 points
  // gives 0.3. The rotated case has zeros on the diagonal, so the size has to come from the
  // lengths of the matrix's vectors. In the last case the outer scale of 2 turns 108 points into
  // 216.
  const Case cases[] = {
      {"q 216 0 0 144 0 0 cm /Im Do Q", 0.15},
      {"q 216 0 0 144 0 0 cm /Im Do Q q 432 0 0 288 0 0 cm /Im Do Q", 0.3},
      {"q 0 216 -144 0 0 0 cm /Im Do Q", 0.15},
      {"Q Q 216 0 0 144 0 0 cm /Im Do", 0.15},  // unmatched Q changes nothing
      {"2 0 0 2 0 0 cm q 108 0 0 72 0 0 cm /Im Do Q", 0.15},
  };
  for (const Case& c : cases) {
    ScanDoc s;
    s.image(1, 3000, 2000);
    s.resources = xobjects("/Im 1 0 R");
    s.walk(c.content);
    ASSERT_TRUE(s.scan.scale_needed.contains(ref(1))) << c.content;
    EXPECT_NEAR(s.scan.scale_needed[ref(1)], c.scale, 1e-9) << c.content;
    EXPECT_TRUE(s.scan.unmeasured.empty());
  }
}

TEST(PageImages, UnmeasurableUsesAndBadContent) {
  {  // a cm with five operands, or a name, abandons the content
    // The third content ends inside an open string. In all three the walk cannot know what was
    // drawn, so it has to assume the worst for the XObjects that the resources name.
    for (const char* content : {"1 0 0 1 0 cm /Im Do", "/A 0 0 1 0 0 cm /Im Do", "q ( Do"}) {
      ScanDoc s;
      s.image(1, 10, 10);
      s.form(2, "");
      // The /Direct entry has no object number to record, so the marking has to pass over it and
      // still reach the other two.
      s.resources = xobjects("/Im 1 0 R /Fm 2 0 R /Direct << >>");
      s.walk(content);
      EXPECT_TRUE(s.scan.unmeasured.contains(ref(1)) && s.scan.unwalked.contains(ref(1))) << content;
      EXPECT_TRUE(s.scan.unmeasured.contains(ref(2)) && s.scan.unwalked.contains(ref(2))) << content;
      // The draw that follows the bad operator must not leave a scale behind, as that would be
      // taken for a real measurement.
      EXPECT_FALSE(s.scan.scale_needed.contains(ref(1))) << content;
    }
  }
  {  // width 0 and an overflowing matrix
    ScanDoc s;
    s.image(1, 0, 10);
    s.image(3, 10, 10);
    s.resources = xobjects("/Im 1 0 R /Big 3 0 R");
    // The first draw divides by a width of 0. The two matrices then multiply to 1e600, beyond the
    // largest double of about 1.8e308, so the size of /Big becomes infinite. Neither yields a
    // usable scale, and both images have to be reported as unmeasured.
    s.walk("/Im Do 1e300 0 0 1e300 0 0 cm 1e300 0 0 1e300 0 0 cm /Big Do");
    EXPECT_TRUE(s.scan.unmeasured.contains(ref(1)));
    EXPECT_TRUE(s.scan.unmeasured.contains(ref(3)));
    EXPECT_FALSE(s.scan.scale_needed.contains(ref(3)));
  }
}

TEST(PageImages, FormsNestCyclesAndDepth) {
  {  // an image in B inside A is listed for both; the form's matrix applies
    ScanDoc s;
    s.image(1, 3000, 2000);
    // On its own this form draws the image 216 points wide, a scale of 0.15. The /Matrix of the
    // form around it doubles that to 432 points, which is the 0.3 expected below.
    s.form(3, "216 0 0 144 0 0 cm /Im Do", "/Resources << /XObject << /Im 1 0 R >> >>");
    s.form(2, "/B Do", "/Matrix [2 0 0 2 0 0] /Resources << /XObject << /B 3 0 R >> >>");
    s.resources = xobjects("/A 2 0 R");
    s.walk("/A Do");
    EXPECT_TRUE(s.scan.form_images[ref(2)].contains(ref(1)));
    EXPECT_TRUE(s.scan.form_images[ref(3)].contains(ref(1)));
    EXPECT_NEAR(s.scan.scale_needed[ref(1)], 0.3, 1e-9);
    // The stack holds the forms being walked at the moment and is what a cycle is found by. An
    // entry left on it would make a later draw of the same form look like a cycle.
    EXPECT_TRUE(s.scan.form_stack.empty());
  }
  {  // a form that draws itself is entered once
    ScanDoc s;
    s.form(2, "/Self Do", "/Resources << /XObject << /Self 2 0 R >> >>");
    s.resources = xobjects("/Self 2 0 R");
    s.walk("/Self Do");
    // The inner draw is refused and recorded, so that a form whose content was not fully followed
    // can be told from one that was.
    EXPECT_TRUE(s.scan.unwalked.contains(ref(2)));
  }
  {  // thirteen nested forms: twelve are walked
    ScanDoc s;
    // Form n draws form n + 1 under the same name /N, each with its own resources. Form 13 has
    // empty content, so the object 14 that its resources name, which does not exist, is not drawn.
    for (std::uint32_t n = 1; n <= 13; ++n)
      s.form(n, n < 13 ? "/N Do" : "", "/Resources << /XObject << /N " + std::to_string(n + 1) + " 0 R >> >>");
    s.resources = xobjects("/N 1 0 R");
    s.walk("/N Do");
    EXPECT_TRUE(s.scan.unwalked.contains(ref(13)));
    for (std::uint32_t n = 1; n <= 12; ++n) EXPECT_FALSE(s.scan.unwalked.contains(ref(n))) << n;
  }
  {  // a direct XObject entry and a bad /Matrix
    ScanDoc s;
    // A matrix needs six numbers. With three there is no telling where the form's content lands,
    // so the form is recorded as unwalked rather than walked with a guess.
    s.form(2, "", "/Matrix [1 0 0]");
    s.resources = xobjects("/Bad 2 0 R /Direct << /Subtype /Image >>");
    s.walk("/Direct Do /Bad Do");
    EXPECT_TRUE(s.scan.unwalked.contains(ref(2)));
  }
}

TEST(PageImages, FormsDrawingEachOtherManyTimesStayCheap) {
  // Eleven levels of a form drawing the next one ten times: 10^11 uses if
  // every one were walked.
  ScanDoc s;
  // The q and Q around the draw keep the graphics state level, so the ten draws differ in nothing
  // but their place.
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += "q /N Do Q ";
  // Each form names the next one, and image 20 is within reach of all eleven, though only the
  // innermost form draws it.
  for (std::uint32_t n = 1; n <= 11; ++n)
    s.form(n, n < 11 ? ten : "/Im Do", "/Resources << /XObject << /N " + std::to_string(n + 1) +
                                           " 0 R /Im 20 0 R >> >>");
  s.image(20, 100, 100);
  s.resources = xobjects("/N 1 0 R");
  // The allowance for the whole walk, lowered here to keep the test short. Walking costs some of
  // it, and at 0 the walk gives up.
  s.scan.work_left = 200'000;
  const auto start = std::chrono::steady_clock::now();
  s.walk("/N Do");
  // The allowance has to stop exactly at 0, since an unsigned count taken below it would wrap to a
  // huge one. What was not reached must show up in unwalked, or the scales found so far would pass
  // for complete.
  EXPECT_EQ(s.scan.work_left, 0u);
  EXPECT_FALSE(s.scan.unwalked.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// The operations of content read in two parts, cut at every byte, are those
// of the whole content read at once: nothing is handed over twice, nothing
// cut short is handed over as something else.
TEST(PageImages, ContentReadInPartsCutAnywhereIsTheSameContent) {
  // Holds the tokens that are easy to cut wrongly: a comment, nested and escaped brackets, a hex
  // string, a reference inside an array and an inline image. The image is 4 x 1 at 8 bits, so its
  // data is 4 bytes, and these begin with the letters EI that also mark the end of an inline
  // image.
  const std::string content =
      "q 1 0 0 1 10 20.5 cm /Im1 Do Q % note\n"
      "BT [(a b) -20 (c\\)d)] TJ <4142> Tj ET /Tag << /MCID 3 /P [1 0 R] >> BDC EMC "
      "BI /W 4 /H 1 /BPC 8 /CS /G ID EI\xff\x01 EI 12 w true false null 0 0 m 100.25 100 l S";
  auto whole = pdf::parse_content(pdf::as_bytes(content));
  ASSERT_TRUE(whole);
  // Turns an operation into text that can be compared: its name, the number of operands, the
  // operands as written and the length of the image data. The count comes in separately because a
  // reader may count more operands than it hands over.
  auto describe = [](const pdf::ContentOp& op, std::size_t count) {
    pdf::Bytes text;
    // The comma makes the space part of the loop body, so neighbouring operands such as 1 and 0 do
    // not run together as 10.
    for (const PdfValue& v : op.operands) pdf::write_object(v, text), text.push_back(' ');
    return op.op + "/" + std::to_string(count) + ":" + std::string(text.begin(), text.end()) +
           std::to_string(op.image_data.size());
  };
  std::vector<std::string> expected;
  for (const pdf::ContentOp& op : *whole) expected.push_back(describe(op, op.operands.size()));
  // Both ends are included: a cut at 0 gives an empty first part, and one at the full length
  // leaves the second read just what the first held back.
  for (std::size_t cut = 0; cut <= content.size(); ++cut) {
    std::vector<std::string> seen;
    const pdf::ContentVisitor visit = [&](pdf::ContentOp& op, std::size_t count) {
      seen.push_back(describe(op, count));
      return true;
    };
    pdf::ContentReadOptions first;
    // Tells the reader that the end of these bytes is not the end of the content. A final "1" may
    // be the start of "10", so it has to be left for the next read instead of being taken as a
    // token.
    first.more_follows = true;
    auto read = pdf::read_content_ops(pdf::as_bytes(std::string_view(content).substr(0, cut)), first, visit);
    ASSERT_TRUE(read) << cut;
    ASSERT_LE(read->consumed, cut);
    // Resumes where the first read stopped consuming, not at the cut, so an operation begun before
    // the cut is read again from its start. This read has the default options, where the end of
    // the bytes does finish the last token.
    auto rest = pdf::read_content_ops(pdf::as_bytes(std::string_view(content).substr(read->consumed)), {}, visit);
    ASSERT_TRUE(rest) << cut;
    EXPECT_EQ(seen, expected) << "cut at " << cut;
  }
  // Operands past those kept are counted and checked, not handed over.
  pdf::ContentReadOptions two;
  two.kept_operands = 2;
  std::size_t counted = 0, handed = 0;
  // The operands are 1, 2, the nested array, the dictionary and the string, so five are counted
  // while two are handed over. Brackets inside the array must not add to the count.
  auto kept = pdf::read_content_ops(pdf::as_bytes("1 2 [3 [4]] << /A 5 >> (x) re"), two, [&](pdf::ContentOp& op, std::size_t n) {
    counted = n;
    handed = op.operands.size();
    return true;
  });
  ASSERT_TRUE(kept);
  EXPECT_EQ(counted, 5u);
  EXPECT_EQ(handed, 2u);
  // A dictionary's stray tokens are read past there as in any dictionary:
  // a key left without a value is null, a number where a key belongs is
  // dropped, and the operation keeps its four operands.
  kept = pdf::read_content_ops(pdf::as_bytes("1 2 [3 <</A>> ] << 5 >> re"), two, [&](pdf::ContentOp& op, std::size_t n) {
    counted = n;
    handed = op.operands.size();
    return true;
  });
  ASSERT_TRUE(kept);
  EXPECT_EQ(counted, 4u);
  EXPECT_EQ(handed, 2u);
  // The fault sits in the third operand or after it, past the two that are kept. Not storing an
  // operand is no licence to let it through unchecked.
  for (const char* bad : {"1 2 [3 (open re", "1 2 [3 ]] re"})
    EXPECT_FALSE(pdf::read_content_ops(pdf::as_bytes(bad), two, [](pdf::ContentOp&, std::size_t) { return true; }))
        << bad;
}

// The page's streams decoded a piece at a time give the walk of the whole
// content: tokens cut between pieces of inflated data, between streams, and
// operations longer than a piece.
TEST(PageImages, StreamsReadAPieceAtATimeMeasureAsTheWholeContent) {
  std::string content;
  for (int i = 0; i < 40000; ++i) {
    // Widths run from 100 to 399 points and heights from 80 to 279, so the largest use of an image
    // lies somewhere inside the content and a lost or doubled operation can change the result.
    content += "q " + std::to_string(100 + i % 300) + " 0 0 " + std::to_string(80 + i % 200) + " 0 0 cm /Im" +
               std::to_string(i % 7) + " Do Q 0 0 m 10.5 20.25 l S ";
    // Happens for i = 0, 9000, 18000, 27000 and 36000, which spreads 3.5 MB of string data over
    // the content.
    if (i % 9000 == 0) content += "(" + std::string(700000, 'x') + ") Tj ";  // longer than a piece
  }
  ScanDoc whole, pieces;
  for (ScanDoc* s : {&whole, &pieces}) {
    std::string entries;
    for (std::uint32_t n = 0; n < 7; ++n) {
      s->image(10 + n, 1000 + 100 * n, 900);
      entries += "/Im" + std::to_string(n) + " " + std::to_string(10 + n) + " 0 R ";
    }
    s->resources = xobjects(entries);
  }
  whole.walk(content);
  // Three streams: the first deflated, cut inside the content where white
  // space falls (a page's streams are joined with a line feed).
  const std::size_t a = content.find(' ', content.size() / 3), b = content.find(' ', 2 * content.size() / 3);
  // The three streams differ in how they are stored: a filter given as a name, no filter, and a
  // filter given as an array. The walk has to carry its state across all of them.
  const pdf::PdfStream s1 = pdf::make_stream(parse_dict("<< /Filter /FlateDecode >>"),
                                             *pdf::flate_compress(pdf::as_bytes(content.substr(0, a)), 6));
  const pdf::PdfStream s2 = stream_of("<< >>", content.substr(a + 1, b - a - 1));
  const pdf::PdfStream s3 = pdf::make_stream(parse_dict("<< /Filter [/FlateDecode] >>"),
                                             *pdf::flate_compress(pdf::as_bytes(content.substr(b + 1)), 1));
  // The list holds pointers, so the three streams have to stay alive until the call returns.
  find_page_images(pieces.scan, {&s1, &s2, &s3}, &pieces.resources, Matrix{});
  EXPECT_TRUE(pieces.scan.unmeasured.empty() && pieces.scan.unwalked.empty());
  // The scales are compared exactly, without a tolerance: the same operations in the same order
  // give the same floating-point results.
  EXPECT_EQ(pieces.scan.scale_needed, whole.scan.scale_needed);
  EXPECT_EQ(pieces.scan.operations, whole.scan.operations);
  EXPECT_EQ(pieces.scan.scale_needed.size(), 7u);
}

// 50 MB of path operators in a 100 KB page: the walk holds a piece of it at a
// time (the whole content parsed first took 2.6 GB), and a cancel is seen
// within 4,096 operations.
TEST(PageImages, AContentBombIsWalkedInBoundedMemoryAndStopsOnCancel) {
  pdf::Bytes deflated;
  std::uint64_t operations = 0;
  {
    // The inner scope frees the 50 MB of plain content before the children are forked, so they
    // inherit just its deflated form.
    std::string content;
    // Reserving past the final size avoids growing the string by copying it, which would need a
    // second large block for a while.
    content.reserve(51u << 20);
    while (content.size() < (50u << 20)) {
      // Five operators: m, l, m, l and S. The line added after the loop has four: q, cm, Do and Q.
      // The total must match what the walk counts.
      content += "0 0 m 100 100 l 5 5 m 1 1 l S\n";
      operations += 5;
    }
    content += "q 216 0 0 144 0 0 cm /Im Do Q";
    operations += 4;
    deflated = *pdf::flate_compress(pdf::as_bytes(content), 9);
  }
  ASSERT_LT(deflated.size(), 1u << 20);
  const pdf::PdfStream bomb = pdf::make_stream(parse_dict("<< /Filter /FlateDecode >>"), std::move(deflated));

  // Runs the walk in a child process, since the memory limit applies to a whole process and would
  // otherwise stay in force for the tests that follow. The child's answer is its exit code, as a
  // failed expectation recorded in the child would not reach the parent.
  auto scan_in_child = [&](bool cancel) {
    const pid_t child = fork();
    if (child == 0) {
      rlimit limit{};
      // The limit is set relative to what the process already occupies. The 48 MB allowed on top
      // is less than the 50 MB of decoded content, so a walk that held all of it at once could not
      // succeed.
      limit.rlim_cur = limit.rlim_max = address_space_bytes() + (48u << 20);
      setrlimit(RLIMIT_AS, &limit);
      ScanDoc s;
      s.image(1, 3000, 2000);
      s.resources = xobjects("/Im 1 0 R");
      TaskProgress progress;
      // Set before the walk starts, so the count of operations at the stop shows how often the
      // flag is looked at.
      progress.cancelled = cancel;
      s.scan.progress = &progress;
      find_page_images(s.scan, {&bomb}, &s.resources, Matrix{});
      // The image is drawn by the last line of the content, so a scale for it proves that the walk
      // got to the end.
      const bool measured = s.scan.scale_needed.contains(ref(1)) && s.scan.unmeasured.empty();
      // After a cancel the image must be marked as unwalked, so that a partial walk cannot be
      // mistaken for one that found no use of it.
      const bool stopped = s.scan.unwalked.contains(ref(1)) && s.scan.operations == 4096;
      if (cancel ? !stopped : !(measured && s.scan.operations == operations))
        std::fprintf(stderr, "child: %llu operations\n", static_cast<unsigned long long>(s.scan.operations));
      // Leaves at once, without the exit handlers and static destructors, which belong to the
      // parent's test run.
      std::_Exit(cancel ? (stopped ? 0 : 1) : (measured && s.scan.operations == operations ? 0 : 1));
    }
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    // A child ended by a signal, for instance after an uncaught allocation failure, counts as
    // failed too.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  EXPECT_TRUE(scan_in_child(false)) << "the walk failed or went over 48 MB";
  EXPECT_TRUE(scan_in_child(true)) << "the cancel was not seen after 4,096 operations";
}

// Forms sharing the page's resources: each dictionary's names are recorded
// once, so the work grows with the number of forms, not with its square; the
// walk counts no progress (the stage that walks counts nothing).
TEST(PageImages, ManyFormsSharingResourcesCostLinearWork) {
  // Returns how much of the work allowance a page drawing this many forms uses up. Counting work
  // instead of time keeps the comparison the same on a slow machine.
  auto work_for = [](std::uint32_t forms) {
    ScanDoc s;
    std::string entries, content;
    s.image(1, 3000, 2000);
    entries = "/Im 1 0 R ";
    for (std::uint32_t n = 0; n < forms; ++n) {
      // The form has no /Resources, so its names are looked up in the page's dictionary. That
      // dictionary grows with the number of forms, and going through it once per form would make
      // the cost quadratic.
      s.form(10 + n, "q 72 0 0 72 0 0 cm /Im Do Q");
      entries += "/F" + std::to_string(n) + " " + std::to_string(10 + n) + " 0 R ";
      content += "/F" + std::to_string(n) + " Do ";
    }
    s.resources = xobjects(entries);
    TaskProgress progress;
    s.scan.progress = &progress;
    const std::uint64_t budget = s.scan.work_left;
    s.walk(content);
    EXPECT_EQ(progress.done.load(), 0u);
    EXPECT_EQ(progress.total.load(), 0u);
    EXPECT_TRUE(s.scan.unwalked.empty());
    EXPECT_EQ(s.scan.form_images.size(), forms);
    return budget - s.scan.work_left;
  };
  const std::uint64_t small = work_for(2500), large = work_for(10000);
  // Ten units of work per form at most. The next line checks the growth: four times the forms may
  // cost four times the work plus a little, where a quadratic walk would cost sixteen times as
  // much.
  EXPECT_LT(large, 10000u * 10);
  EXPECT_LE(large, small * 4 + 100) << small << " then " << large;
}

// ---------------------------------------------------------------- recompression

std::vector<std::uint8_t> photo_pixels(std::uint32_t w, std::uint32_t h, int c) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * c);
  // A fixed seed gives the same picture on each run, so sizes and results can be repeated.
  std::uint32_t noise = 12345;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (int k = 0; k < c; ++k) {
        noise = noise * 1103515245 + 12345;
        // The waves and the noise of 0 to 23 keep the value between 28 and 251, inside a byte even
        // before the clamp. The frequency depends on the channel, so the picture has many colours
        // and counts as a photograph.
        const double v = 128 + 60 * std::sin(x * 0.01 * (k + 1)) + 40 * std::cos(y * 0.013) + ((noise >> 16) % 24);
        px[(std::size_t{y} * w + x) * c + k] = static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
      }
  return px;
}

struct ImageDoc {
  pdf::ObjectStore doc;
  ReferenceCounts counts;
  std::optional<ImageReplacement> run(double scale, CompressLevel level = CompressLevel::balanced) {
    // The references are counted afresh for each run because tests change the document in between.
    // The counts decide whether a soft mask has a second user, so old ones would give a wrong
    // answer. The image to recompress has to be object 1.
    counts.clear();
    for (const auto& [ref, value] : doc.objects) count_references(value, counts);
    WorkerShared shared{&doc, level, &counts};
    return recompress_image(shared, {{1, 0}, scale});
  }
};

pdf::PdfStream jpeg_image(std::uint32_t w, std::uint32_t h, const std::string& extra = "") {
  auto px = photo_pixels(w, h, 3);
  // The dictionary below states the size a second time, apart from the JPEG's own header, which
  // lets a test make the two disagree.
  auto jpeg = encode_jpeg_pixels(px.data(), w, h, 3, 95);
  return pdf::make_stream(parse_dict("<< /Type /XObject /Subtype /Image /Width " + std::to_string(w) + " /Height " +
                                     std::to_string(h) + " /ColorSpace /DeviceRGB /BitsPerComponent 8 " +
                                     "/Filter /DCTDecode " + extra + " >>"),
                          std::move(*jpeg));
}

TEST(Recompress, JpegScaleRule) {
  ImageDoc d;
  d.doc.set({1, 0}, PdfValue(jpeg_image(3000, 2000)));
  // A JPEG is reduced while 1.5 times the scale stays below 1. Here 1.5 x 0.7 = 1.05 leaves it
  // alone, and 1.5 x 0.6 = 0.9 below reduces it to 3000 x 0.6 = 1800 by 2000 x 0.6 = 1200.
  EXPECT_FALSE(d.run(0.7));  // 1.5 x 0.7 >= 1
  EXPECT_FALSE(d.run(1.0));
  auto r = d.run(0.6);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->new_image.dict.get_int("Width"), 1800);
  EXPECT_EQ(r->new_image.dict.get_int("Height"), 1200);
  EXPECT_TRUE(r->new_image.dict.name_is("Filter", "DCTDecode"));
  EXPECT_TRUE(r->new_image.dict.name_is("Subtype", "Image"));
  EXPECT_EQ(r->new_image.dict.get_int("Length"), static_cast<std::int64_t>(r->new_image.data.size()));
  // Decoding with the size the new dictionary states shows that the data and the dictionary agree.
  auto back = decode_jpeg_pixels(r->new_image.data, 1800, 1200, 3);
  EXPECT_TRUE(back);
  // A scale of 0 leaves one pixel; NaN never reduces.
  auto tiny = d.run(0.0);
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->new_image.dict.get_int("Width"), 1);
  EXPECT_FALSE(d.run(std::nan("")));
}

pdf::PdfStream flate_image(std::uint32_t w, std::uint32_t h, int c, const std::vector<std::uint8_t>& px,
                           const std::string& extra = "") {
  // The size written in the dictionary is not checked against the pixels, so a caller can describe
  // data that does not fit, such as rows with predictor tags.
  auto z = pdf::flate_compress(px, 1);
  return pdf::make_stream(parse_dict("<< /Subtype /Image /Width " + std::to_string(w) + " /Height " + std::to_string(h) +
                                     " /ColorSpace " + (c == 1 ? "/DeviceGray" : "/DeviceRGB") +
                                     " /BitsPerComponent 8 /Filter /FlateDecode " + extra + " >>"),
                          std::move(*z));
}

TEST(Recompress, FewColoursScanAndUnfilteredPhoto) {
  const std::uint32_t w = 1001, h = 600;
  std::vector<std::uint8_t> scan(std::size_t{w} * h);
  // Runs of seven pixels, one black for two white, hold two colours in all. Such an image stays
  // losslessly deflated instead of becoming a JPEG, and is reduced only when twice the scale is
  // below 1: 2.0 x 0.4 = 0.8.
  for (std::size_t i = 0; i < scan.size(); ++i) scan[i] = ((i / 7) % 3 == 0) ? 0 : 255;
  ImageDoc d;
  d.doc.set({1, 0}, PdfValue(flate_image(w, h, 1, scan)));
  EXPECT_FALSE(d.run(0.6));  // 2.0 x 0.6 >= 1
  auto r = d.run(0.4);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->new_image.dict.get_int("Width"), 401);  // ceil(1001 x 0.4)
  EXPECT_TRUE(r->new_image.dict.name_is("Filter", "FlateDecode"));
  EXPECT_EQ(r->new_image.dict.get_int("Height"), 240);

  // An unfiltered photograph is tried as a JPEG at full size.
  auto photo = photo_pixels(400, 300, 3);
  d.doc.set({1, 0}, PdfValue(pdf::make_stream(
                        parse_dict("<< /Subtype /Image /Width 400 /Height 300 /ColorSpace /DeviceRGB /BitsPerComponent 8 >>"),
                        photo)));
  auto full = d.run(1.0);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->new_image.dict.get_int("Width"), 400);
  EXPECT_TRUE(full->new_image.dict.name_is("Filter", "DCTDecode"));
}

TEST(Recompress, ImagesLeftAsTheyAre) {
  auto px = photo_pixels(640, 40, 3);
  // Each entry changes how the samples are to be read: inverted values, a stencil, a colour key
  // that averaged pixels would no longer match, and a predictor whose 600 columns do not fit the
  // width of 640.
  const char* extras[] = {"/Decode [1 0 1 0 1 0]", "/ImageMask true", "/Mask [0 0 0 0 0 0]",
                          "/DecodeParms << /Predictor 15 /Colors 3 /Columns 600 >>"};
  for (const char* extra : extras) {
    ImageDoc d;
    d.doc.set({1, 0}, PdfValue(flate_image(640, 40, 3, px, extra)));
    // A scale this small would call for a reduction, so the entry under test is what holds it
    // back.
    EXPECT_FALSE(d.run(0.1)) << extra;
  }
  ImageDoc cmyk;
  auto s = flate_image(640, 40, 3, px);
  s.dict.set("ColorSpace", name("DeviceCMYK"));
  cmyk.doc.set({1, 0}, PdfValue(s));
  EXPECT_FALSE(cmyk.run(0.1));
  ImageDoc sixteen;
  s = flate_image(640, 40, 3, px);
  s.dict.set("BitsPerComponent", integer(16));
  sixteen.doc.set({1, 0}, PdfValue(s));
  EXPECT_FALSE(sixteen.run(0.1));
  // A declared size that does not match the data.
  ImageDoc lying;
  s = flate_image(640, 40, 3, px);
  // One row more than the data holds: 41 rows need 1,920 bytes beyond what is there.
  s.dict.set("Height", integer(41));
  lying.doc.set({1, 0}, PdfValue(s));
  EXPECT_FALSE(lying.run(0.1));
  ImageDoc jpeg_lying;
  auto j = jpeg_image(300, 200);
  // The dictionary now says 600 while the JPEG's own header says 300.
  j.dict.set("Width", integer(600));
  jpeg_lying.doc.set({1, 0}, PdfValue(j));
  EXPECT_FALSE(jpeg_lying.run(0.1));
}

TEST(Recompress, PredictorAndSoftMasks) {
  const std::uint32_t w = 640, h = 60;
  auto px = photo_pixels(w, h, 3);
  // PNG "Up" predictor rows: a tag byte then the row.
  std::vector<std::uint8_t> rows;
  for (std::uint32_t y = 0; y < h; ++y) {
    // Tag 0 is PNG's type for a row stored without filtering, so a row takes 1 + 1,920 bytes. The
    // tags must be removed before resampling, or the pixels would shift by one more byte with each
    // row.
    rows.push_back(0);
    rows.insert(rows.end(), px.begin() + y * w * 3, px.begin() + (y + 1) * w * 3);
  }
  ImageDoc d;
  d.doc.set({1, 0}, PdfValue(flate_image(w, h, 3, rows, "/DecodeParms << /Predictor 15 /Colors 3 /Columns 640 >>")));
  auto r = d.run(0.5);
  ASSERT_TRUE(r);
  // The new data has no predictor rows, so a /DecodeParms carried over would make a reader decode
  // it wrongly.
  EXPECT_FALSE(r->new_image.dict.has("DecodeParms"));

  std::vector<std::uint8_t> alpha(std::size_t{w} * h, 200);
  // Builds an image with a soft mask as object 2. The mask's width can differ from the image's,
  // and its data follows that width, so the mask is sound in itself.
  auto with_mask = [&](const std::string& mask_extra, std::uint32_t mask_w) {
    ImageDoc m;
    m.doc.set({1, 0}, PdfValue(flate_image(w, h, 3, px, "/SMask 2 0 R")));
    std::vector<std::uint8_t> a(std::size_t{mask_w} * h, 200);
    m.doc.set({2, 0}, PdfValue(flate_image(mask_w, h, 1, a, mask_extra)));
    return m;
  };
  auto ok = with_mask("", w);
  auto rm = ok.run(0.5);
  ASSERT_TRUE(rm);
  // Image and mask are reduced together, 640 to 320. The mask stays lossless, and its object
  // number is returned so that the caller knows which object to replace.
  ASSERT_TRUE(rm->new_soft_mask);
  EXPECT_EQ(rm->soft_mask, (ObjectRef{2, 0}));
  EXPECT_EQ(rm->new_soft_mask->dict.get_int("Width"), 320);
  EXPECT_TRUE(rm->new_soft_mask->dict.name_is("Filter", "FlateDecode"));
  EXPECT_FALSE(with_mask("", 600).run(0.5));          // other dimensions
  // /Matte says that the colours were already blended with a background colour according to the
  // mask, a relation that resampling the two apart would upset.
  EXPECT_FALSE(with_mask("/Matte [0 0 0]", w).run(0.5));
  auto shared = with_mask("", w);
  // A second reference means that another object relies on the mask as it is, so replacing it
  // would change more than this image.
  shared.doc.set({3, 0}, PdfValue(parse_dict("<< /Other 2 0 R >>")));
  EXPECT_FALSE(shared.run(0.5));                      // the mask is used twice
}

// ---------------------------------------------------------------- duplicates

TEST(Duplicates, MergesIntoTheLowestNumber) {
  pdf::ObjectStore doc;
  // Stored out of order, so the survivor has to be chosen by number and not by which one came
  // first.
  for (std::uint32_t n : {12u, 7u, 30u}) doc.set({n, 0}, PdfValue(stream_of("<< /Subtype /Form >>", "same")));
  doc.set({1, 0}, PdfValue(parse_dict("<< /A 12 0 R /B [30 0 R 7 0 R] >>")));
  doc.trailer.set("Extra", PdfValue(ObjectRef{30, 0}));
  EXPECT_EQ(merge_duplicate_streams(doc), 2u);
  EXPECT_TRUE(doc.find(ref(7)));
  EXPECT_FALSE(doc.find(ref(12)));
  EXPECT_FALSE(doc.find(ref(30)));
  // References to the removed objects are redirected wherever they stand: in a dictionary, inside
  // an array and in the trailer. One that was missed would point at an object that is gone.
  EXPECT_EQ(doc.find(ref(1))->as_dict()->get("A")->as_ref()->num, 7u);
  EXPECT_EQ((*doc.find(ref(1))->as_dict()->get_array("B"))[0].as_ref()->num, 7u);
  EXPECT_EQ(doc.trailer.get("Extra")->as_ref()->num, 7u);
  // A second run finds nothing left to merge.
  EXPECT_EQ(merge_duplicate_streams(doc), 0u);
}

TEST(Duplicates, WhatCountsAsTheSame) {
  struct Case { const char* a; const char* b; bool merged; };
  // /Length is left out of the comparison, as is the order of the keys. Otherwise the dictionaries
  // are compared as written: 1 and 1.0 differ, and so do (ab) and <6162>, although they hold the
  // same bytes. Metadata streams stay apart even when they are identical.
  const Case cases[] = {
      {"<< /Length 4 >>", "<< /Length 9 0 R >>", true},
      {"<< /K 1 /L (x) >>", "<< /L (x) /K 1 >>", true},
      {"<< /DecodeParms << /Columns 2 >> >>", "<< /DecodeParms << /Columns 3 >> >>", false},
      {"<< /K 1 >>", "<< /K 1.0 >>", false},
      {"<< /K (ab) >>", "<< /K <6162> >>", false},
      {"<< /K 1 >>", "<< /K 1 /Extra true >>", false},
      {"<< /Type /Metadata >>", "<< /Type /Metadata >>", false},
  };
  for (const Case& c : cases) {
    pdf::ObjectStore doc;
    doc.set({1, 0}, PdfValue(stream_of(c.a, "data")));
    doc.set({2, 0}, PdfValue(stream_of(c.b, "data")));
    // Builds the stream without make_stream, so the indirect /Length is stored as the case spells
    // it.
    if (std::string(c.b).find("9 0 R") != std::string::npos) doc.set({2, 0}, PdfValue(pdf::PdfStream(parse_dict(c.b), pdf::Bytes{'d', 'a', 't', 'a'})));
    EXPECT_EQ(merge_duplicate_streams(doc), c.merged ? 1u : 0u) << c.a << " / " << c.b;
  }
  // Images with twin soft masks: the masks merge now, the images only on a
  // later run, as they were compared before the references changed.
  pdf::ObjectStore doc;
  doc.set({1, 0}, PdfValue(stream_of("<< /Subtype /Image /SMask 3 0 R >>", "px")));
  doc.set({2, 0}, PdfValue(stream_of("<< /Subtype /Image /SMask 4 0 R >>", "px")));
  doc.set({3, 0}, PdfValue(stream_of("<< /Subtype /Image >>", "alpha")));
  doc.set({4, 0}, PdfValue(stream_of("<< /Subtype /Image >>", "alpha")));
  EXPECT_EQ(merge_duplicate_streams(doc), 1u);
  EXPECT_TRUE(doc.find(ref(2)));
  // Both images now name mask 3, which makes their dictionaries equal and is why a later run could
  // merge them.
  EXPECT_EQ(doc.find(ref(2))->as_stream()->dict.get("SMask")->as_ref()->num, 3u);
}

TEST(Duplicates, LookAlikesAreGroupedAndACancelStopsTheMerge) {
  // Same bytes, dictionaries differing in one entry: 2,000 groups of two,
  // where the byte hash alone made one group of 4,000 compared pairwise.
  pdf::ObjectStore doc;
  // Objects 1 and 2 get tag 1, objects 3 and 4 tag 2, and so on, so the odd number of each pair is
  // the one to survive.
  for (std::uint32_t n = 1; n <= 4000; ++n)
    doc.set({n, 0}, PdfValue(stream_of(("<< /Tag " + std::to_string((n + 1) / 2) + " >>").c_str(), "same")));
  // The cancelled run works on a copy, which leaves the original untouched for the full run below.
  pdf::ObjectStore copy = doc;
  std::atomic<bool> cancel{true};
  auto stopped = merge_duplicate_streams(copy, &cancel);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), cancelled_error());
  EXPECT_EQ(copy.objects.size(), 4000u);  // nothing changed
  cancel = false;
  EXPECT_EQ(merge_duplicate_streams(doc, &cancel), 2000u);
  EXPECT_TRUE(doc.find(ref(1)) && doc.find(ref(3)) && !doc.find(ref(2)) && !doc.find(ref(4)));
}

// ---------------------------------------------------------------- document

TEST(CompressDocument, StagesAndStreamDeflation) {
  pdf::ObjectStore doc;
  const std::string long_text(4000, 'a');
  doc.set({1, 0}, PdfValue(parse_dict("<< /Type /Catalog /Pages 2 0 R /Metadata 5 0 R >>")));
  doc.set({2, 0}, PdfValue(parse_dict("<< /Type /Pages /Kids [3 0 R] /Count 1 >>")));
  doc.set({3, 0}, PdfValue(parse_dict("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] /Contents [4 0 R 6 0 R] >>")));
  // The run of letters deflates well, so this is the one stream expected to gain a filter. The
  // same text in object 5 would deflate as well but stays readable because it is metadata.
  doc.set({4, 0}, PdfValue(stream_of("<< >>", "q " + long_text + " Q")));
  doc.set({5, 0}, PdfValue(stream_of("<< /Type /Metadata /Subtype /XML >>", long_text)));
  doc.set({6, 0}, PdfValue(stream_of("<< >>", "0 0 m 12 12 l S 0 0 m 13 13 l S")));  // gains too little
  doc.set({9, 0}, PdfValue(stream_of("<< >>", long_text)));  // unreachable
  doc.trailer.set("Root", PdfValue(ObjectRef{1, 0}));
  TaskProgress progress;
  auto stats = compress_document(doc, CompressLevel::balanced, progress);
  ASSERT_TRUE(stats);
  EXPECT_EQ(progress.stage.load(), static_cast<std::uint8_t>(TaskStage::saving));
  EXPECT_EQ(stats->images, 0u);
  EXPECT_EQ(stats->streams_compressed, 1u);
  EXPECT_TRUE(doc.find(ref(4))->as_stream()->dict.name_is("Filter", "FlateDecode"));
  EXPECT_FALSE(doc.find(ref(5))->as_stream()->dict.has("Filter"));
  EXPECT_FALSE(doc.find(ref(6))->as_stream()->dict.has("Filter"));
  EXPECT_FALSE(doc.find(ref(9)));
  auto decoded = pdf::decode_stream(*doc.find(ref(4))->as_stream(), 1 << 20);
  ASSERT_TRUE(decoded);
  // The four extra bytes are the "q " and " Q" around the text, so nothing was lost by deflating.
  EXPECT_EQ(decoded->size(), long_text.size() + 4);

  TaskProgress cancelled;
  cancelled.cancelled = true;
  auto stopped = compress_document(doc, CompressLevel::balanced, cancelled);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), cancelled_error());
  // The flag was set before the call, and the job stops while still in its images stage.
  EXPECT_EQ(cancelled.stage.load(), static_cast<std::uint8_t>(TaskStage::images));
}

TEST(CompressDocument, ImagesReachedElsewhereAreKept) {
  // One page draws images 10 and 11 small; 11 is also an annotation's
  // appearance, and 12 is drawn through a form that is an appearance too.
  pdf::ObjectStore doc;
  doc.set({1, 0}, PdfValue(parse_dict("<< /Type /Catalog /Pages 2 0 R >>")));
  // The resources stand on the /Pages node and the page has none, so the names in its content
  // resolve only if the walk looks up the tree.
  doc.set({2, 0}, PdfValue(parse_dict("<< /Type /Pages /Kids [3 0 R] /Count 1 /Resources << /XObject << /A 10 0 R /B 11 0 R /F 13 0 R >> >> >>")));
  // A /UserUnit of 0 would shrink every drawn size to nothing. The result expected below is the
  // one for the default unit of 1.
  doc.set({3, 0}, PdfValue(parse_dict("<< /Type /Page /Parent 2 0 R /UserUnit 0 /MediaBox [0 0 100 100] /Contents 4 0 R /Annots [<< /AP << /N 11 0 R /D 13 0 R >> >>] >>")));
  doc.set({4, 0}, PdfValue(stream_of("<< >>", "q 72 0 0 72 0 0 cm /A Do /B Do /F Do Q")));
  auto px = photo_pixels(1200, 1200, 3);
  for (std::uint32_t n : {10u, 11u, 12u}) {
    // One changed byte is enough to keep the pictures from being merged as duplicates, which would
    // spoil the counts below.
    px[0] = static_cast<std::uint8_t>(n);  // three different pictures
    doc.set(ref(n), PdfValue(flate_image(1200, 1200, 3, px)));
  }
  doc.set({13, 0}, PdfValue(stream_of("<< /Subtype /Form /Resources << /XObject << /I 12 0 R >> >> >>", "/I Do")));
  doc.trailer.set("Root", PdfValue(ObjectRef{1, 0}));
  TaskProgress progress;
  auto stats = compress_document(doc, CompressLevel::small, progress);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->images, 3u);
  EXPECT_EQ(stats->images_reduced, 1u);
  // At 72 points the image is one inch wide, which is 100 pixels at the 100 dpi of this level.
  EXPECT_EQ(doc.find(ref(10))->as_stream()->dict.get_int("Width"), 100);  // grandparent's resources found
  EXPECT_EQ(doc.find(ref(11))->as_stream()->dict.get_int("Width"), 1200);
  EXPECT_EQ(doc.find(ref(12))->as_stream()->dict.get_int("Width"), 1200);
}

TEST(CompressDocument, AWorkerOutOfMemoryIsInternalNotTheEndOfTheProgram) {
  // One 12,000 x 12,000 RGB image of one colour, 420 KB deflated; drawn at
  // 0.65 of its size it is reduced to 7,800 x 7,800 (183 MB), which the
  // address-space limit of the child below refuses.
  const std::uint32_t side = 12000;
  pdf::Bytes deflated;
  {
    z_stream z{};
    ASSERT_EQ(deflateInit(&z, 9), Z_OK);
    // Despite its name the buffer is filled with 0x80. It is fed in again and again, so the
    // 432,000,000 bytes of pixels are never in memory at once.
    std::vector<std::uint8_t> zeros(1 << 20, 0x80), chunk(1 << 20);
    std::uint64_t left = std::uint64_t{side} * side * 3;
    int rc = Z_OK;
    // Runs until zlib reports the end of the stream, which it can do only once the last piece has
    // been passed with Z_FINISH.
    while (rc != Z_STREAM_END) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
      z.next_in = zeros.data();
      z.avail_in = static_cast<uInt>(n);
      left -= n;
      // A full output buffer means that zlib may hold more, so it is called again until it leaves
      // room. Moving on too early would overwrite next_in with input still unread.
      do {
        z.next_out = chunk.data();
        z.avail_out = static_cast<uInt>(chunk.size());
        rc = deflate(&z, left == 0 ? Z_FINISH : Z_NO_FLUSH);
        deflated.insert(deflated.end(), chunk.data(), chunk.data() + (chunk.size() - z.avail_out));
      } while (z.avail_out == 0);
    }
    deflateEnd(&z);
  }
  pdf::ObjectStore doc;
  doc.set({1, 0}, PdfValue(parse_dict("<< /Type /Catalog /Pages 2 0 R >>")));
  doc.set({2, 0}, PdfValue(parse_dict("<< /Type /Pages /Kids [3 0 R] /Count 1 >>")));
  // 12,000 pixels over 3,744 points (230.8 dpi) at 150 dpi wanted: scale 0.65.
  doc.set({3, 0}, PdfValue(parse_dict("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 3744 3744] /Contents 4 0 R "
                                      "/Resources << /XObject << /I 5 0 R >> >> >>")));
  doc.set({4, 0}, PdfValue(stream_of("<< >>", "q 3744 0 0 3744 0 0 cm /I Do Q")));
  doc.set({5, 0}, PdfValue(pdf::make_stream(
                      parse_dict("<< /Subtype /Image /Width 12000 /Height 12000 /ColorSpace /DeviceRGB "
                                 "/BitsPerComponent 8 /Filter /FlateDecode >>"),
                      std::move(deflated))));
  doc.trailer.set("Root", PdfValue(ObjectRef{1, 0}));

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit limit{};
    // The 96 MB allowed on top of the present size is well below the 183 MB of the reduced image,
    // so an allocation has to fail along the way.
    limit.rlim_cur = limit.rlim_max = address_space_bytes() + (96u << 20);
    setrlimit(RLIMIT_AS, &limit);
    TaskProgress progress;
    // An exception that leaves a thread's function ends the whole program, so a failed allocation
    // in a worker has to be caught there and come back as an error.
    auto result = compress_document(doc, CompressLevel::balanced, progress);
    if (result || result.error().code != ErrorCode::internal)
      std::fprintf(stderr, "child: %s\n", result ? "succeeded" : result.error().detail.c_str());
    std::_Exit(!result && result.error().code == ErrorCode::internal ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Tells a child that was killed, as by an uncaught exception, from one that ran to its end and
  // gave the wrong answer.
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the job did not answer internal";
}

}  // namespace
}  // namespace vl::compress
