// Fonts of equal bytes under font objects of their own, as the engine reads
// them (each document in a work context of its own): what the page text
// finds is mutool's and what a page shows is what it shows with a face of
// its own for each font, whichever font of the bytes came first and in
// whatever order the pages are read, and what a context keeps stays
// within its bound and goes with the context.
#include "tests/pdfium/fixtures.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

using namespace pdft;

namespace {

class FontFaces : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { FPDF_InitLibrary(); }
};

// Fonts other writers embed, from fonts-urw-base35 (scripts/apt-packages.txt).
const char* kType1 = "/usr/share/fonts/type1/urw-base35/NimbusSans-Regular.t1";
const char* kOpenType = "/usr/share/fonts/opentype/urw-base35/NimbusSans-Regular.otf";

std::string widths(int seed) {
  std::string w;
  for (int c = 32; c <= 126; ++c) w += std::to_string(300 + (c * seed) % 700) + " ";
  return "/FirstChar 32 /LastChar 126 /Widths [" + w + "]";
}

std::string descriptor(PdfBuilder& b, int flags, const std::string& file = "") {
  return std::to_string(b.add("<< /Type /FontDescriptor /FontName /NimbusSans-Regular /Flags " +
                              std::to_string(flags) +
                              " /FontBBox [-200 -300 1000 1000] /ItalicAngle 0 /Ascent 718 /Descent -207 "
                              "/CapHeight 718 /StemV 88 " + file + " >>")) +
         " 0 R";
}

// A character as a reader places it: its code and the left and right of
// its box.
struct Placed {
  unsigned code;
  double left, right;
};

// mutool's characters of every page, spaces left out.
std::vector<std::vector<Placed>> mutool_pages(const std::string& path) {
  std::vector<std::vector<Placed>> pages;
  std::istringstream stext(run_output("mutool draw -q -F stext -o - " + path));
  for (std::string line; std::getline(stext, line);) {
    if (line.find("<page ") != std::string::npos) pages.emplace_back();
    const size_t q = line.find("quad=\""), c = line.find(" c=\"");
    if (line.find("<char ") == std::string::npos || q == std::string::npos || c == std::string::npos || pages.empty())
      continue;
    // The character: an entity for the five XML ones, else UTF-8.
    std::string text = line.substr(c + 4, line.find('"', c + 4) - c - 4);
    unsigned code = 0;
    const unsigned char lead = static_cast<unsigned char>(text[0]);
    if (text == "&amp;") code = '&';
    else if (text == "&lt;") code = '<';
    else if (text == "&gt;") code = '>';
    else if (text == "&quot;") code = '"';
    else if (text == "&apos;") code = '\'';
    else if (text.rfind("&#x", 0) == 0) code = static_cast<unsigned>(std::stoul(text.substr(3), nullptr, 16));
    else if (lead < 0x80) code = lead;
    else if (lead < 0xE0) code = (lead & 0x1F) << 6 | (text[1] & 0x3F);
    else if (lead < 0xF0) code = (lead & 0x0F) << 12 | (text[1] & 0x3F) << 6 | (text[2] & 0x3F);
    else code = (lead & 0x07) << 18 | (text[1] & 0x3F) << 12 | (text[2] & 0x3F) << 6 | (text[3] & 0x3F);
    if (code == ' ') continue;
    double x0 = 0, y0 = 0, x1 = 0;
    std::istringstream(line.substr(q + 6)) >> x0 >> y0 >> x1;
    pages.back().push_back({code, x0, x1});
  }
  return pages;
}

std::vector<Placed> our_page(FPDF_DOCUMENT doc, int index) {
  std::vector<Placed> ours;
  FPDF_PAGE page = FPDF_LoadPage(doc, index);
  if (!page) return ours;
  FPDF_TEXTPAGE text = FPDFText_LoadPage(page);
  for (int c = 0; text && c < FPDFText_CountChars(text); ++c) {
    FS_RECTF r;
    const unsigned code = FPDFText_GetUnicode(text, c);
    if (code == ' ' || code == '\r' || code == '\n' || !FPDFText_GetLooseCharBox(text, c, &r)) continue;
    ours.push_back({code, r.left, r.right});
  }
  if (text) FPDFText_ClosePage(text);
  FPDF_ClosePage(page);
  return ours;
}

// Pages each naming a font object of its own, the fonts of a few bytes
// (built-in Helvetica and Times, an embedded Type 1 and OpenType face)
// under dictionaries that differ in all a dictionary changes: encoding,
// differences, widths, a ToUnicode map, symbolic flags, and the same bytes
// in a second stream.
TEST_F(FontFaces, PagesReadAsMutoolReadsThemWhicheverFontOfTheBytesCameFirst) {
  const std::string type1 = read_file(kType1), open_type = read_file(kOpenType);
  ASSERT_FALSE(type1.empty());
  ASSERT_FALSE(open_type.empty());
  PdfBuilder b;
  b.add("<< /Type /Catalog /Pages 2 0 R >>");
  b.add("");
  const int type1_file = b.add_stream("/Length1 " + std::to_string(type1.size()) + " /Length2 0 /Length3 0", type1);
  const int type1_again = b.add_stream("/Length1 " + std::to_string(type1.size()) + " /Length2 0 /Length3 0", type1);
  const int otf_file = b.add_stream("/Subtype /OpenType", open_type);
  const int to_unicode = b.add_stream(
      "", "/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CMapName /Shifted def "
          "1 begincodespacerange <00> <FF> endcodespacerange 2 beginbfrange <41> <43> <0058> <61> <63> <0078> "
          "endbfrange endcmap CMapName currentdict /CMap defineresource pop end end");
  const std::string t1 = "/FontFile " + std::to_string(type1_file) + " 0 R";
  const std::string differences = "/Encoding << /Differences [65 /C /A /B 97 /z /y 233 /eacute] >>";
  const std::vector<std::string> fonts = {
      "/Subtype /Type1 /BaseFont /Helvetica",
      "/Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding",
      "/Subtype /Type1 /BaseFont /Helvetica /Encoding /MacRomanEncoding",
      "/Subtype /Type1 /BaseFont /Helvetica " + differences,
      "/Subtype /Type1 /BaseFont /Helvetica " + widths(37),
      "/Subtype /Type1 /BaseFont /Helvetica /ToUnicode " + std::to_string(to_unicode) + " 0 R",
      "/Subtype /Type1 /BaseFont /Helvetica /FontDescriptor " + descriptor(b, 4),
      "/Subtype /Type1 /BaseFont /Times-Roman /Encoding /WinAnsiEncoding",
      "/Subtype /Type1 /BaseFont /NimbusSans-Regular /Encoding /WinAnsiEncoding /FontDescriptor " +
          descriptor(b, 32, t1),
      "/Subtype /Type1 /BaseFont /NimbusSans-Regular " + differences + " " + widths(53) + " /FontDescriptor " +
          descriptor(b, 32, t1),
      "/Subtype /Type1 /BaseFont /NimbusSans-Regular /ToUnicode " + std::to_string(to_unicode) +
          " 0 R /FontDescriptor " + descriptor(b, 4, "/FontFile " + std::to_string(type1_again) + " 0 R"),
      "/Subtype /Type1 /BaseFont /NimbusSans-Regular /Encoding /WinAnsiEncoding " + widths(41) +
          " /FontDescriptor " + descriptor(b, 32, "/FontFile3 " + std::to_string(otf_file) + " 0 R"),
      "/Subtype /Type1 /BaseFont /NimbusSans-Regular " + differences + " /FontDescriptor " +
          descriptor(b, 4, "/FontFile3 " + std::to_string(otf_file) + " 0 R"),
  };
  std::string kids;
  const int pages = static_cast<int>(fonts.size()) * 2;
  for (int i = 0; i < pages; ++i) {
    const int font = b.add("<< /Type /Font " + fonts[i % fonts.size()] + " >>");
    const int content = b.add_stream(
        "", "BT /F1 " + std::to_string(9 + i % 5) + " Tf 10 70 Td (ABCabc yz MMM iii fox \\351 " + std::to_string(i) +
                ") Tj /F1 17 Tf 0 -30 Td (Wide WWW qqq \\200) Tj ET");
    kids += std::to_string(b.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 100] /Resources << /Font << /F1 " +
                                 std::to_string(font) + " 0 R >> >> /Contents " + std::to_string(content) + " 0 R >>")) +
            " 0 R ";
  }
  b.set(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  const std::string path = temp_path("equal-font-bytes.pdf");
  const std::string bytes = b.finish(1);
  write_file(path, bytes);
  const auto theirs = mutool_pages(path);
  ASSERT_EQ(theirs.size(), static_cast<size_t>(pages));
  // What each page shows, drawn in the shared context, where every font
  // has a face of its own.
  auto drawn = [](FPDF_DOCUMENT doc, int index) {
    FPDF_PAGE page = FPDF_LoadPage(doc, index);
    std::vector<uint8_t> pixels = page ? render(page, 600, 200, 0, 0, 600, 200, 0, 0) : std::vector<uint8_t>{};
    if (page) FPDF_ClosePage(page);
    return pixels;
  };
  std::vector<std::vector<uint8_t>> shown;
  {
    Opened o(bytes);
    for (int i = 0; i < pages; ++i) shown.push_back(drawn(o.doc, i));
  }
  // Freed blocks are overwritten, so a face left reading the bytes of a
  // font that is gone draws garbage.
  mallopt(M_PERTURB, 0x5a);

  // Two documents at once, each in a context of its own, read their pages
  // in an order of their own, letting go of the fonts now and then or
  // closing the document and opening it again (the context's font library
  // ends and starts again). Each page is read three times in all.
  auto reader = [&](unsigned seed, std::vector<std::string>& failures) {
    void* context = FPDF_NewWorkContext();
    FPDF_UseWorkContext(context);
    {
      auto o = std::make_unique<Opened>(bytes);
      std::vector<int> order;
      for (int round = 0; round < 3; ++round)
        for (int i = 0; i < pages; ++i) order.push_back(i);
      std::shuffle(order.begin(), order.end(), std::mt19937(seed));
      std::mt19937 let_go(seed + 1);
      for (int index : order) {
        const std::vector<Placed> ours = our_page(o->doc, index);
        const std::vector<Placed>& mutool = theirs[index];
        bool same = ours.size() == mutool.size() && ours.size() > 20;
        for (size_t c = 0; same && c < ours.size(); ++c)
          same = ours[c].code == mutool[c].code && std::abs(ours[c].left - mutool[c].left) < 0.01 &&
                 std::abs(ours[c].right - mutool[c].right) < 0.01;
        if (drawn(o->doc, index) != shown[index])
          failures.push_back("page " + std::to_string(index + 1) + " (font " +
                             std::to_string(index % fonts.size() + 1) + ") is drawn otherwise");
        if (!same)
          failures.push_back("page " + std::to_string(index + 1) + " (font " +
                             std::to_string(index % fonts.size() + 1) + "): " + std::to_string(ours.size()) +
                             " characters against mutool's " + std::to_string(mutool.size()));
        const unsigned next = let_go() % 8;
        if (next == 0) FPDF_DropUnheldObjects(o->doc);
        // The document closed and opened again in the same context: its
        // fonts and their bytes are gone, the context's faces are not.
        if (next == 1) o = std::make_unique<Opened>(bytes);
      }
    }
    FPDF_UseWorkContext(nullptr);
    FPDF_DropWorkContext(context);
  };
  std::vector<std::string> first, second;
  std::thread a(reader, 7u, std::ref(first)), c(reader, 11u, std::ref(second));
  a.join();
  c.join();
  mallopt(M_PERTURB, 0);
  for (const auto& failure : first) ADD_FAILURE() << failure;
  for (const auto& failure : second) ADD_FAILURE() << failure;
}

// Pages each embedding a Type 1 font of bytes of its own (105 KB each, and
// about twice that as a face): what the context keeps once the pages let go
// of their fonts is its faces, up to its bound of 8 MiB, and none of it is
// left once the context is dropped.
TEST_F(FontFaces, KeptFacesStayWithinTheirBoundAndGoWithTheirContext) {
  const std::string type1 = read_file(kType1);
  ASSERT_FALSE(type1.empty());
  const size_t first_line = type1.find('\n') + 1;
  PdfBuilder b;
  b.add("<< /Type /Catalog /Pages 2 0 R >>");
  b.add("");
  std::string kids;
  constexpr int kPages = 60;
  for (int i = 0; i < kPages; ++i) {
    // Bytes of their own: a comment line of the font's number.
    const std::string own = type1.substr(0, first_line) + "% font " + std::to_string(i) + "\n" + type1.substr(first_line);
    const int file = b.add_stream("/Length1 " + std::to_string(own.size()) + " /Length2 0 /Length3 0", own);
    const int font = b.add("<< /Type /Font /Subtype /Type1 /BaseFont /NimbusSans-Regular /Encoding /WinAnsiEncoding "
                           "/FontDescriptor " + descriptor(b, 32, "/FontFile " + std::to_string(file) + " 0 R") + " >>");
    const int content = b.add_stream("", "BT /F1 12 Tf 10 50 Td (font " + std::to_string(i) + " fox) Tj ET");
    kids += std::to_string(b.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Resources << /Font << /F1 " +
                                 std::to_string(font) + " 0 R >> >> /Contents " + std::to_string(content) + " 0 R >>")) +
            " 0 R ";
  }
  b.set(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(kPages) + " >>");
  const std::string bytes = b.finish(1);

  const size_t before = FPDF_GetHeldBytes();
  void* context = FPDF_NewWorkContext();
  FPDF_UseWorkContext(context);
  {
    Opened o(bytes);
    ASSERT_EQ(page_text_of(o.doc, 0).find("font 0 fox") == std::string::npos, false);
    FPDF_DropUnheldObjects(o.doc);
    const size_t one = FPDF_GetHeldBytes();
    for (int i = 0; i < kPages; ++i)
      EXPECT_NE(page_text_of(o.doc, i).find("font " + std::to_string(i) + " fox"), std::string::npos) << i;
    FPDF_DropUnheldObjects(o.doc);
    const size_t all = FPDF_GetHeldBytes();
    // Without a bound, about 60 faces: 16 MiB more.
    EXPECT_LE(all, one + (size_t{8} << 20) + (size_t{1} << 20));
    EXPECT_GE(all, one + (size_t{6} << 20));
  }
  FPDF_UseWorkContext(nullptr);
  FPDF_DropWorkContext(context);
  EXPECT_LE(FPDF_GetHeldBytes(), before + (size_t{256} << 10));
}

}  // namespace
