// Signed forms drawn at random from the structure the page library reads
// when it builds a look from the form's defaults, and one later update of
// those defaults; shared by the change check's test and its fuzz target.
//
// A file holds one or two pages in a tree of one of the shapes readers
// accept (a leaf that also holds /Kids: empty, itself, or a reference to an
// empty array; a page or the tree's root written as a stream; a node between
// root and leaves), and on one page a widget under a chain of fields of any
// depth (a cycle now and then, any node a dictionary or a stream), beside
// annotations that carry text or a border. Every inheritable key stands at a
// random level of the chain in a legal or odd form: integers as reals, names
// as strings, references, nulls. The form lies in the catalog or in an
// object of its own. The update writes the object holding the form again
// with some of /DA, /DR, /NeedAppearances and /SigFlags changed, or none.
//
// Kept free of the test framework: the fuzz build has none.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/engine/engine_state.hpp"
#include "core/pdf/pdf.hpp"

namespace vl::testing {

struct GeneratedForm {
  Bytes file;
  std::string shape;  // what was drawn, for a failure's message
};

class FormGenerator {
 public:
  explicit FormGenerator(std::uint64_t seed) : rng_(seed) {}

  GeneratedForm form() {
    objects_.clear();
    shape_.clear();
    const int catalog = add("");
    const int root = add("");
    const int f1 = add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
    const int helv = add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
    const int zadb = add("<< /Type /Font /Subtype /Type1 /BaseFont /ZapfDingbats >>");
    const std::string content = "BT /F1 10 Tf 20 180 Td (A signed form) Tj ET";
    const int contents = add(stream("", content));

    const int pages = chance(0.3) ? 2 : 1;
    const int on = pick(pages);  // the page holding the annotations
    std::vector<int> page_nums;
    for (int i = 0; i < pages; ++i) page_nums.push_back(add(""));
    std::vector<std::string> annots;
    const std::string top = field_chain(page_nums[on], annots, helv);
    other_annotations(page_nums[on], annots);

    // The page tree.
    const int tree = pick(7);
    int parent = root;
    std::string kids;
    if (tree == 6) {  // a node between the root and the leaves
      parent = add("");
      kids = num_ref(parent);
    }
    std::string leaf_kids;
    for (int i = 0; i < pages; ++i) leaf_kids += num_ref(page_nums[i]) + " ";
    if (tree != 6) kids = leaf_kids;
    for (int i = 0; i < pages; ++i) {
      std::string extra;
      if (tree == 1) extra = " /Kids []";
      if (tree == 2) extra = " /Kids [" + num_ref(page_nums[i]) + "]";
      if (tree == 3) extra = " /Kids " + num_ref(add("[]"));
      std::string body = "/Type /Page /Parent " + num_ref(parent) +
                         " /MediaBox [0 0 300 200] /Resources << /Font << /F1 " + num_ref(f1) +
                         " >> >> /Contents " + num_ref(contents) + extra;
      if (i == on) body += " /Annots [" + join(annots) + "]";
      set(page_nums[i], tree == 4 ? stream(body, "") : "<< " + body + " >>");
    }
    if (tree == 6) set(parent, "<< /Type /Pages /Parent " + num_ref(root) + " /Kids [" + leaf_kids + "] /Count " +
                                   std::to_string(pages) + " >>");
    const std::string root_body = "/Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages);
    set(root, tree == 5 ? stream(root_body, "") : "<< " + root_body + " >>");
    note("tree " + std::to_string(tree) + ", " + std::to_string(pages) + " pages");

    // The form.
    std::string form = "/Fields [" + (chance(0.9) ? top : std::string()) + "]";
    if (chance(0.85)) form += " /DA " + text_value("/Helv 14 Tf 0 g");
    if (chance(0.7)) form += " /DR << /Font << /Helv " + num_ref(helv) + " /ZaDb " + num_ref(zadb) + " >> >>";
    if (chance(0.2)) form += " /NeedAppearances " + std::string(chance(0.5) ? "true" : "false");
    if (chance(0.2)) form += " /SigFlags 1";
    std::string held;
    if (chance(0.5)) {
      held = "<< " + form + " >>";
      note("form in the catalog");
    } else {
      held = num_ref(add("<< " + form + " >>"));
      note("form an object");
    }
    set(catalog, "<< /Type /Catalog /Pages " + num_ref(root) + " /AcroForm " + held + " >>");

    GeneratedForm out;
    std::string text = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects_.size(); ++i) {
      offsets.push_back(text.size());
      text += std::to_string(i + 1) + " 0 obj\n" + (objects_[i].empty() ? "null" : objects_[i]) + "\nendobj\n";
    }
    const std::size_t xref = text.size();
    text += "xref\n0 " + std::to_string(objects_.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t o : offsets) {
      std::string digits = std::to_string(o);
      text += std::string(10 - digits.size(), '0') + digits + " 00000 n \n";
    }
    text += "trailer\n<< /Size " + std::to_string(objects_.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
            std::to_string(xref) + "\n%%EOF\n";
    out.file.assign(text.begin(), text.end());
    out.shape = shape_;
    return out;
  }

  // The update of the form's defaults drawn for this case: the object
  // holding the form written again, with the entries changed. `name` says
  // which; an empty list of changes writes the same values again.
  struct DefaultsChange {
    std::string name;
    std::vector<std::pair<std::string, std::string>> set;  // key, value (empty: removed)
  };

  DefaultsChange change() {
    static const std::vector<DefaultsChange> kChanges = {
        {"the same values again", {}},
        {"/DA white", {{"DA", "(/Helv 14 Tf 1 g)"}}},
        {"/DA red", {{"DA", "(/Helv 14 Tf 1 0 0 rg)"}}},
        {"/DA size 40", {{"DA", "(/Helv 40 Tf 0 g)"}}},
        {"/DA font ZaDb", {{"DA", "(/ZaDb 14 Tf 0 g)"}}},
        {"/DA removed", {{"DA", ""}}},
        {"/DA in hex, same text", {{"DA", "<2F48656C762031342054662030206720>"}}},
        {"/DR font Courier", {{"DR", "<< /Font << /Helv << /Type /Font /Subtype /Type1 /BaseFont /Courier >> >> >>"}}},
        {"/DR removed", {{"DR", ""}}},
        {"/NeedAppearances true", {{"NeedAppearances", "true"}}},
        {"/SigFlags 3", {{"SigFlags", "3"}}},
        {"/SigFlags 3, /DA white", {{"SigFlags", "3"}, {"DA", "(/Helv 14 Tf 1 g)"}}},
    };
    return kChanges[pick(static_cast<int>(kChanges.size()))];
  }

 private:
  // ---- the field chain and its widget ----

  std::string field_chain(int page, std::vector<std::string>& annots, int helv) {
    static const int kDepths[] = {0, 1, 2, 3, 31, 32, 33, 40};
    const int depth = kDepths[pick(8)];
    // Level 0 is the widget, level `depth` the field named in /Fields.
    std::vector<int> nums;
    for (int i = 0; i <= depth; ++i) nums.push_back(add(""));
    std::vector<std::string> entries(depth + 1);
    auto at_random_level = [&](const std::string& entry) { entries[pick(depth + 1)] += " " + entry; };

    const int kind = pick(6);  // text, combo, list, push button, check box, radio
    static const char* kKindNames[] = {"text", "combo box", "list box", "push button", "check box", "radio"};
    note(std::string(kKindNames[kind]) + ", depth " + std::to_string(depth));
    const char* ft = kind <= 0 ? "Tx" : kind <= 2 ? "Ch" : "Btn";
    at_random_level("/FT " + (chance(0.1) ? "(" + std::string(ft) + ")" : "/" + std::string(ft)));
    std::int64_t flags = 0;
    if (kind == 0 && chance(0.3)) flags = 4096;
    if (kind == 1) flags = 131072;
    if (kind == 3) flags = 65536;
    if (kind == 5) flags = 49152;
    if (flags || chance(0.2)) at_random_level("/Ff " + number(flags));
    if (kind == 1 || kind == 2) {
      const std::string options = "[(Pay 100 EUR to Alice) (Pay 5 EUR)]";
      if (chance(0.5)) entries[0] += " /Opt " + options;
      else at_random_level("/Opt " + options);
    }
    if (kind <= 2) {
      const int v = pick(5);
      if (v == 0) at_random_level("/V (Pay 100 EUR to Alice)");
      if (v == 1) at_random_level("/V <50617920313030204555522020746F20416C696365>");
      if (v == 2) at_random_level("/V " + num_ref(add("(Pay 100 EUR to Alice)")));
      if (v == 3) at_random_level("/V ()");
      if (v == 4 && depth > 0) {  // a null below the value
        entries[0] += " /V null";
        entries[depth] += " /V (Pay 100 EUR to Alice)";
      }
    } else if (kind >= 4) {
      at_random_level("/V /Yes");
    }
    if (kind == 0 && chance(0.2)) at_random_level("/MaxLen " + number(20));
    if (chance(0.3)) at_random_level("/Q " + number(pick(3)));
    if (chance(0.25)) at_random_level("/DA " + text_value("/Helv 12 Tf 0 0 1 rg"));

    // The widget.
    std::string widget = "/Type /Annot /Subtype /Widget /Rect [20 100 280 140] /P " + num_ref(page) + " /F 4";
    widget += kind == 3 ? " /MK << /BG [0.8 0.8 0.8] /CA (Pay 100 EUR) >>" : " /MK << /BG [1 1 1] /BC [0 0 0] >>";
    if (kind >= 4) widget += " /AS /Yes";
    const int ap = pick(4);
    const std::string look =
        num_ref(add(stream("/Type /XObject /Subtype /Form /BBox [0 0 260 40] /Resources << /Font << /Helv " +
                               num_ref(helv) + " >> >>",
                           "0 0 1 rg BT /Helv 12 Tf 4 14 Td (Pay 100 EUR to Alice) Tj ET")));
    if (ap == 1) widget += " /AP << /N " + look + " >>";
    if (ap == 2) widget += " /AP << /N << /Yes " + look + " /Off " + look + " >> >>";
    if (ap == 3) widget += " /AP << /N << /Off " + look + " >> >>";  // no look for its state
    note("appearance " + std::to_string(ap));
    entries[0] = widget + entries[0];

    // Each node names the one above it; the top one closes a loop now and then.
    for (int i = 0; i <= depth; ++i) {
      std::string body = entries[i];
      if (i < depth) body += " /Parent " + num_ref(nums[i + 1]);
      if (i > 0) body += " /Kids [" + num_ref(nums[i - 1]) + "]";
      if (i == depth) body += " /T (Payment)";
      if (i == depth && depth > 1 && chance(0.1)) {
        body += " /Parent " + num_ref(nums[1]);
        note("a loop");
      }
      const bool as_stream = i > 0 && chance(0.15);
      set(nums[i], as_stream ? stream(body, "") : "<< " + body + " >>");
    }
    annots.push_back(num_ref(nums[0]));
    return num_ref(nums[depth]);
  }

  // Annotations beside the widget that carry text or a border.
  void other_annotations(int page, std::vector<std::string>& annots) {
    if (chance(0.5)) {
      std::string note_entries = "/Type /Annot /Subtype /FreeText /Rect [20 40 280 80] /F 4 /P " + num_ref(page);
      if (chance(0.6)) note_entries += " /Contents (Pay 100 EUR to Alice)";
      if (chance(0.4)) note_entries += " /BS << /W " + number(2) + " >>";
      else if (chance(0.4)) note_entries += " /Border [0 0 2]";
      if (chance(0.3)) note_entries += " /DA " + text_value("/Helv 12 Tf 0 g");
      annots.push_back(num_ref(add("<< " + note_entries + " >>")));
      note("a free-text note");
    }
    if (chance(0.3)) {
      annots.push_back(num_ref(add("<< /Type /Annot /Subtype /Square /Rect [200 150 280 190] /F 4 /C [0 0 1] "
                                   "/BS << /W 2 >> /Contents (A box) >>")));
      note("a square");
    }
  }

  // ---- forms of values ----

  // An integer, now and then as a real of the same value.
  std::string number(std::int64_t v) { return std::to_string(v) + (chance(0.3) ? ".0" : ""); }
  // A text, literal or as a reference to a string object.
  std::string text_value(const std::string& text) {
    if (chance(0.2)) return num_ref(add("(" + text + ")"));
    return "(" + text + ")";
  }
  static std::string stream(const std::string& entries, const std::string& data) {
    return "<< " + entries + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
  }
  static std::string num_ref(int num) { return std::to_string(num) + " 0 R"; }
  static std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += p + " ";
    return out;
  }

  int add(const std::string& body) {
    objects_.push_back(body);
    return static_cast<int>(objects_.size());
  }
  void set(int num, const std::string& body) { objects_[num - 1] = body; }
  void note(const std::string& what) { shape_ += (shape_.empty() ? "" : "; ") + what; }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  int pick(int n) { return static_cast<int>(std::uniform_int_distribution<int>(0, n - 1)(rng_)); }

  std::mt19937_64 rng_;
  std::vector<std::string> objects_;
  std::string shape_;
};

// The update writing the form's holder again with `change` made.
inline std::optional<Bytes> defaults_changed(const Bytes& file, const FormGenerator::DefaultsChange& change) {
  auto store = pdf::parse_document(file);
  if (!store) return std::nullopt;
  const pdf::PdfValue* root = store->trailer.get("Root");
  if (!root || !root->as_ref()) return std::nullopt;
  const pdf::PdfDict* catalog = store->object_dict(*root->as_ref());
  const pdf::PdfValue* held = catalog ? catalog->get("AcroForm") : nullptr;
  const pdf::PdfDict* form = held ? store->resolve_dict(*held) : nullptr;
  if (!form) return std::nullopt;
  pdf::PdfDict new_form = *form;
  for (const auto& [key, value] : change.set) {
    if (value.empty()) {
      new_form.remove(key);
      continue;
    }
    auto parsed = pdf::parse_value(Bytes(value.begin(), value.end()));
    if (!parsed) return std::nullopt;
    new_form.set(key, *parsed);
  }
  std::vector<pdf::AppendedObject> objects;
  if (held->as_ref()) {
    objects.push_back({*held->as_ref(), pdf::PdfValue(std::move(new_form))});
  } else {
    pdf::PdfDict new_catalog = *catalog;
    new_catalog.set("AcroForm", pdf::PdfValue(std::move(new_form)));
    objects.push_back({*root->as_ref(), pdf::PdfValue(std::move(new_catalog))});
  }
  Bytes out = file;
  const bool xref_stream = pdf::ends_with_xref_stream(out, store->startxref) == pdf::XrefKind::stream;
  if (!pdf::write_incremental_update(out, *store, std::move(objects), xref_stream, pdf::next_object_number(*store)))
    return std::nullopt;
  return out;
}

// Every page of a file as the viewer draws it at two scales (the page at
// 300 by 200 points drawn 300 and 600 pixels wide); empty when it does not
// open.
inline std::vector<Bytes> drawn_pages(EngineState& state, const std::string& path) {
  std::vector<Bytes> out;
  auto info = serve_open(state, path, std::nullopt);
  if (!info) return out;
  for (std::uint32_t page = 0; page < info->page_count; ++page) {
    for (std::uint32_t scale : {1u, 2u}) {
      RenderRequest request;
      request.doc = info->doc_id;
      request.page = page;
      request.page_width = 300 * scale;
      request.page_height = 200 * scale;
      auto image = serve_render(state, request);
      out.push_back(image && *image ? **image : Bytes{});
    }
  }
  serve_close(state, info->doc_id);
  return out;
}

}  // namespace vl::testing
