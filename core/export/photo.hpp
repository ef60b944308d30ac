// Photos and page images: reading JPEG and PNG photos into image objects
// (JPEG data kept as it is, PNG decoded), the one PNG writer (page images of
// the window and of the export), and encoding a rendered page as a PNG or
// JPEG file. Part of the export module; split out so the fuzz target
// of the header readers links only this and the object model.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/pdf/pdf.hpp"

namespace vl::exporting {

// Limits, with the reason for each.
// A photo file is read whole; 100 MiB covers every camera's largest JPEG.
inline constexpr std::uint64_t max_photo_bytes = 104857600;
// Decoded PNG samples, 4 bytes each at most: 400 MB, checked against the
// declared size before anything is decoded.
inline constexpr std::uint64_t max_photo_pixels = 100000000;

struct PhotoImage {
  pdf::PdfStream image;
  std::optional<pdf::PdfStream> mask;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int orientation = 1;  // EXIF 1 to 8; always 1 for a PNG
};

// Consumes the bytes (a JPEG's become the stream data). Refusals:
// "not_pdf_or_damaged" with "JPEG: ...", "PNG: ..." or "not a JPEG or PNG
// image"; "too_large" "image too large".
Result<PhotoImage> read_photo(std::vector<std::uint8_t> bytes);

// An 8-bit image object of samples (rows top to bottom), zlib level 6.
pdf::PdfStream photo_image_xobject(std::uint32_t width, std::uint32_t height,
                                   std::span<const std::uint8_t> samples, std::string_view color_space);

// The header readers, on their own for the fuzz target and the tests.
struct JpegHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int components = 0;
  int orientation = 1;
  bool adobe = false;
};
// Message only (the caller adds "JPEG: "); the file must start with FF D8.
std::expected<JpegHeader, std::string> read_jpeg_header(std::span<const std::uint8_t> file);
// The orientation an APP1 payload gives, or `current` when it gives none.
int exif_orientation(std::span<const std::uint8_t> payload, int current);

struct PngHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int bit_depth = 0;
  int color_type = 0;
};
// The IHDR chunk right after the signature, or none.
std::optional<PngHeader> read_png_header(std::span<const std::uint8_t> file);

// ---------------------------------------------------------------- PNG writing

// Every PNG we write comes from write_png: 8-bit samples, not interlaced.
enum class PngChannels : std::uint8_t { grey = 1, rgb = 3, rgba = 4 };
// The filter of every row: none, or libpng's choice per row (smaller files
// of photos and gradients for more time).
enum class PngRowFilter : std::uint8_t { none, adaptive };
struct PngOptions {
  PngChannels channels = PngChannels::rgb;
  // The pixels are RGBA and the file RGB: each pixel's fourth byte is left
  // out as the rows are written (no copy of the image).
  bool drop_alpha = false;
  int level = 6;  // zlib's 0 (stored) to 9
  PngRowFilter filter = PngRowFilter::adaptive;
  std::optional<std::uint32_t> dpi;  // written as pHYs in pixels per metre
};
// Appends the PNG of `height` packed rows of `width` pixels to `out`.
// Refusals are "internal": "pixel buffer size" when the bytes are not that
// many rows, "png: ..." for options that do not fit and libpng's errors.
Result<void> write_png(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
                       const PngOptions& options, std::vector<std::uint8_t>& out);
Result<void> write_png(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
                       const PngOptions& options, std::string& out);

// ---------------------------------------------------------------- page images

enum class ImageFormat : std::uint8_t { png, jpeg };

// RGBA pixels (alpha dropped) to a PNG (8-bit RGB with pHYs) or a baseline
// JPEG (quality 90, no chroma subsampling, density in dots per inch).
Result<std::vector<std::uint8_t>> render_page_image_file(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                         std::uint32_t height, ImageFormat format,
                                                         std::uint32_t dpi);

}  // namespace vl::exporting

namespace vl::exporting {

// ---------------------------------------------------------------- photos to PDF

enum class Paper : std::uint8_t { a4, letter };
inline constexpr std::size_t max_photos = 500;

struct PhotoPage {
  double page_width = 0, page_height = 0;
  std::string drawing;  // "q a b c d e f cm /Im0 Do Q"
};
// The page and the drawing of one photo of w x h stored pixels with its EXIF
// orientation: landscape paper for a landscape photo, fitted inside a margin
// of 28.3465 points, centred, turned upright.
PhotoPage photo_page_layout(std::uint32_t width, std::uint32_t height, int orientation, Paper paper);

// The whole document, one photo in memory at a time, object by object into
// the sink.
Result<void> photos_to_pdf_file(const std::vector<std::string>& paths, Paper paper, pdf::ByteSink& sink);

}  // namespace vl::exporting
