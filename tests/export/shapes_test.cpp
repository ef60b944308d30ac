// Export and compression over files in the shapes other writers produce:
// empty and 150-byte names where resources, the page tree, the catalog and
// the form hold them, numbers beyond 32 bits and reals longer than a float,
// nesting 300 deep, a widget on two pages, one resources dictionary that
// every page draws with (images and a secret form of each page in it);
// each laid out with a classic
// cross-reference table, in object streams, and protected with RC4,
// AES-128 and AES-256 (the last also with bytes before the header).
// Independent tools judge every output against its source: qpdf finds
// nothing wrong, the page count is right, each kept page draws the same ink
// in mutool and the same text in poppler as the page it came from, and a
// removed page leaves none of its content, words, images or field values
// behind, and a kept page's fields are still fields after a merge.
#include <functional>
#include <iostream>
#include <set>

#include "core/export/export.hpp"
#include "tests/export/export_fixture.hpp"
#include "tests/support/drawn_pages.hpp"
#include "tests/support/prepared_file.hpp"

namespace vl::test {
namespace {

const std::string kLongName = "N" + std::string(149, 'x');  // 150 bytes

enum class Shape {
  font_empty,          // a page's /Font holds "/" and the page draws with it
  font_long,           // ... a 150-byte key
  xobject_empty,       // a page's /XObject holds "/"
  xobject_long,        // ... a 150-byte key
  charprocs_empty,     // a Type 3 font's only glyph is keyed "/"
  resources_indirect,  // /Resources is its own object, its /Font holds "/"
  tree_root,           // the root /Pages holds /PieceInfo << / 1 >> and the fonts, one keyed by 150 bytes
  catalog_names,       // the catalog holds a 150-byte and an empty name
  form_names,          // the form's /DR holds them; every page has a filled-in field
  widget_numbers,      // widgets with /MaxLen 3000000000, a long real, a GoTo to page 2
  bead_reals,          // an article thread whose beads hold long reals
  deep,                // each page's properties nest arrays 300 deep
  shared_widget,       // one widget listed on pages 2 and 3
  shared_resources,    // every page draws with one /Resources object: each page's image and a form (whose
                       // resources are that object) with its secret
};

struct ShapeName {
  Shape shape;
  const char* name;
};
void PrintTo(const ShapeName& shape, std::ostream* out) { *out << shape.name; }

const ShapeName kShapes[] = {
    {Shape::font_empty, "font_empty"},       {Shape::font_long, "font_long"},
    {Shape::xobject_empty, "xobject_empty"}, {Shape::xobject_long, "xobject_long"},
    {Shape::charprocs_empty, "charprocs_empty"}, {Shape::resources_indirect, "resources_indirect"},
    {Shape::tree_root, "tree_root"},         {Shape::catalog_names, "catalog_names"},
    {Shape::form_names, "form_names"},       {Shape::widget_numbers, "widget_numbers"},
    {Shape::bead_reals, "bead_reals"},       {Shape::deep, "deep"},
    {Shape::shared_widget, "shared_widget"},   {Shape::shared_resources, "shared_resources"},
};

// A three-page file; page k shows the word "Wd<tag><k>Text". What belongs
// to page k alone is listed in traces[k]; what must stand in the file as
// written whenever page k is kept, in kept[k]; the fields whose widgets page
// k shows, in fields[k].
struct Source {
  fs::path file;
  std::vector<std::vector<std::string>> traces, kept, fields;
};

Source make_source(Shape shape, const std::string& tag) {
  PdfWriter w;
  const auto ref = [](int n) { return std::to_string(n) + " 0 R"; };
  const int root = w.reserve();
  const int helv = w.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  const int bold = w.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold >>");
  std::vector<int> pages = {w.reserve(), w.reserve(), w.reserve()};
  std::string padding;
  for (int i = 0; i < 120; ++i) padding += "% padding, so that compression has something to gain\n";
  int type3 = 0, thread = 0, shared = 0;
  std::vector<int> beads;
  if (shape == Shape::charprocs_empty) {
    const int glyph = w.add_stream("", "1000 0 0 0 750 750 d1 0 0 750 750 re f");
    type3 = w.add("<< /Type /Font /Subtype /Type3 /FontBBox [0 0 750 750] /FontMatrix [0.01 0 0 0.01 0 0] "
                  "/CharProcs << / " + ref(glyph) + " >> /Encoding << /Type /Encoding /Differences [65 /] >> "
                  "/FirstChar 65 /LastChar 65 /Widths [1000] /Resources << >> >>");
  }
  if (shape == Shape::bead_reals) {
    thread = w.reserve();
    for (int k = 0; k < 3; ++k) beads.push_back(w.reserve());
  }
  const auto widget = [&](const std::string& name, const std::string& value, int page, const std::string& extra) {
    const int ap = w.add_stream("/Type /XObject /Subtype /Form /BBox [0 0 200 30]", "0 0 1 RG 2 w 1 1 198 28 re S");
    return w.add("<< /Type /Annot /Subtype /Widget /FT /Tx /T (" + name + ") /V (" + value +
                 ") /DA (/Helv 0 Tf 0 g) /F 4 /Rect [72 100 272 130] /P " + ref(page) + " /AP << /N " + ref(ap) +
                 " >> " + extra + " >>");
  };
  if (shape == Shape::shared_widget) shared = widget("shared" + tag, "ValShared" + tag, pages[1], "");
  const int shared_resources = shape == Shape::shared_resources ? w.reserve() : 0;
  std::string shared_xobjects;

  Source src;
  src.traces.resize(3);
  src.kept.resize(3);
  src.fields.resize(3);
  std::vector<int> fields;
  std::string kids;
  for (int k = 0; k < 3; ++k) {
    const std::string id = tag + std::to_string(k);
    std::string fonts = "/F1 " + ref(helv), resources_extra, page_extra, annots;
    std::string content = "%StreamMark" + id + "\nBT /F1 18 Tf 72 720 Td (Wd" + id + "Text) Tj ET\n";
    src.traces[k] = {"StreamMark" + id, "Wd" + id + "Text"};
    const auto heavy = [&](const std::string& key) {
      fonts += " " + key + " " + ref(bold);
      content += "BT " + key + " 36 Tf 72 500 Td (Heavy" + id + ") Tj ET\n";
    };
    switch (shape) {
      case Shape::font_empty:
      case Shape::resources_indirect:
        heavy("/");
        break;
      case Shape::font_long:
        heavy("/" + kLongName);
        break;
      case Shape::xobject_empty:
      case Shape::xobject_long: {
        const int form = w.add_stream("/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources << /Font << /F1 " +
                                          ref(helv) + " >> >>",
                                      "0 0 1 rg 100 200 200 150 re f BT /F1 24 Tf 100 400 Td (Form" + id + ") Tj ET");
        const std::string key = shape == Shape::xobject_empty ? "/" : "/" + kLongName;
        resources_extra = "/XObject << " + key + " " + ref(form) + " >>";
        content += "q " + key + " Do Q\n";
        src.traces[k].push_back("Form" + id);
        break;
      }
      case Shape::charprocs_empty:
        fonts += " /T3 " + ref(type3);
        content += "BT /T3 10 Tf 72 400 Td (A) Tj ET\n";
        break;
      case Shape::tree_root:
        content += "BT /" + kLongName + " 36 Tf 72 500 Td (Heavy" + id + ") Tj ET\n";
        break;
      case Shape::catalog_names:
        break;
      case Shape::form_names:
      case Shape::widget_numbers: {
        std::string extra;
        if (shape == Shape::widget_numbers) {
          extra = "/MaxLen 3000000000 /Q 0 /Border [0 0 1.00000000000000000000001] /A << /S /GoTo /D [" + ref(pages[1]) +
                  " /Fit] >>";
          src.kept[k].push_back("3000000000");
          src.kept[k].push_back("1.00000000000000000000001");
        }
        const int field = widget("field" + id, "Val" + id, pages[k], extra);
        fields.push_back(field);
        annots = ref(field);
        src.traces[k].push_back("Val" + id);
        src.fields[k].push_back("field" + id);
        break;
      }
      case Shape::bead_reals:
        w.set(beads[k], "<< /Type /Bead /T " + ref(thread) + " /P " + ref(pages[k]) + " /R [72 72 540.12345678901234567890123" +
                            std::to_string(k) + " 720] /N " + ref(beads[(k + 1) % 3]) + " /V " + ref(beads[(k + 2) % 3]) +
                            " >>");
        page_extra = "/B [" + ref(beads[k]) + "]";
        break;
      case Shape::deep: {
        const int deep = w.add("<< /Deep " + std::string(300, '[') + "(DeepMark" + id + ")" + std::string(300, ']') + " >>");
        resources_extra = "/Properties << /D1 " + ref(deep) + " >>";
        content += "/P /D1 BDC EMC\n";
        src.traces[k].push_back("DeepMark" + id);
        break;
      }
      case Shape::shared_widget: {
        const int field = widget("field" + id, "Val" + id, pages[k], "");
        fields.push_back(field);
        annots = ref(field) + (k > 0 ? " " + ref(shared) : "");
        src.traces[k].push_back("Val" + id);
        if (k > 0) src.traces[k].push_back("ValShared" + tag);
        src.fields[k].push_back("field" + id);
        if (k > 0) src.fields[k].push_back("shared" + tag);
        break;
      }
      case Shape::shared_resources: {
        const int image = w.add_stream("/Type /XObject /Subtype /Image /Width 9 /Height 1 /BitsPerComponent 8 "
                                       "/ColorSpace /DeviceGray", "ImgMark" + id);
        const int form = w.add_stream("/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources " + ref(shared_resources),
                                      "BT /F1 14 Tf 72 300 Td (TOPSECRET salary list " + id + ") Tj ET");
        shared_xobjects += "/Im" + id + " " + ref(image) + " /Fm" + id + " " + ref(form) + " ";
        content += "q 300 0 0 40 72 600 cm /Im" + id + " Do Q /Fm" + id + " Do\n";
        src.traces[k].push_back("ImgMark" + id);
        src.traces[k].push_back("TOPSECRET salary list " + id);
        break;
      }
    }
    std::string resources = "<< /Font << " + fonts + " >> " + resources_extra + " >>";
    if (shape == Shape::resources_indirect) resources = ref(w.add(resources));
    if (shape == Shape::shared_resources) resources = ref(shared_resources);
    const int stream = w.add_stream("", content + padding);
    w.set(pages[k], "<< /Type /Page /Parent " + ref(root) + " /MediaBox [0 0 612 792] " +
                        (shape == Shape::tree_root ? "" : "/Resources " + resources + " ") + "/Contents " + ref(stream) +
                        (annots.empty() ? "" : " /Annots [" + annots + "]") + " " + page_extra + " >>");
    kids += ref(pages[k]) + " ";
  }
  if (shared) fields.push_back(shared);
  if (shared_resources)
    w.set(shared_resources, "<< /Font << /F1 " + ref(helv) + " >> /XObject << " + shared_xobjects + " >> >>");
  std::string root_extra, catalog_extra;
  if (shape == Shape::tree_root)
    root_extra = "/PieceInfo << / 1 >> /Resources << /Font << /F1 " + ref(helv) + " /" + kLongName + " " + ref(bold) +
                 " >> >>";
  if (shape == Shape::catalog_names) catalog_extra = "/PieceInfo << /" + kLongName + " << /Private 1 >> / 2 >>";
  if (!fields.empty()) {
    std::string list;
    for (int f : fields) list += ref(f) + " ";
    catalog_extra += " /AcroForm << /Fields [" + list + "] /DA (/Helv 0 Tf 0 g) /DR << /Font << /Helv " + ref(helv) +
                     (shape == Shape::form_names ? " /" + kLongName + " " + ref(helv) + " / " + ref(helv) : "") + " >> >> >>";
  }
  if (shape == Shape::widget_numbers) catalog_extra += " /OpenAction [" + ref(pages[1]) + " /Fit]";
  if (shape == Shape::bead_reals) {
    w.set(thread, "<< /Type /Thread /F " + ref(beads[0]) + " /I << /Title (Story" + tag + ") >> >>");
    catalog_extra += " /Threads [" + ref(thread) + "]";
  }
  w.set(root, "<< /Type /Pages /Kids [" + kids + "] /Count 3 " + root_extra + " >>");
  const int catalog = w.add("<< /Type /Catalog /Pages " + ref(root) + " " + catalog_extra + " >>");
  src.file = write_file("shape-" + std::string(kShapes[static_cast<int>(shape)].name) + "-" + tag + ".pdf",
                        w.finish(catalog));
  return src;
}

// The same document as other writers lay it out.
struct Variant {
  const char* name;
  const char* qpdf;  // arguments of qpdf that rewrite it; null for the generated bytes
  bool prefix;       // bytes before the header
};
const Variant kVariants[] = {
    {"classic", nullptr, false},
    {"objstm", "--object-streams=generate", false},
    {"rc4-r3", "--allow-weak-crypto --encrypt user owner 128 --use-aes=n --", false},
    {"aes-128", "--encrypt user owner 128 --use-aes=y --", false},
    {"aes-256", "--encrypt user owner 256 --", false},
    {"aes-256 after junk", "--encrypt user owner 256 --", true},
};

Source laid_out(Source src, const Variant& v) {
  if (!v.qpdf && !v.prefix) return src;
  const fs::path out = src.file.parent_path() / (src.file.stem().string() + "-" + v.name + ".pdf");
  int status = 0;
  run_command("qpdf --compress-streams=n " + std::string(v.qpdf ? v.qpdf : "") + " " + q(src.file) + " " + q(out) + " 2>&1",
              &status);
  EXPECT_EQ(status, 0) << v.name;
  if (v.prefix) {
    const std::string bytes = read_file(out);
    std::ofstream(out, std::ios::binary | std::ios::trunc) << "Produced by a scanner driver\r\n" << bytes;
  }
  src.file = out;
  return src;
}

struct Drawn {
  std::vector<Picture> pages;
  std::set<std::string> errors;  // what the renderer's log says is wrong, numbers and quotes left out
};

// Each page in gray at 36 dpi, by mutool; by poppler where mutool cannot
// draw the source at all (arrays nested 300 deep in an object stream).
Drawn draw(const fs::path& pdf, const std::string& password, bool poppler) {
  Drawing drawing = draw_pages(pdf, {.poppler = poppler, .password = password});
  Drawn out;
  out.pages = std::move(drawing.pages);
  std::istringstream lines(drawing.log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("rror") == std::string::npos) continue;
    std::string plain;
    bool quoted = false;
    for (char c : line) {
      if (c == '\'') quoted = !quoted;
      else if (!quoted && !std::isdigit(static_cast<unsigned char>(c))) plain += c;
    }
    out.errors.insert(plain);
  }
  return out;
}

// What the judges know of a source.
struct Judged {
  Source src;
  Drawn drawn;
  bool poppler = false;  // drawn by poppler, as mutool cannot
  std::vector<std::string> texts;
};

Judged judged(Source src, const std::string& password) {
  expect_qpdf_clean(src.file, password);
  Drawn drawn = draw(src.file, password, false);
  const bool poppler = drawn.pages.size() != 3;
  if (poppler) drawn = draw(src.file, password, true);
  Judged j{std::move(src), std::move(drawn), poppler, {}};
  EXPECT_EQ(j.drawn.pages.size(), 3u) << j.src.file;
  for (int p = 1; p <= 3; ++p) j.texts.push_back(page_text(j.src.file, p, password));
  return j;
}

struct Kept {
  int source, page, turn;
};

// The judges of one output: `sources` are the sources of its pages, `kept`
// its pages in order, `password` what opens it.
void judge_output(const fs::path& out, const std::vector<const Judged*>& sources, const std::vector<Kept>& kept,
                  const std::string& password) {
  expect_qpdf_clean(out, password);
  const std::string pw = password.empty() ? "" : shell_quote("--password=" + password) + " ";
  int status = 0;
  EXPECT_EQ(run_command("qpdf --show-npages " + pw + q(out) + " 2>/dev/null", &status), std::to_string(kept.size()) + "\n");
  const bool poppler = std::any_of(sources.begin(), sources.end(), [](const Judged* j) { return j->poppler; });
  const Drawn drawn = draw(out, password, poppler);
  for (const std::string& error : drawn.errors)
    EXPECT_TRUE(std::any_of(sources.begin(), sources.end(), [&](const Judged* j) { return j->drawn.errors.count(error); }))
        << (poppler ? "poppler: " : "mutool: ") << error;
  ASSERT_EQ(drawn.pages.size(), kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const Kept& k = kept[i];
    const Judged& src = *sources[static_cast<std::size_t>(k.source)];
    ASSERT_EQ(src.drawn.pages.size(), 3u);
    const Picture& before = src.drawn.pages[static_cast<std::size_t>(k.page)];
    const Picture& after = drawn.pages[i];
    SCOPED_TRACE("page " + std::to_string(i + 1) + " from source " + std::to_string(k.source) + " page " +
                 std::to_string(k.page + 1));
    EXPECT_EQ(page_text(out, static_cast<int>(i) + 1, password), src.texts[static_cast<std::size_t>(k.page)]);
    if (k.turn % 2 == 0) {
      ASSERT_EQ(after.pixels.size(), before.pixels.size());
      long differing = 0;
      for (std::size_t p = 0; p < after.pixels.size(); ++p)
        differing += std::abs(int(static_cast<unsigned char>(after.pixels[p])) - int(static_cast<unsigned char>(before.pixels[p]))) > 64;
      EXPECT_LE(differing, 20) << "pixels drawn differently; ink " << after.ink() << ", source's " << before.ink();
    } else {
      EXPECT_EQ(after.width, before.height);
      EXPECT_NEAR(static_cast<double>(after.ink()), static_cast<double>(before.ink()), 0.1 * before.ink() + 10)
          << "ink of the turned page";  // drawn anew, so edges fall on other pixels
    }
  }
  // Every field a kept page shows is a field of the output: listed in its
  // form, so that it can be filled in and exported.
  std::string form = run_command("qpdf --json --json-key=acroform " + pw + q(out) + " 2>/dev/null", &status);
  std::erase_if(form, [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
  for (const Kept& k : kept)
    for (const std::string& field : sources[static_cast<std::size_t>(k.source)]->src.fields[static_cast<std::size_t>(k.page)])
      EXPECT_NE(form.find("\"fullname\":\"" + field + "\""), std::string::npos) << field << " is no longer a field";
  const std::string qdf =
      run_command("qpdf --qdf --object-streams=disable --decrypt " + pw + q(out) + " - 2>/dev/null", &status);
  std::set<std::string> still;
  for (const Kept& k : kept)
    for (const std::string& t : sources[static_cast<std::size_t>(k.source)]->src.traces[static_cast<std::size_t>(k.page)])
      still.insert(t);
  for (std::size_t s = 0; s < sources.size(); ++s)
    for (int p = 0; p < 3; ++p) {
      const bool is_kept = std::any_of(kept.begin(), kept.end(), [&](const Kept& k) {
        return k.source == static_cast<int>(s) && k.page == p;
      });
      const auto& lists = is_kept ? sources[s]->src.kept : sources[s]->src.traces;
      for (const std::string& t : lists[static_cast<std::size_t>(p)]) {
        if (is_kept) {
          EXPECT_TRUE(holds_token(qdf, t)) << t << " of a kept page is not kept as written";
        } else if (!still.count(t)) {
          EXPECT_EQ(qdf.find(t), std::string::npos) << t << " of a removed page is still there";
        }
      }
    }
}

struct Op {
  const char* name;
  std::vector<Kept> pages;
  const char* security;  // null: "keep" for a protected source, "remove" for another
  bool clean = false;
  bool merge = false;
};
const Op kOps[] = {
    {"delete page 2", {{0, 0, 0}, {0, 2, 0}}, nullptr},
    {"extract page 2", {{0, 1, 0}}, nullptr},
    {"reorder [3,1]", {{0, 2, 0}, {0, 0, 0}}, nullptr},
    {"turn page 1", {{0, 0, 1}, {0, 1, 0}, {0, 2, 0}}, nullptr},
    {"merge two", {{0, 0, 0}, {1, 0, 0}, {1, 2, 0}, {0, 2, 0}}, nullptr, false, true},
    {"delete page 2, cleaned", {{0, 0, 0}, {0, 2, 0}}, "remove", true},
    {"delete page 2, protection removed", {{0, 0, 0}, {0, 2, 0}}, "remove"},
    {"delete page 2, protection set", {{0, 0, 0}, {0, 2, 0}}, "set"},
};

class Shapes : public Export, public ::testing::WithParamInterface<ShapeName> {
 protected:
  // One line per row, printed at the end: the rows that failed and why.
  void row(const std::string& name, const std::function<void()>& body) {
    const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    const int before = result->total_part_count();
    {
      SCOPED_TRACE(name);
      body();
    }
    const int failures = result->total_part_count() - before;
    summary += std::string(failures ? "FAIL " : "ok   ") + GetParam().name + " / " + name +
               (failures ? " (" + std::to_string(failures) + " judges)" : "") + "\n";
  }
  void TearDown() override {
    if (!summary.empty()) std::cout << summary;
  }
  std::string summary;
};

TEST_P(Shapes, ExportAndCompressionKeepWhatEveryKeptPageShows) {
  const Shape shape = GetParam().shape;
  for (const Variant& v : kVariants) {
    const bool is_protected = v.qpdf && std::string(v.qpdf).find("--encrypt") != std::string::npos;
    const std::string source_pw = is_protected ? "user" : "";
    const Judged a = judged(laid_out(make_source(shape, "A"), v), source_pw);
    const Judged b = judged(laid_out(make_source(shape, "B"), v), source_pw);
    for (const Op& op : kOps) {
      const std::string security = op.security ? op.security : is_protected ? "keep" : "remove";
      if (!is_protected && security == "remove" && op.security && !op.clean) continue;  // the same as "delete page 2"
      row(std::string(v.name) + " / " + op.name, [&] {
        const std::string open_with = is_protected ? (security == "keep" ? "user" : "owner") : "";
        Json sources = Json::array({source(a.src.file, is_protected ? std::optional(open_with) : std::nullopt)});
        if (op.merge) sources.push_back(source(b.src.file, is_protected ? std::optional(open_with) : std::nullopt));
        Json pages = Json::array();
        for (const Kept& k : op.pages) pages.push_back(page(k.source, k.page, k.turn));
        Json sec = {{"mode", security}};
        if (security == "set") sec["password"] = "fresh";
        const Reply reply = export_pdf(sources, pages, sec, "out.pdf",
                                       op.clean ? Json{{"metadata", true}, {"scripts", true}, {"attachments", true}} : Json());
        ASSERT_TRUE(reply.ok()) << reply.body();
        const fs::path out = written(reply);
        const std::string pw = security == "keep" && is_protected ? "user" : security == "set" ? "fresh" : "";
        judge_output(out, {&a, &b}, op.pages, pw);
        fs::remove(out);
      });
    }
    row(std::string(v.name) + " / compression", [&] {
      const fs::path out = compressed(a.src.file, is_protected ? "user" : "");
      ASSERT_FALSE(out.empty());
      judge_output(out, {&a}, {{0, 0, 0}, {0, 1, 0}, {0, 2, 0}}, source_pw);
    });
  }
}

INSTANTIATE_TEST_SUITE_P(, Shapes, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<ShapeName>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vl::test
