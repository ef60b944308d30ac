#include "core/engine/pixels.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace vl {

namespace {

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

constexpr std::size_t prefault_above = 1u << 20;
// Images this large are worth 2 MiB pages where the system gives them.
constexpr std::size_t huge_pages_above = 4u << 20;

}  // namespace

Result<RenderRegion> check_render_request(const RenderRequest& r) {
  if (r.page_width == 0 || r.page_height == 0)
    return fail(ErrorCode::invalid_request, "page size must be at least 1x1");
  if (r.page_width > 200'000 || r.page_height > 200'000)
    return fail(ErrorCode::too_large, "page image too large");
  RenderRegion region{0, 0, r.page_width, r.page_height};
  if (r.tile) region = {r.tile->x, r.tile->y, r.tile->width, r.tile->height};
  if (region.width == 0 || region.height == 0)
    return fail(ErrorCode::invalid_request, "tile must be at least 1x1");
  if (std::uint64_t{region.x} + region.width > r.page_width ||
      std::uint64_t{region.y} + region.height > r.page_height)
    return fail(ErrorCode::invalid_request, "tile lies outside the page");
  if (region.width > 8192 || region.height > 8192 ||
      std::uint64_t{region.width} * region.height > 16'777'216)
    return fail(ErrorCode::too_large, "bitmap too large; use tiles");
  return region;
}

namespace {
std::array<std::uint8_t, 256> night_table() {
  std::array<std::uint8_t, 256> table{};
  for (int i = 0; i < 256; ++i) table[i] = static_cast<std::uint8_t>(i * 184 / 255 + 38);
  return table;
}
}  // namespace

void night_transform(std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                     const std::vector<PixelRect>& rects) {
  static const auto table = night_table();
  const std::int64_t w = width;
  std::vector<std::pair<std::int64_t, std::int64_t>> spans;
  for (std::uint32_t j = 0; j < height; ++j) {
    spans.clear();
    for (const auto& r : rects) {
      if (r.y0 - 1 > j || j > r.y1) continue;
      const std::int64_t start = std::clamp<std::int64_t>(r.x0 - 1, 0, w);
      const std::int64_t end = std::clamp<std::int64_t>(r.x1 + 1, 0, w);
      if (start < end) spans.emplace_back(start, end);
    }
    std::sort(spans.begin(), spans.end());
    std::uint8_t* row = pixels + std::size_t{j} * width * 4;
    std::int64_t x = 0;
    std::size_t next = 0;
    while (x < w) {
      // Skip every span that covers x, then change pixels up to the next span.
      while (next < spans.size() && spans[next].second <= x) ++next;
      if (next < spans.size() && spans[next].first <= x) {
        x = spans[next].second;
        continue;
      }
      const std::int64_t stop = next < spans.size() ? spans[next].first : w;
      for (; x < stop; ++x) {
        std::uint8_t* p = row + x * 4;
        const int mn = std::min({p[0], p[1], p[2]});
        const int mx = std::max({p[0], p[1], p[2]});
        const int d = 255 - mn - mx;
        p[0] = table[p[0] + d];
        p[1] = table[p[1] + d];
        p[2] = table[p[2] + d];
      }
    }
  }
}

std::vector<std::uint8_t> new_pixel_buffer(std::size_t size, std::uint8_t fill) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(size);
  // A page image is fresh memory from the system, page by page on first
  // touch: 2,050 page faults for a US Letter page at 150 dpi. Asking for all
  // of them in one call costs 40 instead of 64 ms of CPU for that page on
  // this virtual machine (medians of 15 fresh processes); where the kernel
  // lacks the call, the pages come on first touch as before.
  // Where the system hands out 2 MiB pages on request (transparent huge
  // pages set to "madvise", as here), an image of several MiB takes four
  // faults instead of 2,050: filling a fresh 8 MiB image took 30 instead of
  // 85 ms of CPU on this virtual machine (medians of 7 fresh processes under
  // load). Where none is free the kernel falls back to small pages.
  if (size >= prefault_above) {
    constexpr std::uintptr_t page = 4096;
    const auto start = reinterpret_cast<std::uintptr_t>(bytes.data());
    const std::uintptr_t first = (start + page - 1) & ~(page - 1);
    const std::uintptr_t end = (start + size) & ~(page - 1);
    if (end > first) {
      if (size >= huge_pages_above) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
      ::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
    }
  }
  bytes.assign(size, fill);
  return bytes;
}

std::vector<std::uint8_t> new_render_buffer(std::uint32_t width, std::uint32_t height,
                                            std::uint8_t fill) {
  std::vector<std::uint8_t> bytes = new_pixel_buffer(render_header_size + std::size_t{width} * height * 4, fill);
  auto put = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  std::memcpy(bytes.data(), "VLR1", 4);
  put(4, width);
  put(8, height);
  put(12, 0);
  return bytes;
}

void force_opaque(std::uint8_t* pixels, std::size_t count) {
  // Whole pixels at a time, which the compiler turns into wide operations;
  // a byte-wise loop over every fourth byte it does not.
  if constexpr (std::endian::native == std::endian::little) {
    for (std::size_t i = 0; i < count; ++i) {
      std::uint32_t v;
      std::memcpy(&v, pixels + i * 4, 4);
      v |= 0xFF000000u;
      std::memcpy(pixels + i * 4, &v, 4);
    }
  } else {
    for (std::size_t i = 0; i < count; ++i) pixels[i * 4 + 3] = 255;
  }
}

RenderBitmap wrap_render_bitmap(std::uint32_t width, std::uint32_t height,
                                const std::vector<std::uint8_t>& pixels) {
  auto bytes = new_render_buffer(width, height);
  const std::size_t n = std::min(pixels.size(), bytes.size() - render_header_size);
  if (n) std::memcpy(bytes.data() + render_header_size, pixels.data(), n);
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

}  // namespace vl
