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

}  // namespace

ModelState* model_of(Document* d) {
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
    if (static_cast<int>(pages.size()) != page_count(d)) return nullptr;
    state->plan.reserve(pages.size());
    for (const pdf::ObjectRef page : pages) state->plan.push_back({state->store, page, -1});
    d->model = state.release();
    d->model_failed = false;
  } catch (...) {
    return nullptr;
  }
  return d->model;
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
