// The photo header readers on arbitrary bytes: the JPEG marker walk, the EXIF
// orientation of an APP1 payload, the PNG header, and read_photo on what
// starts like a JPEG (which is never decoded).
// fuzz-deps: vl_export_photo
#include <cstdint>
#include <vector>

#include "core/export/photo.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  (void)vl::exporting::exif_orientation(bytes, 1);
  (void)vl::exporting::read_png_header(bytes);
  std::vector<std::uint8_t> jpeg{0xFF, 0xD8};
  jpeg.insert(jpeg.end(), data, data + size);
  auto header = vl::exporting::read_jpeg_header(jpeg);
  if (header && (header->orientation < 1 || header->orientation > 8)) __builtin_trap();
  (void)vl::exporting::read_photo(std::move(jpeg));
  return 0;
}
