// What a page's annotation list holds as the library loads it. The signature
// check draws only the pages that hold annotations when it judges a change
// of the form's defaults: the form is read for nothing else a page draws.
#include "pdfium/src/internal.hpp"

using namespace vlpdf;

int FPDFPage_GetAnnotCount(FPDF_PAGE page) {
  Page* p = page_of(page);
  if (!p) return -1;
  fz_context* c = ctx();
  if (!c) return -1;
  pdf_page* loaded = loaded_page(p);
  if (!loaded) return -1;
  int count = 0;
  fz_try(c) {
    for (pdf_annot* a = pdf_first_annot(c, loaded); a; a = pdf_next_annot(c, a)) ++count;
    for (pdf_annot* w = pdf_first_widget(c, loaded); w; w = pdf_next_widget(c, w)) ++count;
  }
  fz_catch(c) { return -1; }
  return count;
}
