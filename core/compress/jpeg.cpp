// Baseline JPEG encoding and decoding through libjpeg-turbo. The library
// reports fatal errors through a callback that must not return; it jumps
// back to the call here, so no C++ object with a destructor may be created
// between the setjmp and the end of the library's work.
#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

#include "core/compress/compress.hpp"

namespace vl::compress {

namespace {

inline constexpr std::uint32_t largest_jpeg_side = 65535;

struct ErrorJump {
  jpeg_error_mgr base;
  std::jmp_buf jump;
};

[[noreturn]] void error_exit(j_common_ptr info) {
  std::longjmp(reinterpret_cast<ErrorJump*>(info->err)->jump, 1);
}
void no_output(j_common_ptr) {}

bool encode(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height, int components,
            int quality, unsigned char** out, unsigned long* out_size) {
  jpeg_compress_struct info{};
  ErrorJump error{};
  info.err = jpeg_std_error(&error.base);
  error.base.error_exit = error_exit;
  error.base.output_message = no_output;
  if (setjmp(error.jump)) {
    jpeg_destroy_compress(&info);
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, out, out_size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = components;
  info.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  if (components == 3) {
    // 2x2 chroma below quality 90, full chroma from there up.
    const int factor = quality < 90 ? 2 : 1;
    info.comp_info[0].h_samp_factor = factor;
    info.comp_info[0].v_samp_factor = factor;
    info.comp_info[1].h_samp_factor = info.comp_info[1].v_samp_factor = 1;
    info.comp_info[2].h_samp_factor = info.comp_info[2].v_samp_factor = 1;
  }
  jpeg_start_compress(&info, TRUE);
  const std::size_t row_bytes = std::size_t{width} * static_cast<std::size_t>(components);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(pixels + info.next_scanline * row_bytes);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

bool decode(const std::uint8_t* data, std::size_t size, std::uint32_t width, std::uint32_t height,
            int components, std::uint8_t* out) {
  jpeg_decompress_struct info{};
  ErrorJump error{};
  info.err = jpeg_std_error(&error.base);
  error.base.error_exit = error_exit;
  error.base.output_message = no_output;
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  const bool model_fits =
      components == 1 ? (info.num_components == 1 && info.jpeg_color_space == JCS_GRAYSCALE)
                      : (info.num_components == 3 &&
                         (info.jpeg_color_space == JCS_YCbCr || info.jpeg_color_space == JCS_RGB));
  // Huffman-coded baseline and progressive only; arithmetic coding and
  // lossless frames are refused.
  if (!model_fits || info.arith_code || info.image_width != width || info.image_height != height ||
      width > largest_jpeg_side || height > largest_jpeg_side) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  info.out_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_start_decompress(&info);
  if (info.output_width != width || info.output_height != height ||
      info.output_components != components) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  const std::size_t row_bytes = std::size_t{width} * static_cast<std::size_t>(components);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = out + info.output_scanline * row_bytes;
    if (jpeg_read_scanlines(&info, &row, 1) != 1) break;
  }
  const bool complete = info.output_scanline == info.output_height;
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return complete;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> encode_jpeg_pixels(const std::uint8_t* pixels, std::uint32_t width,
                                                            std::uint32_t height, int components, int quality) {
  if (width == 0 || height == 0 || width > largest_jpeg_side || height > largest_jpeg_side) return std::nullopt;
  if (components != 1 && components != 3) return std::nullopt;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  const bool ok = encode(pixels, width, height, components, std::clamp(quality, 1, 100), &buffer, &size);
  std::optional<std::vector<std::uint8_t>> result;
  if (ok && buffer) result.emplace(buffer, buffer + size);
  std::free(buffer);
  return result;
}

std::optional<std::vector<std::uint8_t>> decode_jpeg_pixels(pdf::ByteView data, std::uint32_t width,
                                                            std::uint32_t height, int components) {
  if (width == 0 || height == 0 || width > largest_jpeg_side || height > largest_jpeg_side) return std::nullopt;
  std::vector<std::uint8_t> out(std::size_t{width} * height * static_cast<std::size_t>(components));
  if (!decode(data.data(), data.size(), width, height, components, out.data())) return std::nullopt;
  return out;
}

}  // namespace vl::compress
