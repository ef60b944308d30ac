// Recognised words to placed words, the invisible text layer and the
// Tesseract language names.
#include <gtest/gtest.h>

#include <cmath>

#include "app/ocrengine/ocrengine.hpp"
#include "core/ocr/ocr.hpp"

namespace vl::ocr {
namespace {

using pdf::ObjectRef;
using pdf::PdfDict;
using pdf::PdfValue;

// Generation is fixed at 0, matching the "N 0 R" references in the parsed texts below.
constexpr ObjectRef ref(std::uint32_t n) { return {n, 0}; }

// Text that does not parse is recorded as a failure, and a default value is handed back so the
// caller never dereferences an empty result.
PdfValue parse(std::string_view text) {
  auto v = pdf::parse_value(pdf::as_bytes(text));
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : PdfValue();
}

// A US Letter page, 612 by 792 points, at 300 dpi: 0.24 is 72 / 300 points per pixel. The negative
// d with f = 792 turns the image's downward y into the page's upward y. The pixels stay empty
// because placing words needs only the matrix.
OcrPageImage letter_at_300() {
  OcrPageImage image;
  image.width = 2550;
  image.height = 3300;
  image.dpi = 300;
  image.a = 0.24;
  image.d = -0.24;
  image.f = 792;
  return image;
}

TEST(OcrWords, PlacementThroughThePageMatrix) {
  std::vector<OcrLine> lines = {{{"Hello", 100, 200, 50, 20}, {"world", 160, 200, 60, 20}}};
  auto placed = place_words(lines, letter_at_300());
  ASSERT_EQ(placed.size(), 2u);
  EXPECT_NEAR(placed[0].origin.x, 24, 1e-9);
  // The origin is the lower left corner of the word's box, so the height counts too: 792 - 0.24 *
  // (200 + 20) = 739.2. The advance is 0.24 * 50 = 12 and the up vector 0.24 * 20 = 4.8.
  EXPECT_NEAR(placed[0].origin.y, 739.2, 1e-9);
  EXPECT_NEAR(placed[0].advance.x, 12, 1e-9);
  EXPECT_NEAR(placed[0].advance.y, 0, 1e-9);
  EXPECT_NEAR(placed[0].up.x, 0, 1e-9);
  EXPECT_NEAR(placed[0].up.y, 4.8, 1e-9);
  EXPECT_TRUE(placed[0].space_after);
  // The last word of a line gets no space after it.
  EXPECT_FALSE(placed[1].space_after);
}

TEST(OcrWords, WhatIsKept) {
  const std::string long_word(250, 'x');
  const OcrLine line = {
      {"half", 0, 0, 0.5, 10},                // too narrow
      {"inf", INFINITY, 0, 10, 10},           // not finite
      {" \xC2\xA0\x01", 0, 0, 10, 10},         // blanks and control characters only
      {"\xF0\x9F\x98\x80" "a", 0, 0, 10, 10},  // an emoji, then a
      {long_word, 0, 0, 10, 10},
      {"tail", 0, 0, 10, 0.2},                 // dropped, after the last kept word
  };
  auto kept = ocr_words(line);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].codes, (std::vector<std::uint16_t>{0x61}));
  // A word of 250 characters is cut to 200 codes, not dropped.
  EXPECT_EQ(kept[1].codes.size(), 200u);
  auto placed = place_words({line}, letter_at_300());
  ASSERT_EQ(placed.size(), 2u);
  EXPECT_TRUE(placed[0].space_after);
  // "Last" is judged among the kept words: "tail" follows in the input, but it is dropped, so the
  // long word ends the line.
  EXPECT_FALSE(placed[1].space_after);

  // One line with more words than a page may carry: the result stops at the limit and the call
  // does not fail.
  OcrLine many(60'000, OcrWord{"w", 1, 1, 5, 5});
  EXPECT_EQ(place_words({many}, letter_at_300()).size(), max_words_per_page);
}

TEST(OcrWords, TagsAndBitmaps) {
  struct Case { std::string tag; bool ok; };
  // The longest usable tag has 64 characters. Hyphens may join its parts; underscores and spaces
  // may not, so a Tesseract data name such as chi_sim does not pass as a tag.
  for (const Case& c : {Case{"en-US", true}, Case{"zh-Hans-CN", true}, Case{"", false}, Case{std::string(65, 'a'), false},
                        Case{std::string(64, 'a'), true}, Case{"chi_sim", false}, Case{"en US", false}})
    EXPECT_EQ(usable_language_tag(c.tag), c.ok) << c.tag;

  OcrPageImage image;
  image.width = 2550;
  image.height = 3300;
  image.pixels.assign(std::size_t{2550} * 3300 * 4, 200);
  OcrBitmap same = prepare_ocr_bitmap(image, 10'000);
  // An image within the limit is not copied. The bitmap points into the image's own pixels, so the
  // image has to outlive it.
  EXPECT_EQ(same.pixels, image.pixels.data());
  EXPECT_EQ(same.scale, 1);
  OcrBitmap reduced = prepare_ocr_bitmap(image, 2000);
  EXPECT_EQ(reduced.width, 1545u);
  EXPECT_EQ(reduced.height, 2000u);
  // The scale follows the rounded width: 2550 * 2000 / 3300 = 1545.45 becomes 1545, and 2550 /
  // 1545 = 1.6505. The ratio of the heights, 1.65, would miss this tolerance.
  EXPECT_NEAR(reduced.scale, 1.6505, 1e-4);
  EXPECT_EQ(reduced.reduced.size(), std::size_t{1545} * 2000 * 4);

  // Grey as the recognizer makes it from colour (0.3, 0.5, 0.2, rounded);
  // grey pixels keep their value, alpha is ignored.
  const std::uint8_t rgba[] = {255, 255, 255, 0, 0, 0, 0, 255, 128, 128, 128, 7, 255, 0, 0, 255,
                               0, 255, 0, 255, 0, 0, 255, 255, 1, 1, 1, 255, 200, 100, 50, 255};
  // Halves round up: pure red gives 0.3 * 255 = 76.5, so 77, and pure green 127.5, so 128. The
  // last pixel gives 60 + 50 + 10 = 120.
  EXPECT_EQ(grey_pixels(rgba, 8), (std::vector<std::uint8_t>{255, 0, 128, 77, 128, 51, 1, 120}));
}

TEST(OcrEngineNames, TagsPackagesAndOrder) {
  EXPECT_EQ(ocrengine::tag_from_data_name("chi_sim"), "chi-sim");
  EXPECT_EQ(ocrengine::data_name_from_tag("chi-sim"), "chi_sim");
  EXPECT_EQ(ocrengine::install_hint("chi-sim"), "tesseract-ocr-chi-sim");
  // The package name is in lower case whatever the case of the tag.
  EXPECT_EQ(ocrengine::install_hint("Deu"), "tesseract-ocr-deu");
  std::vector<ocrengine::OcrLanguage> list = {{"a", "A"}, {"b", "B"}, {"c", "C"}, {"d", "D"}};
  // The chosen language moves to the front and the others keep their order, giving c, a, b. A tag
  // that is not in the list, as "zz" below, leaves the front as it was.
  ocrengine::put_first(list, "c");
  EXPECT_EQ(list[0].tag, "c");
  EXPECT_EQ(list[1].tag, "a");
  EXPECT_EQ(list[2].tag, "b");
  ocrengine::put_first(list, "zz");
  EXPECT_EQ(list[0].tag, "c");
}

// ---------------------------------------------------------------- text layer

TEST(TextLayer, FontPieces) {
  auto font = glyphless_font();
  // This must stop the test on a mismatch: the loop below reads four bytes at a time, and 788
  // divides by 4. The sum is meant to wrap at 32 bits.
  ASSERT_EQ(font.size(), 788u);
  std::uint32_t sum = 0;  // the whole file sums to the TrueType magic
  for (std::size_t i = 0; i < font.size(); i += 4)
    sum += (std::uint32_t{font[i]} << 24) | (std::uint32_t{font[i + 1]} << 16) | (font[i + 2] << 8) | font[i + 3];
  EXPECT_EQ(sum, 0xB1B0AFBAu);
  EXPECT_EQ(std::string(font.begin() + 12, font.begin() + 16), "OS/2");
  const std::string cmap = to_unicode_cmap();
  EXPECT_EQ(cmap.size(), 5591u);
  EXPECT_NE(cmap.find("<4E00> <4EFF> <4E00>\n"), std::string::npos);
  EXPECT_EQ(cmap.find("<D800>"), std::string::npos);
  // One range per high byte, without the eight surrogate blocks D8 to DF, makes 248 ranges. In
  // blocks of at most 100 these are 100, 100 and 48.
  EXPECT_NE(cmap.find("48 beginbfrange\n"), std::string::npos);
}

// Three pages sharing one resources object (7), with a content reference.
pdf::ObjectStore three_pages() {
  pdf::ObjectStore doc;
  doc.set(ref(1), parse("<< /Type /Catalog /Pages 2 0 R >>"));
  doc.set(ref(2), parse("<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 >>"));
  for (std::uint32_t n : {3u, 4u, 5u})
    doc.set(ref(n), parse("<< /Type /Page /Parent 2 0 R /Resources 7 0 R /Contents 6 0 R >>"));
  doc.set(ref(6), PdfValue(pdf::make_stream({}, {'q', ' ', 'Q'})));
  doc.set(ref(7), parse("<< /ProcSet [/PDF] >>"));
  doc.trailer.set("Root", PdfValue(ref(1)));
  return doc;
}

PlacedWord word(std::vector<std::uint16_t> codes, Vec2 origin, Vec2 advance, Vec2 up, bool space) {
  return PlacedWord{std::move(codes), origin, advance, up, space};
}

// The value must be a reference to a stream present in the store, as neither lookup is checked. A
// stream that fails to decode yields a marker text, so the comparison fails visibly.
std::string decoded(const pdf::ObjectStore& doc, const PdfValue& ref_value) {
  const PdfValue* v = doc.find(*ref_value.as_ref());
  auto bytes = pdf::decode_stream(*v->as_stream(), 1 << 20);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<undecodable>");
}

TEST(TextLayer, WordsSharedResourcesAndContents) {
  auto doc = three_pages();
  const PlacedWord hi = word({0x48, 0x69}, {100, 700}, {20, 0}, {0, 10}, true);
  const PlacedWord tiny = word({0x41}, {1, 1}, {0.005, 0.005}, {0, 10}, false);
  std::vector<PageWords> pages = {{0, {hi, tiny}}, {1, {hi}}, {2, {hi}}, {1, {}}};
  auto count = add_text_layer(doc, pages);
  ASSERT_TRUE(count) << count.error().detail;
  // Three times "hi" and once "tiny": the tiny word counts, although the stream checked below has
  // no text for it. The second, empty record for page 1 adds nothing.
  EXPECT_EQ(*count, 4u);
  const PdfDict* fonts = doc.find(ref(7))->as_dict()->get_dict("Font");
  ASSERT_TRUE(fonts);
  // All three pages reach object 7, yet the font is entered there once.
  EXPECT_EQ(fonts->size(), 1u);
  ASSERT_TRUE(fonts->get("VelloraOCR"));
  const PdfDict* type0 = doc.object_dict(*fonts->get("VelloraOCR")->as_ref());
  EXPECT_TRUE(type0->name_is("Subtype", "Type0"));
  EXPECT_EQ(fonts->get("VelloraOCR")->as_ref()->num, 13u);  // six font objects after 7

  const pdf::PdfArray* contents = doc.find(ref(3))->as_dict()->get_array("Contents");
  ASSERT_TRUE(contents && contents->size() == 3);
  EXPECT_EQ((*contents)[1].as_ref()->num, 6u);
  // The old content is enclosed between q and the Q that opens the word stream, so its changes to
  // the graphics state do not move or clip the words.
  EXPECT_EQ(doc.find(*(*contents)[0].as_ref())->as_stream()->data, (pdf::Bytes{'q', '\n'}));
  // Text mode 3 neither fills nor strokes, which keeps the words invisible but selectable. The
  // third code, 0020, comes from the word's space flag.
  EXPECT_EQ(decoded(doc, (*contents)[2]),
            "\nQ\nBT\n3 Tr\n/VelloraOCR 1 Tf\n20 0 0 10 100 700 Tm <004800690020> Tj\nET\n");
}

TEST(TextLayer, NamesInheritanceAndFailures) {
  {  // taken names, inherited resources, no contents
    pdf::ObjectStore doc;
    doc.set(ref(1), parse("<< /Type /Catalog /Pages 2 0 R >>"));
    doc.set(ref(2), parse("<< /Type /Pages /Kids [3 0 R] /Count 1 /Resources << /Font << /VelloraOCR 90 0 R /VelloraOCR1 90 0 R >> >> >>"));
    doc.set(ref(3), parse("<< /Type /Page /Parent 2 0 R >>"));
    doc.trailer.set("Root", PdfValue(ref(1)));
    // A copy taken beforehand. The page must get resources of its own, since a change to the tree
    // node would reach every page inheriting from it.
    const PdfValue parent_before = *doc.find(ref(2));
    auto count = add_text_layer(doc, {{0, {word({0x41}, {0, 0}, {5, 0}, {0, 5}, false)}}});
    ASSERT_TRUE(count) << count.error().detail;
    EXPECT_EQ(*doc.find(ref(2)), parent_before);
    const PdfDict* fonts = doc.find(ref(3))->as_dict()->get_dict("Resources")->get_dict("Font");
    ASSERT_TRUE(fonts);
    // Both names are taken in the inherited fonts, even though object 90 is not in the store, so
    // the next free number is used.
    EXPECT_TRUE(fonts->has("VelloraOCR2"));
    EXPECT_EQ(doc.find(ref(3))->as_dict()->get_array("Contents")->size(), 2u);
  }
  {  // empty records leave the store alone
    auto doc = three_pages();
    // The object count shows that not even the font is added when no record has words.
    const auto before = doc.objects.size();
    auto count = add_text_layer(doc, {{0, {}}, {2, {}}});
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 0u);
    EXPECT_EQ(doc.objects.size(), before);
  }
  struct Case { std::string page; std::uint32_t index; std::string detail; };
  const Case failures[] = {
      {"<< /Type /Page /Parent 2 0 R >>", 7, "page 7 missing"},
      {"<< /Type /Page /Parent 2 0 R /Resources 5 >>", 0, "page resources are not a dictionary"},
      {"<< /Type /Page /Parent 2 0 R /Resources << /Font 5 >> >>", 0, "page fonts are not a dictionary"},
      {"<< /Type /Page /Parent 2 0 R /Contents (text) >>", 0, "page contents"},
  };
  for (const Case& c : failures) {
    pdf::ObjectStore doc;
    doc.set(ref(1), parse("<< /Type /Catalog /Pages 2 0 R >>"));
    doc.set(ref(2), parse("<< /Type /Pages /Kids [3 0 R] /Count 1 >>"));
    doc.set(ref(3), parse(c.page));
    doc.trailer.set("Root", PdfValue(ref(1)));
    // Each case carries one real word, because records without words add nothing.
    auto count = add_text_layer(doc, {{c.index, {word({0x41}, {0, 0}, {5, 0}, {0, 5}, false)}}});
    ASSERT_FALSE(count) << c.detail;
    // All four failures share one error code, so only the detail tells them apart. The missing
    // page is reported by the index as given, 7.
    EXPECT_EQ(count.error(), (CommandError{ErrorCode::not_pdf_or_damaged, c.detail}));
  }
}

}  // namespace
}  // namespace vl::ocr
