// Page assembly on the object model: a document made of pages of one or more
// stores, written with nothing of the pages left out (no outline target,
// named destination, link, opening action, structure element or form field
// leading to them), every kept object renumbered compactly in the order it
// is reached, and optionally encrypted again as its source was.
//
// Every walk keeps its own stack or a depth bound and a visited set, so loops
// and deep nesting in hostile files end. What does not read as expected is
// left as it is.
#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/pdf/decrypt.hpp"
#include "core/pdf/lexer.hpp"
#include "core/pdf/pdf.hpp"

namespace vl::pdf {

namespace {

constexpr int kMaxDepth = 256;
using RefSet = std::unordered_set<ObjectRef, ObjectRefHash>;
using RefMap = std::unordered_map<ObjectRef, ObjectRef, ObjectRefHash>;

// Rewrites every reference held in `value` (at any depth) by `map`; one the
// map answers nothing for becomes null.
template <typename Map>
void rewrite_refs(PdfValue& value, Map&& map) {
  std::vector<PdfValue*> todo{&value};
  while (!todo.empty()) {
    PdfValue* v = todo.back();
    todo.pop_back();
    switch (v->kind()) {
      case PdfKind::reference: {
        const std::optional<ObjectRef> to = map(*v->as_ref());
        *v = to ? PdfValue(*to) : PdfValue();
        break;
      }
      case PdfKind::array:
        for (PdfValue& e : *v->as_array()) todo.push_back(&e);
        break;
      case PdfKind::dictionary:
      case PdfKind::stream:
        for (auto& entry : *v->dict_or_stream_dict()) todo.push_back(&entry.second);
        break;
      default: break;
    }
  }
}

// ---------------------------------------------------------------- pruning

// Removes every way back to the pages dropped from the base document. One
// rule decides what stays: an annotation listed on a kept page is kept with
// its field, whatever page its /P names.
struct Pruner {
  ObjectStore& s;
  // The store the pages were dropped from: their dictionaries and
  // annotations are read there, since only what the kept document reaches
  // is copied into `s`.
  const ObjectStore& source;
  RefSet dead;         // pages dropped
  RefSet dead_annot;   // annotations listed only on dropped pages
  RefSet kept_annot;   // annotations listed on a kept page
  RefSet visited;      // per walk
  RefSet gone;         // fields and structure elements dropped
  std::unordered_set<std::string> named_dead;  // "N"/"S" + name of a dead destination

  bool is_dead_page(const PdfValue* v) const {
    const ObjectRef* r = v ? v->as_ref() : nullptr;
    return r && dead.count(*r);
  }

  bool first_visit(const PdfValue& v) {
    const ObjectRef* r = v.as_ref();
    return !r || visited.insert(*r).second;
  }

  static std::optional<std::string> name_key(const PdfValue& v) {
    if (const PdfName* n = v.as_name()) return "N" + n->bytes;
    if (const PdfString* t = v.as_string()) return "S" + t->bytes;
    return std::nullopt;
  }

  bool dest_is_dead(const PdfValue* dest, bool by_name) {
    if (!dest) return false;
    dest = s.resolve(*dest);
    if (!dest) return false;
    if (const PdfDict* d = dest->as_dict()) {
      const PdfValue* inner = d->get("D");
      dest = inner ? s.resolve(*inner) : nullptr;
      if (!dest) return false;
    }
    if (const PdfArray* a = dest->as_array()) return !a->empty() && is_dead_page(&(*a)[0]);
    if (by_name)
      if (auto key = name_key(*dest)) return named_dead.count(*key) > 0;
    return false;
  }

  bool action_is_dead(const PdfValue* action) {
    const PdfDict* a = action ? s.resolve_dict(*action) : nullptr;
    if (!a || !a->name_is("S", "GoTo")) return false;
    return dest_is_dead(a->get("D"), true);
  }

  bool target_is_dead(const PdfDict& holder) {
    if (const PdfValue* dest = holder.get("Dest"); dest && dest_is_dead(dest, true)) return true;
    const PdfValue* action = holder.get("A");
    return action && action_is_dead(action);
  }

  void prune_dests_dict(PdfValue* dests_value) {
    PdfDict* dests = dests_value ? s.resolve_dict(*dests_value) : nullptr;
    if (!dests) return;
    std::vector<std::string> drop;
    for (const auto& [key, value] : *dests)
      if (dest_is_dead(&value, false)) drop.push_back(key);
    for (const std::string& key : drop) {
      named_dead.insert("N" + key);
      dests->remove(key);
    }
  }

  void prune_name_tree(PdfValue* node_value, int depth) {
    if (!node_value || depth > kMaxDepth || !first_visit(*node_value)) return;
    PdfDict* node = s.resolve_dict(*node_value);
    if (!node) return;
    if (PdfValue* names_value = node->get("Names")) {
      if (PdfArray* names = s.resolve(*names_value) ? s.resolve(*names_value)->as_array() : nullptr) {
        PdfArray kept;
        for (std::size_t i = 0; i + 1 < names->size(); i += 2) {
          if (dest_is_dead(&(*names)[i + 1], false)) {
            if (auto key = name_key((*names)[i])) named_dead.insert(*key);
            continue;
          }
          kept.push_back(std::move((*names)[i]));
          kept.push_back(std::move((*names)[i + 1]));
        }
        *names = std::move(kept);
      }
    }
    PdfValue* kids_value = node->get("Kids");
    PdfArray* kids = kids_value ? (s.resolve(*kids_value) ? s.resolve(*kids_value)->as_array() : nullptr) : nullptr;
    if (kids)
      for (std::size_t i = 0; i < kids->size(); ++i) prune_name_tree(&(*kids)[i], depth + 1);
  }

  // Each kid counts once (a /Next loop ends where it meets a kid again).
  std::int64_t visible_below(const PdfDict& item) {
    std::int64_t count = 0;
    RefSet met;
    const PdfValue* kid = item.get("First");
    while (kid && count < (1 << 24)) {
      if (const ObjectRef* r = kid->as_ref(); r && !met.insert(*r).second) break;
      const PdfDict* d = s.resolve_dict(*kid);
      if (!d) break;
      const std::int64_t below = d->get_int("Count").value_or(0);
      count += 1 + (below > 0 ? below : 0);
      kid = d->get("Next");
    }
    return count;
  }

  void prune_outline_kids(PdfDict& parent, int depth) {
    if (depth > kMaxDepth) return;
    std::optional<PdfValue> prev;
    std::optional<PdfValue> item;
    if (const PdfValue* first = parent.get("First")) item = *first;
    bool changed = false;
    while (item && first_visit(*item)) {
      PdfDict* d = s.resolve_dict(*item);
      if (!d) break;
      std::optional<PdfValue> next;
      if (const PdfValue* n = d->get("Next")) next = *n;
      prune_outline_kids(*d, depth + 1);
      bool keep = true;
      if (target_is_dead(*d)) {
        d->remove("Dest");
        d->remove("A");
        keep = d->has("First");
      }
      if (keep) {
        prev = *item;
      } else {
        changed = true;
        PdfDict* prev_dict = prev ? s.resolve_dict(*prev) : nullptr;
        if (prev_dict)
          next ? prev_dict->set("Next", *next) : (void)prev_dict->remove("Next");
        else
          next ? parent.set("First", *next) : (void)parent.remove("First");
        if (next) {
          if (PdfDict* next_dict = s.resolve_dict(*next)) prev ? next_dict->set("Prev", *prev) : (void)next_dict->remove("Prev");
        } else {
          prev ? parent.set("Last", *prev) : (void)parent.remove("Last");
        }
      }
      item = next;
    }
    const std::int64_t claimed = parent.get_int("Count").value_or(0);
    if (!parent.has("First")) {
      if (changed) parent.remove("Count");
      return;
    }
    const std::int64_t visible = visible_below(parent);
    if (claimed < 0)
      parent.set("Count", PdfValue::integer(-visible));
    else if (claimed > 0 || changed)
      parent.set("Count", PdfValue::integer(visible));
  }

  void prune_page_links(PdfDict& page) {
    PdfValue* annots_value = page.get("Annots");
    PdfValue* resolved = annots_value ? s.resolve(*annots_value) : nullptr;
    PdfArray* annots = resolved ? resolved->as_array() : nullptr;
    if (!annots) return;
    PdfArray kept;
    for (PdfValue& annot : *annots) {
      const PdfDict* a = s.resolve_dict(annot);
      const bool dead_link = a && a->name_is("Subtype", "Link") && target_is_dead(*a);
      const ObjectRef* r = annot.as_ref();
      const bool listed_here = r && kept_annot.count(*r);
      // An annotation of a dropped page goes, unless it is listed here too.
      if (dead_link || (a && !listed_here && is_dead_page(a->get("P")))) continue;
      kept.push_back(std::move(annot));
    }
    *annots = std::move(kept);
  }

  bool widget_is_dead(const PdfValue& field) {
    const ObjectRef* r = field.as_ref();
    if (r && kept_annot.count(*r)) return false;
    if (r && dead_annot.count(*r)) return true;
    const PdfDict* d = s.resolve_dict(field);
    return d && is_dead_page(d->get("P"));
  }

  // True when the field is to go: a widget of dropped pages only, or a field
  // all of whose kids went.
  bool prune_field(PdfValue& field, int depth) {
    if (depth > kMaxDepth || !first_visit(field)) return false;
    PdfDict* d = s.resolve_dict(field);
    if (!d) return false;
    PdfValue* kids_value = d->get("Kids");
    PdfValue* resolved = kids_value ? s.resolve(*kids_value) : nullptr;
    PdfArray* kids = resolved ? resolved->as_array() : nullptr;
    if (kids && !kids->empty()) {
      PdfArray kept;
      for (PdfValue& kid : *kids) {
        if (prune_field(kid, depth + 1)) {
          if (const ObjectRef* r = kid.as_ref()) gone.insert(*r);
          continue;
        }
        kept.push_back(std::move(kid));
      }
      *kids = std::move(kept);
      return kids->empty();
    }
    return widget_is_dead(field);
  }

  void prune_fields(PdfDict& form) {
    PdfValue* fields_value = form.get("Fields");
    PdfValue* resolved = fields_value ? s.resolve(*fields_value) : nullptr;
    if (PdfArray* fields = resolved ? resolved->as_array() : nullptr) {
      PdfArray kept;
      for (PdfValue& field : *fields) {
        if (prune_field(field, 0)) {
          if (const ObjectRef* r = field.as_ref()) gone.insert(*r);
          continue;
        }
        kept.push_back(std::move(field));
      }
      *fields = std::move(kept);
    }
    PdfValue* order_value = form.get("CO");
    PdfValue* order_resolved = order_value ? s.resolve(*order_value) : nullptr;
    if (PdfArray* order = order_resolved ? order_resolved->as_array() : nullptr)
      std::erase_if(*order, [&](const PdfValue& f) { return f.as_ref() && gone.count(*f.as_ref()); });
  }

  bool prune_struct_kid(PdfValue& kid, bool page_dead, int depth) {
    if (kid.as_int()) return page_dead;  // marked content of the element's page
    PdfDict* d = s.resolve_dict(kid);
    if (!d) return false;
    if (d->name_is("Type", "MCR") || d->name_is("Type", "OBJR")) {
      const PdfValue* page = d->get("Pg");
      if (page ? is_dead_page(page) : page_dead) return true;
      const PdfValue* obj = d->get("Obj");
      const ObjectRef* r = obj ? obj->as_ref() : nullptr;
      return r && dead_annot.count(*r) && !kept_annot.count(*r);
    }
    if (!prune_struct_elem(kid, page_dead, depth)) return false;
    if (const ObjectRef* r = kid.as_ref()) gone.insert(*r);
    return true;
  }

  bool prune_struct_elem(PdfValue& elem_value, bool page_dead, int depth) {
    if (depth > kMaxDepth || !first_visit(elem_value)) return false;
    PdfDict* elem = s.resolve_dict(elem_value);
    if (!elem) return false;
    const bool own_page = elem->has("Pg");
    if (own_page) page_dead = is_dead_page(elem->get("Pg"));
    PdfValue* k = elem->get("K");
    bool had_kids = k != nullptr;
    if (k) {
      PdfValue* resolved_k = k->as_ref() ? nullptr : k;  // an indirect K is an element itself
      if (resolved_k && resolved_k->as_array()) {
        PdfArray& kids = *resolved_k->as_array();
        had_kids = !kids.empty();
        PdfArray kept;
        for (PdfValue& kid : kids)
          if (!prune_struct_kid(kid, page_dead, depth + 1)) kept.push_back(std::move(kid));
        kids = std::move(kept);
        if (kids.empty()) elem->remove("K");
      } else if (prune_struct_kid(*k, page_dead, depth + 1)) {
        elem->remove("K");
      }
    }
    const bool empty = !elem->has("K");
    if (empty && page_dead && (had_kids || own_page)) return true;
    if (own_page && page_dead) elem->remove("Pg");
    return false;
  }

  void prune_number_tree(PdfValue* node_value, const std::unordered_set<std::int64_t>& keys, int depth) {
    if (!node_value || depth > kMaxDepth || !first_visit(*node_value)) return;
    PdfDict* node = s.resolve_dict(*node_value);
    if (!node) return;
    if (PdfValue* nums_value = node->get("Nums")) {
      PdfValue* resolved = s.resolve(*nums_value);
      if (PdfArray* nums = resolved ? resolved->as_array() : nullptr) {
        PdfArray kept;
        for (std::size_t i = 0; i + 1 < nums->size(); i += 2) {
          const std::int64_t* key = (*nums)[i].as_int();
          if (key && keys.count(*key)) continue;
          kept.push_back(std::move((*nums)[i]));
          kept.push_back(std::move((*nums)[i + 1]));
        }
        *nums = std::move(kept);
      }
    }
    PdfValue* kids_value = node->get("Kids");
    PdfValue* resolved = kids_value ? s.resolve(*kids_value) : nullptr;
    if (PdfArray* kids = resolved ? resolved->as_array() : nullptr)
      for (PdfValue& kid : *kids) prune_number_tree(&kid, keys, depth + 1);
  }

  void walk(auto step) {
    visited.clear();
    step();
  }

  void run(PdfDict& catalog, const std::vector<ObjectRef>& kept_pages) {
    std::unordered_set<std::int64_t> parent_keys;
    auto annots_of = [](const ObjectStore& store, const PdfDict& page, auto each) {
      const PdfValue* annots_value = page.get("Annots");
      const PdfValue* resolved = annots_value ? store.resolve(*annots_value) : nullptr;
      if (const PdfArray* annots = resolved ? resolved->as_array() : nullptr)
        for (const PdfValue& a : *annots) each(a);
    };
    for (const ObjectRef page : kept_pages)
      if (const PdfDict* d = std::as_const(s).object_dict(page))
        annots_of(s, *d, [&](const PdfValue& a) {
          if (const ObjectRef* r = a.as_ref()) kept_annot.insert(*r);
        });
    // The keys of the parent tree matter only where there is structure: a
    // dropped page's annotations are not read otherwise (a one-page export
    // of 10,000 pages of 98 links each read all 980,000 of them).
    const PdfValue* structure = catalog.get("StructTreeRoot");
    for (const ObjectRef page : dead) {
      const PdfDict* d = source.object_dict(page);
      if (!d) continue;
      if (auto key = d->get_int("StructParents")) parent_keys.insert(*key);
      annots_of(source, *d, [&](const PdfValue& a) {
        const ObjectRef* r = a.as_ref();
        if (r && !kept_annot.count(*r)) dead_annot.insert(*r);
        const PdfDict* ad = structure ? source.resolve_dict(a) : nullptr;
        if (ad && !(r && kept_annot.count(*r)))
          if (auto key = ad->get_int("StructParent")) parent_keys.insert(*key);
      });
    }
    // Names first: links and outline items that use a name are judged by it.
    walk([&] { prune_dests_dict(catalog.get("Dests")); });
    walk([&] {
      PdfValue* names = catalog.get("Names");
      PdfDict* d = names ? s.resolve_dict(*names) : nullptr;
      if (d) prune_name_tree(d->get("Dests"), 0);
    });
    walk([&] {
      PdfValue* outlines = catalog.get("Outlines");
      if (PdfDict* d = outlines ? s.resolve_dict(*outlines) : nullptr) prune_outline_kids(*d, 0);
    });
    if (const PdfValue* open = catalog.get("OpenAction"); open && (dest_is_dead(open, true) || action_is_dead(open)))
      catalog.remove("OpenAction");
    for (const ObjectRef page : kept_pages)
      if (PdfDict* d = s.object_dict(page)) prune_page_links(*d);
    walk([&] {
      PdfValue* form = catalog.get("AcroForm");
      if (PdfDict* d = form ? s.resolve_dict(*form) : nullptr) prune_fields(*d);
    });
    walk([&] {
      PdfValue* root_value = catalog.get("StructTreeRoot");
      PdfDict* root = root_value ? s.resolve_dict(*root_value) : nullptr;
      if (!root) return;
      PdfValue* k = root->get("K");
      if (k && !k->as_ref() && k->as_array()) {
        PdfArray kept;
        for (PdfValue& kid : *k->as_array())
          if (!prune_struct_kid(kid, false, 1)) kept.push_back(std::move(kid));
        *k->as_array() = std::move(kept);
      } else if (k && prune_struct_kid(*k, false, 1)) {
        root->remove("K");
      }
      if (!parent_keys.empty()) {
        visited.clear();
        prune_number_tree(root->get("ParentTree"), parent_keys, 0);
      }
    });
  }
};

// ---------------------------------------------------------------- copying

constexpr const char* kInheritable[] = {"Resources", "MediaBox", "CropBox", "Rotate"};

// The page's dictionary with what it inherits made its own, without /Parent.
std::optional<PdfDict> standalone_page(const ObjectStore& store, ObjectRef ref) {
  const PdfDict* page = store.object_dict(ref);
  if (!page) return std::nullopt;
  PdfDict out = *page;
  for (const char* key : kInheritable)
    if (!out.has(key))
      if (const PdfValue* v = store.inherited(*page, key)) out.set(key, *v);
  out.remove("Parent");
  return out;
}

// Numbers for objects added to the assembled document: above every number
// of the base and every number its kept objects refer to, so that a
// reference to a dropped or unreadable object (left for the renumbering to
// make null, or for the save to refuse) never names an added one.
struct Numbering {
  std::uint32_t next;
  ObjectRef fresh() { return {next++, 0}; }
};

// Copies objects of another store into `work` under fresh numbers, each
// once, with what they reach; references to that store's pages not asked
// for become null.
struct Importer {
  ObjectStore& work;
  Numbering& numbers;
  const ObjectStore& from;
  // The numbers given to objects `from` lists but cannot read, with their
  // own: left unset in `work`, so that a save can tell whether a kept page
  // draws one.
  RefMap& lost;
  RefSet page_set;
  RefMap map;
  std::vector<ObjectRef> todo;

  Importer(ObjectStore& w, Numbering& n, const ObjectStore& f, RefMap& l) : work(w), numbers(n), from(f), lost(l) {
    for (const ObjectRef p : from.page_list()) page_set.insert(p);
  }

  std::optional<ObjectRef> number_of(ObjectRef r) {
    if (auto it = map.find(r); it != map.end()) return it->second;
    if (page_set.count(r)) return std::nullopt;  // another page
    if (!from.find(r)) {
      if (!from.cannot_read(r)) return std::nullopt;  // nothing
      const ObjectRef n = numbers.fresh();
      map.emplace(r, n);
      lost.emplace(n, r);
      return n;
    }
    const ObjectRef n = numbers.fresh();
    map.emplace(r, n);
    todo.push_back(r);
    return n;
  }

  // A value of `from` as it reads in `work`; what it reaches is copied by
  // copy_reached().
  PdfValue copy(PdfValue value) {
    rewrite_refs(value, [&](ObjectRef r) { return number_of(r); });
    return value;
  }

  void copy_reached() {
    while (!todo.empty()) {
      const ObjectRef r = todo.back();
      todo.pop_back();
      work.set(map.at(r), copy(*from.find(r)));
    }
  }

  // Copies the listed pages, with what they reach. Gives each listed page's
  // number in `work`, in the order asked.
  std::vector<ObjectRef> pages(const std::vector<ObjectRef>& list) {
    std::vector<ObjectRef> out;
    for (const ObjectRef p : list) {
      auto it = map.find(p);
      if (it == map.end()) it = map.emplace(p, numbers.fresh()).first;
      out.push_back(it->second);
    }
    RefSet done;
    for (const ObjectRef p : list) {
      if (!done.insert(p).second) continue;
      auto dict = standalone_page(from, p);
      work.set(map.at(p), copy(dict ? PdfValue(std::move(*dict)) : PdfValue(PdfDict{})));
    }
    copy_reached();
    return out;
  }
};

// ---------------------------------------------------------------- resources

// What a kept page's content names, and nothing else, stays in its
// resources once pages were dropped: pages that share one /Resources
// dictionary otherwise carry every image and form of the pages removed with
// them (one extract of a real file carried 227 KB of images its page never
// draws, another a form anyone could read the text of). Each content stream
// that holds resources of its own (a page, a form, a tiling pattern, a
// Type 3 font's glyphs, an annotation's appearance, a soft mask's group) is
// given a dictionary of the names its content uses, in the categories
// content names by key; a form, pattern, font or group without resources of
// its own draws with those of what draws it, so its names count there.
// Where a content stream cannot be read, its dictionary stays whole.
enum Category : std::size_t { kExtGState, kColorSpace, kPattern, kShading, kXObject, kFont, kProperties, kCategories };
constexpr const char* kCategoryKeys[kCategories] = {"ExtGState", "ColorSpace", "Pattern", "Shading",
                                                    "XObject",   "Font",       "Properties"};

using NameSets = std::array<std::unordered_set<std::string>, kCategories>;

// The colour spaces content uses without naming them: each colour set in a
// device space (rg, g, k, an image or shading in /DeviceRGB...) is drawn in
// the resources' /DefaultRGB, /DefaultGray or /DefaultCMYK where one is
// given. Pruned away, a near-black rectangle drawn in such a space came out
// red.
bool is_default_space(const std::string& name) {
  return name == "DefaultRGB" || name == "DefaultGray" || name == "DefaultCMYK";
}

// Decoded content of 256 MiB or more is not read: the resources it names
// then stay whole.
constexpr std::size_t kContentLimit = 256u << 20;

void add_names_in(const PdfValue& value, std::unordered_set<std::string>& out, int depth = 0) {
  if (depth > 8) return;
  if (const PdfName* n = value.as_name()) out.insert(n->bytes);
  if (const PdfArray* a = value.as_array())
    for (const PdfValue& e : *a) add_names_in(e, out, depth + 1);
}

// The names the content names in each category; none when it cannot be
// read.
std::optional<NameSets> names_in_content(ByteView content) {
  NameSets names;
  ContentReadOptions options;
  options.keep_inline_data = false;
  auto name_at = [](const ContentOp& op, std::size_t i) -> const std::string* {
    if (i >= op.operands.size()) return nullptr;
    const PdfName* n = op.operands[i].as_name();
    return n ? &n->bytes : nullptr;
  };
  auto read = read_content_ops(content, options, [&](ContentOp& op, std::size_t) {
    const std::string& o = op.op;
    auto take = [&](Category c, std::size_t i) {
      if (const std::string* n = name_at(op, i)) names[c].insert(*n);
    };
    if (o == "Do") take(kXObject, 0);
    else if (o == "Tf") take(kFont, 0);
    else if (o == "gs") take(kExtGState, 0);
    else if (o == "cs" || o == "CS") take(kColorSpace, 0);
    else if (o == "sh") take(kShading, 0);
    else if (o == "scn" || o == "SCN") {
      if (!op.operands.empty()) take(kPattern, op.operands.size() - 1);
    } else if (o == "BDC" || o == "DP") take(kProperties, 1);
    else if (o == "BI") {
      for (const char* key : {"CS", "ColorSpace"})
        if (const PdfValue* cs = op.image_dict.get(key)) add_names_in(*cs, names[kColorSpace]);
    }
    return true;
  });
  if (!read) return std::nullopt;
  return names;
}

struct ResourcePruner {
  ObjectStore& s;
  // The names each content stream read so far uses, by its object.
  std::unordered_map<ObjectRef, std::optional<NameSets>, ObjectRefHash> scanned;
  // What holds resources of its own and is still to be judged.
  std::vector<ObjectRef> todo;
  RefSet queued;

  std::optional<NameSets> read_streams(const std::vector<const PdfValue*>& streams) {
    Bytes content;
    for (const PdfValue* v : streams) {
      const PdfValue* resolved = v ? s.resolve(*v) : nullptr;
      const PdfStream* stream = resolved ? resolved->as_stream() : nullptr;
      if (!stream || (!stream->held() && !stream->source)) return std::nullopt;
      auto data = decode_stream(*stream, kContentLimit);
      if (!data || content.size() + data->size() + 1 > kContentLimit) return std::nullopt;
      // Operators may not run across streams, but a writer may cut between
      // any two tokens.
      content.insert(content.end(), data->begin(), data->end());
      content.push_back('\n');
    }
    return names_in_content(content);
  }

  // The names of one content stream, read once however often it is drawn.
  std::optional<NameSets> stream_names(const PdfValue& value) {
    const ObjectRef* r = value.as_ref();
    if (!r) return read_streams({&value});
    auto it = scanned.find(*r);
    if (it == scanned.end()) it = scanned.emplace(*r, read_streams({&value})).first;
    return it->second;
  }

  void queue(const PdfValue& holder) {
    if (const ObjectRef* r = holder.as_ref(); r && queued.insert(*r).second) todo.push_back(*r);
  }

  // The content streams of what a name leads to, when it draws with
  // resources: a form, a tiling pattern, a Type 3 font's glyphs, a soft
  // mask's group. Gives the value that holds them (whose /Resources count)
  // and the streams.
  bool draws(Category c, const PdfValue& entry, const PdfValue*& holder, std::vector<const PdfValue*>& streams) {
    const PdfValue* resolved = s.resolve(entry);
    const PdfDict* d = resolved ? resolved->dict_or_stream_dict() : nullptr;
    if (!d) return false;
    switch (c) {
      case kXObject:
        if (!resolved->as_stream() || d->name_is("Subtype", "Image") || d->name_is("Subtype", "PS")) return false;
        holder = &entry;
        streams.push_back(&entry);
        return true;
      case kPattern:
        if (!resolved->as_stream()) return false;
        holder = &entry;
        streams.push_back(&entry);
        return true;
      case kFont: {
        if (!d->name_is("Subtype", "Type3")) return false;
        const PdfValue* procs_value = d->get("CharProcs");
        const PdfDict* procs = procs_value ? s.resolve_dict(*procs_value) : nullptr;
        holder = &entry;
        if (procs)
          for (const auto& [name, proc] : *procs) streams.push_back(&proc);
        return true;
      }
      case kExtGState: {
        const PdfValue* mask_value = d->get("SMask");
        const PdfDict* mask = mask_value ? s.resolve_dict(*mask_value) : nullptr;
        const PdfValue* group = mask ? mask->get("G") : nullptr;
        if (!group) return false;
        holder = group;
        streams.push_back(group);
        return true;
      }
      default: return false;
    }
  }

  // The names a holder's content uses in its resources `r`, with what draws
  // there without resources of its own; queues what holds its own. None
  // when some of that content cannot be read (`own` none is such content):
  // every name of `r` is then taken as used, so that what they lead to is
  // still judged.
  std::optional<NameSets> used_names(const PdfDict* r, const std::optional<NameSets>& own) {
    const PdfDict* categories[kCategories] = {};
    if (r)
      for (std::size_t c = 0; c < kCategories; ++c)
        if (const PdfValue* v = r->get(kCategoryKeys[c])) {
          const PdfValue* resolved = s.resolve(*v);
          categories[c] = resolved ? resolved->as_dict() : nullptr;
        }
    NameSets used;
    std::vector<std::pair<Category, std::string>> names_todo;
    auto add = [&](std::size_t c, const std::string& name) {
      if (used[c].insert(name).second) names_todo.emplace_back(static_cast<Category>(c), name);
    };
    auto add_all = [&](const NameSets& names) {
      for (std::size_t c = 0; c < kCategories; ++c)
        for (const std::string& n : names[c]) add(c, n);
    };
    bool whole = false;
    auto take_whole = [&] {
      if (whole) return;
      whole = true;
      for (std::size_t c = 0; c < kCategories; ++c)
        if (categories[c])
          for (const auto& [name, value] : *categories[c]) add(c, name);
    };
    if (own)
      add_all(*own);
    else
      take_whole();
    RefSet inlined;
    while (!names_todo.empty()) {
      const auto [c, name] = names_todo.back();
      names_todo.pop_back();
      const PdfValue* entry = categories[c] ? categories[c]->get(name) : nullptr;
      const PdfValue* holder = nullptr;
      std::vector<const PdfValue*> streams;
      if (!entry || !draws(c, *entry, holder, streams)) continue;
      const PdfDict* holder_dict = s.resolve_dict(*holder);
      if (holder_dict && holder_dict->has("Resources")) {
        queue(*holder);
        continue;
      }
      // Drawn with these resources: its names count here.
      if (const ObjectRef* hr = holder->as_ref(); hr && !inlined.insert(*hr).second) continue;
      for (const PdfValue* st : streams) {
        auto names = stream_names(*st);
        if (!names) {
          take_whole();
          break;
        }
        add_all(*names);
      }
    }
    if (whole) return std::nullopt;
    return used;
  }

  // Resources `r` with only the names in `used`; none when nothing would go.
  std::optional<PdfDict> pruned(const PdfDict& r, const NameSets& used) {
    PdfDict out = r;
    bool changed = false;
    for (std::size_t c = 0; c < kCategories; ++c) {
      const PdfValue* v = r.get(kCategoryKeys[c]);
      const PdfValue* resolved = v ? s.resolve(*v) : nullptr;
      const PdfDict* category = resolved ? resolved->as_dict() : nullptr;
      if (!category) continue;
      PdfDict kept;
      for (const auto& [name, value] : *category)
        if (used[c].count(name) || (c == kColorSpace && is_default_space(name))) kept.set(name, value);
      if (kept.size() == category->size()) continue;
      changed = true;
      out.set(kCategoryKeys[c], PdfValue(std::move(kept)));
    }
    if (!changed) return std::nullopt;
    return out;
  }

  void apply(PdfDict& holder, const std::optional<NameSets>& used) {
    if (!used) return;
    const PdfValue* r_value = holder.get("Resources");
    const PdfDict* r = r_value ? s.resolve_dict(*r_value) : nullptr;
    if (!r) return;
    if (auto out = pruned(*r, *used)) holder.set("Resources", PdfValue(std::move(*out)));
  }

  // The content of a page, with its annotations' appearances that hold no
  // resources of their own (drawn, by some viewers, with the page's).
  std::optional<NameSets> page_names(const PdfDict& page) {
    std::optional<NameSets> names = NameSets{};
    if (const PdfValue* contents = page.get("Contents")) {
      const PdfValue* resolved = s.resolve(*contents);
      if (resolved && resolved->as_array()) {
        std::vector<const PdfValue*> list;
        for (const PdfValue& e : *resolved->as_array()) list.push_back(&e);
        names = read_streams(list);
      } else {
        names = stream_names(*contents);
      }
    }
    const PdfValue* annots_value = page.get("Annots");
    const PdfValue* annots = annots_value ? s.resolve(*annots_value) : nullptr;
    if (!annots || !annots->as_array()) return names;
    for (const PdfValue& annot : *annots->as_array()) {
      const PdfDict* a = s.resolve_dict(annot);
      const PdfValue* ap_value = a ? a->get("AP") : nullptr;
      const PdfDict* ap = ap_value ? s.resolve_dict(*ap_value) : nullptr;
      if (!ap) continue;
      for (const auto& [key, appearance] : *ap) {
        const PdfValue* resolved = s.resolve(appearance);
        if (!resolved) continue;
        std::vector<const PdfValue*> streams;
        if (resolved->as_stream()) {
          streams.push_back(&appearance);
        } else if (const PdfDict* states = resolved->as_dict()) {
          for (const auto& [state, stream] : *states) streams.push_back(&stream);
        }
        for (const PdfValue* st : streams) {
          const PdfDict* d = s.resolve_dict(*st);
          if (!d) continue;
          if (d->has("Resources")) {
            queue(*st);
            continue;
          }
          auto more = stream_names(*st);
          if (!more || !names) {
            names.reset();
            continue;
          }
          for (std::size_t c = 0; c < kCategories; ++c) names->at(c).insert(more->at(c).begin(), more->at(c).end());
        }
      }
    }
    return names;
  }

  // Holders are judged first and changed after, so that every judgement
  // reads the resources as the document had them.
  void run(const std::vector<ObjectRef>& pages) {
    std::vector<std::pair<ObjectRef, std::optional<NameSets>>> verdicts;
    for (const ObjectRef page : pages) {
      const PdfDict* d = std::as_const(s).object_dict(page);
      if (!d) continue;
      const PdfValue* r_value = d->get("Resources");
      const PdfDict* r = r_value ? s.resolve_dict(*r_value) : nullptr;
      verdicts.emplace_back(page, used_names(r, page_names(*d)));
    }
    while (!todo.empty()) {
      const ObjectRef ref = todo.back();
      todo.pop_back();
      const PdfValue* value = std::as_const(s).find(ref);
      const PdfDict* d = value ? value->dict_or_stream_dict() : nullptr;
      if (!d) continue;
      const PdfValue* r_value = d->get("Resources");
      const PdfDict* r = r_value ? s.resolve_dict(*r_value) : nullptr;
      std::optional<NameSets> own;
      if (value->as_stream()) {
        own = stream_names(PdfValue(ref));
      } else {
        // A Type 3 font: its glyphs together.
        std::vector<const PdfValue*> procs;
        const PdfValue* procs_value = d->get("CharProcs");
        if (const PdfDict* p = procs_value ? s.resolve_dict(*procs_value) : nullptr) {
          own = NameSets{};
          for (const auto& [name, proc] : *p) {
            auto names = stream_names(proc);
            if (!names) {
              own.reset();
              break;
            }
            for (std::size_t c = 0; c < kCategories; ++c) own->at(c).insert(names->at(c).begin(), names->at(c).end());
          }
        }
      }
      verdicts.emplace_back(ref, used_names(r, std::move(own)));
    }
    for (auto& [ref, used] : verdicts)
      if (PdfDict* d = s.object_dict(ref)) apply(*d, used);
  }
};

// ---------------------------------------------------------------- forms

// A text string with "+n" after it, in the string's own encoding.
std::string numbered_name(const std::string& name, std::uint32_t n) {
  const std::string suffix = "+" + std::to_string(n);
  if (name.size() >= 2 && static_cast<unsigned char>(name[0]) == 0xFE && static_cast<unsigned char>(name[1]) == 0xFF) {
    std::string out = name;
    for (char c : suffix) {
      out.push_back('\0');
      out.push_back(c);
    }
    return out;
  }
  return name + suffix;
}

// A default appearance string with each font name `renamed` holds before
// its "Tf" replaced by the new name; every other byte as written.
std::string renamed_da(const std::string& da, const std::unordered_map<std::string, std::string>& renamed) {
  const ByteView bytes(reinterpret_cast<const std::uint8_t*>(da.data()), da.size());
  detail::Lexer lexer(bytes);
  struct Seen {
    detail::Token token;
    std::size_t end;
  };
  std::vector<Seen> last;
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  std::vector<std::string> names;
  for (int budget = 0; budget < 4096; ++budget) {
    detail::Token t = lexer.next();
    if (t.kind == detail::Tok::eof || t.kind == detail::Tok::error) break;
    if (t.kind == detail::Tok::keyword && t.text == "Tf" && last.size() >= 2) {
      const Seen& name = last[last.size() - 2];
      const Seen& size = last.back();
      auto it = renamed.find(name.token.text);
      if (name.token.kind == detail::Tok::name && it != renamed.end() &&
          (size.token.kind == detail::Tok::integer || size.token.kind == detail::Tok::real)) {
        spans.emplace_back(name.token.start, name.end);
        names.push_back(it->second);
      }
    }
    last.push_back({std::move(t), lexer.pos()});
    if (last.size() > 2) last.erase(last.begin());
  }
  std::string out;
  std::size_t from = 0;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    out.append(da, from, spans[i].first - from);
    Bytes written;
    write_object(PdfValue::name(names[i]), written);
    out.append(written.begin(), written.end());
    from = spans[i].second;
  }
  out.append(da, from, std::string::npos);
  return out;
}

// The fields of another store's pages join the assembled document's form:
// each field of that store's /Fields that its copied pages reach is listed,
// its /DR resources are added under the names the form does not use yet
// (a font whose name the form already gives another font is added as
// "name_1", the first free such name, and the /DA of that store's fields
// says so), and its defaults (/DA, /Q) are set on its fields where they
// would otherwise take the assembled form's. A field whose fully qualified
// name the form already has is renamed to the first free "name+n", so that
// neither is lost nor joined to the other. Without this a merge kept the
// widgets of every source but the first on their pages, no longer fields.
void merge_form(ObjectStore& work, ObjectRef catalog_ref, Importer& import) {
  const PdfDict* from_catalog = import.from.catalog();
  const PdfValue* from_form_value = from_catalog ? from_catalog->get("AcroForm") : nullptr;
  const PdfDict* from_form = from_form_value ? import.from.resolve_dict(*from_form_value) : nullptr;
  const PdfValue* from_fields_value = from_form ? from_form->get("Fields") : nullptr;
  const PdfValue* from_fields = from_fields_value ? import.from.resolve(*from_fields_value) : nullptr;
  if (!from_fields || !from_fields->as_array()) return;
  // A field the copied pages do not reach joins when a widget below it was
  // copied: its widgets need not point back to it with /Parent, and without
  // this the field was lost. Its kids are copied, the widgets of pages not
  // copied among them, as for a field the pages reach.
  auto reaches_copied = [&](const PdfValue& field) {
    RefSet met;
    std::vector<std::pair<const PdfValue*, int>> todo{{&field, 0}};
    while (!todo.empty()) {
      const auto [v, depth] = todo.back();
      todo.pop_back();
      const ObjectRef* r = v->as_ref();
      if (!r || depth > kMaxDepth || !met.insert(*r).second) continue;
      if (import.map.count(*r)) return true;
      const PdfDict* d = import.from.resolve_dict(*v);
      const PdfValue* kids_value = d ? d->get("Kids") : nullptr;
      const PdfValue* kids = kids_value ? import.from.resolve(*kids_value) : nullptr;
      if (const PdfArray* a = kids ? kids->as_array() : nullptr)
        for (const PdfValue& kid : *a) todo.emplace_back(&kid, depth + 1);
    }
    return false;
  };
  std::vector<ObjectRef> added;
  RefSet seen;
  for (const PdfValue& f : *from_fields->as_array()) {
    const ObjectRef* r = f.as_ref();
    if (!r) continue;
    auto it = import.map.find(*r);
    if (it == import.map.end() && reaches_copied(f) && import.number_of(*r)) it = import.map.find(*r);
    if (it != import.map.end() && seen.insert(it->second).second) added.push_back(it->second);
  }
  if (added.empty()) return;
  // The source's resources the form lacks, copied before the form is
  // looked at (copying adds objects).
  PdfDict from_dr;
  if (const PdfValue* dr = from_form->get("DR"))
    if (const PdfDict* d = import.from.resolve_dict(*dr)) from_dr = *import.copy(PdfValue(*d)).as_dict();
  import.copy_reached();

  PdfDict* catalog = work.object_dict(catalog_ref);
  if (!catalog) return;
  if (!catalog->get("AcroForm") || !work.resolve_dict(*catalog->get("AcroForm"))) catalog->set("AcroForm", PdfValue(PdfDict{}));
  PdfDict* form = work.resolve_dict(*catalog->get("AcroForm"));
  if (!form) return;

  // The resources: a font name the form already gives another font is
  // renamed; in other categories the form's entry stands.
  std::unordered_map<std::string, std::string> renamed;
  if (!from_dr.empty()) {
    const PdfValue* dr_value = form->get("DR");
    const PdfDict* dr_now = dr_value ? work.resolve_dict(*dr_value) : nullptr;
    // Made the form's own, so that a dictionary the pages share is not
    // changed with it.
    PdfDict dr = dr_now ? *dr_now : PdfDict{};
    bool changed = false;
    for (const auto& [category, value] : from_dr) {
      const PdfDict* from_entries = std::as_const(work).resolve_dict(value);
      if (!from_entries) continue;
      const PdfValue* own_value = dr.get(category);
      const PdfDict* own = own_value ? work.resolve_dict(*own_value) : nullptr;
      PdfDict merged = own ? *own : PdfDict{};
      bool more = false;
      for (const auto& [name, entry] : *from_entries) {
        const PdfValue* held = merged.get(name);
        if (held && category == "Font") {
          const PdfValue* a = std::as_const(work).resolve(*held);
          const PdfValue* b = std::as_const(work).resolve(entry);
          if (a == b || (a && b && *a == *b)) continue;
          std::string fresh;
          for (std::uint32_t n = 1; fresh.empty() || merged.has(fresh) || from_entries->has(fresh); ++n)
            fresh = name + "_" + std::to_string(n);
          renamed.emplace(name, fresh);
          merged.set(fresh, entry);
          more = true;
        } else if (!held) {
          merged.set(name, entry);
          more = true;
        }
      }
      if (!more && own) continue;
      dr.set(category, PdfValue(std::move(merged)));
      changed = true;
    }
    if (changed) form->set("DR", PdfValue(std::move(dr)));
  }

  PdfValue* fields_value = form->get("Fields");
  PdfValue* fields_resolved = fields_value ? work.resolve(*fields_value) : nullptr;
  if (!fields_resolved || !fields_resolved->as_array()) {
    form->set("Fields", PdfValue(PdfArray{}));
    fields_resolved = form->get("Fields");
  }
  PdfArray& fields = *fields_resolved->as_array();
  std::unordered_set<std::string> names;
  for (const PdfValue& f : fields)
    if (const PdfDict* d = work.resolve_dict(f))
      if (const PdfValue* t = d->get("T"); t && t->as_string()) names.insert(t->as_string()->bytes);

  const PdfValue* form_da = form->get("DA");
  const PdfValue* from_da_value = from_form->get("DA");
  std::optional<PdfValue> from_da;
  if (from_da_value) from_da = *from_da_value;
  if (from_da && from_da->as_string() && !renamed.empty())
    from_da->as_string()->bytes = renamed_da(from_da->as_string()->bytes, renamed);
  const PdfValue* form_q = form->get("Q");
  const PdfValue* from_q = from_form->get("Q");
  RefSet visited;
  for (const ObjectRef ref : added) {
    PdfDict* field = work.object_dict(ref);
    if (!field) continue;
    if (PdfValue* t = field->get("T"); t && t->as_string()) {
      PdfString& name = *t->as_string();
      if (names.count(name.bytes)) {
        std::uint32_t n = 1;
        while (names.count(numbered_name(name.bytes, n))) ++n;
        name.bytes = numbered_name(name.bytes, n);
      }
      names.insert(name.bytes);
    }
    // The source's default, with its fonts as renamed, where the form's
    // would otherwise stand.
    const bool own_da = field->has("DA");
    if (from_da && !own_da && !(form_da && *form_da == *from_da)) field->set("DA", *from_da);
    if (from_q && !field->has("Q") && !(form_q && *form_q == *from_q)) field->set("Q", *from_q);
    fields.push_back(PdfValue(ref));
    if (renamed.empty()) continue;
    // Each /DA below the field names the fonts as renamed.
    std::vector<std::pair<ObjectRef, int>> todo{{ref, 0}};
    while (!todo.empty()) {
      const auto [at, depth] = todo.back();
      todo.pop_back();
      if (depth > kMaxDepth || !visited.insert(at).second) continue;
      PdfDict* d = work.object_dict(at);
      if (!d) continue;
      if (PdfValue* da = d->get("DA"); da && da->as_string() && (at != ref || own_da))
        da->as_string()->bytes = renamed_da(da->as_string()->bytes, renamed);
      const PdfValue* kids_value = d->get("Kids");
      const PdfValue* kids = kids_value ? std::as_const(work).resolve(*kids_value) : nullptr;
      if (const PdfArray* a = kids ? kids->as_array() : nullptr)
        for (const PdfValue& kid : *a)
          if (const ObjectRef* r = kid.as_ref()) todo.emplace_back(*r, depth + 1);
    }
  }
  // The form's own default, for its fields that give none, names the
  // form's fonts: the source's as written (its fields carry theirs).
  if (!form_da && from_da_value) form->set("DA", *from_da_value);
  if (const PdfValue* need = from_form->get("NeedAppearances"); need && need->as_bool() && *need->as_bool())
    form->set("NeedAppearances", PdfValue::boolean(true));
}

// The base document as assembly starts from it: what the trailer's /Root,
// /Info and /ID reach, without entering the pages dropped. Nothing else can
// be written, and copying the whole base to drop most of it again made
// extracting one page of 20,000 copy all 20,000.
// The caller's stop, asked every 4,096 steps: copying a million objects
// takes seconds, asking costs nothing against one copy. Once true, stays
// true.
class StopPoll {
 public:
  explicit StopPoll(const std::function<bool()>& stopped) : stopped_(stopped) {}
  bool operator()() {
    if (hit_) return true;
    if (!stopped_ || (++steps_ & 4095) != 0) return false;
    return hit_ = stopped_();
  }
  bool now() { return hit_ || (stopped_ && (hit_ = stopped_())); }

 private:
  const std::function<bool()>& stopped_;
  std::uint32_t steps_ = 0;
  bool hit_ = false;
};

// The objects of `base` reached from its trailer, but through `dropped`;
// `highest_missing` is raised to the highest number referred to that
// `base` does not hold.
ObjectStore reachable_copy(const ObjectStore& base, const RefSet& dropped, StopPoll& stop,
                          std::uint32_t& highest_missing) {
  ObjectStore out;
  out.version = base.version;
  out.header_comment = base.header_comment;
  out.xref_form = base.xref_form;
  out.trailer = base.trailer;
  RefSet seen;
  std::vector<ObjectRef> todo;
  for (const char* key : {"Root", "Info", "ID"})
    if (const PdfValue* v = base.trailer.get(key)) collect_refs(*v, todo);
  while (!todo.empty() && !stop()) {
    const ObjectRef r = todo.back();
    todo.pop_back();
    if (dropped.count(r) || !seen.insert(r).second) continue;
    const PdfValue* value = base.find(r);
    if (!value) {
      if (r.num < 0x7FFFFFFFu) highest_missing = std::max(highest_missing, r.num);
      continue;
    }
    collect_refs(*value, todo);
    out.objects.emplace(r, *value);
  }
  return out;
}

// What a page draws: its content, its resources, its annotations'
// appearances and its group, with what those reach, but for the keys that
// lead away from drawing: back to a parent (a page's tree node, a widget's
// field, whose /Kids reach other pages' widgets), to a page (/P), to actions
// and metadata, and a stream's /Length, a hint for data its endstream
// bounds (the writer writes the true length).
constexpr const char* kPageDraws[] = {"Contents", "Resources", "Annots", "Group"};
constexpr const char* kAnnotDraws[] = {"AP", "MK"};
constexpr const char* kNeverDrawn[] = {"Parent", "P", "A", "AA", "Dest", "Metadata", "PieceInfo", "Thumb"};

// collect_refs, passing over the entries never drawn.
void collect_drawn_refs(const PdfValue& root, std::vector<ObjectRef>& out) {
  std::vector<const PdfValue*> stack{&root};
  while (!stack.empty()) {
    const PdfValue* v = stack.back();
    stack.pop_back();
    if (const ObjectRef* r = v->as_ref()) out.push_back(*r);
    if (const PdfArray* a = v->as_array())
      for (const auto& e : *a) stack.push_back(&e);
    if (const PdfDict* d = v->dict_or_stream_dict())
      for (const auto& [key, value] : *d)
        if (std::find(std::begin(kNeverDrawn), std::end(kNeverDrawn), key) == std::end(kNeverDrawn) &&
            !(v->as_stream() && key == "Length"))
          stack.push_back(&value);
  }
}

struct LostUse {
  std::size_t page;  // index into the pages walked
  ObjectRef ref;
};

// The first of `pages` (objects of `work`) that draws an object its source
// lists but the model could not read (`unreadable` of a reference `work`
// lacks), and that object. One walk for all pages, each object visited
// once: an object a page before drew has been judged already.
std::optional<LostUse> unreadable_drawn(const ObjectStore& work, const std::vector<ObjectRef>& pages,
                                        const std::function<bool(ObjectRef)>& unreadable, StopPoll& stop) {
  const RefSet page_set(pages.begin(), pages.end());
  RefSet seen;
  std::vector<ObjectRef> todo;
  for (std::size_t i = 0; i < pages.size() && !stop(); ++i) {
    const PdfDict* page = work.object_dict(pages[i]);
    if (!page) continue;
    // A reference of `work` that does not read; the reference is judged once.
    auto lost = [&](const PdfValue& v) {
      const ObjectRef* r = v.as_ref();
      return r && !work.find(*r) && seen.insert(*r).second && unreadable(*r);
    };
    for (const char* key : kPageDraws) {
      const PdfValue* v = page->get(key);
      if (!v) continue;
      if (lost(*v)) return LostUse{i, *v->as_ref()};
      if (std::string_view(key) != "Annots") {
        collect_drawn_refs(*v, todo);
        continue;
      }
      const PdfValue* annots = work.resolve(*v);
      if (const PdfArray* list = annots ? annots->as_array() : nullptr)
        for (const PdfValue& annot : *list) {
          if (lost(annot)) return LostUse{i, *annot.as_ref()};
          if (const PdfDict* a = work.resolve_dict(annot))
            for (const char* drawn : kAnnotDraws)
              if (const PdfValue* d = a->get(drawn)) collect_drawn_refs(*d, todo);
        }
    }
    while (!todo.empty() && !stop()) {
      const ObjectRef r = todo.back();
      todo.pop_back();
      if (page_set.count(r) || !seen.insert(r).second) continue;
      const PdfValue* value = work.find(r);
      if (!value) {
        if (unreadable(r)) return LostUse{i, r};
        continue;
      }
      collect_drawn_refs(*value, todo);
    }
  }
  return std::nullopt;
}

// Every one of `pages` that draws an object `unreadable_drawn` would name,
// ascending (indices into `pages`): what a refusal names, so that leaving
// them all out lets the save through. The objects the pages draw are
// walked once, the edges met kept, and the pages are found from what does
// not read back along them: a font a million pages share is visited once.
std::vector<std::uint32_t> pages_drawing_unreadable(const ObjectStore& work, const std::vector<ObjectRef>& pages,
                                                    const std::function<bool(ObjectRef)>& unreadable,
                                                    StopPoll& stop) {
  const RefSet page_set(pages.begin(), pages.end());
  // Nodes: the pages, then each object in the order first reached.
  const std::size_t first_object = pages.size();
  std::unordered_map<ObjectRef, std::uint32_t, ObjectRefHash> node_of;
  std::vector<ObjectRef> objects;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;  // (to, from)
  std::vector<std::uint32_t> lost;                             // nodes that do not read
  std::vector<std::uint32_t> todo;
  std::vector<ObjectRef> refs;
  const auto reach = [&](std::uint32_t from, ObjectRef r) {
    if (page_set.count(r)) return;
    const auto [it, added] = node_of.try_emplace(r, static_cast<std::uint32_t>(first_object + objects.size()));
    if (added) {
      objects.push_back(r);
      todo.push_back(it->second);
    }
    edges.emplace_back(it->second, from);
  };
  // An annotation list or an annotation is judged as a reference only; what
  // an annotation draws is its appearance.
  const auto unread_ref = [&](const PdfValue& v) {
    const ObjectRef* r = v.as_ref();
    return r && !work.find(*r) && unreadable(*r);
  };
  for (std::uint32_t i = 0; i < pages.size() && !stop(); ++i) {
    const PdfDict* page = work.object_dict(pages[i]);
    if (!page) continue;
    refs.clear();
    bool draws_lost = false;
    for (const char* key : kPageDraws) {
      const PdfValue* v = page->get(key);
      if (!v) continue;
      if (std::string_view(key) != "Annots") {
        collect_drawn_refs(*v, refs);
        continue;
      }
      if (unread_ref(*v)) {
        draws_lost = true;
        continue;
      }
      const PdfValue* annots = work.resolve(*v);
      if (const PdfArray* list = annots ? annots->as_array() : nullptr)
        for (const PdfValue& annot : *list) {
          if (unread_ref(annot)) draws_lost = true;
          if (const PdfDict* a = work.resolve_dict(annot))
            for (const char* drawn : kAnnotDraws)
              if (const PdfValue* d = a->get(drawn)) collect_drawn_refs(*d, refs);
        }
    }
    if (draws_lost) lost.push_back(i);
    for (const ObjectRef r : refs) reach(i, r);
    while (!todo.empty() && !stop()) {
      const std::uint32_t n = todo.back();
      todo.pop_back();
      const ObjectRef r = objects[n - first_object];
      const PdfValue* value = work.find(r);
      if (!value) {
        if (unreadable(r)) lost.push_back(n);
        continue;
      }
      refs.clear();
      collect_drawn_refs(*value, refs);
      for (const ObjectRef to : refs) reach(n, to);
    }
  }
  if (stop.now()) return {};
  // Back along the edges, from each node that does not read.
  const std::size_t count = first_object + objects.size();
  std::vector<std::uint32_t> start(count + 1, 0);
  for (const auto& [to, from] : edges) ++start[to + 1];
  for (std::size_t n = 0; n < count; ++n) start[n + 1] += start[n];
  std::vector<std::uint32_t> from_of(edges.size());
  {
    std::vector<std::uint32_t> at(start.begin(), start.end() - 1);
    for (const auto& [to, from] : edges) from_of[at[to]++] = from;
  }
  std::vector<char> marked(count, 0);
  for (const std::uint32_t n : lost) marked[n] = 1;
  while (!lost.empty()) {
    const std::uint32_t n = lost.back();
    lost.pop_back();
    for (std::uint32_t e = start[n]; e < start[n + 1]; ++e)
      if (!marked[from_of[e]]) {
        marked[from_of[e]] = 1;
        lost.push_back(from_of[e]);
      }
  }
  std::vector<std::uint32_t> out;
  for (std::uint32_t i = 0; i < first_object; ++i)
    if (marked[i]) out.push_back(i);
  return out;
}

// ---------------------------------------------------------------- labels

// One page's label as its document gives it: a numbering style (none: the
// label is the prefix alone), a prefix and a number.
struct PageLabel {
  std::optional<std::string> style;
  std::optional<PdfString> prefix;
  std::int64_t number = 1;
};

// A document's label ranges by first page index, read from its /PageLabels
// number tree; empty when it has none.
std::vector<std::pair<std::int64_t, PageLabel>> label_ranges(const ObjectStore& store) {
  std::vector<std::pair<std::int64_t, PageLabel>> out;
  const PdfDict* catalog = store.catalog();
  const PdfValue* labels = catalog ? catalog->get("PageLabels") : nullptr;
  if (!labels) return out;
  RefSet visited;
  std::vector<std::pair<const PdfValue*, int>> todo{{labels, 0}};
  while (!todo.empty() && out.size() < (1u << 21)) {
    const auto [node_value, depth] = todo.back();
    todo.pop_back();
    if (depth > kMaxDepth) continue;
    if (const ObjectRef* r = node_value->as_ref(); r && !visited.insert(*r).second) continue;
    const PdfDict* node = store.resolve_dict(*node_value);
    if (!node) continue;
    if (const PdfValue* nums_value = node->get("Nums")) {
      const PdfValue* nums_resolved = store.resolve(*nums_value);
      if (const PdfArray* nums = nums_resolved ? nums_resolved->as_array() : nullptr)
        for (std::size_t i = 0; i + 1 < nums->size(); i += 2) {
          const PdfValue* key = store.resolve((*nums)[i]);
          const PdfDict* range = store.resolve_dict((*nums)[i + 1]);
          if (!key || !key->as_int() || *key->as_int() < 0 || !range) continue;
          PageLabel label;
          if (const PdfValue* v = range->get("S"); v && store.resolve(*v) && store.resolve(*v)->as_name())
            label.style = store.resolve(*v)->as_name()->bytes;
          if (const PdfValue* v = range->get("P"); v && store.resolve(*v) && store.resolve(*v)->as_string())
            label.prefix = *store.resolve(*v)->as_string();
          if (const PdfValue* v = range->get("St"); v && store.resolve(*v) && store.resolve(*v)->as_int())
            label.number = std::max<std::int64_t>(1, *store.resolve(*v)->as_int());
          out.emplace_back(*key->as_int(), std::move(label));
        }
    }
    const PdfValue* kids_value = node->get("Kids");
    const PdfValue* kids_resolved = kids_value ? store.resolve(*kids_value) : nullptr;
    if (const PdfArray* kids = kids_resolved ? kids_resolved->as_array() : nullptr)
      for (auto it = kids->rbegin(); it != kids->rend(); ++it) todo.emplace_back(&*it, depth + 1);
  }
  // The first range given for a page index counts.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out.erase(std::unique(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
            out.end());
  return out;
}

// The labels of the pages assembled, each page keeping the label its own
// document gave it (a page no range covers is labelled with its new page
// number, as a viewer numbers a page without a label), written as ranges
// from the new page indices; none when no document the pages come from has
// labels. Ranges written for the old indices would label the pages kept by
// where other pages had been, and kept every range of a 20,000-page file
// for one page (43 KB of a 74 KB extract).
std::optional<PdfDict> assembled_labels(const std::vector<const ObjectStore*>& sources,
                                        const std::vector<ObjectRef>& pages) {
  struct Source {
    std::vector<std::pair<std::int64_t, PageLabel>> ranges;
    std::unordered_map<ObjectRef, std::int64_t, ObjectRefHash> index;
  };
  std::unordered_map<const ObjectStore*, Source> by_store;
  bool any = false;
  for (const ObjectStore* store : sources) {
    auto [it, added] = by_store.try_emplace(store);
    if (!added) continue;
    it->second.ranges = label_ranges(*store);
    if (it->second.ranges.empty()) continue;
    any = true;
    const std::vector<ObjectRef> list = store->page_list();
    for (std::size_t k = 0; k < list.size(); ++k) it->second.index.try_emplace(list[k], static_cast<std::int64_t>(k));
  }
  if (!any) return std::nullopt;
  PdfArray nums;
  std::optional<PageLabel> last;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    PageLabel label;
    label.style = "D";
    label.number = static_cast<std::int64_t>(i) + 1;
    const Source& source = by_store.at(sources[i]);
    if (auto at = source.index.find(pages[i]); at != source.index.end()) {
      auto range = std::upper_bound(source.ranges.begin(), source.ranges.end(), at->second,
                                    [](std::int64_t k, const auto& r) { return k < r.first; });
      if (range != source.ranges.begin()) {
        --range;
        label = range->second;
        label.number += at->second - range->first;
      }
    }
    const bool continues = last && last->style == label.style && last->prefix == label.prefix &&
                           (!label.style || last->number + 1 == label.number);
    last = label;
    if (continues) continue;
    PdfDict range;
    if (label.style) range.set("S", PdfValue::name(*label.style));
    if (label.prefix) range.set("P", PdfValue(*label.prefix));
    if (label.style && label.number != 1) range.set("St", PdfValue::integer(label.number));
    nums.push_back(PdfValue::integer(static_cast<std::int64_t>(i)));
    nums.push_back(PdfValue(std::move(range)));
  }
  PdfDict out;
  out.set("Nums", PdfValue(std::move(nums)));
  return out;
}

// The objects reached from the trailer's /Root and /Info, numbered from 1 in
// the order they are reached, with references to anything else made null.
// The objects are moved out of `work`.
ObjectStore renumbered(ObjectStore& work, StopPoll& stop) {
  ObjectStore out;
  out.version = work.version;
  out.header_comment = work.header_comment;
  out.xref_form = work.xref_form;
  std::unordered_map<ObjectRef, std::uint32_t, ObjectRefHash> number;
  std::vector<ObjectRef> order;
  auto reach = [&](const PdfValue& v) {
    std::vector<ObjectRef> refs;
    collect_refs(v, refs);
    for (const ObjectRef r : refs)
      if (!number.count(r) && work.find(r)) {
        number.emplace(r, static_cast<std::uint32_t>(order.size() + 1));
        order.push_back(r);
      }
  };
  PdfDict trailer;
  for (const char* key : {"Root", "Info", "ID"})
    if (const PdfValue* v = work.trailer.get(key)) trailer.set(key, *v);
  reach(PdfValue(trailer));
  for (std::size_t i = 0; i < order.size() && !stop(); ++i) reach(*work.find(order[i]));
  auto map = [&](ObjectRef r) -> std::optional<ObjectRef> {
    auto it = number.find(r);
    if (it == number.end()) return std::nullopt;
    return ObjectRef{it->second, 0};
  };
  for (std::size_t i = 0; i < order.size() && !stop(); ++i) {
    PdfValue copy = std::move(*work.find(order[i]));
    rewrite_refs(copy, map);
    out.objects.emplace_hint(out.objects.end(), ObjectRef{static_cast<std::uint32_t>(i + 1), 0}, std::move(copy));
  }
  PdfValue t(std::move(trailer));
  rewrite_refs(t, map);
  out.trailer = std::move(*t.as_dict());
  return out;
}

}  // namespace

PdfResult<ObjectStore> assemble_pages(const ObjectStore& base, const std::vector<AssembledPage>& pages,
                                      const std::function<bool()>& stopped, bool refuse_unreadable) {
  StopPoll stop(stopped);
  const PdfValue* root_value = base.trailer.get("Root");
  const ObjectRef* catalog_ref = root_value ? root_value->as_ref() : nullptr;
  if (!catalog_ref || !base.object_dict(*catalog_ref)) return pdf_fail("the document has no catalog");

  // The base's own pages kept stay under their numbers; each other store's
  // pages are copied in once with what they reach.
  std::vector<ObjectRef> list(pages.size());
  const std::vector<ObjectRef> base_pages = base.page_list();
  const RefSet base_set(base_pages.begin(), base_pages.end());
  RefSet kept_base;
  std::vector<std::pair<const ObjectStore*, std::vector<std::size_t>>> others;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const AssembledPage& p = pages[i];
    if (!p.source || p.source.get() == &base) {
      if (!base_set.count(p.page)) return pdf_fail("a page that is not in the document");
      list[i] = p.page;
      kept_base.insert(p.page);
      continue;
    }
    auto it = std::find_if(others.begin(), others.end(), [&](const auto& o) { return o.first == p.source.get(); });
    if (it == others.end()) it = others.insert(others.end(), {p.source.get(), {}});
    it->second.push_back(i);
  }
  RefSet dead;
  for (const ObjectRef p : base_pages)
    if (!kept_base.count(p)) dead.insert(p);

  std::uint32_t highest_missing = 0;
  ObjectStore work = reachable_copy(base, dead, stop, highest_missing);
  if (stop.now()) return std::unexpected(cancelled_error());
  // Above the objects that did not read too: the file's last object
  // unreadable, numbering from the highest that read gave its number to an
  // added object, and a kept page drawing it was saved with a null.
  Numbering numbers{std::max(base.max_object_number(), highest_missing) + 1};
  const std::uint32_t first_added = numbers.next;
  std::unordered_set<const ObjectStore*> lost_pages;
  RefMap lost;
  std::vector<std::unique_ptr<Importer>> imports;
  for (const auto& [store, at] : others) {
    std::vector<ObjectRef> refs;
    for (const std::size_t i : at) refs.push_back(pages[i].page);
    auto& import = *imports.emplace_back(std::make_unique<Importer>(work, numbers, *store, lost));
    const RefSet wanted(refs.begin(), refs.end());
    if (std::any_of(import.page_set.begin(), import.page_set.end(), [&](ObjectRef p) { return !wanted.count(p); }))
      lost_pages.insert(store);
    const std::vector<ObjectRef> copied = import.pages(refs);
    for (std::size_t k = 0; k < at.size(); ++k) list[at[k]] = copied[k];
  }

  // What each kept base page inherits, read before the tree changes.
  std::unordered_map<ObjectRef, PdfDict, ObjectRefHash> inherited;
  for (const ObjectRef ref : kept_base) {
    const PdfDict* page = base.object_dict(ref);
    if (!page) continue;
    PdfDict own;
    for (const char* key : kInheritable)
      if (!page->has(key))
        if (const PdfValue* v = base.inherited(*page, key)) own.set(key, *v);
    inherited.emplace(ref, std::move(own));
  }

  Pruner pruner{work, base, std::move(dead), {}, {}, {}, {}, {}};
  if (!pruner.dead.empty()) {
    std::vector<ObjectRef> unique_list = list;
    std::sort(unique_list.begin(), unique_list.end());
    unique_list.erase(std::unique(unique_list.begin(), unique_list.end()), unique_list.end());
    // A damaged tree can list the catalog itself as a page; dropping that
    // page takes the catalog with it.
    PdfDict* catalog = pruner.dead.count(*catalog_ref) ? nullptr : work.object_dict(*catalog_ref);
    if (!catalog) return pdf_fail("the document's catalog is listed as one of its pages");
    pruner.run(*catalog, unique_list);
  }
  for (auto& import : imports) merge_form(work, *catalog_ref, *import);
  if (stop.now()) return std::unexpected(cancelled_error());

  // The page tree, one level under the root: a page listed twice is a copy
  // of its own.
  PdfDict* catalog = work.object_dict(*catalog_ref);
  if (!catalog) return pdf_fail("the document's catalog is listed as one of its pages");
  const PdfValue* pages_value = catalog->get("Pages");
  const ObjectRef* old_root = pages_value ? pages_value->as_ref() : nullptr;
  PdfDict root;
  if (old_root)
    if (const PdfDict* d = work.object_dict(*old_root)) root = *d;
  for (const char* key : kInheritable) root.remove(key);
  root.remove("Parent");
  const ObjectRef root_ref = old_root && work.find(*old_root) && !base_set.count(*old_root) ? *old_root : numbers.fresh();
  PdfArray kids;
  kids.reserve(pages.size());
  RefSet placed;
  // The pages whose document lost pages in this assembly: their resources
  // keep only what they draw.
  std::vector<ObjectRef> to_prune;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (stop()) return std::unexpected(cancelled_error());
    ObjectRef ref = list[i];
    const bool first = placed.insert(ref).second;
    PdfValue* held = work.find(ref);
    PdfDict* page = held ? held->as_dict() : nullptr;
    // The first listing is changed in place; a later one is a copy of it.
    PdfValue copy;
    if (!first || !page) {
      const PdfDict* d = held ? held->dict_or_stream_dict() : nullptr;
      copy = d ? PdfValue(PdfDict(*d)) : PdfValue(PdfDict{});
      page = copy.as_dict();
      // A kid naming no page dictionary (a name, a number, no object, or
      // another generation of one: page_list) is the blank page the page
      // library draws for it, Letter as MuPDF sizes a page without boxes,
      // written under a number of its own.
      if (!d) page->set("MediaBox", PdfValue(PdfArray{PdfValue::integer(0), PdfValue::integer(0),
                                                       PdfValue::integer(612), PdfValue::integer(792)}));
      if (!first || !d) ref = numbers.fresh();
    }
    if (auto it = inherited.find(list[i]); it != inherited.end())
      for (const auto& [key, value] : it->second) page->set(key, value);
    page->set("Parent", PdfValue(root_ref));
    // A page the tree lists without /Type (readers take it) is written as
    // the page it is: qpdf warns on every such page of a copy.
    if (!page->has("Type")) page->set("Type", PdfValue::name("Page"));
    if (pages[i].rotate >= 0) page->set("Rotate", PdfValue::integer(std::int64_t{pages[i].rotate % 4} * 90));
    if (!copy.is_null()) work.set(ref, std::move(copy));
    kids.push_back(PdfValue(ref));
    const ObjectStore* from = pages[i].source ? pages[i].source.get() : &base;
    if (from == &base ? !pruner.dead.empty() : lost_pages.count(from)) to_prune.push_back(ref);
  }
  if (!to_prune.empty()) ResourcePruner{work, {}, {}, {}}.run(to_prune);
  if (stop.now()) return std::unexpected(cancelled_error());

  // What cannot be written is said, not written as null: a save is refused
  // only for an object a kept page draws. Resources kept whole (no page of
  // their document was dropped) may name what no kept page draws, so before
  // refusing the other pages' resources are cut to what their content
  // draws too, and only a page that still draws the object refuses.
  const std::function<bool(ObjectRef)> unreadable = [&](ObjectRef r) {
    return r.num < first_added ? base.cannot_read(r) : lost.count(r) != 0;
  };
  const std::vector<ObjectRef> written_pages = [&] {
    std::vector<ObjectRef> out;
    for (const PdfValue& kid : kids) out.push_back(*kid.as_ref());
    return out;
  }();
  // A store read whole lists what it could not read; one read lazily found
  // out as the copy read.
  const bool may_lack = base.objects.lazy() || !base.unreadable.empty() || !lost.empty();
  std::optional<LostUse> drawn;
  if (refuse_unreadable && may_lack) drawn = unreadable_drawn(work, written_pages, unreadable, stop);
  if (drawn && to_prune.size() < written_pages.size()) {
    const RefSet pruned(to_prune.begin(), to_prune.end());
    std::vector<ObjectRef> rest;
    for (const ObjectRef p : written_pages)
      if (!pruned.count(p)) rest.push_back(p);
    ResourcePruner{work, {}, {}, {}}.run(rest);
    drawn = unreadable_drawn(work, written_pages, unreadable, stop);
  }
  if (stop.now()) return std::unexpected(cancelled_error());
  if (drawn) {
    // Every page that draws what does not read is named, so that leaving
    // them out is a save that goes through, which is said only where
    // pages are left.
    const std::vector<std::uint32_t> named = pages_drawing_unreadable(work, written_pages, unreadable, stop);
    if (stop.now()) return std::unexpected(cancelled_error());
    // Named as its own document numbers it.
    if (auto it = lost.find(drawn->ref); it != lost.end()) drawn->ref = it->second;
    CommandError refusal{ErrorCode::page_damaged,
                         "object " + std::to_string(drawn->ref.num) + " " + std::to_string(drawn->ref.gen) +
                             " R, which page " + std::to_string(drawn->page + 1) + " draws, cannot be read; " +
                             std::to_string(named.size()) + " of " + std::to_string(written_pages.size()) +
                             " pages draw what cannot be read"};
    if (named.empty())
      name_pages(refusal, {static_cast<std::uint32_t>(drawn->page)}, false);
    else
      name_pages(refusal, named, named.size() < written_pages.size());
    return std::unexpected(std::move(refusal));
  }
  root.set("Type", PdfValue::name("Pages"));
  root.set("Count", PdfValue::integer(static_cast<std::int64_t>(kids.size())));
  root.set("Kids", PdfValue(std::move(kids)));
  work.set(root_ref, PdfValue(std::move(root)));
  PdfDict* written_catalog = work.object_dict(*catalog_ref);
  if (!written_catalog) return pdf_fail("the document's catalog is listed as one of its pages");
  written_catalog->set("Pages", PdfValue(root_ref));
  std::vector<const ObjectStore*> label_sources;
  std::vector<ObjectRef> label_pages;
  label_sources.reserve(pages.size());
  for (const AssembledPage& p : pages) {
    label_sources.push_back(p.source ? p.source.get() : &base);
    label_pages.push_back(p.page);
  }
  if (auto labels = assembled_labels(label_sources, label_pages))
    written_catalog->set("PageLabels", PdfValue(std::move(*labels)));
  else
    written_catalog->remove("PageLabels");

  ObjectStore out = renumbered(work, stop);
  if (stop.now()) return std::unexpected(cancelled_error());
  return out;
}

PdfResult<void> encrypt_as_source(ObjectStore& store, const ObjectStore::Encryption& encryption,
                                  const PdfValue* id, const std::optional<std::string>& password) {
  const PdfArray* ids = id ? id->as_array() : nullptr;
  const PdfString* first = ids && !ids->empty() ? (*ids)[0].as_string() : nullptr;
  auto crypt = detail::Decryptor::open(encryption.dictionary, first ? first->bytes : std::string(), password);
  if (!crypt) return std::unexpected(crypt.error());
  // Streams are encrypted whole: data left in the file is read in first.
  VL_TRY(read_in_left_out(store));
  for (auto& [ref, value] : store.objects) crypt->encrypt_object(ref, value);
  const ObjectRef dict = store.add(PdfValue(encryption.dictionary));
  store.trailer.set("Encrypt", PdfValue(dict));
  if (id) store.trailer.set("ID", *id);
  return {};
}

}  // namespace vl::pdf
