// Reading a document's file into the object model, once, on the first
// structural change or save.
#include "pdfium/src/model.hpp"

#include <algorithm>
#include <new>

namespace vlpdf {

namespace {

namespace pdf = vl::pdf;

// The file's bytes: from the caller's reader, in 1 MiB pieces, or from the
// caller's buffer. Failed reads count as the page reads count them.
bool file_bytes(Document* d, pdf::Bytes& out) {
  if (d->memory) {
    out.assign(d->memory, d->memory + d->memory_size);
    return true;
  }
  FileSource* src = d->source;
  if (!src || !src->access.m_GetBlock) return false;
  const unsigned long size = src->access.m_FileLen;
  out.resize(size);
  for (unsigned long at = 0; at < size;) {
    const unsigned long n = std::min<unsigned long>(size - at, 1ul << 20);
    if (!src->access.m_GetBlock(src->access.m_Param, at, out.data() + at, n)) {
      src->read_failed = true;
      ++src->read_failures;
      return false;
    }
    at += n;
  }
  return true;
}

// The model read from the file; with `same_pages`, only when its page list
// has as many pages as the one shown.
ModelState* read_model(Document* d, bool same_pages) {
  if (d->model) return d->model;
  if (d->model_failed) return nullptr;
  d->model_failed = true;
  try {
    pdf::Bytes bytes;
    if (!file_bytes(d, bytes)) return nullptr;
    pdf::ParseOptions options;
    if (!d->password.empty()) options.password = d->password;
    auto parsed = pdf::parse_document(bytes, options);
    if (!parsed) return nullptr;
    bytes = {};
    auto state = std::make_unique<ModelState>();
    state->store = std::make_shared<const pdf::ObjectStore>(std::move(*parsed));
    const std::vector<pdf::ObjectRef> pages = state->store->page_list();
    // The pages saved are the pages shown.
    if (same_pages && static_cast<int>(pages.size()) != page_count(d)) return nullptr;
    state->plan.reserve(pages.size());
    for (const pdf::ObjectRef page : pages) state->plan.push_back({state->store, page, -1});
    d->model = state.release();
    d->model_failed = false;
  } catch (...) {
    return nullptr;
  }
  return d->model;
}

// MuPDF's lexer keeps at most a few hundred bytes of a number; a longer one
// (a 65,537-digit /Big in a page dictionary) splits into stray tokens and
// takes its whole object with it. The copy MuPDF shows holds such a number
// as its value (0 when it does not fit a double); the model keeps the text.
constexpr std::size_t shown_number_limit = 200;

void shorten_numbers(pdf::PdfValue& value) {
  std::vector<pdf::PdfValue*> todo{&value};
  while (!todo.empty()) {
    pdf::PdfValue* v = todo.back();
    todo.pop_back();
    if (const std::string* text = v->real_text(); text && text->size() > shown_number_limit) {
      *v = pdf::PdfValue::real(*v->as_real());
    } else if (pdf::PdfArray* a = v->as_array()) {
      for (pdf::PdfValue& item : *a) todo.push_back(&item);
    } else if (pdf::PdfDict* dict = v->as_dict()) {
      for (auto& entry : dict->entries()) todo.push_back(&entry.second);
    } else if (pdf::PdfStream* stream = v->as_stream()) {
      for (auto& entry : stream->dict.entries()) todo.push_back(&entry.second);
    }
  }
}

// MuPDF's own reading of the document, swapped for one over `bytes` when
// that one shows `pages` pages; false (and nothing changed) otherwise.
bool show_bytes(Document* d, std::unique_ptr<std::vector<unsigned char>> bytes, int pages) {
  fz_context* c = ctx();
  pdf_document* shown = nullptr;
  fz_stream* stm = nullptr;
  fz_var(shown);
  fz_var(stm);
  fz_try(c) {
    stm = fz_open_memory(c, bytes->data(), bytes->size());
    shown = pdf_open_document_with_stream(c, stm);
  }
  fz_always(c) { fz_drop_stream(c, stm); }
  fz_catch(c) { return false; }
  pdf_document* const old = d->pdf;
  forget_page_tree(d);
  d->pdf = shown;
  ensure_page_tree(d);
  if (page_count(d) != pages) {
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
  if (!d->pdf || d->pdf->crypt || page_count(d) > 0 || d->model) return;
  ModelState* model = read_model(d, false);
  if (!model) return;
  const int pages = static_cast<int>(model->plan.size());
  if (pages == 0) return;  // no page for either: the model stands
  bool shown = false;
  try {
    pdf::ObjectStore copy = *model->store;
    for (auto& entry : copy.objects) shorten_numbers(entry.second);
    // Every object on its own: one MuPDF cannot read must not take the
    // other members of its object stream with it.
    copy.xref_form = pdf::XrefForm::table;
    auto written = pdf::write_document(copy);
    if (written)
      shown = show_bytes(d, std::make_unique<std::vector<unsigned char>>(written->begin(), written->end()), pages);
  } catch (...) {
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
