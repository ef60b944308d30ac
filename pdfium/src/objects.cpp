// Page objects read from the page's content stream: text, paths, images,
// shadings and form XObjects, each with its matrix in the space of the page
// or form that holds it, and the objects of every form inside it.
#include "pdfium/src/internal.hpp"

#include <algorithm>
#include <new>

using namespace vlpdf;

namespace {

// Bounds against crafted content: forms nested deeper than this are listed
// without their objects, and a page lists at most this many objects in all.
constexpr int kMaxFormDepth = 16;
constexpr size_t kMaxObjects = 2000000;

// One frame stands for one content stream being read: the page's, or a form's inside it. The
// matrix stack is never empty, since it starts with the identity and op_Q leaves the last entry.
struct Frame {
  std::vector<PageObject>* out;
  std::vector<fz_matrix> stack;  // q/Q; the back is the current matrix
};

// The processor must stay the first member, because walker_of casts MuPDF's pointer straight to
// this type. The frames belong to objects_of; the last one is the stream being read now.
struct Walker {
  pdf_processor super;
  pdf_document* doc;
  std::vector<Frame>* frames;
  size_t count;
  fz_cookie* cookie;
};

Walker* walker_of(pdf_processor* p) { return reinterpret_cast<Walker*>(p); }

// Appends to the list of the innermost frame. The pointer returned holds only until the next add
// to that list, which may move its elements; null means the object limit is reached.
PageObject* add(fz_context* c, pdf_processor* proc, int type, fz_matrix m) {
  Walker* w = walker_of(proc);
  if (w->count >= kMaxObjects || w->frames->empty()) return nullptr;
  PageObject o;
  o.type = type;
  o.matrix = FS_MATRIX{m.a, m.b, m.c, m.d, m.e, m.f};
  try {
    w->frames->back().out->push_back(o);
  } catch (...) {
    // A C++ exception must not pass through MuPDF's C frames, so it becomes a MuPDF error here.
    fz_throw(c, FZ_ERROR_MEMORY, "out of memory");
  }
  ++w->count;
  return &w->frames->back().out->back();
}

fz_matrix current(pdf_processor* proc) { return walker_of(proc)->frames->back().stack.back(); }

void op_q(fz_context* c, pdf_processor* proc) {
  auto& stack = walker_of(proc)->frames->back().stack;
  try {
    stack.push_back(stack.back());
  } catch (...) {
    fz_throw(c, FZ_ERROR_MEMORY, "out of memory");
  }
}

void op_Q(fz_context*, pdf_processor* proc) {
  auto& stack = walker_of(proc)->frames->back().stack;
  // An unmatched Q is ignored, so a form cannot pop its holder's state and current() has a matrix
  // to read.
  if (stack.size() > 1) stack.pop_back();
}

void op_cm(fz_context*, pdf_processor* proc, float a, float b, float cc, float d, float e, float f) {
  fz_matrix& m = walker_of(proc)->frames->back().stack.back();
  // The new matrix applies before the old one. With a current scale of 2, a cm that moves by (10,
  // 0) takes the origin to (20, 0).
  m = fz_concat(fz_make_matrix(a, b, cc, d, e, f), m);
}

// One object is listed for each painting operator, so a path ended without painting adds none.
void path(fz_context* c, pdf_processor* p) { add(c, p, FPDF_PAGEOBJ_PATH, current(p)); }
// Each show operator gives one object, a whole TJ array included. Its matrix is the one built by
// cm; the text matrix takes no part.
void text(fz_context* c, pdf_processor* p) { add(c, p, FPDF_PAGEOBJ_TEXT, current(p)); }
void op_TJ(fz_context* c, pdf_processor* p, pdf_obj*) { text(c, p); }
void op_Tj(fz_context* c, pdf_processor* p, char*, size_t) { text(c, p); }
void op_dquote(fz_context* c, pdf_processor* p, float, float, char*, size_t) { text(c, p); }
void op_BI(fz_context* c, pdf_processor* p, fz_image*, const char*) { add(c, p, FPDF_PAGEOBJ_IMAGE, current(p)); }
void op_sh(fz_context* c, pdf_processor* p, const char*, fz_shade*) { add(c, p, FPDF_PAGEOBJ_SHADING, current(p)); }
void op_Do_image(fz_context* c, pdf_processor* p, const char*, fz_image*) {
  add(c, p, FPDF_PAGEOBJ_IMAGE, current(p));
}

void op_Do_form(fz_context* c, pdf_processor* proc, const char*, pdf_obj* form, pdf_obj* page_resources) {
  Walker* w = walker_of(proc);
  // The form's own space maps into its holder through /Matrix, then the
  // holder's current matrix.
  fz_matrix m = fz_concat(pdf_dict_get_matrix(c, form, PDF_NAME(Matrix)), current(proc));
  PageObject* o = add(c, proc, FPDF_PAGEOBJ_FORM, m);
  // The page itself is one frame, so a form at level 16 is still read and one at level 17 is only
  // listed. The mark stops a form that draws itself; it is tested last so that no early return
  // leaves a form marked.
  if (!o || w->frames->size() > kMaxFormDepth || pdf_mark_obj(c, form)) return;
  auto* children = new (std::nothrow) std::vector<PageObject>;
  // Attached before reading, so that what is found before an error stays reachable and is freed
  // with the page. Nested objects go to the new list, so `o` does not move meanwhile.
  o->children = children;
  bool pushed = false;
  fz_var(pushed);
  fz_try(c) {
    if (!children) fz_throw(c, FZ_ERROR_MEMORY, "out of memory");
    try {
      // Starting from the identity gives the children matrices in the form's own space, not the
      // page's.
      w->frames->push_back(Frame{children, {fz_identity}});
    } catch (...) {
      fz_throw(c, FZ_ERROR_MEMORY, "out of memory");
    }
    pushed = true;
    pdf_obj* res = pdf_dict_get(c, form, PDF_NAME(Resources));
    pdf_process_contents(c, proc, w->doc, res ? res : page_resources, form, w->cookie);
  }
  fz_always(c) {
    // Without the flag, a failed push would remove the holder's frame instead.
    if (pushed) w->frames->pop_back();
    // Once unmarked, the same form can be drawn again and is then listed again with children of
    // its own.
    pdf_unmark_obj(c, form);
  }
  fz_catch(c) {
    // Keep the objects read before a damaged part of the form.
  }
}

Walker* new_walker(fz_context* c, pdf_document* doc, std::vector<Frame>* frames,
                   fz_cookie* cookie) {
  // The memory comes zeroed: the count starts at 0, and operators not set below stay null, which
  // the interpreter skips.
  auto* w = static_cast<Walker*>(pdf_new_processor(c, sizeof(Walker)));
  w->doc = doc;
  w->frames = frames;
  w->cookie = cookie;
  pdf_processor& p = w->super;
  p.op_q = op_q;
  p.op_Q = op_Q;
  p.op_cm = op_cm;
  p.op_S = p.op_s = p.op_F = p.op_f = p.op_fstar = p.op_B = p.op_Bstar = p.op_b = p.op_bstar = path;
  p.op_TJ = op_TJ;
  p.op_Tj = op_Tj;
  p.op_squote = op_Tj;
  p.op_dquote = op_dquote;
  p.op_BI = op_BI;
  p.op_sh = op_sh;
  p.op_Do_image = op_Do_image;
  p.op_Do_form = op_Do_form;
  return w;
}

// Reads the page once and keeps the list. Null means out of memory or a stopped read; neither is
// kept, so the next call starts afresh.
std::vector<PageObject>* objects_of(Page* p) {
  if (p->objects) return p->objects;
  auto* list = new (std::nothrow) std::vector<PageObject>;
  if (!list) return nullptr;
  std::vector<Frame> frames;
  try {
    // The base frame must exist before the first operator runs, as the handlers read the last
    // frame unchecked.
    frames.push_back(Frame{list, {fz_identity}});
  } catch (...) {
    delete list;
    return nullptr;
  }
  fz_context* c = ctx();
  fz_cookie cookie{};
  PageBudget budget;
  PauseWatch watch(work_pause(), &cookie);
  Walker* w = nullptr;
  fz_var(w);
  fz_try(c) {
    w = new_walker(c, p->doc->pdf, &frames, &cookie);
    pdf_obj* res = pdf_dict_get_inheritable(c, p->obj, PDF_NAME(Resources));
    pdf_obj* contents = pdf_dict_get(c, p->obj, PDF_NAME(Contents));
    pdf_process_contents(c, &w->super, p->doc->pdf, res, contents, &cookie);
    pdf_close_processor(c, &w->super);
  }
  fz_always(c) { pdf_drop_processor(c, reinterpret_cast<pdf_processor*>(w)); }
  fz_catch(c) {
    // Keep what was found before a damaged part of the content.
  }
  if (cookie.abort) {  // stopped by the caller: nothing is kept
    free_objects(list);
    return nullptr;
  }
  // The list does not grow after this, so handles pointing into it hold until the page is closed.
  p->objects = list;
  return list;
}

PageObject* object_of(FPDF_PAGEOBJECT o) { return reinterpret_cast<PageObject*>(o); }

}  // namespace

namespace vlpdf {

// The recursion goes no deeper than kMaxFormDepth allowed when the lists were built.
void free_objects(std::vector<PageObject>* list) {
  if (!list) return;
  for (auto& o : *list) free_objects(o.children);
  delete list;
}

}  // namespace vlpdf

// An empty page gives 0; -1 means there is no page or its objects could not be listed.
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
  // For a=200, d=100, e=50, f=20 and b=c=0 the corners are (50,20), (250,20), (250,120) and
  // (50,120).
  const FS_MATRIX& m = o->matrix;
  // An image fills the unit square of its own space.
  quad->x1 = m.e;             quad->y1 = m.f;
  quad->x2 = m.a + m.e;       quad->y2 = m.b + m.f;
  quad->x3 = m.a + m.c + m.e; quad->y3 = m.b + m.d + m.f;
  quad->x4 = m.c + m.e;       quad->y4 = m.d + m.f;
  return 1;
}

// Takes the extremes of the four corners, since a turned image can have any corner leftmost. With
// a=d=0, b=100, c=-200, e=300, f=50 it gives left 100, right 300, bottom 50, top 150. Like the
// corners, it answers for images only.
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

// A form listed without being read, because of depth or a loop, counts 0; -1 is kept for what is
// not a form.
int FPDFFormObj_CountObjects(FPDF_PAGEOBJECT form_object) {
  PageObject* o = object_of(form_object);
  if (!o || o->type != FPDF_PAGEOBJ_FORM) return -1;
  return o->children ? static_cast<int>(o->children->size()) : 0;
}

// The handle points into the form's own list and lives as long as the page's list does.
FPDF_PAGEOBJECT FPDFFormObj_GetObject(FPDF_PAGEOBJECT form_object, unsigned long index) {
  PageObject* o = object_of(form_object);
  if (!o || o->type != FPDF_PAGEOBJ_FORM || !o->children || index >= o->children->size()) return nullptr;
  return reinterpret_cast<FPDF_PAGEOBJECT>(&(*o->children)[index]);
}
