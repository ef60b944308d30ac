// The one PNG writer: libpng with the caller's channels, zlib level, row
// filter and density. libpng reports a fatal error by jumping back to the
// setjmp here, so nothing with a destructor is made between the setjmp and
// the end of the library's work.
#include <png.h>

#include <cmath>
#include <csetjmp>
#include <string>

#include "core/export/photo.hpp"

namespace vl::exporting {

namespace {

template <class Bytes>
struct WriteState {
  Bytes* out = nullptr;
  std::string error;
};

template <class Bytes>
void fail_write(png_structp png, png_const_charp message) {
  static_cast<WriteState<Bytes>*>(png_get_error_ptr(png))->error = message ? message : "encoding failed";
  png_longjmp(png, 1);
}
void ignore_warning(png_structp, png_const_charp) {}

template <class Bytes>
void append(png_structp png, png_bytep data, png_size_t size) {
  auto* state = static_cast<WriteState<Bytes>*>(png_get_io_ptr(png));
  bool taken = true;
  try {
    state->out->insert(state->out->end(), data, data + size);
  } catch (...) {
    taken = false;
  }
  // Outside the handler: the jump must not leave an exception behind.
  if (!taken) png_error(png, "out of memory");
}
void flush_nothing(png_structp) {}

// Pixels per metre for a density in dots per inch, to the nearest whole
// number: 72 dpi is 2835, 300 dpi 11811.
png_uint_32 pixels_per_metre(std::uint32_t dpi) {
  const double ppm = std::round(static_cast<double>(dpi) / 0.0254);
  return ppm >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<png_uint_32>(ppm);
}

int color_type(PngChannels channels) {
  switch (channels) {
    case PngChannels::grey: return PNG_COLOR_TYPE_GRAY;
    case PngChannels::rgb: return PNG_COLOR_TYPE_RGB;
    case PngChannels::rgba: return PNG_COLOR_TYPE_RGB_ALPHA;
  }
  return PNG_COLOR_TYPE_RGB;
}

template <class Bytes>
bool encode(WriteState<Bytes>& state, const std::uint8_t* pixels, std::size_t stride, std::uint32_t width,
            std::uint32_t height, const PngOptions& options) {
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, fail_write<Bytes>, ignore_warning);
  if (!png) {
    state.error = "out of memory";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    if (state.error.empty()) state.error = "encoding failed";
    return false;
  }
  png_set_write_fn(png, &state, append<Bytes>, flush_nothing);
  // libpng's own default cap of a million pixels a side is not ours: the
  // callers bound their images.
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_set_compression_level(png, options.level);
  png_set_filter(png, PNG_FILTER_TYPE_BASE,
                 options.filter == PngRowFilter::none ? PNG_FILTER_NONE : PNG_ALL_FILTERS);
  png_set_IHDR(png, info, width, height, 8, color_type(options.channels), PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  if (options.dpi) {
    const png_uint_32 ppm = pixels_per_metre(*options.dpi);
    png_set_pHYs(png, info, ppm, ppm, PNG_RESOLUTION_METER);
  }
  png_write_info(png, info);
  if (options.drop_alpha) png_set_filler(png, 0, PNG_FILLER_AFTER);
  for (std::uint32_t y = 0; y < height; ++y) png_write_row(png, const_cast<png_bytep>(pixels + stride * y));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

template <class Bytes>
Result<void> write(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
                   const PngOptions& options, Bytes& out) {
  const unsigned given = static_cast<unsigned>(options.channels) + (options.drop_alpha ? 1 : 0);
  if (options.drop_alpha && options.channels != PngChannels::rgb)
    return fail(ErrorCode::internal, "png: only RGB is written from RGBA");
  if (options.level < 0 || options.level > 9) return fail(ErrorCode::internal, "png: compression level");
  if (width == 0 || height == 0 || width > PNG_UINT_31_MAX || height > PNG_UINT_31_MAX)
    return fail(ErrorCode::internal, "png: image size");
  const std::size_t stride = std::size_t{width} * given;
  if (pixels.size() / stride != height || pixels.size() % stride != 0)
    return fail(ErrorCode::internal, "pixel buffer size");
  // Stored, the file is its rows and a little more: one allocation, not a
  // doubling series of copies of a large image.
  if (options.level == 0) {
    const std::size_t rows = (std::size_t{width} * static_cast<unsigned>(options.channels) + 1) * height;
    out.reserve(out.size() + rows + rows / 512 + 1024);
  }
  WriteState<Bytes> state{&out, {}};
  if (!encode(state, pixels.data(), stride, width, height, options))
    return fail(ErrorCode::internal, "png: " + state.error);
  return {};
}

}  // namespace

Result<void> write_png(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
                       const PngOptions& options, std::vector<std::uint8_t>& out) {
  return write(pixels, width, height, options, out);
}

Result<void> write_png(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
                       const PngOptions& options, std::string& out) {
  return write(pixels, width, height, options, out);
}

}  // namespace vl::exporting
