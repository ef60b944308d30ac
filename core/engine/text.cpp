// Page text and the view frame every content request measures in.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/engine/engine_state.hpp"
#include "core/engine/text_slots.hpp"

namespace vl {

namespace {

// One view point is sixteen frame pixels, so a page 612 points wide is measured on a frame 9792
// pixels wide, and device coordinate 100 reads back as 6.25.
constexpr double view_scale = 16.0;

// The result stays within 1 and the largest int, so the frame never has a zero or negative side.
// NaN is tested first because both range comparisons are false for it and the cast would then be
// undefined.
int frame_pixels(float points) {
  const double v = std::round(double(points) * view_scale);  // halves away from zero
  if (std::isnan(v)) return 1;
  if (v > 2147483647.0) return 2147483647;
  return v < 1 ? 1 : static_cast<int>(v);
}

// The view point of a device point of the frame box.
double to_view_units(int device) { return device / view_scale; }

// PDFium answers in whole device pixels, so the view point is snapped to a sixteenth. On failure
// vx and vy are left unset, and callers must not read them.
bool to_view(const PdfiumApi& api, FPDF_PAGE page, std::pair<float, float> size, double x,
             double y, double& vx, double& vy) {
  int dx = 0, dy = 0;
  if (!api.FPDF_PageToDevice(page, 0, 0, frame_pixels(size.first), frame_pixels(size.second), 0,
                             x, y, &dx, &dy))
    return false;
  vx = to_view_units(dx);
  vy = to_view_units(dy);
  return true;
}

// The view rectangle spanned by two corners in view points.
std::optional<ViewRect> view_rect(double ax, double ay, double bx, double by) {
  ViewRect r{static_cast<float>(std::min(ax, bx)), static_cast<float>(std::min(ay, by)),
             static_cast<float>(std::max(ax, bx)), static_cast<float>(std::max(ay, by))};
  for (float v : r)
    if (!std::isfinite(v)) return std::nullopt;
  return r;
}

}  // namespace

// Two opposite corners are enough because pages turn only in quarter steps and the rectangle stays
// upright. view_rect sorts them again since the y axis flips: on an unrotated page 792 points high
// with its origin at 0, bottom 72 and top 144 become view y 720 and 648.
std::optional<ViewRect> page_rect_to_view(const PdfiumApi& api, FPDF_PAGE page,
                                          std::pair<float, float> size, double left,
                                          double bottom, double right, double top) {
  double ax, ay, bx, by;
  if (!to_view(api, page, size, left, bottom, ax, ay)) return std::nullopt;
  if (!to_view(api, page, size, right, top, bx, by)) return std::nullopt;
  return view_rect(ax, ay, bx, by);
}

// The x is needed although only y is returned: on a page turned by 90 degrees, the view's y comes
// from the page's x.
std::optional<float> page_y_to_view(const PdfiumApi& api, FPDF_PAGE page,
                                    std::pair<float, float> size, double x, double y) {
  double vx, vy;
  if (!to_view(api, page, size, x, y, vx, vy)) return std::nullopt;
  const float out = static_cast<float>(vy);
  if (!std::isfinite(out)) return std::nullopt;
  return out;
}

Result<PageText> extract_page_text(const PdfiumApi& api, FPDF_PAGE page,
                                   std::pair<float, float> size) {
  FPDF_TEXTPAGE text = api.FPDFText_LoadPage(page);
  if (!text) return fail(ErrorCode::page_damaged, "text: the page's text could not be read");
  // Closes the text page on every way out, including the early return when the boxes cannot be
  // read.
  struct Closer {
    const PdfiumApi& api;
    FPDF_TEXTPAGE text;
    ~Closer() { api.FPDFText_ClosePage(text); }
  } closer{api, text};

  const int count = api.FPDFText_CountChars(text);
  PageTextBuilder builder;
  // A negative count is treated as a page without text, and characters past the slot limit are
  // left out.
  const int n = count <= 0 ? 0 : std::min<int>(count, static_cast<int>(page_text_slot_limit));
  // Every character's corners on the frame box in one call, each as
  // FPDF_PageToDevice maps it (page_rect_to_view).
  std::vector<int> corners(static_cast<std::size_t>(n) * 4);
  // Anything but exactly n boxes fails the whole page, since a partial array could not be matched
  // to its characters. With n at 0 the call is skipped and an empty text results.
  if (n > 0 && api.FPDFText_GetLooseCharDeviceBoxes(text, page, 0, n, 0, 0, frame_pixels(size.first),
                                                    frame_pixels(size.second), 0, corners.data()) != n)
    return fail(ErrorCode::page_damaged, "text: the page's text could not be read");
  for (int i = 0; i < n; ++i) {
    const std::uint32_t u = api.FPDFText_GetUnicode(text, i);
    const int* c = corners.data() + std::size_t(i) * 4;
    std::optional<ViewRect> box;
    // The smallest int in the first coordinate marks a character without a box. It is still
    // appended, so slot numbers keep matching the character indices.
    if (c[0] != std::numeric_limits<int>::min())
      box = view_rect(to_view_units(c[0]), to_view_units(c[1]), to_view_units(c[2]), to_view_units(c[3]));
    builder.append(u, box);
  }
  return builder.finish();
}

Result<PageText> serve_page_text(EngineState& state, std::uint32_t id, std::uint32_t index) {
  auto entry = page_document(state, id);
  if (!entry) return std::unexpected(entry.error());
  OpenDocument& doc = **entry;
  if (index >= doc.page_count) return std::unexpected(page_out_of_range(index, doc.page_count));
  auto page = page_handle(doc, index);
  if (!page) return std::unexpected(page.error());
  // Taken after the page handle is obtained, so that the comparison below covers only reads made
  // during extraction. A changed count turns even a seemingly successful text into an error,
  // because characters could be absent from it.
  const unsigned long failed_before = doc.reader ? doc.reader->failed_reads : 0;
  auto text = extract_page_text(*doc.api, *page, doc.page_sizes[index]);
  if (!text || (doc.reader && doc.reader->failed_reads != failed_before))
    return std::unexpected(page_damaged(doc, text ? "text: the page's text could not be read in full"
                                                  : text.error().detail));
  return text;
}

}  // namespace vl
