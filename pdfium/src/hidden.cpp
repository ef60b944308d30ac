// Counting hidden content: the copy a whole save would write is assembled
// from the object model as FPDF_SaveAsCopyFinished assembles it, and counted
// with the tests its cleaning uses; nothing is written. Counting the written
// copy wrote the whole file into memory and parsed it again (a 200 MiB file
// held about three copies of its data at once).
#include "pdfium/src/internal.hpp"
#include "pdfium/src/model.hpp"
#include "core/pdf/hidden.hpp"

#include <map>
#include <memory>
#include <vector>

using namespace vlpdf;

namespace {

namespace pdf = vl::pdf;

bool owns_stream_data(const pdf::ObjectStore& store) {
  // A store read lazily holds its streams' data in its file, but for an
  // encrypted file's (decrypted as read): nothing need be read to know.
  if (store.objects.lazy()) return store.encryption.has_value();
  for (const auto& [ref, value] : store.objects)
    if (const pdf::PdfStream* stream = value.as_stream(); stream && !stream->data.empty()) return true;
  return false;
}

// The store with each stream's own data seen in place: the streams of an
// encrypted file are held decrypted in the model, and assembling copies
// every object it keeps, so the count would otherwise hold the document's
// stream data twice. A store whose data is already a view of its file is
// used as it is.
std::shared_ptr<const pdf::ObjectStore> viewed(const std::shared_ptr<const pdf::ObjectStore>& store) {
  if (!owns_stream_data(*store)) return store;
  auto view = std::make_shared<pdf::ObjectStore>();
  view->version = store->version;
  view->header_comment = store->header_comment;
  view->trailer = store->trailer;
  view->startxref = store->startxref;
  view->offset_base = store->offset_base;
  view->xref_form = store->xref_form;
  view->recovered = store->recovered;
  view->repairs = store->repairs;
  view->ends_cleanly = store->ends_cleanly;
  view->encryption = store->encryption;
  for (const auto& [ref, value] : store->objects) {
    const pdf::PdfStream* stream = value.as_stream();
    if (!stream || stream->data.empty()) {
      view->objects.emplace_hint(view->objects.end(), ref, value);
      continue;
    }
    pdf::PdfStream seen;
    seen.dict = stream->dict;
    seen.data_offset = stream->data_offset;
    seen.may_compress = stream->may_compress;
    seen.left_out = stream->left_out;
    seen.shared_owner = store;
    seen.shared_data = pdf::ByteView(stream->data);
    view->objects.emplace_hint(view->objects.end(), ref, pdf::PdfValue(std::move(seen)));
  }
  return view;
}

}  // namespace

FPDF_BOOL FPDF_CountHiddenContent(FPDF_DOCUMENT document, FPDF_HIDDEN_COUNTS* counts) {
  Document* d = doc_of(document);
  if (!d || !counts || counts->version != 1) return 0;
  // Stops, as a save does, soon after the caller's pause says so.
  fz_cookie cookie{};
  PauseWatch watch(work_pause(), &cookie);
  ModelState* model = model_of(d);
  if (!model || work_stopped()) return 0;
  try {
    // One view per source store; a page's source is told from the base by
    // its address, so the base's pages name the base's view.
    std::map<const pdf::ObjectStore*, std::shared_ptr<const pdf::ObjectStore>> views;
    const std::shared_ptr<const pdf::ObjectStore> base = viewed(model->store);
    views.emplace(model->store.get(), base);
    std::vector<pdf::AssembledPage> plan = model->plan;
    for (pdf::AssembledPage& page : plan) {
      if (!page.source) continue;
      auto& view = views[page.source.get()];
      if (!view) view = viewed(page.source);
      page.source = view;
    }
    if (work_stopped()) return 0;
    // Counted whatever a page draws that does not read: the cleaning asked
    // for is offered, and its save says which page stands in the way.
    auto assembled = pdf::assemble_pages(*base, plan, [] { return work_stopped(); }, false);
    if (!assembled || work_stopped()) return 0;
    const pdf::HiddenCounts found = pdf::count_hidden_content(*assembled);
    counts->info_entries = found.info_entries;
    counts->xmp_streams = found.xmp_streams;
    counts->private_data = found.private_data;
    counts->scripts = found.scripts;
    counts->auto_actions = found.auto_actions;
    counts->attachments = found.attachments;
  } catch (...) {
    return 0;
  }
  return 1;
}
