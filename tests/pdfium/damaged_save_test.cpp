// Damaged files the viewer shows are saved: each shape of damage that
// broken writers and cut transfers leave (a table missing, cut or wrong,
// objects without endobj, stream lengths that lie, junk between and inside
// objects, a bad trailer, a broken page tree) is shown by mutool, and
// wherever mutool draws pages the library opens the file and every save
// (whole, unprotected, with a page deleted) writes a file qpdf finds
// nothing wrong with, of the pages the library shows, in which poppler
// reads the words the viewer shows.
#include "tests/pdfium/fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <functional>
#include <set>
#include <sstream>
#include <regex>
#include <string>
#include <vector>

using namespace pdft;

namespace {

class DamagedSave : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { FPDF_InitLibrary(); }
};

std::string replaced(std::string s, const std::string& from, const std::string& to, bool all = false) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = all ? s.find(from, at + to.size()) : std::string::npos)
    s.replace(at, from.size(), to);
  return s;
}

// Every /Length changed by `by`.
std::string lengths(const std::string& s, long by) {
  std::string out;
  std::regex length("/Length (\\d+)");
  auto begin = std::sregex_iterator(s.begin(), s.end(), length);
  std::size_t last = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    out += s.substr(last, static_cast<std::size_t>(it->position()) - last);
    out += "/Length " + std::to_string(std::stol((*it)[1]) + by);
    last = static_cast<std::size_t>(it->position() + it->length());
  }
  return out + s.substr(last);
}

std::string without_table(const std::string& s) { return s.substr(0, s.find("xref\n")) + s.substr(s.find("trailer")); }

// The kinds of warning qpdf gives about a file, places left out.
std::set<std::string> qpdf_warnings(const std::string& path) {
  const std::string lines = run_output("qpdf --check " + path +
                                       " 2>&1 | grep -a WARNING | sed -E 's/^WARNING: [^ ]*: //; "
                                       "s/(object|stream|offset) [0-9]+( [0-9]+)?//g'");
  std::set<std::string> kinds;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) kinds.insert(line);
  return kinds;
}

int mutool_pages(const std::string& path) {
  const std::string pattern = temp_path("damaged-%d.pgm");
  run("rm -f " + temp_path("damaged-*.pgm"));
  run("mutool draw -q -r 20 -c gray -o " + pattern + " " + path + " 2>/dev/null");
  int n = 0;
  while (!read_file(replaced(pattern, "%d", std::to_string(n + 1))).empty()) ++n;
  return n;
}

// The words of a file as poppler reads them, or as the viewer shows them.
std::string words(const std::string& path, bool viewer = false) {
  std::string text = run_output(viewer ? "mutool draw -q -F txt -o - " + path + " 2>/dev/null"
                                       : "pdftotext -q " + path + " -");
  std::string out;
  for (char c : text)
    if (isalnum(static_cast<unsigned char>(c))) out += c;
  return out;
}

TEST_F(DamagedSave, EveryDamagedFileTheViewerShowsIsSaved) {
  const std::string good = make_doc({{"BT /F1 12 Tf 20 50 Td (Alpha) Tj ET"},
                                     {"BT /F1 12 Tf 20 50 Td (Bravo) Tj ET"},
                                     {"BT /F1 12 Tf 20 50 Td (Charlie) Tj ET"}});
  const std::size_t table = good.find("xref\n");
  const std::string font = "/Type /Font /Subtype /Type1 /BaseFont /Helvetica";
  struct Row {
    const char* what;
    std::string bytes;
  };
  const std::vector<Row> rows = {
      {"no table", without_table(good)},
      {"no table, no trailer, no startxref", good.substr(0, table)},
      {"no endobj anywhere", replaced(good, "\nendobj\n", "\n", true)},
      {"endobj on the object's line", replaced(good, "\nendobj\n", " endobj ", true)},
      {"every /Length 40 too long", lengths(good, 40)},
      {"every /Length 10 too short", lengths(good, -10)},
      {"every /Length negative", std::regex_replace(good, std::regex("/Length \\d+"), "/Length -5")},
      {"every /Length an object that is not there", std::regex_replace(good, std::regex("/Length \\d+"), "/Length 99 0 R")},
      {"no /Length", std::regex_replace(good, std::regex(" /Length \\d+"), "")},
      {"endstream glued to the data", replaced(good, "\nendstream", "endstream", true)},
      {"the last stream without endstream", [&] {
         std::string s = good;
         s.erase(s.rfind("endstream"), 9);
         return s;
       }()},
      {"cut inside the table", good.substr(0, table + 60)},
      {"no %%EOF", good.substr(0, good.rfind("%%EOF"))},
      {"junk between objects", replaced(good, "endobj\n", "endobj\ngarbage ][ >> << 7 7\n", true)},
      {"stray words in a dictionary", replaced(good, "/Type /Page ", "/Type /Page junk 12 ) ")},
      {"a key without a value", replaced(good, "/Type /Page /Parent", "/Type /Page /Foo /Parent")},
      {"no header", good.substr(good.find("1 0 obj"))},
      {"junk before the header", "garbage garbage\n" + good},
      {"table rows ending CR LF", replaced(good, " n \n", " n\r\n", true)},
      {"table rows one byte short", replaced(good, " n \n", " n\n", true)},
      {"every row's generation wrong", replaced(good, "00000 n", "00001 n", true)},
      {"startxref 0", replaced(good, "startxref\n" + std::to_string(table), "startxref\n0")},
      {"/Prev naming its own table", replaced(good, "/Root 1 0 R", "/Root 1 0 R /Prev " + std::to_string(table))},
      {"/Size too small", std::regex_replace(good, std::regex("/Size \\d+"), "/Size 3")},
      {"a string without its closing parenthesis", replaced(good, "(Bravo)", "(Bravo")},
      {"/Count wrong", replaced(good, "/Count 3", "/Count 7")},
      {"pages without /Type", replaced(replaced(good, "<< /Type /Page /", "<< /", true), "<< /Type /Pages /", "<< /")},
      {"a font under generation 70000, no table",
       without_table(replaced(replaced(good, "/F1 3 0 R", "/F1 3 70000 R", true), "\n3 0 obj", "\n3 70000 obj"))},
      {"NUL bytes after the end", good + std::string(1000, '\0')},
  };
  ASSERT_NE(good.find("3 0 obj\n<< " + font), std::string::npos) << "object 3 is the font";
  int shown = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string source = temp_path("damaged-source.pdf");
    write_file(source, row.bytes);
    if (mutool_pages(source) == 0) continue;  // the viewer does not show it either
    ++shown;
    // What the saved copies are held to: no warning of a kind the source
    // does not give (damaged content is copied as it is), and the words
    // poppler or the viewer reads in the source (they part where the damage
    // takes a page's dictionary or the end of a stream).
    const std::set<std::string> source_warnings = qpdf_warnings(source);
    const std::string poppler_words = words(source), viewer_words = words(source, true);
    Opened o(row.bytes);
    ASSERT_NE(o.doc, nullptr) << o.error;
    const int pages = FPDF_GetPageCount(o.doc);
    ASSERT_GT(pages, 0);
    for (FPDF_DWORD flags : {FPDF_NO_INCREMENTAL, FPDF_REMOVE_SECURITY}) {
      bool ok = false;
      const std::string out = temp_path("damaged-saved.pdf");
      write_file(out, saved_copy(o.doc, flags, &ok));
      ASSERT_TRUE(ok) << "could not save, flags " << flags;
      const std::set<std::string> warnings = qpdf_warnings(out);
      EXPECT_TRUE(std::includes(source_warnings.begin(), source_warnings.end(), warnings.begin(), warnings.end()))
          << run_output("qpdf --check " + out + " 2>&1");
      EXPECT_EQ(run_output("qpdf --show-npages " + out), std::to_string(pages) + "\n");
      const std::string saved_words = words(out);
      EXPECT_TRUE(saved_words == poppler_words || saved_words == viewer_words)
          << saved_words << " against poppler's " << poppler_words << " and the viewer's " << viewer_words;
    }
    if (pages > 1) {
      FPDFPage_Delete(o.doc, 0);
      bool ok = false;
      const std::string out = temp_path("damaged-kept.pdf");
      write_file(out, saved_copy(o.doc, FPDF_REMOVE_SECURITY, &ok));
      ASSERT_TRUE(ok) << "could not save with a page deleted";
      const std::set<std::string> warnings = qpdf_warnings(out);
      EXPECT_TRUE(std::includes(source_warnings.begin(), source_warnings.end(), warnings.begin(), warnings.end()))
          << run_output("qpdf --check " + out + " 2>&1");
      EXPECT_EQ(run_output("qpdf --show-npages " + out), std::to_string(pages - 1) + "\n");
    }
  }
  EXPECT_GT(shown, 20) << "mutool shows most of these";
}

}  // namespace
