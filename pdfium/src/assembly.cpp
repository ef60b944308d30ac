// Page assembly: importing pages from another document, moving and deleting
// pages, and saving a copy of the document. Each change is made on the
// object model's page list (model.hpp) at once and queued for MuPDF's
// document (which shows the pages) until something reads its pages; a whole
// save writes from the object model alone.
#include "pdfium/src/internal.hpp"
#include "pdfium/src/model.hpp"
#include "core/pdf/hidden.hpp"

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

namespace {

// MuPDF's half of an import: the source's pages grafted into what is shown.
bool make_import(fz_context* c, Document* d, const QueuedChange& change) {
  Document* src = change.from;
  // MuPDF looks the source's pages up through its stored tree: that tree
  // must hold the source's own queued changes and deletions first.
  if (!settle_page_tree(src, false)) return false;
  // MuPDF inserts by the stored tree's counts: they must be true.
  if (!settle_page_tree(d, true)) return false;
  forget_page_tree(d);
  return graft_pages(c, d->pdf, src->pdf, change.pages.data(), change.pages.size(), change.at) != 0;
}

// MuPDF's half of a move: `change.pages` to stand from `change.at` on.
bool make_move(fz_context* c, Document* d, const QueuedChange& change) {
  const std::vector<int>& order = change.pages;
  std::vector<int> sorted = order;
  std::sort(sorted.begin(), sorted.end());
  if (!settle_page_tree(d, true)) return false;
  const int count = page_count(d);
  forget_page_tree(d);
  if (static_cast<int>(order.size()) == count && change.at == 0 && reorder_all_pages(c, d->pdf, order))
    return true;
  const size_t n = order.size();
  pdf_obj** objs = static_cast<pdf_obj**>(calloc(n, sizeof(pdf_obj*)));
  if (!objs) return false;
  const int* ord = order.data();
  const int* desc = sorted.data();
  const int dest = change.at;
  bool ok = true;
  fz_var(ok);
  fz_try(c) {
    for (size_t k = 0; k < n; ++k) objs[k] = pdf_keep_obj(c, pdf_lookup_page_obj(c, d->pdf, ord[k]));
    for (size_t k = 0; k < n; ++k) push_down_inherited(c, objs[k]);
    for (size_t k = n; k-- > 0;) pdf_delete_page(c, d->pdf, desc[k]);
    for (size_t k = 0; k < n; ++k) pdf_insert_page(c, d->pdf, dest + static_cast<int>(k), objs[k]);
  }
  fz_always(c) {
    for (size_t k = 0; k < n; ++k) pdf_drop_obj(c, objs[k]);
    free(objs);
  }
  fz_catch(c) { ok = false; }
  return ok;
}

bool make_change(fz_context* c, Document* d, const QueuedChange& change) {
  switch (change.kind) {
    case QueuedChange::Kind::import_pages: return make_import(c, d, change);
    case QueuedChange::Kind::move_pages: return make_move(c, d, change);
    case QueuedChange::Kind::delete_page: remove_page_from_list(d, change.at); return true;
  }
  return false;
}

void stop_waiting(Document* from, Document* d) {
  from->waiting.erase(std::remove(from->waiting.begin(), from->waiting.end(), d), from->waiting.end());
}

// Queues MuPDF's half of a change the model has (or is about to have).
// False, with nothing queued, when memory runs out.
bool queue_change(Document* d, QueuedChange change) {
  try {
    if (change.from && std::find(change.from->waiting.begin(), change.from->waiting.end(), d) ==
                           change.from->waiting.end())
      change.from->waiting.push_back(d);
    d->queued.push_back(std::move(change));
  } catch (...) {
    return false;
  }
  return true;
}

}  // namespace

void vlpdf::make_queued_changes(Document* d) {
  if (d->queued.empty()) return;
  // Taken out first: the changes read the page list, which would make them
  // again.
  std::vector<QueuedChange> queued = std::move(d->queued);
  d->queued.clear();
  fz_context* c = ctx();
  bool ok = c != nullptr;
  for (const QueuedChange& change : queued) {
    if (ok) {
      try {
        ok = make_change(c, d, change);
      } catch (...) {
        ok = false;
      }
    }
    if (change.from) stop_waiting(change.from, d);
  }
  if (!ok) {
    drop_model(d);
    d->model_failed = true;
  }
}

void vlpdf::make_changes_waiting_on(Document* d) {
  while (!d->waiting.empty()) {
    Document* w = d->waiting.back();
    make_queued_changes(w);
    stop_waiting(d, w);
  }
}

void vlpdf::drop_queued_changes(Document* d) {
  for (const QueuedChange& change : d->queued)
    if (change.from) stop_waiting(change.from, d);
  d->queued.clear();
}

// Every structural change is made on the model's page list at once, and on
// MuPDF's document when something next reads its pages (QueuedChange).
FPDF_BOOL FPDF_ImportPagesByIndex(FPDF_DOCUMENT dest_doc, FPDF_DOCUMENT src_doc,
                                  const int* page_indices, unsigned long length, int index) {
  Document* dst = doc_of(dest_doc);
  Document* src = doc_of(src_doc);
  if (!dst || !src || dst == src || !ctx()) return 0;
  // Imports queued from this document name its pages as they are now.
  make_changes_waiting_on(dst);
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
  ModelState* into = model_of(dst);
  ModelState* from = model_of(src);
  if (!into || !from) return 0;
  std::vector<vl::pdf::AssembledPage> added;
  try {
    added.reserve(pages.size());
    for (int p : pages) added.push_back(from->plan[static_cast<size_t>(p)]);
    into->plan.reserve(into->plan.size() + added.size());
  } catch (...) {
    return 0;
  }
  QueuedChange change;
  change.kind = QueuedChange::Kind::import_pages;
  change.from = src;
  change.pages = std::move(pages);
  change.at = index;
  if (!queue_change(dst, std::move(change))) return 0;
  into->plan.insert(into->plan.begin() + index, added.begin(), added.end());
  return 1;
}

FPDF_BOOL FPDF_MovePages(FPDF_DOCUMENT document, const int* page_indices,
                         unsigned long page_indices_len, int dest_page_index) {
  Document* d = doc_of(document);
  if (!d || !page_indices || page_indices_len == 0 || !ctx()) return 0;
  make_changes_waiting_on(d);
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
  ModelState* model = model_of(d);
  if (!model) return 0;
  // The model's list in the new order: the pages not moved keep theirs, the
  // moved ones stand from dest_page_index on.
  std::vector<vl::pdf::AssembledPage> plan;
  try {
    std::vector<char> moving(static_cast<size_t>(count), 0);
    for (int k : order) moving[static_cast<size_t>(k)] = 1;
    for (int i = 0; i < count; ++i)
      if (!moving[static_cast<size_t>(i)]) plan.push_back(model->plan[static_cast<size_t>(i)]);
    std::vector<vl::pdf::AssembledPage> moved;
    for (int k : order) moved.push_back(model->plan[static_cast<size_t>(k)]);
    plan.insert(plan.begin() + dest_page_index, moved.begin(), moved.end());
  } catch (...) {
    return 0;
  }
  QueuedChange change;
  change.kind = QueuedChange::Kind::move_pages;
  change.pages = std::move(order);
  change.at = dest_page_index;
  if (!queue_change(d, std::move(change))) return 0;
  model->plan = std::move(plan);
  return 1;
}

// Only the page list changes here: deleting through the stored tree walked it
// by its counts and the list was read anew for every page, so deleting all
// but one of 20,000 pages took 44 s. The tree is written once, from the list,
// when something next needs it.
void FPDFPage_Delete(FPDF_DOCUMENT document, int page_index) {
  Document* d = doc_of(document);
  if (!d || !ctx()) return;
  make_changes_waiting_on(d);
  if (page_index < 0 || page_index >= FPDF_GetPageCount(document)) return;
  // Without a model nothing can be saved any more (the save answers
  // failure), and nothing is queued: MuPDF's list is the one counted.
  ModelState* model = model_of(d);
  QueuedChange change;
  change.kind = QueuedChange::Kind::delete_page;
  change.at = page_index;
  if (!model || !queue_change(d, std::move(change))) {
    make_queued_changes(d);
    if ((model = d->model) != nullptr) model->plan.erase(model->plan.begin() + page_index);
    remove_page_from_list(d, page_index);
    return;
  }
  model->plan.erase(model->plan.begin() + page_index);
}

namespace {

// The caller's writer as a sink for the model's writer, in blocks whose
// length always fits its unsigned long. A save the caller's pause stopped
// fails at its next block.
class FileWriteSink : public vl::pdf::ByteSink {
 public:
  explicit FileWriteSink(FPDF_FILEWRITE* sink) : sink_(sink) {}
  vl::Result<void> write(vl::pdf::ByteView bytes) override {
    if (work_stopped()) return vl::fail(vl::ErrorCode::cancelled, "cancelled");
    for (size_t at = 0; at < bytes.size();) {
      const size_t n = std::min<size_t>(bytes.size() - at, 1u << 30);
      if (!sink_->WriteBlock(sink_, bytes.data() + at, static_cast<unsigned long>(n)))
        return vl::fail(vl::ErrorCode::write_failed, "the document could not be written");
      at += n;
    }
    return {};
  }

 private:
  FPDF_FILEWRITE* sink_;
};

// A whole save: the object model's pages, with what they use, numbered
// anew; under the source's own encryption when it is kept, or cleaned and
// protected anew as `finish` asks. Written to the caller as it is made,
// never held whole.
FPDF_BOOL save_whole(Document* d, FPDF_FILEWRITE* sink, bool keep_encryption, const FPDF_SAVE_FINISH* finish) {
  namespace pdf = vl::pdf;
  // The caller's pause is asked throughout: assembling and writing stop soon
  // after it says so (a million objects took 9 s and could not be stopped);
  // reading the file into the model asks it too.
  fz_cookie cookie{};
  PauseWatch watch(work_pause(), &cookie);
  d->save_refusal.clear();
  d->save_refusal_page = -1;
  d->save_refusal_runs.clear();
  d->save_refusal_named = 0;
  d->save_refusal_others_save = false;
  ModelState* model = model_of(d);
  if (!model || work_stopped()) return 0;
  try {
    auto assembled = pdf::assemble_pages(*model->store, model->plan, [] { return work_stopped(); });
    if (work_stopped()) return 0;
    if (!assembled) {
      // What the model cannot write is named to the caller, with the page
      // that draws it.
      const vl::CommandError& refusal = assembled.error();
      if (refusal.code == vl::ErrorCode::not_pdf_or_damaged || refusal.code == vl::ErrorCode::page_damaged) {
        d->save_refusal = refusal.detail;
        if (refusal.page) d->save_refusal_page = static_cast<int>(*refusal.page);
        for (const vl::PageRun& run : refusal.pages)
          d->save_refusal_runs.emplace_back(static_cast<int>(run.first), static_cast<int>(run.last));
        d->save_refusal_named = refusal.pages_named;
        d->save_refusal_others_save = refusal.others_save;
      }
      return 0;
    }
    const pdf::ObjectStore& source = *model->store;
    if (keep_encryption && source.encryption) {
      std::optional<std::string> password;
      if (!d->password.empty()) password = d->password;
      if (!pdf::encrypt_as_source(*assembled, *source.encryption, source.trailer.get("ID"), password)) return 0;
    }
    if (finish) {
      const pdf::HiddenContent clean{finish->clean_metadata != 0, finish->clean_scripts != 0,
                                     finish->clean_attachments != 0};
      if (clean.any()) pdf::clean_hidden_content(*assembled, clean);
      if (finish->user_password) {
        const char* owner = finish->owner_password ? finish->owner_password : finish->user_password;
        if (!pdf::encrypt_document(*assembled, finish->user_password, owner,
                                   static_cast<std::uint32_t>(finish->permissions)))
          return 0;
      }
    }
    FileWriteSink out(sink);
    if (!pdf::write_document_to(*assembled, out)) return 0;
  } catch (...) {
    return 0;
  }
  return 1;
}

}  // namespace

FPDF_BOOL FPDF_SaveAsCopy(FPDF_DOCUMENT document, FPDF_FILEWRITE* pFileWrite, FPDF_DWORD flags) {
  Document* d = doc_of(document);
  if (!d || !pFileWrite || !pFileWrite->WriteBlock) return 0;
  if (flags != FPDF_INCREMENTAL) return save_whole(d, pFileWrite, flags != FPDF_REMOVE_SECURITY, nullptr);
  // An incremental save appends MuPDF's changes to the file.
  fz_context* c = ctx();
  WriteState state{pFileWrite, 0};
  pdf_write_options opts = pdf_default_write_options;
  opts.do_incremental = 1;
  if (!settle_page_tree(d, false)) return 0;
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

unsigned long FPDF_GetSaveRefusal(FPDF_DOCUMENT document, char* buffer, unsigned long buflen, int* page) {
  Document* d = doc_of(document);
  if (page) *page = -1;
  if (!d || d->save_refusal.empty()) return 0;
  if (page) *page = d->save_refusal_page;
  const unsigned long needed = static_cast<unsigned long>(d->save_refusal.size() + 1);
  if (buffer && buflen >= needed) std::memcpy(buffer, d->save_refusal.c_str(), needed);
  return needed;
}

FPDF_BOOL FPDF_SaveAsCopyFinished(FPDF_DOCUMENT document, FPDF_FILEWRITE* pFileWrite, const FPDF_SAVE_FINISH* finish) {
  Document* d = doc_of(document);
  if (!d || !pFileWrite || !pFileWrite->WriteBlock || !finish || finish->version != 1) return 0;
  return save_whole(d, pFileWrite, false, finish);
}

unsigned long FPDF_GetSaveRefusalPages(FPDF_DOCUMENT document, int* runs, unsigned long max_runs,
                                       unsigned long* named, FPDF_BOOL* others_save) {
  Document* d = doc_of(document);
  if (named) *named = 0;
  if (others_save) *others_save = 0;
  if (!d || d->save_refusal.empty() || d->save_refusal_runs.empty()) return 0;
  if (named) *named = d->save_refusal_named;
  if (others_save) *others_save = d->save_refusal_others_save ? 1 : 0;
  const unsigned long count = static_cast<unsigned long>(d->save_refusal_runs.size());
  if (runs && max_runs >= count)
    for (unsigned long i = 0; i < count; ++i) {
      runs[2 * i] = d->save_refusal_runs[i].first;
      runs[2 * i + 1] = d->save_refusal_runs[i].second;
    }
  return count;
}
