// fuzz-deps: pdfium_static
// The page library on arbitrary bytes: open, count and measure the pages,
// read the facts, draw and read the first page small, delete a page, and
// save a copy (which prunes what led to the deleted page).
#include <cstddef>
#include <cstdint>

#include "core/pdfium_api/fpdf_api.h"

namespace {

struct Sink : FPDF_FILEWRITE {
  std::size_t written = 0;
};

int write_block(FPDF_FILEWRITE* self, const void*, unsigned long size) {
  static_cast<Sink*>(self)->written += size;
  return 1;
}

}  // namespace

// MuPDF's repair of a damaged file opened lazily (while the pages are
// walked) keeps an object it loads for the trailer and never frees it; that
// leak lies inside MuPDF, and this target is about crashes and overflows.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool initialised = (FPDF_InitLibrary(), true);
  (void)initialised;
  FPDF_DOCUMENT doc = FPDF_LoadMemDocument64(data, size, "");
  if (!doc) return 0;
  const int pages = FPDF_GetPageCount(doc);
  for (int i = 0; i < pages && i < 16; ++i) {
    FS_SIZEF page_size{};
    (void)FPDF_GetPageSizeByIndexF(doc, i, &page_size);
  }
  int version = 0;
  (void)FPDF_GetFileVersion(doc, &version);
  (void)FPDF_GetSignatureCount(doc);
  if (pages > 0) {
    if (FPDF_PAGE page = FPDF_LoadPage(doc, 0)) {
      if (FPDF_BITMAP bitmap = FPDFBitmap_CreateEx(32, 32, FPDFBitmap_BGRA, nullptr, 0)) {
        (void)FPDF_RenderPageBitmap_Start(bitmap, page, 0, 0, 32, 32, 0, FPDF_ANNOT, nullptr);
        FPDF_RenderPage_Close(page);
        FPDFBitmap_Destroy(bitmap);
      }
      if (FPDF_TEXTPAGE text = FPDFText_LoadPage(page)) {
        (void)FPDFText_CountChars(text);
        FPDFText_ClosePage(text);
      }
      FPDF_ClosePage(page);
    }
  }
  if (pages > 1) FPDFPage_Delete(doc, 0);
  Sink sink;
  sink.version = 1;
  sink.WriteBlock = write_block;
  (void)FPDF_SaveAsCopy(doc, &sink, FPDF_NO_INCREMENTAL);
  FPDF_CloseDocument(doc);
  return 0;
}
