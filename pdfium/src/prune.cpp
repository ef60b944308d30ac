// What a full save leaves out after pages were deleted: every way back to a
// deleted page. An outline item keeps its title and loses its target, or
// goes when it has no kids; links, named destinations and the opening action
// that lead to a deleted page go; structure elements and form fields of the
// deleted pages go. Without this the outline alone kept every deleted page,
// its content and its text in the saved file.
//
// Each walk marks what it has visited and stops at a depth, so loops and
// deep nesting in hostile files end. What cannot be read is left alone.
#include "pdfium/src/internal.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_set>

namespace vlpdf {

namespace {

constexpr int kMaxDepth = 256;

struct Pruning {
  fz_context* c;
  pdf_document* doc;
  std::vector<char> dead;         // by object number: a deleted page
  std::vector<char> dead_annot;   // annotations of deleted pages
  std::vector<char> visited;      // by object number, per walk
  std::vector<char> gone;         // form fields and structure elements dropped
  std::vector<pdf_obj*> named_dead;  // names of destinations that lead to deleted pages
};

bool flag(const std::vector<char>& v, int num) {
  return num > 0 && static_cast<size_t>(num) < v.size() && v[num];
}

void set_flag(std::vector<char>& v, int num) {
  if (num > 0 && static_cast<size_t>(num) < v.size()) v[num] = 1;
}

// True the first time an indirect object is met in the current walk; direct
// objects are always new (they cannot loop without an indirect one).
bool first_visit(Pruning& p, pdf_obj* obj) {
  if (!pdf_is_indirect(p.c, obj)) return true;
  const int num = pdf_to_num(p.c, obj);
  if (num <= 0 || static_cast<size_t>(num) >= p.visited.size() || p.visited[num]) return false;
  p.visited[num] = 1;
  return true;
}

bool is_dead_page(Pruning& p, pdf_obj* obj) {
  return pdf_is_indirect(p.c, obj) && flag(p.dead, pdf_to_num(p.c, obj));
}

bool name_is_dead(Pruning& p, pdf_obj* name) {
  for (pdf_obj* n : p.named_dead)
    if (pdf_objcmp(p.c, n, name) == 0) return true;
  return false;
}

// A destination (explicit array, dictionary with /D, or name) that leads to
// a deleted page. Names are judged by the table made before any pruning.
bool dest_is_dead(Pruning& p, pdf_obj* dest, bool by_name) {
  dest = pdf_resolve_indirect(p.c, dest);
  if (pdf_is_dict(p.c, dest)) dest = pdf_resolve_indirect(p.c, pdf_dict_get(p.c, dest, PDF_NAME(D)));
  if (pdf_is_array(p.c, dest)) return is_dead_page(p, pdf_array_get(p.c, dest, 0));
  if (by_name && (pdf_is_name(p.c, dest) || pdf_is_string(p.c, dest))) return name_is_dead(p, dest);
  return false;
}

bool action_is_dead(Pruning& p, pdf_obj* action) {
  action = pdf_resolve_indirect(p.c, action);
  if (!pdf_is_dict(p.c, action)) return false;
  if (!pdf_name_eq(p.c, pdf_dict_get(p.c, action, PDF_NAME(S)), PDF_NAME(GoTo))) return false;
  return dest_is_dead(p, pdf_dict_get(p.c, action, PDF_NAME(D)), true);
}

// The target of an outline item or link annotation leads to a deleted page.
bool target_is_dead(Pruning& p, pdf_obj* holder) {
  pdf_obj* dest = pdf_dict_get(p.c, holder, PDF_NAME(Dest));
  if (dest && dest_is_dead(p, dest, true)) return true;
  pdf_obj* action = pdf_dict_get(p.c, holder, PDF_NAME(A));
  return action && action_is_dead(p, action);
}

// ---- named destinations ----

// Collects the names whose destinations lead to deleted pages, in the
// catalog's /Dests and the /Dests name tree, and removes them.
void prune_dests_dict(Pruning& p, pdf_obj* dests) {
  dests = pdf_resolve_indirect(p.c, dests);
  if (!pdf_is_dict(p.c, dests)) return;
  for (int i = pdf_dict_len(p.c, dests); i-- > 0;) {
    if (!dest_is_dead(p, pdf_dict_get_val(p.c, dests, i), false)) continue;
    pdf_obj* key = pdf_dict_get_key(p.c, dests, i);
    p.named_dead.push_back(pdf_keep_obj(p.c, key));
    pdf_dict_del(p.c, dests, key);
  }
}

void prune_name_tree(Pruning& p, pdf_obj* node, int depth) {
  if (depth > kMaxDepth || !first_visit(p, node)) return;
  node = pdf_resolve_indirect(p.c, node);
  if (!pdf_is_dict(p.c, node)) return;
  pdf_obj* names = pdf_dict_get(p.c, node, PDF_NAME(Names));
  if (pdf_is_array(p.c, names)) {
    for (int i = (pdf_array_len(p.c, names) & ~1) - 2; i >= 0; i -= 2) {
      if (!dest_is_dead(p, pdf_array_get(p.c, names, i + 1), false)) continue;
      p.named_dead.push_back(pdf_keep_obj(p.c, pdf_array_get(p.c, names, i)));
      pdf_array_delete(p.c, names, i + 1);
      pdf_array_delete(p.c, names, i);
    }
  }
  pdf_obj* kids = pdf_dict_get(p.c, node, PDF_NAME(Kids));
  for (int i = 0, n = pdf_array_len(p.c, kids); i < n; ++i) prune_name_tree(p, pdf_array_get(p.c, kids, i), depth + 1);
}

// ---- outline ----

// Each kid counts once: a list whose /Next leads back into it ends where it
// does (counting on around it wrote a /Count of 1,048,575 for one item). The
// bound on the total ends counts that lie.
int visible_below(fz_context* c, pdf_obj* item) {
  int count = 0;
  std::unordered_set<int> met;
  for (pdf_obj* kid = pdf_dict_get(c, item, PDF_NAME(First)); kid && count < (1 << 24);
       kid = pdf_dict_get(c, kid, PDF_NAME(Next))) {
    if (pdf_is_indirect(c, kid) && !met.insert(pdf_to_num(c, kid)).second) break;
    const int below = pdf_dict_get_int(c, kid, PDF_NAME(Count));
    count += 1 + (below > 0 ? below : 0);
  }
  return count;
}

// Prunes the kids of `parent` (the outline root or an item), depth first.
void prune_outline_kids(Pruning& p, pdf_obj* parent, int depth) {
  if (depth > kMaxDepth) return;
  pdf_obj* prev = nullptr;
  pdf_obj* item = pdf_dict_get(p.c, parent, PDF_NAME(First));
  bool changed = false;
  while (item && first_visit(p, item)) {
    pdf_obj* next = pdf_dict_get(p.c, item, PDF_NAME(Next));
    prune_outline_kids(p, item, depth + 1);
    bool keep = true;
    if (target_is_dead(p, item)) {
      pdf_dict_del(p.c, item, PDF_NAME(Dest));
      pdf_dict_del(p.c, item, PDF_NAME(A));
      keep = pdf_dict_get(p.c, item, PDF_NAME(First)) != nullptr;
    }
    if (keep) {
      prev = item;
    } else {
      changed = true;
      // Unlinked: the item's neighbours and parent point past it.
      if (prev)
        next ? pdf_dict_put(p.c, prev, PDF_NAME(Next), next) : pdf_dict_del(p.c, prev, PDF_NAME(Next));
      else
        next ? pdf_dict_put(p.c, parent, PDF_NAME(First), next) : pdf_dict_del(p.c, parent, PDF_NAME(First));
      if (next) {
        prev ? pdf_dict_put(p.c, next, PDF_NAME(Prev), prev) : pdf_dict_del(p.c, next, PDF_NAME(Prev));
      } else {
        prev ? pdf_dict_put(p.c, parent, PDF_NAME(Last), prev) : pdf_dict_del(p.c, parent, PDF_NAME(Last));
      }
    }
    item = next;
  }
  // Counts of open items are what is visible below them; a closed item's is
  // negative. Written again where a descendant went.
  const int claimed = pdf_dict_get_int(p.c, parent, PDF_NAME(Count));
  const bool has_kids = pdf_dict_get(p.c, parent, PDF_NAME(First)) != nullptr;
  if (!has_kids) {
    if (changed) pdf_dict_del(p.c, parent, PDF_NAME(Count));
    return;
  }
  const int visible = visible_below(p.c, parent);
  if (claimed < 0)
    pdf_dict_put_int(p.c, parent, PDF_NAME(Count), -visible);
  else if (claimed > 0 || changed)
    pdf_dict_put_int(p.c, parent, PDF_NAME(Count), visible);
}

// ---- links on the pages kept ----

void prune_page_links(Pruning& p, pdf_obj* page) {
  pdf_obj* annots = pdf_dict_get(p.c, page, PDF_NAME(Annots));
  if (!pdf_is_array(p.c, annots)) return;
  for (int i = pdf_array_len(p.c, annots); i-- > 0;) {
    pdf_obj* annot = pdf_array_get(p.c, annots, i);
    if (!pdf_is_dict(p.c, annot)) continue;
    const bool dead_link =
        pdf_name_eq(p.c, pdf_dict_get(p.c, annot, PDF_NAME(Subtype)), PDF_NAME(Link)) && target_is_dead(p, annot);
    if (dead_link || is_dead_page(p, pdf_dict_get(p.c, annot, PDF_NAME(P)))) pdf_array_delete(p.c, annots, i);
  }
}

// ---- form fields ----

bool widget_is_dead(Pruning& p, pdf_obj* field) {
  if (pdf_is_indirect(p.c, field) && flag(p.dead_annot, pdf_to_num(p.c, field))) return true;
  return is_dead_page(p, pdf_dict_get(p.c, field, PDF_NAME(P)));
}

// Prunes the kids of a field; true when the field itself is to go: a widget
// of a deleted page, or a field all of whose kids went.
bool prune_field(Pruning& p, pdf_obj* field, int depth) {
  if (depth > kMaxDepth || !first_visit(p, field)) return false;
  if (!pdf_is_dict(p.c, field)) return false;
  pdf_obj* kids = pdf_dict_get(p.c, field, PDF_NAME(Kids));
  if (pdf_is_array(p.c, kids) && pdf_array_len(p.c, kids) > 0) {
    for (int i = pdf_array_len(p.c, kids); i-- > 0;) {
      pdf_obj* kid = pdf_array_get(p.c, kids, i);
      if (!prune_field(p, kid, depth + 1)) continue;
      if (pdf_is_indirect(p.c, kid)) set_flag(p.gone, pdf_to_num(p.c, kid));
      pdf_array_delete(p.c, kids, i);
    }
    return pdf_array_len(p.c, kids) == 0;
  }
  return widget_is_dead(p, field);
}

void prune_fields(Pruning& p, pdf_obj* form) {
  pdf_obj* fields = pdf_dict_get(p.c, form, PDF_NAME(Fields));
  if (!pdf_is_array(p.c, fields)) return;
  for (int i = pdf_array_len(p.c, fields); i-- > 0;) {
    pdf_obj* field = pdf_array_get(p.c, fields, i);
    if (!prune_field(p, field, 0)) continue;
    if (pdf_is_indirect(p.c, field)) set_flag(p.gone, pdf_to_num(p.c, field));
    pdf_array_delete(p.c, fields, i);
  }
  pdf_obj* order = pdf_dict_gets(p.c, form, "CO");
  for (int i = pdf_array_len(p.c, order); i-- > 0;) {
    pdf_obj* field = pdf_array_get(p.c, order, i);
    if (pdf_is_indirect(p.c, field) && flag(p.gone, pdf_to_num(p.c, field))) pdf_array_delete(p.c, order, i);
  }
}

// ---- structure ----

// A kid of a structure element: true when it is to go. `page_dead` tells
// whether the page the element inherits is deleted.
bool prune_struct_kid(Pruning& p, pdf_obj* kid, bool page_dead, int depth);

// Prunes an element; true when it is to go (it belonged to a deleted page
// and nothing of it is left).
bool prune_struct_elem(Pruning& p, pdf_obj* elem, bool page_dead, int depth) {
  if (depth > kMaxDepth || !first_visit(p, elem)) return false;
  pdf_obj* own_page = pdf_dict_gets(p.c, elem, "Pg");
  if (own_page) page_dead = is_dead_page(p, own_page);
  pdf_obj* k = pdf_dict_get(p.c, elem, PDF_NAME(K));
  bool had_kids = k != nullptr;
  if (pdf_is_array(p.c, k)) {
    had_kids = pdf_array_len(p.c, k) > 0;
    for (int i = pdf_array_len(p.c, k); i-- > 0;)
      if (prune_struct_kid(p, pdf_array_get(p.c, k, i), page_dead, depth + 1)) pdf_array_delete(p.c, k, i);
    if (pdf_array_len(p.c, k) == 0) pdf_dict_del(p.c, elem, PDF_NAME(K));
  } else if (k && prune_struct_kid(p, k, page_dead, depth + 1)) {
    pdf_dict_del(p.c, elem, PDF_NAME(K));
  }
  const bool empty = pdf_dict_get(p.c, elem, PDF_NAME(K)) == nullptr;
  if (empty && page_dead && (had_kids || own_page)) return true;
  if (own_page && page_dead) pdf_dict_dels(p.c, elem, "Pg");
  return false;
}

bool prune_struct_kid(Pruning& p, pdf_obj* kid, bool page_dead, int depth) {
  if (pdf_is_int(p.c, kid)) return page_dead;  // marked content of the element's page
  if (!pdf_is_dict(p.c, kid)) return false;
  pdf_obj* type = pdf_dict_get(p.c, kid, PDF_NAME(Type));
  const char* type_name = pdf_to_name(p.c, type);
  if (strcmp(type_name, "MCR") == 0 || strcmp(type_name, "OBJR") == 0) {
    pdf_obj* page = pdf_dict_gets(p.c, kid, "Pg");
    if (page ? is_dead_page(p, page) : page_dead) return true;
    pdf_obj* obj = pdf_dict_gets(p.c, kid, "Obj");
    return pdf_is_indirect(p.c, obj) && flag(p.dead_annot, pdf_to_num(p.c, obj));
  }
  if (!prune_struct_elem(p, kid, page_dead, depth)) return false;
  if (pdf_is_indirect(p.c, kid)) set_flag(p.gone, pdf_to_num(p.c, kid));
  return true;
}

// Entries of the parent tree that only deleted pages and their annotations
// used.
void prune_number_tree(Pruning& p, pdf_obj* node, const std::vector<int>& keys, int depth) {
  if (depth > kMaxDepth || !first_visit(p, node)) return;
  node = pdf_resolve_indirect(p.c, node);
  pdf_obj* nums = pdf_dict_get(p.c, node, PDF_NAME(Nums));
  for (int i = (pdf_array_len(p.c, nums) & ~1) - 2; i >= 0; i -= 2) {
    const int key = pdf_to_int(p.c, pdf_array_get(p.c, nums, i));
    if (!std::binary_search(keys.begin(), keys.end(), key)) continue;
    pdf_array_delete(p.c, nums, i + 1);
    pdf_array_delete(p.c, nums, i);
  }
  pdf_obj* kids = pdf_dict_get(p.c, node, PDF_NAME(Kids));
  for (int i = 0, n = pdf_array_len(p.c, kids); i < n; ++i)
    prune_number_tree(p, pdf_array_get(p.c, kids, i), keys, depth + 1);
}

// Runs one pruning step; a step that fails leaves the rest to the others.
// Each walk starts with nothing visited.
template <typename Step>
void attempt(fz_context* c, Pruning& p, Step step, bool walks = true) {
  if (walks) std::fill(p.visited.begin(), p.visited.end(), 0);
  fz_try(c) { step(); }
  fz_catch(c) {}
}

}  // namespace

std::vector<int> dead_pages(Document* d) {
  std::vector<int> out;
  if (d->removed.empty()) return out;
  ensure_page_tree(d);
  std::vector<int> live;
  for (const PageSlot& s : d->pages)
    if (s.num > 0) live.push_back(s.num);
  std::sort(live.begin(), live.end());
  for (int num : d->removed)
    if (!std::binary_search(live.begin(), live.end(), num)) out.push_back(num);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void prune_removed_pages(fz_context* c, Document* d, const std::vector<int>& dead) {
  if (dead.empty()) return;
  pdf_document* doc = d->pdf;
  const size_t len = static_cast<size_t>(std::max(0, pdf_xref_len(c, doc))) + 1;
  Pruning p{c, doc, std::vector<char>(len, 0), std::vector<char>(len, 0), std::vector<char>(len, 0),
            std::vector<char>(len, 0), {}};
  for (int num : dead) set_flag(p.dead, num);
  std::vector<int> parent_keys;  // /StructParents of deleted pages and their annotations

  pdf_obj* catalog = nullptr;
  fz_try(c) { catalog = pdf_dict_get(c, pdf_trailer(c, doc), PDF_NAME(Root)); }
  fz_catch(c) { return; }

  // What the deleted pages hold: their annotations and parent-tree keys.
  for (int num : dead) {
    pdf_obj* page = nullptr;
    fz_var(page);
    fz_try(c) {
      page = pdf_load_object(c, doc, num);
      if (pdf_obj* key = pdf_dict_get(c, page, PDF_NAME(StructParents))) parent_keys.push_back(pdf_to_int(c, key));
      pdf_obj* annots = pdf_dict_get(c, page, PDF_NAME(Annots));
      for (int i = 0, n = pdf_array_len(c, annots); i < n; ++i) {
        pdf_obj* annot = pdf_array_get(c, annots, i);
        if (pdf_is_indirect(c, annot)) set_flag(p.dead_annot, pdf_to_num(c, annot));
        if (pdf_obj* key = pdf_dict_get(c, annot, PDF_NAME(StructParent))) parent_keys.push_back(pdf_to_int(c, key));
      }
    }
    fz_always(c) { pdf_drop_obj(c, page); }
    fz_catch(c) {}
  }
  std::sort(parent_keys.begin(), parent_keys.end());

  // Names first: links and outline items that use a name are judged by it.
  attempt(c, p, [&] { prune_dests_dict(p, pdf_dict_get(c, catalog, PDF_NAME(Dests))); });
  attempt(c, p, [&] {
    prune_name_tree(p, pdf_dict_get(c, pdf_dict_get(c, catalog, PDF_NAME(Names)), PDF_NAME(Dests)), 0);
  });
  attempt(c, p, [&] {
    pdf_obj* outlines = pdf_dict_get(c, catalog, PDF_NAME(Outlines));
    if (pdf_is_dict(c, outlines)) prune_outline_kids(p, outlines, 0);
  });
  attempt(c, p, [&] {
    pdf_obj* open = pdf_dict_gets(c, catalog, "OpenAction");
    if (open && (dest_is_dead(p, open, true) || action_is_dead(p, open)))
      pdf_dict_dels(c, catalog, "OpenAction");
  });
  for (size_t i = 0; i < d->pages.size(); ++i)
    attempt(c, p, [&] { prune_page_links(p, page_obj_at(c, d, static_cast<int>(i))); }, false);
  attempt(c, p, [&] {
    pdf_obj* form = pdf_dict_get(c, catalog, PDF_NAME(AcroForm));
    if (pdf_is_dict(c, form)) prune_fields(p, form);
  });
  attempt(c, p, [&] {
    pdf_obj* root = pdf_dict_gets(c, catalog, "StructTreeRoot");
    if (!pdf_is_dict(c, root)) return;
    pdf_obj* k = pdf_dict_get(c, root, PDF_NAME(K));
    if (pdf_is_array(c, k)) {
      for (int i = pdf_array_len(c, k); i-- > 0;)
        if (prune_struct_kid(p, pdf_array_get(c, k, i), false, 1)) pdf_array_delete(c, k, i);
    } else if (k && prune_struct_kid(p, k, false, 1)) {
      pdf_dict_del(c, root, PDF_NAME(K));
    }
  });
  attempt(c, p, [&] {
    if (parent_keys.empty()) return;
    pdf_obj* root = pdf_dict_gets(c, catalog, "StructTreeRoot");
    prune_number_tree(p, pdf_dict_gets(c, root, "ParentTree"), parent_keys, 0);
  });
  for (pdf_obj* name : p.named_dead) pdf_drop_obj(c, name);
}

}  // namespace vlpdf
