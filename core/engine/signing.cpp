// The engine's part in signing and checking: the box the user drew, checked
// and mapped to the page's user space, and a signature's rectangle mapped
// back into the view frame.
#include <algorithm>
#include <cmath>

#include "core/engine/engine_state.hpp"

namespace vl {

namespace {

// Sixteenths of a point, as the view frame measures (halves away from zero).
constexpr double kViewScale = 16.0;
// The box may stick out of the page by this much on every side.
constexpr float kSlack = 0.5f;

CommandError outside() { return {ErrorCode::invalid_request, "signature box outside the page"}; }

int frame_size(float points) {
  const double v = std::round(double(points) * kViewScale);
  if (std::isnan(v) || v < 1) return 1;
  return v > 2147483647.0 ? 2147483647 : static_cast<int>(v);
}

std::optional<int> device(float view) {
  const double v = std::round(double(view) * kViewScale);
  if (!std::isfinite(v) || v > 2147483647.0 || v < -2147483648.0) return std::nullopt;
  return static_cast<int>(v);
}

}  // namespace

Result<SignPlacement> serve_check_signature_box(EngineState& state, std::uint32_t id, std::uint32_t index,
                                                const ViewRect& rect) {
  auto entry = page_document(state, id);
  if (!entry) return std::unexpected(entry.error());
  OpenDocument& doc = **entry;
  if (index >= doc.page_count) return std::unexpected(page_out_of_range(index, doc.page_count));
  const auto [w, h] = doc.page_sizes[index];
  auto page = page_handle(doc, index);
  if (!page) return std::unexpected(page.error());
  const auto [x0, y0, x1, y1] = rect;
  for (float v : rect) {
    if (!std::isfinite(v)) return std::unexpected(outside());
  }
  if (!(x0 >= -kSlack && y0 >= -kSlack && x1 > x0 && y1 > y0 && x1 <= w + kSlack && y1 <= h + kSlack))
    return std::unexpected(outside());

  const int size_x = frame_size(w), size_y = frame_size(h);
  double px[2], py[2];
  const float corners[2][2] = {{x0, y0}, {x1, y1}};
  for (int i = 0; i < 2; ++i) {
    const auto dx = device(corners[i][0]), dy = device(corners[i][1]);
    if (!dx || !dy ||
        !doc.api->FPDF_DeviceToPage(*page, 0, 0, size_x, size_y, 0, *dx, *dy, &px[i], &py[i]) ||
        !std::isfinite(px[i]) || !std::isfinite(py[i]))
      return std::unexpected(outside());
  }
  const int turns = doc.api->FPDFPage_GetRotation(*page);
  SignPlacement out;
  out.rect = {std::min(px[0], px[1]), std::min(py[0], py[1]), std::max(px[0], px[1]), std::max(py[0], py[1])};
  out.page = index;
  out.rotation = turns >= 0 && turns <= 3 ? static_cast<std::uint32_t>(turns) * 90 : 0;
  out.page_count = doc.page_count;
  return out;
}

Result<std::optional<ViewRect>> serve_view_rects(EngineState& state, std::uint32_t id, std::uint32_t index,
                                                 const std::array<double, 4>& rect) {
  auto entry = page_document(state, id);
  if (!entry) return std::unexpected(entry.error());
  OpenDocument& doc = **entry;
  if (index >= doc.page_count) return std::unexpected(page_out_of_range(index, doc.page_count));
  // Single precision, as the page's own numbers are.
  const float a0 = static_cast<float>(rect[0]), a1 = static_cast<float>(rect[1]);
  const float a2 = static_cast<float>(rect[2]), a3 = static_cast<float>(rect[3]);
  auto page = page_handle(doc, index);
  if (!page) return std::unexpected(page.error());
  return page_rect_to_view(*doc.api, *page, doc.page_sizes[index], std::min(a0, a2), std::min(a1, a3),
                           std::max(a0, a2), std::max(a1, a3));
}

}  // namespace vl
