// Links, actions, destinations and the outline, read straight from the PDF
// objects. Handles are the objects themselves, borrowed from the document:
// they stay valid while the document is open.
#include "pdfium/src/internal.hpp"

#include <cstring>

using namespace vlpdf;

namespace {

// The pointer is only relabelled and no reference is taken, so callers have nothing to release. A
// null object becomes a null handle, which is how the getters below report that nothing was found.
template <typename H>
H handle(pdf_obj* o) { return reinterpret_cast<H>(o); }

// A destination as an explicit array: names and strings are looked up in
// the document's named destinations, dictionaries give their /D.
pdf_obj* resolve_dest(fz_context* c, pdf_document* doc, pdf_obj* dest) {
  // Each turn replaces the destination with what it points to, and the bound stops names and
  // dictionaries that lead back to each other. A name whose entry is a dictionary takes three
  // turns: look up the name, take /D, return the array. An array reached after three replacements
  // is still returned; a fourth replacement is never examined and gives null.
  for (int step = 0; step < 4 && dest; ++step) {
    if (pdf_is_array(c, dest)) return dest;
    if (pdf_is_name(c, dest) || pdf_is_string(c, dest))
      dest = pdf_lookup_dest(c, doc, dest);
    else if (pdf_is_dict(c, dest))
      dest = pdf_dict_get(c, dest, PDF_NAME(D));
    else
      return nullptr;
  }
  return nullptr;
}

// Wraps resolve_dest for callers that are not already inside fz_try, since the lookups can throw.
// A null destination skips the loop and comes back null.
pdf_obj* safe_resolve_dest(Document* d, pdf_obj* dest) {
  fz_context* c = ctx();
  pdf_obj* out = nullptr;
  // fz_try rests on setjmp, so a local changed inside it has no dependable value after a throw
  // unless fz_var keeps it out of a register.
  fz_var(out);
  fz_try(c) { out = resolve_dest(c, d->pdf, dest); }
  fz_catch(c) { out = nullptr; }
  return out;
}

// Must be called inside fz_try. A missing /S matches no name and falls through to unsupported.
unsigned long action_type(fz_context* c, pdf_obj* action) {
  pdf_obj* s = pdf_dict_get(c, action, PDF_NAME(S));
  if (pdf_name_eq(c, s, PDF_NAME(GoTo))) return PDFACTION_GOTO;
  if (pdf_name_eq(c, s, PDF_NAME(GoToR))) return PDFACTION_REMOTEGOTO;
  if (pdf_name_eq(c, s, PDF_NAME(URI))) return PDFACTION_URI;
  if (pdf_name_eq(c, s, PDF_NAME(Launch))) return PDFACTION_LAUNCH;
  if (pdf_is_name(c, s) && strcmp(pdf_to_name(c, s), "GoToE") == 0) return PDFACTION_EMBEDDEDGOTO;
  return PDFACTION_UNSUPPORTED;
}

unsigned long view_kind(fz_context* c, pdf_obj* name) {
  // The order is part of the result: position plus one is the PDFDEST_VIEW constant, so FitR at
  // index 4 gives 5, PDFDEST_VIEW_FITR. Reordering the table would silently change what callers
  // receive.
  static const char* const kinds[] = {"XYZ", "Fit", "FitH", "FitV", "FitR", "FitB", "FitBH", "FitBV"};
  if (!pdf_is_name(c, name)) return PDFDEST_VIEW_UNKNOWN_MODE;
  const char* n = pdf_to_name(c, name);
  for (unsigned long i = 0; i < 8; ++i)
    if (strcmp(n, kinds[i]) == 0) return i + 1;
  return PDFDEST_VIEW_UNKNOWN_MODE;
}

}  // namespace

// *start_pos is an index into /Annots, not a count of links. With annotations Text, Link, Link and
// a start of 0, the calls return entry 1 (start becomes 2), then entry 2 (start becomes 3), then 0
// with the start left as it was.
FPDF_BOOL FPDFLink_Enumerate(FPDF_PAGE page, int* start_pos, FPDF_LINK* link_annot) {
  Page* p = page_of(page);
  if (!p || !start_pos || !link_annot || *start_pos < 0) return 0;
  fz_context* c = ctx();
  FPDF_BOOL found = 0;
  fz_try(c) {
    pdf_obj* annots = pdf_dict_get(c, p->obj, PDF_NAME(Annots));
    int n = pdf_array_len(c, annots);
    for (int i = *start_pos; i < n; ++i) {
      pdf_obj* a = pdf_array_get(c, annots, i);
      if (pdf_is_dict(c, a) && pdf_name_eq(c, pdf_dict_get(c, a, PDF_NAME(Subtype)), PDF_NAME(Link))) {
        *link_annot = handle<FPDF_LINK>(a);
        *start_pos = i + 1;
        found = 1;
        // Leaves only the for loop. A return from inside fz_try would skip the unwinding of
        // MuPDF's exception stack, so the result is carried out in a local here and in the other
        // functions.
        break;
      }
    }
  }
  fz_catch(c) { found = 0; }
  return found;
}

FPDF_BOOL FPDFLink_GetAnnotRect(FPDF_LINK link_annot, FS_RECTF* rect) {
  if (!link_annot || !rect) return 0;
  fz_context* c = ctx();
  FPDF_BOOL ok = 0;
  fz_try(c) {
    pdf_obj* r = pdf_dict_get(c, obj_of(link_annot), PDF_NAME(Rect));
    if (pdf_array_len(c, r) == 4) {
      // pdf_to_rect orders the corners, so y0 is the smaller y, which is the bottom in PDF space
      // where y grows upwards.
      fz_rect box = pdf_to_rect(c, r);
      rect->left = box.x0;
      rect->bottom = box.y0;
      rect->right = box.x1;
      rect->top = box.y1;
      ok = 1;
    }
  }
  fz_catch(c) { ok = 0; }
  return ok;
}

// Needs only a dictionary with an /A entry, which is why FPDFBookmark_GetAction can pass its
// bookmark through here.
FPDF_ACTION FPDFLink_GetAction(FPDF_LINK link) {
  if (!link) return nullptr;
  fz_context* c = ctx();
  pdf_obj* a = nullptr;
  fz_var(a);
  fz_try(c) {
    a = pdf_dict_get(c, obj_of(link), PDF_NAME(A));
    if (!pdf_is_dict(c, a)) a = nullptr;
  }
  fz_catch(c) { a = nullptr; }
  return handle<FPDF_ACTION>(a);
}

FPDF_DEST FPDFLink_GetDest(FPDF_DOCUMENT document, FPDF_LINK link) {
  Document* d = doc_of(document);
  if (!d || !link) return nullptr;
  fz_context* c = ctx();
  pdf_obj* dest = nullptr;
  fz_var(dest);
  fz_try(c) {
    dest = resolve_dest(c, d->pdf, pdf_dict_get(c, obj_of(link), PDF_NAME(Dest)));
    // /Dest takes precedence; the action is consulted only when /Dest is absent or does not
    // resolve, and only if it is a GoTo within the document.
    if (!dest) {
      pdf_obj* a = pdf_dict_get(c, obj_of(link), PDF_NAME(A));
      if (pdf_is_dict(c, a) && action_type(c, a) == PDFACTION_GOTO)
        dest = resolve_dest(c, d->pdf, pdf_dict_get(c, a, PDF_NAME(D)));
    }
  }
  fz_catch(c) { dest = nullptr; }
  return handle<FPDF_DEST>(dest);
}

unsigned long FPDFAction_GetType(FPDF_ACTION action) {
  if (!action) return PDFACTION_UNSUPPORTED;
  fz_context* c = ctx();
  unsigned long t = PDFACTION_UNSUPPORTED;
  fz_try(c) { t = action_type(c, obj_of(action)); }
  fz_catch(c) { t = PDFACTION_UNSUPPORTED; }
  return t;
}

FPDF_DEST FPDFAction_GetDest(FPDF_DOCUMENT document, FPDF_ACTION action) {
  Document* d = doc_of(document);
  if (!d || !action) return nullptr;
  fz_context* c = ctx();
  pdf_obj* dest = nullptr;
  fz_var(dest);
  fz_try(c) {
    unsigned long t = action_type(c, obj_of(action));
    if (t == PDFACTION_GOTO || t == PDFACTION_REMOTEGOTO)
      dest = resolve_dest(c, d->pdf, pdf_dict_get(c, obj_of(action), PDF_NAME(D)));
  }
  fz_catch(c) { dest = nullptr; }
  return handle<FPDF_DEST>(dest);
}

// Returns the size needed including the closing zero, whether or not anything was copied, so a
// first call with a null buffer gives the size to allocate. A 12-byte URI returns 13, and a buffer
// of 12 is left untouched. Zero means there is no URI to give.
unsigned long FPDFAction_GetURIPath(FPDF_DOCUMENT document, FPDF_ACTION action, void* buffer,
                                    unsigned long buflen) {
  if (!document || !action) return 0;
  fz_context* c = ctx();
  unsigned long need = 0;
  fz_try(c) {
    pdf_obj* a = obj_of(action);
    pdf_obj* uri = pdf_dict_get(c, a, PDF_NAME(URI));
    if (action_type(c, a) == PDFACTION_URI && pdf_is_string(c, uri)) {
      size_t len = pdf_to_str_len(c, uri);
      need = static_cast<unsigned long>(len + 1);
      if (buffer && buflen >= need) {
        memcpy(buffer, pdf_to_str_buf(c, uri), len);
        static_cast<char*>(buffer)[len] = 0;
      }
    }
  }
  fz_catch(c) { need = 0; }
  return need;
}

int FPDFDest_GetDestPageIndex(FPDF_DOCUMENT document, FPDF_DEST dest) {
  Document* d = doc_of(document);
  if (!d || !dest) return -1;
  fz_context* c = ctx();
  int index = -1;
  fz_try(c) {
    pdf_obj* target = pdf_array_get(c, obj_of(dest), 0);
    // The first element may be a zero-based page number or the page's own dictionary. In a
    // document of 5 pages, the numbers 5 and -3 both end as -1.
    if (pdf_is_int(c, target)) {
      index = pdf_to_int(c, target);
    } else if (pdf_is_dict(c, target)) {
      index = index_of_page(c, d, target);
    }
    if (index >= page_count(d)) index = -1;
  }
  fz_catch(c) { index = -1; }
  return index < 0 ? -1 : index;
}

unsigned long FPDFDest_GetView(FPDF_DEST dest, unsigned long* pNumParams, FS_FLOAT* pParams) {
  if (pNumParams) *pNumParams = 0;
  if (!dest) return PDFDEST_VIEW_UNKNOWN_MODE;
  fz_context* c = ctx();
  unsigned long kind = PDFDEST_VIEW_UNKNOWN_MODE;
  fz_try(c) {
    pdf_obj* arr = obj_of(dest);
    kind = view_kind(c, pdf_array_get(c, arr, 1));
    // The array holds the page, the view name, then the parameters: five elements give 3, and a
    // lone page gives -1, raised to 0 below. The cap of 4 is the count FitR uses, so pParams needs
    // room for four values.
    int n = pdf_array_len(c, arr) - 2;
    if (n < 0) n = 0;
    if (n > 4) n = 4;
    // A fit to a width or height whose coordinate is null keeps the current
    // position; it has no usable parameter.
    bool one_coordinate = kind == PDFDEST_VIEW_FITH || kind == PDFDEST_VIEW_FITBH ||
                          kind == PDFDEST_VIEW_FITV || kind == PDFDEST_VIEW_FITBV;
    if (one_coordinate && n >= 1 && pdf_is_null(c, pdf_array_get(c, arr, 2))) n = 0;
    if (pNumParams) *pNumParams = static_cast<unsigned long>(n);
    // A null among the XYZ parameters is written as 0 here; FPDFDest_GetLocationInPage tells the
    // two apart through its flags.
    for (int i = 0; i < n && pParams; ++i) pParams[i] = pdf_to_real(c, pdf_array_get(c, arr, 2 + i));
  }
  fz_catch(c) {
    kind = PDFDEST_VIEW_UNKNOWN_MODE;
    if (pNumParams) *pNumParams = 0;
  }
  return kind;
}

FPDF_BOOL FPDFDest_GetLocationInPage(FPDF_DEST dest, FPDF_BOOL* hasXVal, FPDF_BOOL* hasYVal,
                                     FPDF_BOOL* hasZoomVal, FS_FLOAT* x, FS_FLOAT* y,
                                     FS_FLOAT* zoom) {
  if (!dest || !hasXVal || !hasYVal || !hasZoomVal || !x || !y || !zoom) return 0;
  fz_context* c = ctx();
  FPDF_BOOL ok = 0;
  fz_try(c) {
    pdf_obj* arr = obj_of(dest);
    // Only XYZ carries a position with a zoom; for other views the function returns 0 and leaves
    // the outputs unwritten. A null or missing coordinate clears its flag and reads as 0, while a
    // zoom written as 0 is reported as present.
    if (view_kind(c, pdf_array_get(c, arr, 1)) == PDFDEST_VIEW_XYZ) {
      pdf_obj* vx = pdf_array_get(c, arr, 2);
      pdf_obj* vy = pdf_array_get(c, arr, 3);
      pdf_obj* vz = pdf_array_get(c, arr, 4);
      *hasXVal = pdf_is_number(c, vx);
      *hasYVal = pdf_is_number(c, vy);
      *hasZoomVal = pdf_is_number(c, vz);
      *x = *hasXVal ? pdf_to_real(c, vx) : 0;
      *y = *hasYVal ? pdf_to_real(c, vy) : 0;
      *zoom = *hasZoomVal ? pdf_to_real(c, vz) : 0;
      ok = 1;
    }
  }
  fz_catch(c) { ok = 0; }
  return ok;
}

// A null bookmark stands for the root of the outline, so a walk starts with null and then
// alternates with FPDFBookmark_GetNextSibling.
FPDF_BOOKMARK FPDFBookmark_GetFirstChild(FPDF_DOCUMENT document, FPDF_BOOKMARK bookmark) {
  Document* d = doc_of(document);
  if (!d) return nullptr;
  fz_context* c = ctx();
  pdf_obj* child = nullptr;
  fz_var(child);
  fz_try(c) {
    pdf_obj* parent = bookmark ? obj_of(bookmark)
                               : pdf_dict_getp(c, pdf_trailer(c, d->pdf), "Root/Outlines");
    child = pdf_dict_get(c, parent, PDF_NAME(First));
    if (!pdf_is_dict(c, child)) child = nullptr;
  }
  fz_catch(c) { child = nullptr; }
  return handle<FPDF_BOOKMARK>(child);
}

FPDF_BOOKMARK FPDFBookmark_GetNextSibling(FPDF_DOCUMENT document, FPDF_BOOKMARK bookmark) {
  if (!document || !bookmark) return nullptr;
  fz_context* c = ctx();
  pdf_obj* next = nullptr;
  fz_var(next);
  // Both sides of the comparison below are resolved because /Next is usually an indirect
  // reference, whose pointer differs from that of the dictionary it leads to.
  fz_try(c) {
    next = pdf_dict_get(c, obj_of(bookmark), PDF_NAME(Next));
    // An entry that names itself as its successor would never end a walk.
    if (!pdf_is_dict(c, next) ||
        pdf_resolve_indirect(c, next) == pdf_resolve_indirect(c, obj_of(bookmark)))
      next = nullptr;
  }
  fz_catch(c) { next = nullptr; }
  return handle<FPDF_BOOKMARK>(next);
}

unsigned long FPDFBookmark_GetTitle(FPDF_BOOKMARK bookmark, void* buffer, unsigned long buflen) {
  if (!bookmark) return 0;
  fz_context* c = ctx();
  const char* title = "";
  fz_var(title);
  fz_try(c) {
    pdf_obj* t = pdf_dict_get(c, obj_of(bookmark), PDF_NAME(Title));
    if (pdf_is_string(c, t)) title = pdf_to_text_string(c, t);
  }
  fz_catch(c) { title = ""; }
  // The conversion stays outside fz_try, since a C++ exception leaving that block would skip
  // MuPDF's unwinding; it is caught here so that none crosses the C interface. A missing title is
  // converted as empty text.
  try {
    return put_utf16(title, buffer, buflen);
  } catch (...) {
    return 0;
  }
}

FPDF_DEST FPDFBookmark_GetDest(FPDF_DOCUMENT document, FPDF_BOOKMARK bookmark) {
  Document* d = doc_of(document);
  if (!d || !bookmark) return nullptr;
  fz_context* c = ctx();
  pdf_obj* raw = nullptr;
  fz_var(raw);
  // Only /Dest is read; a bookmark that carries an action instead gives null here and is followed
  // through FPDFBookmark_GetAction and FPDFAction_GetDest.
  fz_try(c) { raw = pdf_dict_get(c, obj_of(bookmark), PDF_NAME(Dest)); }
  fz_catch(c) { raw = nullptr; }
  return handle<FPDF_DEST>(safe_resolve_dest(d, raw));
}

FPDF_ACTION FPDFBookmark_GetAction(FPDF_BOOKMARK bookmark) {
  return FPDFLink_GetAction(reinterpret_cast<FPDF_LINK>(bookmark));
}
