// Shared state of libpdfium.so: the calling thread's MuPDF context, the
// records behind the opaque FPDF_ handles, and the page geometry every part
// uses.
//
// MuPDF reports failures by longjmp (fz_try/fz_catch). Every exported
// function catches them itself and answers with its documented failure
// value; nothing of MuPDF's error handling crosses the C interface. Code
// inside an fz_try block keeps C++ objects with destructors outside the
// block (a longjmp would skip their destructors).
#pragma once

#include "pdfium/fpdf_api.h"

extern "C" {
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
}

#include <unordered_map>
#include <vector>

namespace vlpdf {

// The calling thread's context (a clone of one base context, sharing its
// caches); null only when MuPDF cannot start.
fz_context* ctx();
void set_last_error(unsigned long code);

struct Document;

// One open file behind a document: either the caller's reader or a memory
// buffer. `read_failed` tells a load failure caused by the reader apart from
// a damaged file.
struct FileSource {
  FPDF_FILEACCESS access{};
  bool read_failed = false;
  unsigned char buf[65536];
};

struct Document {
  pdf_document* pdf = nullptr;
  FileSource* source = nullptr;  // owned by the stream MuPDF keeps
  bool owner = false;            // opened with the owner password
  // Page dictionaries by index and back, read from the page tree on first
  // need; dropped whenever the page tree changes.
  std::vector<pdf_obj*> page_objs;
  std::unordered_map<pdf_obj*, int> page_index;
  bool tree_loaded = false;
  bool tree_failed = false;
  bool has_form_env = false;     // a form-fill environment is open
};

struct Page {
  Document* doc = nullptr;
  pdf_obj* obj = nullptr;        // the page dictionary (kept)
  int index = -1;                // page number when loaded
  pdf_page* page = nullptr;      // loaded on first use
  // Display lists by usage (0 view, 1 print), one each for the page's
  // content, its annotations and its form fields.
  fz_display_list* lists[2][3] = {};
  int renders = 0;               // renders so far; the first draws directly
  std::vector<struct PageObject>* objects = nullptr;
};

struct PageObject {
  int type = FPDF_PAGEOBJ_UNKNOWN;
  FS_MATRIX matrix{1, 0, 0, 1, 0, 0};
  std::vector<PageObject>* children = nullptr;  // a form's objects
};

// Frees a page's object list with every form's objects in it.
void free_objects(std::vector<PageObject>* list);

struct Bitmap {
  int width = 0;
  int height = 0;
  int stride = 0;
  int format = FPDFBitmap_BGRA;
  unsigned char* buffer = nullptr;
  bool owned = false;
};

struct FormHandle {
  Document* doc = nullptr;
};

// Geometry of a page: `ctm` maps PDF user space to the page as shown (origin
// top-left, y down, points, /Rotate applied); width and height are its size.
struct PageGeometry {
  fz_matrix ctm;
  float width;
  float height;
};

// Reads the geometry from the page dictionary without loading the page.
// Throws through fz_throw on a broken object; call inside fz_try.
PageGeometry page_geometry(fz_context* c, pdf_obj* page_obj);

// The matrix from the shown page (top-left origin, points) to device pixels
// of the box (0, 0, size_x, size_y) turned by `rotate` quarter turns
// clockwise.
fz_matrix shown_to_device(float width, float height, int size_x, int size_y, int rotate);

// Loads the pdf_page of a page handle on first use; null on failure.
pdf_page* loaded_page(Page* p);

// The page-tree cache: ensure_page_tree reads it (false when the tree
// cannot be read in full); forget_page_tree drops it before the tree changes.
bool ensure_page_tree(Document* d);
void forget_page_tree(Document* d);
// The page dictionary of an index, borrowed; throws when there is none.
pdf_obj* page_obj_at(fz_context* c, Document* d, int index, bool use_cache);
// The index of a page dictionary, or -1.
int index_of_page(fz_context* c, Document* d, pdf_obj* page);

// UTF-8 to UTF-16LE with a terminating NUL, copied to the buffer only when it
// fits; returns the bytes needed.
unsigned long put_utf16(const char* utf8, void* buffer, unsigned long buflen);

inline Document* doc_of(FPDF_DOCUMENT d) { return reinterpret_cast<Document*>(d); }
inline Page* page_of(FPDF_PAGE p) { return reinterpret_cast<Page*>(p); }
inline Bitmap* bitmap_of(FPDF_BITMAP b) { return reinterpret_cast<Bitmap*>(b); }
inline pdf_obj* obj_of(const void* h) { return const_cast<pdf_obj*>(reinterpret_cast<const pdf_obj*>(h)); }

}  // namespace vlpdf

