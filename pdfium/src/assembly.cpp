// Page assembly: importing pages from another document, moving and deleting
// pages, and saving a copy of the document.
#include "pdfium/src/internal.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

using namespace vlpdf;

namespace {

struct WriteState {
  FPDF_FILEWRITE* sink;
  int64_t written;
};

int64_t tell_out(fz_context*, void* state) { return static_cast<WriteState*>(state)->written; }

void write_out(fz_context* c, void* state, const void* data, size_t n) {
  auto* w = static_cast<WriteState*>(state);
  const auto* bytes = static_cast<const unsigned char*>(data);
  // The callback's length is an unsigned long; hand over large blocks in
  // pieces that always fit.
  while (n > 0) {
    unsigned long piece = static_cast<unsigned long>(std::min<size_t>(n, 1u << 30));
    if (!w->sink->WriteBlock(w->sink, bytes, piece)) fz_throw(c, FZ_ERROR_GENERIC, "write failed");
    bytes += piece;
    n -= piece;
    w->written += piece;
  }
}

// The page references of the tree in page order, or false when the tree is
// not plain (a kid that is no reference, too deep, a node seen twice).
bool collect_page_refs(fz_context* c, pdf_obj* node, std::vector<pdf_obj*>& out, std::vector<int>& seen,
                       int depth) {
  if (depth > 64) return false;
  pdf_obj* kids = pdf_dict_get(c, node, PDF_NAME(Kids));
  const int n = pdf_array_len(c, kids);
  for (int i = 0; i < n; ++i) {
    pdf_obj* kid = pdf_array_get(c, kids, i);
    if (!pdf_is_indirect(c, kid)) return false;
    const int num = pdf_to_num(c, kid);
    if (std::find(seen.begin(), seen.end(), num) != seen.end()) return false;
    if (pdf_dict_get(c, kid, PDF_NAME(Kids))) {
      seen.push_back(num);
      if (!collect_page_refs(c, kid, out, seen, depth + 1)) return false;
    } else {
      out.push_back(kid);
    }
  }
  return true;
}

// Every page in a new order under the root node, in one pass: moving pages
// one by one costs a walk of the tree per page, which took most of the time
// of a 2,000-page merge.
bool reorder_all_pages(fz_context* c, pdf_document* doc, const std::vector<int>& order) {
  bool ok = false;
  std::vector<pdf_obj*> refs;
  std::vector<int> seen;
  fz_var(ok);
  fz_try(c) {
    pdf_obj* root_ref = pdf_dict_get(c, pdf_dict_get(c, pdf_trailer(c, doc), PDF_NAME(Root)), PDF_NAME(Pages));
    if (pdf_is_indirect(c, root_ref)) {
      refs.reserve(order.size());
      seen.push_back(pdf_to_num(c, root_ref));
      if (collect_page_refs(c, root_ref, refs, seen, 0) && refs.size() == order.size()) {
        for (pdf_obj* page : refs) push_down_inherited(c, page);
        pdf_obj* kids = pdf_new_array(c, doc, static_cast<int>(refs.size()));
        for (int k : order) {
          pdf_array_push(c, kids, refs[k]);
          pdf_dict_put(c, refs[k], PDF_NAME(Parent), root_ref);
        }
        pdf_dict_put_drop(c, root_ref, PDF_NAME(Kids), kids);
        pdf_dict_put_int(c, root_ref, PDF_NAME(Count), static_cast<int64_t>(refs.size()));
        ok = true;
      }
    }
  }
  fz_catch(c) { ok = false; }
  return ok;
}

int container_len(fz_context* c, pdf_obj* obj, bool* dict) {
  int n = 0;
  fz_var(n);
  fz_try(c) {
    *dict = pdf_is_dict(c, obj);
    n = *dict ? pdf_dict_len(c, obj) : pdf_array_len(c, obj);
  }
  fz_catch(c) { n = 0; }
  return n;
}

// Item i of a dictionary or array when it leads somewhere not yet visited:
// an unmarked reference (marked now) or a direct dictionary or array.
pdf_obj* next_to_visit(fz_context* c, pdf_obj* obj, bool dict, int i, std::vector<char>& marked) {
  // marked: 1 visited, 2 a removed page, never followed
  pdf_obj* out = nullptr;
  fz_var(out);
  fz_try(c) {
    pdf_obj* item = dict ? pdf_dict_get_val(c, obj, i) : pdf_array_get(c, obj, i);
    if (pdf_is_indirect(c, item)) {
      int num = pdf_to_num(c, item);
      if (num > 0 && static_cast<size_t>(num) < marked.size() && !marked[num]) {
        marked[num] = 1;
        out = pdf_resolve_indirect(c, item);
      }
    } else {
      out = item;
    }
    if (!pdf_is_dict(c, out) && !pdf_is_array(c, out)) out = nullptr;
  }
  fz_catch(c) { out = nullptr; }
  return out;
}

// Whether the stream's data, read from the file, ends where its /Length
// says: "endstream" after at most an end of line. A /Length too long had the
// writer copy the following objects into the stream.
// A /Length that is no number (absent, or a reference to itself) MuPDF
// mends by looking for "endstream" itself.
bool stream_ends_at_length(fz_context* c, pdf_document* doc, pdf_obj* dict, int64_t data_at) {
  pdf_obj* length_obj = pdf_dict_get(c, dict, PDF_NAME(Length));
  if (!pdf_is_int(c, length_obj)) return true;
  const int64_t length = pdf_to_int64(c, length_obj);
  if (length < 0 || data_at + length > doc->file_size) return false;
  unsigned char tail[16] = {};
  fz_seek(c, doc->file, data_at + length, SEEK_SET);
  const size_t n = fz_read(c, doc->file, tail, sizeof tail);
  size_t at = 0;
  while (at < n && at < 2 && (tail[at] == '\r' || tail[at] == '\n' || tail[at] == ' ')) ++at;
  return n >= at + 9 && std::memcmp(tail + at, "endstream", 9) == 0;
}

// The object numbers the cross-reference lists as in use, before anything
// is loaded for the save (a load may repair the file and lose objects).
std::vector<char> listed_objects(fz_context* c, pdf_document* doc) {
  const int len = pdf_xref_len(c, doc);
  std::vector<char> listed(static_cast<size_t>(std::max(len, 0)), 0);
  for (int num = 1; num < len; ++num) {
    fz_try(c) {
      const char type = pdf_get_xref_entry_no_null(c, doc, num)->type;
      listed[num] = type == 'n' || type == 'o';
    }
    fz_catch(c) {}
  }
  return listed;
}

// Whether the object is written as the file holds it: it loads; one the
// save keeps was not lost to a repair meanwhile (MuPDF repairs a file when
// an object does not read, and a page whose endobj was missing went with
// it); a stream read from the file ends where its /Length says.
bool object_saves_as_read(fz_context* c, pdf_document* doc, int num, bool kept) {
  bool ok = true;
  const bool has_changes = doc->num_incremental_sections > 0;
  fz_var(ok);
  fz_try(c) {
    pdf_xref_entry* entry = pdf_get_xref_entry_no_null(c, doc, num);
    if (entry->type == 'n' || entry->type == 'o') {
      pdf_obj* obj = pdf_load_object(c, doc, num);
      const bool as_read = !(has_changes && pdf_xref_is_incremental(c, doc, num));
      if (kept && as_read && pdf_is_null(c, obj)) ok = false;
      if (ok && as_read && entry->type == 'n' && entry->stm_ofs > 0 && !entry->stm_buf)
        ok = stream_ends_at_length(c, doc, obj, entry->stm_ofs);
      pdf_drop_obj(c, obj);
    } else if (kept) {
      ok = false;
    }
  }
  fz_catch(c) { ok = false; }
  return ok;
}

void put_marker(fz_context* c, pdf_document* doc, int num) {
  pdf_obj* marker = nullptr;
  fz_var(marker);
  fz_try(c) {
    marker = pdf_new_dict(c, doc, 1);
    pdf_dict_put_drop(c, marker, PDF_NAME(Type), pdf_new_name(c, FPDF_UNREADABLE_TYPE));
    pdf_update_object(c, doc, num, marker);
  }
  fz_always(c) { pdf_drop_obj(c, marker); }
  fz_catch(c) {}
}

// Objects that cannot be read would end the whole save (MuPDF's writer loads
// every object): a page that draws fine could not be saved because a
// resource it never uses nested arrays 252 deep. Objects that hold a number
// the parser misreads would be saved with another value, damaged ones
// (a /Length too long, a page lost to repair) as the damage. Each is replaced
// by a marker the engine puts the original back over (FPDF_UNREADABLE_TYPE).
// What such an object refers to cannot be known here: the engine brings it
// back from the source too.
// `kept`: the objects listed before the save began that the save keeps.
void mark_unreadable_objects(fz_context* c, pdf_document* doc, const std::vector<char>& kept) {
  const int len = pdf_xref_len(c, doc);
  std::vector<char> misread(static_cast<size_t>(len), 0);
  for (int num : objects_with_numbers_not_kept(c, doc)) misread[num] = 1;
  for (int num = 1; num < len; ++num) {
    const bool was_kept = static_cast<size_t>(num) < kept.size() && kept[num];
    if (misread[num] || !object_saves_as_read(c, doc, num, was_kept)) put_marker(c, doc, num);
  }
}

void delete_unreachable_object(fz_context* c, pdf_document* doc, int num) {
  fz_try(c) {
    pdf_xref_entry* entry = pdf_get_xref_entry_no_null(c, doc, num);
    // Object and cross-reference streams are the writer's to drop; their
    // objects are still read through them.
    bool container = false;
    if (entry->type == 'n' || entry->type == 'o') {
      pdf_obj* obj = pdf_load_object(c, doc, num);
      pdf_obj* type = pdf_dict_get(c, obj, PDF_NAME(Type));
      container = pdf_name_eq(c, type, PDF_NAME(ObjStm)) || pdf_name_eq(c, type, PDF_NAME(XRef));
      pdf_drop_obj(c, obj);
    }
    if (!container && entry->type != 'f') pdf_delete_object(c, doc, num);
  }
  fz_catch(c) {}
}

// Frees every object that nothing reachable from the trailer refers to (the
// objects of deleted pages), so a full save leaves them out. MuPDF's own
// garbage collection does the same by recursion, without bound: a stream
// whose /Length refers to itself, or a long chain of references, overflowed
// the stack and ended the process. This walk keeps its own stack and visits
// each object once.
//
// The pages deleted from the document are never followed: whatever still
// refers to one of them after the pruning of links and outlines must not
// carry its content into the file.
// Gives back which objects it reached.
std::vector<char> drop_unreachable(fz_context* c, pdf_document* doc, const std::vector<int>& dead) {
  int len = pdf_xref_len(c, doc);  // does not throw
  if (len <= 1) return {};
  std::vector<char> marked(static_cast<size_t>(len), 0);
  for (int num : dead)
    if (num > 0 && num < len) marked[num] = 2;
  std::vector<pdf_obj*> todo;
  todo.push_back(pdf_trailer(c, doc));
  while (!todo.empty()) {
    pdf_obj* obj = todo.back();
    todo.pop_back();
    bool dict = false;
    int n = container_len(c, obj, &dict);
    for (int i = 0; i < n; ++i)
      if (pdf_obj* next = next_to_visit(c, obj, dict, i, marked)) todo.push_back(next);
  }
  for (int num = 1; num < len; ++num)
    if (marked[num] != 1) delete_unreachable_object(c, doc, num);
  return marked;
}

// Copies the listed pages of `src` into `dst` before page `at`. Each page
// inserted at its place walks the page tree up to that place: appending
// 2,000 pages that way was 62 % of a merge. So into a plain tree the pages
// go in at the front, where the walk ends at once (last page first, so they
// stand in order), and the whole list is then put in order in one pass.
FPDF_BOOL graft_pages(fz_context* c, pdf_document* dst, pdf_document* src, const int* list, size_t n,
                      int at) {
  pdf_graft_map* map = nullptr;
  FPDF_BOOL ok = 1;
  int count = 0;
  bool plain = false;
  std::vector<pdf_obj*> refs;
  std::vector<int> seen;
  fz_var(map);
  fz_var(ok);
  fz_var(plain);
  fz_var(count);
  fz_try(c) {
    count = pdf_count_pages(c, dst);
    pdf_obj* root_ref = pdf_dict_get(c, pdf_dict_get(c, pdf_trailer(c, dst), PDF_NAME(Root)), PDF_NAME(Pages));
    if (pdf_is_indirect(c, root_ref)) {
      seen.push_back(pdf_to_num(c, root_ref));
      plain = collect_page_refs(c, root_ref, refs, seen, 0) && refs.size() == static_cast<size_t>(count);
    }
    // One map for the whole call: resources the pages share are copied once.
    map = pdf_new_graft_map(c, dst);
    if (plain) {
      for (size_t k = n; k-- > 0;) pdf_graft_mapped_page(c, map, 0, src, list[k]);
    } else {
      for (size_t k = 0; k < n; ++k) pdf_graft_mapped_page(c, map, at + static_cast<int>(k), src, list[k]);
    }
  }
  fz_always(c) { pdf_drop_graft_map(c, map); }
  fz_catch(c) { ok = 0; }
  if (!ok || !plain || at == 0) return ok;
  std::vector<int> order;
  try {
    order.reserve(static_cast<size_t>(count) + n);
    for (int i = 0; i < at; ++i) order.push_back(static_cast<int>(n) + i);
    for (size_t k = 0; k < n; ++k) order.push_back(static_cast<int>(k));
    for (int i = at; i < count; ++i) order.push_back(static_cast<int>(n) + i);
  } catch (...) {
    return 0;
  }
  return reorder_all_pages(c, dst, order) ? 1 : 0;
}

}  // namespace

// A page keeps what it inherits when it moves to another node of the page
// tree: the inheritable attributes are copied onto the page itself first,
// and an attribute that no ancestor sets gets its default, so that the new
// parent's own value cannot leak into the page.
void vlpdf::push_down_inherited(fz_context* c, pdf_obj* page) {
  pdf_obj* const keys[] = {PDF_NAME(Resources), PDF_NAME(MediaBox), PDF_NAME(CropBox), PDF_NAME(Rotate)};
  for (pdf_obj* key : keys) {
    if (pdf_dict_get(c, page, key)) continue;
    if (pdf_obj* inherited = pdf_dict_get_inheritable(c, page, key)) {
      pdf_dict_put(c, page, key, inherited);
    } else if (key == PDF_NAME(Rotate)) {
      pdf_dict_put_int(c, page, key, 0);
    } else if (key == PDF_NAME(Resources)) {
      pdf_dict_put_dict(c, page, key, 0);
    } else if (key == PDF_NAME(CropBox)) {
      if (pdf_obj* media = pdf_dict_get(c, page, PDF_NAME(MediaBox))) pdf_dict_put(c, page, key, media);
    }
  }
}

FPDF_BOOL FPDF_ImportPagesByIndex(FPDF_DOCUMENT dest_doc, FPDF_DOCUMENT src_doc,
                                  const int* page_indices, unsigned long length, int index) {
  Document* dst = doc_of(dest_doc);
  Document* src = doc_of(src_doc);
  if (!dst || !src || dst == src) return 0;
  fz_context* c = ctx();
  int src_count = FPDF_GetPageCount(src_doc);
  int dst_count = FPDF_GetPageCount(dest_doc);
  std::vector<int> pages;
  try {
    if (page_indices) {
      if (length == 0) return 0;
      pages.assign(page_indices, page_indices + length);
    } else {
      for (int i = 0; i < src_count; ++i) pages.push_back(i);
    }
  } catch (...) {
    return 0;
  }
  for (int p : pages)
    if (p < 0 || p >= src_count) return 0;
  if (index < 0 || index > dst_count) index = dst_count;
  // MuPDF inserts by the stored tree's counts: they must be true.
  if (!settle_page_tree(dst, true)) return 0;
  // The source's tree does not change; its page list keeps serving lookups.
  forget_page_tree(dst);
  return graft_pages(c, dst->pdf, src->pdf, pages.data(), pages.size(), index);
}

FPDF_BOOL FPDF_MovePages(FPDF_DOCUMENT document, const int* page_indices,
                         unsigned long page_indices_len, int dest_page_index) {
  Document* d = doc_of(document);
  if (!d || !page_indices || page_indices_len == 0) return 0;
  int count = FPDF_GetPageCount(document);
  if (page_indices_len > static_cast<unsigned long>(count) || dest_page_index < 0 ||
      static_cast<unsigned long>(dest_page_index) + page_indices_len > static_cast<unsigned long>(count))
    return 0;
  std::vector<int> order;
  std::vector<int> sorted;
  try {
    order.assign(page_indices, page_indices + page_indices_len);
    sorted = order;
  } catch (...) {
    return 0;
  }
  std::sort(sorted.begin(), sorted.end());
  if (sorted.front() < 0 || sorted.back() >= count ||
      std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
    return 0;
  fz_context* c = ctx();
  if (!settle_page_tree(d, true)) return 0;
  forget_page_tree(d);
  if (static_cast<int>(page_indices_len) == count && dest_page_index == 0) {
    try {
      if (reorder_all_pages(c, d->pdf, order)) return 1;
    } catch (...) {
      return 0;
    }
  }
  size_t n = order.size();
  pdf_obj** objs = static_cast<pdf_obj**>(calloc(n, sizeof(pdf_obj*)));
  if (!objs) return 0;
  const int* ord = order.data();
  const int* desc = sorted.data();
  FPDF_BOOL ok = 1;
  fz_try(c) {
    for (size_t k = 0; k < n; ++k) objs[k] = pdf_keep_obj(c, pdf_lookup_page_obj(c, d->pdf, ord[k]));
    for (size_t k = 0; k < n; ++k) push_down_inherited(c, objs[k]);
    for (size_t k = n; k-- > 0;) pdf_delete_page(c, d->pdf, desc[k]);
    for (size_t k = 0; k < n; ++k) pdf_insert_page(c, d->pdf, dest_page_index + static_cast<int>(k), objs[k]);
  }
  fz_always(c) {
    for (size_t k = 0; k < n; ++k) pdf_drop_obj(c, objs[k]);
    free(objs);
  }
  fz_catch(c) { ok = 0; }
  return ok;
}

// Only the page list changes here: deleting through the stored tree walked it
// by its counts and the list was read anew for every page, so deleting all
// but one of 20,000 pages took 44 s. The tree is written once, from the list,
// when something next needs it.
void FPDFPage_Delete(FPDF_DOCUMENT document, int page_index) {
  Document* d = doc_of(document);
  if (!d || !ctx() || page_index < 0 || page_index >= FPDF_GetPageCount(document)) return;
  remove_page_from_list(d, page_index);
}

FPDF_BOOL FPDF_SaveAsCopy(FPDF_DOCUMENT document, FPDF_FILEWRITE* pFileWrite, FPDF_DWORD flags) {
  Document* d = doc_of(document);
  if (!d || !pFileWrite || !pFileWrite->WriteBlock) return 0;
  fz_context* c = ctx();
  WriteState state{pFileWrite, 0};
  pdf_write_options opts = pdf_default_write_options;
  if (flags == FPDF_INCREMENTAL) {
    opts.do_incremental = 1;
  } else {
    opts.do_encrypt = flags == FPDF_REMOVE_SECURITY ? PDF_ENCRYPT_NONE : PDF_ENCRYPT_KEEP;
  }
  // A full save writes the tree anew where it lies about its pages.
  std::vector<char> listed;
  if (!opts.do_incremental) {
    try {
      listed = listed_objects(c, d->pdf);
    } catch (...) {
      return 0;
    }
  }
  if (!settle_page_tree(d, !opts.do_incremental)) return 0;
  if (!opts.do_incremental) {
    // Deleted pages, and objects only they used, are not written; nor is
    // anything that pointed to them (outline targets, links, destinations,
    // structure and form fields).
    try {
      std::vector<int> dead = dead_pages(d);
      prune_removed_pages(c, d, dead);
      std::vector<char> kept = drop_unreachable(c, d->pdf, dead);
      for (size_t num = 0; num < kept.size(); ++num) kept[num] = kept[num] == 1 && num < listed.size() && listed[num];
      const bool encrypted_out = opts.do_encrypt != PDF_ENCRYPT_NONE && d->pdf->crypt;
      if (!encrypted_out) mark_unreadable_objects(c, d->pdf, kept);
    } catch (...) {
      return 0;
    }
  }
  fz_output* out = nullptr;
  FPDF_BOOL ok = 1;
  fz_var(out);
  fz_try(c) {
    out = fz_new_output(c, 1 << 16, &state, write_out, nullptr, nullptr);
    // The writer asks for offsets of what it has written so far.
    out->tell = tell_out;
    pdf_write_document(c, d->pdf, out, &opts);
    fz_close_output(c, out);
  }
  fz_always(c) { fz_drop_output(c, out); }
  fz_catch(c) { ok = 0; }
  return ok;
}
