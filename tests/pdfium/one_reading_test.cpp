// One reading, shown and saved: files in the shapes other readers agree on
// (streams whose end of line and /Length disagree, encryption entries held
// as objects, kids named with another generation, broken cross-reference
// data, a number MuPDF cannot lex) are shown as the object model reads them
// and saved through every save of the library, each copy judged by qpdf,
// pdftotext and the ink `mutool draw` finds on every kept page, against the
// ink mutool finds in the source.
#include "tests/pdfium/fixtures.hpp"
#include "tests/pdf/shapes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

using namespace pdft;
namespace shapes = vl::pdf::shapes;

namespace {

class OneReading : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { FPDF_InitLibrary(); }
};

std::string path_of(const std::string& name, const std::string& bytes) {
  const std::string path = temp_path(name);
  write_file(path, bytes);
  return path;
}

// Dark pixels of each page as mutool draws them at 36 dpi in grey.
std::vector<int> ink(const std::string& path, const std::string& password = "") {
  const std::string pattern = temp_path("ink-%d.pgm");
  const std::string pw = password.empty() ? "" : " -p " + password;
  run("rm -f " + temp_path("ink-*.pgm"));
  run("mutool draw -q" + pw + " -r 36 -c gray -o " + pattern + " " + path + " 2>/dev/null");
  std::vector<int> out;
  for (int page = 1;; ++page) {
    std::string name = pattern;
    name.replace(name.find("%d"), 2, std::to_string(page));
    const std::string pgm = read_file(name);
    if (pgm.empty()) break;
    // "P5\nW H\n255\n" then the pixels.
    std::size_t at = 0;
    for (int fields = 0; fields < 4 && at < pgm.size(); ++fields) {
      while (at < pgm.size() && isspace(static_cast<unsigned char>(pgm[at]))) ++at;
      while (at < pgm.size() && !isspace(static_cast<unsigned char>(pgm[at]))) ++at;
    }
    ++at;
    int dark = 0;
    for (; at < pgm.size(); ++at) dark += static_cast<unsigned char>(pgm[at]) < 128;
    out.push_back(dark);
  }
  return out;
}

std::vector<std::string> saved_words(const std::string& path, const std::string& password = "") {
  const std::string pw = password.empty() ? "" : " -upw " + password;
  std::vector<std::string> words;
  const std::string count = run_output("qpdf --show-npages" + (password.empty() ? "" : " --password=" + password) + " " +
                                       path + " 2>/dev/null");
  const int n = count.empty() ? 0 : std::stoi(count);
  for (int i = 1; i <= n; ++i) {
    std::string text =
        run_output("pdftotext -q" + pw + " -f " + std::to_string(i) + " -l " + std::to_string(i) + " " + path + " -");
    while (!text.empty() && (text.back() == '\n' || text.back() == '\f')) text.pop_back();
    words.push_back(text);
  }
  return words;
}

// The kinds of warning qpdf gives about a file (places left out): a copy
// may give only those its source gave (qpdf cannot read a number over 64
// bits, in the source or in the copy that keeps it).
std::set<std::string> qpdf_warnings(const std::string& path, const std::string& password = "") {
  const std::string lines =
      run_output("qpdf --check" + (password.empty() ? "" : " --password=" + password) + " " + path +
                 " 2>&1 | grep -a WARNING | sed -E 's/^WARNING: [^ ]*: //; s/object [0-9]+[ /][0-9]+:? ?//g; "
                 "s/offset [0-9]+//g' | cut -c1-60");
  std::set<std::string> kinds;
  for (size_t at = 0; at < lines.size();) {
    const size_t end = lines.find('\n', at);
    kinds.insert(lines.substr(at, end - at));
    at = end == std::string::npos ? lines.size() : end + 1;
  }
  return kinds;
}

std::vector<std::string> shown_words(FPDF_DOCUMENT doc) {
  std::vector<std::string> words;
  for (int i = 0; i < FPDF_GetPageCount(doc); ++i) {
    std::string text = page_text_of(doc, i);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    words.push_back(text);
  }
  return words;
}

struct Case {
  std::string what;
  std::string bytes;
  std::string password;
  std::vector<std::string> words;  // the pages, as every reader reads them
  // The same document in a shape mutool opens, where it opens no other:
  // its ink is the source's.
  std::string drawn_as;
};

std::vector<Case> cases() {
  std::vector<Case> out;
  for (const shapes::Shape& s : shapes::stream_shapes()) out.push_back({s.what, s.bytes, "", {"Alpha"}});
  for (const shapes::Shape& s : shapes::damaged_shapes()) out.push_back({s.what, s.bytes, "", {"Alpha"}});
  for (const shapes::Shape& s : shapes::typed_stream_shapes()) out.push_back({s.what, s.bytes, "", {"Alpha"}});
  out.push_back({"kids named with another generation", shapes::kids_with_other_generation(), "",
                 {"Alpha", "Bravo", "Charlie"}});
  {
    // MuPDF's lexer cannot read the number and loses the page with it.
    std::string big = shapes::kids_with_other_generation();
    for (const char* kid : {"3 1 R", "5 1 R", "7 1 R"}) big.replace(big.find(kid), 5, std::string(kid, 3) + "0 R");
    const std::string page = "<< /Type /Page /Parent 2 0 R";
    big = shapes::classic({{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                           {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 200 100] >>"},
                           {3, page + " /Big " + std::string(65537, '7') + " /Contents 4 0 R /Resources << /Font << /F1 9 0 R >> >> >>"},
                           {4, "<< /Length 57 >>\nstream\n0.5 g 10 10 180 80 re f 0 g BT /F1 12 Tf 20 50 Td (Alpha) Tj ET\nendstream"},
                           {9, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"}},
                          "/Root 1 0 R")
              .bytes;
    out.push_back({"a 65,537-digit number in the page", big, "", {"Alpha"}});
  }
  {
    // The font under generation 70000, in its header and its references,
    // and no table: MuPDF repairs the file and shows its pages, qpdf and
    // poppler read the font; the model lost it with every page naming it,
    // and every save refused the file.
    std::string big = shapes::kids_with_other_generation();
    for (const char* kid : {"3 1 R", "5 1 R", "7 1 R"}) big.replace(big.find(kid), 5, std::string(kid, 3) + "0 R");
    for (std::size_t at; (at = big.find("/F1 9 0 R")) != std::string::npos;) big.replace(at, 9, "/F1 9 70000 R");
    big.replace(big.find("\n9 0 obj"), 8, "\n9 70000 obj");
    big.erase(big.find("xref\n"), big.find("trailer") - big.find("xref\n"));
    out.push_back({"a font under generation 70000, no table", big, "", {"Alpha", "Bravo", "Charlie"}});
  }
  {
    const std::string plain = path_of("one-reading-plain.pdf", shapes::stream_shapes()[0].bytes);
    const std::string aes = temp_path("one-reading-aes.pdf");
    if (run("qpdf --encrypt u o 128 --use-aes=y -- --object-streams=disable " + plain + " " + aes) == 0) {
      out.push_back({"AES-128 with /CF and /Length held as objects",
                     shapes::with_indirect_encryption_entries(read_file(aes), false), "u", {"Alpha"}});
      out.push_back({"AES-128 with /CF, /Length and /ID held as objects",
                     shapes::with_indirect_encryption_entries(read_file(aes), true), "u", {"Alpha"}});
      // mutool refuses a crypt filter named through a reference.
      out.push_back({"AES-128 with /StmF and /StrF held as objects",
                     shapes::with_indirect_encryption_entries(read_file(aes), false, true), "u", {"Alpha"},
                     read_file(aes)});
    }
  }
  return out;
}

TEST_F(OneReading, ShapesAreShownAndSavedAsEveryReaderReadsThem) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    const std::string source = path_of("one-reading-source.pdf", c.bytes);
    const std::vector<int> source_ink =
        ink(c.drawn_as.empty() ? source : path_of("one-reading-drawn.pdf", c.drawn_as), c.password);
    const std::set<std::string> source_warnings = qpdf_warnings(source, c.password);
    const bool source_checks =
        run_output("qpdf --check" + (c.password.empty() ? "" : " --password=" + c.password) + " " + source + " 2>&1")
            .find("No syntax or stream encoding errors") != std::string::npos;
    ASSERT_EQ(source_ink.size(), c.words.size());
    Opened o(c.bytes, c.password.c_str());
    ASSERT_NE(o.doc, nullptr);
    EXPECT_EQ(shown_words(o.doc), c.words);
    // What is shown is what mutool shows of the file.
    for (int i = 0; i < FPDF_GetPageCount(o.doc); ++i) {
      FPDF_PAGE page = FPDF_LoadPage(o.doc, i);
      ASSERT_NE(page, nullptr);
      const std::vector<uint8_t> pixels = render(page, 100, 100, 0, 0, 100, 100, 0, 0);
      int dark = 0;
      for (size_t p = 0; p + 3 < pixels.size(); p += 4) dark += pixels[p] < 128;
      EXPECT_GT(dark, 0) << "page " << i;
      FPDF_ClosePage(page);
    }
    for (FPDF_DWORD flags : {FPDF_NO_INCREMENTAL, FPDF_REMOVE_SECURITY}) {
      SCOPED_TRACE(flags);
      bool ok = false;
      const std::string out = path_of("one-reading-saved.pdf", saved_copy(o.doc, flags, &ok));
      ASSERT_TRUE(ok);
      const std::string password = flags == FPDF_NO_INCREMENTAL ? c.password : "";
      const std::string check =
          run_output("qpdf --check" + (password.empty() ? "" : " --password=" + password) + " " + out + " 2>&1");
      if (source_checks) {
        EXPECT_NE(check.find("No syntax or stream encoding errors"), std::string::npos) << check.substr(0, 2000);
      }
      const std::set<std::string> warnings = qpdf_warnings(out, password);
      EXPECT_TRUE(std::includes(source_warnings.begin(), source_warnings.end(), warnings.begin(), warnings.end()))
          << check.substr(0, 2000);
      EXPECT_EQ(saved_words(out, password), c.words);
      EXPECT_EQ(ink(out, password), source_ink);
    }
    if (c.words.size() > 1) {
      // A page removed: the kept pages, each with its ink.
      FPDFPage_Delete(o.doc, 0);
      bool ok = false;
      const std::string out = path_of("one-reading-kept.pdf", saved_copy(o.doc, FPDF_REMOVE_SECURITY, &ok));
      ASSERT_TRUE(ok);
      EXPECT_EQ(saved_words(out), std::vector<std::string>(c.words.begin() + 1, c.words.end()));
      EXPECT_EQ(ink(out), std::vector<int>(source_ink.begin() + 1, source_ink.end()));
    }
  }
}

// A file whose crypt filters only the model reads opens with either of its
// passwords, and with another answers as any protected file does.
TEST_F(OneReading, CryptFiltersHeldAsObjectsTakeOnlyTheFilesPasswords) {
  const std::string plain = path_of("filters-plain.pdf", shapes::stream_shapes()[0].bytes);
  const std::string aes = temp_path("filters-aes.pdf");
  ASSERT_EQ(run("qpdf --encrypt u o 128 --use-aes=y -- --object-streams=disable " + plain + " " + aes), 0);
  const std::string bytes = shapes::with_indirect_encryption_entries(read_file(aes), false, true);
  for (const char* password : {"u", "o"}) {
    Opened o(bytes, password);
    ASSERT_NE(o.doc, nullptr) << password;
    EXPECT_EQ(shown_words(o.doc), std::vector<std::string>{"Alpha"});
  }
  for (const char* password : {"", "wrong"}) {
    Opened o(bytes, password);
    EXPECT_EQ(o.doc, nullptr) << password;
    EXPECT_EQ(o.error, static_cast<unsigned long>(FPDF_ERR_PASSWORD)) << password;
  }
}

// Streams whose /Type names file structure where no cross-reference data
// names them are drawn, pixel for pixel, as mutool draws them: at 36 dpi
// in grey, a page of 200 x 200 points is 100 x 100 pixels, and no more
// than 1 % of them may differ in being dark. Encrypted copies are qpdf's,
// which encrypts such streams as content.
TEST_F(OneReading, StreamsCallingThemselvesStructureAreDrawnAsMutoolDrawsThem) {
  std::vector<Case> all;
  for (const shapes::Shape& s : shapes::typed_stream_shapes()) {
    all.push_back({s.what, s.bytes, "", {"Alpha"}});
    const std::string plain = path_of("typed-plain.pdf", s.bytes);
    const std::string aes = temp_path("typed-aes.pdf");
    ASSERT_EQ(run("qpdf --encrypt u o 256 -- " + plain + " " + aes), 0);
    all.push_back({std::string(s.what) + ", AES-256", read_file(aes), "u", {"Alpha"}});
  }
  for (const Case& c : all) {
    SCOPED_TRACE(c.what);
    const std::string source = path_of("typed-source.pdf", c.bytes);
    const std::string pgm = temp_path("typed-drawn.pgm");
    run("rm -f " + pgm);
    run("mutool draw -q -p '" + c.password + "' -r 36 -c gray -o " + pgm + " " + source + " 1 2>/dev/null");
    const std::string drawn = read_file(pgm);
    ASSERT_GE(drawn.size(), 100u * 100u);
    const std::string mutool = drawn.substr(drawn.size() - 100 * 100);  // after "P5\n100 100\n255\n"
    Opened o(c.bytes, c.password.c_str());
    ASSERT_NE(o.doc, nullptr);
    EXPECT_EQ(shown_words(o.doc), c.words);
    FPDF_PAGE page = FPDF_LoadPage(o.doc, 0);
    ASSERT_NE(page, nullptr);
    const std::vector<uint8_t> pixels = render(page, 100, 100, 0, 0, 100, 100, 0, 0);
    FPDF_ClosePage(page);
    int dark = 0, differing = 0;
    for (size_t p = 0; p < 100 * 100; ++p) {
      const bool ours = pixels[4 * p] < 128, theirs = static_cast<unsigned char>(mutool[p]) < 128;
      dark += theirs;
      differing += ours != theirs;
    }
    EXPECT_GT(dark, 5000);  // the square of 80 x 80 pixels
    EXPECT_LE(differing, 100);
  }
}

}  // namespace
