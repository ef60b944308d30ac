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
#include <unordered_map>
#include <unordered_set>

#include "core/pdf/decrypt.hpp"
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
    auto annots_of = [&](const PdfDict& page, auto each) {
      const PdfValue* annots_value = page.get("Annots");
      const PdfValue* resolved = annots_value ? s.resolve(*annots_value) : nullptr;
      if (const PdfArray* annots = resolved ? resolved->as_array() : nullptr)
        for (const PdfValue& a : *annots) each(a);
    };
    for (const ObjectRef page : kept_pages)
      if (const PdfDict* d = s.object_dict(page))
        annots_of(*d, [&](const PdfValue& a) {
          if (const ObjectRef* r = a.as_ref()) kept_annot.insert(*r);
        });
    for (const ObjectRef page : dead) {
      const PdfDict* d = s.object_dict(page);
      if (!d) continue;
      if (auto key = d->get_int("StructParents")) parent_keys.insert(*key);
      annots_of(*d, [&](const PdfValue& a) {
        const ObjectRef* r = a.as_ref();
        if (r && !kept_annot.count(*r)) dead_annot.insert(*r);
        const PdfDict* ad = s.resolve_dict(a);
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

// Copies the kept pages of another store into `work`, with what they reach;
// references to that store's other pages become null. Gives each listed
// page's number in `work`, in the order asked.
std::vector<ObjectRef> import_pages(ObjectStore& work, const ObjectStore& from,
                                    const std::vector<ObjectRef>& pages) {
  RefMap map;
  RefSet page_set;
  for (const ObjectRef p : from.page_list()) page_set.insert(p);
  std::vector<ObjectRef> out;
  std::vector<ObjectRef> todo;
  auto number_of = [&](ObjectRef r) -> std::optional<ObjectRef> {
    if (auto it = map.find(r); it != map.end()) return it->second;
    if (page_set.count(r) || !from.find(r)) return std::nullopt;  // another page, or nothing
    const ObjectRef n = work.add(PdfValue());
    map.emplace(r, n);
    todo.push_back(r);
    return n;
  };
  for (const ObjectRef p : pages) {
    auto it = map.find(p);
    if (it == map.end()) it = map.emplace(p, work.add(PdfValue())).first;
    out.push_back(it->second);
  }
  RefSet done;
  for (const ObjectRef p : pages) {
    if (!done.insert(p).second) continue;
    auto dict = standalone_page(from, p);
    PdfValue page = dict ? PdfValue(std::move(*dict)) : PdfValue(PdfDict{});
    rewrite_refs(page, number_of);
    work.set(map.at(p), std::move(page));
  }
  while (!todo.empty()) {
    const ObjectRef r = todo.back();
    todo.pop_back();
    PdfValue copy = *from.find(r);
    rewrite_refs(copy, number_of);
    work.set(map.at(r), std::move(copy));
  }
  return out;
}

// The objects reached from the trailer's /Root and /Info, numbered from 1 in
// the order they are reached, with references to anything else made null.
ObjectStore renumbered(const ObjectStore& work) {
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
  for (std::size_t i = 0; i < order.size(); ++i) reach(*work.find(order[i]));
  auto map = [&](ObjectRef r) -> std::optional<ObjectRef> {
    auto it = number.find(r);
    if (it == number.end()) return std::nullopt;
    return ObjectRef{it->second, 0};
  };
  for (std::size_t i = 0; i < order.size(); ++i) {
    PdfValue copy = *work.find(order[i]);
    rewrite_refs(copy, map);
    out.objects.emplace_hint(out.objects.end(), ObjectRef{static_cast<std::uint32_t>(i + 1), 0}, std::move(copy));
  }
  PdfValue t(std::move(trailer));
  rewrite_refs(t, map);
  out.trailer = std::move(*t.as_dict());
  return out;
}

}  // namespace

PdfResult<ObjectStore> assemble_pages(const ObjectStore& base, const std::vector<AssembledPage>& pages) {
  ObjectStore work = base;
  work.encryption.reset();
  const PdfValue* root_value = work.trailer.get("Root");
  const ObjectRef* catalog_ref = root_value ? root_value->as_ref() : nullptr;
  if (!catalog_ref || !work.object_dict(*catalog_ref)) return pdf_fail("the document has no catalog");

  // The pages in `work`, in the order asked: the base's own under their
  // numbers, each other store's copied in once with what they reach.
  std::vector<ObjectRef> list(pages.size());
  std::vector<ObjectRef> base_pages = base.page_list();
  RefSet base_set(base_pages.begin(), base_pages.end());
  std::vector<std::pair<const ObjectStore*, std::vector<std::size_t>>> others;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const AssembledPage& p = pages[i];
    if (!p.source || p.source.get() == &base) {
      if (!base_set.count(p.page)) return pdf_fail("a page that is not in the document");
      list[i] = p.page;
      continue;
    }
    auto it = std::find_if(others.begin(), others.end(), [&](const auto& o) { return o.first == p.source.get(); });
    if (it == others.end()) it = others.insert(others.end(), {p.source.get(), {}});
    it->second.push_back(i);
  }
  for (const auto& [store, at] : others) {
    std::vector<ObjectRef> refs;
    for (const std::size_t i : at) refs.push_back(pages[i].page);
    const std::vector<ObjectRef> copied = import_pages(work, *store, refs);
    for (std::size_t k = 0; k < at.size(); ++k) list[at[k]] = copied[k];
  }

  // What each kept base page inherits, read before the tree changes.
  RefSet kept_base;
  std::unordered_map<ObjectRef, PdfDict, ObjectRefHash> inherited;
  for (std::size_t i = 0; i < pages.size(); ++i)
    if (base_set.count(list[i]) && (!pages[i].source || pages[i].source.get() == &base)) {
      kept_base.insert(list[i]);
      const PdfDict* page = base.object_dict(list[i]);
      if (!page || inherited.count(list[i])) continue;
      PdfDict own;
      for (const char* key : kInheritable)
        if (!page->has(key))
          if (const PdfValue* v = base.inherited(*page, key)) own.set(key, *v);
      inherited.emplace(list[i], std::move(own));
    }

  Pruner pruner{work, {}, {}, {}, {}, {}, {}};
  for (const ObjectRef p : base_pages)
    if (!kept_base.count(p)) pruner.dead.insert(p);
  if (!pruner.dead.empty()) {
    std::vector<ObjectRef> unique_list = list;
    std::sort(unique_list.begin(), unique_list.end());
    unique_list.erase(std::unique(unique_list.begin(), unique_list.end()), unique_list.end());
    pruner.run(*work.object_dict(*catalog_ref), unique_list);
  }
  for (const ObjectRef p : pruner.dead) work.remove(p);

  // The page tree, one level under the root: a page listed twice is a copy
  // of its own.
  PdfDict* catalog = work.object_dict(*catalog_ref);
  // A damaged tree can list the catalog itself as a page; deleting that
  // page took the catalog with it.
  if (!catalog) return pdf_fail("the document's catalog is listed as one of its pages");
  const PdfValue* pages_value = catalog->get("Pages");
  const ObjectRef* old_root = pages_value ? pages_value->as_ref() : nullptr;
  PdfDict root;
  if (old_root)
    if (const PdfDict* d = work.object_dict(*old_root)) root = *d;
  for (const char* key : kInheritable) root.remove(key);
  root.remove("Parent");
  const ObjectRef root_ref = old_root && work.find(*old_root) && !pruner.dead.count(*old_root) && !base_set.count(*old_root)
                                 ? *old_root
                                 : work.add(PdfValue());
  PdfArray kids;
  RefSet placed;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    ObjectRef ref = list[i];
    PdfDict page;
    if (const PdfDict* d = work.object_dict(ref)) page = *d;
    if (auto it = inherited.find(ref); it != inherited.end())
      for (const auto& [key, value] : it->second) page.set(key, value);
    page.set("Parent", PdfValue(root_ref));
    if (pages[i].rotate >= 0) page.set("Rotate", PdfValue::integer(std::int64_t{pages[i].rotate % 4} * 90));
    if (!placed.insert(ref).second) ref = work.add(PdfValue());
    work.set(ref, PdfValue(std::move(page)));
    kids.push_back(PdfValue(ref));
  }
  root.set("Type", PdfValue::name("Pages"));
  root.set("Count", PdfValue::integer(static_cast<std::int64_t>(kids.size())));
  root.set("Kids", PdfValue(std::move(kids)));
  work.set(root_ref, PdfValue(std::move(root)));
  PdfDict* written_catalog = work.object_dict(*catalog_ref);
  if (!written_catalog) return pdf_fail("the document's catalog is listed as one of its pages");
  written_catalog->set("Pages", PdfValue(root_ref));

  return renumbered(work);
}

PdfResult<void> encrypt_as_source(ObjectStore& store, const ObjectStore::Encryption& encryption,
                                  const PdfValue* id, const std::optional<std::string>& password) {
  const PdfArray* ids = id ? id->as_array() : nullptr;
  const PdfString* first = ids && !ids->empty() ? (*ids)[0].as_string() : nullptr;
  auto crypt = detail::Decryptor::open(encryption.dictionary, first ? first->bytes : std::string(), password);
  if (!crypt) return std::unexpected(crypt.error());
  for (auto& [ref, value] : store.objects) crypt->encrypt_object(ref, value);
  const ObjectRef dict = store.add(PdfValue(encryption.dictionary));
  store.trailer.set("Encrypt", PdfValue(dict));
  if (id) store.trailer.set("ID", *id);
  return {};
}

}  // namespace vl::pdf
