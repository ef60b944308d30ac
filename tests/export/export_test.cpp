// export_pdf, inspect_hidden and save_prepared through the in-process caller
// over the real libpdfium.so; independent tools judge the files written.
#include <sys/stat.h>

#include <cstring>
#include <regex>

#include "core/export/export.hpp"
#include "tests/export/export_fixture.hpp"
#include "tests/support/large_pdf.hpp"
#include "tests/support/prepared_file.hpp"

namespace vl::test {
namespace {

// n pages with the text "<label><i>"; every third page turned 90 degrees.
fs::path labelled_pdf(const std::string& label, int n) {
  // i % 3 == 2 turns pages 2, 5 and so on, so a three-page file "A" has A2 as its one turned page.
  // The file name joins label and count, as in A3.pdf.
  SimpleDoc doc;
  for (int i = 0; i < n; ++i)
    doc.add_page(text_line(72, 700, label + std::to_string(i)), i % 3 == 2 ? "/Rotate 90" : "");
  return write_file(label + std::to_string(n) + ".pdf", doc.bytes());
}

// Pages whose rotation and fonts come from their page-tree nodes: a0 and a1
// under a node with /Rotate 90 and the fonts, b0 under one without.
fs::path inherited_pdf() {
  PdfWriter w;
  // Kids name their parent and parents name their kids, so the tree nodes need object numbers
  // before their bodies can be written. reserve hands out the numbers and set fills in the bodies
  // further down.
  const int root = w.reserve(), left = w.reserve(), right = w.reserve();
  const int font = w.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  const std::string res = "/Resources << /Font << /F1 " + std::to_string(font) + " 0 R >> >>";
  // The page has no /Rotate, /Resources or /MediaBox of its own. Moved under another parent, it
  // keeps its fonts, size and rotation only if the export carries them along.
  auto page = [&](int parent, const std::string& text) {
    const int content = w.add_stream("", text_line(72, 500, text));
    return w.add("<< /Type /Page /Parent " + std::to_string(parent) + " 0 R /Contents " +
                 std::to_string(content) + " 0 R >>");
  };
  const int a0 = page(left, "a0"), a1 = page(left, "a1"), b0 = page(right, "b0");
  w.set(left, "<< /Type /Pages /Parent " + std::to_string(root) + " 0 R /Rotate 90 " + res + " /Kids [" +
                  std::to_string(a0) + " 0 R " + std::to_string(a1) + " 0 R] /Count 2 >>");
  w.set(right, "<< /Type /Pages /Parent " + std::to_string(root) + " 0 R " + res + " /Kids [" +
                   std::to_string(b0) + " 0 R] /Count 1 >>");
  // The media box stands on the root, two levels above the pages, so looking at the direct parent
  // alone would miss it.
  w.set(root, "<< /Type /Pages /MediaBox [0 0 600 800] /Kids [" + std::to_string(left) + " 0 R " +
                  std::to_string(right) + " 0 R] /Count 3 >>");
  const int catalog = w.add("<< /Type /Catalog /Pages " + std::to_string(root) + " 0 R >>");
  return write_file("inherited.pdf", w.finish(catalog));
}

// One page of text with each kind of hidden content.
fs::path hidden_pdf() {
  SimpleDoc doc;
  PdfWriter& w = doc.writer();
  // The opening action and the JavaScript name tree both lead to js, yet it is one object. Counted
  // by object, this file holds two scripts: js and js2.
  const int js = w.add("<< /S /JavaScript /JS (app.alert\\(1\\)) >>");
  const int js2 = w.add("<< /S /JavaScript /JS (app.beep\\(0\\)) >>");
  const int file = w.add_stream("/Type /EmbeddedFile", "hello");
  const int spec = w.add("<< /Type /Filespec /F (a.txt) /EF << /F " + std::to_string(file) + " 0 R >> >>");
  // The first embedded file hangs from the /EmbeddedFiles name tree and the second from the
  // annotation alone, so removing attachments has to clear two different places.
  const int file2 = w.add_stream("/Type /EmbeddedFile", "second");
  const int spec2 = w.add("<< /Type /Filespec /F (b.txt) /EF << /F " + std::to_string(file2) + " 0 R >> >>");
  const int xmp = w.add_stream("/Type /Metadata /Subtype /XML", "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>");
  const int annot = w.add("<< /Type /Annot /Subtype /FileAttachment /Rect [10 10 30 30] /FS " +
                          std::to_string(spec2) + " 0 R >>");
  // An ordinary web link, there to show that cleaning scripts does not take every action with it.
  const int link = w.add("<< /Type /Annot /Subtype /Link /Rect [100 100 200 120] /A << /S /URI /URI (http://example.com/) >> >>");
  // The page's /AA mixes a script under /O with a Named action under /C, and the inspection test
  // expects them in different counts: one as a script, the other as an automatic action.
  doc.add_page(text_line(72, 700, "Visible text stays"),
               "/Annots [" + std::to_string(annot) + " 0 R " + std::to_string(link) + " 0 R] /AA << /O " +
                   std::to_string(js2) + " 0 R /C << /S /Named /N /NextPage >> >> /PieceInfo << /App << /Private 1 >> >>");
  doc.catalog_extra = "/OpenAction " + std::to_string(js) + " 0 R /Metadata " + std::to_string(xmp) +
                      " 0 R /Names << /EmbeddedFiles << /Names [(a.txt) " + std::to_string(spec) +
                      " 0 R] >> /JavaScript << /Names [(x) " + std::to_string(js) + " 0 R] >> >>";
  // /Author is present but empty. That separates the number of keys in /Info, three, from the
  // number that hold something, two.
  doc.info = "/Title (Secret title) /Author () /Producer (Maker)";
  return write_file("hidden.pdf", doc.bytes());
}

// Twelve pages, page i showing "Word<ii>X", and every kind of reference to a
// page: an outline item per page (item 5 with a kid that goes to page 6
// through a GoTo action), named destinations in /Dests and in the /Names
// tree, links on page 1 to page 9 and to the name of page 2, form fields on
// pages 1 and 4, a structure element per page with its parent-tree entry,
// and an opening action that goes to page 8.
fs::path referenced_pdf() {
  SimpleDoc doc;
  PdfWriter& w = doc.writer();
  auto ref = [](int n) { return std::to_string(n) + " 0 R"; };
  // Outline items, links, fields and structure elements refer to each other and to pages in
  // circles, so their numbers are reserved before any body is written.
  const int outlines = w.reserve(), child = w.reserve(), struct_root = w.reserve(), parent_tree = w.reserve();
  const int to_nine = w.reserve(), to_name = w.reserve(), field1 = w.reserve(), field4 = w.reserve();
  std::vector<int> items, elems;
  // The comma joins both calls into the loop's single statement, so items[i] and elems[i] both
  // belong to page i.
  for (int i = 0; i < 12; ++i) items.push_back(w.reserve()), elems.push_back(w.reserve());
  for (int i = 0; i < 12; ++i) {
    char word[16];
    std::snprintf(word, sizeof word, "Word%02dX", i);
    std::string annots;
    if (i == 1) annots = " /Annots [" + ref(to_nine) + " " + ref(to_name) + " " + ref(field1) + "]";
    if (i == 4) annots = " /Annots [" + ref(field4) + "]";
    // The marked content with /MCID 0 and the /StructParents key tie this page to entry i of the
    // parent tree, and elems[i] points back through /Pg. A removed page that keeps its structure
    // element would therefore stay reachable through it.
    doc.add_page("/P << /MCID 0 >> BDC " + text_line(72, 700, word) + "EMC",
                 "/StructParents " + std::to_string(i) + annots);
  }
  // Page objects get their numbers in add_page, so whatever names a page is filled in after that
  // loop.
  auto page = [&](int i) { return ref(doc.page_id(static_cast<std::size_t>(i))); };
  for (int i = 0; i < 12; ++i) {
    // Each item links to its neighbours through /Prev and /Next. When a page goes, its item has to
    // come out of this chain and the neighbours have to be joined, or the outline leads to
    // nothing.
    std::string body = "<< /Title (Chapter " + std::to_string(i) + ") /Parent " + ref(outlines) + " /Dest [" +
                       page(i) + " /XYZ 0 792 0]";
    if (i > 0) body += " /Prev " + ref(items[i - 1]);
    if (i < 11) body += " /Next " + ref(items[i + 1]);
    if (i == 5) body += " /First " + ref(child) + " /Last " + ref(child) + " /Count 1";
    w.set(items[i], body + " >>");
    w.set(elems[i], "<< /Type /StructElem /S /P /P " + ref(struct_root) + " /Pg " + page(i) + " /K 0 >>");
  }
  // The kid belongs to item 5 but leads to page 6. A split between the two pages must therefore
  // keep item 5 as a heading in the second half, although its own target is gone.
  w.set(child, "<< /Title (Section 5.1) /Parent " + ref(items[5]) + " /A << /S /GoTo /D [" + page(6) + " /Fit] >> >>");
  // /Count is 13 because the twelve items and the kid of the open item 5 are all visible.
  w.set(outlines, "<< /Type /Outlines /First " + ref(items[0]) + " /Last " + ref(items[11]) + " /Count 13 >>");
  w.set(to_nine, "<< /Type /Annot /Subtype /Link /Rect [0 0 10 10] /Dest [" + page(9) + " /Fit] >>");
  // The link holds the name "two" and no page reference, so it has to be resolved through the
  // /Names tree before anyone can tell that it leads to page 2.
  w.set(to_name, "<< /Type /Annot /Subtype /Link /Rect [0 20 10 30] /Dest (two) >>");
  // Each widget is listed twice, in its page's /Annots and in the form's /Fields. Removing a page
  // has to clear both, or the form still holds the field.
  w.set(field1, "<< /FT /Tx /T (one) /DA (/Helv 0 Tf 0 g) /Type /Annot /Subtype /Widget /Rect [0 0 50 20] /P " + page(1) + " >>");
  // Field04Value is written here and not in the page's own content stream, so searching the output
  // for it tells whether the field itself was removed with page 4.
  w.set(field4, "<< /FT /Tx /T (four) /DA (/Helv 0 Tf 0 g) /V (Field04Value) /Type /Annot /Subtype /Widget /Rect [0 0 50 20] /P " +
                    page(4) + " >>");
  std::string nums, kids;
  // Builds two lists in one pass: nums maps the page's /StructParents number i to its element, and
  // kids lists the elements under the structure root.
  for (int i = 0; i < 12; ++i) nums += std::to_string(i) + " [" + ref(elems[i]) + "] ", kids += ref(elems[i]) + " ";
  w.set(parent_tree, "<< /Nums [" + nums + "] >>");
  w.set(struct_root, "<< /Type /StructTreeRoot /K [" + kids + "] /ParentTree " + ref(parent_tree) + " >>");
  // Destinations stand in two forms, "seven" in the /Dests dictionary and "two" and "three" in the
  // /Names tree. The tree lists "three" before "two" because name-tree keys are kept in sorted
  // order.
  doc.catalog_extra = "/Outlines " + ref(outlines) + " /StructTreeRoot " + ref(struct_root) +
                      " /MarkInfo << /Marked true >> /Dests << /seven [" + page(7) + " /Fit] >> " +
                      "/Names << /Dests << /Names [(three) [" + page(3) + " /Fit] (two) [" + page(2) +
                      " /Fit]] >> >> /AcroForm << /Fields [" + ref(field1) + " " + ref(field4) + "] >> " +
                      "/OpenAction [" + page(8) + " /Fit]";
  return write_file("referenced.pdf", doc.bytes());
}

// qpdf --encrypt of the labelled file with passwords "user" and "owner".
fs::path encrypted(const fs::path& source, const std::string& name, const std::string& restrictions) {
  const fs::path out = temp_dir() / name;
  int status = 0;
  run_command("qpdf --encrypt user owner 256 " + restrictions + " -- " + q(source) + " " + q(out) + " 2>&1", &status);
  // qpdf exits with 3 when it wrote the file but had warnings, so that counts as success.
  // WEXITSTATUS takes the exit code out of the raw wait status.
  EXPECT_TRUE(status == 0 || WEXITSTATUS(status) == 3);
  return out;
}

// Reads the rotation pdfinfo reports for each page. This is the page's final angle and not the
// turn that was asked for, so what the page had or inherited is part of it.
std::vector<int> rotations(const fs::path& file, int pages) {
  const std::string info = run_command("pdfinfo -f 1 -l " + std::to_string(pages) + " " + q(file));
  std::vector<int> out;
  std::regex line(R"(Page +\d+ rot: +(\d+))");
  for (auto it = std::sregex_iterator(info.begin(), info.end(), line); it != std::sregex_iterator(); ++it)
    out.push_back(std::stoi((*it)[1]));
  return out;
}

TEST_F(Export, PagesOfTwoFilesReorderedAndTurned) {
  const fs::path a = labelled_pdf("A", 3), b = labelled_pdf("B", 2);
  // The first number picks the source, so the output order is B1, A2, A0, B0. B0 is given four
  // quarter turns, a full circle, and must come out at 0; A0 with -1 must come out at 270 and not
  // at a negative angle.
  Reply reply = export_pdf(Json::array({source(a), source(b)}),
                           Json::array({page(1, 1), page(0, 2, 1), page(0, 0, -1), page(1, 0, 4)}),
                           {{"mode", "remove"}}, "merged.pdf");
  const fs::path out = written(reply);
  ASSERT_EQ(out, out_dir / "merged.pdf");
  expect_qpdf_clean(out);
  const char* texts[] = {"B1", "A2", "A0", "B0"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(page_text(out, i + 1), texts[i]) << "page " << i + 1;
  // A2 had /Rotate 90 and turns once more; A0 turns anticlockwise.
  EXPECT_EQ(rotations(out, 4), (std::vector<int>{0, 180, 270, 0}));
  // One entry means that merged.pdf is alone in the folder and no temporary file stayed beside it.
  EXPECT_EQ(entries(), 1u);
}

TEST_F(Export, MovedPagesKeepWhatTheyInherit) {
  // Pages from both branches are asked for in reverse order, so in the output none of them can
  // simply stay under its old node.
  const fs::path src = inherited_pdf();
  const fs::path out = written(export_pdf(Json::array({source(src)}), Json::array({page(0, 2), page(0, 1, 1), page(0, 0)}),
                                          {{"mode", "keep"}}, "inherited.pdf"));
  expect_qpdf_clean(out);
  EXPECT_EQ(page_text(out, 1), "b0");
  EXPECT_EQ(page_text(out, 2), "a1");
  EXPECT_EQ(page_text(out, 3), "a0");
  // b0 comes from the node without /Rotate and must not pick up an angle from its neighbours. a1
  // inherits 90 and is turned once more to 180, and a0 keeps the inherited 90.
  EXPECT_EQ(rotations(out, 3), (std::vector<int>{0, 180, 90}));
}

// Deleting, extracting and splitting leave nothing of a removed page in the
// file: not its text, not its form field's value, and no outline item,
// link or destination that leads to it. Kept pages keep their references.
TEST_F(Export, RemovedPagesLeaveNothingBehind) {
  const fs::path src = referenced_pdf();
  struct Part {
    // These are indexes from 0, while the case names count from 1: deleting pages 4, 5 and 10
    // leaves out the indexes 3, 4 and 9.
    std::vector<int> pages;
    std::vector<std::string> titles;  // the outline as mutool shows it
  };
  struct Case {
    const char* what;
    std::vector<Part> parts;
  } cases[] = {
      {"delete pages 4, 5 and 10",
       {{{0, 1, 2, 5, 6, 7, 8, 10, 11},
         {"Chapter 0", "Chapter 1", "Chapter 2", "Chapter 5", "Section 5.1", "Chapter 6", "Chapter 7", "Chapter 8",
          "Chapter 10", "Chapter 11"}}}},
      {"extract pages 2 and 3", {{{1, 2}, {"Chapter 1", "Chapter 2"}}}},
      // The second half keeps "Chapter 5" without a target: its kid stays.
      {"split in two",
       {{{0, 1, 2, 3, 4, 5}, {"Chapter 0", "Chapter 1", "Chapter 2", "Chapter 3", "Chapter 4", "Chapter 5"}},
        {{6, 7, 8, 9, 10, 11},
         {"Chapter 5", "Section 5.1", "Chapter 6", "Chapter 7", "Chapter 8", "Chapter 9", "Chapter 10",
          "Chapter 11"}}}},
  };
  // Runs on across the cases, so the four outputs are part1.pdf to part4.pdf and none has to be
  // renamed because of an earlier one.
  int n = 0;
  for (const Case& c : cases) {
    for (const Part& part : c.parts) {
      SCOPED_TRACE(c.what);
      Json pages = Json::array();
      for (int p : part.pages) pages.push_back(page(0, p));
      const fs::path out =
          written(export_pdf(Json::array({source(src)}), pages, {{"mode", "keep"}}, "part" + std::to_string(++n) + ".pdf"));
      ASSERT_FALSE(out.empty());
      expect_qpdf_clean(out);
      // The expanded form has its streams uncompressed, so a plain text search can read page text
      // and field values wherever the file still refers to them.
      const std::string objects = run_command("qpdf --qdf --object-streams=disable " + q(out) + " -");
      for (int i = 0; i < 12; ++i) {
        char word[16];
        std::snprintf(word, sizeof word, "Word%02dX", i);
        const bool kept = std::find(part.pages.begin(), part.pages.end(), i) != part.pages.end();
        // The comparison works both ways: the word of a removed page must be gone and the word of
        // a kept page must still be there, so an export that drops too much fails as well.
        EXPECT_EQ(objects.find(word) != std::string::npos, kept) << word;
      }
      // The field belongs to page 4, so its value may stay in the file exactly where the part
      // includes that page. Of the four parts, only the first half of the split does.
      const bool field_kept = std::find(part.pages.begin(), part.pages.end(), 4) != part.pages.end();
      EXPECT_EQ(objects.find("Field04Value") != std::string::npos, field_kept);
      for (std::size_t k = 0; k < part.pages.size(); ++k) {
        char word[16];
        std::snprintf(word, sizeof word, "Word%02dX", part.pages[k]);
        // Position k in the request becomes page k + 1 of the output, so this checks the order of
        // the pages as well as their presence.
        const std::string text = page_text(out, static_cast<int>(k) + 1);
        EXPECT_TRUE(text.starts_with(word)) << text;  // page 4 shows its field's value too
      }
      int status = 0;
      const std::string outline = run_command("mutool show " + q(out) + " outline 2>&1", &status);
      EXPECT_EQ(status, 0) << outline;
      // mutool's messages are joined to its output by the redirect, so a complaint about a broken
      // outline is caught even beside an exit status of 0.
      EXPECT_EQ(outline.find("error"), std::string::npos) << outline;
      std::vector<std::string> titles;
      // mutool puts titles in quotes, so the text between quotes gives the outline in reading
      // order, with kids directly after their parent.
      std::regex title("\"([^\"]*)\"");
      for (auto it = std::sregex_iterator(outline.begin(), outline.end(), title); it != std::sregex_iterator(); ++it)
        titles.push_back((*it)[1]);
      // Compares the whole list, so an item left over from a removed page fails just as a lost or
      // misplaced one does.
      EXPECT_EQ(titles, part.titles) << outline;
    }
  }
}

// A page listed twice in /Kids is two pages, as other readers count it, and a
// /Count that lies is not carried into the output: the written tree says how
// many pages it holds, and lists no page object twice.
TEST_F(Export, WrittenPageTreesHoldTheirTruePages) {
  // One page, listed `listed` times, under a root whose /Count is `count`.
  auto one_page_file = [](const std::string& text, int listed, const std::string& count) {
    PdfWriter w;
    const int root = w.reserve();
    const int font = w.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    const int content = w.add_stream("", text_line(72, 700, text));
    const int page = w.add("<< /Type /Page /Parent " + std::to_string(root) + " 0 R /MediaBox [0 0 612 792] " +
                           "/Resources << /Font << /F1 " + std::to_string(font) + " 0 R >> >> /Contents " +
                           std::to_string(content) + " 0 R >>");
    std::string kids;
    // The same reference is repeated, so with listed at 2 both entries in /Kids lead to a single
    // page object.
    for (int i = 0; i < listed; ++i) kids += std::to_string(page) + " 0 R ";
    // count arrives as text and is written unchecked, which lets a caller claim 1000000 pages for
    // a file that holds one.
    w.set(root, "<< /Type /Pages /Kids [" + kids + "] /Count " + count + " >>");
    const int catalog = w.add("<< /Type /Catalog /Pages " + std::to_string(root) + " 0 R >>");
    return write_file(text + ".pdf", w.finish(catalog));
  };
  const fs::path listed_twice = one_page_file("Twice", 2, "2");
  // Settles the premise first: qpdf itself must count the doubled page as two, or the expectations
  // below would rest on nothing.
  ASSERT_EQ(run_command("qpdf --show-npages " + q(listed_twice) + " 2>/dev/null"), "2\n");
  const fs::path lies = one_page_file("Only", 1, "1000000");

  struct Case {
    fs::path file;
    std::vector<std::string> texts;
  } cases[] = {{listed_twice, {"Twice", "Twice"}}, {lies, {"Only"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.filename().string());
    // The first run asks for the pages just as they are, the second turns each by a quarter. The
    // page tree has to be right both for an unchanged document and for one whose pages were
    // altered.
    for (bool whole : {true, false}) {
      Json pages = Json::array();
      for (std::size_t i = 0; i < c.texts.size(); ++i) pages.push_back(page(0, static_cast<int>(i), whole ? 0 : 1));
      const fs::path out = written(export_pdf(Json::array({source(c.file)}), pages, {{"mode", "keep"}},
                                              std::string(whole ? "whole-" : "turned-") + c.file.filename().string()));
      ASSERT_FALSE(out.empty());
      expect_qpdf_clean(out);  // no "appears more than once" warning
      // qpdf takes the count from the root's /Count.
      EXPECT_EQ(run_command("qpdf --show-npages " + q(out)), std::to_string(c.texts.size()) + "\n");
      // The doubled page has to be readable at both positions, so the second listing cannot have
      // become an empty page.
      for (std::size_t i = 0; i < c.texts.size(); ++i) EXPECT_EQ(page_text(out, static_cast<int>(i) + 1), c.texts[i]);
    }
  }
}

// An object the library's parser refuses (arrays nested 252 deep, in a
// property list the page names) is saved as it stands: the save routes it
// through the object model instead of failing.
TEST_F(Export, ObjectsTheLibraryCannotReadAreKept) {
  // Gives 252 opening brackets, the two numbers, then 252 closing brackets. It is built as one
  // string so that the same text can be looked for in the output.
  const std::string deep = std::string(252, '[') + "1 2" + std::string(252, ']');
  SimpleDoc doc;
  PdfWriter& w = doc.writer();
  // This stream is reached through the same dictionary as the deep array. It shows whether
  // references inside an object the library refuses are still followed, so that what they lead to
  // is saved too.
  const int kept = w.add_stream("", "KeptStream");
  const int odd = w.add("<< /Deep " + deep + " /Data " + std::to_string(kept) + " 0 R >>");
  // The content names /X in a BDC operator and the page's /Properties maps it to the odd object,
  // so the page really uses it.
  doc.add_page(text_line(72, 700, "First") + "\n/P /X BDC EMC", "", "[0 0 612 792]",
               "/Properties << /X " + std::to_string(odd) + " 0 R >>");
  doc.add_page(text_line(72, 700, "Second"));
  const fs::path src = write_file("deep-resource.pdf", doc.bytes());
  // Runs once with both pages and once with the first alone, since removing a page must not lose
  // the odd object of the page that stays.
  for (const auto& pages : {Json::array({page(0, 0), page(0, 1)}), Json::array({page(0, 0)})}) {
    SCOPED_TRACE(pages.dump());
    const fs::path out = written(export_pdf(Json::array({source(src)}), pages, {{"mode", "remove"}},
                                            "deep-" + std::to_string(pages.size()) + ".pdf"));
    ASSERT_FALSE(out.empty());
    expect_qpdf_clean(out);
    EXPECT_EQ(page_text(out, 1), "First");
    const std::string bytes = read_file(out);
    // The array is searched for in the raw file and must match to the byte, so even an added blank
    // between brackets would fail. The stream may be compressed, so it is looked for in the
    // expanded form.
    EXPECT_NE(bytes.find(deep), std::string::npos);
    EXPECT_NE(run_command("qpdf --qdf --object-streams=disable " + q(out) + " -").find("KeptStream"), std::string::npos);
  }
}

// Numbers the library's parser does not keep (beyond 32 bits, a real longer
// than a float holds, a token of more than 64 KiB: a real file carries a
// 100,000-digit /Pi) are saved as the file wrote them, whether the object
// stands in the file or in an object stream, when a page is removed and when
// the file is cleaned.
TEST_F(Export, NumbersAreSavedAsWritten) {
  // In order: a fraction of 100,000 digits, a real with 500 digits before its point, a number
  // above the signed 32-bit maximum of 2147483647, one just below the minimum of -2147483648, and
  // a real with 37 decimals.
  const std::vector<std::string> numbers = {"3." + std::string(100000, '1'), std::string(500, '1') + ".5",
                                            "3000000000", "-2147483649", "0.1234567890123456789012345678901234567"};
  std::string array;
  for (const std::string& n : numbers) array += n + " ";
  SimpleDoc doc;
  PdfWriter& w = doc.writer();
  // The longest number stands once as a dictionary value and once inside an array, so both places
  // are tried.
  const int values = w.add("<< /Pi " + numbers[0] + " /All [" + array + "] >>");
  doc.add_page(text_line(72, 700, "First") + "\n/P /X BDC EMC", "", "[0 0 612 792]",
               "/Properties << /X " + std::to_string(values) + " 0 R >>");
  doc.add_page(text_line(72, 700, "Second"));
  const fs::path plain = write_file("numbers.pdf", doc.bytes());
  const fs::path packed = temp_dir() / "numbers-packed.pdf";
  // qpdf moves plain objects into compressed object streams here, so the same numbers reach the
  // export by another reading path.
  run_command("qpdf --object-streams=generate " + q(plain) + " " + q(packed));
  for (const fs::path& src : {plain, packed}) {
    // The one-page run also asks for metadata cleaning, so it covers removing a page and cleaning
    // together. The other run asks for neither.
    for (const bool one_page : {false, true}) {
      SCOPED_TRACE(src.filename().string() + (one_page ? ", one page" : ", both pages"));
      const Json pages = one_page ? Json::array({page(0, 0)}) : Json::array({page(0, 0), page(0, 1)});
      const fs::path out = written(export_pdf(Json::array({source(src)}), pages, {{"mode", "remove"}},
                                              src.stem().string() + (one_page ? "-1" : "-2") + ".pdf",
                                              one_page ? Json{{"metadata", true}} : Json()));
      ASSERT_FALSE(out.empty());
      expect_qpdf_clean(out);
      EXPECT_EQ(page_text(out, 1), "First");
      const std::string expanded = run_command("qpdf --qdf --object-streams=disable " + q(out) + " -");
      EXPECT_NE(expanded.find("/Pi " + numbers[0]), std::string::npos);
      // The search is for a whole token, because a number that gained digits would still contain
      // the expected text. The message is cut to 40 characters, as one of the numbers is 100,002
      // long.
      for (const std::string& n : numbers) EXPECT_TRUE(holds_token(expanded, n)) << n.substr(0, 40);
    }
  }
}

// Damaged objects that other readers mend: a stream whose /Length runs past
// its data (the save copied the next objects into the page's content), and
// a dictionary with a key and no value whose endobj is missing, at an
// offset three bytes off (reading it repairs the file, and the page after
// it was lost, so the output held a page that is null). Each saves mended.
TEST_F(Export, DamagedObjectsAreSavedAsOtherReadersMendThem) {
  struct Shape { const char* name; bool long_length; bool lost_page; };
  // Tries each kind of damage alone and then both in one file, where mending one must not undo or
  // hide the other.
  for (const Shape& shape : {Shape{"length too long", true, false}, Shape{"page lost to repair", false, true},
                             Shape{"both", true, true}}) {
    SCOPED_TRACE(shape.name);
    const std::string first = text_line(72, 700, "FirstPage"), second = text_line(72, 700, "SecondPage");
    // objs[i] becomes object i + 1, and the references inside these strings rely on that. Object 4
    // is the first page's content, 6 the dictionary that gets damaged and 7 the second page, so
    // inserting an entry means renumbering the rest.
    std::vector<std::string> objs = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R 7 0 R] /Count 2 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> "
        "/Properties << /X 6 0 R >> >> >>",
        "<< /Length " + std::to_string(first.size() + (shape.long_length ? 40 : 0)) + " >>\nstream\n" + first +
            "\nendstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        shape.lost_page ? "<< /Kept (yes) /Odd >>" : "<< /Kept (yes) >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 8 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
        "<< /Length " + std::to_string(second.size()) + " >>\nstream\n" + second + "\nendstream",
    };
    std::string bytes = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objs.size(); ++i) {
      // Index 5 is object 6. Its recorded offset points three bytes past the start of "6 0 obj",
      // so a reader that trusts the table lands inside the object's header.
      offsets.push_back(bytes.size() + (shape.lost_page && i == 5 ? 3 : 0));
      // Object 5 loses its endobj along with object 6, so the damaged dictionary has no closing
      // keyword in front of it or behind it.
      const bool no_endobj = shape.lost_page && (i == 4 || i == 5);
      bytes += std::to_string(i + 1) + " 0 obj\n" + objs[i] + (no_endobj ? "\n" : "\nendobj\n");
    }
    // Taken before the table is appended, since startxref has to give the position of the word
    // xref.
    const std::size_t xref = bytes.size();
    bytes += "xref\n0 9\n0000000000 65535 f \n";
    for (std::size_t off : offsets) {
      char line[32];
      // An entry has to be exactly 20 bytes: ten digits, a blank, five digits, a blank, the letter
      // n, a blank and a newline. Readers find an entry by its position, so a shorter line would
      // shift all that follow.
      std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
      bytes += line;
    }
    bytes += "trailer\n<< /Size 9 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    const fs::path src = write_file("damaged.pdf", bytes);
    const fs::path out = written(export_pdf(Json::array({source(src)}), Json::array({page(0, 0), page(0, 1)}),
                                            {{"mode", "remove"}}, std::string("mended-") + shape.name + ".pdf"));
    ASSERT_FALSE(out.empty());
    expect_qpdf_clean(out);
    EXPECT_EQ(page_text(out, 1), "FirstPage");
    // The second page is the one that repair could lose, so its text is the proof that it is still
    // a page and not a null entry.
    EXPECT_EQ(page_text(out, 2), "SecondPage");
    // The key in front of the damage must survive: dropping the whole dictionary would also give a
    // file that qpdf accepts.
    EXPECT_NE(run_command("qpdf --qdf " + q(out) + " -").find("/Kept (yes)"), std::string::npos);
  }
}

// The shape of a pdfTeX file with optional-content toggle links: layers in
// /OCProperties, content marked /OC, links whose SetOCGState actions chain
// through /Next 300 deep (deeper than MuPDF reads), objects in object
// streams. Export, a page alone and cleaning keep every action of the chain.
fs::path toggle_links_pdf() {
  SimpleDoc doc;
  PdfWriter& w = doc.writer();
  const int layer = w.add("<< /Type /OCG /Name (Answers) >>");
  const std::string ref = std::to_string(layer) + " 0 R";
  std::string chain;
  // Opens 300 dictionaries, each ending in an unfinished /Next, so that the following action
  // becomes its value.
  for (int i = 0; i < 300; ++i) chain += "<< /S /SetOCGState /State [/Toggle " + ref + "] /Next ";
  // The innermost action closes itself. The 900 blanks behind it leave room for the 300 closings
  // of three characters each.
  chain += "<< /S /SetOCGState /State [/ON " + ref + "] /PreserveRB false >>" + std::string(300 * 3, ' ');
  // Fills the blank tail from its end: the first pass writes the last three characters and the
  // 300th the first three. The length does not change, so the positions stay valid throughout.
  for (int i = 0; i < 300; ++i) chain.replace(chain.size() - 3 * (i + 1), 3, " >>");
  for (int i = 0; i < 2; ++i) {
    // The chain holds 301 actions, the 300 nested ones and the innermost. The link's own /A adds
    // one, so a page carries 302, the number the test below counts with.
    const int action = w.add(chain);
    const int link = w.add("<< /Type /Annot /Subtype /Link /Border [0 0 0] /H /I /C [1 0 0] /Rect [72 600 200 620] "
                           "/A << /S /SetOCGState /State [/Toggle " + ref + "] /Next " + std::to_string(action) + " 0 R >> >>");
    // The answer is wrapped in /OC /oc1 and /Properties maps oc1 to the layer. Losing that mapping
    // would cut the text off from the layer its links toggle.
    doc.add_page(text_line(72, 700, "Question" + std::to_string(i)) + "\n/OC /oc1 BDC\n" +
                     text_line(72, 650, "Answer" + std::to_string(i)) + "\nEMC",
                 "/Annots [" + std::to_string(link) + " 0 R]", "[0 0 612 792]", "/Properties << /oc1 " + ref + " >>");
  }
  // Both pages share one layer, which the catalog lists as well, so its object number has to stay
  // the same in all these places after an export.
  doc.catalog_extra = "/OCProperties << /OCGs [" + ref + "] /D << /Order [" + ref + "] /ON [" + ref +
                      "] /OFF [] /RBGroups [] >> >>";
  const fs::path plain = write_file("toggles-plain.pdf", doc.bytes());
  const fs::path packed = temp_dir() / "toggles.pdf";
  run_command("qpdf --object-streams=generate " + q(plain) + " " + q(packed));
  return packed;
}

// Moves on by one character after each hit, so overlapping matches would count too. The name
// searched for here begins with a slash and cannot overlap itself.
std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(Export, ToggleLinksOfOptionalContentAreKept) {
  const fs::path src = toggle_links_pdf();
  // actions is the number of /SetOCGState names the output must hold: 302 for one page and 604 for
  // two. The test also uses the value 302 to recognise the one-page case.
  struct Case { const char* name; Json pages; Json clean; std::size_t actions; };
  for (const Case& c : {Case{"whole", Json::array({page(0, 0), page(0, 1)}), Json(), 2 * 302},
                        Case{"one page", Json::array({page(0, 1)}), Json(), 302},
                        Case{"cleaned", Json::array({page(0, 0), page(0, 1)}), Json{{"metadata", true}, {"scripts", true}}, 2 * 302}}) {
    SCOPED_TRACE(c.name);
    const fs::path out = written(export_pdf(Json::array({source(src)}), c.pages, {{"mode", "remove"}},
                                            std::string("toggles-") + c.name + ".pdf", c.clean));
    ASSERT_FALSE(out.empty());
    expect_qpdf_clean(out);
    const std::string expanded = run_command("qpdf --qdf --object-streams=disable " + q(out) + " -");
    // An exact count is needed, because a chain cut off at some depth would still contain the name
    // many times. In the cleaned case it also shows that these actions are not taken for scripts.
    EXPECT_EQ(count_of(expanded, "/SetOCGState"), c.actions);
    EXPECT_NE(expanded.find("/OCProperties"), std::string::npos);
    // The one-page case keeps the source's second page, so its text ends in 1; in the two others
    // page 1 is the source's first.
    EXPECT_EQ(page_text(out, 1), c.actions == 302 ? "Question1Answer1" : "Question0Answer0");
    // MuPDF has to open the file and report the right number of pages, although the chain is
    // nested deeper than it reads.
    EXPECT_NE(run_command("mutool info " + q(out) + " 2>/dev/null").find(c.actions == 302 ? "Pages: 1" : "Pages: 2"),
              std::string::npos);
  }
}

TEST_F(Export, RefusalsLeaveTheTargetUntouched) {
  const fs::path a = labelled_pdf("A", 3), b = labelled_pdf("B", 2);
  // The refused requests below ask for this name in the same folder. One that went through would
  // be written as keep (2).pdf, so the entry count at the end matters as much as the unchanged
  // text.
  std::ofstream(out_dir / "keep.pdf") << "precious";
  // This file begins like a PDF but holds no objects, while the next one has no bytes at all. The
  // empty file has a message of its own; for this one the code alone is checked.
  const fs::path damaged = write_file("damaged.pdf", "%PDF-1.7\nthis is no pdf at all\n");
  const fs::path empty = write_file("empty.pdf", "");
  Json many = Json::array();
  // 65 is one more than the limit. The same readable file is repeated, so the number of sources is
  // the only thing wrong with the request.
  for (int i = 0; i < 65; ++i) many.push_back(source(a));
  Json original = {{"kind", "original"}, {"path", (out_dir / "keep.pdf").string()}};
  struct Case {
    Json sources, pages;
    Json security;
    ErrorCode code;
    // An empty detail means that the case checks the error code and leaves the wording open.
    std::string detail;
  } cases[] = {
      {many, Json::array({page(0, 0)}), {{"mode", "remove"}}, ErrorCode::invalid_request, "between 1 and 64 source files"},
      {Json::array({source(a)}), Json::array(), {{"mode", "remove"}}, ErrorCode::invalid_request, "no pages, or too many"},
      {Json::array({source(a)}), Json::array({page(0, 1), page(0, 1, 2)}), {{"mode", "remove"}},
       ErrorCode::invalid_request, "the same page twice"},
      {Json::array({source(a)}), Json::array({page(1, 0)}), {{"mode", "remove"}}, ErrorCode::invalid_request,
       "page from an unknown source"},
      {Json::array({source(a)}), Json::array({page(0, 3)}), {{"mode", "remove"}}, ErrorCode::page_out_of_range, "page 3 of 3"},
      {Json::array({source(a), source(b)}), Json::array({page(1, 2)}), {{"mode", "remove"}}, ErrorCode::page_out_of_range,
       "page 2 of 2"},
      {Json::array({source(a)}), Json::array({page(0, 0)}), {{"mode", "set"}, {"password", ""}}, ErrorCode::invalid_request,
       "empty password"},
      {Json::array({source(damaged)}), Json::array({page(0, 0)}), {{"mode", "remove"}}, ErrorCode::not_pdf_or_damaged, ""},
      {Json::array({source(empty)}), Json::array({page(0, 0)}), {{"mode", "remove"}}, ErrorCode::not_pdf_or_damaged,
       "empty file"},
      {Json::array({source(out_dir / "missing.pdf")}), Json::array({page(0, 0)}), {{"mode", "remove"}},
       ErrorCode::file_not_found, ""},
      {Json::array({source(encrypted(a, "enc-a.pdf", ""), "wrong")}), Json::array({page(0, 0)}), {{"mode", "remove"}},
       ErrorCode::password_required, "password required"},
  };
  // Two rows are easy to misread. Page 3 of 3 is an index from 0, so the valid pages are 0 to 2;
  // and a page asked for again with another turn is still the same page twice.
  for (const Case& c : cases) {
    Reply reply = export_pdf(c.sources, c.pages, c.security, "keep.pdf");
    // Stops at the first reply that is not an error, since error() is read from it in the next
    // line.
    ASSERT_EQ(reply.kind(), Reply::Kind::error) << c.detail << " " << reply.body();
    EXPECT_EQ(reply.error().code, c.code) << c.detail << " " << reply.error().detail;
    if (!c.detail.empty()) {
      EXPECT_EQ(reply.error().detail, c.detail);
    }
  }
  // A source that is the target itself, saved over: not an open document.
  Json spec = {{"sources", Json::array({source(out_dir / "keep.pdf")})}, {"pages", Json::array({page(0, 0)})},
               {"security", {{"mode", "remove"}}}};
  // The file exists in the output folder, but no open_document call was made for it, so it cannot
  // be saved over under its original path.
  Reply self = caller->call("export_pdf", {{"spec", spec}, {"dest", original}});
  EXPECT_EQ(self.error().detail, "only an open document can be saved over");
  EXPECT_EQ(read_file(out_dir / "keep.pdf"), "precious");
  EXPECT_EQ(entries(), 1u);

  // A source no page names is never opened.
  const fs::path ok = written(export_pdf(Json::array({source(a), source(out_dir / "nowhere.pdf")}),
                                         Json::array({page(0, 0)}), {{"mode", "keep"}}, "single.pdf"));
  EXPECT_EQ(page_text(ok, 1), "A0");
}

TEST_F(Export, SavingOverAnOpenDocumentKeepsItWorking) {
  const fs::path file = out_dir / "open.pdf";
  // Copied into the output folder so that the save replaces this copy, and so that a stray
  // temporary file would show in the entry count.
  fs::copy_file(labelled_pdf("O", 3), file);
  Reply opened = caller->call("open_document", {{"path", file.string()}, {"password", nullptr}});
  ASSERT_EQ(opened.kind(), Reply::Kind::json) << opened.body();
  const int doc = opened.json()["doc_id"];
  // The saved version drops the middle page and swaps the other two, so it differs clearly from
  // the document that stays open.
  Json spec = {{"sources", Json::array({source(file)})}, {"pages", Json::array({page(0, 2), page(0, 0)})},
               {"security", {{"mode", "remove"}}}};
  Reply saved = caller->call("export_pdf", {{"spec", spec}, {"dest", {{"kind", "original"}, {"path", file.string()}}}});
  // The reply must name the original path itself. Saving over an open document gives no numbered
  // name.
  EXPECT_EQ(written(saved), file);
  EXPECT_EQ(page_text(file, 1), "O2");
  // O2 had 90 degrees in the source and is asked for without a turn, so it keeps 90 in its new
  // place at the front.
  EXPECT_EQ(rotations(file, 2), (std::vector<int>{90, 0}));
  // The engine's open copy still reads the file as it was when opened.
  Reply text = caller->call("page_text", {{"doc", doc}, {"page", 1}});
  ASSERT_EQ(text.kind(), Reply::Kind::json) << text.body();
  EXPECT_FALSE(text.json()["codes"].empty());
  // The document was replaced in place: neither a second copy nor a temporary file is in the
  // folder.
  EXPECT_EQ(entries(), 1u);
}

TEST_F(Export, ArgumentReaderRefusals) {
  const fs::path a = labelled_pdf("A", 3);
  // Expects an argument refusal, which is another kind of reply than a command's error. For a
  // reply of a different kind it gives an empty string, so the comparison at the call fails
  // instead of reading text that is not there.
  auto refusal = [&](Json spec) {
    Reply reply = caller->call("export_pdf", {{"spec", std::move(spec)}, {"dest", dest("x.pdf")}});
    EXPECT_EQ(reply.kind(), Reply::Kind::refusal);
    return reply.kind() == Reply::Kind::refusal ? reply.refusal_text() : std::string();
  };
  // This spec is valid. The cases below copy it and spoil one field at a time, so the refusal can
  // only be about that field.
  Json base = {{"sources", Json::array({source(a)})}, {"pages", Json::array({page(0, 0)})}, {"security", {{"mode", "keep"}}}};
  Json no_password = base;
  no_password["security"] = {{"mode", "set"}};
  // The whole sentence is compared, so the wording, the argument's name and the command's name are
  // all fixed by this test.
  EXPECT_EQ(refusal(no_password), "invalid args `spec` for command `export_pdf`: missing field `password`");
  Json bad_mode = base;
  bad_mode["security"] = {{"mode", "lock"}};
  EXPECT_EQ(refusal(bad_mode), "invalid args `spec` for command `export_pdf`: unknown variant `lock`, expected one of "
                               "`keep`, `remove`, `set`, `remove_open_password`");
  Json null_clean = base;
  null_clean["clean"] = nullptr;
  EXPECT_NE(refusal(null_clean).find("expected struct Clean"), std::string::npos);
  Json negative = base;
  // This page has no turn at all, so the refusal concerns the negative page number and not a
  // missing field.
  negative["pages"] = Json::array({{{"source", 0}, {"page", -1}}});
  EXPECT_NE(refusal(negative).find("expected u32"), std::string::npos);
  Reply bad_dest = caller->call("export_pdf", {{"spec", base}, {"dest", {{"kind", "elsewhere"}}}});
  EXPECT_NE(bad_dest.refusal_text().find("unknown variant `elsewhere`"), std::string::npos);
  // A turn is a signed 32-bit count (-1 is a quarter turn anticlockwise,
  // PagesOfTwoFilesReorderedAndTurned): anything outside is refused, never
  // wrapped into a turn.
  for (const Json& turn : {Json(std::int64_t{1} << 31), Json(-(std::int64_t{1} << 31) - 1), Json(std::uint64_t{1} << 32),
                           Json(1.5), Json("1"), Json(true)}) {
    // The values are one above the largest 32-bit number, one below the smallest, 2^32, which
    // would wrap to 0, then a fraction, a string and a boolean. The last three show that nothing
    // is rounded or converted.
    Json spec = base;
    spec["pages"] = Json::array({{{"source", 0}, {"page", 0}, {"turn", turn}}});
    EXPECT_NE(refusal(spec).find("expected i32"), std::string::npos) << turn.dump();
  }
  // All requests were turned down while their arguments were read, so nothing may have been
  // written.
  EXPECT_EQ(entries(), 0u);
}

// Without a password none is passed, which is how the tests check that a file opens freely. The
// status is not judged here: an error message comes back as text, and the caller's search for the
// expected lines then fails.
std::string show_encryption(const fs::path& file, const std::string& password = "") {
  int status = 0;
  return run_command("qpdf --show-encryption " + (password.empty() ? "" : shell_quote("--password=" + password) + " ") + q(file) + " 2>&1",
                     &status);
}

TEST_F(Export, SecurityModes) {
  const fs::path plain = labelled_pdf("S", 2);
  // Opens with "user" or "owner". Copying text out and printing are forbidden to whoever opens it
  // with the user password.
  const fs::path restricted = encrypted(plain, "restricted.pdf", "--extract=n --print=none");
  struct Case {
    // The password the request gives for the source, which decides how much may be changed: "user"
    // only opens the file, "owner" gives full rights.
    std::string source_password;
    Json security;
    std::string open_with;          // "" when it opens without a password
    std::vector<std::string> shows;  // lines of qpdf --show-encryption
    // Empty for the cases that must succeed, otherwise the exact text of the refusal.
    std::string refused;
  } cases[] = {
      {"user", {{"mode", "keep"}}, "user", {"R = 6", "extract for any purpose: not allowed"}, ""},
      {"user", {{"mode", "remove"}}, "", {}, "the owner password is needed to change this document's protection"},
      {"owner", {{"mode", "remove"}}, "", {"File is not encrypted"}, ""},
      {"owner", {{"mode", "set"}, {"password", "fresh pass"}}, "fresh pass", {"R = 6", "stream encryption method: AESv3", "extract for any purpose: allowed"}, ""},
      {"user", {{"mode", "set"}, {"password", "fresh"}}, "", {}, "the owner password is needed to change this document's protection"},
      {"user", {{"mode", "remove_open_password"}}, "", {"R = 6", "User password = \n", "extract for any purpose: not allowed", "print low resolution: not allowed"}, ""},
      {"owner", {{"mode", "remove_open_password"}}, "", {"File is not encrypted"}, ""},
  };
  int n = 0;
  // With the user password, remove and set are refused because they would lift the restrictions.
  // remove_open_password is accepted with either one: for the user the restrictions stay and the
  // password to open becomes empty, for the owner the encryption goes altogether.
  for (const Case& c : cases) {
    const std::string name = "sec" + std::to_string(++n) + ".pdf";
    Reply reply = export_pdf(Json::array({source(restricted, c.source_password)}), Json::array({page(0, 0), page(0, 1)}),
                             c.security, name);
    if (!c.refused.empty()) {
      ASSERT_EQ(reply.kind(), Reply::Kind::error) << n;
      EXPECT_EQ(reply.error(), (CommandError{ErrorCode::not_allowed, c.refused}));
      continue;
    }
    const fs::path out = written(reply);
    const std::string shown = show_encryption(out, c.open_with);
    for (const std::string& line : c.shows) EXPECT_NE(shown.find(line), std::string::npos) << n << ": " << shown;
    expect_qpdf_clean(out, c.open_with);
    // Reading the second page shows that the content can be decrypted with the new password, which
    // the encryption summary alone does not prove.
    EXPECT_EQ(page_text(out, 2, c.open_with), "S1") << n;
  }
  // Set on an unprotected file: R6 AES-256 with every permission.
  const fs::path set = written(export_pdf(Json::array({source(plain)}), Json::array({page(0, 1), page(0, 0)}),
                                          {{"mode", "set"}, {"password", "pw"}}, "set.pdf"));
  EXPECT_NE(show_encryption(set, "pw").find("R = 6"), std::string::npos);
  // The pages were asked for in reverse, so S1 comes first; this also shows that setting a
  // password and moving pages work in one export.
  EXPECT_EQ(page_text(set, 1, "pw"), "S1");
}

TEST_F(Export, KeepKeepsProtectionThatOpens) {
  // Sources as qpdf writes them, each with an empty password to open (the
  // case where new /O and /U values went unnoticed) and with one, with and
  // without bytes before the header.
  const fs::path plain = labelled_pdf("K", 2);
  // args are qpdf's key length and cipher options, and shows is the revision that must still stand
  // in the output, so an export that quietly moves to another scheme fails.
  struct Kind { const char* label; const char* args; const char* shows; } kinds[] = {
      {"rc4-r2", "40", "R = 2"},
      {"rc4-r3", "128 --use-aes=n", "R = 3"},
      {"aes-r4", "128 --use-aes=y", "R = 4"},
      {"aes-r6", "256", "R = 6"},
  };
  // Four kinds, two passwords and two beginnings make 16 files, each with a label of its own so
  // that a failure names its combination.
  for (const Kind& kind : kinds)
    for (const std::string user : {"", "user"})
      for (const bool prefix : {false, true}) {
        const std::string label = std::string(kind.label) + (user.empty() ? " empty" : " user") + (prefix ? " prefix" : "");
        fs::path file = temp_dir() / (label + ".pdf");
        int status = 0;
        // The flag lets qpdf write the older RC4 kinds, which it otherwise objects to.
        run_command("qpdf --allow-weak-crypto --encrypt " + shell_quote(user) + " owner " + kind.args + " -- " + q(plain) + " " +
                        q(file) + " 2>&1", &status);
        ASSERT_TRUE(status == 0 || WEXITSTATUS(status) == 3) << label;
        if (prefix) {
          // The bytes have to be read before the next line opens the same file, because opening it
          // with trunc empties it. The added line moves the PDF header away from byte 0, so the
          // offsets in the file no longer count from its start.
          const std::string bytes = read_file(file);
          std::ofstream(file, std::ios::binary | std::ios::trunc) << "garbage before the header\n" << bytes;
        }
        // One page of two is exported, so the output cannot be a plain copy of the source: its
        // content has to be written anew under the old protection.
        Reply reply = export_pdf(Json::array({source(file, user)}), Json::array({page(0, 1)}), {{"mode", "keep"}},
                                 "kept " + label + ".pdf");
        ASSERT_TRUE(reply.ok()) << label << ": " << reply.body();
        const fs::path out = written(reply);
        // Opens the output with the same password as the source. For the empty one no password is
        // passed, so the file still has to open by itself.
        EXPECT_NE(show_encryption(out, user).find(kind.shows), std::string::npos) << label << show_encryption(out, user);
        expect_qpdf_clean(out, user);
        EXPECT_EQ(page_text(out, 1, user), "K1") << label;
      }
}

TEST_F(Export, EmptyAndLongNamesAreKeptThroughExportAndCleaning) {
  // Page 1: text in a font keyed by a 157-byte name; page 2: a Type 3 glyph
  // keyed by the empty name "/".
  const std::string long_key = "F" + std::string(156, 'x');
  SimpleDoc doc;
  PdfWriter& w = doc.writer();
  const int helvetica = w.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  // The glyph sets its width and bounding box with d1 and then fills a square, so it needs no
  // other font or resource.
  const int glyph = w.add_stream("", "1000 0 0 0 750 750 d1 0 0 750 750 re f");
  // /CharProcs has the glyph under a name with no characters after the slash, and /Differences
  // gives code 65 that same empty name. Both have to survive, or the letter A on page 2 loses its
  // glyph.
  const int type3 = w.add("<< /Type /Font /Subtype /Type3 /FontBBox [0 0 750 750] /FontMatrix [0.01 0 0 0.01 0 0] "
                          "/CharProcs << / " + std::to_string(glyph) + " 0 R >> /Encoding << /Type /Encoding "
                          "/Differences [65 /] >> /FirstChar 65 /LastChar 65 /Widths [1000] /Resources << >> >>");
  doc.extra_fonts = "/" + long_key + " " + std::to_string(helvetica) + " 0 R /T3 " + std::to_string(type3) + " 0 R";
  doc.add_page("BT /" + long_key + " 12 Tf 72 700 Td (Kept under a long key) Tj ET");
  doc.add_page("BT /T3 1 Tf 72 600 Td (A) Tj ET");
  doc.add_page(text_line(72, 700, "Dropped"));
  const fs::path src = write_file("names-export.pdf", doc.bytes());
  // third tells whether the request includes the page with the text "Dropped", which the last
  // check of the loop expects to find or not to find accordingly.
  struct Case { const char* name; Json pages; Json clean; bool third = false; } cases[] = {
      {"all pages", Json::array({page(0, 0), page(0, 1), page(0, 2)}), nullptr, true},
      {"a page dropped, one turned", Json::array({page(0, 1), page(0, 0, 1)}), nullptr},
      {"cleaned", Json::array({page(0, 0), page(0, 1)}), {{"metadata", true}, {"scripts", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = written(export_pdf(Json::array({source(src)}), c.pages, {{"mode", "remove"}},
                                            std::string(c.name) + ".pdf", c.clean));
    expect_qpdf_clean(out);
    const std::string qdf = run_command("qpdf --qdf --object-streams=disable " + q(out) + " -");
    // qpdf's expanded form puts each key on a line of its own, indented by four blanks, so this
    // text matches a dictionary whose first key is the empty name.
    EXPECT_NE(qdf.find("/CharProcs <<\n    / "), std::string::npos);
    EXPECT_NE(qdf.find("/" + long_key + " "), std::string::npos);
    const std::string text = run_command("pdftotext " + q(out) + " - 2>&1");
    EXPECT_NE(text.find("Kept under a long key"), std::string::npos) << text;
    // pdftotext prints this message when the content asks for a font the resources do not have,
    // which is what a shortened or renamed key would cause.
    EXPECT_EQ(text.find("Unknown font tag"), std::string::npos) << text;
    EXPECT_EQ(text.find("Dropped") != std::string::npos, c.third) << text;
  }
}

// Counts of qpdf --json over every object: keys and stream types.
struct JsonCounts {
  int js = 0, piece_info = 0, thumb = 0, metadata_streams = 0, open_action = 0;
};
// Goes down through dictionaries and arrays, so a key counts at any depth. qpdf's JSON lists an
// object once and shows references to it as strings, so a script with several references to it
// counts once.
void count_json(const Json& value, JsonCounts& counts) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() == "/JS") ++counts.js;
      if (it.key() == "/PieceInfo") ++counts.piece_info;
      if (it.key() == "/Thumb") ++counts.thumb;
      if (it.key() == "/OpenAction") ++counts.open_action;
      // A /Metadata key is not enough: the object must be a stream whose dictionary has that type.
      // value() gives an empty string where /Type is missing, so other streams pass without an
      // error.
      if (it.key() == "stream" && it.value().contains("dict") && it.value()["dict"].value("/Type", "") == "/Metadata")
        ++counts.metadata_streams;
      count_json(it.value(), counts);
    }
  } else if (value.is_array()) {
    for (const Json& item : value) count_json(item, counts);
  }
}
JsonCounts qpdf_counts(const fs::path& file) {
  JsonCounts counts;
  // The output is limited to the section with the file's objects, so summaries elsewhere in the
  // JSON cannot add to the counts.
  count_json(Json::parse(run_command("qpdf --json --json-key=qpdf " + q(file))), counts);
  return counts;
}

TEST_F(Export, InspectionCountsAgreeWithQpdfAndCleaningRemovesThem) {
  const fs::path src = hidden_pdf();
  Reply info = caller->call("inspect_hidden", {{"path", src.string()}, {"password", nullptr}, {"pageCount", 1}});
  ASSERT_EQ(info.kind(), Reply::Kind::json) << info.body();
  // The expected numbers come from qpdf's reading of the same file and not from constants, so the
  // inspection is checked against an independent reader.
  const JsonCounts expected = qpdf_counts(src);
  EXPECT_EQ(info.json()["scripts"], expected.js);
  EXPECT_EQ(info.json()["private_data"], expected.piece_info + expected.thumb);
  EXPECT_EQ(info.json()["xmp_streams"], expected.metadata_streams);
  EXPECT_EQ(info.json()["info_entries"], 2);   // the empty /Author does not count
  EXPECT_EQ(info.json()["auto_actions"], 1);   // the page's Named action; the scripts count as scripts
  EXPECT_EQ(info.json()["attachments"], 2);    // one embedded file, one attachment annotation

  const fs::path cleaned = written(export_pdf(Json::array({source(src)}), Json::array({page(0, 0)}), {{"mode", "remove"}},
                                              "cleaned.pdf", {{"metadata", true}, {"scripts", true}, {"attachments", true}}));
  expect_qpdf_clean(cleaned);
  EXPECT_EQ(page_text(cleaned, 1), "Visibletextstays");
  const JsonCounts after = qpdf_counts(cleaned);
  EXPECT_EQ(after.js, 0);
  // The opening action was a script and nothing else, so the key itself has to go, not just the
  // script it led to.
  EXPECT_EQ(after.open_action, 0);
  EXPECT_EQ(after.piece_info, 0);
  EXPECT_EQ(after.metadata_streams, 0);
  EXPECT_EQ(run_command("pdfinfo -meta " + q(cleaned)).find("xmpmeta"), std::string::npos);
  // pdfdetach finds attachments on its own, so this does not depend on the counting code that the
  // inspection uses.
  EXPECT_NE(run_command("pdfdetach -list " + q(cleaned)).find("0 embedded files"), std::string::npos);
  EXPECT_EQ(run_command("pdfinfo " + q(cleaned)).find("Secret title"), std::string::npos);
  // The link's web address is no script and stays.
  EXPECT_NE(run_command("qpdf --qdf --object-streams=disable " + q(cleaned) + " -").find("http://example.com/"),
            std::string::npos);

  // The password is left out here and was null in the first call; both mean that none is given.
  Reply again = caller->call("inspect_hidden", {{"path", cleaned.string()}, {"pageCount", 1}});
  EXPECT_EQ(again.json(), Json({{"info_entries", 0}, {"xmp_streams", 0}, {"private_data", 0}, {"scripts", 0},
                                {"auto_actions", 0}, {"attachments", 0}}));

  // Keep with cleaning is refused on a protected file, and the password to
  // open cannot be removed while cleaning.
  const fs::path locked = encrypted(src, "hidden-locked.pdf", "");
  // Even the owner password does not help here: cleaning rewrites the content, and keep asks for
  // the old protection at the same time.
  Reply keep = export_pdf(Json::array({source(locked, "owner")}), Json::array({page(0, 0)}), {{"mode", "keep"}},
                          "k.pdf", {{"scripts", true}});
  EXPECT_EQ(keep.error(), (CommandError{ErrorCode::invalid_request, "choose Remove or Set when cleaning a protected file"}));
  Reply rop = export_pdf(Json::array({source(locked, "owner")}), Json::array({page(0, 0)}),
                         {{"mode", "remove_open_password"}}, "r.pdf", {{"metadata", true}});
  EXPECT_EQ(rop.error().detail, "removing the password to open cannot be combined with cleaning");
}

// Two pages holding every kind of hidden content in more than one place:
// /Info as an object with an empty entry, XMP on the catalog and on a page,
// /PieceInfo and /Thumb, a GoTo opening action with a script in /Next, a
// rendition with /JS on a screen annotation, a JavaScript name tree, page /AA
// with a script and a named action, embedded files in a name tree with kids,
// a file-attachment annotation; and a script no object leads to, which no
// copy holds and so no count may include.
fs::path every_hidden_kind_pdf() {
  SimpleDoc doc;
  PdfWriter& w = doc.writer();
  auto ref = [](int n) { return std::to_string(n) + " 0 R"; };
  // Three places lead to this one object: the page's /AA, the /Next of the opening action and the
  // JavaScript name tree. It still counts as one script.
  const int js = w.add("<< /S /JavaScript /JS (app.alert\\(1\\)) >>");
  w.add("<< /S /JavaScript /JS (orphan\\(\\)) >>");
  const int rendition = w.add("<< /S /Rendition /JS (play\\(\\)) >>");
  // Adds the embedded stream and its file specification, and returns the number of the
  // specification, which is what name trees and annotations refer to.
  auto spec = [&](const std::string& name, const std::string& data) {
    const int file = w.add_stream("/Type /EmbeddedFile", data);
    return w.add("<< /Type /Filespec /F (" + name + ") /EF << /F " + ref(file) + " >> >>");
  };
  const int a = spec("a.txt", "first"), b = spec("b.txt", "second"), c = spec("c.txt", "third");
  // /Limits gives the first and last key of a leaf. The three files are spread over two leaves, so
  // a walk that reads only /Names on the top node, or only its first kid, finds too few.
  const int leaf1 = w.add("<< /Limits [(a.txt) (a.txt)] /Names [(a.txt) " + ref(a) + "] >>");
  const int leaf2 = w.add("<< /Limits [(b.txt) (c.txt)] /Names [(b.txt) " + ref(b) + " (c.txt) " + ref(c) + "] >>");
  const int files = w.add("<< /Kids [" + ref(leaf1) + " " + ref(leaf2) + "] >>");
  const int xmp = w.add_stream("/Type /Metadata /Subtype /XML", "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>");
  const int page_xmp = w.add_stream("/Type /Metadata /Subtype /XML", "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>");
  // The single byte is the whole image: one pixel of eight-bit gray.
  const int thumb = w.add_stream("/Width 1 /Height 1 /BitsPerComponent 8 /ColorSpace /DeviceGray", "\x80");
  // Uses b again, which the name tree already lists. The annotation counts on its own, so the
  // three files and this annotation make four attachments.
  const int attach = w.add("<< /Type /Annot /Subtype /FileAttachment /Rect [10 10 30 30] /FS " + ref(b) + " >>");
  const int screen = w.add("<< /Type /Annot /Subtype /Screen /Rect [40 40 90 90] /A " + ref(rendition) + " >>");
  doc.add_page(text_line(72, 700, "First page stays"),
               "/Metadata " + ref(page_xmp) + " /PieceInfo << /App << /Private 1 >> >> /Annots [" + ref(attach) +
                   " " + ref(screen) + "] /AA << /O " + ref(js) + " /C << /S /Named /N /NextPage >> >>");
  doc.add_page(text_line(72, 700, "Second page stays"), "/Thumb " + ref(thumb));
  // The opening action itself is a harmless jump to page 1 with the script behind it in /Next, so
  // looking at the first action alone would miss it.
  doc.catalog_extra = "/OpenAction << /S /GoTo /D [" + ref(doc.page_id(0)) + " /Fit] /Next " + ref(js) +
                      " >> /Metadata " + ref(xmp) + " /Names << /EmbeddedFiles " + ref(files) +
                      " /JavaScript << /Names [(x) " + ref(js) + "] >> >>";
  // Four entries, of which /Author is empty, so three count.
  doc.info = "/Title (Secret) /Author () /Subject (Plans) /CreationDate (D:20240101000000Z)";
  return write_file("every-hidden.pdf", doc.bytes());
}

// Counting takes no copy: what cleaning removes, kind by kind, is what the
// count said, on our writer's layout, another writer's (object streams) and a
// protected source; the copy an export writes counts the same.
TEST_F(Export, InspectionCountsWhatCleaningRemoves) {
  const fs::path plain = every_hidden_kind_pdf();
  const fs::path streams = temp_dir() / "every-hidden-objstm.pdf";
  run_command("qpdf --object-streams=generate " + q(plain) + " " + q(streams));
  const fs::path locked = encrypted(plain, "every-hidden-locked.pdf", "");
  // Three filled /Info entries, the XMP of the catalog and of the first page, /PieceInfo and
  // /Thumb, the scripts js and the rendition, two automatic actions, and four attachments. The
  // values are matched by position, so the order of the members matters here and in the
  // comparisons below.
  const exporting::HiddenInfo expected{3, 2, 2, 2, 2, 4};  // info, xmp, private, scripts, auto, attachments
  struct Row {
    const char* name;
    fs::path file;
    std::optional<std::string> password;
  } rows[] = {{"plain", plain, std::nullopt}, {"object streams", streams, std::nullopt}, {"protected", locked, "owner"}};
  auto counts_of = [](const Json& j) {
    return exporting::HiddenInfo{j["info_entries"], j["xmp_streams"], j["private_data"],
                                 j["scripts"],      j["auto_actions"], j["attachments"]};
  };
  // Exports both pages without protection, parses the result and counts in it directly, without
  // the command. Each call needs its own name, because the returned path is used to open the file
  // again. If the parse fails, the failure is recorded and the counts come back as zeros.
  auto counted_copy = [&](const Row& row, Json clean, const std::string& name) {
    const fs::path out = written(export_pdf(Json::array({source(row.file, row.password)}),
                                            Json::array({page(0, 0), page(0, 1)}), {{"mode", "remove"}}, name, clean));
    auto store = pdf::parse_document(pdf::as_bytes(read_file(out)));
    EXPECT_TRUE(store) << name;
    return std::pair{store ? exporting::count_hidden(*store) : exporting::HiddenInfo{}, out};
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Json password = row.password ? Json(*row.password) : Json(nullptr);
    Reply info = caller->call("inspect_hidden", {{"path", row.file.string()}, {"password", password}, {"pageCount", 2}});
    ASSERT_EQ(info.kind(), Reply::Kind::json) << info.body();
    const exporting::HiddenInfo counted = counts_of(info.json());
    // The three rows hold the same document in different wrappings, so one set of numbers applies
    // to all of them.
    EXPECT_EQ(counted, expected);

    // The copy an unprotected export writes holds what was counted; qpdf
    // reads the same scripts, private data and metadata streams in it.
    const auto [copy, copy_file] = counted_copy(row, nullptr, std::string(row.name) + "-copy.pdf");
    EXPECT_EQ(copy, counted);
    // qpdf's counts are compared for the unprotected copy, which it can read without a password
    // for all three rows.
    const JsonCounts judged = qpdf_counts(copy_file);
    EXPECT_EQ(judged.js, static_cast<int>(counted.scripts));
    EXPECT_EQ(judged.piece_info + judged.thumb, static_cast<int>(counted.private_data));
    EXPECT_EQ(judged.metadata_streams, static_cast<int>(counted.xmp_streams));

    // Each choice removes its own groups, all of what was counted there, and
    // leaves the others as counted.
    const auto [no_metadata, f1] = counted_copy(row, {{"metadata", true}}, std::string(row.name) + "-m.pdf");
    // The groups that were not chosen must equal the earlier count exactly, so cleaning that takes
    // too much fails as well as cleaning that takes too little.
    EXPECT_EQ(no_metadata, (exporting::HiddenInfo{0, 0, 0, counted.scripts, counted.auto_actions, counted.attachments}));
    const auto [no_scripts, f2] = counted_copy(row, {{"scripts", true}}, std::string(row.name) + "-s.pdf");
    EXPECT_EQ(no_scripts, (exporting::HiddenInfo{counted.info_entries, counted.xmp_streams, counted.private_data, 0, 0,
                                                 counted.attachments}));
    const auto [no_files, f3] = counted_copy(row, {{"attachments", true}}, std::string(row.name) + "-a.pdf");
    EXPECT_EQ(no_files, (exporting::HiddenInfo{counted.info_entries, counted.xmp_streams, counted.private_data,
                                               counted.scripts, counted.auto_actions, 0}));
    EXPECT_NE(run_command("pdfdetach -list " + q(f3)).find("0 embedded files"), std::string::npos);
    // The second page is read because the attachment annotation was on the first; removing
    // attachments must leave the rest of the document readable.
    EXPECT_EQ(page_text(f3, 2), "Secondpagestays");
  }

  // Refused as the copy it counts would be: the password that opens a
  // restricted file does not give its hidden content away, and a wrong one
  // opens nothing.
  const fs::path restricted = encrypted(plain, "every-hidden-restricted.pdf", "--modify=none");
  // The user password opens this file, but the export would refuse to remove its protection with
  // that password, so the count is refused with the same words.
  Reply refused = caller->call("inspect_hidden", {{"path", restricted.string()}, {"password", "user"}, {"pageCount", 2}});
  EXPECT_EQ(refused.error(), (CommandError{ErrorCode::not_allowed,
                                           "the owner password is needed to change this document's protection"}));
  Reply wrong = caller->call("inspect_hidden", {{"path", locked.string()}, {"password", "wrong"}, {"pageCount", 2}});
  EXPECT_EQ(wrong.error().code, ErrorCode::password_required);
  // The caller says three pages and the file has two. The message names index 2, the first page
  // that does not exist, counted from 0.
  Reply beyond = caller->call("inspect_hidden", {{"path", plain.string()}, {"password", nullptr}, {"pageCount", 3}});
  EXPECT_EQ(beyond.error(), (CommandError{ErrorCode::page_out_of_range, "page 2 of 2"}));
}

// A 192 MiB attachment (zeros, a hole on disk) beside a page: counting holds
// at most the file once more at its peak (the library's model reads its
// file). Writing a copy to count held the file, the copy and the copy's
// parse: three times its size.
TEST_F(Export, CountingWritesNoCopy) {
  constexpr std::uint64_t kData = 192ull << 20;
  const fs::path path = temp_dir() / "large-attachment.pdf";
  {
    testing::SparsePdfWriter file(path);
    // Objects are numbered in the order of these calls, and the references rely on it: the zeros
    // become object 4 and the file specification object 5.
    file.object("<< /Type /Catalog /Pages 2 0 R /Names << /EmbeddedFiles << /Names [(big.bin) 5 0 R] >> >> >>");
    file.object("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    file.object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>");
    file.zeros("/Type /EmbeddedFile", kData);
    file.object("<< /Type /Filespec /F (big.bin) /EF << /F 4 0 R >> >>");
    // The enclosing block ends after this, so the writer is gone before the command opens the
    // file.
    file.finish();
  }

  Reply info;
  // Measures the call alone, so the memory used to make the file does not count.
  const long growth = testing::peak_growth_kib([&] {
    info = caller->call("inspect_hidden", {{"path", path.string()}, {"password", nullptr}, {"pageCount", 1}});
  });
  ASSERT_EQ(info.kind(), Reply::Kind::json) << info.body();
  EXPECT_EQ(info.json()["attachments"], 1);
  // The limit is 196608 KiB for the data and 49152 KiB on top, 245760 in all. A second copy of the
  // attachment would need at least 393216 and go well beyond it.
  EXPECT_LT(growth, static_cast<long>((kData >> 10) + 48 * 1024)) << "KiB held beyond the start";
  fs::remove(path);
}

TEST(HiddenContent, CyclicNameTreesAndDeepNestingEnd) {
  // Node 3 lists itself once and node 4 twice, and node 4 leads back to node 3. A walk that does
  // not remember the nodes it has visited would never end, or would count node 4 again. The text
  // has no xref table, so the parser has to find the objects by their headers.
  const std::string text =
      "%PDF-1.7\n1 0 obj << /Type /Catalog /Pages 2 0 R /Names << /EmbeddedFiles 3 0 R >> >> endobj\n"
      "2 0 obj << /Type /Pages /Kids [] /Count 0 >> endobj\n"
      "3 0 obj << /Kids [3 0 R 4 0 R 4 0 R] >> endobj\n"
      "4 0 obj << /Names [(a) 5 0 R (b) 5 0 R (c)] /Kids [3 0 R] >> endobj\n"
      "5 0 obj << /Type /Filespec >> endobj\n"
      "trailer << /Root 1 0 R /Size 6 >>\n%%EOF\n";
  auto store = pdf::parse_document(pdf::as_bytes(text));
  ASSERT_TRUE(store);
  // Names are counted, not files: (a) and (b) both lead to object 5 and make two, while (c) has no
  // value after it.
  EXPECT_EQ(exporting::count_hidden(*store).attachments, 2u);  // node 4 once, odd element ignored
  exporting::clean_document(*store, Clean{true, true, true});
  // Once the catalog's /EmbeddedFiles is gone nothing leads to node 3 but the cycle itself. Being
  // referred to from within a cycle must not keep it in the file.
  EXPECT_FALSE(store->find(pdf::ObjectRef{3, 0}));
}

TEST(HiddenContent, ScriptCleaningKeepsOtherActions) {
  // Object 7 holds scripts in several places: directly in /A, beside a jump in the /Next array,
  // and in /AA. /Extra leads to a rendition that is more than its script, so there a single key
  // has to go and not the object.
  const std::string text =
      "%PDF-1.7\n1 0 obj << /Type /Catalog /Pages 2 0 R /OpenAction << /S /GoTo /D [3 0 R /Fit] >> "
      "/AcroForm 6 0 R >> endobj\n"
      "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
      "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] /Annots [7 0 R] >> endobj\n"
      "4 0 obj << /S /JavaScript /JS (x) >> endobj\n"
      "5 0 obj << /S /Rendition /R << >> /JS (y) >> endobj\n"
      "6 0 obj << /Fields [] /XFA (z) /DA (/Helv 0 Tf) >> endobj\n"
      "7 0 obj << /Type /Annot /Subtype /Widget /A 4 0 R /Next [4 0 R << /S /GoTo /D [3 0 R /Fit] >>] "
      "/AA << /K 4 0 R >> /Extra 5 0 R >> endobj\n"
      "trailer << /Root 1 0 R /Size 8 >>\n%%EOF\n";
  auto store = pdf::parse_document(pdf::as_bytes(text));
  ASSERT_TRUE(store);
  // Of the three choices only the second, scripts, is on, so whatever disappears below was removed
  // as a script.
  exporting::clean_document(*store, Clean{false, true, false});
  // The dictionaries are looked up after the cleaning, so the pointers show the cleaned document
  // and do not outlive a change to it.
  const pdf::PdfDict* catalog = store->object_dict({1, 0});
  EXPECT_TRUE(catalog->has("OpenAction"));  // a plain GoTo stays
  const pdf::PdfDict* widget = store->object_dict({7, 0});
  EXPECT_FALSE(widget->has("A"));
  EXPECT_FALSE(widget->has("AA"));
  ASSERT_TRUE(widget->get_array("Next"));
  // The script is taken out of the array and the jump stays, so the array shrinks from two
  // elements to one instead of being removed.
  EXPECT_EQ(widget->get_array("Next")->size(), 1u);
  EXPECT_FALSE(store->find({4, 0}));  // cut loose and dropped
  const pdf::PdfDict* rendition = store->object_dict({5, 0});
  // /Extra still leads to the rendition, so the object survives. It loses /JS and keeps /R.
  ASSERT_TRUE(rendition);
  EXPECT_FALSE(rendition->has("JS"));
  EXPECT_TRUE(rendition->has("R"));
  // /XFA goes with the scripts, while the default appearance next to it stays: the form dictionary
  // is edited, not dropped.
  EXPECT_FALSE(store->object_dict({6, 0})->has("XFA"));
  EXPECT_TRUE(store->object_dict({6, 0})->has("DA"));
}

TEST_F(Export, SavePreparedWritesOnceAndKeepsOnFailure) {
  // Storing the result of task 8 displaces that of task 7, which is why the first save below finds
  // nothing under 7.
  app.state->prepared->store(7, testing::prepared_file({'%', 'P', 'D', 'F'}));
  app.state->prepared->store(8, testing::prepared_file({'n', 'e', 'w'}));
  Reply stale = caller->call("save_prepared", {{"task", 7}, {"dest", dest("p.pdf")}});
  EXPECT_EQ(stale.error(), (CommandError{ErrorCode::invalid_request, "that result is no longer available"}));
  EXPECT_EQ(entries(), 0u);
  // The place is unknown, so nothing can be written. Task 8 must remain available after this
  // refusal, which the successful save further down depends on.
  Reply unknown = caller->call("save_prepared", {{"task", 8}, {"dest", {{"kind", "chosen"}, {"id", 999}}}});
  EXPECT_EQ(unknown.error().detail, "unknown place");
  // Writing over a folder fails; the output stays for another try.
  fs::create_directories(out_dir / "blocked.pdf" / "inside");
  // Registered as a file place, so the save tries to replace that exact path and does not look for
  // a free name beside it.
  const auto file_place = app.state->paths.lock()->add_chosen_path(out_dir / "blocked.pdf", false).id;
  Reply failed = caller->call("save_prepared", {{"task", 8}, {"dest", {{"kind", "chosen"}, {"id", file_place}}}});
  EXPECT_EQ(failed.error().code, ErrorCode::write_failed);
  // Works after two failed attempts, which shows that neither of them used up the prepared output.
  const fs::path saved = written(caller->call("save_prepared", {{"task", 8}, {"dest", dest("p.pdf")}}));
  EXPECT_EQ(read_file(saved), "new");
  // A successful save consumes the output, so the same request finds nothing the second time and
  // writes no numbered copy.
  EXPECT_EQ(caller->call("save_prepared", {{"task", 8}, {"dest", dest("p.pdf")}}).error().detail,
            "that result is no longer available");
}

}  // namespace
}  // namespace vl::test
