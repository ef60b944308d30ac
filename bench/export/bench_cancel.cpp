// How soon long work answers a cancel: a one-page export, the count of
// hidden content (of the first PAGES pages with --pages, the dialog's count
// before an export of them), or compression of FILE, cancelled DELAY ms
// after the engine (or the compression job) took it, once per delay given.
// Prints one
// line per delay: the delay, the milliseconds from the cancel to the
// answer, and whether the answer was "cancelled" (a job that finished first
// says "done").
//
//   bench_cancel [--pages PAGES] export|count|compress FILE DELAY-MS...
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "core/base/atomic_write.hpp"
#include "core/compress/compress.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/shared.hpp"
#include "tests/support/engine_served.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vl;
using vl::testing::wait_until_idle;
using vl::testing::wait_until_served;

namespace {

AssembleJob pages_of(const std::string& path, std::uint32_t pages) {
  AssembleJob job;
  job.sources.push_back({path, std::nullopt});
  for (std::uint32_t p = 0; p < pages; ++p) job.pages.push_back({0, p, 0});
  job.security.mode = Security::Mode::remove;
  return job;
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
  std::uint32_t pages = 1;
  if (argc > 2 && std::string_view(argv[1]) == "--pages") {
    pages = static_cast<std::uint32_t>(std::stoul(argv[2]));
    argv[2] = argv[0];
    argc -= 2;
    argv += 2;
  }
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s [--pages PAGES] export|count|compress FILE DELAY-MS...\n", argv[0]);
    return 2;
  }
  const std::string_view op = argv[1];
  const std::string file = argv[2];
  auto engine = std::make_shared<EngineShared>(Clock::now());
  EngineConfig config;
  config.library_dirs = library_dirs_for(fs::absolute(argv[0]));
  if (!start_engine_thread(engine, config)) return 1;
  auto tasks = std::make_shared<TaskRegistry>();
  PreparedSlot prepared;
  std::uint64_t task = 0;
  for (int i = 3; i < argc; ++i) {
    const int delay = std::stoi(argv[i]);
    bool cancelled = false;
    double answered_ms = 0;
    if (op == "compress") {
      ++task;
      Result<compress::CompressResult> result;
      std::atomic<bool> done{false};
      std::thread job([&] {
        result = compress::compress_job(*engine, tasks, prepared, task, file, std::nullopt,
                                        compress::CompressLevel::small);
        done = true;
      });
      while (!tasks->read_progress(task) && !done) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      const auto at = Clock::now();
      tasks->cancel_registered_task(task);
      job.join();
      answered_ms = ms_since(at);
      cancelled = !result && result.error() == cancelled_error();
    } else {
      const fs::path out = fs::temp_directory_path() / "bench-cancel-out.pdf";
      AssembleJob job = pages_of(file, pages);
      std::optional<ReplyReceiver<std::vector<std::uint8_t>>> saved;
      std::optional<ReplyReceiver<pdf::HiddenCounts>> counted;
      if (op == "export") {
        auto target = AtomicFile::create(out);
        if (!target) return 1;
        job.output = std::make_shared<AtomicFile>(std::move(*target));
        saved = request_assemble(*engine, std::move(job));
      } else {
        counted = request_count_hidden(*engine, std::move(job));
      }
      const std::uint64_t ticket = wait_until_served(*engine);
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      const auto at = Clock::now();
      cancel_request(*engine, ticket);
      if (saved) {
        auto answer = saved->wait();
        cancelled = !answer && answer.error() == cancelled_error();
      } else {
        auto answer = counted->wait();
        cancelled = !answer && answer.error() == cancelled_error();
      }
      answered_ms = ms_since(at);
      wait_until_idle(*engine);
    }
    std::printf("%d %.0f %s\n", delay, answered_ms, cancelled ? "cancelled" : "done");
    std::fflush(stdout);
  }
  std::_Exit(0);
}
