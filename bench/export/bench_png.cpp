// PNG encoding of one page image, in process, for bench/export/png.sh:
//
//   bench_png window|export|deflate PIXELS.rgba WIDTH HEIGHT ROUNDS [OUT]
//
// window:  the window's page image reply (8-bit RGBA, rows unfiltered, level
//          1, or stored when a sample shows packing does not pay);
// export:  the exported page image file (8-bit RGB, adaptive row filters,
//          level 1, pHYs);
// deflate: the floor under the window's writer: one zlib stream of the same
//          rows with their filter bytes, at the level the window chooses, no
//          file around it.
//
// Prints the median milliseconds of CPU time per encoding over ROUNDS and the
// size of the output in bytes; OUT, when given, receives the last file of the
// window or the export.
#include <malloc.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/shell/pipeline.hpp"
#include "core/engine/pixels.hpp"
#include "core/export/photo.hpp"

namespace {

double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// The rows of the window's image with their filter bytes, deflated at the
// level its writer would take into a fresh buffer of zlib's bound (left
// unset, as a caller of zlib would leave it): the same work without the file
// around it.
std::size_t deflate_rows(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height, int level) {
  z_stream z{};
  deflateInit(&z, level);
  const std::size_t bound = deflateBound(&z, uLong((std::size_t{width} * 4 + 1) * height));
  std::unique_ptr<Bytef[]> out(new Bytef[bound]);
  z.next_out = out.get();
  z.avail_out = uInt(bound);
  const Bytef none = 0;
  for (std::uint32_t y = 0; y < height; ++y) {
    z.next_in = const_cast<Bytef*>(&none);
    z.avail_in = 1;
    deflate(&z, Z_NO_FLUSH);
    z.next_in = const_cast<Bytef*>(pixels + std::size_t{width} * 4 * y);
    z.avail_in = width * 4;
    deflate(&z, Z_NO_FLUSH);
  }
  deflate(&z, Z_FINISH);
  const std::size_t size = z.total_out;
  deflateEnd(&z);
  return size;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr, "usage: bench_png window|export|deflate PIXELS.rgba WIDTH HEIGHT ROUNDS [OUT]\n");
    return 2;
  }
  // The allocator as the window runs it: the engine's library fixes these
  // thresholds when it starts (pdfium/src/library.cpp). With glibc's own
  // sliding thresholds, a process that repeats one encoding trims and grows
  // its heap around the growing output each round, 450 page faults a text
  // page, depending on where its blocks happen to fall.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
  const std::string mode = argv[1];
  const auto width = std::uint32_t(std::stoul(argv[3])), height = std::uint32_t(std::stoul(argv[4]));
  const int rounds = std::max(1, std::stoi(argv[5]));
  std::ifstream in(argv[2], std::ios::binary);
  std::vector<std::uint8_t> reply = vl::new_render_buffer(width, height);
  in.seekg(0, std::ios::end);
  std::vector<char> raw(std::size_t(in.tellg()));
  in.seekg(0);
  in.read(raw.data(), std::streamsize(raw.size()));
  if (raw.size() != std::size_t(width) * height * 4) {
    std::fprintf(stderr, "%s: %zu bytes, not %u x %u RGBA\n", argv[2], raw.size(), width, height);
    return 1;
  }
  std::memcpy(reply.data() + vl::render_header_size, raw.data(), raw.size());
  const std::uint8_t* pixels = reply.data() + vl::render_header_size;

  // The level the window would take, from its own choice: a stored image
  // is about as large as its rows.
  int window_level = 1;
  if (mode == "deflate") {
    auto png = vl::shell::page_image_png(reply);
    if (!png) return 1;
    window_level = png->size() > raw.size() ? 0 : 1;
  }

  std::vector<double> times;
  std::size_t size = 0;
  std::string file;
  for (int i = 0; i < rounds; ++i) {
    const double start = cpu_ms();
    if (mode == "window") {
      auto png = vl::shell::page_image_png(reply);
      if (!png) return 1;
      size = png->size();
      if (i + 1 == rounds) file = std::move(*png);
    } else if (mode == "export") {
      auto png = vl::exporting::render_page_image_file(std::span(pixels, raw.size()), width, height,
                                                       vl::exporting::ImageFormat::png, 300);
      if (!png) return 1;
      size = png->size();
      if (i + 1 == rounds) file.assign(png->begin(), png->end());
    } else if (mode == "deflate") {
      size = deflate_rows(pixels, width, height, window_level);
    } else {
      return 2;
    }
    times.push_back(cpu_ms() - start);
  }
  if (argc == 7) std::ofstream(argv[6], std::ios::binary) << file;
  std::sort(times.begin(), times.end());
  std::printf("%.2f %zu\n", times[times.size() / 2], size);
  return 0;
}
