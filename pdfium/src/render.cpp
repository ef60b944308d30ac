// Bitmaps and page rendering.
//
// A render lays the page out over the device box (start, size, rotate) and
// draws into the bitmap as a window of that box: the drawing transform does
// not depend on where the bitmap lies, so a tile is exactly the same crop of
// the whole-page render. The page's drawing is recorded once per page handle
// (content, annotations and form fields separately, per usage) and replayed.
#include "pdfium/src/internal.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

using namespace vlpdf;

namespace {

enum Layer { kContent = 0, kAnnots = 1, kWidgets = 2 };

void run_layer(fz_context* c, Page* p, fz_device* dev, fz_matrix m, int usage, Layer layer,
               fz_cookie* cookie) {
  pdf_page* page = loaded_page(p);
  if (!page) return;
  const char* usage_name = usage ? "Print" : "View";
  fz_try(c) {
    switch (layer) {
      case kContent: pdf_run_page_contents_with_usage(c, page, dev, m, usage_name, cookie); break;
      case kAnnots: pdf_run_page_annots_with_usage(c, page, dev, m, usage_name, cookie); break;
      case kWidgets: pdf_run_page_widgets_with_usage(c, page, dev, m, usage_name, cookie); break;
    }
  }
  fz_catch(c) {
    // A damaged content stream still shows what was drawn before the fault.
  }
}

fz_display_list* layer_list(fz_context* c, Page* p, int usage, Layer layer, fz_cookie* cookie,
                            const PageBudget& budget) {
  fz_display_list*& slot = p->lists[usage][layer];
  if (slot) return slot;
  pdf_page* page = loaded_page(p);
  if (!page) return nullptr;
  const char* usage_name = usage ? "Print" : "View";
  fz_display_list* list = nullptr;
  fz_device* dev = nullptr;
  fz_var(list);
  fz_var(dev);
  fz_try(c) {
    list = fz_new_display_list(c, fz_infinite_rect);
    dev = fz_new_list_device(c, list);
    switch (layer) {
      case kContent: pdf_run_page_contents_with_usage(c, page, dev, fz_identity, usage_name, cookie); break;
      case kAnnots: pdf_run_page_annots_with_usage(c, page, dev, fz_identity, usage_name, cookie); break;
      case kWidgets: pdf_run_page_widgets_with_usage(c, page, dev, fz_identity, usage_name, cookie); break;
    }
    fz_close_device(c, dev);
  }
  fz_always(c) { fz_drop_device(c, dev); }
  fz_catch(c) {
    // A damaged content stream still shows what was drawn before the fault.
  }
  // A recording that was stopped, or that could not read or hold the whole
  // page, is used once and not kept.
  if (cookie->abort || budget.refused() || (p->doc->source && p->doc->source->read_failures)) return list;
  slot = list;
  return slot;
}

// Draws the chosen layers of the page into the bitmap; answers an
// FPDF_RENDER_ status.
int draw(Bitmap* b, Page* p, int start_x, int start_y, int size_x, int size_y, int rotate,
         int flags, bool content, bool annots, bool widgets, IFSDK_PAUSE* pause = nullptr) {
  if (!b || !p || size_x <= 0 || size_y <= 0) return FPDF_RENDER_FAILED;
  if (b->format != FPDFBitmap_BGRA && b->format != FPDFBitmap_BGRx) return FPDF_RENDER_FAILED;
  fz_context* c = ctx();
  if (!c) return FPDF_RENDER_FAILED;
  FileSource* src = p->doc->source;
  unsigned long failures_before = src ? src->read_failures : 0;
  fz_cookie cookie{};
  PageBudget budget;
  PauseWatch watch(pause ? pause : work_pause(), &cookie, page_content_tokens());
  int usage = (flags & FPDF_PRINTING) ? 1 : 0;
  bool rgba = (flags & FPDF_REVERSE_BYTE_ORDER) != 0;
  const PageGeometry* gp = geometry_of(p);
  if (!gp) return FPDF_RENDER_FAILED;
  const PageGeometry g = *gp;
  fz_pixmap* pix = nullptr;
  fz_device* dev = nullptr;
  fz_var(pix);
  fz_var(dev);
  fz_try(c) {
    // The device box's page pixel (x, y) is bitmap pixel (x + start_x,
    // y + start_y): the pixmap is placed at (-start_x, -start_y).
    fz_matrix m = fz_concat(g.from_mupdf, shown_to_device(g.width, g.height, size_x, size_y, rotate));
    pix = fz_new_pixmap_with_data(c, rgba ? fz_device_rgb(c) : fz_device_bgr(c), b->width,
                                  b->height, nullptr, 1, b->stride, b->buffer);
    pix->x = -start_x;
    pix->y = -start_y;
    dev = fz_new_draw_device(c, fz_identity, pix);
    fz_rect scissor = fz_rect_from_irect(fz_pixmap_bbox(c, pix));
    Layer layers[3] = {kContent, kAnnots, kWidgets};
    bool wanted[3] = {content, annots, widgets};
    // A page drawn once is drawn straight from its content; one drawn again
    // (tiles, zoom) is worth recording. Only a render that came to its end
    // counts: a page whose render was stopped is drawn straight again, as
    // recording a content bomb before drawing it kept a second render
    // going 3.5-7 s after its cancel and took 270-370 MB.
    bool direct = p->renders == 0;
    for (int i = 0; i < 3; ++i) {
      if (!wanted[i]) continue;
      if (direct && !p->lists[usage][layers[i]]) {
        run_layer(c, p, dev, m, usage, layers[i], &cookie);
        continue;
      }
      fz_display_list* list = layer_list(c, p, usage, layers[i], &cookie, budget);
      if (list) fz_run_display_list(c, list, dev, m, scissor, &cookie);
      if (list && list != p->lists[usage][layers[i]]) fz_drop_display_list(c, list);
    }
    fz_close_device(c, dev);
  }
  fz_always(c) {
    fz_drop_device(c, dev);
    fz_drop_pixmap(c, pix);
  }
  fz_catch(c) {}
  // Content past the bound is a page that cannot be drawn, not a pause.
  if (watch.over_token_limit()) return FPDF_RENDER_FAILED;
  if (cookie.abort) return FPDF_RENDER_TOBECONTINUED;
  if (budget.refused() || (src && src->read_failures != failures_before)) return FPDF_RENDER_FAILED;
  ++p->renders;
  return FPDF_RENDER_DONE;
}

int bytes_per_pixel(int format) {
  switch (format) {
    case FPDFBitmap_Gray: return 1;
    case FPDFBitmap_BGR: return 3;
    case FPDFBitmap_BGRx:
    case FPDFBitmap_BGRA: return 4;
    default: return 0;
  }
}

}  // namespace

FPDF_BITMAP FPDFBitmap_CreateEx(int width, int height, int format, void* first_scan, int stride) {
  int bpp = bytes_per_pixel(format);
  if (width <= 0 || height <= 0 || bpp == 0) return nullptr;
  long long min_stride = static_cast<long long>(width) * bpp;
  if (min_stride > 0x7FFFFFFF) return nullptr;
  if (stride == 0) stride = static_cast<int>((min_stride + 3) / 4 * 4);
  if (stride < min_stride) return nullptr;
  auto* b = new (std::nothrow) Bitmap;
  if (!b) return nullptr;
  b->width = width;
  b->height = height;
  b->stride = stride;
  b->format = format;
  if (first_scan) {
    b->buffer = static_cast<unsigned char*>(first_scan);
  } else {
    // calloc: memory fresh from the system is zero already and is not
    // cleared again (the caller fills the bitmap anyway).
    const size_t bytes = static_cast<size_t>(stride) * height;
    b->buffer = static_cast<unsigned char*>(calloc(bytes, 1));
    b->owned = true;
    if (!b->buffer) {
      delete b;
      return nullptr;
    }
    // A page at 150 dpi is 8 MiB: 2,050 faults as the fill first touches it.
    ask_huge_pages(b->buffer, bytes);
  }
  return reinterpret_cast<FPDF_BITMAP>(b);
}

FPDF_BITMAP FPDFBitmap_Create(int width, int height, int alpha) {
  return FPDFBitmap_CreateEx(width, height, alpha ? FPDFBitmap_BGRA : FPDFBitmap_BGRx, nullptr, 0);
}

int FPDFBitmap_GetFormat(FPDF_BITMAP bitmap) {
  Bitmap* b = bitmap_of(bitmap);
  return b ? b->format : FPDFBitmap_Unknown;
}

FPDF_BOOL FPDFBitmap_FillRect(FPDF_BITMAP bitmap, int left, int top, int width, int height,
                              FPDF_DWORD color) {
  Bitmap* b = bitmap_of(bitmap);
  if (!b || width <= 0 || height <= 0) return 0;
  long long x0 = std::max<long long>(left, 0), y0 = std::max<long long>(top, 0);
  long long x1 = std::min<long long>(static_cast<long long>(left) + width, b->width);
  long long y1 = std::min<long long>(static_cast<long long>(top) + height, b->height);
  if (x0 >= x1 || y0 >= y1) return 1;
  unsigned char blue = color & 0xFF, green = (color >> 8) & 0xFF, red = (color >> 16) & 0xFF;
  unsigned char alpha = (color >> 24) & 0xFF;
  if (b->format == FPDFBitmap_BGRx) alpha = 0xFF;
  unsigned char px[4] = {blue, green, red, alpha};
  if (b->format == FPDFBitmap_Gray) px[0] = static_cast<unsigned char>((red * 77 + green * 151 + blue * 28) >> 8);
  const int bpp = bytes_per_pixel(b->format);
  const size_t span = static_cast<size_t>(x1 - x0) * bpp;
  unsigned char* first = b->buffer + y0 * b->stride + x0 * bpp;
  // One colour in every byte (white, black) is a memset a row; any other
  // is written pixel by pixel into the first row, which the others copy.
  // Pixel by pixel on every row was a fifth of the CPU of drawing the first
  // page of a 20,000-page file (an 8 MiB bitmap at 150 dpi, 18 % of its
  // samples in this loop).
  bool one_byte = true;
  for (int i = 1; i < bpp; ++i) one_byte = one_byte && px[i] == px[0];
  if (one_byte) {
    for (long long y = y0; y < y1; ++y) memset(first + (y - y0) * b->stride, px[0], span);
    return 1;
  }
  for (size_t at = 0; at < span; at += bpp) memcpy(first + at, px, bpp);
  for (long long y = y0 + 1; y < y1; ++y) memcpy(first + (y - y0) * b->stride, first, span);
  return 1;
}

void* FPDFBitmap_GetBuffer(FPDF_BITMAP bitmap) {
  Bitmap* b = bitmap_of(bitmap);
  return b ? b->buffer : nullptr;
}

int FPDFBitmap_GetWidth(FPDF_BITMAP bitmap) {
  Bitmap* b = bitmap_of(bitmap);
  return b ? b->width : 0;
}

int FPDFBitmap_GetHeight(FPDF_BITMAP bitmap) {
  Bitmap* b = bitmap_of(bitmap);
  return b ? b->height : 0;
}

int FPDFBitmap_GetStride(FPDF_BITMAP bitmap) {
  Bitmap* b = bitmap_of(bitmap);
  return b ? b->stride : 0;
}

void FPDFBitmap_Destroy(FPDF_BITMAP bitmap) {
  Bitmap* b = bitmap_of(bitmap);
  if (!b) return;
  if (b->owned) free(b->buffer);
  delete b;
}

void FPDF_RenderPageBitmap(FPDF_BITMAP bitmap, FPDF_PAGE page, int start_x, int start_y,
                           int size_x, int size_y, int rotate, int flags) {
  Page* p = page_of(page);
  if (!p) return;
  bool annots = (flags & FPDF_ANNOT) != 0;
  // With a form-fill environment the fields are FPDF_FFLDraw's to draw.
  draw(bitmap_of(bitmap), p, start_x, start_y, size_x, size_y, rotate, flags, true, annots,
       annots && !p->doc->has_form_env);
}

int FPDF_RenderPageBitmap_Start(FPDF_BITMAP bitmap, FPDF_PAGE page, int start_x, int start_y,
                                int size_x, int size_y, int rotate, int flags, IFSDK_PAUSE* pause) {
  Page* p = page_of(page);
  if (!p) return FPDF_RENDER_FAILED;
  p->pending_bitmap = bitmap;
  int args[6] = {start_x, start_y, size_x, size_y, rotate, flags};
  memcpy(p->pending_args, args, sizeof args);
  bool annots = (flags & FPDF_ANNOT) != 0;
  return draw(bitmap_of(bitmap), p, start_x, start_y, size_x, size_y, rotate, flags, true, annots,
              annots && !p->doc->has_form_env, pause);
}

// A stopped render cannot be resumed where it stopped: it is drawn again.
int FPDF_RenderPage_Continue(FPDF_PAGE page, IFSDK_PAUSE* pause) {
  Page* p = page_of(page);
  if (!p || !p->pending_bitmap) return FPDF_RENDER_FAILED;
  const int* a = p->pending_args;
  return FPDF_RenderPageBitmap_Start(p->pending_bitmap, page, a[0], a[1], a[2], a[3], a[4], a[5],
                                     pause);
}

void FPDF_RenderPage_Close(FPDF_PAGE page) {
  Page* p = page_of(page);
  if (p) p->pending_bitmap = nullptr;
}

void FPDF_FFLDraw(FPDF_FORMHANDLE hHandle, FPDF_BITMAP bitmap, FPDF_PAGE page, int start_x,
                  int start_y, int size_x, int size_y, int rotate, int flags) {
  Page* p = page_of(page);
  if (!hHandle || !p) return;
  draw(bitmap_of(bitmap), p, start_x, start_y, size_x, size_y, rotate, flags, false, false, true);
}
