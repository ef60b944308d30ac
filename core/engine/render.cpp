// The Render handler: size checks, cache, the library's render into a bitmap
// with a margin around tiles, crop, opaque alpha and night reading.
#include <algorithm>
#include <cstring>

#include "core/engine/engine_state.hpp"
#include "core/engine/pixels.hpp"
#include "core/engine/shared.hpp"

namespace vl {

namespace {

// `running`: the worker's request (null outside a worker). The library asks
// from a thread of its own, so the worker's slot is passed, not looked up.
bool render_stopped(EngineShared& shared, std::uint32_t doc, const RunningRequest* running) {
  return document_closing(shared, doc) || (running && running_request_stopped(shared, *running));
}

// The bitmap tiles are drawn through first, kept per worker between renders.
thread_local std::vector<std::uint8_t> render_scratch;

constexpr std::int64_t tile_margin = 64;
// The scratch bitmap of tiles is kept up to this size (a 1,024-pixel tile
// with its margins), larger ones are given back after the render.
constexpr std::size_t max_kept_scratch = 8u << 20;
constexpr std::size_t object_rect_limit = 10'000;
constexpr int form_depth_limit = 4;

struct Matrix {
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
  void apply(double& x, double& y) const {
    const double nx = a * x + c * y + e;
    const double ny = b * x + d * y + f;
    x = nx;
    y = ny;
  }
};

void walk_objects(const PdfiumApi& api, FPDF_PAGEOBJECT form, FPDF_PAGE page, int depth,
                  std::vector<Matrix>& forms, std::vector<PageRectF>& out) {
  const int count = form ? api.FPDFFormObj_CountObjects(form) : api.FPDFPage_CountObjects(page);
  for (int i = 0; i < count && out.size() < object_rect_limit; ++i) {
    FPDF_PAGEOBJECT obj = form ? api.FPDFFormObj_GetObject(form, static_cast<unsigned long>(i))
                               : api.FPDFPage_GetObject(page, i);
    if (!obj) continue;
    const int type = api.FPDFPageObj_GetType(obj);
    if (type == FPDF_PAGEOBJ_IMAGE) {
      FS_QUADPOINTSF q{};
      if (!api.FPDFPageObj_GetRotatedBounds(obj, &q)) continue;
      double xs[4] = {q.x1, q.x2, q.x3, q.x4};
      double ys[4] = {q.y1, q.y2, q.y3, q.y4};
      for (int k = 0; k < 4; ++k)
        for (auto m = forms.rbegin(); m != forms.rend(); ++m) m->apply(xs[k], ys[k]);
      PageRectF r;
      r.left = static_cast<float>(*std::min_element(xs, xs + 4));
      r.right = static_cast<float>(*std::max_element(xs, xs + 4));
      r.bottom = static_cast<float>(*std::min_element(ys, ys + 4));
      r.top = static_cast<float>(*std::max_element(ys, ys + 4));
      out.push_back(r);
    } else if (type == FPDF_PAGEOBJ_FORM && depth < form_depth_limit) {
      FS_MATRIX m{1, 0, 0, 1, 0, 0};
      if (!api.FPDFPageObj_GetMatrix(obj, &m)) m = FS_MATRIX{1, 0, 0, 1, 0, 0};
      forms.push_back(Matrix{m.a, m.b, m.c, m.d, m.e, m.f});
      walk_objects(api, obj, page, depth + 1, forms, out);
      forms.pop_back();
    }
  }
}

// Stops a render that was cancelled, or whose document's Close is queued
// behind it: a page that takes minutes to draw must not hold up the closing
// and every other tab.
struct ClosePause : IFSDK_PAUSE {
  EngineShared* shared = nullptr;
  std::uint32_t doc = 0;
  const RunningRequest* running = nullptr;
  static FPDF_BOOL need_to_pause(IFSDK_PAUSE* self) {
    auto* p = static_cast<ClosePause*>(self);
    return p->shared && render_stopped(*p->shared, p->doc, p->running) ? 1 : 0;
  }
};

}  // namespace

std::vector<PageRectF> walk_page_objects(const PdfiumApi& api, FPDF_PAGE page) {
  std::vector<PageRectF> out;
  std::vector<Matrix> forms;
  walk_objects(api, nullptr, page, 0, forms, out);
  return out;
}

Result<RenderBitmap> serve_render(EngineState& state, const RenderRequest& r) {
  auto checked = check_render_request(r);
  if (!checked) return std::unexpected(checked.error());
  const RenderRegion region = *checked;
  // The file is looked at before the cache: an image kept from before a
  // change is no longer the page.
  auto entry = page_document(state, r.doc);
  if (!entry) return std::unexpected(entry.error());
  {
    std::lock_guard cached(state.cache_lock);
    if (RenderBitmap hit = state.cache.lookup(r)) return hit;
  }
  OpenDocument& doc = **entry;
  const PdfiumApi& api = *doc.api;
  if (r.page >= doc.page_count) return std::unexpected(page_out_of_range(r.page, doc.page_count));
  if (r.print && !doc.permissions.print)
    return fail(ErrorCode::not_allowed, "printing is not allowed");

  std::shared_ptr<const std::vector<PageRectF>> object_rects;
  const bool night = r.night && !r.print;
  if (night) {
    auto found = doc.object_rects.find(r.page);
    if (found != doc.object_rects.end()) {
      object_rects = found->second;
    } else {
      auto page = page_handle(doc, r.page);
      if (!page) return std::unexpected(page.error());
      object_rects = std::make_shared<const std::vector<PageRectF>>(walk_page_objects(api, *page));
      // A walk stopped part way is not kept as the page's images.
      if (state.shared && render_stopped(*state.shared, r.doc, current_request()))
        return fail(ErrorCode::cancelled, "cancelled");
      doc.object_rects.emplace(r.page, object_rects);
    }
  }

  auto page_result = page_handle(doc, r.page);
  if (!page_result) return std::unexpected(page_result.error());
  FPDF_PAGE page = *page_result;

  const std::int64_t m = r.tile ? tile_margin : 0;
  const std::int64_t left = std::max<std::int64_t>(std::int64_t{region.x} - m, 0);
  const std::int64_t top = std::max<std::int64_t>(std::int64_t{region.y} - m, 0);
  const std::int64_t right =
      std::min<std::int64_t>(std::int64_t{region.x} + region.width + m, r.page_width);
  const std::int64_t bottom =
      std::min<std::int64_t>(std::int64_t{region.y} + region.height + m, r.page_height);
  const int bw = static_cast<int>(right - left);
  const int bh = static_cast<int>(bottom - top);

  // The reply buffer starts out opaque white, the page's background, in one
  // pass; a whole-region render draws straight into it. Allocating a fresh
  // bitmap, filling it white and copying it into the reply was a third of
  // the first page of a large file. A tile drawn with a margin goes through
  // the engine's scratch bitmap, kept between renders.
  std::vector<std::uint8_t> out = new_render_buffer(region.width, region.height, 0xFF);
  std::uint8_t* pixels = out.data() + render_header_size;
  const std::size_t row_bytes = std::size_t{region.width} * 4;
  const bool direct = left == region.x && top == region.y && bw == static_cast<int>(region.width) &&
                      bh == static_cast<int>(region.height);
  std::uint8_t* target = pixels;
  if (!direct) {
    const std::size_t scratch_bytes = std::size_t(bw) * std::size_t(bh) * 4;
    render_scratch.resize(scratch_bytes);
    std::fill(render_scratch.begin(), render_scratch.end(), std::uint8_t{0xFF});
    target = render_scratch.data();
  }
  struct ScratchTrim {
    std::vector<std::uint8_t>& scratch;
    ~ScratchTrim() {
      if (scratch.capacity() > max_kept_scratch) std::vector<std::uint8_t>().swap(scratch);
    }
  } trim{render_scratch};
  FPDF_BITMAP bitmap = api.FPDFBitmap_CreateEx(bw, bh, FPDFBitmap_BGRA, target, bw * 4);
  if (!bitmap)
    return fail(ErrorCode::internal, "bitmap: cannot create a " + std::to_string(bw) + "x" +
                                         std::to_string(bh) + " bitmap");
  struct BitmapGuard {
    const PdfiumApi& api;
    FPDF_BITMAP bitmap;
    ~BitmapGuard() { api.FPDFBitmap_Destroy(bitmap); }
  } guard{api, bitmap};

  const int start_x = static_cast<int>(-left);
  const int start_y = static_cast<int>(-top);
  const int size_x = static_cast<int>(r.page_width);
  const int size_y = static_cast<int>(r.page_height);
  int flags = FPDF_ANNOT | FPDF_REVERSE_BYTE_ORDER;
  if (r.print) flags |= FPDF_PRINTING;
  ClosePause pause;
  pause.version = 1;
  pause.NeedToPauseNow = &ClosePause::need_to_pause;
  pause.user = nullptr;
  pause.shared = state.shared;
  pause.doc = r.doc;
  pause.running = current_request();
  const unsigned long failed_before = doc.reader ? doc.reader->failed_reads : 0;
  const int status = api.FPDF_RenderPageBitmap_Start(bitmap, page, start_x, start_y, size_x,
                                                     size_y, r.rotation, flags, &pause);
  api.FPDF_RenderPage_Close(page);
  if (status == FPDF_RENDER_TOBECONTINUED) return fail(ErrorCode::cancelled, "cancelled");
  // A page drawn from a file that could not be read in full is not shown as
  // if it were complete (it came out blank).
  if (status == FPDF_RENDER_FAILED ||
      (doc.reader && doc.reader->failed_reads != failed_before))
    return std::unexpected(page_damaged(
        doc, "render: the page could not be drawn: its data cannot be read, or it needs more "
             "memory than one page may take"));
  if (doc.form)
    api.FPDF_FFLDraw(doc.form, bitmap, page, start_x, start_y, size_x, size_y, r.rotation, flags);

  const auto* buffer = static_cast<const std::uint8_t*>(api.FPDFBitmap_GetBuffer(bitmap));
  const int stride = api.FPDFBitmap_GetStride(bitmap);
  const int height = api.FPDFBitmap_GetHeight(bitmap);
  const std::uint64_t available =
      (buffer && stride > 0 && height > 0) ? std::uint64_t(stride) * std::uint64_t(height) : 0;
  if (available < std::uint64_t(bw) * std::uint64_t(bh) * 4)
    return fail(ErrorCode::internal, "bitmap buffer smaller than expected");

  if (!direct) {
    for (std::uint32_t row = 0; row < region.height; ++row)
      std::memcpy(pixels + row * row_bytes,
                  buffer + std::size_t(region.y - top + row) * stride + (region.x - left) * 4,
                  row_bytes);
  }
  force_opaque(pixels, std::size_t{region.width} * region.height);

  if (night) {
    std::vector<PixelRect> rects;
    rects.reserve(object_rects->size());
    for (const auto& o : *object_rects) {
      const double corners[4][2] = {
          {o.left, o.bottom}, {o.right, o.bottom}, {o.left, o.top}, {o.right, o.top}};
      PixelRect pr{INT64_MAX, INT64_MAX, INT64_MIN, INT64_MIN};
      for (const auto& c : corners) {
        int dx = 0, dy = 0;
        if (!api.FPDF_PageToDevice(page, 0, 0, size_x, size_y, r.rotation, c[0], c[1], &dx, &dy))
          return fail(ErrorCode::internal, "map: cannot map an image corner to the page image");
        const std::int64_t x = std::int64_t{dx} - region.x;
        const std::int64_t y = std::int64_t{dy} - region.y;
        pr.x0 = std::min(pr.x0, x);
        pr.y0 = std::min(pr.y0, y);
        pr.x1 = std::max(pr.x1, x);
        pr.y1 = std::max(pr.y1, y);
      }
      rects.push_back(pr);
    }
    night_transform(pixels, region.width, region.height, rects);
  }

  RenderBitmap image = std::make_shared<const std::vector<std::uint8_t>>(std::move(out));
  std::lock_guard cached(state.cache_lock);
  state.cache.insert(r, image);
  return image;
}

}  // namespace vl
