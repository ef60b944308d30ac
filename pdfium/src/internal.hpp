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

#include "core/pdfium_api/fpdf_api.h"

extern "C" {
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
}

#include <cmath>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace vl::pdf {
class ObjectStore;
}

namespace vlpdf {

// The calling thread's context (a clone of one base context, sharing its
// caches); null only when MuPDF cannot start.
fz_context* ctx();
void set_last_error(unsigned long code);
// The work context the calling thread uses (FPDF_UseWorkContext), or null.
fz_context* work_context();
// What the calling thread's allocations through MuPDF hold now.
size_t thread_held_bytes();
// Lets go of what font_faces.cpp keeps for a work context, as it is dropped.
void drop_kept_faces(fz_context* work);
// Asks for 2 MiB pages, where the system gives them on request, for those
// wholly inside a fresh block of 2 MiB or more: a page fault each instead
// of one each 4 KiB.
void ask_huge_pages(void* block, size_t size);

// What MuPDF may take for page work (a render, a text page, its objects),
// for all threads together: a page built to exhaust memory took 2.4 GB and
// minutes; over the budget MuPDF's allocations fail (after it has emptied its
// caches), the work stops and reports failure, and the document stays
// usable. The work holding more than its share is the one that fails; work
// under its share never fails for what the others hold. MuPDF builds a
// content operand whole (one `TJ` array of 200 MB took 1.4-1.6 GB before
// its cancel), so the budget is what bounds it: 384 MiB keeps page work within 512 MB of the process and
// still holds a 600 dpi A3 colour scan decoded (210 MB). Or the MiB given in
// VL_PDFIUM_PAGE_MEMORY_MIB (for machines with little memory, and tests).
constexpr size_t kPageMemoryBudget = size_t{384} << 20;
size_t page_memory_budget();

// Makes the calling thread's work page work while it lives (nested ones
// join the outermost); `refused` tells whether an allocation of it was
// turned down for the budget meanwhile.
class PageBudget {
 public:
  PageBudget();
  ~PageBudget();
  PageBudget(const PageBudget&) = delete;
  PageBudget& operator=(const PageBudget&) = delete;
  bool refused() const;
};

// Bytes page work keeps outside MuPDF's allocator (a text page's
// characters, built from MuPDF's text while that is still held), counted
// as the thread's own as MuPDF's blocks are: against the page budget while
// the work runs, and in what the library holds until they are given back.
// Uncounted, the characters read from a text page the budget had already
// stopped were held beside it: the text of forms drawing forms grew the
// process by 560 MiB while the budget counted 384.
class OutsideBytes {
 public:
  OutsideBytes() = default;
  ~OutsideBytes();
  OutsideBytes(const OutsideBytes&) = delete;
  OutsideBytes& operator=(const OutsideBytes&) = delete;
  // Counts `total` bytes held from now on; false where the page budget
  // turns down what that adds (the work is then refused, as for a block
  // MuPDF asked for).
  bool hold(size_t total);

 private:
  void* owner_ = nullptr;
  size_t held_ = 0;
};

// The content tokens a token-limited work (PauseWatch) has run. MuPDF counts
// the tokens of the stream it runs in the cookie's progress, from 0 again at
// every stream: at each form, each time the form is drawn, so a page that
// draws a form drawing the next eight times, twelve levels deep, never
// reached the bound and ran without end. The count follows every content
// run of the work instead (the link sends MuPDF's runs to library.cpp with
// `--wrap`): the tokens of each stream the cookie counted are added here as
// another begins or ends, and the streams MuPDF runs without a cookie (a
// tiling pattern's cell, a Type 3 glyph's procedure, a form inside one) are
// counted token by token as they are read, as is each replay of a recorded
// glyph.
struct ContentCount {
  fz_cookie* cookie = nullptr;
  int limit = 0;
  // The tokens of the streams run before the one the cookie now counts;
  // the watcher reads it beside the cookie's progress (atomic builtins).
  int64_t before = 0;
  int uncounted_runs = 0;  // runs without a cookie under way, counted as read
  // A replay of the render's own recording under way: the cookie counts
  // what it replays, which was counted as it was recorded (atomic builtins).
  int replaying = 0;
  int over = 0;            // the limit stopped the work (atomic builtins)
};

// Asks `pause` every few milliseconds, from a thread of the library's own,
// whether to stop; sets the cookie's abort flag when it says so. Once it is
// set, the calling thread's allocations fail too, except while it holds one
// of MuPDF's locks: MuPDF looks at the flag between operations only, and
// builds one operation (an array of millions of values outside a text
// object) whole, so a stopped page would run on until that operation was
// built; a failed allocation ends it at once. With a `token_limit`, the
// work is stopped the same way once the content it ran, every form and
// pattern each time it ran included, holds more tokens than that, pause or
// none; `over_token_limit` then tells that stop from a pause's, and is
// true too for work that ended past the limit before the watcher looked.
class PauseWatch {
 public:
  PauseWatch(IFSDK_PAUSE* pause, fz_cookie* cookie, int token_limit = 0);
  ~PauseWatch();
  PauseWatch(const PauseWatch&) = delete;
  PauseWatch& operator=(const PauseWatch&) = delete;
  bool over_token_limit() const;

 private:
  IFSDK_PAUSE* pause_;
  fz_cookie* cookie_;
  int* saved_abort_;
  ContentCount* saved_count_;
  bool watched_ = false;
  ContentCount count_;
};

// The content tokens (operands and operators) a page's text or drawing runs
// before it gives up on the page, those of its forms, patterns, annotation
// appearances and Type 3 glyphs each time they run included (ContentCount):
// one bound, so that a page either draws and has its text, or is refused
// both. The memory budget cannot stop content
// that keeps nothing: a page of 2 GiB of lines (835 million tokens) held a
// worker for its text 13 s alone and two minutes beside other work, and its
// render for as long as it was left running. The largest page at hand (the
// two manuals in /usr/share/doc, the test data and the fuzz corpora: 189,224
// pages drawn) reads 5,352 tokens; 2^26 is 12,500 times that (170 MB of
// such lines). Text reaches it in 3.6 s on an 8-core machine under a load of
// 18. A render's time per token depends on what each operation paints: at
// 800 pixels a side, on one core of that machine under a load of 4-8, lines
// a pixel long drew 4.4 million tokens a second (the bound in 15 s; 2 GiB of
// them, unbounded, drew for four minutes), lines across the page 7,700 (the
// bound in two and a half hours), so the bound frees the worker from
// content that is cheap to paint and leaves content dear to paint to its
// cancel.
constexpr int kPageContentTokens = 1 << 26;
// What starting a content run (a page's content, a form, a pattern's cell,
// a glyph's procedure) counts for beside its tokens: opening the stream, its
// resources, its clip and graphics state. Forms of eight `Do` each, twelve
// levels deep, took 4 us a run for text (a flat page's line, 46 ns a token)
// and 6.4 us to draw (195 ns): counted by their tokens alone, such a page
// reached the bound in 5.0 times the flat page's time for text and 1.9 for
// a render. At 32, what a run costs to draw, it ends in the flat page's time
// for text (1.03 x) and 0.43 x for a render, and a scatter plot of 600,000
// marker forms (each a circle of 62 tokens, placed by 9) is drawn, in
// 0.43-0.46 x mutool's time; at 128 it was refused. The memory such runs
// build (the text of forms drawing forms passes the page budget before the
// bound) is the page budget's to stop, and is counted whole (OutsideBytes,
// and each work at its peak).
constexpr int kContentRunTokens = 32;

// The bound the page work is given: kPageContentTokens, or the lower figure
// in VL_PDFIUM_CONTENT_TOKENS (for tests, which reach it in milliseconds).
int page_content_tokens();

// Whether the calling thread's watched work (PauseWatch) was told to stop.
bool work_stopped();

// The calling thread's pause given to FPDF_SetWorkPause; null when none.
IFSDK_PAUSE* work_pause();

struct Document;
struct ModelState;
class ModelSource;

// One open file behind a document: either the caller's reader or a memory
// buffer. `read_failed` tells a load failure caused by the reader apart from
// a damaged file.
struct FileSource {
  FPDF_FILEACCESS access{};
  const void* memory = nullptr;  // the caller's buffer, for a document opened over one
  bool read_failed = false;
  unsigned long read_failures = 0;  // every failed read since the open
  // The block in `buf` and where it came from: a seek that lands inside it
  // reuses it. Throwing it away on every seek read a 5.7 MB file of 20,000
  // pages 20,017 times over (1.3 GB copied) while it was opened.
  int64_t buf_start = -1;
  size_t buf_len = 0;
  unsigned char buf[65536];
};

// What a page's size is worked out from: its boxes, rotation and unit, each
// its own or inherited, as MuPDF converts them (an absent box is MuPDF's
// empty rectangle).
struct PageBoxes {
  fz_rect media;
  fz_rect crop;
  float unit = 1;
  int rotate = 0;
};

// One entry of the page list.
struct PageSlot {
  pdf_obj* obj = nullptr;  // the page dictionary, kept once loaded
  int num = 0;             // its object number; 0 for one written inline
  // Made for a kid that names no page (see ensure_page_tree): the model's
  // list holds the kid there, and a save writes the same blank page.
  bool blank = false;
  // Boxes read from the file's bytes at open, for a page not loaded yet.
  bool has_boxes = false;
  PageBoxes boxes;
};

// MuPDF's half of a structural change already made on the object model's
// page list (model.hpp), waiting to be made on MuPDF's document: a whole
// save writes from the model alone, so a merge that is saved and never
// shown never grafts into MuPDF (its graft was a fifth of a 2,000-page
// merge's CPU and of its page faults).
struct QueuedChange {
  enum class Kind { import_pages, move_pages, delete_page };
  Kind kind = Kind::delete_page;
  Document* from = nullptr;  // import: the source, which stays open until made
  std::vector<int> pages;    // import: the source's pages; move: the order
  int at = 0;                // import, move: where they go; delete: the page
};

struct Document {
  pdf_document* pdf = nullptr;
  FileSource* source = nullptr;  // owned by the stream MuPDF keeps
  bool owner = false;            // opened with the owner password
  // The pages that can be reached from the page tree, each once; read when
  // the document opens, dropped whenever the tree changes. MuPDF is handed
  // the same list (its page maps and page count), so it never trusts the
  // file's /Count or walks the tree per page.
  std::vector<PageSlot> pages;
  std::vector<int> index_by_num;                     // object number -> index, -1
  std::unordered_map<pdf_obj*, int> index_by_obj;    // pages written inline
  bool tree_loaded = false;
  bool maps_installed = false;
  // The tree as stored agrees with the list: every node's /Count true, no
  // page listed twice, nothing skipped. A save writes an irregular tree anew.
  bool tree_regular = true;
  // The walk met something the object model may read otherwise: a kid MuPDF
  // could not read (or found no dictionary in), or a reference with a
  // generation other than 0 (MuPDF takes any generation, the model only the
  // one named). Such a file's page list is compared with the model's at open.
  bool pages_in_doubt = false;
  // Pages deleted from the list but still in the stored tree: deletions
  // change only the list, and the tree is written once, when it is needed.
  bool kids_stale = false;
  bool indexes_stale = false;
  bool has_form_env = false;     // a form-fill environment is open
  // What the object model needs to read the file again (model.hpp): the
  // password it was opened with and, for a document over the caller's
  // buffer, that buffer.
  std::string password;
  const unsigned char* memory = nullptr;
  size_t memory_size = 0;
  ModelState* model = nullptr;   // read on the first structural change or save
  // The file as the model reads it; stores read from it hold it too.
  std::shared_ptr<ModelSource> model_source;
  bool model_failed = false;
  // Why the model refused a file it found encrypted (FPDF_ERR_PASSWORD,
  // FPDF_ERR_SECURITY, FPDF_ERR_FORMAT for an encryption dictionary that
  // does not read), 0 for none: MuPDF's own reading may then miss the
  // /Encrypt the model read, and the file is not opened as plain.
  unsigned long model_encryption_refusal = 0;
  // Why the last whole save refused (FPDF_GetSaveRefusal); empty when it
  // did not, or failed otherwise. The page that stands in the way, -1 for
  // none.
  std::string save_refusal;
  int save_refusal_page = -1;
  // Every page that refusal names, as runs of first and last page
  // (FPDF_GetSaveRefusalPages), how many pages in all, and whether the
  // save goes through with them left out.
  std::vector<std::pair<int, int>> save_refusal_runs;
  unsigned long save_refusal_named = 0;
  bool save_refusal_others_save = false;
  // The model's objects MuPDF is given (model.hpp), while the document is
  // open; null where MuPDF shows its own reading of the file.
  std::shared_ptr<const vl::pdf::ObjectStore> shown;
  // MuPDF's walk of the model's page tree listed other pages than the
  // model's when the file was opened (FPDF_IsShownAsRead).
  bool pages_read_otherwise = false;
  // The security handler of a file shown through the model (MuPDF holds no
  // key for it: the model decrypts): its revision, -1 for none, and /P.
  int crypt_revision = -1;
  int32_t crypt_permissions = 0;
  // Changes made on the model only, in order; made on MuPDF's document before
  // anything reads its pages (ensure_page_tree), before a source of theirs
  // changes or closes. The page count meanwhile is the model's.
  std::vector<QueuedChange> queued;
  // Documents with queued imports from this one.
  std::vector<Document*> waiting;
  // Fonts (by their dictionary's number) FPDF_DropUnheldObjects last took
  // out of the store, in order, and those the window after loaded again,
  // which it leaves there from then on.
  std::vector<int> fonts_let_go;
  std::vector<bool> fonts_kept;
  // Objects FPDF_DropUnheldObjects found held by something else when it
  // last looked (by number), to be looked at again when it next does.
  std::vector<int> objects_held_over;
};

// Geometry of a page: `ctm` maps PDF user space to the page as shown (origin
// top-left, y down, points, /Rotate applied); width and height are its size.
struct PageGeometry {
  fz_matrix ctm;
  float width;
  float height;
  fz_matrix from_mupdf;  // MuPDF's page space (what it draws in) to ours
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
  // The last progressive render's arguments, for FPDF_RenderPage_Continue.
  FPDF_BITMAP pending_bitmap = nullptr;
  int pending_args[6] = {};
  // The page's geometry, read once: text maps every character through it,
  // and reading the inherited boxes and rotation again for each of them was
  // 45 % of the page text.
  int geometry_state = 0;        // 0 not read, 1 read, -1 unreadable
  PageGeometry geometry{fz_identity, 0, 0, fz_identity};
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


// Reads the boxes from the page dictionary and its parents. Throws through
// fz_throw on a broken object; call inside fz_try.
PageBoxes read_boxes(fz_context* c, pdf_obj* page_obj);

// The geometry of a page with these boxes (`from_mupdf` left the identity).
PageGeometry geometry_of_boxes(const PageBoxes& boxes);

// Reads the geometry from the page dictionary without loading the page;
// `from_mupdf` only when asked for drawing. Throws through fz_throw on a
// broken object; call inside fz_try.
PageGeometry page_geometry(fz_context* c, pdf_obj* page_obj, bool for_drawing = false);

// The matrix from the shown page (top-left origin, points) to device pixels
// of the box (0, 0, size_x, size_y) turned by `rotate` quarter turns
// clockwise.
fz_matrix shown_to_device(float width, float height, int size_x, int size_y, int rotate);

// Device position of the unit-square point (u, v) of the shown page.
inline void turn_unit(int rotate, double u, double v, double* x, double* y) {
  switch (rotate & 3) {
    case 1: *x = 1 - v; *y = u; break;
    case 2: *x = 1 - u; *y = 1 - v; break;
    case 3: *x = v; *y = 1 - u; break;
    default: *x = u; *y = v; break;
  }
}

// std::lround for |x| < 2^52, without the call to libm (half the cost of
// mapping a point when it was called), and without branches: a character's
// corner lands on either side of a half at random, and the branches were
// 208,000 mispredictions in mapping the boxes of 100 pages (cachegrind).
inline long round_half_away(double x) {
  long t = static_cast<long>(x);  // towards zero
  double rest = x - static_cast<double>(t);  // exact
  return t + static_cast<long>(rest >= 0.5) - static_cast<long>(rest <= -0.5);
}

// FPDF_PageToDevice of a page with geometry `g`: false where it answers 0.
// Inline: the page text maps two corners of every character through it, and
// the call was 4.4 % of that work. The turn is a parameter of the template
// so that a loop over many points makes the choice once.
template <int kTurn>
inline bool page_to_device_turned(const PageGeometry& g, int start_x, int start_y, int size_x, int size_y,
                                  double page_x, double page_y, int* device_x, int* device_y) {
  const fz_matrix& m = g.ctm;
  double sx = page_x * m.a + page_y * m.c + m.e;
  double sy = page_x * m.b + page_y * m.d + m.f;
  double x, y;
  turn_unit(kTurn, sx / g.width, sy / g.height, &x, &y);
  double dx = start_x + x * size_x;
  double dy = start_y + y * size_y;
  if (!std::isfinite(dx) || !std::isfinite(dy) || std::fabs(dx) > 2e9 || std::fabs(dy) > 2e9)
    return false;
  *device_x = static_cast<int>(round_half_away(dx));
  *device_y = static_cast<int>(round_half_away(dy));
  return true;
}

inline bool page_to_device(const PageGeometry& g, int start_x, int start_y, int size_x, int size_y,
                           int rotate, double page_x, double page_y, int* device_x, int* device_y) {
  switch (rotate & 3) {
    case 1: return page_to_device_turned<1>(g, start_x, start_y, size_x, size_y, page_x, page_y, device_x, device_y);
    case 2: return page_to_device_turned<2>(g, start_x, start_y, size_x, size_y, page_x, page_y, device_x, device_y);
    case 3: return page_to_device_turned<3>(g, start_x, start_y, size_x, size_y, page_x, page_y, device_x, device_y);
    default: return page_to_device_turned<0>(g, start_x, start_y, size_x, size_y, page_x, page_y, device_x, device_y);
  }
}

// The geometry of a page handle, read on first use; null when the page has
// no usable size.
const PageGeometry* geometry_of(Page* p);
// Forgets it (the rotation changed).
void forget_geometry(Page* p);

// Loads the pdf_page of a page handle on first use; null on failure.
pdf_page* loaded_page(Page* p);

// The page list: ensure_page_tree reads it (the pages that can be reached,
// whatever the tree's counts say); forget_page_tree drops it before the tree
// changes.
void ensure_page_tree(Document* d);
void forget_page_tree(Document* d);
int page_count(Document* d);
// Deletes one page from the list only (no walk of the tree, no recount);
// the stored tree follows at settle_page_tree.
void remove_page_from_list(Document* d, int index);
// Writes the list as the stored tree when deletions left the tree behind
// it, or, with `rewrite_irregular`, when the stored tree lies (a wrong
// /Count, a page listed twice). False when it could not be written.
bool settle_page_tree(Document* d, bool rewrite_irregular);
// Makes the queued changes of `d` on MuPDF's document (ensure_page_tree
// calls it). A change that cannot be made leaves MuPDF's pages other than
// the model's: the model is dropped and saves refuse, as for a file the two
// read otherwise.
void make_queued_changes(Document* d);
// Makes the queued changes of every document waiting on `d`: before `d`
// changes its pages or closes.
void make_changes_waiting_on(Document* d);
// Forgets the queued changes of a document that is closing.
void drop_queued_changes(Document* d);
// Copies the inheritable attributes a page gets from its ancestors onto the
// page itself, so that it can move to another node. Throws through
// fz_throw; call inside fz_try.
void push_down_inherited(fz_context* c, pdf_obj* page);
// Gives an object number that names both a cross-reference stream and, by
// that stream's own rows, a member of an object stream to the member.
void follow_own_rows_of_xref_streams(fz_context* c, pdf_document* doc);
// The page dictionary of an index, borrowed, loaded on first use; throws
// when there is none.
pdf_obj* page_obj_at(fz_context* c, Document* d, int index);
// The boxes of an index: from the page list while the page is not loaded,
// else from its dictionary (which edits such as a new rotation change).
// Throws when there is no such page.
PageBoxes page_boxes_at(fz_context* c, Document* d, int index);
// The index of a page dictionary, or -1.
int index_of_page(fz_context* c, Document* d, pdf_obj* page);

// Checks a password against an encrypted document as a load does: MuPDF's
// check, then an empty owner password of an AES-256 file. MuPDF's bits (1 user,
// 2 owner, 4 owner for the empty password); 0 when refused.
int authenticate(fz_context* c, pdf_document* pdf, const char* password);

// UTF-8 to UTF-16LE with a terminating NUL, copied to the buffer only when it
// fits; returns the bytes needed.
unsigned long put_utf16(const char* utf8, void* buffer, unsigned long buflen);

inline Document* doc_of(FPDF_DOCUMENT d) { return reinterpret_cast<Document*>(d); }
inline Page* page_of(FPDF_PAGE p) { return reinterpret_cast<Page*>(p); }
inline Bitmap* bitmap_of(FPDF_BITMAP b) { return reinterpret_cast<Bitmap*>(b); }
inline pdf_obj* obj_of(const void* h) { return const_cast<pdf_obj*>(reinterpret_cast<const pdf_obj*>(h)); }

}  // namespace vlpdf

