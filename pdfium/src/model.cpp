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
#include <unordered_map>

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
    // A blank page stands for a kid the model lists as it reads it.
    if (d->pages[i].blank) continue;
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
    // The file's structure in memory, read in as it is read; the data of
    // its large streams stays in the file, read as a save or a change
    // reaches it (a one-page export of a 200 MiB file read it all first,
    // 213 MiB at the peak). The data of a large stream is skipped by its
    // /Length, not read and searched: opening a file of one 100 MB image
    // read all of it first. Read whole at open, a one-page file of a
    // million objects (72.7 MB) filled 69 MiB of its 175 MiB peak.
    auto image = pdf::SparseImage::on_demand(d->model_source);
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
      const vl::CommandError& e = parsed.error();
      d->model_encryption_refusal = e.code == vl::ErrorCode::password_required      ? FPDF_ERR_PASSWORD
                                    : e.code == vl::ErrorCode::unsupported_security ? FPDF_ERR_SECURITY
                                    : e.detail == pdf::unreadable_encryption_text   ? FPDF_ERR_FORMAT
                                                                                    : 0;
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

// MuPDF is given the model's table and nothing else: every entry names its
// own object number as its offset, and MuPDF's one call that parses an
// indirect object from the file (made for an entry not yet loaded) is
// answered from the model's object of that number, built as MuPDF's own
// objects when first asked for (see the wrappers at the end). Stream data is
// read where the model found it in the file (MuPDF decodes it there, with
// the model's length), or handed over as the model holds it (an encrypted
// file's data, decrypted), or, for an encrypted file's data the model left
// in the file, read through the model a piece at a time as MuPDF decodes it
// (its offset is one of the decrypted offsets below). MuPDF's repairs are refused for such a document,
// so nothing it reads later is a reading of its own. Building every object
// at open made a file of 50,000 objects in one object stream take 1.2-9.7 s
// and 200 MiB to open.
//
// What MuPDF's objects cannot hold is shown as the model reads it: a number
// longer than its lexer keeps (a 65,537-digit /Big) as its value (0 when it
// does not fit a double); nesting deeper than 100 levels as null (its
// parser runs out of exception frames at about 250 and other walks recurse);
// a reference to no object of the model (`7 1 R` where object 7 has
// generation 0: MuPDF takes any generation) as the null the model reads it
// as. The model keeps all of them as written, so saves do too.
//
// Names reach MuPDF with their length: a MuPDF name is a C string, so a name
// holding a NUL byte (`/Root#00`, which no valid file holds) would be cut to
// another name ("Root") and read as that. Such a key is left out of MuPDF's
// dictionary (no lookup of MuPDF's can name it, as none can name the
// model's "Root\0") and such a name is given as null. The signature check
// holds the same rule (shown_as_read): it calls no signature in such a file
// unchanged.
constexpr int shown_depth_limit = 100;

bool holdable_name(const std::string& bytes) { return bytes.find('\0') == std::string::npos; }
// MuPDF numbers no object past this (PDF_MAX_OBJECT_NUMBER), and its table is
// one entry per number up to the highest.
constexpr std::uint32_t shown_table_limit = PDF_MAX_OBJECT_NUMBER;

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
    case pdf::PdfKind::name:
      return holdable_name(v.as_name()->bytes) ? pdf_new_name(c, v.as_name()->bytes.c_str()) : nullptr;
    case pdf::PdfKind::string: return pdf_new_string(c, v.as_string()->bytes.data(), v.as_string()->bytes.size());
    case pdf::PdfKind::array: return pdf_new_array(c, doc, static_cast<int>(std::min<size_t>(v.as_array()->size(), 1 << 16)));
    case pdf::PdfKind::dictionary:
    case pdf::PdfKind::stream:
      return pdf_new_dict(c, doc, static_cast<int>(std::min<size_t>(v.dict_or_stream_dict()->size(), 1 << 16)));
    case pdf::PdfKind::reference: {
      const pdf::ObjectRef* ref = v.as_ref();
      // Listed, not read: the object is read when MuPDF asks for it.
      if (!store.objects.listed(*ref) || ref->num > shown_table_limit) return nullptr;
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
      if (!holdable_name(entry.first)) continue;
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

// The documents shown through the model, for the wrappers below: MuPDF's
// calls carry its document, not ours. Each is served by one worker at a
// time; the lock is for the map.
std::mutex shown_mutex;
struct Shown {
  const pdf::ObjectStore* store = nullptr;
  // The objects MuPDF had built since objects_built_since last asked, so
  // that letting go of them (FPDF_DropUnheldObjects) visits what a window
  // of pages read, not every entry of the table: a search of 50,000 pages
  // among a million objects walked the million once a window. Past
  // kBuiltListed numbers the list is given up and the caller walks the
  // table, so a document never searched holds at most 256 KiB of them.
  std::vector<int> built;
  bool built_overflowed = false;
};
constexpr std::size_t kBuiltListed = 1 << 16;

std::unordered_map<pdf_document*, Shown>& shown_docs() {
  static auto* docs = new std::unordered_map<pdf_document*, Shown>;
  return *docs;
}

const pdf::ObjectStore* shown_store(pdf_document* doc) {
  std::lock_guard lock(shown_mutex);
  auto it = shown_docs().find(doc);
  return it == shown_docs().end() ? nullptr : it->second.store;
}

void note_built(pdf_document* doc, int num) {
  std::lock_guard lock(shown_mutex);
  auto it = shown_docs().find(doc);
  if (it == shown_docs().end() || it->second.built_overflowed) return;
  Shown& shown = it->second;
  if (shown.built.size() >= kBuiltListed) {
    shown.built_overflowed = true;
    std::vector<int>().swap(shown.built);
    return;
  }
  try {
    shown.built.push_back(num);
  } catch (...) {
    shown.built_overflowed = true;
  }
}

// ---------------------------------------------------------------- decrypted data

// An encrypted file's stream data left in the file is handed to MuPDF as a
// stream of its own, decrypted as MuPDF reads it: held whole (model and
// MuPDF's copy), a 100 MB AES-256 image took 334 MiB to draw, against
// 143 MiB for the same file read by MuPDF itself. MuPDF opens stream data
// at the offset an entry gives, through one call the link sends here
// (open_stream_data); these offsets, past any file, name the object instead.
constexpr int64_t decrypted_offsets = int64_t{1} << 62;

// As the file's own stream (document.cpp): 64 KiB read at a time, handed
// out 4 KiB at a time so that a stop is seen soon.
struct DecryptedData {
  std::shared_ptr<const pdf::ByteSource> source;
  // The document's file: a read that fails counts there, as a failed read
  // of the file does, so that nothing drawn from it is kept.
  FileSource* file = nullptr;
  std::uint64_t size = 0;
  std::uint64_t block_start = 0;
  size_t block_len = 0;
  unsigned char block[65536];
};

int decrypted_next(fz_context* c, fz_stream* stm, size_t) {
  auto* d = static_cast<DecryptedData*>(stm->state);
  if (work_stopped()) fz_throw(c, FZ_ERROR_ABORT, "work stopped");
  const auto pos = static_cast<std::uint64_t>(stm->pos);
  if (pos >= d->size) return EOF;
  if (pos < d->block_start || pos >= d->block_start + d->block_len) {
    const size_t n = static_cast<size_t>(std::min<std::uint64_t>(sizeof d->block, d->size - pos));
    d->block_len = 0;
    bool read = false;
    try {
      read = d->source->read(pos, std::span(d->block, n));
    } catch (...) {
    }
    if (!read) {
      d->file->read_failed = true;
      ++d->file->read_failures;
      fz_throw(c, FZ_ERROR_GENERIC, "file read failed");
    }
    d->block_start = pos;
    d->block_len = n;
  }
  const size_t at = static_cast<size_t>(pos - d->block_start);
  const size_t n = std::min<size_t>(4096, d->block_len - at);
  stm->rp = d->block + at;
  stm->wp = stm->rp + n;
  stm->pos = static_cast<int64_t>(pos + n);
  return *stm->rp++;
}

void decrypted_seek(fz_context*, fz_stream* stm, int64_t offset, int whence) {
  auto* d = static_cast<DecryptedData*>(stm->state);
  const auto size = static_cast<int64_t>(d->size);
  int64_t pos = offset;
  if (whence == SEEK_CUR) pos = stm->pos - (stm->wp - stm->rp) + offset;
  if (whence == SEEK_END) pos = size + offset;
  stm->pos = std::clamp<int64_t>(pos, 0, size);
  stm->rp = stm->wp = d->block;
}

void decrypted_drop(fz_context*, void* state) { delete static_cast<DecryptedData*>(state); }

// The object MuPDF asked for, built from the model's object of that number
// (the first generation: MuPDF keeps one per number). Call inside fz_try.
pdf_obj* build_shown(fz_context* c, pdf_document* doc, const pdf::ObjectStore& store, int num, int* gen,
                     int64_t* stm_ofs) {
  *stm_ofs = 0;
  auto it = store.objects.lower_bound(pdf::ObjectRef{static_cast<std::uint32_t>(num), 0});
  if (num <= 0 || it == store.objects.end() || it->first.num != static_cast<std::uint32_t>(num)) {
    *gen = 0;
    return PDF_NULL;
  }
  *gen = it->first.gen;
  pdf_obj* obj = shown_value(c, doc, store, it->second);
  if (!obj) return PDF_NULL;
  const pdf::PdfStream* s = it->second.as_stream();
  if (!s || !pdf_is_dict(c, obj)) return obj;
  fz_try(c) {
    pdf_dict_put_int(c, obj, PDF_NAME(Length), static_cast<int64_t>(s->data_size()));
    // An encrypted file's data is held decrypted (MuPDF has no key for it);
    // other data MuPDF reads where the model found it, as long as the model
    // found it. Data left in the file always has an offset (it follows
    // "stream"); MuPDF takes an offset of 0 for no stream.
    if (s->data_offset && !store.encryption) {
      *stm_ofs = static_cast<int64_t>(store.offset_base + *s->data_offset);
    } else if (s->held()) {
      pdf_xref_entry* x = pdf_get_xref_entry_no_null(c, doc, num);
      if (!x->stm_buf) {
        const pdf::ByteView data = s->bytes();
        x->stm_buf = fz_new_buffer_from_copied_data(c, data.data(), data.size());
      }
    } else if (s->source) {
      *stm_ofs = decrypted_offsets + num;
    }
  }
  fz_catch(c) {
    pdf_drop_obj(c, obj);
    fz_rethrow(c);
  }
  return obj;
}

void free_table(fz_context* c, pdf_xref_entry* entries, int n) {
  if (!entries) return;
  for (int i = 0; i < n; ++i) {
    pdf_drop_obj(c, entries[i].obj);
    fz_drop_buffer(c, entries[i].stm_buf);
  }
  fz_free(c, entries);
}

// A MuPDF document over `stm` that knows nothing of the file but the model's
// table: no object built yet, each entry naming its number as its offset.
// Null, with nothing made, when the table cannot be given.
pdf_document* new_shown_document(fz_context* c, fz_stream* stm, const pdf::ObjectStore& store) {
  const std::uint32_t highest = store.max_object_number();
  if (highest > shown_table_limit) return nullptr;
  const int n = static_cast<int>(highest + 1);
  pdf_document* doc = nullptr;
  pdf_xref_entry* entries = nullptr;
  pdf_obj* trailer = nullptr;
  fz_var(doc);
  fz_var(entries);
  fz_var(trailer);
  fz_try(c) {
    doc = pdf_create_document(c);
    entries = static_cast<pdf_xref_entry*>(fz_calloc(c, static_cast<size_t>(n), sizeof(pdf_xref_entry)));
    for (int i = 0; i < n; ++i) entries[i].type = 'f';
    // The objects the model lists; none is read until MuPDF asks for it.
    // (A cross-reference stream listed past the highest object is not one.)
    store.objects.for_each_listed([&](pdf::ObjectRef ref) {
      if (ref.num >= static_cast<std::uint32_t>(n)) return;
      pdf_xref_entry& e = entries[ref.num];
      if (e.type == 'n') return;
      e.type = 'n';
      e.num = static_cast<int>(ref.num);
      e.gen = ref.gen;
      e.ofs = ref.num;  // the key the parser's wrapper reads back
    });
    trailer = shown_value(c, doc, store, pdf::PdfValue(store.trailer));
    if (!pdf_is_dict(c, trailer)) fz_throw(c, FZ_ERROR_GENERIC, "no trailer");
    pdf_dict_del(c, trailer, PDF_NAME(Encrypt));
    pdf_dict_put_int(c, trailer, PDF_NAME(Size), n);
    pdf_replace_xref(c, doc, entries, n);
    entries = nullptr;  // MuPDF's now
    pdf_obj* old = doc->xref_sections[0].trailer;
    doc->xref_sections[0].trailer = trailer;
    trailer = nullptr;
    pdf_drop_obj(c, old);
    doc->file = fz_keep_stream(c, stm);
    fz_seek(c, stm, 0, SEEK_END);
    doc->file_size = fz_tell(c, stm);
    const std::string& v = store.version;
    if (v.size() >= 3 && v[1] == '.') doc->version = (v[0] - '0') * 10 + (v[2] - '0');
    // Nothing is to be repaired: the table is the model's.
    doc->repair_attempted = 1;
  }
  fz_catch(c) {
    free_table(c, entries, n);
    pdf_drop_obj(c, trailer);
    pdf_drop_document(c, doc);
    doc = nullptr;
  }
  return doc;
}

}  // namespace

ModelState* model_of(Document* d) { return read_model(d, true); }

bool open_through_model(Document* d, fz_stream* stm) {
  fz_context* c = ctx();
  ModelState* model = read_model(d, false);
  if (!model) return false;
  // Without a page for the model, or with numbers MuPDF cannot hold, the
  // file is shown as MuPDF reads it, and saves refuse.
  pdf_document* doc = model->plan.empty() ? nullptr : new_shown_document(c, stm, *model->store);
  if (!doc) {
    drop_model(d);
    d->model_failed = true;
    return false;
  }
  try {
    std::lock_guard lock(shown_mutex);
    shown_docs()[doc].store = model->store.get();
    d->shown = model->store;
  } catch (...) {
    pdf_drop_document(c, doc);
    drop_model(d);
    d->model_failed = true;
    return false;
  }
  d->pdf = doc;
  if (const auto& e = model->store->encryption) {
    d->crypt_revision = e->revision;
    d->crypt_permissions = e->permissions;
    d->owner = e->owner;
  } else {
    d->owner = true;
  }
  ensure_page_tree(d);
  // The pages saved are the pages shown; where MuPDF lists them otherwise
  // (its walk of the same objects), saves refuse and the caller is told.
  if (!lists_agree(d, model->plan)) {
    d->pages_read_otherwise = true;
    drop_model(d);
    d->model_failed = true;
  }
  return true;
}

void forget_shown(Document* d) {
  if (!d->pdf) return;
  std::lock_guard lock(shown_mutex);
  shown_docs().erase(d->pdf);
}

bool objects_built_since(pdf_document* doc, std::vector<int>& nums) {
  std::lock_guard lock(shown_mutex);
  auto it = shown_docs().find(doc);
  if (it == shown_docs().end()) return false;
  Shown& shown = it->second;
  const bool listed = !shown.built_overflowed;
  nums.swap(shown.built);
  shown.built.clear();
  shown.built_overflowed = false;
  return listed;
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

// The data of object `num` of the document shown over `file`, at a
// decrypted offset; null when it is not a document shown through the model.
fz_stream* open_decrypted(fz_context* c, fz_stream* file, int64_t num) {
  const pdf::ObjectStore* store = nullptr;
  {
    std::lock_guard lock(shown_mutex);
    for (const auto& [doc, shown] : shown_docs())
      if (doc->file == file) store = shown.store;
  }
  if (!store) return nullptr;
  const pdf::PdfStream* s = nullptr;
  try {
    auto it = store->objects.lower_bound(pdf::ObjectRef{static_cast<std::uint32_t>(num), 0});
    if (it != store->objects.end() && it->first.num == static_cast<std::uint32_t>(num)) s = it->second.as_stream();
  } catch (...) {
  }
  if (!s || s->held() || !s->source) fz_throw(c, FZ_ERROR_GENERIC, "no stream data");
  DecryptedData* data = new (std::nothrow) DecryptedData;
  if (!data) fz_throw(c, FZ_ERROR_MEMORY, "no memory for stream data");
  data->source = s->source;
  data->size = s->left_out;
  // Every document shown through the model reads its file through a
  // FileSource (open_source, document.cpp).
  data->file = static_cast<FileSource*>(file->state);
  fz_stream* stm = nullptr;
  fz_try(c) {
    // The state is dropped by the stream only once the stream is made.
    stm = fz_new_stream(c, data, decrypted_next, nullptr);
    stm->drop = decrypted_drop;
    stm->seek = decrypted_seek;
  }
  fz_catch(c) {
    delete data;
    fz_rethrow(c);
  }
  return stm;
}

}  // namespace vlpdf

// MuPDF parses an indirect object from the file in one place, for a table
// entry not yet loaded, and repairs its table in three; all are calls from
// its table's code into other parts of it, which the link sends here
// (--wrap). For a document shown through the model, the object is the
// model's (the entry's offset is its number, see new_shown_document) and a
// repair is refused; other documents go to MuPDF's own code.
using vl::pdf::ObjectStore;

extern "C" {
pdf_obj* __real_pdf_parse_ind_obj(fz_context*, pdf_document*, fz_stream*, int*, int*, int64_t*, int*);
void __real_pdf_repair_xref(fz_context*, pdf_document*);
void __real_pdf_repair_obj_stms(fz_context*, pdf_document*);
int __real_pdf_repair_obj(fz_context*, pdf_document*, pdf_lexbuf*, int64_t*, int*, pdf_obj**, pdf_obj**, pdf_obj**,
                          int64_t*, pdf_obj**);

fz_stream* __real_fz_open_endstream_filter(fz_context*, fz_stream*, uint64_t, int64_t);

// MuPDF opens a stream's data in the file here (pdf_open_raw_filter): at a
// decrypted offset (build_shown) the data is the model's, decrypted as read.
fz_stream* __wrap_fz_open_endstream_filter(fz_context* c, fz_stream* chain, uint64_t len, int64_t offset) {
  if (offset >= vlpdf::decrypted_offsets)
    if (fz_stream* stm = vlpdf::open_decrypted(c, chain, offset - vlpdf::decrypted_offsets)) return stm;
  return __real_fz_open_endstream_filter(c, chain, len, offset);
}

pdf_obj* __wrap_pdf_parse_ind_obj(fz_context* c, pdf_document* doc, fz_stream* f, int* num, int* gen,
                                  int64_t* stm_ofs, int* try_repair) {
  const ObjectStore* store = f == doc->file ? vlpdf::shown_store(doc) : nullptr;
  if (!store) return __real_pdf_parse_ind_obj(c, doc, f, num, gen, stm_ofs, try_repair);
  if (try_repair) *try_repair = 0;
  const int64_t key = fz_tell(c, f);
  if (key <= 0 || key > static_cast<int64_t>(vlpdf::shown_table_limit))
    fz_throw(c, FZ_ERROR_GENERIC, "no such object");
  int g = 0;
  int64_t at = 0;
  pdf_obj* obj = vlpdf::build_shown(c, doc, *store, static_cast<int>(key), &g, &at);
  vlpdf::note_built(doc, static_cast<int>(key));
  if (num) *num = static_cast<int>(key);
  if (gen) *gen = g;
  if (stm_ofs) *stm_ofs = at;
  return obj;
}

void __wrap_pdf_repair_xref(fz_context* c, pdf_document* doc) {
  if (vlpdf::shown_store(doc)) fz_throw(c, FZ_ERROR_GENERIC, "the table is the model's");
  __real_pdf_repair_xref(c, doc);
}

void __wrap_pdf_repair_obj_stms(fz_context* c, pdf_document* doc) {
  if (vlpdf::shown_store(doc)) fz_throw(c, FZ_ERROR_GENERIC, "the table is the model's");
  __real_pdf_repair_obj_stms(c, doc);
}

int __wrap_pdf_repair_obj(fz_context* c, pdf_document* doc, pdf_lexbuf* buf, int64_t* stmofsp, int* stmlenp,
                          pdf_obj** encrypt, pdf_obj** id, pdf_obj** page, int64_t* tmpofs, pdf_obj** root) {
  if (vlpdf::shown_store(doc)) fz_throw(c, FZ_ERROR_GENERIC, "the table is the model's");
  return __real_pdf_repair_obj(c, doc, buf, stmofsp, stmlenp, encrypt, id, page, tmpofs, root);
}
}
