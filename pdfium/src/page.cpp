// Page handles, their geometry and the mapping between page space and device
// pixels.
#include "pdfium/src/internal.hpp"
#include "pdfium/src/model.hpp"

#include <cmath>
#include <new>

using namespace vlpdf;

namespace vlpdf {

PageBoxes read_boxes(fz_context* c, pdf_obj* page_obj) {
  PageBoxes b;
  b.media = pdf_to_rect(c, pdf_dict_get_inheritable(c, page_obj, PDF_NAME(MediaBox)));
  b.crop = pdf_to_rect(c, pdf_dict_get_inheritable(c, page_obj, PDF_NAME(CropBox)));
  pdf_obj* user_unit = pdf_dict_get(c, page_obj, PDF_NAME(UserUnit));
  if (pdf_is_number(c, user_unit) && pdf_to_real(c, user_unit) > 0) b.unit = pdf_to_real(c, user_unit);
  b.rotate = pdf_to_int(c, pdf_dict_get_inheritable(c, page_obj, PDF_NAME(Rotate)));
  return b;
}

PageGeometry geometry_of_boxes(const PageBoxes& b) {
  // The page is its crop box within its media box. A crop box outside the
  // media box leaves nothing to show; the media box stands then, where
  // MuPDF alone would make up a page of one point.
  fz_rect media = b.media;
  if (fz_is_empty_rect(media)) media = fz_make_rect(0, 0, 612, 792);
  fz_rect box = media;
  if (!fz_is_empty_rect(b.crop)) {
    fz_rect both = fz_intersect_rect(media, b.crop);
    if (!fz_is_empty_rect(both)) box = both;
  }
  float unit = b.unit;
  int rotate = b.rotate % 360;
  if (rotate < 0) rotate += 360;
  rotate = ((rotate + 45) / 90 % 4) * 90;
  // User space to the shown page: y down, turned, origin at the top left.
  fz_matrix m = fz_pre_rotate(fz_scale(unit, -unit), static_cast<float>(-rotate));
  fz_rect shown = fz_transform_rect(box, m);
  m = fz_concat(m, fz_translate(-shown.x0, -shown.y0));
  return PageGeometry{m, shown.x1 - shown.x0, shown.y1 - shown.y0, fz_identity};
}

PageGeometry page_geometry(fz_context* c, pdf_obj* page_obj, bool for_drawing) {
  PageGeometry g = geometry_of_boxes(read_boxes(c, page_obj));
  // MuPDF draws a page in its own page space; `from_mupdf` takes that to
  // ours (the identity but for the crop box case above).
  if (for_drawing) {
    fz_rect mu_box;
    fz_matrix mu;
    pdf_page_obj_transform(c, page_obj, &mu_box, &mu);
    g.from_mupdf = fz_concat(fz_invert_matrix(mu), g.ctm);
  }
  return g;
}

fz_matrix shown_to_device(float width, float height, int size_x, int size_y, int rotate) {
  // The shown page normalised to the unit square, turned, then stretched over
  // the device box; worked out in double precision.
  double sx = static_cast<double>(size_x), sy = static_cast<double>(size_y);
  double w = width, h = height;
  switch (rotate & 3) {
    case 1: return fz_make_matrix(0, static_cast<float>(sy / w), static_cast<float>(-sx / h), 0,
                                  static_cast<float>(sx), 0);
    case 2: return fz_make_matrix(static_cast<float>(-sx / w), 0, 0, static_cast<float>(-sy / h),
                                  static_cast<float>(sx), static_cast<float>(sy));
    case 3: return fz_make_matrix(0, static_cast<float>(-sy / w), static_cast<float>(sx / h), 0,
                                  0, static_cast<float>(sy));
    default: return fz_make_matrix(static_cast<float>(sx / w), 0, 0, static_cast<float>(sy / h),
                                   0, 0);
  }
}

namespace {

pdf_page* load_page_at(fz_context* c, Document* d, int index) {
  pdf_obj* obj = nullptr;
  int before = 0;
  pdf_page* page = nullptr;
  fz_var(obj);
  fz_var(before);
  fz_var(page);
  // MuPDF finds the page through the stored tree.
  if (!settle_page_tree(d, false)) return nullptr;
  fz_try(c) {
    obj = page_obj_at(c, d, index);  // kept by the page list
    before = pdf_obj_refs(c, obj);
    page = pdf_load_page(c, d->pdf, index);
  }
  fz_catch(c) { page = nullptr; }
  // With the page list handed to MuPDF, its lookup of the page object
  // returns a reference of its own that the loaded page keeps again instead
  // of taking over (and that a failed load keeps too): give the extra back,
  // or the page dictionary outlives its document.
  if (d->maps_installed && obj) {
    const int expected = before + (page ? 1 : 0);
    for (int refs = pdf_obj_refs(c, obj); refs > expected; --refs) pdf_drop_obj(c, obj);
  }
  return page;
}

}  // namespace

pdf_page* loaded_page(Page* p) {
  if (p->page) return p->page;
  fz_context* c = ctx();
  int index = -1;
  fz_var(index);
  fz_try(c) {
    // The page may have moved since its handle was made.
    index = p->index;
    if (page_obj_at(c, p->doc, index) != p->obj) index = index_of_page(c, p->doc, p->obj);
  }
  fz_catch(c) { index = -1; }
  if (index >= 0) p->page = load_page_at(c, p->doc, index);
  return p->page;
}

const PageGeometry* geometry_of(Page* p) {
  if (p->geometry_state == 0) {
    fz_context* c = ctx();
    PageGeometry read{fz_identity, 0, 0, fz_identity};
    bool ok = false;
    fz_try(c) {
      read = page_geometry(c, p->obj, true);
      ok = read.width > 0 && read.height > 0;
    }
    fz_catch(c) { ok = false; }
    p->geometry_state = ok ? 1 : -1;
    p->geometry = read;
  }
  return p->geometry_state > 0 ? &p->geometry : nullptr;
}

void forget_geometry(Page* p) { p->geometry_state = 0; }

}  // namespace vlpdf

namespace {

void drop_lists(fz_context* c, Page* p) {
  for (auto& usage : p->lists)
    for (auto*& list : usage) {
      fz_drop_display_list(c, list);
      list = nullptr;
    }
}

void unturn_unit(int rotate, double x, double y, double* u, double* v) {
  switch (rotate & 3) {
    case 1: *u = y; *v = 1 - x; break;
    case 2: *u = 1 - x; *v = 1 - y; break;
    case 3: *u = 1 - y; *v = x; break;
    default: *u = x; *v = y; break;
  }
}

}  // namespace

FPDF_PAGE FPDF_LoadPage(FPDF_DOCUMENT document, int page_index) {
  Document* d = doc_of(document);
  if (!d || page_index < 0) return nullptr;
  fz_context* c = ctx();
  pdf_obj* obj = nullptr;
  fz_var(obj);
  fz_try(c) {
    if (page_index < page_count(d)) {
      obj = page_obj_at(c, d, page_index);
      if (!pdf_is_dict(c, obj)) obj = nullptr;
      pdf_keep_obj(c, obj);
    }
  }
  fz_catch(c) { obj = nullptr; }
  if (!obj) {
    set_last_error(FPDF_ERR_PAGE);
    return nullptr;
  }
  Page* p = new (std::nothrow) Page;
  if (!p) {
    pdf_drop_obj(c, obj);
    return nullptr;
  }
  p->doc = d;
  p->obj = obj;
  p->index = page_index;
  return reinterpret_cast<FPDF_PAGE>(p);
}

void FPDF_ClosePage(FPDF_PAGE page) {
  Page* p = page_of(page);
  if (!p) return;
  fz_context* c = ctx();
  drop_lists(c, p);
  fz_drop_page(c, reinterpret_cast<fz_page*>(p->page));
  pdf_drop_obj(c, p->obj);
  free_objects(p->objects);
  delete p;
}

float FPDF_GetPageWidthF(FPDF_PAGE page) {
  Page* p = page_of(page);
  const PageGeometry* g = p ? geometry_of(p) : nullptr;
  return g ? g->width : 0.0f;
}

float FPDF_GetPageHeightF(FPDF_PAGE page) {
  Page* p = page_of(page);
  const PageGeometry* g = p ? geometry_of(p) : nullptr;
  return g ? g->height : 0.0f;
}

int FPDFPage_GetRotation(FPDF_PAGE page) {
  Page* p = page_of(page);
  if (!p) return -1;
  fz_context* c = ctx();
  int r = 0;
  fz_try(c) {
    r = pdf_to_int(c, pdf_dict_get_inheritable(c, p->obj, PDF_NAME(Rotate)));
  }
  fz_catch(c) { return -1; }
  // Only multiples of 90 are meaningful; others snap to the nearest one,
  // as the page is laid out when drawn.
  r %= 360;
  if (r < 0) r += 360;
  return ((r + 45) / 90) & 3;
}

void FPDFPage_SetRotation(FPDF_PAGE page, int rotate) {
  Page* p = page_of(page);
  if (!p || rotate < 0 || rotate > 3) return;
  fz_context* c = ctx();
  // Imports queued from this document take the page as it was.
  if (p->doc) make_changes_waiting_on(p->doc);
  fz_try(c) { pdf_dict_put_int(c, p->obj, PDF_NAME(Rotate), rotate * 90); }
  fz_catch(c) {}
  // A save writes the rotation from the page list of the object model.
  if (ModelState* m = p->doc ? model_of(p->doc) : nullptr)
    if (p->index >= 0 && static_cast<size_t>(p->index) < m->plan.size()) m->plan[static_cast<size_t>(p->index)].rotate = rotate;
  // Cached drawings were laid out for the old rotation.
  forget_geometry(p);
  drop_lists(c, p);
  fz_drop_page(c, reinterpret_cast<fz_page*>(p->page));
  p->page = nullptr;
}

FPDF_BOOL FPDF_PageToDevice(FPDF_PAGE page, int start_x, int start_y, int size_x, int size_y,
                            int rotate, double page_x, double page_y, int* device_x,
                            int* device_y) {
  Page* p = page_of(page);
  const PageGeometry* g = p && device_x && device_y ? geometry_of(p) : nullptr;
  if (!g) return 0;
  return page_to_device(*g, start_x, start_y, size_x, size_y, rotate, page_x, page_y, device_x,
                        device_y);
}

FPDF_BOOL FPDF_DeviceToPage(FPDF_PAGE page, int start_x, int start_y, int size_x, int size_y,
                            int rotate, int device_x, int device_y, double* page_x,
                            double* page_y) {
  Page* p = page_of(page);
  const PageGeometry* gp =
      p && page_x && page_y && size_x != 0 && size_y != 0 ? geometry_of(p) : nullptr;
  if (!gp) return 0;
  const PageGeometry& g = *gp;
  double u, v;
  unturn_unit(rotate, static_cast<double>(device_x - start_x) / size_x,
              static_cast<double>(device_y - start_y) / size_y, &u, &v);
  double sx = u * g.width, sy = v * g.height;
  const fz_matrix& m = g.ctm;
  double det = static_cast<double>(m.a) * m.d - static_cast<double>(m.b) * m.c;
  if (det == 0) return 0;
  double tx = sx - m.e, ty = sy - m.f;
  *page_x = (tx * m.d - ty * m.c) / det;
  *page_y = (ty * m.a - tx * m.b) / det;
  return std::isfinite(*page_x) && std::isfinite(*page_y);
}
