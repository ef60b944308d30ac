// What a kept page uses without naming it, through export: the default
// colour spaces its drawing falls into (in the page's resources and in each
// form's, pattern's, Type 3 font's and appearance's own), and the fields
// and /DR fonts a merge brings from a later file (a font name the first
// file already gives another font, a field whose widget does not point back
// to it). Each output is judged by qpdf and by each kept page's pixels as
// poppler and mutool draw them, against the page it came from; poppler
// honours the default colour spaces and draws fields without an appearance
// in their /DR font, so it is the judge that sees those differences.
#include <set>

#include "tests/export/export_fixture.hpp"
#include "tests/support/drawn_pages.hpp"

namespace vl::test {
namespace {

// A page as both renderers draw it, in RGB at 36 dpi.
std::vector<Picture> pictures(const fs::path& pdf, bool poppler) {
  return draw_pages(pdf, {.poppler = poppler, .colour = true}).pages;
}

// Pixels of which some channel differs by more than a quarter.
long differing(const Picture& a, const Picture& b) {
  if (a.pixels.size() != b.pixels.size()) return -1;
  long out = 0;
  for (std::size_t i = 0; i + 2 < a.pixels.size(); i += 3) {
    bool differs = false;
    for (std::size_t k = i; k < i + 3; ++k)
      differs |= std::abs(int(static_cast<unsigned char>(a.pixels[k])) - int(static_cast<unsigned char>(b.pixels[k]))) > 64;
    out += differs;
  }
  return out;
}

std::set<std::string> field_names(const fs::path& pdf) {
  int status = 0;
  const std::string json = run_command("qpdf --json --json-key=acroform " + q(pdf) + " 2>/dev/null", &status);
  std::set<std::string> out;
  const Json parsed = Json::parse(json, nullptr, false);
  if (parsed.is_discarded()) return out;
  for (const Json& f : parsed["acroform"]["fields"]) out.insert(f["fullname"].get<std::string>());
  return out;
}

std::string ref(int n) { return std::to_string(n) + " 0 R"; }

// ---------------------------------------------------------------- colour

// Default colour spaces poppler draws visibly otherwise than the device
// spaces: gray 0.1 comes out red, RGB near-black pale, CMYK near-black blue.
std::string default_spaces(PdfWriter& w) {
  const int cmyk = w.add_stream("/FunctionType 4 /Domain [0 1 0 1 0 1 0 1] /Range [0 1 0 1 0 1]", "{pop pop pop pop 0 0 1}");
  return "/DefaultGray [/Separation /Tint /DeviceRGB << /FunctionType 2 /Domain [0 1] /C0 [1 0 0] /C1 [0 1 0] /N 1 >>] "
         "/DefaultRGB [/CalRGB << /WhitePoint [0.9505 1 1.089] /Gamma [0.1 0.1 0.1] >>] "
         "/DefaultCMYK [/DeviceN [/C /M /Y /K] /DeviceRGB " + ref(cmyk) + "]";
}

const std::string kDraw = "0.1 g 10 10 80 80 re f 0.1 0.1 0.1 rg 110 10 80 80 re f 0 0 0 0.9 k 210 10 80 80 re f\n";

enum class Holder { page, form, pattern, type3, appearance };

// Three pages of one drawing in device spaces, the default spaces in the
// resources `holder` draws with; the pages share one resources dictionary,
// as writers make them, so that pruning has something to take.
std::string colour_source(Holder holder) {
  PdfWriter w;
  const int root = w.reserve();
  const int resources = w.reserve();
  const std::string spaces = "/ColorSpace << " + default_spaces(w) + " >>";
  const std::string own = "/Resources << " + spaces + " >>";
  std::string entries, content = kDraw;
  int appearance = 0;
  switch (holder) {
    case Holder::page:
      entries = spaces;
      break;
    case Holder::form:
      entries = "/XObject << /Fm " + ref(w.add_stream("/Type /XObject /Subtype /Form /BBox [0 0 300 100] " + own, kDraw)) + " >>";
      content = "/Fm Do\n";
      break;
    case Holder::pattern:
      entries = "/Pattern << /P0 " + ref(w.add_stream("/PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 300 100] "
                                                       "/XStep 300 /YStep 100 " + own, kDraw)) + " >>";
      content = "/Pattern cs /P0 scn 0 0 300 100 re f\n";
      break;
    case Holder::type3: {
      const int glyph = w.add_stream("", "300 0 d0 " + kDraw);
      entries = "/Font << /T3 " + ref(w.add("<< /Type /Font /Subtype /Type3 /FontBBox [0 0 300 100] /FontMatrix [1 0 0 1 0 0] "
                                            "/CharProcs << /g " + ref(glyph) + " >> /Encoding << /Differences [65 /g] >> "
                                            "/FirstChar 65 /LastChar 65 /Widths [300] " + own + " >>")) + " >>";
      content = "BT /T3 1 Tf 0 0 Td (A) Tj ET\n";
      break;
    }
    case Holder::appearance:
      appearance = w.add_stream("/Type /XObject /Subtype /Form /BBox [0 0 300 100] " + own, kDraw);
      content = "";
      break;
  }
  w.set(resources, "<< " + entries + " >>");
  std::string kids;
  for (int k = 0; k < 3; ++k) {
    const std::string annots =
        appearance ? " /Annots [" + ref(w.add("<< /Type /Annot /Subtype /Square /F 4 /Rect [0 0 300 100] /AP << /N " +
                                              ref(appearance) + " >> >>")) + "]"
                   : "";
    const int page = w.add("<< /Type /Page /Parent " + ref(root) + " /MediaBox [0 0 300 100] /Resources " + ref(resources) +
                           " /Contents " + ref(w.add_stream("", content)) + annots + " >>");
    kids += ref(page) + " ";
  }
  w.set(root, "<< /Type /Pages /Kids [" + kids + "] /Count 3 >>");
  return w.finish(w.add("<< /Type /Catalog /Pages " + ref(root) + " >>"));
}

// ---------------------------------------------------------------- forms

// A one-page form file with NeedAppearances and fields without appearances
// (so that viewers draw them from /DA and the /DR fonts). `font` is the
// font /Helv stands for in /DR; `fields` builds the fields on the page and
// gives the /Fields entries and the page's annotations.
struct FormParts {
  std::string fields, annots;
};
std::string form_source(const std::string& font, const std::function<FormParts(PdfWriter&, int page)>& fields,
                        const std::string& form_da = "/Helv 20 Tf 0 g") {
  PdfWriter w;
  const int root = w.reserve();
  const int page = w.reserve();
  const int helv = w.add("<< /Type /Font /Subtype /Type1 /BaseFont /" + font + " /Encoding /WinAnsiEncoding >>");
  const FormParts parts = fields(w, page);
  w.set(page, "<< /Type /Page /Parent " + ref(root) + " /MediaBox [0 0 300 200] /Annots [" + parts.annots + "] >>");
  w.set(root, "<< /Type /Pages /Kids [" + ref(page) + "] /Count 1 >>");
  return w.finish(w.add("<< /Type /Catalog /Pages " + ref(root) + " /AcroForm << /Fields [" + parts.fields +
                        "] /NeedAppearances true /DA (" + form_da + ") /DR << /Font << /Helv " + ref(helv) + " >> >> >> >>"));
}

// One text field and its widget in one dictionary, at `y`; `da` its own
// default appearance, if any.
std::function<FormParts(PdfWriter&, int)> merged_field(const std::string& name, const std::string& value,
                                                       const std::string& da) {
  return [=](PdfWriter& w, int page) {
    const int f = w.add("<< /Type /Annot /Subtype /Widget /FT /Tx /T (" + name + ") /V (" + value + ") " +
                        (da.empty() ? "" : "/DA (" + da + ") ") + "/F 4 /Rect [10 10 290 90] /P " + ref(page) + " >>");
    return FormParts{ref(f), ref(f)};
  };
}

// A field with one kid widget; the kid points back with /Parent when
// `linked`; the default appearance on the parent.
std::function<FormParts(PdfWriter&, int)> parent_field(const std::string& name, const std::string& value, bool linked) {
  return [=](PdfWriter& w, int page) {
    const int parent = w.reserve();
    const int widget = w.add("<< /Type /Annot /Subtype /Widget /F 4 /Rect [10 10 290 90] /P " + ref(page) +
                             (linked ? " /Parent " + ref(parent) : "") + " >>");
    w.set(parent, "<< /FT /Tx /T (" + name + ") /V (" + value + ") /DA (/Helv 20 Tf 0 g) /Kids [" + ref(widget) + "] >>");
    return FormParts{ref(parent), ref(widget)};
  };
}

// ---------------------------------------------------------------- the table

struct Kept {
  int source, page;
};

struct Row {
  std::string name;
  std::vector<std::string> sources;
  std::vector<Kept> pages;
  std::set<std::string> fields;  // the full names the output's form lists
};

std::vector<Row> rows() {
  std::vector<Row> out;
  const std::pair<Holder, const char*> holders[] = {{Holder::page, "page"},
                                                    {Holder::form, "form"},
                                                    {Holder::pattern, "tiling pattern"},
                                                    {Holder::type3, "Type 3 font"},
                                                    {Holder::appearance, "annotation appearance"}};
  for (const auto& [holder, name] : holders) {
    const std::string src = colour_source(holder);
    out.push_back({std::string("default spaces in the ") + name + "'s resources, extract page 2", {src}, {{0, 1}}, {}});
    out.push_back({std::string("default spaces in the ") + name + "'s resources, delete page 1", {src}, {{0, 1}, {0, 2}}, {}});
  }
  const std::string first = form_source("Helvetica", merged_field("name", "iiiiiiii", "/Helv 20 Tf 0 g"));
  auto merge = [&](const std::string& name, const std::string& second, std::set<std::string> fields) {
    fields.insert("name");
    out.push_back({name, {first, second}, {{0, 0}, {1, 0}}, std::move(fields)});
  };
  merge("/DR font name taken by another font: the field's own /DA",
        form_source("Courier", merged_field("other", "iiiiiiii", "/Helv 20 Tf 0 g")), {"other"});
  merge("/DR font name taken by another font: the form's /DA",
        form_source("Courier", merged_field("other", "iiiiiiii", "")), {"other"});
  merge("/DR font name taken by another font: a parent's /DA",
        form_source("Courier", parent_field("other", "iiiiiiii", true)), {"other"});
  merge("/DR font name taken by another font: the same name, the same font",
        form_source("Helvetica", merged_field("other", "iiiiiiii", "/Helv 20 Tf 0 g")), {"other"});
  merge("a field whose widget has no /Parent", form_source("Courier", parent_field("other", "iiiiiiii", false)), {"other"});
  merge("a field of the same name, widget and field in one", form_source("Courier", merged_field("name", "iiiiiiii", "")),
        {"name+1"});
  return out;
}

class KeptUse : public Export {};

TEST_F(KeptUse, KeptPagesDrawAsTheirSourceAndKeepTheirFields) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    std::vector<fs::path> files;
    Json sources = Json::array();
    for (std::size_t i = 0; i < row.sources.size(); ++i) {
      files.push_back(write_file("kept-use-" + std::to_string(i) + ".pdf", row.sources[i]));
      expect_qpdf_clean(files.back());
      sources.push_back(source(files.back()));
    }
    Json pages = Json::array();
    for (const Kept& k : row.pages) pages.push_back(page(k.source, k.page));
    const Reply reply = export_pdf(sources, pages, {{"mode", "remove"}}, "out.pdf");
    ASSERT_TRUE(reply.ok()) << reply.body();
    const fs::path out = written(reply);
    expect_qpdf_clean(out);
    for (const bool poppler : {true, false}) {
      SCOPED_TRACE(poppler ? "poppler" : "mutool");
      const std::vector<Picture> drawn = pictures(out, poppler);
      ASSERT_EQ(drawn.size(), row.pages.size());
      std::vector<std::vector<Picture>> before;
      for (const fs::path& f : files) before.push_back(pictures(f, poppler));
      for (std::size_t i = 0; i < row.pages.size(); ++i) {
        const Picture& source_page = before[static_cast<std::size_t>(row.pages[i].source)]
                                           [static_cast<std::size_t>(row.pages[i].page)];
        EXPECT_EQ(differing(drawn[i], source_page), 0) << "page " << i + 1;
      }
    }
    const std::set<std::string> fields = field_names(out);
    for (const std::string& f : row.fields) EXPECT_TRUE(fields.count(f)) << f << " is no longer a field";
    fs::remove(out);
  }
}

}  // namespace
}  // namespace vl::test
