// Counting the hidden content of a document as the clean tool's dialog asks
// for it (inspect_hidden with its PAGES pages): the engine counts, in the
// library's model, what cleaning a whole unprotected copy would remove.
// With --copy first it counts the way it was done before, to compare with:
// the engine writes that whole copy into memory, which is parsed and
// counted. Prints the wall time in milliseconds and the peak resident size
// in KiB.
//
//   bench_hidden [--copy] IN.pdf PAGES
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "core/engine/engine.hpp"
#include "core/export/export.hpp"

int main(int argc, char** argv) {
  const bool copy = argc > 1 && std::string(argv[1]) == "--copy";
  if (copy) {
    argv[1] = argv[0];
    ++argv;
    --argc;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s [--copy] IN.pdf PAGES\n", argv[0]);
    return 2;
  }
  namespace fs = std::filesystem;
  const auto start = std::chrono::steady_clock::now();
  auto shared = std::make_shared<vl::EngineShared>(start);
  vl::EngineConfig config;
  config.library_dirs = vl::library_dirs_for(fs::absolute(argv[0]));
  if (!vl::start_engine_thread(shared, config)) return 1;

  vl::AssembleJob job;
  job.sources.push_back({argv[1], std::nullopt});
  const auto pages = static_cast<std::uint32_t>(std::stoul(argv[2]));
  for (std::uint32_t p = 0; p < pages; ++p) job.pages.push_back({0, p, 0});
  job.security.mode = vl::Security::Mode::remove;

  const auto t0 = std::chrono::steady_clock::now();
  vl::exporting::HiddenInfo counts;
  if (copy) {
    auto bytes = vl::request_assemble(*shared, std::move(job)).wait();
    if (!bytes) {
      std::fprintf(stderr, "assemble: %s\n", bytes.error().detail.c_str());
      return 1;
    }
    auto store = vl::pdf::parse_document(*bytes);
    if (!store) {
      std::fprintf(stderr, "parse: %s\n", vl::pdf::parse_error_text(store.error()).detail.c_str());
      return 1;
    }
    counts = vl::exporting::count_hidden(*store);
  } else {
    auto counted = vl::request_count_hidden(*shared, std::move(job)).wait();
    if (!counted) {
      std::fprintf(stderr, "count: %s\n", counted.error().detail.c_str());
      return 1;
    }
    counts = *counted;
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%.1f %ld\n", ms, usage.ru_maxrss);
  std::fprintf(stderr, "counts: info %llu, xmp %llu, private %llu, scripts %llu, auto %llu, attachments %llu\n",
               static_cast<unsigned long long>(counts.info_entries), static_cast<unsigned long long>(counts.xmp_streams),
               static_cast<unsigned long long>(counts.private_data), static_cast<unsigned long long>(counts.scripts),
               static_cast<unsigned long long>(counts.auto_actions), static_cast<unsigned long long>(counts.attachments));
  std::fflush(stdout);
  std::_Exit(0);  // the engine thread serves until the process ends
}
