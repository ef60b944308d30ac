// What a search keeps of a document: the bytes the library holds after
// searching many pages are those of one window, not a record per page, and
// letting go of what the pages read changes nothing the search finds.
#include <string>
#include <vector>

#include "core/engine/engine.hpp"
#include "tests/engine/engine_fixture.hpp"

namespace vl::test {
namespace {

class SearchMemory : public EngineTest {};

constexpr int kPages = 1000;

// Pages whose objects are their own (dictionary, content, a link), with a
// word on every third page.
std::filesystem::path many_pages_pdf() {
  static const auto path = [] {
    SimpleDoc d;
    for (int p = 0; p < kPages; ++p) {
      const int annot = d.writer().add("<< /Type /Annot /Subtype /Link /Rect [10 10 30 30] /Border [0 0 0] "
                                       "/A << /S /URI /URI (https://example.org/" + std::to_string(p) + ") >> >>");
      d.add_page(text_line(72, 700, "page " + std::to_string(p) + (p % 3 == 0 ? " marker here" : " plain")),
                 "/Annots [" + std::to_string(annot) + " 0 R]");
    }
    return write_file("search-many-pages.pdf", d.bytes());
  }();
  return path;
}

// Every hit from `from` up to `to`, window by window as the find bar asks.
std::vector<SearchHit> search_range(EngineState& state, std::uint32_t doc, const std::string& text,
                                    std::uint32_t from, std::uint32_t to) {
  std::vector<SearchHit> all;
  while (from < to) {
    auto result = serve_search(state, doc, SearchQuery{text, false, false, from, to});
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().detail);
    if (!result || result->searched_to <= from) break;
    all.insert(all.end(), result->hits.begin(), result->hits.end());
    from = result->searched_to;
  }
  return all;
}

TEST_F(SearchMemory, HoldsOneWindowWhateverThePagesSearched) {
  const PdfiumApi* api = real_library();
  if (!api) GTEST_SKIP() << "libpdfium.so is not built";
  const DocInfo info = open_ok(many_pages_pdf());
  ASSERT_EQ(info.page_count, static_cast<std::uint32_t>(kPages));

  // Held after 100 pages, then after all 1,000: without letting go, each
  // page's dictionary, link and content stayed.
  search_range(*state, info.doc_id, "marker", 0, 100);
  const std::size_t after_100 = api->FPDF_GetHeldBytes();
  const std::vector<SearchHit> first = search_range(*state, info.doc_id, "marker", 0, kPages);
  const std::size_t after_all = api->FPDF_GetHeldBytes();
  EXPECT_LT(after_all, after_100 + 64 * 1024)
      << "held " << after_100 << " bytes after 100 pages, " << after_all << " after " << kPages;

  // The same hits, in the same order and places, from pages read again.
  ASSERT_EQ(first.size(), static_cast<std::size_t>((kPages + 2) / 3));
  const std::vector<SearchHit> again = search_range(*state, info.doc_id, "marker", 0, kPages);
  ASSERT_EQ(again.size(), first.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(again[i].page, first[i].page);
    EXPECT_EQ(again[i].rects, first[i].rects);
  }

  // Pages drawn and texts read after that still read their objects.
  auto text = serve_page_text(*state, info.doc_id, 999);
  ASSERT_TRUE(text.has_value());
  EXPECT_GT(text->codes.size(), 5u);
}

// Pages that each set their text in a font of their own (a standard font
// not embedded, so the file stays small while every page's font is loaded
// anew), but for every fourth page, which uses the font all pages list; a
// word on every third page.
constexpr int kFontPages = 600;

std::filesystem::path own_fonts_pdf() {
  static const auto path = [] {
    static const char* const names[] = {"Helvetica", "Times-Roman", "Courier", "Helvetica-Bold", "Times-Italic"};
    SimpleDoc d;
    for (int p = 0; p < kFontPages; ++p) {
      const int font = d.writer().add(std::string("<< /Type /Font /Subtype /Type1 /BaseFont /") + names[p % 5] +
                                      " /Encoding /WinAnsiEncoding >>");
      const std::string words = "page " + std::to_string(p) + (p % 3 == 0 ? " marker here" : " plain");
      const std::string face = p % 4 == 3 ? "/F1" : "/F2";
      d.extra_fonts = "/F2 " + std::to_string(font) + " 0 R";
      d.add_page("BT " + face + " 12 Tf 72 700 Td (" + words + ") Tj ET");
    }
    return write_file("search-own-fonts.pdf", d.bytes());
  }();
  return path;
}

TEST_F(SearchMemory, FontsOfThePagesSearchedAreNotHeld) {
  const PdfiumApi* api = real_library();
  if (!api) GTEST_SKIP() << "libpdfium.so is not built";
  const DocInfo info = open_ok(own_fonts_pdf());
  ASSERT_EQ(info.page_count, static_cast<std::uint32_t>(kFontPages));

  // A font loaded for a page costs about 48 KiB (the face the font library
  // makes for it), and the store counted it at a few hundred bytes, so it
  // stayed: the 500 pages after the first 100 held 24 MB more. What is
  // allowed here is less than six fonts.
  search_range(*state, info.doc_id, "marker", 0, 100);
  const std::size_t after_100 = api->FPDF_GetHeldBytes();
  const std::vector<SearchHit> hits = search_range(*state, info.doc_id, "marker", 0, kFontPages);
  const std::size_t after_all = api->FPDF_GetHeldBytes();
  EXPECT_LT(after_all, after_100 + 256 * 1024)
      << "held " << after_100 << " bytes after 100 pages, " << after_all << " after " << kFontPages;

  // Every page's word is found in its own font and in the shared one, let
  // go of and loaded again.
  ASSERT_EQ(hits.size(), static_cast<std::size_t>((kFontPages + 2) / 3));
  for (std::size_t i = 0; i < hits.size(); ++i) EXPECT_EQ(hits[i].page, static_cast<std::uint32_t>(3 * i));
  auto text = serve_page_text(*state, info.doc_id, 7);
  ASSERT_TRUE(text.has_value());
  EXPECT_GT(text->codes.size(), 5u);
}

}  // namespace
}  // namespace vl::test
