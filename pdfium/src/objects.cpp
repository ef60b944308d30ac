// Page objects as the page's content draws them: images (with and without
// their own colours), text, paths and shadings, each with the matrix it was
// drawn with in page space. Objects inside form XObjects are listed among
// the page's own objects with their full transformation, so form objects
// themselves never appear.
#include "pdfium/src/internal.hpp"

#include <algorithm>
#include <cmath>

using namespace vlpdf;

namespace {

constexpr size_t kMaxObjects = 2000000;

struct ObjectDevice {
  fz_device super;
  std::vector<PageObject>* out;
  fz_matrix to_page;  // from the shown page back to PDF user space
  bool overflow;
};

void add(fz_context* c, fz_device* dev, int type, fz_matrix m) {
  auto* d = reinterpret_cast<ObjectDevice*>(dev);
  if (d->out->size() >= kMaxObjects) return;
  fz_matrix pm = fz_concat(m, d->to_page);
  PageObject o;
  o.type = type;
  o.matrix = FS_MATRIX{pm.a, pm.b, pm.c, pm.d, pm.e, pm.f};
  try {
    d->out->push_back(o);
  } catch (...) {
    fz_throw(c, FZ_ERROR_MEMORY, "out of memory");
  }
}

void on_fill_path(fz_context* c, fz_device* d, const fz_path*, int, fz_matrix m, fz_colorspace*,
                  const float*, float, fz_color_params) { add(c, d, FPDF_PAGEOBJ_PATH, m); }
void on_stroke_path(fz_context* c, fz_device* d, const fz_path*, const fz_stroke_state*, fz_matrix m,
                    fz_colorspace*, const float*, float, fz_color_params) { add(c, d, FPDF_PAGEOBJ_PATH, m); }
void on_fill_text(fz_context* c, fz_device* d, const fz_text*, fz_matrix m, fz_colorspace*,
                  const float*, float, fz_color_params) { add(c, d, FPDF_PAGEOBJ_TEXT, m); }
void on_stroke_text(fz_context* c, fz_device* d, const fz_text*, const fz_stroke_state*, fz_matrix m,
                    fz_colorspace*, const float*, float, fz_color_params) { add(c, d, FPDF_PAGEOBJ_TEXT, m); }
void on_clip_text(fz_context* c, fz_device* d, const fz_text*, fz_matrix m, fz_rect) { add(c, d, FPDF_PAGEOBJ_TEXT, m); }
void on_ignore_text(fz_context* c, fz_device* d, const fz_text*, fz_matrix m) { add(c, d, FPDF_PAGEOBJ_TEXT, m); }
void on_fill_shade(fz_context* c, fz_device* d, fz_shade*, fz_matrix m, float, fz_color_params) {
  add(c, d, FPDF_PAGEOBJ_SHADING, m);
}
void on_fill_image(fz_context* c, fz_device* d, fz_image*, fz_matrix m, float, fz_color_params) {
  add(c, d, FPDF_PAGEOBJ_IMAGE, m);
}
void on_fill_image_mask(fz_context* c, fz_device* d, fz_image*, fz_matrix m, fz_colorspace*,
                        const float*, float, fz_color_params) { add(c, d, FPDF_PAGEOBJ_IMAGE, m); }

std::vector<PageObject>* objects_of(Page* p) {
  if (p->objects) return p->objects;
  auto* list = new (std::nothrow) std::vector<PageObject>;
  if (!list) return nullptr;
  pdf_page* page = loaded_page(p);
  fz_context* c = ctx();
  ObjectDevice* dev = nullptr;
  fz_var(dev);
  if (page) {
    fz_try(c) {
      PageGeometry g = page_geometry(c, p->obj);
      dev = static_cast<ObjectDevice*>(static_cast<void*>(fz_new_device_of_size(c, sizeof(ObjectDevice))));
      dev->out = list;
      dev->to_page = fz_invert_matrix(g.ctm);
      dev->super.fill_path = on_fill_path;
      dev->super.stroke_path = on_stroke_path;
      dev->super.fill_text = on_fill_text;
      dev->super.stroke_text = on_stroke_text;
      dev->super.clip_text = on_clip_text;
      dev->super.ignore_text = on_ignore_text;
      dev->super.fill_shade = on_fill_shade;
      dev->super.fill_image = on_fill_image;
      dev->super.fill_image_mask = on_fill_image_mask;
      pdf_run_page_contents(c, page, &dev->super, fz_identity, nullptr);
      fz_close_device(c, &dev->super);
    }
    fz_always(c) { fz_drop_device(c, reinterpret_cast<fz_device*>(dev)); }
    fz_catch(c) {
      // Keep what was found before a damaged part of the content.
    }
  }
  p->objects = list;
  return list;
}

PageObject* object_of(FPDF_PAGEOBJECT o) { return reinterpret_cast<PageObject*>(o); }

}  // namespace

int FPDFPage_CountObjects(FPDF_PAGE page) {
  Page* p = page_of(page);
  if (!p) return -1;
  auto* list = objects_of(p);
  return list ? static_cast<int>(list->size()) : -1;
}

FPDF_PAGEOBJECT FPDFPage_GetObject(FPDF_PAGE page, int index) {
  Page* p = page_of(page);
  if (!p || index < 0) return nullptr;
  auto* list = objects_of(p);
  if (!list || static_cast<size_t>(index) >= list->size()) return nullptr;
  return reinterpret_cast<FPDF_PAGEOBJECT>(&(*list)[index]);
}

int FPDFPageObj_GetType(FPDF_PAGEOBJECT page_object) {
  PageObject* o = object_of(page_object);
  return o ? o->type : FPDF_PAGEOBJ_UNKNOWN;
}

FPDF_BOOL FPDFPageObj_GetMatrix(FPDF_PAGEOBJECT page_object, FS_MATRIX* matrix) {
  PageObject* o = object_of(page_object);
  if (!o || !matrix) return 0;
  *matrix = o->matrix;
  return 1;
}

FPDF_BOOL FPDFPageObj_GetRotatedBounds(FPDF_PAGEOBJECT page_object, FS_QUADPOINTSF* quad) {
  PageObject* o = object_of(page_object);
  if (!o || !quad || o->type != FPDF_PAGEOBJ_IMAGE) return 0;
  const FS_MATRIX& m = o->matrix;
  // An image fills the unit square of its own space.
  quad->x1 = m.e;             quad->y1 = m.f;
  quad->x2 = m.a + m.e;       quad->y2 = m.b + m.f;
  quad->x3 = m.a + m.c + m.e; quad->y3 = m.b + m.d + m.f;
  quad->x4 = m.c + m.e;       quad->y4 = m.d + m.f;
  return 1;
}

FPDF_BOOL FPDFPageObj_GetBounds(FPDF_PAGEOBJECT page_object, float* left, float* bottom,
                                float* right, float* top) {
  FS_QUADPOINTSF q;
  if (!left || !bottom || !right || !top || !FPDFPageObj_GetRotatedBounds(page_object, &q)) return 0;
  *left = std::min({q.x1, q.x2, q.x3, q.x4});
  *right = std::max({q.x1, q.x2, q.x3, q.x4});
  *bottom = std::min({q.y1, q.y2, q.y3, q.y4});
  *top = std::max({q.y1, q.y2, q.y3, q.y4});
  return 1;
}

int FPDFFormObj_CountObjects(FPDF_PAGEOBJECT form_object) {
  PageObject* o = object_of(form_object);
  return o && o->type == FPDF_PAGEOBJ_FORM ? 0 : -1;
}

FPDF_PAGEOBJECT FPDFFormObj_GetObject(FPDF_PAGEOBJECT, unsigned long) { return nullptr; }
