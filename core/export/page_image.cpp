// A rendered page as an image file: 8-bit RGB PNG with its density in pHYs,
// or a baseline JFIF JPEG at quality 90 without chroma subsampling.
// jpeglib.h needs size_t and FILE declared first.
#include <cstdio>
#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <string>

#include "core/export/photo.hpp"

namespace vl::exporting {

namespace {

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
  std::vector<std::uint8_t> out;
  if (format == ImageFormat::jpeg) {
    std::vector<std::uint8_t> rgb(pixels * 3);
    for (std::uint64_t i = 0; i < pixels; ++i) std::memcpy(rgb.data() + i * 3, rgba.data() + i * 4, 3);
    std::string error;
    if (!encode_jpeg(out, error, rgb, width, height, dpi)) return fail(ErrorCode::internal, "jpeg: " + error);
    return out;
  }
  // The fast setting: level 1 with the adaptive row filter choice. A page of
  // text at 150 dpi encodes several times faster than at the default level
  // for a file about a fifth larger.
  VL_TRY(write_png(rgba, width, height, {PngChannels::rgb, true, 1, PngRowFilter::adaptive, dpi}, out));
  return out;
}

}  // namespace vl::exporting
