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
// One reading: where MuPDF and the model may read the file otherwise, MuPDF
// is given the model's table (every object as the model reads it, stream
// data where the model found it in the file), so what is shown, what a
// check judges and what a save writes are the same objects. Called once,
// after opening; it reads the model only where the open found a sign of
// trouble (no page, a kid MuPDF could not read or named with a generation,
// a repair), so a sound file costs nothing. Where the model finds no page,
// or the table cannot be given, MuPDF's own reading stands and saves
// refuse.
void show_through_model(Document* d);
// A model of a document made in memory: a catalog and no page.
ModelState* new_empty_model(Document* d);
void drop_model(Document* d);
// The document closes: its model goes, and its file may no longer be read
// by any store still holding streams of it (those read from a copy).
void close_model_source(Document* d);

}  // namespace vlpdf
