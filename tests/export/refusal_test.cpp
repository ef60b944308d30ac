// When a save may refuse: only for an object that a kept page draws and
// that cannot be read, never for one reached through a parent, the page
// tree, another page's widgets or a stream's /Length. Each shape is a
// three-page file with one object damaged (a string never closed, which
// the model ends at its object's end and no peer reads whole), saved every
// way through the export, compression and counting commands. A save that
// answers success must draw every kept page as the file without the damage
// draws it (pixels, as mutool draws them at 36 dpi), or, where no peer
// draws that page whole, as mutool draws the damaged file; a save may refuse only
// naming every kept page that draws the object and no other, and only
// where neither mutool nor poppler draws those pages whole from the
// damaged file; it offers leaving them out only where pages are left, and
// the export of the pages left then goes through.
#include <set>

#include "tests/export/export_fixture.hpp"
#include "tests/support/drawn_pages.hpp"
#include "tests/support/prepared_file.hpp"

namespace vl::test {
namespace {

const std::string kMark = "/Zzmark /Zzmarkvalue";
const std::string kUnreadable = "/Zzmark (never";
const char* const kWords[] = {"Alpha", "Bravo", "Charlie"};

std::string ref(int n) { return std::to_string(n) + " 0 R"; }

enum class Damaged { form, widget_appearance, length, font, image, info, page_1, page_3 };

struct Shape {
  const char* name;
  Damaged damaged;
  std::set<int> draws;  // the pages that draw the damaged object
};
const Shape kShapes[] = {
    {"a form only page 3 draws, named in resources all pages share", Damaged::form, {2}},
    {"page 2's widget appearance, its field also having a widget on page 1", Damaged::widget_appearance, {1}},
    {"page 1's indirect /Length, its number glued to endobj", Damaged::length, {}},
    {"the font all pages share", Damaged::font, {0, 1, 2}},
    {"an image only page 1 draws, named in resources all pages share", Damaged::image, {0}},
    {"the document information", Damaged::info, {}},
    {"page 1's dictionary", Damaged::page_1, {}},
    {"page 3's dictionary", Damaged::page_3, {}},
};

// Three pages of 200 x 200 points, each with its word in one shared font,
// sharing one resources dictionary that also names page 1's image and page
// 3's form; a text field with a widget on page 1 and one on page 2, each
// with its own appearance. `damaged` holds the mark (none: the file whole).
std::string source_bytes(std::optional<Damaged> damaged) {
  const auto mark = [&](Damaged d) { return damaged == d ? " " + kMark : std::string(); };
  PdfWriter w;
  const int catalog = w.reserve(), pages = w.reserve(), field = w.reserve();
  // The font's mark comes first: a reader that keeps the keys before a
  // string never closed (poppler does) then keeps none of them either.
  const int font =
      w.add("<<" + mark(Damaged::font) + " /Type /Font /Subtype /Type1 /BaseFont /Times-Bold /Encoding /WinAnsiEncoding >>");
  const std::string pixels(16, '\0');
  const int image = w.add("<< /Type /XObject /Subtype /Image /Width 4 /Height 4 /ColorSpace /DeviceGray "
                          "/BitsPerComponent 8 /Length 16" + mark(Damaged::image) + " >>\nstream\n" + pixels + "\nendstream");
  const std::string bar = "0.3 g 20 10 160 30 re f";
  const int form = w.add("<< /Type /XObject /Subtype /Form /BBox [0 0 200 200] /Length " + std::to_string(bar.size()) +
                         mark(Damaged::form) + " >>\nstream\n" + bar + "\nendstream");
  const int resources = w.add("<< /Font << /F1 " + ref(font) + " >> /XObject << /Im1 " + ref(image) + " /Fm3 " +
                              ref(form) + " >> >>");
  std::string kids, widgets;
  for (int k = 0; k < 3; ++k) {
    std::string content = "BT /F1 24 Tf 20 150 Td (" + std::string(kWords[k]) + ") Tj ET\n";
    if (k == 0) content += "q 60 0 0 60 20 60 cm /Im1 Do Q\n";
    if (k == 2) content += "/Fm3 Do\n";
    int stream;
    if (k == 0) {
      // Its length in an object of its own: the damage glues it to endobj.
      const int length = w.add(std::to_string(content.size()));
      stream = w.add("<< /Length " + ref(length) + " >>\nstream\n" + content + "\nendstream");
    } else {
      stream = w.add("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
    }
    const int page = w.reserve();
    std::string annots;
    if (k < 2) {
      const std::string box = "0.6 g 0 0 120 20 re f";
      const int appearance =
          w.add("<< /Type /XObject /Subtype /Form /BBox [0 0 120 20] /Length " + std::to_string(box.size()) +
                (k == 1 ? mark(Damaged::widget_appearance) : "") + " >>\nstream\n" + box + "\nendstream");
      const int widget = w.add("<< /Type /Annot /Subtype /Widget /F 4 /Rect [60 100 180 120] /P " + ref(page) +
                               " /Parent " + ref(field) + " /AP << /N " + ref(appearance) + " >> >>");
      widgets += ref(widget) + " ";
      annots = " /Annots [" + ref(widget) + "]";
    }
    const bool damaged_page = (k == 0 && damaged == Damaged::page_1) || (k == 2 && damaged == Damaged::page_3);
    w.set(page, "<< /Type /Page /Parent " + ref(pages) + " /MediaBox [0 0 200 200] /Resources " + ref(resources) +
                    " /Contents " + ref(stream) + annots + (damaged_page ? " " + kMark : "") + " >>");
    kids += ref(page) + " ";
  }
  w.set(field, "<< /FT /Tx /T (Shared) /V (x) /Kids [" + widgets + "] >>");
  w.set(pages, "<< /Type /Pages /Kids [" + kids + "] /Count 3 >>");
  const int info = w.add("<< /Title (Refusals)" + mark(Damaged::info) + " >>");
  w.set(catalog, "<< /Type /Catalog /Pages " + ref(pages) + " /AcroForm << /Fields [" + ref(field) + "] >> >>");
  std::string bytes = w.finish(catalog, info);
  if (damaged == Damaged::length) {
    // "N 0 obj\n123\nendobj" becomes "N 0 obj\n123endobj\n": no offset moves.
    const std::string length = "BT /F1 24 Tf 20 150 Td (Alpha) Tj ET\nq 60 0 0 60 20 60 cm /Im1 Do Q\n";
    const std::string whole = "\n" + std::to_string(length.size()) + "\nendobj\n";
    const std::size_t at = bytes.find(whole);
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos)
      bytes.replace(at, whole.size(), "\n" + std::to_string(length.size()) + "endobj\n\n");
  } else if (damaged) {
    const std::size_t at = bytes.find(kMark);
    EXPECT_NE(at, std::string::npos);
    std::string text = kUnreadable;
    text.resize(kMark.size(), ' ');
    if (at != std::string::npos) bytes.replace(at, kMark.size(), text);
  }
  return bytes;
}

// Each page in gray at 36 dpi, as mutool (or poppler) draws it.
std::vector<Picture> drawn(const fs::path& pdf, bool poppler = false) {
  return draw_pages(pdf, {.poppler = poppler}).pages;
}

// Whether two pictures of a page are the same but for a few pixels.
bool same(const Picture& a, const Picture& b) {
  if (a.pixels.size() != b.pixels.size() || a.pixels.empty()) return false;
  long differing = 0;
  for (std::size_t p = 0; p < a.pixels.size(); ++p)
    differing += std::abs(int(static_cast<unsigned char>(a.pixels[p])) - int(static_cast<unsigned char>(b.pixels[p]))) > 64;
  return differing <= 20;
}

struct Save {
  const char* name;
  std::vector<int> pages;  // source pages in output order; empty: compression
  bool clean = false;
};
const Save kSaves[] = {
    {"export", {0, 1, 2}},  {"extract page 1", {0}}, {"extract page 2", {1}}, {"extract page 3", {2}},
    {"delete page 1", {1, 2}}, {"delete page 2", {0, 2}}, {"reverse", {2, 1, 0}}, {"clean", {0, 1, 2}, true},
    {"compress", {}},
};

class Refusals : public Export {
 protected:
  // The source pages our reading keeps, by the word each draws.
  std::vector<int> pages_read(const fs::path& file) {
    Reply opened = caller->call("open_document", {{"path", file.string()}, {"password", Json()}});
    EXPECT_EQ(opened.kind(), Reply::Kind::json) << opened.body();
    if (!opened.ok()) return {};
    const Json doc = opened.json()["doc_id"];
    std::vector<int> out;
    for (int p = 0; p < opened.json()["page_count"].get<int>(); ++p) {
      Reply text = caller->call("page_text", {{"doc", doc}, {"page", p}});
      std::string shown;
      if (text.ok())
        for (const Json& code : text.json()["codes"]) shown += static_cast<char>(code.get<std::uint32_t>() & 0x7f);
      for (int k = 0; k < 3; ++k)
        if (shown.find(kWords[k]) != std::string::npos) out.push_back(k);
    }
    caller->call("close_document", {{"doc", doc}});
    return out;
  }

  // `pages` (source pages, by the word each draws) exported through the
  // command as our reading numbers them.
  Reply export_pages(const fs::path& file, const std::vector<int>& read, const std::vector<int>& pages, bool clean) {
    Json list = Json::array();
    for (int p : pages) list.push_back(page(0, static_cast<int>(std::find(read.begin(), read.end(), p) - read.begin())));
    return export_pdf(Json::array({source(file)}), list, {{"mode", "remove"}}, "out.pdf",
                      clean ? Json{{"metadata", true}, {"scripts", true}, {"attachments", true}} : Json());
  }

  // A saved file passes qpdf and draws each of `pages` (source pages in
  // its order) as the whole file draws it; then it goes.
  // A page no peer draws whole may instead be drawn as mutool draws it from
  // the damaged file (`as_damaged`, by source page; empty: none may).
  void expect_drawn_whole(const fs::path& out, const std::vector<int>& pages, const std::vector<Picture>& whole,
                          const std::vector<Picture>& as_damaged = {}, const std::set<int>& peers_keep = {}) {
    expect_qpdf_clean(out);
    const std::vector<Picture> saved = drawn(out);
    ASSERT_EQ(saved.size(), pages.size());
    for (std::size_t i = 0; i < pages.size(); ++i) {
      const auto p = static_cast<std::size_t>(pages[i]);
      const bool as_read = p < as_damaged.size() && !peers_keep.count(pages[i]) && same(saved[i], as_damaged[p]);
      EXPECT_TRUE(same(saved[i], whole[p]) || as_read) << "output page " << i + 1 << ", source page " << pages[i] + 1;
    }
    fs::remove(out);
  }

  std::uint64_t task = 900;
};

TEST_F(Refusals, ASaveRefusesOnlyForWhatAKeptPageDrawsAndNoPeerReads) {
  const fs::path whole_file = write_file("refusal-whole.pdf", source_bytes(std::nullopt));
  const std::vector<Picture> whole = drawn(whole_file);
  ASSERT_EQ(whole.size(), 3u);
  for (std::size_t s = 0; s < std::size(kShapes); ++s) {
    const Shape& shape = kShapes[s];
    SCOPED_TRACE(shape.name);
    const fs::path file = write_file("refusal-" + std::to_string(s) + ".pdf", source_bytes(shape.damaged));
    // The pages a peer draws whole from the damaged file.
    std::set<int> peers_keep;
    std::vector<Picture> by_mutool;
    if (shape.damaged != Damaged::page_1 && shape.damaged != Damaged::page_3)
      for (const bool poppler : {false, true}) {
        const std::vector<Picture> by_peer = drawn(file, poppler);
        if (!poppler) by_mutool = by_peer;
        const std::vector<Picture> whole_by_peer = poppler ? drawn(whole_file, true) : whole;
        for (std::size_t p = 0; p < by_peer.size() && p < whole_by_peer.size(); ++p)
          if (same(by_peer[p], whole_by_peer[p])) peers_keep.insert(static_cast<int>(p));
      }
    // Our reading of the file: a page whose dictionary does not read is not
    // one of its pages; every other page is.
    const std::vector<int> read = pages_read(file);
    std::vector<int> expected_read{0, 1, 2};
    if (shape.damaged == Damaged::page_1) expected_read = {1, 2};
    if (shape.damaged == Damaged::page_3) expected_read = {0, 1};
    if (shape.damaged == Damaged::page_1 || shape.damaged == Damaged::page_3) {
      // Read as peers read it, or with the page left out.
      EXPECT_TRUE((read == expected_read || read == std::vector<int>{0, 1, 2}));
    } else {
      EXPECT_EQ(read, expected_read);
    }
    if (read.empty()) continue;

    // Hidden content is counted whatever a page draws.
    Reply counted = caller->call("inspect_hidden", {{"path", file.string()}, {"password", Json()},
                                                    {"pageCount", static_cast<int>(read.size())}});
    EXPECT_TRUE(counted.ok()) << counted.body();

    for (const Save& save : kSaves) {
      // Pages as our reading numbers them.
      std::vector<int> kept;
      for (const int p : save.pages.empty() ? read : save.pages)
        if (auto at = std::find(read.begin(), read.end(), p); at != read.end()) kept.push_back(p);
      if (kept.empty() || (!save.pages.empty() && kept.size() != save.pages.size())) continue;
      SCOPED_TRACE(save.name);
      Reply reply;
      fs::path out = out_dir / "compressed.pdf";
      if (save.pages.empty()) {
        reply = caller->call("compress_pdf", {{"task", ++task}, {"path", file.string()}, {"level", "small"},
                                              {"password", Json()}});
        if (reply.ok() && reply.json()["smaller"].get<bool>()) {
          auto shared = app.state->prepared->share(task);
          ASSERT_TRUE(shared.has_value());
          const std::vector<std::uint8_t> bytes = testing::bytes_of(**shared);
          std::ofstream(out, std::ios::binary | std::ios::trunc)
              .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        } else if (reply.ok()) {
          continue;  // nothing to gain: nothing kept to judge
        }
      } else {
        reply = export_pages(file, read, kept, save.clean);
        if (reply.ok()) out = written(reply);
      }
      const bool draws_lost =
          std::any_of(kept.begin(), kept.end(), [&](int p) { return shape.draws.count(p) != 0; });
      if (!reply.ok()) {
        ASSERT_EQ(reply.kind(), Reply::Kind::error) << reply.body();
        const CommandError& refusal = reply.error();
        ASSERT_EQ(refusal.code, ErrorCode::page_damaged) << refusal.detail;
        EXPECT_TRUE(draws_lost) << refusal.detail;
        // Every kept page that draws the object, in the output's numbers.
        std::vector<std::uint32_t> named, expected;
        for (const PageRun& run : refusal.pages)
          for (std::uint32_t p = run.first; p <= run.last; ++p) named.push_back(p);
        for (std::size_t i = 0; i < kept.size(); ++i)
          if (shape.draws.count(kept[i])) expected.push_back(static_cast<std::uint32_t>(i));
        EXPECT_EQ(named, expected) << refusal.detail;
        EXPECT_EQ(refusal.pages_named, expected.size()) << refusal.detail;
        ASSERT_FALSE(named.empty()) << refusal.detail;
        EXPECT_EQ(refusal.page, named.front()) << refusal.detail;
        std::vector<int> rest = kept;
        for (const std::uint32_t i : named) {
          ASSERT_LT(i, kept.size());
          EXPECT_FALSE(peers_keep.count(kept[i])) << "a peer draws page " << kept[i] + 1 << " whole: " << refusal.detail;
          std::erase(rest, kept[i]);
        }
        EXPECT_EQ(refusal.others_save, !rest.empty()) << refusal.detail;
        if (refusal.others_save) {
          // Offered: the pages left, exported as the organiser would, save
          // and draw as the whole file draws them.
          Reply without = export_pages(file, read, rest, save.clean);
          ASSERT_TRUE(without.ok()) << "leaving out what was named: " << without.body();
          expect_drawn_whole(written(without), rest, whole);
        }
        continue;
      }
      // Saved: every kept page as the whole file draws it, or as the damaged
      // file is read where no peer reads it whole.
      expect_drawn_whole(out, kept, whole, by_mutool, peers_keep);
    }
  }
}

}  // namespace
}  // namespace vl::test
