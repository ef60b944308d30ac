// One page list: files that MuPDF and the object model read differently are
// shown through the model's table, so the pages a caller sees, counts,
// deletes and imports are the pages saved. Every fixture is made here, in
// the shapes other writers (and damage) produce.
#include "tests/pdfium/fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace pdft;

namespace {

class PageList : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { FPDF_InitLibrary(); }
};

std::string nested(int depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); }

std::string shows(const std::string& word) { return "BT /F1 12 Tf 20 50 Td (" + word + ") Tj ET"; }

// Pages Alpha, Bravo, Charlie (objects 5, 7, 9); `extra[i]` goes into page
// i's dictionary.
std::string three(const std::vector<std::string>& extra) {
  return make_doc({{shows("Alpha"), extra[0]}, {shows("Bravo"), extra[1]}, {shows("Charlie"), extra[2]}});
}

// Bravo and Charlie under a node of their own that holds `node_extra`;
// pages 5, 7, 9, each followed by its content.
std::string with_inner_node(const std::string& node_extra) {
  PdfBuilder b;
  b.add("<< /Type /Catalog /Pages 2 0 R >>");
  b.add("<< /Type /Pages /Kids [5 0 R 3 0 R] /Count 3 /MediaBox [0 0 200 100] >>");
  b.add("<< /Type /Pages /Parent 2 0 R /Kids [7 0 R 9 0 R] /Count 2" + node_extra + " >>");
  b.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  const char* words[] = {"Alpha", "Bravo", "Charlie"};
  for (int i = 0; i < 3; ++i) {
    b.add(std::string("<< /Type /Page /Parent ") + (i == 0 ? "2" : "3") +
          " 0 R /Resources << /Font << /F1 4 0 R >> >> /Contents " + std::to_string(6 + 2 * i) + " 0 R >>");
    b.add_stream("", shows(words[i]));
  }
  return b.finish(1);
}

std::string path_of(const std::string& name, const std::string& bytes) {
  const std::string path = temp_path(name);
  write_file(path, bytes);
  return path;
}

// The kinds of warning qpdf gives about a file (object numbers and paths
// left out): a copy must give none its sources did not. qpdf cannot read
// a number over 64 bits, so the page holding one is null to it in the
// source and the copy alike.
std::set<std::string> qpdf_warnings(const std::string& path, const std::string& password = "") {
  const std::string lines =
      run_output("qpdf --check" + (password.empty() ? "" : " --password=" + password) + " " + path +
                 " 2>&1 | grep -a WARNING | sed -E 's/^WARNING: [^ ]*: //; s/object [0-9]+[ /][0-9]+:? ?//g' | cut -c1-120");
  std::set<std::string> kinds;
  for (size_t at = 0; at < lines.size();) {
    const size_t end = lines.find('\n', at);
    kinds.insert(lines.substr(at, end - at));
    at = end == std::string::npos ? lines.size() : end + 1;
  }
  return kinds;
}

bool includes(const std::set<std::string>& all, const std::set<std::string>& part) {
  return std::includes(all.begin(), all.end(), part.begin(), part.end());
}

std::vector<std::string> shown_words(FPDF_DOCUMENT doc) {
  std::vector<std::string> words;
  for (int i = 0; i < FPDF_GetPageCount(doc); ++i) words.push_back(page_text_of(doc, i));
  return words;
}

std::vector<std::string> saved_words(const std::string& path, const std::string& password = "") {
  const std::string pw = password.empty() ? "" : " -upw " + password;
  std::vector<std::string> words;
  const int n = std::stoi(run_output("qpdf --show-npages" + (password.empty() ? "" : " --password=" + password) +
                                     " " + path));
  for (int i = 1; i <= n; ++i) {
    std::string text = run_output("pdftotext" + pw + " -f " + std::to_string(i) + " -l " + std::to_string(i) +
                                  " " + path + " -");
    while (!text.empty() && (text.back() == '\n' || text.back() == '\f')) text.pop_back();
    words.push_back(text);
  }
  return words;
}

TEST_F(PageList, FilesTheReadersWalkDifferentlyShowThePagesTheySave) {
  std::string generation = three({"", "", ""});
  generation.replace(generation.find("7 0 R", generation.find("/Kids")), 5, "7 1 R");
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> words;  // the pages, as the model and other readers read them
  } cases[] = {
      // MuPDF's lexer splits the number and loses the page.
      {"a 65,537-digit number in page 2", three({"", " /Big " + std::string(65537, '7'), ""}),
       {"Alpha", "Bravo", "Charlie"}},
      // MuPDF's parser runs out of exception frames.
      {"an array 300 deep in page 2", three({"", " /Deep " + nested(300), ""}), {"Alpha", "Bravo", "Charlie"}},
      {"an array 300 deep in the node of pages 2 and 3", with_inner_node(" /Deep " + nested(300)),
       {"Alpha", "Bravo", "Charlie"}},
      // MuPDF takes object 7 whatever the generation; qpdf lists a null
      // page in its place and poppler counts /Count's three, and so do the
      // model and the pages shown from its table: a blank page, none shown
      // twice.
      {"a kid named with another generation", generation, {"Alpha", "", "Charlie"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::set<std::string> source_warnings = qpdf_warnings(path_of("page-list.pdf", c.bytes));
    Opened o(c.bytes);
    ASSERT_NE(o.doc, nullptr);
    EXPECT_EQ(shown_words(o.doc), c.words);
    EXPECT_TRUE(FPDF_IsShownAsRead(o.doc));
    // A change by page number changes the page shown at that number.
    FPDFPage_Delete(o.doc, 0);
    bool ok = false;
    const std::string out = path_of("page-list-saved.pdf", saved_copy(o.doc, FPDF_REMOVE_SECURITY, &ok));
    ASSERT_TRUE(ok);
    EXPECT_TRUE(includes(source_warnings, qpdf_warnings(out)));
    EXPECT_EQ(saved_words(out), std::vector<std::string>(c.words.begin() + 1, c.words.end()));
  }
}

// Where a page tree's /Count and /Kids disagree, the pages are those every
// reader can show: a root counting fewer pages than its kids hold shows
// that many, the first in order (pdfinfo, mutool and qpdf --show-npages
// count them; pdftotext reads them); one counting more, or a node inside
// counting wrong, shows the pages its kids hold in order, as pdftotext
// reads them (mutool and pdfinfo count pages there that none can draw).
TEST_F(PageList, ACountThatDisagreesWithTheKidsShowsThePagesTheReadersShow) {
  // Pages Alpha, Bravo, Charlie under `root`'s kids: Bravo and Charlie
  // under a node of their own (with `inner` entries) when `nested`.
  auto tree = [](const std::string& root_count, bool nested, const std::string& inner_count) {
    PdfBuilder b;
    b.add("<< /Type /Catalog /Pages 2 0 R >>");
    b.add(std::string("<< /Type /Pages /Kids [5 0 R ") + (nested ? "3 0 R" : "7 0 R 9 0 R") + "]" + root_count +
          " /MediaBox [0 0 200 100] >>");
    b.add("<< /Type /Pages /Parent 2 0 R /Kids [7 0 R 9 0 R]" + inner_count + " >>");
    b.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    const char* words[] = {"Alpha", "Bravo", "Charlie"};
    for (int i = 0; i < 3; ++i) {
      b.add(std::string("<< /Type /Page /Parent ") + (nested && i > 0 ? "3" : "2") +
            " 0 R /Resources << /Font << /F1 4 0 R >> >> /Contents " + std::to_string(6 + 2 * i) + " 0 R >>");
      b.add_stream("", shows(words[i]));
    }
    return b.finish(1);
  };
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> words;
    bool counted_by_qpdf;  // qpdf --show-npages gives this many
  } cases[] = {
      {"a root counting one of three kids", tree(" /Count 1", false, ""), {"Alpha"}, true},
      {"a root counting two of three kids", tree(" /Count 2", false, ""), {"Alpha", "Bravo"}, true},
      {"a root counting one, held as an object", tree(" /Count 11 0 R", false, ""), {"Alpha"}, true},
      {"a root counting five of three kids", tree(" /Count 5", false, ""), {"Alpha", "Bravo", "Charlie"}, false},
      {"a node counting one of its two kids", tree(" /Count 3", true, " /Count 1"), {"Alpha", "Bravo", "Charlie"},
       true},
      {"a node counting three of its two kids, the root one",
       tree(" /Count 1", true, " /Count 3"), {"Alpha"}, true},
      {"a root counting two, its node one of two", tree(" /Count 2", true, " /Count 1"), {"Alpha", "Bravo"}, true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.bytes.find("/Count 11 0 R") != std::string::npos) {
      // Object 11, the count, appended with a section of its own.
      const std::size_t prev = std::stoul(c.bytes.substr(c.bytes.rfind("startxref") + 10));
      const std::size_t at = c.bytes.size();
      c.bytes += "11 0 obj\n1\nendobj\n";
      const std::size_t xref = c.bytes.size();
      char row[32];
      snprintf(row, sizeof row, "%010zu 00000 n \n", at);
      c.bytes += std::string("xref\n11 1\n") + row + "trailer\n<< /Size 12 /Root 1 0 R /Prev " +
                 std::to_string(prev) + " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    }
    const std::string source = path_of("page-count.pdf", c.bytes);
    // pdftotext reads each page shown here, and nothing past them.
    std::vector<std::string> read;
    for (int i = 1; i <= static_cast<int>(c.words.size()) + 1; ++i) {
      std::string text = run_output("pdftotext -q -f " + std::to_string(i) + " -l " + std::to_string(i) + " " +
                                    source + " - 2>/dev/null");
      while (!text.empty() && (text.back() == '\n' || text.back() == '\f')) text.pop_back();
      if (!text.empty()) read.push_back(text);
    }
    EXPECT_EQ(read, c.words);
    if (c.counted_by_qpdf) {
      EXPECT_EQ(std::stoi(run_output("qpdf --show-npages " + source + " 2>/dev/null")),
                static_cast<int>(c.words.size()));
    }
    Opened o(c.bytes);
    ASSERT_NE(o.doc, nullptr);
    EXPECT_EQ(shown_words(o.doc), c.words);
    EXPECT_TRUE(FPDF_IsShownAsRead(o.doc));
    // Saved, the tree counts what was shown, for every reader.
    bool ok = false;
    const std::string out = path_of("page-count-saved.pdf", saved_copy(o.doc, FPDF_NO_INCREMENTAL, &ok));
    ASSERT_TRUE(ok);
    EXPECT_EQ(saved_words(out), c.words);
  }
}

// Whether the library shows the model's reading, which the signature check
// is told: not for a file numbering an object past what MuPDF holds (MuPDF
// reads that file itself), whatever it shows.
TEST_F(PageList, TheLibrarySaysWhenItShowsAReadingOfItsOwn) {
  const std::string plain = three({"", "", ""});
  const std::size_t startxref = plain.rfind("startxref\n") + 10;
  const std::string prev = plain.substr(startxref, plain.find('\n', startxref) - startxref);
  std::string high = plain + "9000000 0 obj\n<< >>\nendobj\n";
  const std::size_t section = high.size();
  char row[32];
  std::snprintf(row, sizeof row, "%010zu 00000 n \n", plain.size());
  high += "xref\n0 1\n0000000000 65535 f \n9000000 1\n" + std::string(row) +
          "trailer\n<< /Size 9000001 /Root 1 0 R /Prev " + prev + " >>\nstartxref\n" + std::to_string(section) +
          "\n%%EOF\n";
  const struct {
    const char* what;
    std::string bytes;
    bool shown_as_read;
  } cases[] = {
      {"a plain file", plain, true},
      {"an update numbering an object past what MuPDF holds", high, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Opened o(c.bytes);
    ASSERT_NE(o.doc, nullptr);
    EXPECT_EQ(FPDF_IsShownAsRead(o.doc) != 0, c.shown_as_read);
  }
}

// Encrypted, the file shown through the model's table keeps its protection:
// the same handler, password and permissions, and a save keeping protection
// keeps it.
TEST_F(PageList, AnEncryptedFileIsShownThroughTheModelUnderItsOwnProtection) {
  const std::string plain = path_of("page-list-plain.pdf", three({"", " /Deep " + nested(300), ""}));
  const std::string locked = temp_path("page-list-locked.pdf");
  ASSERT_EQ(run("qpdf --encrypt user owner 256 --print=none -- " + plain + " " + locked), 0);
  Opened o(read_file(locked), "user");
  ASSERT_NE(o.doc, nullptr);
  EXPECT_EQ(shown_words(o.doc), (std::vector<std::string>{"Alpha", "Bravo", "Charlie"}));
  EXPECT_EQ(FPDF_GetSecurityHandlerRevision(o.doc), 6);
  EXPECT_EQ(FPDF_GetDocPermissions(o.doc) & 0x4, 0u);  // printing stays refused
  FPDFPage_Delete(o.doc, 2);
  bool ok = false;
  const std::string out = path_of("page-list-locked-saved.pdf", saved_copy(o.doc, FPDF_NO_INCREMENTAL, &ok));
  ASSERT_TRUE(ok);
  EXPECT_EQ(qpdf_warnings(out, "user"), std::set<std::string>{});
  EXPECT_NE(run_output("qpdf --show-encryption --password=user " + out).find("R = 6"), std::string::npos);
  EXPECT_EQ(saved_words(out, "user"), (std::vector<std::string>{"Alpha", "Bravo"}));
}

// A source whose pages only the model reads merges: the organiser's copy
// comes from the source as the model's table shows it, the saved bytes from the model, which
// keeps what MuPDF cannot read as written.
TEST_F(PageList, PagesOnlyTheModelReadsMergeIntoAnotherDocument) {
  const std::string digits(65537, '7');
  const std::string number_source = three({" /Big " + digits, "", ""});
  Opened base(make_doc({{shows("Base"), ""}}));
  Opened deep(three({"", " /Deep " + nested(300), ""}));
  Opened number(number_source);
  ASSERT_TRUE(base.doc && deep.doc && number.doc);
  const int last_two[] = {1, 2};
  const int first[] = {0};
  ASSERT_TRUE(FPDF_ImportPagesByIndex(base.doc, deep.doc, last_two, 2, 1));
  ASSERT_TRUE(FPDF_ImportPagesByIndex(base.doc, number.doc, first, 1, 0));
  const std::vector<std::string> words{"Alpha", "Base", "Bravo", "Charlie"};
  EXPECT_EQ(shown_words(base.doc), words);
  bool ok = false;
  const std::string copy = saved_copy(base.doc, FPDF_REMOVE_SECURITY, &ok);
  ASSERT_TRUE(ok);
  const std::string out = path_of("page-list-merged.pdf", copy);
  EXPECT_TRUE(includes(qpdf_warnings(path_of("page-list-number.pdf", number_source)), qpdf_warnings(out)));
  EXPECT_EQ(saved_words(out), words);
  EXPECT_NE(copy.find(digits), std::string::npos);
  EXPECT_NE(copy.find(nested(300)), std::string::npos);
}

// Imports, moves and deletes reach what is shown when something first reads
// the pages, and not before; a source that closes first is copied while it
// is still open, a source with changes of its own is shown with them.
TEST_F(PageList, ChangesNotYetShownReachThePagesWhenTheyAreRead) {
  const int first[] = {0};
  const int last_two[] = {1, 2};
  const int second[] = {1};
  // A source that lost a page before the import: its page 0 is Bravo.
  Opened shown(make_doc({{shows("Base"), ""}}));
  Opened source(three({"", "", ""}));
  ASSERT_TRUE(shown.doc && source.doc);
  FPDFPage_Delete(source.doc, 0);
  ASSERT_TRUE(FPDF_ImportPagesByIndex(shown.doc, source.doc, last_two, 1, 1));  // Base Charlie
  ASSERT_TRUE(FPDF_ImportPagesByIndex(shown.doc, source.doc, first, 1, 1));     // Base Bravo Charlie
  ASSERT_TRUE(FPDF_MovePages(shown.doc, first, 1, 2));                           // Bravo Charlie Base
  FPDFPage_Delete(shown.doc, 1);                                                 // Bravo Base
  EXPECT_EQ(FPDF_GetPageCount(shown.doc), 2);
  // The page drawn is the source's page, not only its text.
  FPDF_PAGE drawn = FPDF_LoadPage(shown.doc, 0);
  FPDF_PAGE original = FPDF_LoadPage(source.doc, 0);
  ASSERT_TRUE(drawn && original);
  EXPECT_EQ(render(drawn, 100, 50, 0, 0, 100, 50, 0, 0), render(original, 100, 50, 0, 0, 100, 50, 0, 0));
  FPDF_ClosePage(drawn);
  FPDF_ClosePage(original);
  EXPECT_EQ(shown_words(shown.doc), (std::vector<std::string>{"Bravo", "Base"}));

  // Closed before the copy is shown: a source, and a document made in
  // memory whose own import from that source was not shown either.
  Opened merged(make_doc({{shows("Base"), ""}}));
  auto closing = std::make_unique<Opened>(three({"", "", ""}));
  FPDF_DOCUMENT made = FPDF_CreateNewDocument();
  ASSERT_TRUE(merged.doc && closing->doc && made);
  ASSERT_TRUE(FPDF_ImportPagesByIndex(made, closing->doc, last_two, 2, 0));      // Bravo Charlie
  ASSERT_TRUE(FPDF_ImportPagesByIndex(merged.doc, made, second, 1, 0));          // Charlie Base
  ASSERT_TRUE(FPDF_ImportPagesByIndex(merged.doc, closing->doc, first, 1, 2));   // Charlie Base Alpha
  closing.reset();
  EXPECT_EQ(shown_words(made), (std::vector<std::string>{"Bravo", "Charlie"}));
  FPDF_CloseDocument(made);
  EXPECT_EQ(FPDF_GetPageCount(merged.doc), 3);
  const std::vector<std::string> words{"Charlie", "Base", "Alpha"};
  EXPECT_EQ(shown_words(merged.doc), words);
  bool ok = false;
  const std::string out = path_of("page-list-queued.pdf", saved_copy(merged.doc, FPDF_REMOVE_SECURITY, &ok));
  ASSERT_TRUE(ok);
  EXPECT_EQ(qpdf_warnings(out), std::set<std::string>{});
  EXPECT_EQ(saved_words(out), words);
}

}  // namespace
