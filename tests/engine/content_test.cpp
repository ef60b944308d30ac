// Page text, search, links, outline and destinations over the real library.
#include <cmath>
#include <sstream>

#include "core/engine/json.hpp"
#include "core/engine/utf.hpp"
#include "tests/engine/engine_fixture.hpp"

namespace vl::test {
namespace {

// Extraction with >> splits at whitespace, so spaces, line breaks and the form feed pdftotext puts
// after a page drop out; two texts compare equal when their words agree in order.
std::vector<std::string> words_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Zero codes are skipped: they stand in the slot left over when a surrogate pair was joined into
// the slot before.
std::string text_of(const PageText& t) {
  std::u32string chars;
  for (auto c : t.codes)
    if (c) chars.push_back(c);
  return utf::encode_utf8(chars);
}

using Text = EngineTest;

TEST_F(Text, AgreesWithPdftotextWordForWord) {
  const DocInfo info = open_ok(text_pdf());
  auto text = serve_page_text(*state, info.doc_id, 0);
  ASSERT_TRUE(text.has_value()) << text.error().detail;
  // No page range is given, so pdftotext converts the whole document while the engine reads page
  // 0; the two agree only if no words stand on later pages.
  const std::string oracle = run_command("pdftotext " + shell_quote(text_pdf().string()) + " -");
  EXPECT_EQ(words_of(text_of(*text)), words_of(oracle));
}

TEST_F(Text, GeneratedCharactersHaveEmptyBoxesAndBoxesSitOnTheSixteenthGrid) {
  const DocInfo info = open_ok(text_pdf());
  auto text = serve_page_text(*state, info.doc_id, 0);
  ASSERT_TRUE(text.has_value());
  ASSERT_EQ(text->boxes.size(), text->codes.size() * 4);
  auto& api = *real_library();
  // Borrows the page that serve_page_text loaded, so that call must come first.
  FPDF_PAGE page = doc(info.doc_id).pages.back().second;
  FPDF_TEXTPAGE tp = api.FPDFText_LoadPage(page);
  int generated = 0;
  for (std::size_t i = 0; i < text->codes.size(); ++i) {
    const float* b = &text->boxes[i * 4];
    // Slot number and PDFium character index are the same i, which holds because a joined pair
    // keeps both its slots.
    if (api.FPDFText_IsGenerated(tp, static_cast<int>(i)) == 1) {
      ++generated;
      EXPECT_EQ(std::vector<float>(b, b + 4), (std::vector<float>{0, 0, 0, 0})) << i;
    } else {
      // Sixteenths are exact in binary floating point, so plain equality is enough.
      for (int k = 0; k < 4; ++k) EXPECT_EQ(b[k] * 16, std::round(b[k] * 16)) << i;
      EXPECT_LE(b[0], b[2]);
      EXPECT_LE(b[1], b[3]);
    }
  }
  api.FPDFText_ClosePage(tp);
  EXPECT_GT(generated, 0);  // the break between the two lines at least
  // "T" of the first line: x from 72 pt, its box above the baseline at 792 - 700.
  EXPECT_NEAR(text->boxes[0], 72, 0.5);
  // y grows downwards from the top of the page: the top edge lies above the baseline at 92, the
  // bottom edge near it, with 4 pt of slack.
  EXPECT_LT(text->boxes[1], 92);
  EXPECT_GT(text->boxes[3], 88);
}

TEST_F(Text, EmptyPageAndPageOutOfRange) {
  SimpleDoc d;
  d.add_page("");
  const DocInfo info = open_ok(write_file("blank.pdf", d.bytes()));
  auto text = serve_page_text(*state, info.doc_id, 0);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(to_json(*text).dump(), R"({"codes":[],"boxes":[]})");
  const DocInfo five = open_ok(five_pages_pdf());
  EXPECT_EQ(serve_page_text(*state, five.doc_id, 5).error(),
            (CommandError{ErrorCode::page_out_of_range, "page 5 of 5"}));
}

TEST_F(Text, CharacterBeyondTheBasicPlaneIsOneSlot) {
  const DocInfo info = open_ok(beyond_bmp_pdf());
  auto text = serve_page_text(*state, info.doc_id, 0);
  ASSERT_TRUE(text.has_value());
  std::size_t at = 0;
  while (at < text->codes.size() && text->codes[at] != 0x1D400) ++at;
  // The scan stops at size() when the character is missing; the ASSERT keeps the box lookups below
  // in range.
  ASSERT_LT(at, text->codes.size()) << text_of(*text);
  EXPECT_LT(text->boxes[at * 4], text->boxes[at * 4 + 2]);
  for (auto c : text->codes) EXPECT_FALSE(c >= 0xD800 && c <= 0xDFFF);
}

using Search = EngineTest;

SearchQuery query(const std::string& text, bool match_case = false, bool whole_word = false,
                  std::uint32_t from = 0, std::uint32_t to = 1000) {
  return SearchQuery{text, match_case, whole_word, from, to};
}

std::filesystem::path search_pdf() {
  // The static is initialised on the first call, so the file is written once and later calls reuse
  // its path.
  static const auto path = [] {
    SimpleDoc d;
    d.add_page(text_line(72, 700, "alpha beta Alpha alphabet crossing") +
               text_line(72, 680, "lines here"));
    d.add_page(text_line(72, 700, "nothing to see"));
    d.add_page(text_line(72, 700, "ALPHA again"));
    return write_file("search.pdf", d.bytes());
  }();
  return path;
}

std::size_t hits(EngineState& state, std::uint32_t doc, const SearchQuery& q) {
  auto result = serve_search(state, doc, q);
  // Not an ASSERT: gtest allows those only in functions returning void. A failed search is
  // recorded as a test failure and counts as 0 hits.
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().detail);
  return result ? result->hits.size() : 0;
}

TEST_F(Search, MatchCaseAndWholeWord) {
  const DocInfo info = open_ok(search_pdf());
  // alpha, Alpha and the start of alphabet on page 0, ALPHA on page 2. Matching case leaves one,
  // whole words drop alphabet, and a line end in the query changes nothing.
  EXPECT_EQ(hits(*state, info.doc_id, query("alpha")), 4u);
  EXPECT_EQ(hits(*state, info.doc_id, query("Alpha", true)), 1u);
  EXPECT_EQ(hits(*state, info.doc_id, query("alpha", false, true)), 3u);
  EXPECT_EQ(hits(*state, info.doc_id, query("alpha\r\n")), 4u);
  auto result = serve_search(*state, info.doc_id, query("alpha"));
  ASSERT_TRUE(result.has_value());
  // One past the last page searched: the document ends at 3, long before the query's 1000.
  EXPECT_EQ(result->searched_to, 3u);
  EXPECT_EQ(result->hits.back().page, 2u);
  const ViewRect& r = result->hits[0].rects.at(0);
  EXPECT_NEAR(r[0], 72, 0.5);
  EXPECT_LT(r[1], 92);
  EXPECT_GT(r[3], 88);
}

TEST_F(Search, MatchAcrossALineBreakHasTwoRects) {
  const DocInfo info = open_ok(search_pdf());
  auto result = serve_search(*state, info.doc_id, query("crossing lines"));
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->hits.size(), 1u);
  EXPECT_EQ(result->hits[0].rects.size(), 2u);
}

TEST_F(Search, TextChecksComeFirst) {
  for (const std::string& text : {std::string("   "), std::string("\r\n"), std::string(501, 'a')}) {
    // Document 99 isn't open, so invalid_request shows that the text is checked before the
    // document is looked up; 500 characters pass that check and 501 don't.
    EXPECT_EQ(serve_search(*state, 99, query(text)).error(),
              (CommandError{ErrorCode::invalid_request, "search text empty or too long"}));
  }
  EXPECT_EQ(serve_search(*state, 99, query(std::string(500, 'a'))).error().code,
            ErrorCode::document_not_open);
}

TEST_F(Search, WindowsOfFiftyPagesOrSixtyMilliseconds) {
  SimpleDoc d;
  for (int i = 0; i < 120; ++i) d.add_page(text_line(72, 700, "needle " + std::to_string(i)));
  const DocInfo info = open_ok(write_file("many.pdf", d.bytes()));
  auto first = serve_search(*state, info.doc_id, query("needle"));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->searched_to, 50u);
  EXPECT_EQ(first->hits.size(), 50u);
  // Resumes at the searched_to of the first call, so no page is skipped or searched twice.
  auto next = serve_search(*state, info.doc_id, query("needle", false, false, 50, 1000));
  EXPECT_EQ(next->searched_to, 100u);
  EXPECT_EQ(next->hits.front().page, 50u);
  EXPECT_EQ(serve_search(*state, info.doc_id, query("needle", false, false, 100, 110))
                ->searched_to,
            110u);

  fake_step = 61;  // every reading of the clock is 61 ms after the one before
  auto slow = serve_search(*state, info.doc_id, query("needle", false, false, 10, 1000));
  // The 60 ms are spent after a single page, yet that page is finished, so a slow search still
  // moves on by one.
  EXPECT_EQ(slow->searched_to, 11u);
  EXPECT_EQ(slow->hits.size(), 1u);
  fake_step = 0;

  // A start at the page count, an empty range, and a start so high that adding 50 in 32 bits would
  // wrap to 44. searched_to stays at from in these cases.
  for (auto [from, to] : {std::pair{120u, 1000u}, {5u, 5u}, {4294967290u, 4294967295u}}) {
    auto empty = serve_search(*state, info.doc_id, query("needle", false, false, from, to));
    EXPECT_TRUE(empty->hits.empty());
    EXPECT_EQ(empty->searched_to, from);
  }
}

TEST_F(Search, QueryBeyondTheBasicPlaneUsesTheOwnMatcher) {
  const DocInfo info = open_ok(beyond_bmp_pdf());
  // The page reads "x 𝐀é 𝐀É 𝐀7 𝐀é".
  EXPECT_EQ(hits(*state, info.doc_id, query("\U0001D400\u00C9")), 3u);
  EXPECT_EQ(hits(*state, info.doc_id, query("\U0001D400\u00E9", true)), 2u);
  // As a whole word 𝐀 alone fails, since a letter or digit follows it each time, while 𝐀7 is
  // followed by a space. The escape takes exactly eight hex digits, so the 7 after it is a
  // character of its own.
  EXPECT_EQ(hits(*state, info.doc_id, query("\U0001D400", false, true)), 0u);
  EXPECT_EQ(hits(*state, info.doc_id, query("\U0001D4007", false, true)), 1u);
}

using Links = EngineTest;

TEST_F(Links, OnlyUsableLinksWithTheirTargets) {
  const DocInfo info = open_ok(five_pages_pdf());
  auto links = serve_page_links(*state, info.doc_id, 0);
  ASSERT_TRUE(links.has_value()) << links.error().detail;
  // rect is measured from the top of the page, pdf_y from its bottom as in the PDF; null stands
  // where there is no height to go to.
  EXPECT_EQ(to_json(*links).dump(),
            R"([{"rect":[72,72,200,92],"target":{"kind":"uri","uri":"https://example.com/x"}},)"
            R"({"rect":[72,122,200,142],"target":{"kind":"page","page":2,"pdf_y":700}},)"
            R"({"rect":[72,372,200,392],"target":{"kind":"page","page":3,"pdf_y":500}},)"
            R"({"rect":[72,422,200,442],"target":{"kind":"page","page":4,"pdf_y":null}},)"
            R"({"rect":[72,472,200,492],"target":{"kind":"page","page":1,"pdf_y":null}},)"
            R"({"rect":[72,522,200,542],"target":{"kind":"page","page":1,"pdf_y":null}}])");
  EXPECT_EQ(serve_page_links(*state, info.doc_id, 5).error(),
            (CommandError{ErrorCode::page_out_of_range, "page 5 of 5"}));
}

TEST_F(Links, DestYMeasuresFromTheTopOfThePage) {
  const DocInfo info = open_ok(five_pages_pdf());
  // The result is the page height minus the PDF height: 792 - 700.5 = 91.5.
  EXPECT_EQ(serve_dest_y(*state, info.doc_id, 1, 792).value(), 0.0f);
  EXPECT_EQ(serve_dest_y(*state, info.doc_id, 1, 0).value(), 792.0f);
  EXPECT_EQ(serve_dest_y(*state, info.doc_id, 1, 700.5f).value(), 91.5f);
  EXPECT_EQ(serve_dest_y(*state, info.doc_id, 9, 0).error().code, ErrorCode::page_out_of_range);
}

// An outline of `chain` entries each nested in the one before, then an
// untitled entry leading to page 7 of 2, then one that is its own child and
// sibling.
std::filesystem::path outline_pdf(int chain) {
  SimpleDoc d;
  d.add_page("");
  d.add_page("");
  PdfWriter& w = d.writer();
  // Numbers are reserved before bodies are written, because entries point forward to children and
  // siblings that don't exist yet.
  const int root = w.reserve();
  std::vector<int> ids;
  for (int i = 0; i < chain; ++i) ids.push_back(w.reserve());
  const int untitled = w.reserve();
  const int looping = w.reserve();
  auto ref = [](int id) { return std::to_string(id) + " 0 R"; };
  for (int i = 0; i < chain; ++i) {
    std::string body = "<< /Title (Level " + std::to_string(i) + ") /Parent " +
                       ref(i ? ids[i - 1] : root) + " /Dest [" + ref(d.page_id(i % 2)) +
                       " /XYZ 0 " + std::to_string(700 - i) + " 0]";
    if (i + 1 < chain) body += " /First " + ref(ids[i + 1]) + " /Last " + ref(ids[i + 1]);
    if (i == 0) body += " /Next " + ref(untitled);
    w.set(ids[i], body + " >>");
  }
  // The title is a tab and a space, so cleaning leaves nothing and the outline shows (untitled).
  w.set(untitled, "<< /Title (\\t ) /Parent " + ref(root) + " /Prev " + ref(ids[0]) + " /Next " +
                      ref(looping) + " /Dest [7 /Fit] >>");
  // /First and /Next both point back at the entry itself, so a walk without a limit or a memory of
  // visited entries would not end.
  w.set(looping, "<< /Title (Loop) /Parent " + ref(root) + " /First " + ref(looping) +
                     " /Next " + ref(looping) + " /A << /S /URI /URI (https://x.org) >> >>");
  w.set(root, "<< /Type /Outlines /First " + ref(ids[0]) + " /Last " + ref(looping) + " >>");
  d.catalog_extra = "/Outlines " + ref(root);
  return write_file("outline-" + std::to_string(chain) + ".pdf", d.bytes());
}

TEST_F(Links, OutlineIsCutAtThirtyTwoLevelsAndSurvivesALoop) {
  const DocInfo info = open_ok(outline_pdf(40));
  auto outline = serve_outline(*state, info.doc_id);
  ASSERT_TRUE(outline.has_value());
  ASSERT_EQ(outline->size(), 3u);  // the loop is listed once
  int depth = 1;
  const OutlineNode* node = &(*outline)[0];
  // Follows first children; the chain has one per level, so from Level 0 at depth 1 the last one
  // kept is Level 31 at depth 32.
  while (!node->children.empty()) {
    node = &node->children[0];
    ++depth;
  }
  EXPECT_EQ(depth, 32);
  EXPECT_EQ(node->title, "Level 31");
  EXPECT_EQ((*outline)[0].target, (LinkTarget{LinkTarget::Kind::page, 0, 700.0f, ""}));
  EXPECT_EQ((*outline)[1].title, "(untitled)");
  EXPECT_FALSE((*outline)[1].target.has_value());
  EXPECT_EQ((*outline)[2].title, "Loop");
  EXPECT_EQ((*outline)[2].target->uri, "https://x.org");
  // A std::function, because the lambda calls itself through the name count.
  std::function<std::size_t(const std::vector<OutlineNode>&)> count =
      [&](const std::vector<OutlineNode>& nodes) {
        std::size_t n = nodes.size();
        for (const auto& c : nodes) n += count(c.children);
        return n;
      };
  // 32 levels, the untitled entry, and the loop cut short instead of filling
  // the 20,000-node budget.
  EXPECT_LT(count(*outline), 40u);
}

}  // namespace
}  // namespace vl::test
