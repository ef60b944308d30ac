// The pure steps of rendering: the size checks, the night-reading colour
// transform and the VLR1 wrapping.
#pragma once

#include <cstdint>
#include <vector>

#include "core/base/error.hpp"
#include "core/engine/records.hpp"

namespace vl {

// A rectangle in output pixels; x1 and y1 are the largest device coordinates.
struct PixelRect {
  std::int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// The region of the whole page image a request asks for.
struct RenderRegion {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
};

// Refuses malformed sizes before anything else looks at the request.
Result<RenderRegion> check_render_request(const RenderRequest& request);

// Rewrites RGBA pixels in place: lightness inverted into 38..222, hue kept,
// pixels inside the rectangles (plus a one-pixel border) untouched.
void night_transform(std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                     const std::vector<PixelRect>& rects);

inline constexpr std::size_t render_header_size = 16;

// `size` bytes set to `fill`, the system's pages asked for in one call (2 MiB
// pages for several MiB) rather than one fault at a time.
std::vector<std::uint8_t> new_pixel_buffer(std::size_t size, std::uint8_t fill);

// A buffer with the VLR1 header filled in and room for the pixels after it,
// every pixel byte set to `fill`, so rendering writes its pixels straight
// into the reply (0xFF: an opaque white page in one pass).
std::vector<std::uint8_t> new_render_buffer(std::uint32_t width, std::uint32_t height,
                                            std::uint8_t fill = 0);

// Sets the alpha byte of `count` RGBA pixels to 255.
void force_opaque(std::uint8_t* pixels, std::size_t count);

RenderBitmap wrap_render_bitmap(std::uint32_t width, std::uint32_t height,
                                const std::vector<std::uint8_t>& pixels);

}  // namespace vl
