// Reading a document's file into the object model, once, on the first
// structural change or save.
#include "pdfium/src/model.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>

namespace vlpdf {

namespace {

namespace pdf = vl::pdf;

// The file's bytes: from the caller's reader, in 1 MiB pieces, or from the
// caller's buffer (copied: the model may outlive the document). Failed
// reads count as the page reads count them. Not zeroed first: every byte is
// read over.
std::shared_ptr<std::uint8_t[]> file_bytes(Document* d, std::size_t& size) {
  if (d->memory) {
    size = d->memory_size;
    auto out = std::make_shared_for_overwrite<std::uint8_t[]>(size);
    std::copy(d->memory, d->memory + size, out.get());
    return out;
  }
  FileSource* src = d->source;
  if (!src || !src->access.m_GetBlock) return nullptr;
  size = src->access.m_FileLen;
  auto out = std::make_shared_for_overwrite<std::uint8_t[]>(size);
  for (unsigned long at = 0; at < size;) {
    const unsigned long n = std::min<unsigned long>(size - at, 1ul << 20);
    if (!src->access.m_GetBlock(src->access.m_Param, at, out.get() + at, n)) {
      src->read_failed = true;
      ++src->read_failures;
      return nullptr;
    }
    at += n;
  }
  return out;
}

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
  try {
    std::size_t size = 0;
    std::shared_ptr<std::uint8_t[]> bytes = file_bytes(d, size);
    if (!bytes) return nullptr;
    pdf::ParseOptions options;
    if (!d->password.empty()) options.password = d->password;
    // The store keeps its streams' data in the file's bytes.
    options.share_data_of = bytes;
    auto parsed = pdf::parse_document(pdf::ByteView(bytes.get(), size), options);
    if (!parsed) return nullptr;
    bytes.reset();
    options.share_data_of.reset();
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

// What MuPDF cannot read in a copy it is to show. Its lexer keeps at most a
// few hundred bytes of a number: a longer one (a 65,537-digit /Big in a page
// dictionary) splits into stray tokens and takes its whole object with it;
// such a number is shown as its value (0 when it does not fit a double).
// Its parser nests one exception frame per array or dictionary and runs out
// of them at about 250 levels (`mutool info` reads a page holding an array
// 245 deep, not one 250 deep): what lies deeper than 100 levels is shown as
// null. The model keeps both as written, so saves do too. A reference to
// no object of the model (`7 1 R` where object 7 has generation 0: MuPDF
// takes any generation) is shown as the null the model reads it as.
constexpr std::size_t shown_number_limit = 200;
constexpr int shown_depth_limit = 100;

void fit_for_mupdf(const pdf::ObjectStore& store, pdf::PdfValue& value) {
  struct Item {
    pdf::PdfValue* value;
    int depth;
  };
  std::vector<Item> todo{{&value, 0}};
  while (!todo.empty()) {
    const Item item = todo.back();
    todo.pop_back();
    pdf::PdfValue* v = item.value;
    const bool nests = v->as_array() || v->as_dict() || v->as_stream();
    if (const pdf::ObjectRef* ref = v->as_ref(); ref && !store.find(*ref)) {
      *v = pdf::PdfValue();
    } else if (const std::string* text = v->real_text(); text && text->size() > shown_number_limit) {
      *v = pdf::PdfValue::real(*v->as_real());
    } else if (nests && item.depth >= shown_depth_limit) {
      *v = pdf::PdfValue();
    } else if (pdf::PdfArray* a = v->as_array()) {
      for (pdf::PdfValue& entry : *a) todo.push_back({&entry, item.depth + 1});
    } else if (pdf::PdfDict* dict = v->dict_or_stream_dict()) {
      for (auto& entry : dict->entries()) todo.push_back({&entry.second, item.depth + 1});
    }
  }
}

// The bytes of `store` for MuPDF to show: fitted as above, every object on
// its own (one MuPDF cannot read must not take the other members of its
// object stream with it), encrypted again as the file was when it was.
std::unique_ptr<std::vector<unsigned char>> shown_bytes(pdf::ObjectStore copy, const std::string& password) {
  for (auto& entry : copy.objects) fit_for_mupdf(copy, entry.second);
  copy.xref_form = pdf::XrefForm::table;
  if (copy.encryption) {
    const pdf::ObjectStore::Encryption encryption = *copy.encryption;
    copy.encryption.reset();
    std::optional<std::string> pw;
    if (!password.empty()) pw = password;
    if (!pdf::encrypt_as_source(copy, encryption, copy.trailer.get("ID"), pw)) return nullptr;
  }
  auto written = pdf::write_document(copy);
  if (!written) return nullptr;
  return std::make_unique<std::vector<unsigned char>>(written->begin(), written->end());
}

// A MuPDF document over `bytes` (kept by the caller), authenticated with
// `password` when encrypted; null when it does not open.
pdf_document* open_shown(fz_context* c, const std::vector<unsigned char>& bytes, const std::string& password) {
  pdf_document* shown = nullptr;
  fz_stream* stm = nullptr;
  fz_var(shown);
  fz_var(stm);
  fz_try(c) {
    stm = fz_open_memory(c, bytes.data(), bytes.size());
    shown = pdf_open_document_with_stream(c, stm);
    if (shown->crypt && !authenticate(c, shown, password.c_str())) fz_throw(c, FZ_ERROR_GENERIC, "password");
  }
  fz_always(c) { fz_drop_stream(c, stm); }
  fz_catch(c) {
    pdf_drop_document(c, shown);
    return nullptr;
  }
  return shown;
}

// MuPDF's own reading of the document, swapped for one over `bytes` when
// that one shows the model's pages; false (and nothing changed) otherwise.
bool show_bytes(Document* d, std::unique_ptr<std::vector<unsigned char>> bytes, const std::vector<pdf::AssembledPage>& plan) {
  fz_context* c = ctx();
  pdf_document* shown = open_shown(c, *bytes, d->password);
  if (!shown) return false;
  pdf_document* const old = d->pdf;
  forget_page_tree(d);
  d->pdf = shown;
  ensure_page_tree(d);
  if (!lists_agree(d, plan)) {
    forget_page_tree(d);
    d->pdf = old;
    ensure_page_tree(d);
    pdf_drop_document(c, shown);
    return false;
  }
  // The caller's reader goes with the stream MuPDF kept; the model, read
  // already, needs it no more.
  pdf_drop_document(c, old);
  d->source = nullptr;
  d->shown = std::move(bytes);
  return true;
}

}  // namespace

ModelState* model_of(Document* d) { return read_model(d, true); }

void show_through_model(Document* d) {
  if (!d->pdf || d->model || d->model_failed) return;
  // Where the readers may part, known from what opening found without
  // reading more: no page, a kid MuPDF could not read or named with another
  // generation, a file MuPDF had to repair. A file without any of these
  // costs nothing here.
  if (page_count(d) > 0 && !d->pages_in_doubt && !d->pdf->repair_attempted) return;
  ModelState* model = read_model(d, false);
  if (!model) return;  // saves refuse
  if (lists_agree(d, model->plan)) {
    // Read again, when a change or a save needs it, rather than held.
    drop_model(d);
    return;
  }
  bool shown = false;
  // Without a page for the model, MuPDF's pages stand (and saves refuse).
  if (!model->plan.empty()) {
    try {
      auto bytes = shown_bytes(*model->store, d->password);
      shown = bytes && show_bytes(d, std::move(bytes), model->plan);
    } catch (...) {
    }
  }
  if (!shown) {
    drop_model(d);
    d->model_failed = true;
  }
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

}  // namespace vlpdf
