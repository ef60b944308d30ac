// Photo reading. A JPEG is never decoded: a walk over its marker segments
// finds the frame size, the components, the EXIF orientation and the Adobe
// marker. A PNG is decoded by libpng after its declared size has been
// checked, so a small file that announces billions of pixels costs nothing.
#include <png.h>

#include <csetjmp>
#include <cstring>
#include <string>

#include "core/export/photo.hpp"

namespace vl::exporting {

using pdf::PdfDict;
using pdf::PdfStream;
using pdf::PdfValue;

namespace {

// Does no bounds check: the caller must know that `at` and `at + 1` lie inside the span.
std::uint32_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t{b[at]} << 8) | b[at + 1];
}
// Needs four readable bytes from `at`, under the same rule as be16.
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return (be16(b, at) << 16) | be16(b, at + 2);
}

CommandError damaged(std::string detail) { return {ErrorCode::not_pdf_or_damaged, std::move(detail)}; }

constexpr std::uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
// Directory entries examined for the orientation.
constexpr std::uint32_t max_exif_entries = 512;

}  // namespace

// Finds the orientation in the first TIFF directory. The minimum of 14 bytes is the 6-byte prefix
// plus the 8-byte TIFF header, so the reads up to the directory offset stay in range. Each failure
// returns `current`, which keeps a value found in an earlier segment.
int exif_orientation(std::span<const std::uint8_t> payload, int current) {
  if (payload.size() < 14 || std::memcmp(payload.data(), "Exif\0\0", 6) != 0) return current;
  const auto tiff = payload.subspan(6);
  // "II" means little-endian and "MM" big-endian; the two readers below follow this choice for
  // every later field.
  const bool little = tiff[0] == 'I' && tiff[1] == 'I';
  if (!little && !(tiff[0] == 'M' && tiff[1] == 'M')) return current;
  auto u16 = [&](std::size_t at) -> std::uint32_t {
    return little ? (tiff[at] | (std::uint32_t{tiff[at + 1]} << 8)) : be16(tiff, at);
  };
  // Returns 64 bits so that sums such as `directory + 2` cannot wrap past the size checks, even
  // for an offset of 0xFFFFFFFF.
  auto u32 = [&](std::size_t at) -> std::uint64_t { return little ? (u16(at) | (std::uint64_t{u16(at + 2)} << 16)) : be32(tiff, at); };
  // Offsets count from the start of the TIFF header, not from the start of the payload.
  const std::uint64_t directory = u32(4);
  if (directory + 2 > tiff.size()) return current;
  const std::uint32_t count = std::min(u16(static_cast<std::size_t>(directory)), max_exif_entries);
  for (std::uint32_t k = 0; k < count; ++k) {
    // A 2-byte count comes before the 12-byte entries: with the directory at 8, entry 0 starts at
    // 10 and entry 1 at 22.
    const std::uint64_t entry = directory + 2 + 12ull * k;
    if (entry + 2 > tiff.size()) return current;
    // 0x0112 is the orientation tag.
    if (u16(static_cast<std::size_t>(entry)) != 0x0112) continue;
    // The value field starts 8 bytes into the entry, and a 16-bit value fills its first two bytes
    // in either byte order, hence the 10 bytes needed.
    if (entry + 10 > tiff.size()) return current;
    const std::uint32_t value = u16(static_cast<std::size_t>(entry + 8));
    // The first orientation entry decides: a value outside 1 to 8 ends the search and does not
    // lead on to a later entry.
    return value >= 1 && value <= 8 ? static_cast<int>(value) : current;
  }
  return current;
}

// Steps from segment to segment by their declared lengths and stops at the first scan. The result
// is copied out field by field and keeps no view of `file`, so the caller may move the bytes
// afterwards.
std::expected<JpegHeader, std::string> read_jpeg_header(std::span<const std::uint8_t> file) {
  if (file.size() < 6) return std::unexpected(std::string("no frame header"));
  JpegHeader header;
  bool frame = false;
  // Skips the two start bytes without looking at them; read_photo has already compared them.
  std::size_t p = 2;
  while (p + 4 <= file.size()) {
    if (file[p] != 0xFF) return std::unexpected(std::string("bad marker"));
    const std::uint8_t m = file[p + 1];
    // These markers stand alone. Reading a length after them would take the next marker's bytes
    // for a size.
    if (m == 0xD8 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      p += 2;
      continue;
    }
    // Extra FF bytes may pad the space before a marker, so only one byte is dropped and the next
    // FF is tried as the marker's start.
    if (m == 0xFF) {
      p += 1;
      continue;
    }
    // The length includes its own two bytes but not the marker. A length of 17 gives a 15-byte
    // payload and moves `p` on by 19.
    const std::uint32_t length = be16(file, p + 2);
    if (length < 2 || p + 2 + length > file.size()) return std::unexpected(std::string("truncated"));
    const auto payload = file.subspan(p + 4, length - 2);
    // Baseline, extended sequential and progressive frames. The payload holds the precision in
    // byte 0, the height in bytes 1 and 2, the width in 3 and 4 and the component count in byte 5.
    if (m == 0xC0 || m == 0xC1 || m == 0xC2) {
      if (payload.size() < 6) return std::unexpected(std::string("short frame header"));
      if (payload[0] != 8) return std::unexpected(std::string("only 8-bit JPEGs are supported"));
      header.height = be16(payload, 1);
      header.width = be16(payload, 3);
      header.components = payload[5];
      // The walk goes on after the frame, because application segments may still follow before the
      // scan.
      frame = true;
    } else if (m == 0xC3 || (m >= 0xC5 && m <= 0xC7) || (m >= 0xC9 && m <= 0xCB) || (m >= 0xCD && m <= 0xCF)) {
      // The gaps in these ranges are deliberate: C4 holds Huffman tables and CC arithmetic
      // conditioning, neither of them a frame header, so they are stepped over like other
      // segments.
      return std::unexpected(std::string("this kind of JPEG compression is not supported"));
    } else if (m == 0xDA) {
      // Compressed data follows the scan header, and it cannot be walked as segments.
      break;
    } else if (m == 0xE1) {
      // Passes the current value in, so a later APP1 segment without an orientation, such as XMP,
      // does not reset it.
      header.orientation = exif_orientation(payload, header.orientation);
    } else if (m == 0xEE) {
      if (payload.size() >= 5 && std::memcmp(payload.data(), "Adobe", 5) == 0) header.adobe = true;
    }
    p += 2 + length;
  }
  if (!frame) return std::unexpected(std::string("no frame header"));
  // JPEG allows a height of 0 in the frame header with the real one in a later DNL segment, which
  // this walk does not read.
  if (header.width == 0 || header.height == 0)
    return std::unexpected(std::string("zero size (or size given later in the file)"));
  if (header.components != 1 && header.components != 3 && header.components != 4)
    return std::unexpected(std::string("unsupported number of colour channels"));
  return header;
}

// The 33 bytes are the 8-byte signature plus the whole IHDR chunk: length 4, type 4, data 13,
// checksum 4. Width and height therefore sit at 16 and 20. The checksum is not compared here.
std::optional<PngHeader> read_png_header(std::span<const std::uint8_t> file) {
  if (file.size() < 33 || std::memcmp(file.data(), png_signature, 8) != 0) return std::nullopt;
  if (be32(file, 8) != 13 || std::memcmp(file.data() + 12, "IHDR", 4) != 0) return std::nullopt;
  return PngHeader{be32(file, 16), be32(file, 20), file[24], file[25]};
}

// `samples` must hold width x height pixels of one byte per channel, with as many channels as
// `color_space` has; the size is not checked here.
PdfStream photo_image_xobject(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> samples,
                              std::string_view color_space) {
  PdfDict dict;
  dict.set("Type", PdfValue::name("XObject"));
  dict.set("Subtype", PdfValue::name("Image"));
  dict.set("Width", PdfValue::integer(width));
  dict.set("Height", PdfValue::integer(height));
  dict.set("BitsPerComponent", PdfValue::integer(8));
  dict.set("ColorSpace", PdfValue::name(std::string(color_space)));
  dict.set("Filter", PdfValue::name("FlateDecode"));
  auto data = pdf::flate_compress(samples, 6);
  return pdf::make_stream(std::move(dict), data ? std::move(*data) : pdf::Bytes{});
}

namespace {

// Wraps the file unchanged as a DCTDecode stream, so the quality stays as it was. The orientation
// is only passed on, for the page layout to apply.
Result<PhotoImage> read_jpeg(std::vector<std::uint8_t> bytes) {
  auto header = read_jpeg_header(bytes);
  if (!header) return std::unexpected(damaged("JPEG: " + header.error()));
  PdfDict dict;
  dict.set("Type", PdfValue::name("XObject"));
  dict.set("Subtype", PdfValue::name("Image"));
  dict.set("Width", PdfValue::integer(header->width));
  dict.set("Height", PdfValue::integer(header->height));
  dict.set("BitsPerComponent", PdfValue::integer(8));
  dict.set("Filter", PdfValue::name("DCTDecode"));
  // The header reader lets through 1, 3 or 4 components only, so the last case is always 4.
  const char* space = header->components == 1 ? "DeviceGray" : header->components == 3 ? "DeviceRGB" : "DeviceCMYK";
  dict.set("ColorSpace", PdfValue::name(space));
  // Adobe writes CMYK JPEGs inverted. A Decode of [1 0] for each of the four channels turns a
  // stored 255 back into 0.
  if (header->components == 4 && header->adobe) {
    pdf::PdfArray decode;
    for (int i = 0; i < 4; ++i) {
      decode.push_back(PdfValue::integer(1));
      decode.push_back(PdfValue::integer(0));
    }
    dict.set("Decode", PdfValue(std::move(decode)));
  }
  PhotoImage photo;
  photo.width = header->width;
  photo.height = header->height;
  photo.orientation = header->orientation;
  photo.image = pdf::make_stream(std::move(dict), std::move(bytes));
  return photo;
}

// One object serves as both the error pointer and the read pointer of libpng, so `error` is still
// there after the jump.
struct PngReadState {
  std::span<const std::uint8_t> data;
  std::size_t at = 0;
  std::string error;
};

// libpng requires that an error handler does not return. The message is stored first, then the
// jump lands at the setjmp in decode_png.
void png_fail(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngReadState*>(png_get_error_ptr(png));
  state->error = message ? message : "decoding failed";
  png_longjmp(png, 1);
}
// Warnings are dropped and decoding goes on.
void png_warn(png_structp, png_const_charp) {}

// `at` never passes the data size, so the subtraction cannot wrap. png_error does not return, so
// the copy runs only when enough bytes remain.
void png_read_from(png_structp png, png_bytep out, png_size_t size) {
  auto* state = static_cast<PngReadState*>(png_get_io_ptr(png));
  if (size > state->data.size() - state->at) png_error(png, "file ends early");
  std::memcpy(out, state->data.data() + state->at, size);
  state->at += size;
}

struct DecodedPng {
  std::uint32_t width = 0, height = 0;
  int channels = 0;
  std::vector<std::uint8_t> pixels;
};

// The decoder proper; every C++ object it fills lives in the caller, so the
// error jump skips no destructor.
bool decode_png(PngReadState& state, DecodedPng& out, std::vector<png_bytep>& rows) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, png_fail, png_warn);
  if (!png) {
    state.error = "out of memory";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  // Later libpng errors come back to this branch, which frees both structures. The jump target
  // must be set before the first call below that can fail. If `info` is null, setjmp is not
  // reached.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    if (state.error.empty()) state.error = "decoding failed";
    return false;
  }
  // The size was checked against our own limit already; libpng's own
  // limits go up to it and no further.
  png_set_user_limits(png, static_cast<png_uint_32>(max_photo_pixels), static_cast<png_uint_32>(max_photo_pixels));
  png_set_read_fn(png, &state, png_read_from);
  png_read_info(png, info);
  const int color = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  // Together these steps turn every colour type into 8-bit grey or RGB, with or without alpha. A
  // palette image with tRNS, for example, ends up with four channels.
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (depth == 16) png_set_strip_16(png);  // keeps the most significant byte
  // png_read_image runs the passes itself, so the returned pass count is not needed.
  png_set_interlace_handling(png);
  // Applies the settings above to `info`. The type, channel count and row size read after it
  // describe the converted rows, not those in the file.
  png_read_update_info(png, info);
  out.width = png_get_image_width(png, info);
  out.height = png_get_image_height(png, info);
  const int result_color = png_get_color_type(png, info);
  if (result_color == PNG_COLOR_TYPE_PALETTE) {
    state.error = "palette not expanded";
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  out.channels = png_get_channels(png, info);
  const std::size_t row_bytes = png_get_rowbytes(png, info);
  // Confirms one byte per sample: an RGBA row of 10 pixels must be 40 bytes. The allocation and
  // the pixel loop in read_png rely on it.
  if (row_bytes != static_cast<std::size_t>(out.channels) * out.width) {
    state.error = "unexpected size";
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  out.pixels.resize(row_bytes * out.height);
  rows.resize(out.height);
  // The row pointers point into `out.pixels`, which must not be resized until the image has been
  // read.
  for (std::uint32_t y = 0; y < out.height; ++y) rows[y] = out.pixels.data() + row_bytes * y;
  png_read_image(png, rows.data());
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// Checks the size twice: from the raw header before libpng allocates anything, then from what
// libpng reported. If the header reader finds no IHDR, the file still goes to libpng, which gives
// the error.
Result<PhotoImage> read_png(const std::vector<std::uint8_t>& bytes) {
  const auto header = read_png_header(bytes);
  if (header && (header->width == 0 || header->height == 0 ||
                 std::uint64_t{header->width} * header->height > max_photo_pixels))
    return fail(ErrorCode::too_large, "image too large");
  PngReadState state{bytes, 0, {}};
  DecodedPng decoded;
  std::vector<png_bytep> rows;
  if (!decode_png(state, decoded, rows)) return std::unexpected(damaged("PNG: " + state.error));
  rows = {};
  if (decoded.width == 0 || decoded.height == 0 ||
      std::uint64_t{decoded.width} * decoded.height > max_photo_pixels)
    return fail(ErrorCode::too_large, "image too large");
  const int channels = decoded.channels;
  if (channels < 1 || channels > 4) return std::unexpected(damaged("PNG: unexpected size"));
  // Channels 1 and 2 are grey without and with alpha, 3 and 4 the same for RGB.
  const int color_channels = channels >= 3 ? 3 : 1;
  const bool has_alpha = channels == 2 || channels == 4;
  const std::size_t pixels = std::size_t{decoded.width} * decoded.height;
  PhotoImage photo;
  photo.width = decoded.width;
  photo.height = decoded.height;
  if (!has_alpha) {
    photo.image = photo_image_xobject(decoded.width, decoded.height, decoded.pixels,
                                      color_channels == 3 ? "DeviceRGB" : "DeviceGray");
    return photo;
  }
  // A PDF image keeps its transparency in a separate grey image, so the interleaved pixels are
  // split into two planes.
  std::vector<std::uint8_t> color(pixels * color_channels), alpha(pixels);
  bool translucent = false;
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint8_t* px = decoded.pixels.data() + i * channels;
    std::memcpy(color.data() + i * color_channels, px, color_channels);
    alpha[i] = px[channels - 1];
    translucent = translucent || alpha[i] < 255;
  }
  // Frees the interleaved pixels before compression, so that they and both planes are not held
  // during it.
  decoded.pixels = {};
  photo.image = photo_image_xobject(decoded.width, decoded.height, color,
                                    color_channels == 3 ? "DeviceRGB" : "DeviceGray");
  // An alpha channel that is 255 throughout changes nothing, so no mask is made.
  if (translucent) photo.mask = photo_image_xobject(decoded.width, decoded.height, alpha, "DeviceGray");
  return photo;
}

}  // namespace

// Chooses by the first bytes, not by a file name. The FF D8 test is also what read_jpeg_header
// needs to be true before it starts at byte 2.
Result<PhotoImage> read_photo(std::vector<std::uint8_t> bytes) {
  if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xD8) return read_jpeg(std::move(bytes));
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), png_signature, 8) == 0) return read_png(bytes);
  return std::unexpected(damaged("not a JPEG or PNG image"));
}

}  // namespace vl::exporting
