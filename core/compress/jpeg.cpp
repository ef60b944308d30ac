// Baseline JPEG encoding and decoding through libjpeg-turbo. The library
// reports fatal errors through a callback that must not return; it jumps
// back to the call here, so no C++ object with a destructor may be created
// between the setjmp and the end of the library's work.
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>

#include "core/compress/compress.hpp"

namespace vl::compress {

namespace {

// A JPEG frame header stores each side in 16 bits, so no larger side can be written or matched.
inline constexpr std::uint32_t largest_jpeg_side = 65535;

// The library knows only the jpeg_error_mgr, and error_exit casts its address back to the whole
// struct, so base must stay the first member.
struct ErrorJump {
  jpeg_error_mgr base;
  std::jmp_buf jump;
};

// The value 1 makes the matching setjmp return nonzero, which takes its failure branch. That
// setjmp must have run in a frame that has not returned yet.
[[noreturn]] void error_exit(j_common_ptr info) {
  std::longjmp(reinterpret_cast<ErrorJump*>(info->err)->jump, 1);
}
// Takes the place of the library's printing to stderr.
void no_output(j_common_ptr) {}

// Rows go to `visit` one by one through `row` (width x components bytes,
// owned by the caller: nothing with a destructor lives in this frame).
RowsEnd decode(const std::uint8_t* data, std::size_t size, std::uint32_t width, std::uint32_t height,
               int components, std::uint8_t* row, const RowVisitor& visit) {
  // Zeroed so that the failure branch can destroy it even when the error comes from
  // jpeg_create_decompress itself.
  jpeg_decompress_struct info{};
  ErrorJump error{};
  info.err = jpeg_std_error(&error.base);
  error.base.error_exit = error_exit;
  error.base.output_message = no_output;
  // Set before the first library call, because creating the decompressor can already fail.
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&info);
    return RowsEnd::failed;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&info);
    return RowsEnd::failed;
  }
  // Any value of components other than 1 is held to the three-component case. A grey image is not
  // accepted as RGB, nor a colour one as grey, although the library could convert some of these.
  const bool model_fits =
      components == 1 ? (info.num_components == 1 && info.jpeg_color_space == JCS_GRAYSCALE)
                      : (info.num_components == 3 &&
                         (info.jpeg_color_space == JCS_YCbCr || info.jpeg_color_space == JCS_RGB));
  // Huffman-coded baseline and progressive only; arithmetic coding and
  // lossless frames are refused.
  if (!model_fits || info.arith_code || info.image_width != width || info.image_height != height ||
      width > largest_jpeg_side || height > largest_jpeg_side) {
    jpeg_destroy_decompress(&info);
    return RowsEnd::failed;
  }
  info.out_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_start_decompress(&info);
  // Checked before the first row is read, since row holds exactly width x components bytes and the
  // library writes a full output row into it.
  if (info.output_width != width || info.output_height != height ||
      info.output_components != components) {
    jpeg_destroy_decompress(&info);
    return RowsEnd::failed;
  }
  bool stopped = false;
  while (info.output_scanline < info.output_height) {
    JSAMPROW target = row;
    if (jpeg_read_scanlines(&info, &target, 1) != 1) break;
    bool go_on;
    // The struct has no destructor, so an exception from the visitor must release the library's
    // memory here before it travels on.
    try {
      go_on = visit(row);
    } catch (...) {
      jpeg_destroy_decompress(&info);
      throw;
    }
    if (!go_on) {
      stopped = true;
      break;
    }
  }
  const bool complete = info.output_scanline == info.output_height;
  // jpeg_finish_decompress treats unread rows as an error, so an early end has to abort instead.
  // An error inside the finish call jumps back above and gives failed, even though every row was
  // already visited.
  if (stopped || !complete) jpeg_abort_decompress(&info);
  else jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return stopped ? RowsEnd::stopped : complete ? RowsEnd::complete : RowsEnd::failed;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> encode_jpeg_pixels(const std::uint8_t* pixels, std::uint32_t width,
                                                            std::uint32_t height, int components, int quality) {
  JpegRowWriter writer(width, height, components, quality);
  const std::size_t row_bytes = std::size_t{width} * static_cast<std::size_t>(components);
  // With width 100 and 3 components row_bytes is 300, so row 2 starts at byte 600.
  for (std::uint32_t y = 0; y < height; ++y)
    if (!writer.write(pixels + y * row_bytes)) return std::nullopt;
  return writer.finish();
}

RowsEnd decode_jpeg_rows(pdf::ByteView data, std::uint32_t width, std::uint32_t height, int components,
                         const RowVisitor& visit) {
  if (width == 0 || height == 0 || width > largest_jpeg_side || height > largest_jpeg_side) return RowsEnd::failed;
  // The row lives in this frame, which the library's jump does not cross, so it is freed normally
  // on return or on an exception.
  std::vector<std::uint8_t> row(std::size_t{width} * static_cast<std::size_t>(components));
  return decode(data.data(), data.size(), width, height, components, row.data(), visit);
}

std::optional<std::vector<std::uint8_t>> decode_jpeg_pixels(pdf::ByteView data, std::uint32_t width,
                                                            std::uint32_t height, int components) {
  if (width == 0 || height == 0 || width > largest_jpeg_side || height > largest_jpeg_side) return std::nullopt;
  const std::size_t row_bytes = std::size_t{width} * static_cast<std::size_t>(components);
  std::vector<std::uint8_t> out(row_bytes * height);
  std::size_t at = 0;
  const RowVisitor copy = [&](const std::uint8_t* row) {
    std::memcpy(out.data() + at, row, row_bytes);
    at += row_bytes;
    return true;
  };
  // The copying visitor never stops, so anything but complete is a failure and the rows already
  // copied are dropped.
  if (decode_jpeg_rows(data, width, height, components, copy) != RowsEnd::complete) return std::nullopt;
  return out;
}

// Every call into the library has its own jump target, so an error inside it
// lands in a frame that is still running.
struct JpegRowWriter::State {
  jpeg_compress_struct info{};
  ErrorJump error{};
  // Final only once jpeg_finish_compress has returned; finish reads both after that call.
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  bool created = false;
  // Once set it stays set: write and finish then refuse without entering the library again.
  bool failed = false;
};

// Bad arguments and library errors do not throw here; they set failed, and the caller learns of
// them from write or finish.
JpegRowWriter::JpegRowWriter(std::uint32_t width, std::uint32_t height, int components, int quality)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  if (width == 0 || height == 0 || width > largest_jpeg_side || height > largest_jpeg_side ||
      (components != 1 && components != 3)) {
    s.failed = true;
    return;
  }
  quality = std::clamp(quality, 1, 100);
  s.info.err = jpeg_std_error(&s.error.base);
  s.error.base.error_exit = error_exit;
  s.error.base.output_message = no_output;
  if (setjmp(s.error.jump)) {
    s.failed = true;
    return;
  }
  jpeg_create_compress(&s.info);
  s.created = true;
  jpeg_mem_dest(&s.info, &s.buffer, &s.size);
  s.info.image_width = width;
  s.info.image_height = height;
  s.info.input_components = components;
  s.info.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  // Needs in_color_space set beforehand, and resets quality and sampling, so both are chosen after
  // it.
  jpeg_set_defaults(&s.info);
  jpeg_set_quality(&s.info, quality, TRUE);
  if (components == 3) {
    // 2x2 chroma below quality 90, full chroma from there up.
    const int factor = quality < 90 ? 2 : 1;
    // Only the ratio to the chroma factors counts: at quality 80 luma has 2 against 1, one chroma
    // sample for four pixels; at 90 both are 1.
    s.info.comp_info[0].h_samp_factor = factor;
    s.info.comp_info[0].v_samp_factor = factor;
    s.info.comp_info[1].h_samp_factor = s.info.comp_info[1].v_samp_factor = 1;
    s.info.comp_info[2].h_samp_factor = s.info.comp_info[2].v_samp_factor = 1;
  }
  jpeg_start_compress(&s.info, TRUE);
}

bool JpegRowWriter::write(const std::uint8_t* row) {
  State& s = *state_;
  if (s.failed) return false;
  if (setjmp(s.error.jump)) {
    s.failed = true;
    return false;
  }
  JSAMPROW target = const_cast<JSAMPROW>(row);
  jpeg_write_scanlines(&s.info, &target, 1);
  return true;
}

std::optional<std::vector<std::uint8_t>> JpegRowWriter::finish() {
  State& s = *state_;
  // Finishing early is a library error, so a writer given 99 of 100 rows returns nothing.
  if (s.failed || s.info.next_scanline != s.info.image_height) return std::nullopt;
  if (setjmp(s.error.jump)) {
    s.failed = true;
    return std::nullopt;
  }
  jpeg_finish_compress(&s.info);
  if (!s.buffer) return std::nullopt;
  // Copied out, so the result does not depend on the writer's lifetime.
  return std::vector<std::uint8_t>(s.buffer, s.buffer + s.size);
}

JpegRowWriter::~JpegRowWriter() {
  // A writer refused for its arguments never set up the compressor, so there is nothing to
  // destroy.
  if (state_->created) jpeg_destroy_compress(&state_->info);
  std::free(state_->buffer);
}

}  // namespace vl::compress
