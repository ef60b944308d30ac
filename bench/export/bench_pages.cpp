// Page deletion as the organiser, extract and split use it: the engine
// assembles pages FIRST to LAST (0-based, inclusive) of one file, deleting
// every other page, and the file is written into the target's temporary
// file as it is made, then put in place.
// With PARTS above 1 the range is cut into that many consecutive parts, each
// its own export (OUT gets "-1", "-2", ... before ".pdf"), as a split does.
// With --clean first, every export is also cleaned of metadata, scripts and
// attachments. Prints the wall time in milliseconds and the peak resident
// size in KiB.
//
//   bench_pages [--clean] OUT.pdf IN.pdf FIRST LAST [PARTS]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "core/engine/engine.hpp"
#include "core/export/export.hpp"

int main(int argc, char** argv) {
  const bool clean = argc > 1 && std::string(argv[1]) == "--clean";
  if (clean) {
    argv[1] = argv[0];
    ++argv;
    --argc;
  }
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s [--clean] OUT.pdf IN.pdf FIRST LAST [PARTS]\n", argv[0]);
    return 2;
  }
  namespace fs = std::filesystem;
  const auto start = std::chrono::steady_clock::now();
  auto shared = std::make_shared<vl::EngineShared>(start);
  vl::EngineConfig config;
  config.library_dirs = vl::library_dirs_for(fs::absolute(argv[0]));
  if (!vl::start_engine_thread(shared, config)) return 1;

  const auto first = static_cast<std::uint32_t>(std::stoul(argv[3]));
  const auto last = static_cast<std::uint32_t>(std::stoul(argv[4]));
  const std::uint32_t parts = argc > 5 ? static_cast<std::uint32_t>(std::stoul(argv[5])) : 1;
  if (last < first || parts == 0 || parts > last - first + 1) return 2;
  const std::uint32_t per_part = (last - first + 1 + parts - 1) / parts;
  const std::string out = argv[1];

  const auto t0 = std::chrono::steady_clock::now();
  for (std::uint32_t part = 0; part < parts; ++part) {
    vl::AssembleJob job;
    job.sources.push_back({argv[2], std::nullopt});
    const std::uint32_t from = first + part * per_part;
    for (std::uint32_t p = from; p <= last && p < from + per_part; ++p) job.pages.push_back({0, p, 0});
    job.security.mode = vl::Security::Mode::remove;
    if (clean) job.clean = {true, true, true};
    std::string name = out;
    if (parts > 1) name = out.substr(0, out.size() - 4) + "-" + std::to_string(part + 1) + ".pdf";
    // As export_pdf does it: the engine writes into the target's temporary
    // file as the file is made, and the file is then put in place.
    const vl::exporting::SaveTarget target{name, std::nullopt};
    auto file = vl::exporting::open_target(target);
    if (!file) {
      std::fprintf(stderr, "open: %s\n", file.error().detail.c_str());
      return 1;
    }
    auto output = std::make_shared<vl::AtomicFile>(std::move(*file));
    job.output = output;
    auto bytes = vl::request_assemble(*shared, std::move(job)).wait();
    if (!bytes) {
      std::fprintf(stderr, "assemble: %s\n", bytes.error().detail.c_str());
      return 1;
    }
    auto written = vl::exporting::commit_target(*output, target);
    if (!written) {
      std::fprintf(stderr, "write: %s\n", written.error().detail.c_str());
      return 1;
    }
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%.1f %ld\n", ms, usage.ru_maxrss);
  std::fflush(stdout);
  std::_Exit(0);  // the engine thread serves until the process ends
}
