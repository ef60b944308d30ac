// libpdfium.so on hostile and broken files: page counts from the pages that
// exist, linear walks over shared trees, saving files MuPDF's own collector
// cannot, bounded and stoppable renders, passwords, damaged encryption and
// document facts. Every fixture is made here.
#include "tests/pdfium/fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace pdft;

namespace {

class Hostile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { FPDF_InitLibrary(); }
};

const char* kPage = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] >>";

// Catalog 1, tree 2, then the given objects from 3 on.
std::string tree_doc(const std::string& tree, const std::vector<std::string>& objects,
                     const std::string& header = "") {
  PdfBuilder b;
  b.add("<< /Type /Catalog /Pages 2 0 R >>");
  b.add(tree);
  for (const auto& o : objects) b.add(o);
  std::string bytes = b.finish(1);
  if (!header.empty()) bytes.replace(0, 8, header);
  return bytes;
}

TEST_F(Hostile, PageCountComesFromThePagesThatExist) {
  // A node listed twice at each of 40 levels: 2^40 paths to one page.
  std::vector<std::string> doubled;
  for (int level = 0; level < 40; ++level) {
    int next = 4 + level;
    doubled.push_back("<< /Type /Pages /Kids [" + std::to_string(next) + " 0 R " +
                      std::to_string(next) + " 0 R] /Count 2 >>");
  }
  doubled.push_back("<< /Type /Page /MediaBox [0 0 10 10] >>");
  struct Case {
    const char* what;
    std::string bytes;
    int pages;
  } cases[] = {
      {"root /Count 9999999999", tree_doc("<< /Type /Pages /Kids [3 0 R] /Count 9999999999 >>", {kPage}), 1},
      {"root /Count 1000000", tree_doc("<< /Type /Pages /Kids [3 0 R] /Count 1000000 >>", {kPage}), 1},
      // A root counting fewer pages than its kids hold shows that many, as
      // other readers count them.
      {"counts too low", tree_doc("<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 1 >>", {kPage, kPage, kPage}), 1},
      // The missing kid is a blank page: the root counts more pages than
      // the tree holds (qpdf and poppler read no page of this file).
      {"a loop, a missing kid and a page listed twice",
       tree_doc("<< /Type /Pages /Kids [3 0 R 2 0 R 99 0 R 4 0 R 3 0 R] /Count 9 >>",
                {kPage, "<< /Type /Pages /Kids [2 0 R 5 0 R 4 0 R] /Count 7 >>",
                 "<< /Type /Page /Parent 4 0 R /MediaBox [0 0 300 100] >>"}),
       4},
      {"/Pages is itself a page", tree_doc("<< /Type /Page /MediaBox [0 0 300 300] >>", {}), 1},
      // Each node is walked once; the last lists the page twice.
      {"one node shared 2^40 ways", tree_doc("<< /Type /Pages /Kids [3 0 R] /Count 2 >>", doubled), 2},
  };
  for (const auto& c : cases) {
    Opened o(c.bytes);
    ASSERT_NE(o.doc, nullptr) << c.what;
    EXPECT_EQ(FPDF_GetPageCount(o.doc), c.pages) << c.what;
    // Every page counted can be loaded and measured; none beyond.
    for (int i = 0; i < c.pages; ++i) {
      FPDF_PAGE page = FPDF_LoadPage(o.doc, i);
      EXPECT_NE(page, nullptr) << c.what << " page " << i;
      FS_SIZEF size{};
      EXPECT_TRUE(FPDF_GetPageSizeByIndexF(o.doc, i, &size)) << c.what;
      if (page) FPDF_ClosePage(page);
    }
    EXPECT_EQ(FPDF_LoadPage(o.doc, c.pages), nullptr) << c.what;
  }
}

TEST_F(Hostile, PagesLoadByTheirPlaceInTheList) {
  // Counts that lie inside the tree: MuPDF's own lookup by /Count would find
  // the wrong pages or none.
  std::string bytes = tree_doc(
      "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 3 >>",
      {"<< /Type /Pages /Parent 2 0 R /Kids [5 0 R 6 0 R] /Count 0 >>",
       "<< /Type /Pages /Parent 2 0 R /Kids [7 0 R] /Count 5 >>",
       "<< /Type /Page /Parent 3 0 R /MediaBox [0 0 100 100] >>",
       "<< /Type /Page /Parent 3 0 R /MediaBox [0 0 200 100] >>",
       "<< /Type /Page /Parent 4 0 R /MediaBox [0 0 300 100] >>"});
  Opened o(bytes);
  ASSERT_EQ(FPDF_GetPageCount(o.doc), 3);
  for (int i = 0; i < 3; ++i) {
    FPDF_PAGE page = FPDF_LoadPage(o.doc, i);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(FPDF_GetPageWidthF(page), 100.0f * (i + 1));
    // The page really loads (its drawing needs MuPDF's own page).
    FPDF_TEXTPAGE text = FPDFText_LoadPage(page);
    EXPECT_NE(text, nullptr);
    if (text) FPDFText_ClosePage(text);
    FPDF_ClosePage(page);
  }
}

// The xref entry of object `from` pointed at object `to`'s bytes: MuPDF
// finds the wrong object there and repairs the file.
std::string misplaced(std::string bytes, int from, int to) {
  size_t xref = bytes.rfind("\nxref\n") + 1;
  auto entry = [&](int num) { return xref + 5 + bytes.substr(xref + 5).find('\n') + 1 + 20 * num; };
  bytes.replace(entry(from), 10, bytes.substr(entry(to), 10));
  return bytes;
}

// Every page's size by index, through the reader and from memory, against
// the size of the loaded page.
void expect_sizes_as_loaded(const std::string& what, const std::string& bytes) {
  Opened through_reader(bytes), full(bytes);
  FPDF_DOCUMENT in_memory = FPDF_LoadMemDocument64(bytes.data(), bytes.size(), "");
  ASSERT_NE(through_reader.doc, nullptr) << what;
  ASSERT_NE(full.doc, nullptr) << what;
  ASSERT_NE(in_memory, nullptr) << what;
  const int n = FPDF_GetPageCount(full.doc);
  EXPECT_GT(n, 0) << what;
  EXPECT_EQ(FPDF_GetPageCount(through_reader.doc), n) << what;
  EXPECT_EQ(FPDF_GetPageCount(in_memory), n) << what;
  for (int i = 0; i < n; ++i) {
    FPDF_PAGE page = FPDF_LoadPage(full.doc, i);
    ASSERT_NE(page, nullptr) << what << " page " << i;
    const float w = FPDF_GetPageWidthF(page), h = FPDF_GetPageHeightF(page);
    FPDF_ClosePage(page);
    for (FPDF_DOCUMENT doc : {through_reader.doc, in_memory}) {
      FS_SIZEF size{};
      ASSERT_TRUE(FPDF_GetPageSizeByIndexF(doc, i, &size)) << what << " page " << i;
      EXPECT_EQ(size.width, w) << what << " page " << i;
      EXPECT_EQ(size.height, h) << what << " page " << i;
    }
  }
  FPDF_CloseDocument(in_memory);
}

TEST_F(Hostile, PageSizesReadAtOpenEqualTheLoadedPages) {
  // Sizes are read from the page list at open without loading the pages;
  // loading a page reads them from its dictionary. Both must agree, through
  // a reader and from memory, on every shape of tree.
  const std::string node = "<< /Type /Pages /Kids [3 0 R] /Count 1 >>";
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::pair<float, float>> sizes;
  } cases[] = {
      {"boxes inherited from the root, own rotation",
       tree_doc("<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 300 200] /CropBox [10 10 110 60] >>",
                {"<< /Type /Page /Parent 2 0 R /Rotate 90 >>"}),
       {{50, 100}}},
      {"rotation inherited through a middle node, crop box from the root",
       tree_doc("<< /Type /Pages /Kids [3 0 R] /Count 2 /CropBox [0 0 100 50] >>",
                {"<< /Type /Pages /Parent 2 0 R /Kids [4 0 R 5 0 R] /Count 2 /Rotate 270 >>",
                 "<< /Type /Page /Parent 3 0 R /MediaBox [0 0 300 200] >>",
                 "<< /Type /Page /Parent 3 0 R /MediaBox [0 0 300 200] /Rotate 0 /CropBox [0 0 300 20] >>"}),
       {{50, 100}, {300, 20}}},
      {"no media box anywhere", tree_doc(node, {"<< /Type /Page /Parent 2 0 R >>"}), {{612, 792}}},
      {"crop box outside the media box",
       tree_doc(node, {"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /CropBox [500 500 600 600] >>"}),
       {{200, 100}}},
      {"reversed corners, reals, odd rotations and units",
       tree_doc("<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R 6 0 R] /Count 4 /UserUnit 3 >>",
                {"<< /Type /Page /Parent 2 0 R /MediaBox [200.5 100.25 0 0] /Rotate -90 >>",
                 "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Rotate 450 /UserUnit 2 >>",
                 "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Rotate 89.6 /UserUnit 0 >>",
                 "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100 7] /Rotate 45 >>"}),
       {{100.25f, 200.5f}, {200, 400}, {100, 200}, {100, 200}}},
      {"a page without /Type, one with /Kids, one named twice and a loop",
       tree_doc("<< /Type /Pages /Kids [3 0 R 4 0 R 2 0 R 3 0 R 5 0 R] /Count 99 >>",
                {"<< /Parent 2 0 R /MediaBox [0 0 100 100] >>",
                 "<< /Type /Page /Parent 2 0 R /Kids [3 0 R] /MediaBox [0 0 200 100] >>",
                 "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 100] /MediaBox [0 0 400 100] >>"}),
       {{100, 100}, {200, 100}, {100, 100}, {400, 100}}},
      {"indirect boxes and rotation",
       tree_doc(node, {"<< /Type /Page /Parent 2 0 R /MediaBox 4 0 R /CropBox [0 0 5 0 R 50] /Rotate 6 0 R >>",
                       "[0 0 300 200]", "100", "90"}),
       {{50, 100}}},
      {"/Parent other than the node that lists the page",
       tree_doc("<< /Type /Pages /Kids [4 0 R] /Count 1 /MediaBox [0 0 100 100] >>",
                {"<< /Type /Pages /Kids [] /Count 0 /MediaBox [0 0 300 200] /Rotate 90 >>",
                 "<< /Type /Page /Parent 3 0 R >>"}),
       {{200, 300}}},
      {"no /Parent", tree_doc("<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 10 10] >>",
                              {"<< /Type /Page /MediaBox [0 0 100 50] >>"}),
       {{100, 50}}},
      {"everything a page may hold besides",
       tree_doc(node, {"<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 4 0 R >> /ProcSet [/PDF /Text] "
                       "/X [1 2 3 0 R [<< /A (>> ]) /B <3E3E> >>] true false null] >> /Annots [4 0 R 4 0 R] "
                       "/Odd#20Name (a \\) string % not a comment) % a comment\n"
                       "/MediaBox [0 0 250 150] /Contents 4 0 R >>",
                       "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"}),
       {{250, 150}}},
      {"a page the xref misplaces", misplaced(tree_doc("<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",
                                                       {"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] >>",
                                                        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] >>"}),
                                              3, 4),
       {{100, 100}, {200, 100}}},
  };
  auto check = [](const std::string& what, const std::string& bytes,
                  const std::vector<std::pair<float, float>>& sizes) {
    expect_sizes_as_loaded(what, bytes);
    Opened full(bytes);
    ASSERT_NE(full.doc, nullptr) << what;
    const int n = FPDF_GetPageCount(full.doc);
    EXPECT_EQ(n, static_cast<int>(sizes.size())) << what;
    for (int i = 0; i < n && i < static_cast<int>(sizes.size()); ++i) {
      FPDF_PAGE page = FPDF_LoadPage(full.doc, i);
      ASSERT_NE(page, nullptr) << what << " page " << i;
      EXPECT_FLOAT_EQ(FPDF_GetPageWidthF(page), sizes[i].first) << what << " page " << i;
      EXPECT_FLOAT_EQ(FPDF_GetPageHeightF(page), sizes[i].second) << what << " page " << i;
      FPDF_ClosePage(page);
    }
  };
  for (const auto& c : cases) check(c.what, c.bytes, c.sizes);
  // The sound trees again with their pages in object streams.
  for (int i : {0, 1, 4, 7, 9}) {
    std::string in = temp_path("tree-plain.pdf"), out = temp_path("tree-objstm.pdf");
    write_file(in, cases[i].bytes);
    ASSERT_EQ(run("qpdf --object-streams=generate " + in + " " + out), 0) << cases[i].what;
    check(std::string(cases[i].what) + " (object streams)", read_file(out), cases[i].sizes);
  }
}

TEST_F(Hostile, PageSizesAtOpenEqualTheLoadedPagesOnEveryCorpusFile) {
  // The seeds of the fuzz targets are the shapes other writers and damage
  // produce: whatever each opens to, through a reader and from memory, every
  // page's size at open is its size loaded.
  const std::filesystem::path corpora = std::filesystem::path(VL_SOURCE_DIR) / "fuzz/corpus";
  int opened = 0;
  for (const char* target : {"pdf_differential", "pdf_parse", "pdfium_open", "pdfium_shown", "signatures_verify"}) {
    for (const auto& entry : std::filesystem::directory_iterator(corpora / target)) {
      const std::string what = entry.path().filename().string();
      const std::string bytes = read_file(entry.path().string());
      Opened through_reader(bytes);
      FPDF_DOCUMENT in_memory = FPDF_LoadMemDocument64(bytes.data(), bytes.size(), "");
      if (!through_reader.doc || !in_memory) {
        EXPECT_EQ(through_reader.doc == nullptr, in_memory == nullptr) << what;
        if (in_memory) FPDF_CloseDocument(in_memory);
        continue;
      }
      ++opened;
      const int n = FPDF_GetPageCount(through_reader.doc);
      EXPECT_EQ(FPDF_GetPageCount(in_memory), n) << what;
      for (FPDF_DOCUMENT doc : {through_reader.doc, in_memory}) {
        for (int i = 0; i < n; ++i) {
          FS_SIZEF size{};
          ASSERT_TRUE(FPDF_GetPageSizeByIndexF(doc, i, &size)) << what << " page " << i;
          FPDF_PAGE page = FPDF_LoadPage(doc, i);
          if (!page) continue;  // a page that does not load has its size all the same
          EXPECT_EQ(size.width, FPDF_GetPageWidthF(page)) << what << " page " << i;
          EXPECT_EQ(size.height, FPDF_GetPageHeightF(page)) << what << " page " << i;
          FPDF_ClosePage(page);
        }
      }
      FPDF_CloseDocument(in_memory);
    }
  }
  EXPECT_GT(opened, 50);
}

TEST_F(Hostile, PageSizesAtOpenReadEveryTokenAsTheLoadedPageDoes) {
  // Page dictionaries are scanned from the bytes at open, and whatever the
  // scan is not sure of is read again by the library's lexer: the sizes must
  // be those of the loaded pages whatever the tokens.
  const std::string nul("/MediaBox [0 0 300 200]\0/Rotate 90", 34);
  const std::vector<std::string> entries = {
      "/MediaBox [0 0 +300 -200]",
      "/MediaBox [0 0 300. .5]",
      "/MediaBox [-.5 0 595.2756 841.8898]",
      "/MediaBox [0 0 1234567890 200]",
      "/MediaBox [0 0 12345678901234567890 200]",
      "/MediaBox [0 0 1.2.3 200]",
      "/MediaBox [0 0 --300 200]",
      "/MediaBox [0 0 300 200-5]",
      "/MediaBox[0 0 300 200]/Rotate 90.4/UserUnit 1.5",
      "/MediaBox [0 0 300\f200] /Rotate\f90",
      nul,
      "/MediaBox [0 0 300 200] /Rotate 90%a comment\n",
      "/MediaBox [0 0 300 200] /X (a (nested) string) /Rotate 90",
      "/MediaBox [0 0 300 200] /X (\\() /Rotate 270",
      "/MediaBox [0 0 300 200] /X <41 4a\n43> /Y <> /Rotate 270",
      "/MediaBox [0 0 300 200] /Rot#61te 90",
      "/MediaBox [0 0 300 200] /" + std::string(300, 'R') + " 90 /Rotate 180",
      "\r\n/MediaBox\r[ 0 0 300 200 ]\t/Rotate\n-90 ",
      "/MediaBox [0 0 300 200] /CropBox [0 0 100.25 50.125] /Rotate -0.6",
  };
  std::vector<std::string> pages;
  std::string kids;
  for (size_t i = 0; i < entries.size(); ++i) {
    pages.push_back("<< /Type /Page /Parent 2 0 R " + entries[i] + " >>");
    kids += std::to_string(3 + i) + " 0 R ";
  }
  expect_sizes_as_loaded("odd tokens",
                         tree_doc("<< /Type /Pages /Kids [" + kids + "] /Count " +
                                      std::to_string(entries.size()) + " >>",
                                  pages));

  // Enough pages that many fall across the 64 KiB blocks the reader hands
  // over, one of them larger than a block, each of its own width.
  pages.clear();
  kids.clear();
  const int n = 600;
  for (int i = 0; i < n; ++i) {
    const std::string padding =
        i == 300 ? std::string(70000, ' ') : std::string(static_cast<size_t>(37 * i % 200), ' ');
    pages.push_back("<< /Type /Page /Parent 2 0 R /Resources << /ProcSet [/PDF /Text] /Pad (" + padding +
                    ") >> /MediaBox [0 0 " + std::to_string(100 + i) + ".5 200] >>");
    kids += std::to_string(3 + i) + " 0 R ";
  }
  const std::string many =
      tree_doc("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>", pages);
  expect_sizes_as_loaded("pages across blocks", many);
  Opened o(many);
  for (int i : {0, 299, 300, 301, n - 1}) {
    FS_SIZEF size{};
    ASSERT_TRUE(FPDF_GetPageSizeByIndexF(o.doc, i, &size));
    EXPECT_EQ(size.width, 100.5f + static_cast<float>(i)) << i;
  }
  // The same pages in object streams.
  const std::string in = temp_path("blocks-plain.pdf"), out = temp_path("blocks-objstm.pdf");
  write_file(in, many);
  ASSERT_EQ(run("qpdf --object-streams=generate " + in + " " + out), 0);
  expect_sizes_as_loaded("pages across blocks (object streams)", read_file(out));
}

TEST_F(Hostile, PageSizeFollowsARotatedPage) {
  // Once a page is loaded and turned, its size by index is the turned one.
  Opened o(tree_doc("<< /Type /Pages /Kids [3 0 R] /Count 1 >>", {kPage}));
  FS_SIZEF size{};
  ASSERT_TRUE(FPDF_GetPageSizeByIndexF(o.doc, 0, &size));
  EXPECT_EQ(size.width, 200);
  FPDF_PAGE page = FPDF_LoadPage(o.doc, 0);
  ASSERT_NE(page, nullptr);
  FPDFPage_SetRotation(page, 1);
  ASSERT_TRUE(FPDF_GetPageSizeByIndexF(o.doc, 0, &size));
  EXPECT_EQ(size.width, 100);
  EXPECT_EQ(size.height, 200);
  FPDF_ClosePage(page);
}

TEST_F(Hostile, SignatureFieldsSharedAtEveryLevelAreCountedOnce) {
  // 28 levels of fields that list the same kid twice, a signed leaf at the
  // bottom: a walk that remembers only its own path takes 2^28 steps.
  PdfBuilder b;
  b.add("<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [4 0 R 4 0 R] >> >>");
  b.add("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  b.add(kPage);
  for (int level = 0; level < 28; ++level) {
    int next = 5 + level;
    b.add("<< /T (f" + std::to_string(level) + ") /FT /Sig /Kids [" + std::to_string(next) +
          " 0 R " + std::to_string(next) + " 0 R] >>");
  }
  b.add("<< /T (leaf) /V << /Type /Sig >> >>");
  Opened o(b.finish(1));
  ASSERT_NE(o.doc, nullptr);
  EXPECT_EQ(FPDF_GetSignatureCount(o.doc), 1);
}

TEST_F(Hostile, SavingACopySurvivesReferenceLoops) {
  // A stream whose /Length is itself, and an unreachable object chain: the
  // copy is written, valid, and leaves the unreachable objects out.
  PdfBuilder b;
  b.add("<< /Type /Catalog /Pages 2 0 R >>");
  b.add("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  b.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R >>");
  b.add("<< /Length 4 0 R >>\nstream\n0 0 m 100 100 l S\nendstream");
  b.add("<< /Orphan 6 0 R >>");
  b.add("<< /Orphan 5 0 R /Marker (unreachable-marker) >>");
  Opened o(b.finish(1));
  ASSERT_NE(o.doc, nullptr);
  for (FPDF_DWORD flags : {FPDF_NO_INCREMENTAL, FPDF_REMOVE_SECURITY}) {
    bool ok = false;
    std::string copy = saved_copy(o.doc, flags, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(copy.find("unreachable-marker"), std::string::npos);
    std::string path = temp_path("loop-copy.pdf");
    write_file(path, copy);
    EXPECT_EQ(run("qpdf --check " + path + " >/dev/null 2>&1"), 0);
    Opened again(copy);
    EXPECT_EQ(FPDF_GetPageCount(again.doc), 1);
  }
}

// Transparency groups whose /CS is an object of its own: shared by a page
// and a form on another page, or reached from one page only. Whatever pages
// a save keeps, in whatever order or from how many sources, every reference
// it writes names an object it writes (a group once got a /CS naming none).
TEST_F(Hostile, TransparencyGroupColourSpacesStayWithTheirGroups) {
  PdfBuilder b;
  b.add("<< /Type /Catalog /Pages 2 0 R >>");
  b.add("<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 /MediaBox [0 0 200 100] >>");
  b.add("<< /Type /Page /Parent 2 0 R /Contents 6 0 R /Group << /S /Transparency /I true /CS 9 0 R >> >>");
  b.add("<< /Type /Page /Parent 2 0 R /Contents 7 0 R /Resources << /XObject << /Fm 11 0 R >> >> >>");
  b.add("<< /Type /Page /Parent 2 0 R /Contents 8 0 R /Group << /S /Transparency /CS 10 0 R >> >>");
  b.add_stream("", "1 0 0 rg 10 10 50 50 re f");
  b.add_stream("", "/Fm Do");
  b.add_stream("", "0 0 1 rg 10 10 80 50 re f");
  b.add("[/CalRGB << /WhitePoint [0.9505 1 1.089] >>]");
  b.add("[/CalRGB << /WhitePoint [0.9505 1 1.089] /Gamma [2.2 2.2 2.2] >>]");
  b.add_stream("/Type /XObject /Subtype /Form /BBox [0 0 200 100] /Group << /S /Transparency /CS 9 0 R >>",
               "0 1 0 rg 20 20 60 40 re f");
  const std::string source = b.finish(1);
  // Every "N G R" the file holds names an "N G obj" in it. mutool's plain
  // rewrite keeps a reference to nothing as written (qpdf writes null).
  auto dangling = [](const std::string& path) {
    const std::string plain = path + ".plain.pdf";
    if (run("mutool clean -d " + path + " " + plain + " 2>/dev/null") != 0) return std::string("<unreadable>");
    const std::string qdf = read_file(plain);
    std::set<std::string> defined, named;
    static const std::regex obj(R"((\d+ \d+) obj\b)"), ref(R"((\d+ \d+) R\b)");
    for (std::sregex_iterator i(qdf.begin(), qdf.end(), obj), e; i != e; ++i) defined.insert((*i)[1]);
    for (std::sregex_iterator i(qdf.begin(), qdf.end(), ref), e; i != e; ++i) named.insert((*i)[1]);
    std::string missing;
    for (const std::string& r : named)
      if (!defined.count(r)) missing += r + " R ";
    return missing;
  };
  struct Case {
    const char* what;
    std::vector<int> deleted;  // last first
    std::vector<int> order;    // after deleting; empty keeps it
    bool merged;               // the source's pages appended once more
    int pages;
    int spaces;  // colour space objects written
  } cases[] = {
      {"the page sharing its group's space deleted", {0}, {}, false, 2, 2},
      {"the last page alone", {1, 0}, {}, false, 1, 1},
      {"reordered", {}, {2, 0, 1}, false, 3, 2},
      {"merged with itself", {}, {}, true, 6, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Opened o(source);
    Opened other(source);
    ASSERT_TRUE(o.doc && other.doc);
    if (c.merged) {
      ASSERT_TRUE(FPDF_ImportPagesByIndex(o.doc, other.doc, nullptr, 0, 3));
    }
    for (int page : c.deleted) FPDFPage_Delete(o.doc, page);
    if (!c.order.empty()) {
      ASSERT_TRUE(FPDF_MovePages(o.doc, c.order.data(), static_cast<unsigned long>(c.order.size()), 0));
    }
    bool ok = false;
    const std::string out = temp_path("groups-saved.pdf");
    write_file(out, saved_copy(o.doc, FPDF_REMOVE_SECURITY, &ok));
    ASSERT_TRUE(ok);
    EXPECT_EQ(run("qpdf --check " + out + " >/dev/null 2>&1"), 0);
    EXPECT_EQ(run_output("qpdf --show-npages " + out), std::to_string(c.pages) + "\n");
    EXPECT_EQ(dangling(out), "");
    EXPECT_EQ(run_output("qpdf --qdf --object-streams=disable " + out + " - | grep -ac /CalRGB"),
              std::to_string(c.spaces) + "\n");
  }
}

TEST_F(Hostile, PruningAfterDeletionEndsOnLoops) {
  // Page 4 is deleted; every structure that leads to it also loops: an
  // outline whose /Next leads back, a name tree and a field tree that list
  // themselves, a structure element that is its own kid. The save ends, the
  // deleted page's content is gone and the kept page is whole.
  PdfBuilder b;
  b.add("<< /Type /Catalog /Pages 2 0 R /Outlines 6 0 R /Names << /Dests 9 0 R >> "
        "/AcroForm << /Fields [10 0 R] >> /StructTreeRoot 11 0 R >>");
  b.add("<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>");
  b.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 5 0 R >>");
  b.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 13 0 R >>");
  b.add("<< /Length 17 >>\nstream\n0 0 m 100 100 l S\nendstream");
  b.add("<< /Type /Outlines /First 7 0 R /Last 8 0 R /Count 2 >>");
  b.add("<< /Title (a) /Parent 6 0 R /Dest [4 0 R /Fit] /Next 8 0 R >>");
  b.add("<< /Title (b) /Parent 6 0 R /Dest [3 0 R /Fit] /Prev 7 0 R /Next 7 0 R /First 8 0 R >>");
  b.add("<< /Names [(x) [4 0 R /Fit]] /Kids [9 0 R] >>");
  b.add("<< /FT /Tx /T (f) /Kids [10 0 R 12 0 R] >>");
  b.add("<< /Type /StructTreeRoot /K 14 0 R >>");
  b.add("<< /Type /Annot /Subtype /Widget /Rect [0 0 1 1] /P 4 0 R /Parent 10 0 R >>");
  b.add("<< /Length 29 >>\nstream\n% deleted-page-marker\n0 0 m S\nendstream");
  b.add("<< /Type /StructElem /S /P /Pg 4 0 R /K [14 0 R 0] >>");
  Opened o(b.finish(1));
  ASSERT_NE(o.doc, nullptr);
  ASSERT_EQ(FPDF_GetPageCount(o.doc), 2);
  FPDFPage_Delete(o.doc, 1);
  EXPECT_EQ(FPDF_GetPageCount(o.doc), 1);
  bool ok = false;
  std::string copy = saved_copy(o.doc, FPDF_REMOVE_SECURITY, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(copy.find("deleted-page-marker"), std::string::npos);
  // The outline's count is its list's items once each (b, and a that b's
  // /Next still names), not a walk around the loop.
  // (The save numbers objects anew: b is the outline's first and last item.)
  EXPECT_TRUE(std::regex_search(copy, std::regex(R"(/Type /Outlines /First (\d+) 0 R /Last \1 0 R /Count 2 >>)")))
      << copy.substr(std::min(copy.size(), copy.find("/Type /Outlines")), 60);
  Opened again(copy);
  ASSERT_NE(again.doc, nullptr);
  EXPECT_EQ(FPDF_GetPageCount(again.doc), 1);
  FPDF_PAGE page = FPDF_LoadPage(again.doc, 0);
  EXPECT_NE(page, nullptr);
  if (page) FPDF_ClosePage(page);
}

TEST_F(Hostile, EmptyOwnerPasswordOfAes256OpensTheFile) {
  std::string plain = make_doc({{"BT /F1 12 Tf 10 50 Td (Secret words) Tj ET", ""}});
  std::string in = temp_path("r6-plain.pdf"), out = temp_path("r6-owner-empty.pdf");
  write_file(in, plain);
  ASSERT_EQ(run("qpdf --encrypt secret '' 256 --allow-insecure -- " + in + " " + out), 0);
  std::string locked = read_file(out);
  struct Case {
    const char* password;
    unsigned long error;
  } cases[] = {{"", FPDF_ERR_SUCCESS}, {"secret", FPDF_ERR_SUCCESS}, {"wrong", FPDF_ERR_PASSWORD}};
  for (const auto& c : cases) {
    Opened o(locked, c.password);
    EXPECT_EQ(o.error, c.error) << c.password;
    if (!o.doc) continue;
    EXPECT_EQ(FPDF_GetSecurityHandlerRevision(o.doc), 6);
    // The key is right: the text decrypts.
    EXPECT_NE(page_text_of(o.doc, 0).find("Secret words"), std::string::npos) << c.password;
  }
  // The empty owner password is the owner's: every permission.
  Opened owner(locked, "");
  EXPECT_EQ(FPDF_GetDocPermissions(owner.doc), 0xFFFFFFFFul);
}

TEST_F(Hostile, AnUnreadableEncryptionDictionaryIsDamage) {
  std::string good = tree_doc("<< /Type /Pages /Kids [3 0 R] /Count 1 >>", {kPage});
  auto with = [&](const std::string& entry) {
    std::string bytes = good;
    bytes.insert(bytes.rfind(">>\nstartxref"), entry + " /ID [<0011> <0011>] ");
    return bytes;
  };
  struct Case {
    const char* what;
    std::string bytes;
    unsigned long error;
  } cases[] = {
      {"empty dictionary", with("/Encrypt << >>"), FPDF_ERR_FORMAT},
      {"standard handler without its keys", with("/Encrypt << /Filter /Standard /V 2 /R 3 /Length 128 /P -4 >>"), FPDF_ERR_FORMAT},
      {"a handler we do not know", with("/Encrypt << /Filter /Acme.Secure /V 4 /R 4 >>"), FPDF_ERR_SECURITY},
      {"a revision we do not know", with("/Encrypt << /Filter /Standard /V 1 /R 9 /O <00> /U <00> /P -4 >>"), FPDF_ERR_SECURITY},
      {"a dangling reference", with("/Encrypt 99 0 R"), FPDF_ERR_SUCCESS},
  };
  for (const auto& c : cases) {
    Opened o(c.bytes);
    EXPECT_EQ(o.error, c.error) << c.what;
  }
  // An object that is there but reads as no dictionary: never read as if
  // the file had no protection (its ciphertext taken for its content).
  for (const char* body : {"<< /Filter /Standard /V 2 /R 3 (never >>", "12"}) {
    PdfBuilder b;
    b.add("<< /Type /Catalog /Pages 2 0 R >>");
    b.add("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.add(kPage);
    b.add(body);
    Opened o(b.finish(1, "/Encrypt 4 0 R /ID [<0011> <0011>]"));
    EXPECT_EQ(o.error, FPDF_ERR_FORMAT) << body;
  }
}

TEST_F(Hostile, PrevChainThatLoopsStillOpens) {
  // An update whose /Prev names the original section, and an original whose
  // /Prev names the update.
  PdfBuilder b;
  b.add("<< /Type /Catalog /Pages 2 0 R >>");
  b.add("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  b.add(kPage);
  const std::string placeholder = "/Prev 0000000000";
  std::string bytes = b.finish(1, placeholder);
  const size_t first_xref = bytes.rfind("xref\n0 ");
  const size_t obj_at = bytes.size();
  bytes += "4 0 obj\n<< /Marker true >>\nendobj\n";
  const size_t second_xref = bytes.size();
  char entry[32], prev[32];
  snprintf(entry, sizeof entry, "%010zu 00000 n \n", obj_at);
  bytes += "xref\n4 1\n" + std::string(entry) + "trailer\n<< /Size 5 /Root 1 0 R /Prev " +
           std::to_string(first_xref) + " >>\nstartxref\n" + std::to_string(second_xref) +
           "\n%%EOF\n";
  snprintf(prev, sizeof prev, "/Prev %010zu", second_xref);
  bytes.replace(bytes.find(placeholder), placeholder.size(), prev);
  Opened o(bytes);
  ASSERT_NE(o.doc, nullptr);
  EXPECT_EQ(FPDF_GetPageCount(o.doc), 1);
  FPDF_PAGE page = FPDF_LoadPage(o.doc, 0);
  EXPECT_NE(page, nullptr);
  if (page) FPDF_ClosePage(page);
}

// An update whose cross-reference stream has the number that its own rows
// give to a member of the update's object stream: the page-tree node holding
// the last two of 30 pages. Other readers follow the row; so does the library.
TEST_F(Hostile, AnObjectNumberSharedByTheXrefStreamAndAnObjectStreamMember) {
  PdfBuilder b;
  b.add("<< /Type /Catalog /Pages 2 0 R >>");
  const int root = b.add("");
  const int first_node = b.add("");
  const int font = b.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  std::vector<int> pages;
  for (int i = 0; i < 30; ++i) {
    char word[16];
    snprintf(word, sizeof word, "Word%02dX", i);
    const int content = b.add_stream("", std::string("BT /F1 12 Tf 20 50 Td (") + word + ") Tj ET");
    pages.push_back(b.add("<< /Type /Page /Parent " + std::to_string(i < 28 ? first_node : root) +
                          " 0 R /MediaBox [0 0 200 100] /Contents " + std::to_string(content) +
                          " 0 R /Resources << /Font << /F1 " + std::to_string(font) + " 0 R >> >> >>"));
  }
  std::string kids;
  for (int i = 0; i < 28; ++i) kids += std::to_string(pages[i]) + " 0 R ";
  b.set(first_node, "<< /Type /Pages /Parent 2 0 R /Kids [" + kids + "] /Count 28 >>");
  b.set(root, "<< /Type /Pages /Kids [" + kids + std::to_string(pages[28]) + " 0 R " + std::to_string(pages[29]) +
                  " 0 R] /Count 30 >>");
  std::string bytes = b.finish(1);
  const int size = static_cast<int>(pages.back()) + 1;
  const size_t first_xref = bytes.rfind("xref\n0 ");
  // The update: the root gets two kids, the first node and node X (the
  // last two pages), both in object stream S; X is also the number of the
  // update's cross-reference stream.
  const int stm = size, x = size + 1;
  const std::string member_root = "<< /Type /Pages /Kids [" + std::to_string(first_node) + " 0 R " + std::to_string(x) +
                                  " 0 R] /Count 30 >>";
  const std::string member_x = "<< /Type /Pages /Parent 2 0 R /Kids [" + std::to_string(pages[28]) + " 0 R " +
                               std::to_string(pages[29]) + " 0 R] /Count 2 >>";
  const std::string header = "2 0 " + std::to_string(x) + " " + std::to_string(member_root.size() + 1) + " ";
  const std::string body = header + member_root + "\n" + member_x;
  const size_t stm_at = bytes.size();
  bytes += std::to_string(stm) + " 0 obj\n<< /Type /ObjStm /N 2 /First " + std::to_string(header.size()) +
           " /Length " + std::to_string(body.size()) + " >>\nstream\n" + body + "\nendstream\nendobj\n";
  const size_t xref_at = bytes.size();
  auto row = [](int type, uint64_t f2, int f3) {
    std::string r(1, static_cast<char>(type));
    for (int k = 3; k >= 0; --k) r += static_cast<char>((f2 >> (8 * k)) & 0xFF);
    return r + static_cast<char>(f3);
  };
  const std::string rows = row(2, stm, 0) + row(1, stm_at, 0) + row(2, stm, 1);
  bytes += std::to_string(x) + " 0 obj\n<< /Type /XRef /Size " + std::to_string(x + 1) + " /Index [2 1 " +
           std::to_string(stm) + " 2] /W [1 4 1] /Root 1 0 R /Prev " + std::to_string(first_xref) + " /Length " +
           std::to_string(rows.size()) + " >>\nstream\n" + rows + "\nendstream\nendobj\nstartxref\n" +
           std::to_string(xref_at) + "\n%%EOF\n";
  const std::string path = temp_path("xref-member.pdf");
  write_file(path, bytes);
  EXPECT_NE(run_output("pdfinfo " + path).find("Pages:           30"), std::string::npos);

  Opened o(bytes);
  ASSERT_NE(o.doc, nullptr);
  ASSERT_EQ(FPDF_GetPageCount(o.doc), 30);
  EXPECT_EQ(page_text_of(o.doc, 29), "Word29X");
  // Saved with a page removed, the copy holds the other 29 for every reader.
  FPDFPage_Delete(o.doc, 0);
  bool ok = false;
  const std::string copy = saved_copy(o.doc, FPDF_REMOVE_SECURITY, &ok);
  ASSERT_TRUE(ok);
  const std::string out = temp_path("xref-member-saved.pdf");
  write_file(out, copy);
  EXPECT_EQ(run("qpdf --check " + out + " >/dev/null"), 0);
  EXPECT_EQ(run_output("qpdf --show-npages " + out), "29\n");
  EXPECT_EQ(run_output("pdftotext -f 29 -l 29 " + out + " -"), "Word29X\n\n\f");
}

// A number token longer than MuPDF's lexer keeps splits into stray tokens
// and takes its object with it; other readers find the page. The pages are
// shown from the object model's table, and a save, written from the file
// itself, keeps the number as the file has it.
TEST_F(Hostile, AnOverlongNumberTokenLosesNoPage) {
  const std::string digits(65537, '1');
  struct Case {
    const char* what;
    std::string page_extra;
  } cases[] = {
      {"an integer", " /Big " + digits},
      {"a real in an array", " /Big [0 -" + digits + ".5]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PdfBuilder b;
    b.add("<< /Type /Catalog /Pages 2 0 R >>");
    b.add("<< /Type /Pages /Kids [5 0 R] /Count 1 >>");
    b.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    b.add_stream("", "BT /F1 12 Tf 20 50 Td (Kept) Tj ET");
    b.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Resources << /Font << /F1 3 0 R >> >> "
          "/Contents 4 0 R" + c.page_extra + " >>");
    const std::string bytes = b.finish(1);
    const std::string path = temp_path("long-number.pdf");
    write_file(path, bytes);
    ASSERT_EQ(run_output("qpdf --show-npages " + path), "1\n");

    Opened o(bytes);
    ASSERT_NE(o.doc, nullptr);
    ASSERT_EQ(FPDF_GetPageCount(o.doc), 1);
    EXPECT_EQ(page_text_of(o.doc, 0), "Kept");
    bool ok = false;
    const std::string copy = saved_copy(o.doc, FPDF_REMOVE_SECURITY, &ok);
    ASSERT_TRUE(ok);
    const std::string out = temp_path("long-number-saved.pdf");
    write_file(out, copy);
    EXPECT_EQ(run_output("qpdf --show-npages " + out), "1\n");
    EXPECT_EQ(run_output("pdftotext " + out + " -"), "Kept\n\n\f");
    EXPECT_NE(copy.find(digits), std::string::npos);
  }
}

TEST_F(Hostile, VersionAndPageSizeFacts) {
  std::string plain = tree_doc("<< /Type /Pages /Kids [3 0 R] /Count 1 >>", {kPage});
  auto catalog_version = [&](const std::string& header, const std::string& version) {
    std::string bytes = plain;
    bytes.replace(0, 8, header);
    std::string cat = "<< /Type /Catalog /Pages 2 0 R >>";
    bytes.replace(bytes.find(cat), cat.size(), "<< /Type /Catalog /Pages 2 0 R /Version /" + version + "   >>");
    return bytes;
  };
  struct VersionCase {
    const char* what;
    std::string bytes;
    int version;
  } versions[] = {
      {"bytes before a 2.0 header", "Received: by mail\r\n\r\n" + plain.substr(0, 5) + "2.0" + plain.substr(8), 20},
      {"bytes before a 1.1 header", "\xEF\xBB\xBF" + plain.substr(0, 5) + "1.1" + plain.substr(8), 11},
      {"catalogue lower than the header", catalog_version("%PDF-1.6", "1.4"), 16},
      {"catalogue higher than the header", catalog_version("%PDF-1.4", "1.7"), 17},
  };
  for (const auto& c : versions) {
    Opened o(c.bytes);
    ASSERT_NE(o.doc, nullptr) << c.what;
    int v = 0;
    EXPECT_TRUE(FPDF_GetFileVersion(o.doc, &v)) << c.what;
    EXPECT_EQ(v, c.version) << c.what;
  }
  struct SizeCase {
    const char* boxes;
    float width, height;
  } sizes[] = {
      {"/MediaBox [0 0 200 300] /CropBox [500 500 600 600]", 200, 300},  // outside: the media box
      {"/MediaBox [0 0 200 300] /CropBox [100 100 600 600]", 100, 200},  // the intersection
      {"/MediaBox [0 0 200 300] /CropBox [100 100 600 600] /Rotate 90", 200, 100},
  };
  for (const auto& c : sizes) {
    Opened o(tree_doc("<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                      {std::string("<< /Type /Page /Parent 2 0 R ") + c.boxes + " >>"}));
    FS_SIZEF size{};
    ASSERT_TRUE(FPDF_GetPageSizeByIndexF(o.doc, 0, &size)) << c.boxes;
    EXPECT_EQ(size.width, c.width) << c.boxes;
    EXPECT_EQ(size.height, c.height) << c.boxes;
    FPDF_PAGE page = FPDF_LoadPage(o.doc, 0);
    EXPECT_EQ(FPDF_GetPageWidthF(page), c.width) << c.boxes;
    FPDF_ClosePage(page);
  }
}

TEST_F(Hostile, ACropBoxOutsideTheMediaBoxDrawsTheMediaBox) {
  // A filled square in the middle of the media box shows in the middle of
  // the render.
  Opened o(tree_doc("<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                    {"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /CropBox [500 500 600 600] "
                     "/Contents 4 0 R >>",
                     "<< /Length 21 >>\nstream\n40 40 20 20 re f\n    \nendstream"}));
  FPDF_PAGE page = FPDF_LoadPage(o.doc, 0);
  ASSERT_NE(page, nullptr);
  auto px = render(page, 100, 100, 0, 0, 100, 100, 0, FPDF_REVERSE_BYTE_ORDER);
  EXPECT_LT(px[(50 * 100 + 50) * 4], 64);   // the middle is black
  EXPECT_GT(px[(5 * 100 + 5) * 4], 192);    // a corner is white
  FPDF_ClosePage(page);
}

// A page whose drawing takes a while: one form of many lines drawn many times.
std::string heavy_doc(int lines, int uses) {
  std::string form;
  for (int i = 0; i < lines; ++i) form += "0 " + std::to_string(i % 100) + " m 100 0 l S\n";
  std::string content;
  for (int i = 0; i < uses; ++i) content += "/X Do\n";
  PdfBuilder b;
  b.add("<< /Type /Catalog /Pages 2 0 R >>");
  b.add("<< /Type /Pages /Kids [3 0 R 6 0 R] /Count 2 >>");
  b.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Resources << /XObject << /X 5 0 R >> >> /Contents 4 0 R >>");
  b.add_stream("", content);
  b.add_stream("/Type /XObject /Subtype /Form /BBox [0 0 100 100]", form);
  b.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Contents 7 0 R >>");
  b.add_stream("", "10 10 80 80 re f");
  return b.finish(1);
}

// A page of one JBIG2 image of 20,000 x 20,000 pixels (50 MB to decode)
// in a few bytes: the decoder takes the page size on trust.
std::string memory_bomb_doc() {
  auto be32 = [](uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  std::string jbig2 = be32(0) + std::string("\x30\x00\x01", 3) + be32(19) + be32(20000) +
                      be32(20000) + be32(0) + be32(0) + std::string(3, '\0') +  // page information
                      be32(1) + std::string("\x31\x00\x01", 3) + be32(0);      // end of page
  PdfBuilder b;
  b.add("<< /Type /Catalog /Pages 2 0 R >>");
  b.add("<< /Type /Pages /Kids [3 0 R 6 0 R] /Count 2 >>");
  b.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Resources << /XObject << /I 5 0 R >> >> /Contents 4 0 R >>");
  b.add_stream("", "q 100 0 0 100 0 0 cm /I Do Q");
  b.add_stream("/Type /XObject /Subtype /Image /Width 20000 /Height 20000 /ColorSpace /DeviceGray "
               "/BitsPerComponent 1 /Filter /JBIG2Decode",
               jbig2);
  b.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Contents 7 0 R >>");
  b.add_stream("", "10 10 80 80 re f");
  return b.finish(1);
}

struct Pause : IFSDK_PAUSE {
  std::atomic<bool> stop{false};
  std::atomic<int> asked{0};
  static FPDF_BOOL need(IFSDK_PAUSE* self) {
    auto* p = static_cast<Pause*>(self);
    p->asked++;
    return p->stop.load() ? 1 : 0;
  }
  Pause() {
    version = 1;
    NeedToPauseNow = need;
    user = nullptr;
  }
};

int render_status(FPDF_DOCUMENT doc, int index, IFSDK_PAUSE* pause, int size = 200) {
  FPDF_PAGE page = FPDF_LoadPage(doc, index);
  if (!page) return -1;
  FPDF_BITMAP bitmap = FPDFBitmap_CreateEx(size, size, FPDFBitmap_BGRA, nullptr, 0);
  FPDFBitmap_FillRect(bitmap, 0, 0, size, size, 0xFFFFFFFF);
  int status = FPDF_RenderPageBitmap_Start(bitmap, page, 0, 0, size, size, 0, FPDF_ANNOT, pause);
  FPDF_RenderPage_Close(page);
  FPDFBitmap_Destroy(bitmap);
  FPDF_ClosePage(page);
  return status;
}

TEST_F(Hostile, ARenderCanBeStoppedAndTellsHowItEnded) {
  Opened o(heavy_doc(2000, 2000));
  ASSERT_NE(o.doc, nullptr);
  Pause go;
  EXPECT_EQ(render_status(o.doc, 1, &go), FPDF_RENDER_DONE);
  EXPECT_EQ(render_status(o.doc, 1, nullptr), FPDF_RENDER_DONE);
  Pause stop;
  stop.stop = true;
  // Four million lines: stopped long before they are all drawn.
  EXPECT_EQ(render_status(o.doc, 0, &stop, 1000), FPDF_RENDER_TOBECONTINUED);
  EXPECT_GT(stop.asked.load(), 0);
  // The document goes on serving.
  EXPECT_EQ(render_status(o.doc, 1, &go), FPDF_RENDER_DONE);
}

// Stopped work reads no more of the file, even inside one token (a 4 MiB
// comment line: 64 of the reader's blocks, which MuPDF skips in one go, as
// it reads a string or an inline image's data whole); the document reads on
// afterwards and the page draws as a fresh document draws it.
TEST_F(Hostile, StoppedWorkReadsNoMoreOfTheFile) {
  PdfBuilder b;
  b.add("<< /Type /Catalog /Pages 2 0 R >>");
  b.add("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  b.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Contents 4 0 R >>");
  b.add_stream("", "%" + std::string(4u << 20, 'x') + "\n1 0 0 rg 20 20 60 60 re f\n");
  const std::string bytes = b.finish(1);
  struct Reader {
    const std::string* bytes = nullptr;
    Pause* pause = nullptr;
    int reads = 0;
    int stop_after = -1;    // the read at which the render is stopped
    int after_stop = 0;     // reads once the stop was seen
  };
  Pause pause;
  Reader reader{&bytes, &pause};
  FPDF_FILEACCESS access{};
  access.m_FileLen = static_cast<unsigned long>(bytes.size());
  access.m_Param = &reader;
  access.m_GetBlock = [](void* param, unsigned long pos, unsigned char* buf, unsigned long size) -> int {
    auto* r = static_cast<Reader*>(param);
    if (r->pause->stop) ++r->after_stop;
    if (++r->reads == r->stop_after) {
      // The watcher has answered the stop once it has asked twice since.
      const int asked = r->pause->asked;
      r->pause->stop = true;
      while (r->pause->asked < asked + 2) std::this_thread::yield();
    }
    memcpy(buf, r->bytes->data() + pos, size);
    return 1;
  };
  FPDF_DOCUMENT doc = FPDF_LoadCustomDocument(&access, "");
  ASSERT_NE(doc, nullptr);
  FPDF_PAGE page = FPDF_LoadPage(doc, 0);
  ASSERT_NE(page, nullptr);
  reader.stop_after = reader.reads + 3;
  FPDF_BITMAP bitmap = FPDFBitmap_CreateEx(100, 100, FPDFBitmap_BGRA, nullptr, 0);
  FPDFBitmap_FillRect(bitmap, 0, 0, 100, 100, 0xFFFFFFFF);
  EXPECT_EQ(FPDF_RenderPageBitmap_Start(bitmap, page, 0, 0, 100, 100, 0, 0, &pause), FPDF_RENDER_TOBECONTINUED);
  FPDF_RenderPage_Close(page);
  FPDFBitmap_Destroy(bitmap);
  ASSERT_TRUE(pause.stop) << "the render ended before the comment was read";
  EXPECT_EQ(reader.after_stop, 0) << "of " << bytes.size() / 65536 << " blocks";

  pause.stop = false;
  reader.stop_after = -1;
  const auto drawn = render(page, 100, 100, 0, 0, 100, 100, 0, 0);
  FPDF_ClosePage(page);
  Opened fresh(bytes);
  FPDF_PAGE fresh_page = FPDF_LoadPage(fresh.doc, 0);
  EXPECT_TRUE(drawn == render(fresh_page, 100, 100, 0, 0, 100, 100, 0, 0));
  EXPECT_EQ(drawn[4 * (50 * 100 + 50) + 2], 0xFF);  // red inside the square
  EXPECT_EQ(drawn[4 * (50 * 100 + 50) + 1], 0x00);
  FPDF_ClosePage(fresh_page);
  FPDF_CloseDocument(doc);
}

TEST_F(Hostile, APageNeedingTooMuchMemoryFailsAndTheDocumentStays) {
  Opened o(memory_bomb_doc());
  ASSERT_NE(o.doc, nullptr);
  // Within the default budget the page draws; within 16 MiB it cannot.
  EXPECT_EQ(render_status(o.doc, 0, nullptr), FPDF_RENDER_DONE);
  setenv("VL_PDFIUM_PAGE_MEMORY_MIB", "16", 1);
  Opened again(memory_bomb_doc());
  EXPECT_EQ(render_status(again.doc, 0, nullptr), FPDF_RENDER_FAILED);
  unsetenv("VL_PDFIUM_PAGE_MEMORY_MIB");
  EXPECT_EQ(render_status(again.doc, 1, nullptr), FPDF_RENDER_DONE);
  // The plain render call draws what it can and returns.
  FPDF_PAGE page = FPDF_LoadPage(again.doc, 0);
  auto px = render(page, 50, 50, 0, 0, 50, 50, 0, 0);
  EXPECT_EQ(px.size(), 50u * 50u * 4u);
  FPDF_ClosePage(page);
}

// ------------------------------------------------------------ functions

// A PostScript function of about `ops` operations taking `inputs` values
// to three.
std::string postscript_code(long ops, int inputs) {
  std::string code = "{ ";
  for (int i = 1; i < inputs; ++i) code += "pop ";
  for (long i = 0; i < ops / 2; ++i) code += "dup pop ";
  return code + "dup dup }";
}

// Every place a page has MuPDF evaluate a function: shadings of each kind
// (sampled as they are loaded), a stitching function, a shading pattern, a
// mesh, and a Separation colour space's tint transform for colours set
// one after another.
enum class FunctionUse { axial, radial, function_based, stitching, pattern, mesh, tint };

// A page that evaluates one PostScript function of `ops` operations, shared
// by `shadings` uses of `use`.
std::string function_page(FunctionUse use, long ops, int shadings = 1) {
  PdfBuilder b;
  b.add("<< /Type /Catalog /Pages 2 0 R >>");
  b.add("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  b.add("");  // the page, below
  const int inputs = use == FunctionUse::function_based ? 2 : 1;
  const std::string domain = inputs == 2 ? "[0 1 0 1]" : "[0 1]";
  const int fn = b.add_stream("/FunctionType 4 /Domain " + domain + " /Range [0 1 0 1 0 1]",
                              postscript_code(ops, inputs));
  std::string function = std::to_string(fn) + " 0 R";
  if (use == FunctionUse::stitching)
    function = "<< /FunctionType 3 /Domain [0 1] /Functions [" + function + " " + function +
               "] /Bounds [0.5] /Encode [0 1 0 1] >>";
  std::string resources, content;
  if (use == FunctionUse::tint) {
    resources = "/ColorSpace << /S [/Separation /Spot /DeviceRGB " + function + "] >>";
    content = "/S cs\n";
    for (int i = 0; i < 256 * shadings; ++i)
      content += std::to_string((i % 256) / 255.0).substr(0, 6) + " scn " + std::to_string(i % 100) + " 10 5 5 re f\n";
  } else {
    std::string dict;
    switch (use) {
      case FunctionUse::radial:
        dict = "<< /ShadingType 3 /ColorSpace /DeviceRGB /Coords [100 100 0 100 100 90] /Function " + function + " >>";
        break;
      case FunctionUse::function_based:
        dict = "<< /ShadingType 1 /ColorSpace /DeviceRGB /Matrix [200 0 0 200 0 0] /Function " + function + " >>";
        break;
      case FunctionUse::mesh: {
        const std::string triangle("\0\0\0\0\0\xff\0\xff\0\xff\0\xff", 12);  // flag, x, y, t at 8 bits each
        dict = std::to_string(b.add_stream("/ShadingType 4 /ColorSpace /DeviceRGB /BitsPerCoordinate 8 "
                                           "/BitsPerComponent 8 /BitsPerFlag 8 /Decode [0 200 0 200 0 1] "
                                           "/Function " + function,
                                           triangle)) +
               " 0 R";
        break;
      }
      default:
        dict = "<< /ShadingType 2 /ColorSpace /DeviceRGB /Coords [0 0 200 200] /Extend [true true] /Function " +
               function + " >>";
    }
    std::string names;
    for (int i = 0; i < shadings; ++i) {
      // Each its own object: the store keeps one shading, not its function.
      const std::string shading = dict.back() == 'R' ? dict : std::to_string(b.add(dict)) + " 0 R";
      if (use == FunctionUse::pattern) {
        names += "/P" + std::to_string(i) + " << /PatternType 2 /Shading " + shading + " >> ";
        content += "/Pattern cs /P" + std::to_string(i) + " scn 0 0 200 200 re f\n";
      } else {
        names += "/Sh" + std::to_string(i) + " " + shading + " ";
        content += "/Sh" + std::to_string(i) + " sh\n";
      }
    }
    resources = use == FunctionUse::pattern ? "/Pattern << " + names + ">>" : "/Shading << " + names + ">>";
  }
  content += "BT /F1 12 Tf 10 150 Td (shade) Tj ET\n";
  const int font = b.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  const int contents = b.add_stream("", content);
  b.set(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Resources << " + resources + " /Font << /F1 " +
               std::to_string(font) + " 0 R >> >> /Contents " + std::to_string(contents) + " 0 R >>");
  return b.finish(1);
}

struct BoundLowered {
  explicit BoundLowered(long tokens) { setenv("VL_PDFIUM_CONTENT_TOKENS", std::to_string(tokens).c_str(), 1); }
  ~BoundLowered() { unsetenv("VL_PDFIUM_CONTENT_TOKENS"); }
};

// Function evaluations count against the page's content bound like the
// tokens they stand for: each use of a function, within the bound, draws
// and reads as before; the same page whose function costs more than the
// bound over its evaluations is damaged to render and text alike (before,
// every such page was drawn after all its evaluations, minutes of them at
// full size).
TEST_F(Hostile, FunctionEvaluationsCountAgainstTheContentBound) {
  const BoundLowered bound(1 << 20);
  const struct {
    FunctionUse use;
    const char* name;
  } uses[] = {{FunctionUse::axial, "axial"},       {FunctionUse::radial, "radial"},
              {FunctionUse::function_based, "function-based"}, {FunctionUse::stitching, "stitching"},
              {FunctionUse::pattern, "shading pattern"},      {FunctionUse::mesh, "mesh"},
              {FunctionUse::tint, "tint transform"}};
  for (const auto& u : uses) {
    for (long ops : {16L, 1L << 16}) {
      SCOPED_TRACE(std::string(u.name) + ", " + std::to_string(ops) + " operations");
      Opened o(function_page(u.use, ops, 4));
      ASSERT_NE(o.doc, nullptr);
      const bool within = ops == 16;
      EXPECT_EQ(render_status(o.doc, 0, nullptr), within ? FPDF_RENDER_DONE : FPDF_RENDER_FAILED);
      // Text converts no colour: a tint transform costs it nothing.
      EXPECT_EQ(page_text_of(o.doc, 0), within || u.use == FunctionUse::tint ? "shade" : "<no text>");
      if (!within) continue;
      // Drawn from the function's colours, not left white.
      FPDF_PAGE page = FPDF_LoadPage(o.doc, 0);
      const auto px = render(page, 200, 200, 0, 0, 200, 200, 0, 0);
      FPDF_ClosePage(page);
      EXPECT_TRUE(std::any_of(px.begin(), px.end(), [](uint8_t v) { return v < 200; }));
    }
  }
}

// A function longer than one evaluation may cost (what a cancel may wait
// for) is never evaluated; a page of eight shadings sharing a function of nearly that many operations (2,048
// evaluations, minutes of work) answers a stop at once, and the document
// serves on.
TEST_F(Hostile, APageOfLongFunctionsAnswersItsStop) {
  Opened past(function_page(FunctionUse::axial, 3L << 20));
  ASSERT_NE(past.doc, nullptr);
  EXPECT_EQ(render_status(past.doc, 0, nullptr), FPDF_RENDER_FAILED);

  Opened o(function_page(FunctionUse::axial, (1L << 20) - 64, 8));
  ASSERT_NE(o.doc, nullptr);
  Pause stop;
  stop.stop = true;
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(render_status(o.doc, 0, &stop), FPDF_RENDER_TOBECONTINUED);
  // Only a failsafe: the full work takes minutes, one evaluation tens of
  // milliseconds.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
  EXPECT_GT(stop.asked.load(), 0);
  // Left to run, it ends at the bound.
  EXPECT_EQ(render_status(o.doc, 0, nullptr), FPDF_RENDER_FAILED);
  EXPECT_EQ(page_text_of(o.doc, 0), "<no text>");
}

// A page filled with a tiling pattern of a half-point square at the given
// step.
std::string tiled_page(const std::string& step) {
  PdfBuilder b;
  b.add("<< /Type /Catalog /Pages 2 0 R >>");
  b.add("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  b.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Resources << /Pattern << /P 5 0 R >> >> "
        "/Contents 4 0 R >>");
  b.add_stream("", "/Pattern cs /P scn 0 0 200 200 re f");
  b.add_stream("/Type /Pattern /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 1 1] /XStep " + step +
                   " /YStep " + step,
               "0 0 0.5 0.5 re f");
  return b.finish(1);
}

// The places a tiling pattern's cell is painted count against the bound:
// steps of a point draw (40,000 places), steps of a ten-thousandth of one
// (four hundred billion, which drew for ever) end at once as damaged.
TEST_F(Hostile, ATilingPatternsPlacesCountAgainstTheContentBound) {
  Opened fine(tiled_page("1"));
  EXPECT_EQ(render_status(fine.doc, 0, nullptr), FPDF_RENDER_DONE);
  FPDF_PAGE page = FPDF_LoadPage(fine.doc, 0);
  const auto px = render(page, 200, 200, 0, 0, 200, 200, 0, 0);
  FPDF_ClosePage(page);
  // A quarter of each pixel painted: grey, not white.
  EXPECT_TRUE(std::any_of(px.begin(), px.end(), [](uint8_t v) { return v < 240; }));
  Opened tiny(tiled_page("0.0001"));
  EXPECT_EQ(render_status(tiny.doc, 0, nullptr), FPDF_RENDER_FAILED);
  EXPECT_EQ(page_text_of(tiny.doc, 0), "<no text>");
}

// `count` pages, each its own object, under one page tree.
std::string pages_each_its_own_object(int count) {
  PdfBuilder b;
  b.add("<< /Type /Catalog /Pages 2 0 R >>");
  b.add("");
  std::string kids;
  for (int i = 0; i < count; ++i) {
    int page = b.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] >>");
    kids += std::to_string(page) + " 0 R ";
  }
  b.set(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(count) + " >>");
  return b.finish(1);
}

// The caller's block reader over `bytes`, counting what it is asked for.
struct CountingReader {
  const std::string& bytes;
  int calls = 0;
  uint64_t read = 0;
  FPDF_FILEACCESS access{};
  explicit CountingReader(const std::string& data) : bytes(data) {
    access.m_FileLen = static_cast<unsigned long>(bytes.size());
    access.m_Param = this;
    access.m_GetBlock = [](void* param, unsigned long pos, unsigned char* buf, unsigned long size) -> int {
      auto* r = static_cast<CountingReader*>(param);
      ++r->calls;
      r->read += size;
      memcpy(buf, r->bytes.data() + pos, size);
      return 1;
    };
  }
  CountingReader(const CountingReader&) = delete;
  CountingReader& operator=(const CountingReader&) = delete;
};

TEST_F(Hostile, OpeningReadsEachBlockOfTheFileAboutOnce) {
  // 3,000 pages, each its own object: the reader used to be asked for a
  // block at every object it seeked to.
  const std::string bytes = pages_each_its_own_object(3000);
  CountingReader counter(bytes);
  FPDF_DOCUMENT doc = FPDF_LoadCustomDocument(&counter.access, "");
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(FPDF_GetPageCount(doc), 3000);
  for (int i = 0; i < 3000; ++i) {
    FS_SIZEF size{};
    FPDF_GetPageSizeByIndexF(doc, i, &size);
  }
  const int blocks = static_cast<int>(bytes.size() / 65536) + 1;
  EXPECT_LE(counter.calls, 4 * blocks + 8) << bytes.size() << " bytes";
  FPDF_CloseDocument(doc);
}

TEST_F(Hostile, SavingAFileWithoutEndobjReadsItAFewTimes) {
  // 3,000 pages none of whose objects ends with endobj (blanked in place, so
  // the offsets hold): the save's look at each object's text for numbers
  // went on to the end of the file, reading it once per object.
  std::string bytes = pages_each_its_own_object(3000);
  for (size_t at = bytes.find("endobj"); at != std::string::npos; at = bytes.find("endobj", at))
    bytes.replace(at, 6, "      ");
  CountingReader counter(bytes);
  FPDF_DOCUMENT doc = FPDF_LoadCustomDocument(&counter.access, "");
  ASSERT_NE(doc, nullptr);
  ASSERT_EQ(FPDF_GetPageCount(doc), 3000);
  bool ok = false;
  const std::string copy = saved_copy(doc, FPDF_NO_INCREMENTAL, &ok);
  ASSERT_TRUE(ok);
  EXPECT_LE(counter.read, 16 * bytes.size()) << bytes.size() << " bytes";
  FPDF_CloseDocument(doc);
  Opened again(copy);
  EXPECT_EQ(FPDF_GetPageCount(again.doc), 3000);
}

}  // namespace
