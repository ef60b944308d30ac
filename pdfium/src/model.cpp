// Reading a document's file into the object model, once, on the first
// structural change or save.
#include "pdfium/src/model.hpp"

#include "core/pdf/byte_source.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <new>
#include <optional>
#include <string>

namespace vlpdf {

namespace {

namespace pdf = vl::pdf;

}  // namespace

// The document's file as the model reads it: the caller's reader (in pieces
// of at most 1 MiB) or buffer, for as long as the document is open. Failed
// reads count as the page reads count them. Reads are one at a time: a
// merge reads a source's streams while another worker may show its pages.
class ModelSource final : public pdf::ByteSource {
 public:
  explicit ModelSource(Document* d)
      : file_(d->memory ? nullptr : d->source), memory_(d->memory),
        size_(d->memory ? d->memory_size : (d->source ? d->source->access.m_FileLen : 0)) {}

  std::uint64_t size() const override { return size_; }

  bool read(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    if (offset > size_ || out.size() > size_ - offset) return false;
    std::lock_guard lock(mutex_);
    if (kept_) {
      std::copy_n(kept_.get() + offset, out.size(), out.data());
      return true;
    }
    if (closed_) return false;
    if (memory_) {
      std::copy_n(memory_ + offset, out.size(), out.data());
      return true;
    }
    if (!file_ || !file_->access.m_GetBlock) return false;
    for (std::size_t done = 0; done < out.size();) {
      const std::size_t n = std::min<std::size_t>(out.size() - done, std::size_t{1} << 20);
      if (!file_->access.m_GetBlock(file_->access.m_Param, static_cast<unsigned long>(offset + done),
                                    out.data() + done, static_cast<unsigned long>(n))) {
        file_->read_failed = true;
        ++file_->read_failures;
        return false;
      }
      done += n;
    }
    return true;
  }

  // The document closes: its reader or buffer goes with it. A store that
  // still holds streams of this file (pages imported into a document not yet
  // saved) reads them from a copy of the whole file, made now; when that
  // cannot be made, its reads fail and so does its save.
  void close(bool still_used) {
    std::unique_ptr<std::uint8_t[]> copy;
    if (still_used && size_ > 0) {
      copy.reset(new (std::nothrow) std::uint8_t[size_]);
      if (copy && !read(0, std::span(copy.get(), size_))) copy.reset();
    }
    std::lock_guard lock(mutex_);
    kept_ = std::move(copy);
    closed_ = true;
    file_ = nullptr;
    memory_ = nullptr;
  }

 private:
  mutable std::mutex mutex_;
  FileSource* file_;
  const unsigned char* memory_;
  const std::uint64_t size_;
  std::unique_ptr<std::uint8_t[]> kept_;
  bool closed_ = false;
};

namespace {

// The model's page list is the one MuPDF shows: as many pages, each the
// same object (a page MuPDF holds written inline has no number to compare).
bool lists_agree(Document* d, const std::vector<pdf::AssembledPage>& plan) {
  if (static_cast<int>(plan.size()) != page_count(d)) return false;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const int num = d->pages[i].num;
    if (num > 0 && static_cast<std::uint32_t>(num) != plan[i].page.num) return false;
  }
  return true;
}

// The model read from the file; with `same_pages`, only when its page list
// is the one shown.
ModelState* read_model(Document* d, bool same_pages) {
  if (d->model) return d->model;
  if (d->model_failed) return nullptr;
  d->model_failed = true;
  // The caller's pause is asked while the file is read (a million objects
  // take seconds); a read it stops leaves no model this time and is made
  // again when next asked.
  fz_cookie cookie{};
  PauseWatch watch(work_pause(), &cookie);
  try {
    if (!d->model_source) d->model_source = std::make_shared<ModelSource>(d);
    // The file's structure in memory; the data of its large streams stays
    // in the file, read as a save or a change reaches it (a one-page export
    // of a 200 MiB file read it all first, 213 MiB at the peak).
    auto image = pdf::SparseImage::read(d->model_source, 64u << 10, nullptr, [] { return work_stopped(); });
    if (!image) {
      if (work_stopped()) d->model_failed = false;
      return nullptr;
    }
    pdf::ParseOptions options;
    if (!d->password.empty()) options.password = d->password;
    // A save or count the caller stopped stops reading too.
    options.stopped = [] { return work_stopped(); };
    auto parsed = pdf::parse_sparse_image(std::make_shared<pdf::SparseImage>(std::move(*image)), options);
    if (!parsed) {
      if (parsed.error().code == vl::ErrorCode::cancelled) d->model_failed = false;
      return nullptr;
    }
    auto state = std::make_unique<ModelState>();
    state->store = std::make_shared<const pdf::ObjectStore>(std::move(*parsed));
    const std::vector<pdf::ObjectRef> pages = state->store->page_list();
    state->plan.reserve(pages.size());
    for (const pdf::ObjectRef page : pages) state->plan.push_back({state->store, page, -1});
    // The pages saved are the pages shown.
    if (same_pages && !lists_agree(d, state->plan)) return nullptr;
    d->model = state.release();
    d->model_failed = false;
  } catch (...) {
    return nullptr;
  }
  return d->model;
}

// MuPDF is given the model's table: every object as the model read it,
// built as MuPDF's own objects, and each stream's data where the model found
// it in the file (MuPDF decodes and decrypts it there, as for any stream).
// Rewriting the file through the model for MuPDF to read again made an
// 816 KB file take 20 s and 280 MiB to open.
//
// What MuPDF's objects cannot hold is shown as the model reads it: a number
// longer than its lexer keeps (a 65,537-digit /Big) as its value (0 when it
// does not fit a double); nesting deeper than 100 levels as null (its
// parser runs out of exception frames at about 250 and other walks recurse);
// a reference to no object of the model (`7 1 R` where object 7 has
// generation 0: MuPDF takes any generation) as the null the model reads it
// as. The model keeps all of them as written, so saves do too.
constexpr int shown_depth_limit = 100;
// MuPDF's table is one entry per number up to the highest: a file naming
// object 2,000,000,000 is not given a table that long.
constexpr std::uint32_t shown_table_limit = 1u << 24;

// A value without its contents (an array or dictionary is made empty; the
// caller fills it after attaching it, so nothing is lost to a throw). No
// C++ object with a destructor lives in these frames: MuPDF throws by
// longjmp.
pdf_obj* new_shown(fz_context* c, pdf_document* doc, const pdf::ObjectStore& store, const pdf::PdfValue& v,
                   int depth) {
  if (depth > shown_depth_limit) return nullptr;
  switch (v.kind()) {
    case pdf::PdfKind::boolean: return *v.as_bool() ? PDF_TRUE : PDF_FALSE;
    case pdf::PdfKind::integer: return pdf_new_int(c, *v.as_int());
    case pdf::PdfKind::real: return pdf_new_real(c, static_cast<float>(*v.as_real()));
    case pdf::PdfKind::name: return pdf_new_name(c, v.as_name()->bytes.c_str());
    case pdf::PdfKind::string: return pdf_new_string(c, v.as_string()->bytes.data(), v.as_string()->bytes.size());
    case pdf::PdfKind::array: return pdf_new_array(c, doc, static_cast<int>(std::min<size_t>(v.as_array()->size(), 1 << 16)));
    case pdf::PdfKind::dictionary:
    case pdf::PdfKind::stream:
      return pdf_new_dict(c, doc, static_cast<int>(std::min<size_t>(v.dict_or_stream_dict()->size(), 1 << 16)));
    case pdf::PdfKind::reference: {
      const pdf::ObjectRef* ref = v.as_ref();
      if (!store.find(*ref)) return nullptr;
      return pdf_new_indirect(c, doc, static_cast<int>(ref->num), ref->gen);
    }
    default: return nullptr;
  }
}

void fill_shown(fz_context* c, pdf_document* doc, const pdf::ObjectStore& store, const pdf::PdfValue& v, pdf_obj* made,
                int depth) {
  if (const pdf::PdfArray* a = v.as_array()) {
    for (const pdf::PdfValue& entry : *a) {
      pdf_obj* child = new_shown(c, doc, store, entry, depth + 1);
      pdf_array_push_drop(c, made, child);
      if (child) fill_shown(c, doc, store, entry, child, depth + 1);
    }
  } else if (const pdf::PdfDict* d = v.dict_or_stream_dict()) {
    for (const auto& entry : d->entries()) {
      pdf_obj* child = new_shown(c, doc, store, entry.second, depth + 1);
      if (!child) continue;  // a null entry is no entry
      pdf_dict_puts_drop(c, made, entry.first.c_str(), child);
      fill_shown(c, doc, store, entry.second, child, depth + 1);
    }
  }
}

// The whole value; null for a null. Call inside fz_try.
pdf_obj* shown_value(fz_context* c, pdf_document* doc, const pdf::ObjectStore& store, const pdf::PdfValue& v) {
  pdf_obj* made = new_shown(c, doc, store, v, 0);
  if (!made || pdf_is_indirect(c, made) || (!pdf_is_array(c, made) && !pdf_is_dict(c, made))) return made;
  fz_try(c) { fill_shown(c, doc, store, v, made, 0); }
  fz_catch(c) {
    pdf_drop_obj(c, made);
    fz_rethrow(c);
  }
  return made;
}

// Fills `entries` (one per number, zeroed) with the store's objects and
// makes the trailer from `trailer_value` (the store's, as a value) and the
// encryption dictionary `encrypt_value` (null when none). Call inside
// fz_try; the caller frees what was made.
pdf_obj* fill_table(fz_context* c, pdf_document* doc, const pdf::ObjectStore& store, pdf_xref_entry* entries,
                    const pdf::PdfValue& trailer_value, const pdf::PdfValue& encrypt_value) {
  for (const auto& [ref, value] : store.objects) {
    pdf_xref_entry& e = entries[ref.num];
    if (e.type) continue;  // one object per number, the first generation
    e.type = 'n';
    e.num = static_cast<int>(ref.num);
    e.gen = ref.gen;
    e.obj = shown_value(c, doc, store, value);
    if (!e.obj) e.obj = PDF_NULL;
    if (const pdf::PdfStream* s = value.as_stream()) {
      // MuPDF reads the data where the model found it, as long as the model
      // found it; data the model made (never, for a file read) is handed over.
      pdf_dict_put_int(c, e.obj, PDF_NAME(Length), static_cast<int64_t>(s->data_size()));
      if (s->data_offset) e.stm_ofs = static_cast<int64_t>(store.offset_base + *s->data_offset);
      // MuPDF takes an offset of 0 for no stream. Data left in the file
      // always has one (it follows "stream").
      if (!e.stm_ofs && s->held()) {
        const pdf::ByteView data = s->bytes();
        e.stm_buf = fz_new_buffer_from_copied_data(c, data.data(), data.size());
      }
    }
    // Only once the object is whole: a change to an object with a parent
    // number makes MuPDF copy that object into an update section of the
    // table being replaced (one shorter than this one, on a fuzzed file).
    pdf_set_obj_parent(c, e.obj, e.num);
  }
  pdf_obj* trailer = shown_value(c, doc, store, trailer_value);
  if (!encrypt_value.is_null()) {
    // The encryption dictionary, which the model keeps apart.
    const pdf::ObjectRef ref = *store.encryption->encrypt_entry.as_ref();
    pdf_xref_entry& e = entries[ref.num];
    if (!e.type) {
      e.type = 'n';
      e.num = static_cast<int>(ref.num);
      e.gen = ref.gen;
      e.obj = shown_value(c, doc, store, encrypt_value);
      pdf_dict_put_drop(c, trailer, PDF_NAME(Encrypt), pdf_new_indirect(c, doc, e.num, e.gen));
    }
  }
  return trailer;
}

void free_table(fz_context* c, pdf_xref_entry* entries, int n) {
  if (!entries) return;
  for (int i = 0; i < n; ++i) {
    pdf_drop_obj(c, entries[i].obj);
    fz_drop_buffer(c, entries[i].stm_buf);
  }
  fz_free(c, entries);
}

// Puts the model's table in place of MuPDF's own reading of the file. The
// stream MuPDF reads from stays the file; what it had cached goes. False,
// with MuPDF's reading left as it was, when the table cannot be made.
bool show_table(Document* d, const pdf::ObjectStore& store) {
  fz_context* c = ctx();
  pdf_document* doc = d->pdf;
  const std::uint32_t highest = store.max_object_number();
  std::uint32_t size = highest + 1;
  if (store.encryption && store.encryption->encrypt_entry.as_ref())
    size = std::max(size, store.encryption->encrypt_entry.as_ref()->num + 1);
  if (size >= shown_table_limit || doc->local_xref || doc->num_incremental_sections > 0) return false;
  const int n = static_cast<int>(size);
  const pdf::PdfValue trailer_value(store.trailer);
  pdf::PdfValue encrypt_value;
  if (store.encryption && store.encryption->encrypt_entry.as_ref()) encrypt_value = pdf::PdfValue(store.encryption->dictionary);
  pdf_xref_entry* entries = nullptr;
  pdf_obj* trailer = nullptr;
  bool ok = false;
  fz_var(entries);
  fz_var(trailer);
  fz_var(ok);
  fz_try(c) {
    entries = static_cast<pdf_xref_entry*>(fz_calloc(c, static_cast<size_t>(n), sizeof(pdf_xref_entry)));
    trailer = fill_table(c, doc, store, entries, trailer_value, encrypt_value);
    pdf_dict_put_int(c, trailer, PDF_NAME(Size), n);
    forget_page_tree(d);
    pdf_replace_xref(c, doc, entries, n);
    entries = nullptr;  // MuPDF's now
    pdf_obj* old = doc->xref_sections[0].trailer;
    doc->xref_sections[0].trailer = trailer;
    trailer = nullptr;
    pdf_drop_obj(c, old);
    // What MuPDF read of the file before is not to be repaired into
    // anything else: the table is the model's.
    doc->repair_attempted = 1;
    ok = true;
  }
  fz_catch(c) { ok = false; }
  free_table(c, entries, n);
  pdf_drop_obj(c, trailer);
  ensure_page_tree(d);
  return ok;
}
}  // namespace

// The handler MuPDF could not make at open, made from the shown table's
// encryption dictionary (the model's, every entry direct) and authenticated
// with the document's password, before anything reads a stream or a string.
static bool crypt_from_table(Document* d) {
  fz_context* c = ctx();
  pdf_document* doc = d->pdf;
  bool ok = false;
  fz_var(ok);
  fz_try(c) {
    pdf_obj* trailer = pdf_trailer(c, doc);
    pdf_obj* encrypt = pdf_dict_get(c, trailer, PDF_NAME(Encrypt));
    if (pdf_is_dict(c, encrypt)) {
      doc->crypt = pdf_new_crypt(c, encrypt, pdf_dict_get(c, trailer, PDF_NAME(ID)));
      const int auth = authenticate(c, doc, d->password.c_str());
      d->owner = (auth & 4) != 0;
      ok = auth != 0;
    }
  }
  fz_catch(c) { ok = false; }
  if (!ok && doc->crypt) {
    pdf_drop_crypt(c, doc->crypt);
    doc->crypt = nullptr;
  }
  return ok;
}

ModelState* model_of(Document* d) { return read_model(d, true); }

void show_through_model(Document* d) {
  if (!d->pdf || d->model || d->model_failed) return;
  // Where the readers may part, known from what opening found without
  // reading more: no page, a kid MuPDF could not read or named with another
  // generation, a file MuPDF had to repair (a broken or unfound
  // cross-reference, a header not at byte 0 with offsets counted from it, a
  // /Prev naming no section). A file without any of these costs nothing
  // here.
  if (page_count(d) > 0 && !d->pages_in_doubt && !d->pdf->repair_attempted) return;
  ModelState* model = read_model(d, false);
  if (!model) return;  // saves refuse
  // Without a page for the model, MuPDF's pages stand (and saves refuse).
  bool shown = false;
  if (!model->plan.empty()) {
    try {
      shown = show_table(d, *model->store) && lists_agree(d, model->plan);
    } catch (...) {
    }
  }
  if (shown && d->crypt_from_model) shown = crypt_from_table(d);
  // The model is read again, when a change or a save needs it, rather than
  // held: MuPDF holds what it shows.
  drop_model(d);
  if (!shown) d->model_failed = true;
}

ModelState* new_empty_model(Document* d) {
  try {
    pdf::ObjectStore store;
    pdf::PdfDict pages;
    pages.set("Type", pdf::PdfValue::name("Pages"));
    pages.set("Kids", pdf::PdfValue(pdf::PdfArray{}));
    pages.set("Count", pdf::PdfValue::integer(0));
    const pdf::ObjectRef pages_ref = store.add(pdf::PdfValue(std::move(pages)));
    pdf::PdfDict catalog;
    catalog.set("Type", pdf::PdfValue::name("Catalog"));
    catalog.set("Pages", pdf::PdfValue(pages_ref));
    store.trailer.set("Root", pdf::PdfValue(store.add(pdf::PdfValue(std::move(catalog)))));
    auto state = std::make_unique<ModelState>();
    state->store = std::make_shared<const pdf::ObjectStore>(std::move(store));
    drop_model(d);
    d->model = state.release();
  } catch (...) {
    return nullptr;
  }
  return d->model;
}

void drop_model(Document* d) {
  delete d->model;
  d->model = nullptr;
}

void close_model_source(Document* d) {
  drop_model(d);
  if (!d->model_source) return;
  d->model_source->close(d->model_source.use_count() > 1);
  d->model_source.reset();
}

}  // namespace vlpdf
