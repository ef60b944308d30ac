// A rendered page as an image file: 8-bit RGB PNG with its density in pHYs,
// or a baseline JFIF JPEG at quality 90 without chroma subsampling.
#include <png.h>
// jpeglib.h needs size_t and FILE declared first.
#include <cstdio>
#include <jpeglib.h>

#include <cmath>
#include <csetjmp>
#include <cstring>
#include <string>

#include "core/export/photo.hpp"

namespace vl::exporting {

namespace {

struct PngWriteState {
  std::vector<std::uint8_t>* out = nullptr;
  std::string error;
};

void png_write_fail(png_structp png, png_const_charp message) {
  static_cast<PngWriteState*>(png_get_error_ptr(png))->error = message ? message : "encoding failed";
  png_longjmp(png, 1);
}
void png_write_warn(png_structp, png_const_charp) {}
void png_append(png_structp png, png_bytep data, png_size_t size) {
  auto* state = static_cast<PngWriteState*>(png_get_io_ptr(png));
  state->out->insert(state->out->end(), data, data + size);
}
void png_flush_nothing(png_structp) {}

// Pixels per metre for a density in dots per inch, to the nearest whole
// number: 72 dpi is 2835, 300 dpi 11811.
png_uint_32 pixels_per_metre(std::uint32_t dpi) {
  const double ppm = std::round(static_cast<double>(dpi) / 0.0254);
  return ppm >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<png_uint_32>(ppm);
}

bool encode_png(PngWriteState& state, const std::vector<std::uint8_t>& rgb, std::uint32_t width,
                std::uint32_t height, std::uint32_t dpi) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, png_write_fail, png_write_warn);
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
  png_set_write_fn(png, &state, png_append, png_flush_nothing);
  // The fast setting: level 1 with the adaptive row filter choice. A page of
  // text at 150 dpi encodes several times faster than at the default level
  // for a file about a fifth larger.
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
               PNG_FILTER_TYPE_BASE);
  const png_uint_32 ppm = pixels_per_metre(dpi);
  png_set_pHYs(png, info, ppm, ppm, PNG_RESOLUTION_METER);
  png_write_info(png, info);
  const std::size_t stride = std::size_t{width} * 3;
  for (std::uint32_t y = 0; y < height; ++y)
    png_write_row(png, const_cast<png_bytep>(rgb.data() + stride * y));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {};
};

void jpeg_fail(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, errors->message);
  std::longjmp(errors->jump, 1);
}

bool encode_jpeg(std::vector<std::uint8_t>& out, std::string& error, const std::vector<std::uint8_t>& rgb,
                 std::uint32_t width, std::uint32_t height, std::uint32_t dpi) {
  jpeg_compress_struct cinfo{};
  JpegErrors errors{};
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  cinfo.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = jpeg_fail;
  if (setjmp(errors.jump)) {
    error = errors.message;
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 90, TRUE);
  for (int c = 0; c < cinfo.num_components; ++c) {
    cinfo.comp_info[c].h_samp_factor = 1;
    cinfo.comp_info[c].v_samp_factor = 1;
  }
  cinfo.write_JFIF_header = TRUE;
  cinfo.density_unit = 1;  // dots per inch
  cinfo.X_density = static_cast<UINT16>(std::min<std::uint32_t>(dpi, 65535));
  cinfo.Y_density = cinfo.X_density;
  jpeg_start_compress(&cinfo, TRUE);
  const std::size_t stride = std::size_t{width} * 3;
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(rgb.data() + stride * cinfo.next_scanline);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  out.assign(buffer, buffer + size);
  std::free(buffer);
  return true;
}

}  // namespace

Result<std::vector<std::uint8_t>> render_page_image_file(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                         std::uint32_t height, ImageFormat format,
                                                         std::uint32_t dpi) {
  const std::uint64_t pixels = std::uint64_t{width} * height;
  if (rgba.size() != pixels * 4) return fail(ErrorCode::internal, "pixel buffer size");
  if (format == ImageFormat::jpeg && (width > 65535 || height > 65535))
    return fail(ErrorCode::too_large, "image too large for JPEG");
  std::vector<std::uint8_t> rgb(pixels * 3);
  for (std::uint64_t i = 0; i < pixels; ++i) std::memcpy(rgb.data() + i * 3, rgba.data() + i * 4, 3);
  std::vector<std::uint8_t> out;
  if (format == ImageFormat::jpeg) {
    std::string error;
    if (!encode_jpeg(out, error, rgb, width, height, dpi)) return fail(ErrorCode::internal, "jpeg: " + error);
    return out;
  }
  PngWriteState state{&out, {}};
  if (!encode_png(state, rgb, width, height, dpi)) return fail(ErrorCode::internal, "png: " + state.error);
  return out;
}

}  // namespace vl::exporting
