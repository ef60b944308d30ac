// The two image tools as their commands run them, for a whole-process timing
// next to a reference tool:
//
//   bench_images photos OUT.pdf a4|letter PHOTO...   (photos to PDF)
//   bench_images pages IN.pdf OUT-DIR DPI            (every page as a PNG)
//
// Prints the peak resident size in KiB.
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "core/engine/engine.hpp"
#include "core/export/export.hpp"

namespace fs = std::filesystem;

namespace {

// Sends one request and blocks until its answer. make gets the sending half of a new reply slot
// and returns the request built around it, so one helper serves Open and Render alike; a failure
// comes back as the error in the Result.
template <class T, class Make>
vl::Result<T> ask(vl::EngineShared& engine, std::uint8_t priority, Make make) {
  auto [sender, receiver] = vl::make_reply_slot<T>();
  vl::push_request(engine, priority, make(std::move(sender)));
  return receiver.wait();
}

// Returns the exit code for main. Pages are rendered, encoded and written one at a time, and the
// first failure ends the run with 1, leaving the files of earlier pages in place.
int pages(const char* self, const std::string& input, const fs::path& out_dir, std::uint32_t dpi) {
  auto shared = std::make_shared<vl::EngineShared>(std::chrono::steady_clock::now());
  vl::EngineConfig config;
  config.library_dirs = vl::library_dirs_for(fs::absolute(self));
  if (!vl::start_engine_thread(shared, config)) return 1;
  auto info = ask<vl::DocInfo>(*shared, 0, [&](auto s) { return vl::request::Open{input, std::nullopt, std::move(s)}; });
  if (!info) {
    std::fprintf(stderr, "open: %s\n", info.error().detail.c_str());
    return 1;
  }
  for (std::uint32_t page = 0; page < info->page_count; ++page) {
    vl::RenderRequest request;
    request.doc = info->doc_id;
    request.page = page;
    // Page sizes are in points, 72 to the inch. Adding 0.5 before the cast cuts the fraction
    // rounds to the nearest pixel: 595 points at 150 DPI give 1239.58, so 1240.
    request.page_width = static_cast<std::uint32_t>(info->page_sizes[page].first * dpi / 72.0 + 0.5);
    request.page_height = static_cast<std::uint32_t>(info->page_sizes[page].second * dpi / 72.0 + 0.5);
    auto bitmap = ask<vl::RenderBitmap>(*shared, 1, [&](auto s) { return vl::request::Render{request, std::move(s)}; });
    if (!bitmap) {
      std::fprintf(stderr, "render: %s\n", bitmap.error().detail.c_str());
      return 1;
    }
    // The encoder gets the reply from byte 16 on, with the size that was requested, so both must
    // come from the same request.
    auto file = vl::exporting::render_page_image_file(std::span(**bitmap).subspan(16), request.page_width,
                                                      request.page_height, vl::exporting::ImageFormat::png, dpi);
    if (!file) return 1;
    if (!vl::exporting::write_target({out_dir / ("page-" + std::to_string(page + 1) + ".png"), std::nullopt}, *file))
      return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Stays 2 when neither mode matches; the peak size is printed even then.
  int rc = 2;
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "photos" && argc >= 5) {
    // argc >= 5 ensures at least one photo here.
    std::vector<std::string> paths(argv + 4, argv + argc);
    auto paper = std::string(argv[3]) == "letter" ? vl::exporting::Paper::letter : vl::exporting::Paper::a4;
    auto written = vl::exporting::write_photos_pdf(paths, paper, {argv[2], std::nullopt});
    if (!written) std::fprintf(stderr, "photos: %s\n", written.error().detail.c_str());
    rc = written ? 0 : 1;
  } else if (mode == "pages" && argc == 5) {
    rc = pages(argv[0], argv[2], argv[3], static_cast<std::uint32_t>(std::stoul(argv[4])));
  } else {
    std::fprintf(stderr, "usage: %s photos OUT.pdf a4|letter PHOTO... | pages IN.pdf OUT-DIR DPI\n", argv[0]);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%ld\n", usage.ru_maxrss);
  // _Exit does not flush stdio buffers, so without this the figure could be lost when stdout is a
  // pipe.
  std::fflush(stdout);
  std::_Exit(rc);  // the engine thread serves until the process ends
}
