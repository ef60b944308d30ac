// One export as the command does it: the engine assembles the listed pages
// of every file given (each file's pages in reverse order, every other page
// turned once unless --no-turn is given), written into the target's temporary file as
// it is made, then put in place. Nothing is shown, so the library never copies the
// imported pages into MuPDF's document.
// Prints the wall time in milliseconds and the peak resident size in KiB.
//
//   bench_merge [--no-turn] OUT.pdf PAGES-PER-FILE IN.pdf...
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/engine/engine.hpp"
#include "core/export/export.hpp"

int main(int argc, char** argv) {
  const bool turn = !(argc > 1 && std::string_view(argv[1]) == "--no-turn");
  if (!turn) {
    argv[1] = argv[0];
    --argc;
    ++argv;
  }
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s [--no-turn] OUT.pdf PAGES-PER-FILE IN.pdf...\n", argv[0]);
    return 2;
  }
  namespace fs = std::filesystem;
  const auto start = std::chrono::steady_clock::now();
  auto shared = std::make_shared<vl::EngineShared>(start);
  vl::EngineConfig config;
  config.library_dirs = vl::library_dirs_for(fs::absolute(argv[0]));
  if (!vl::start_engine_thread(shared, config)) return 1;

  vl::AssembleJob job;
  const auto count = static_cast<std::uint32_t>(std::stoul(argv[2]));
  for (int i = 3; i < argc; ++i) job.sources.push_back({argv[i], std::nullopt});
  for (std::uint32_t s = 0; s < job.sources.size(); ++s)
    for (std::uint32_t p = count; p-- > 0;) job.pages.push_back({s, p, turn ? static_cast<std::int32_t>(p % 2) : 0});
  job.security.mode = vl::Security::Mode::remove;

  const auto t0 = std::chrono::steady_clock::now();
  // As export_pdf does it: the engine writes into the target's temporary
  // file as the file is made, and the file is then put in place.
  const vl::exporting::SaveTarget target{argv[1], std::nullopt};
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
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%.1f %ld\n", ms, usage.ru_maxrss);
  std::fflush(stdout);
  std::_Exit(0);  // the engine thread serves until the process ends
}
