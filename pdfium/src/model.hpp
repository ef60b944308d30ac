// The document as our object model reads it: the floor every structural
// change and every whole save of the library stands on. MuPDF shows pages;
// what is written comes from here, so names, numbers, strings and nesting
// are saved exactly as the file holds them.
#pragma once

#include <memory>
#include <vector>

#include "core/pdf/pdf.hpp"
#include "pdfium/src/internal.hpp"

namespace vlpdf {

struct ModelState {
  std::shared_ptr<const vl::pdf::ObjectStore> store;
  // The pages a save writes, in order: this document's own and those
  // imported from others (each holding its source's store).
  std::vector<vl::pdf::AssembledPage> plan;
};

// The document's model, read from its file (with the password it was opened
// with) on first use; null when the file does not read or its page list is
// not the one shown.
ModelState* model_of(Document* d);
// One reading: opens `d` (its source, memory and password set) as the model
// reads its file, giving MuPDF the model's table over `stm` (kept): each
// object is built from the model's when MuPDF first asks for it, stream data
// is read where the model found it, and MuPDF never reads the file's
// structure or repairs it. False when the model cannot read the file, finds
// no page, or numbers an object past what MuPDF can hold: the caller shows
// MuPDF's own reading, and saves refuse (d->model_failed).
bool open_through_model(Document* d, fz_stream* stm);
// The document closes: MuPDF's calls for it are MuPDF's own again.
void forget_shown(Document* d);
// The numbers of the objects MuPDF built from the model of the document
// shown as `doc` since the last call (a number again for each time it was
// built), swapped into `nums`. False, with `nums` not to be trusted, when
// the document is not shown through the model or more were built than the
// list keeps: the caller then looks at every entry.
bool objects_built_since(pdf_document* doc, std::vector<int>& nums);
// A model of a document made in memory: a catalog and no page.
ModelState* new_empty_model(Document* d);
void drop_model(Document* d);
// The document closes: its model goes, and its file may no longer be read
// by any store still holding streams of it (those read from a copy).
void close_model_source(Document* d);

}  // namespace vlpdf
