// Page assembly on the object model, judged by qpdf and pdftotext: what a
// kept page shows stays (names of any length, shared widgets), what leads to
// a dropped page goes, objects are numbered compactly, and a protected
// source's copy keeps its handler and password.
#include <gtest/gtest.h>

#include <cctype>
#include <algorithm>
#include <memory>
#include <random>
#include <regex>
#include <set>

#include "tests/pdf/helpers.hpp"

namespace vl::pdf {
namespace {

using test::quote;
using test::run;

// A file in the shape a plain writer produces: a classic table, the given
// objects numbered from 1 (object 1 the catalog).
Bytes classic_file(const std::vector<std::string>& objects) {
  std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t at : offsets) {
    char line[24];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", at);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R /ID [<00112233445566778899AABBCCDDEEFF> <00112233445566778899AABBCCDDEEFF>] >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return test::bytes(out);
}

std::string stream(const std::string& dict, const std::string& data) {
  return "<< " + dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

const std::string kLong(150, 'F');

// The words of each page, one line per page.
std::string words_per_page(const std::filesystem::path& file, int pages, const std::string& password = "") {
  std::string out;
  for (int p = 1; p <= pages; ++p) {
    const std::string text = run("pdftotext -q " + (password.empty() ? "" : "-upw " + password + " ") + "-f " +
                                 std::to_string(p) + " -l " + std::to_string(p) + " " + quote(file) + " -")
                                 .output;
    std::string line;
    for (char ch : text)
      if (std::isalnum(static_cast<unsigned char>(ch))) line += ch;
    out += line + "\n";
  }
  return out;
}

// Three pages under an intermediate node that holds the resources: an empty
// font name on page 1, a 150-byte one on page 3; an outline item, a named
// destination and a link to page 2; a field only on page 2 and a field
// whose widget is listed on pages 2 and 3.
Bytes three_pages() {
  return classic_file({
      "<< /Type /Catalog /Pages 2 0 R /Outlines 10 0 R /Names << /Dests << /Names [(two) [4 0 R /Fit]] >> >> "
      "/AcroForm << /Fields [12 0 R 13 0 R] >> /OpenAction [4 0 R /Fit] >>",
      "<< /Type /Pages /Kids [15 0 R] /Count 3 >>",
      "<< /Type /Page /Parent 15 0 R /Contents 6 0 R /Annots [14 0 R] >>",
      "<< /Type /Page /Parent 15 0 R /Contents 7 0 R /Annots [12 0 R 13 0 R] >>",
      "<< /Type /Page /Parent 15 0 R /Contents 8 0 R /Annots [13 0 R] >>",
      stream("", "BT / 12 Tf 72 700 Td (Alphaone) Tj ET"),
      stream("", "BT / 12 Tf 72 700 Td (Betatwo) Tj ET"),
      stream("", "BT /" + kLong + " 12 Tf 72 700 Td (Gammathree) Tj ET"),
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /Type /Outlines /First 11 0 R /Last 11 0 R /Count 1 >>",
      "<< /Title (To two) /Parent 10 0 R /Dest [4 0 R /Fit] >>",
      "<< /Type /Annot /Subtype /Widget /FT /Tx /T (only2) /V (Secretvalue) /Rect [10 10 50 30] /P 4 0 R >>",
      "<< /Type /Annot /Subtype /Widget /FT /Tx /T (shared) /V (Sharedvalue) /Rect [60 10 90 30] /P 4 0 R >>",
      "<< /Type /Annot /Subtype /Link /Rect [0 0 10 10] /Dest (two) >>",
      "<< /Type /Pages /Parent 2 0 R /Kids [3 0 R 4 0 R 5 0 R] /Count 3 /MediaBox [0 0 612 792] "
      "/Resources << /Font << / 9 0 R /" + kLong + " 9 0 R >> >> >>",
  });
}

struct Written {
  test::TempDir dir;
  std::filesystem::path path;
};

std::unique_ptr<Written> save(const ObjectStore& store) {
  auto bytes = write_document(store);
  EXPECT_TRUE(bytes) << (bytes ? "" : bytes.error().detail);
  auto out = std::make_unique<Written>();
  out->path = out->dir.path() / "out.pdf";
  test::write_file(out->path, bytes ? *bytes : Bytes{});
  return out;
}

std::shared_ptr<const ObjectStore> parsed(const Bytes& bytes, std::optional<std::string> password = {}) {
  ParseOptions options;
  options.password = std::move(password);
  auto store = parse_document(bytes, options);
  EXPECT_TRUE(store) << (store ? "" : store.error().detail);
  return std::make_shared<const ObjectStore>(store ? std::move(*store) : ObjectStore{});
}

std::vector<AssembledPage> pages_of(const std::shared_ptr<const ObjectStore>& store, std::vector<int> indices,
                                    bool foreign = false) {
  const std::vector<ObjectRef> list = store->page_list();
  std::vector<AssembledPage> out;
  for (int i : indices) out.push_back({foreign ? store : nullptr, list.at(static_cast<std::size_t>(i)), -1});
  return out;
}

TEST(Assembly, DroppedPagesLeaveNothingAndKeptPagesKeepEveryName) {
  auto base = parsed(three_pages());
  auto assembled = assemble_pages(*base, pages_of(base, {0, 2}));
  ASSERT_TRUE(assembled) << assembled.error().detail;
  auto out = save(*assembled);
  const auto check = run("qpdf --check " + quote(out->path));
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_EQ(run("qpdf --show-npages " + quote(out->path)).output, "2\n");
  EXPECT_EQ(words_per_page(out->path, 2), "Alphaone\nGammathree\n") << "the empty and the 150-byte font key";
  const std::string qdf = run("qpdf --qdf --object-streams=disable " + quote(out->path) + " -").output;
  for (const char* gone : {"Betatwo", "Secretvalue", "To two", "(two)", "OpenAction"})
    EXPECT_EQ(qdf.find(gone), std::string::npos) << gone;
  EXPECT_NE(qdf.find("Sharedvalue"), std::string::npos) << "a widget listed on a kept page keeps its field";
  EXPECT_NE(qdf.find("/" + kLong), std::string::npos);
  EXPECT_NE(qdf.find("/ "), std::string::npos) << "the empty font name";
}

TEST(Assembly, OnePageOfManyIsNumberedCompactly) {
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
  std::string kids;
  for (int i = 0; i < 500; ++i) {
    const std::size_t page = objects.size() + 1;
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Resources << /Font << /F 1003 0 R >> >> "
                      "/Contents " + std::to_string(page + 1) + " 0 R >>");
    objects.push_back(stream("", "BT /F 9 Tf (Page" + std::to_string(i) + ") Tj ET"));
    kids += std::to_string(page) + " 0 R ";
  }
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count 500 >>";
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");  // object 1003
  auto base = parsed(classic_file(objects));
  auto assembled = assemble_pages(*base, pages_of(base, {250}));
  ASSERT_TRUE(assembled);
  EXPECT_EQ(assembled->max_object_number(), 5u);  // catalog, tree, page, font, content
  auto out = save(*assembled);
  EXPECT_EQ(run("qpdf --check " + quote(out->path)).status, 0);
  EXPECT_NE(run("pdftotext " + quote(out->path) + " -").output.find("Page250"), std::string::npos);
}

TEST(Assembly, PagesOfTwoStoresMergeInAnyOrderAndTurn) {
  auto base = parsed(three_pages());
  auto other = parsed(three_pages());
  std::vector<AssembledPage> list = pages_of(other, {2}, true);
  list.push_back(pages_of(base, {0})[0]);
  list.push_back(pages_of(other, {0}, true)[0]);
  list.push_back(pages_of(base, {0})[0]);  // the same page twice
  list[1].rotate = 1;
  auto assembled = assemble_pages(*base, list);
  ASSERT_TRUE(assembled);
  auto out = save(*assembled);
  const auto check = run("qpdf --check " + quote(out->path));
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_EQ(words_per_page(out->path, 4), "Gammathree\nAlphaone\nAlphaone\nAlphaone\n");
  const auto list_out = assembled->page_list();
  ASSERT_EQ(list_out.size(), 4u);
  EXPECT_EQ(assembled->object_dict(list_out[1])->get_int("Rotate"), 90);
  EXPECT_NE(list_out[1], list_out[3]);
}

// Each page's label as qpdf reads the file's ranges: the prefix, then the
// numbering style and the number ("T-D1", "r2"); "-" where no range covers
// the page.
std::string labels_by_qpdf(const std::filesystem::path& file, int pages) {
  std::string json = run("qpdf --json --json-key=pagelabels " + quote(file)).output;
  std::erase_if(json, [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
  static const std::regex range(R"re(\{"index":(\d+),"label":\{([^}]*)\}\})re");
  static const std::regex prefix(R"re("/P":"u:([^"]*)")re"), style(R"re("/S":"/(\w+)")re"), start(R"re("/St":(\d+))re");
  std::vector<std::pair<int, std::string>> ranges;
  for (auto it = std::sregex_iterator(json.begin(), json.end(), range); it != std::sregex_iterator(); ++it)
    ranges.emplace_back(std::stoi((*it)[1]), (*it)[2]);
  std::string out;
  for (int page = 0; page < pages; ++page) {
    const std::pair<int, std::string>* at = nullptr;
    for (const auto& r : ranges)
      if (r.first <= page) at = &r;
    std::smatch m;
    std::string label = at ? "" : "-";
    if (at && std::regex_search(at->second, m, prefix)) label += m[1];
    if (at && std::regex_search(at->second, m, style)) {
      std::smatch n;
      const int first = std::regex_search(at->second, n, start) ? std::stoi(n[1]) : 1;
      label += m[1].str() + std::to_string(first + page - at->first);
    }
    out += label + " ";
  }
  return out;
}

// Pages keep the labels their own documents gave them, wherever they land:
// front matter in roman numbers, a prefixed range, labels held in a number
// tree with kids and an indirect prefix as pdfTeX and others write them.
TEST(Assembly, PagesKeepTheirLabels) {
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R /PageLabels 3 0 R >>", "",
      "<< /Kids [4 0 R 5 0 R] >>",
      "<< /Limits [0 1] /Nums [0 << /S /r >> 1 << /S /r /St 3 >>] >>",
      "<< /Limits [2 4] /Nums [2 << /S /D >> 4 << /P 6 0 R /S /D /St 7 >>] >>",
      "(A-)"};
  std::string kids;
  for (int i = 0; i < 6; ++i) {
    kids += std::to_string(objects.size() + 1) + " 0 R ";
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>");
  }
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count 6 >>";
  auto labelled = parsed(classic_file(objects));
  auto plain = parsed(three_pages());
  // The number tree loops back to its root: read once, not forever.
  objects[2] = "<< /Kids [4 0 R 5 0 R 3 0 R] >>";
  auto looped = parsed(classic_file(objects));
  auto join = [](std::vector<AssembledPage> a, const std::vector<AssembledPage>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    std::shared_ptr<const ObjectStore> base;
    std::vector<AssembledPage> pages;
    const char* labels;  // each page's, by qpdf
  };
  const Case cases[] = {
      {"kept whole", labelled, pages_of(labelled, {0, 1, 2, 3, 4, 5}), "r1 r3 D1 D2 A-D7 A-D8 "},
      {"one page", labelled, pages_of(labelled, {3}), "D2 "},
      {"reordered", labelled, pages_of(labelled, {5, 0, 2, 4}), "A-D8 r1 D1 A-D7 "},
      {"then an unlabelled file", labelled, join(pages_of(labelled, {4}), pages_of(plain, {1, 2}, true)),
       "A-D7 D2 D3 "},
      {"into an unlabelled file", plain, join(pages_of(plain, {0}), pages_of(labelled, {1}, true)), "D1 r3 "},
      {"none anywhere", plain, pages_of(plain, {2, 0}), "- - "},
      {"a looping tree", looped, pages_of(looped, {4, 5}), "A-D7 A-D8 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto assembled = assemble_pages(*c.base, c.pages);
    ASSERT_TRUE(assembled) << assembled.error().detail;
    auto out = save(*assembled);
    const auto check = run("qpdf --check " + quote(out->path));
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_EQ(labels_by_qpdf(out->path, static_cast<int>(c.pages.size())), c.labels);
  }
}

TEST(Assembly, ProtectionIsKeptUnderTheSourcesHandlerAndPassword) {
  test::TempDir dir;
  const auto plain = dir.path() / "plain.pdf";
  test::write_file(plain, three_pages());
  struct Case {
    const char* name;
    const char* args;
    const char* shown;
  };
  for (const Case& c : {Case{"rc4", "128 --use-aes=n", "R = 3"}, Case{"aes128", "128 --use-aes=y", "AESv2"},
                        Case{"aes256", "256", "AESv3"}}) {
    SCOPED_TRACE(c.name);
    const auto locked = dir.path() / (std::string(c.name) + ".pdf");
    ASSERT_EQ(run("qpdf --allow-weak-crypto --encrypt user owner " + std::string(c.args) + " -- " + quote(plain) +
                  " " + quote(locked))
                  .status,
              0);
    auto base = parsed(test::read_file(locked), "user");
    ASSERT_TRUE(base->encryption);
    auto assembled = assemble_pages(*base, pages_of(base, {2, 0}));
    ASSERT_TRUE(assembled);
    ASSERT_TRUE(encrypt_as_source(*assembled, *base->encryption, base->trailer.get("ID"), "user"));
    auto out = save(*assembled);
    const auto shown = run("qpdf --show-encryption --password=user " + quote(out->path)).output;
    EXPECT_NE(shown.find(c.shown), std::string::npos) << shown;
    EXPECT_EQ(run("qpdf --check --password=owner " + quote(out->path)).status, 0);
    EXPECT_EQ(words_per_page(out->path, 2, "user"), "Gammathree\nAlphaone\n");
  }
}

// Three pages that share one resources dictionary, as 9 of 376 multi-page
// files of a corpus do: page k draws its own image, a form whose resources
// are that same dictionary and whose text is page k's secret, a tiling
// pattern without resources of its own, a Type 3 font whose glyph draws an
// image from resources of its own, and an annotation whose appearance
// borrows the page's. Page 3's content is in a filter nobody reads when
// `unreadable` is set.
Bytes shared_resources(bool unreadable = false) {
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 >>"};
  std::string xobjects, patterns, fonts = "/F1 6 0 R";
  for (int k = 0; k < 3; ++k) objects.push_back("");  // the pages, 3 to 5
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");  // 6
  objects.push_back("");  // 7: the shared resources
  std::vector<std::string> contents;
  for (int k = 0; k < 3; ++k) {
    const std::string id = std::to_string(k);
    auto add = [&](const std::string& object) {
      objects.push_back(object);
      return std::to_string(objects.size()) + " 0 R";
    };
    const std::string image = add(stream("/Type /XObject /Subtype /Image /Width 10 /Height 1 /BitsPerComponent 8 "
                                         "/ColorSpace /DeviceGray", "ImageMark" + id));
    const std::string form = add(stream("/Type /XObject /Subtype /Form /BBox [0 0 600 800] /Resources 7 0 R",
                                        "BT /F1 12 Tf 72 600 Td (TOPSECRET salary list " + id + ") Tj ET"));
    const std::string pattern = add(stream("/PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 20 20] /XStep 20 /YStep 20",
                                           "BT /F1 8 Tf 0 5 Td (PatternMark" + id + ") Tj ET"));
    const std::string glyph_image = add(stream("/Type /XObject /Subtype /Image /Width 10 /Height 1 /BitsPerComponent 8 "
                                               "/ColorSpace /DeviceGray", "GlyphMark" + id));
    const std::string glyph = add(stream("", "1000 0 d0 q 1000 0 0 1000 0 0 cm /G Do Q"));
    const std::string type3 = add("<< /Type /Font /Subtype /Type3 /FontBBox [0 0 1000 1000] /FontMatrix [0.001 0 0 0.001 0 0] "
                                  "/CharProcs << /g " + glyph + " >> /Encoding << /Differences [65 /g] >> /FirstChar 65 "
                                  "/LastChar 65 /Widths [1000] /Resources << /XObject << /G " + glyph_image + " >> >> >>");
    const std::string appearance_image = add(stream("/Type /XObject /Subtype /Image /Width 10 /Height 1 /BitsPerComponent 8 "
                                                    "/ColorSpace /DeviceGray", "AppearMark" + id));
    const std::string appearance = add(stream("/Type /XObject /Subtype /Form /BBox [0 0 50 50]",
                                              "q 50 0 0 50 0 0 cm /A" + id + " Do Q"));
    const std::string annot = add("<< /Type /Annot /Subtype /Square /Rect [400 400 450 450] /AP << /N " + appearance + " >> >>");
    xobjects += "/Im" + id + " " + image + " /Fm" + id + " " + form + " /A" + id + " " + appearance_image + " ";
    patterns += "/P" + id + " " + pattern + " ";
    fonts += " /T" + id + " " + type3;
    const std::string draw = "q 100 0 0 10 72 700 cm /Im" + id + " Do Q /Fm" + id + " Do /Pattern cs /P" + id +
                             " scn 0 0 100 100 re f BT /T" + id + " 20 Tf 300 300 Td (A) Tj ET";
    const bool cut = unreadable && k == 2;
    const std::string content = add(stream(cut ? "/Filter /JBIG2Decode" : "", draw));
    objects[static_cast<std::size_t>(2 + k)] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources 7 0 R "
                                               "/Contents " + content + " /Annots [" + annot + "] >>";
  }
  objects[6] = "<< /Font << " + fonts + " >> /XObject << " + xobjects + " >> /Pattern << " + patterns +
               " >> /ProcSet [/PDF /Text /ImageB] >>";
  return classic_file(objects);
}

// What a removed page drew is gone from the file, what a kept page draws
// stays; where a kept page's content cannot be read its resources stay
// whole. Pages of another file bring only what they draw.
TEST(Assembly, SharedResourcesKeepOnlyWhatKeptPagesDraw) {
  const auto plain = parsed(shared_resources());
  const auto cut = parsed(shared_resources(true));
  const auto other = parsed(shared_resources());
  struct Case {
    const char* name;
    std::shared_ptr<const ObjectStore> base;
    std::vector<AssembledPage> pages;
    std::string kept, gone;  // the pages (digits) whose marks must stay, and must go
    bool checked = true;     // qpdf can read every content stream
  };
  auto join = [](std::vector<AssembledPage> a, const std::vector<AssembledPage>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      {"extract page 2", plain, pages_of(plain, {1}), "1", "02"},
      {"delete page 2", plain, pages_of(plain, {2, 0}), "02", "1"},
      {"every page, reordered", plain, pages_of(plain, {2, 1, 0}), "012", ""},
      {"page 3 unreadable, kept", cut, pages_of(cut, {2}), "012", "", false},
      {"page 3 unreadable, dropped", cut, pages_of(cut, {0}), "0", "12"},
      {"one page of another file", plain, join(pages_of(plain, {0, 1, 2}), pages_of(other, {1}, true)), "012", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto assembled = assemble_pages(*c.base, c.pages);
    ASSERT_TRUE(assembled) << assembled.error().detail;
    auto out = save(*assembled);
    const auto check = run("qpdf --check " + quote(out->path));
    if (c.checked) EXPECT_EQ(check.status, 0) << check.output;
    const std::string qdf = run("qpdf --qdf --object-streams=disable " + quote(out->path) + " -").output;
    for (const char* mark : {"ImageMark", "TOPSECRET salary list ", "PatternMark", "GlyphMark", "AppearMark"}) {
      for (char k : c.kept)
        EXPECT_NE(qdf.find(mark + std::string(1, k)), std::string::npos) << mark << k << " of a kept page";
      for (char k : c.gone)
        EXPECT_EQ(qdf.find(mark + std::string(1, k)), std::string::npos) << mark << k << " of a removed page";
    }
  }
  // The other file's page 2 came alone: of its marks only its own, once.
  auto merged = assemble_pages(*plain, join(pages_of(plain, {0}), pages_of(other, {1}, true)));
  ASSERT_TRUE(merged);
  auto out = save(*merged);
  const std::string qdf = run("qpdf --qdf --object-streams=disable " + quote(out->path) + " -").output;
  for (const char* mark : {"ImageMark", "TOPSECRET salary list ", "GlyphMark"}) {
    EXPECT_NE(qdf.find(mark + std::string("0")), std::string::npos) << mark;
    EXPECT_NE(qdf.find(mark + std::string("1")), std::string::npos) << mark;
    EXPECT_EQ(qdf.find(mark + std::string("2")), std::string::npos) << mark;
  }
}

// Two form files, each with a field "name" and one of its own, merged
// whole: every field is a field of the result, the later "name" renamed
// "name+1", with each source's default appearance and its /DR font.
TEST(Assembly, MergedFormsKeepEveryField) {
  auto form_file = [](const std::string& own, const std::string& font) {
    return classic_file({
        "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [4 0 R 5 0 R] /DA (/" + font + " 0 Tf 0 g) "
        "/DR << /Font << /" + font + " 6 0 R >> >> >> >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Annots [4 0 R 5 0 R] >>",
        "<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /V (Value" + own + ") /Rect [72 700 272 720] /P 3 0 R >>",
        "<< /Type /Annot /Subtype /Widget /FT /Tx /T (" + own + ") /V (Own" + own + ") /Rect [72 600 272 620] /P 3 0 R >>",
        "<< /Type /Font /Subtype /Type1 /BaseFont /" + font + " >>",
    });
  };
  auto first = parsed(form_file("first", "Helv"));
  auto second = parsed(form_file("second", "Cour"));
  std::vector<AssembledPage> list = pages_of(first, {0});
  list.push_back(pages_of(second, {0}, true)[0]);
  auto assembled = assemble_pages(*first, list);
  ASSERT_TRUE(assembled) << assembled.error().detail;
  auto out = save(*assembled);
  EXPECT_EQ(run("qpdf --check " + quote(out->path)).status, 0);
  std::string json = run("qpdf --json --json-key=acroform " + quote(out->path)).output;
  std::erase_if(json, [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
  for (const char* field : {R"("fullname":"name",)", R"("fullname":"first")",
                            R"("fullname":"name+1")", R"("fullname":"second")"})
    EXPECT_NE(json.find(field), std::string::npos) << field << "\n" << json;
  for (const char* value : {R"("value":"u:Valuefirst")", R"("value":"u:Valuesecond")", R"("value":"u:Ownsecond")"})
    EXPECT_NE(json.find(value), std::string::npos) << value;
  const std::string qdf = run("qpdf --qdf --object-streams=disable " + quote(out->path) + " -").output;
  EXPECT_NE(qdf.find("/DA (/Cour 0 Tf 0 g)"), std::string::npos) << "the second file's default";
  EXPECT_NE(qdf.find("/Cour "), std::string::npos) << "the second file's /DR font";
}

// Which pages a refused save names, over random documents: pages draw forms
// through their resources and their annotations' appearances, forms draw
// forms (cycles too), and some references lead away from drawing (a page's
// thumbnail, a form's metadata); some forms do not read. Every kept page
// whose drawing reaches a form that does not read is named, in the order
// of the output, and no other; leaving them all out is offered only where
// pages are left, and that save goes through, where each named page alone
// is refused.
TEST(Assembly, ARefusalNamesEveryPageThatDrawsWhatCannotBeReadAndNoOther) {
  std::mt19937 random(20261218);
  const auto below = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  int refused = 0, offered = 0;
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int page_count = 1 + below(6), form_count = 1 + below(7);
    // Objects: 1 catalog, 2 the tree, then pages, their contents, their
    // annotations, forms, and the document information last (an object
    // that does not read with the highest number is not judged here).
    const auto page_num = [&](int k) { return 3 + k; };
    const auto content_num = [&](int k) { return 3 + page_count + k; };
    const auto annot_num = [&](int k) { return 3 + 2 * page_count + k; };
    const auto form_num = [&](int f) { return 3 + 3 * page_count + f; };
    const auto ref = [](int n) { return std::to_string(n) + " 0 R"; };
    // What each page and form draws (forms by index), and where each leads
    // without drawing.
    std::vector<std::set<int>> page_draws(page_count), form_draws(form_count);
    std::vector<int> page_away(page_count, -1), form_away(form_count, -1);
    std::vector<bool> annotated(page_count);
    std::vector<std::string> objects(3 + 3 * page_count + form_count);
    objects.back() = "<< /Producer (generated) >>";
    objects[0] = "<< /Type /Catalog /Pages 2 0 R >>";
    // Resources naming each drawn form, and content drawing each name.
    const auto resources = [&](const std::set<int>& draws) {
      std::string names, content;
      for (int f : draws) {
        names += " /X" + std::to_string(f) + " " + ref(form_num(f));
        content += "/X" + std::to_string(f) + " Do ";
      }
      return std::pair{"<< /XObject <<" + names + " >> >>", content + "0 0 1 1 re f"};
    };
    for (int f = 0; f < form_count; ++f) {
      for (int n = below(3); n > 0; --n) form_draws[f].insert(below(form_count));
      if (below(3) == 0) form_away[f] = below(form_count);
      const auto [res, content] = resources(form_draws[f]);
      objects[form_num(f) - 1] =
          stream("/Type /XObject /Subtype /Form /BBox [0 0 10 10] /Resources " + res +
                     (form_away[f] >= 0 ? " /Metadata " + ref(form_num(form_away[f])) : ""),
                 content);
    }
    std::string kids;
    for (int k = 0; k < page_count; ++k) {
      for (int n = below(3); n > 0; --n) page_draws[k].insert(below(form_count));
      if (below(4) == 0) page_away[k] = below(form_count);
      annotated[k] = below(3) == 0;
      int appearance = -1;
      if (annotated[k]) appearance = below(form_count);
      const auto [res, content] = resources(page_draws[k]);
      objects[content_num(k) - 1] = stream("", content);
      if (annotated[k])
        objects[annot_num(k) - 1] = "<< /Type /Annot /Subtype /Square /Rect [0 0 10 10] /P " + ref(page_num(k)) +
                                    " /AP << /N " + ref(form_num(appearance)) + " >> >>";
      else
        objects[annot_num(k) - 1] = "null";
      if (annotated[k]) page_draws[k].insert(appearance);
      objects[page_num(k) - 1] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] /Resources " + res +
                                 " /Contents " + ref(content_num(k)) +
                                 (annotated[k] ? " /Annots [" + ref(annot_num(k)) + "]" : "") +
                                 (page_away[k] >= 0 ? " /Thumb " + ref(form_num(page_away[k])) : "") + " >>";
      kids += ref(page_num(k)) + " ";
    }
    objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(page_count) + " >>";
    auto whole = parse_document(classic_file(objects));
    ASSERT_TRUE(whole) << whole.error().detail;
    std::vector<bool> lost(form_count);
    for (int f = 0; f < form_count; ++f)
      if (below(4) == 0) {
        lost[f] = true;
        ASSERT_TRUE(whole->remove(ObjectRef{static_cast<std::uint32_t>(form_num(f)), 0}));
        whole->unreadable.push_back(static_cast<std::uint32_t>(form_num(f)));
      }
    ASSERT_TRUE(std::is_sorted(whole->unreadable.begin(), whole->unreadable.end()));
    const auto store = std::make_shared<const ObjectStore>(std::move(*whole));
    // Whether page k's drawing reaches a form that does not read.
    const auto draws_lost = [&](int k) {
      std::vector<int> todo(page_draws[k].begin(), page_draws[k].end());
      std::set<int> seen;
      while (!todo.empty()) {
        const int f = todo.back();
        todo.pop_back();
        if (!seen.insert(f).second) continue;
        if (lost[f]) return true;
        todo.insert(todo.end(), form_draws[f].begin(), form_draws[f].end());
      }
      return false;
    };
    std::vector<int> kept(page_count);
    for (int k = 0; k < page_count; ++k) kept[k] = k;
    std::shuffle(kept.begin(), kept.end(), random);
    kept.resize(1 + below(page_count));
    std::vector<std::uint32_t> expected;
    for (std::size_t i = 0; i < kept.size(); ++i)
      if (draws_lost(kept[i])) expected.push_back(static_cast<std::uint32_t>(i));

    auto assembled = assemble_pages(*store, pages_of(store, kept));
    if (expected.empty()) {
      EXPECT_TRUE(assembled) << assembled.error().detail;
      continue;
    }
    ++refused;
    ASSERT_FALSE(assembled);
    const CommandError& refusal = assembled.error();
    ASSERT_EQ(refusal.code, ErrorCode::page_damaged) << refusal.detail;
    std::vector<std::uint32_t> named;
    for (const PageRun& run : refusal.pages)
      for (std::uint32_t p = run.first; p <= run.last; ++p) named.push_back(p);
    EXPECT_EQ(named, expected) << refusal.detail;
    EXPECT_EQ(refusal.pages_named, expected.size());
    EXPECT_EQ(refusal.page, expected.front());
    EXPECT_EQ(refusal.others_save, expected.size() < kept.size());
    if (refusal.others_save) {
      ++offered;
      std::vector<int> rest;
      for (std::size_t i = 0; i < kept.size(); ++i)
        if (!std::binary_search(expected.begin(), expected.end(), static_cast<std::uint32_t>(i))) rest.push_back(kept[i]);
      auto without = assemble_pages(*store, pages_of(store, rest));
      EXPECT_TRUE(without) << "leaving the named pages out: " << without.error().detail;
    }
    for (const std::uint32_t i : expected) {
      auto alone = assemble_pages(*store, pages_of(store, {kept[i]}));
      ASSERT_FALSE(alone) << "output page " << i + 1 << " alone";
      EXPECT_EQ(alone.error().page, 0u);
      EXPECT_FALSE(alone.error().others_save);
    }
  }
  // Both outcomes drawn often.
  EXPECT_GT(refused, 80);
  EXPECT_GT(offered, 30);
}

}  // namespace
}  // namespace vl::pdf
