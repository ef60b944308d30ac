// Engine benchmarks, run by hand:
//
//   bench_engine [runs] [word]     (defaults: 5, "the")
//
// (a) Search: a 2,000-page file is assembled with qpdf from the PDF manuals
//     on this machine; the engine searches it for the word window by window
//     (open included), and `pdftotext file - | grep -c word` does the same
//     job, alternately, `runs` times each. Prints the medians and the ratio.
// (b) Memory: a fresh process opens the same file and renders 100 pages in
//     turn at 150 dpi (about 8 MB per US Letter page); prints the growth of
//     its peak resident size over that run next to the cache budget plus one
//     page image. The engine binds the libpdfium.so beside this program.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/engine/engine.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vl;

namespace {

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

fs::path big_file(const fs::path& dir) {
  const fs::path big = dir / "engine-2000.pdf";
  if (fs::exists(big)) return big;
  std::vector<std::string> sources;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator("/usr/share/doc",
                                                  fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator() && sources.size() < 20; it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() == ".pdf" && it->is_regular_file(ec)) sources.push_back(it->path());
  }
  if (sources.empty()) return {};
  std::string list;
  for (int i = 0; i < 400; ++i) list += " " + quote(sources[i % sources.size()]);
  const fs::path joined = dir / "engine-joined.pdf";
  // qpdf exits with 3 for warnings about the sources; the output is usable.
  std::system(("qpdf --empty --pages" + list + " -- " + quote(joined) + " 2>/dev/null").c_str());
  std::system(("qpdf --empty --pages " + quote(joined) + " 1-2000 -- " + quote(big) +
               " 2>/dev/null").c_str());
  return fs::exists(big) ? big : fs::path();
}

std::shared_ptr<EngineShared> start_engine(const fs::path& self_dir,
                                           std::uint64_t budget = default_cache_budget) {
  auto shared = std::make_shared<EngineShared>(Clock::now());
  EngineConfig config;
  config.cache_budget = budget;
  config.library_dirs = library_dirs_for(self_dir / "bench_engine");
  if (!start_engine_thread(shared, config)) std::exit(2);
  return shared;
}

template <class T, class Make>
Result<T> ask(EngineShared& shared, std::uint8_t priority, Make make) {
  auto [sender, receiver] = make_reply_slot<T>();
  push_request(shared, priority, make(std::move(sender)));
  return receiver.wait();
}

Result<DocInfo> open(EngineShared& shared, const fs::path& file) {
  return ask<DocInfo>(shared, 0, [&](auto s) {
    return request::Open{file.string(), std::nullopt, std::move(s)};
  });
}

// Open, search every window up to the end, close; the number of hits.
std::size_t engine_search(EngineShared& shared, const fs::path& file, const std::string& word) {
  auto info = open(shared, file);
  if (!info) {
    std::fprintf(stderr, "open failed: %s\n", info.error().detail.c_str());
    std::exit(2);
  }
  std::size_t hits = 0;
  std::uint32_t from = 0;
  while (from < info->page_count) {
    SearchQuery q{word, false, true, from, info->page_count};
    auto result = ask<SearchResult>(shared, 1, [&](auto s) {
      return request::Search{info->doc_id, q, std::move(s)};
    });
    if (!result) std::exit(2);
    hits += result->hits.size();
    from = result->searched_to;
  }
  push_request(shared, 0, request::Close{info->doc_id});
  return hits;
}

long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

int memory_child(const fs::path& self_dir, const fs::path& file, std::uint64_t budget) {
  auto shared = start_engine(self_dir, budget);
  auto info = open(*shared, file);
  if (!info) return 2;
  // Warm up the library with one small render so its own start-up cost is
  // not counted as rendering.
  RenderRequest r;
  r.doc = info->doc_id;
  r.page_width = r.page_height = 8;
  (void)ask<RenderBitmap>(*shared, 0, [&](auto s) { return request::Render{r, std::move(s)}; });
  const long before = peak_rss_kib();
  std::uint64_t largest = 0;
  for (std::uint32_t page = 0; page < 100 && page < info->page_count; ++page) {
    const auto [w, h] = info->page_sizes[page];
    r.page = page;
    r.page_width = std::min<std::uint32_t>(4096, static_cast<std::uint32_t>(w / 72 * 150));
    r.page_height = std::min<std::uint32_t>(4096, static_cast<std::uint32_t>(h / 72 * 150));
    auto image = ask<RenderBitmap>(*shared, 0, [&](auto s) { return request::Render{r, std::move(s)}; });
    if (!image) return 2;
    largest = std::max<std::uint64_t>(largest, (*image)->size());
  }
  const long after = peak_rss_kib();
  const double growth_mib = (after - before) / 1024.0;
  const double allowance_mib = (budget + largest) / 1048576.0;
  std::printf("render 100 pages at 150 dpi, cache budget %.0f MiB: peak resident size grew "
              "%.1f MiB (budget + largest page image %.1f MiB = %.1f MiB), peak %.1f MiB\n",
              budget / 1048576.0, growth_mib, largest / 1048576.0, allowance_mib, after / 1024.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path self = fs::canonical("/proc/self/exe");
  const fs::path dir = fs::temp_directory_path() / "vl-bench-engine";
  fs::create_directories(dir);
  if (argc == 4 && std::string(argv[1]) == "--memory")
    return memory_child(self.parent_path(), argv[2], std::strtoull(argv[3], nullptr, 10));

  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string word = argc > 2 ? argv[2] : "the";
  const fs::path big = big_file(dir);
  if (big.empty()) {
    std::printf("no PDF files found on this machine for the 2,000-page file\n");
    return 0;
  }
  auto shared = start_engine(self.parent_path());
  std::vector<double> ours, theirs;
  std::size_t hits = 0;
  std::string lines;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    hits = engine_search(*shared, big, word);
    ours.push_back(ms_since(t0));
    t0 = Clock::now();
    FILE* pipe = ::popen(("pdftotext " + quote(big) + " - 2>/dev/null | grep -c " + quote(word)).c_str(), "r");
    char buffer[64] = {0};
    if (pipe) {
      if (!std::fgets(buffer, sizeof buffer, pipe)) buffer[0] = 0;
      ::pclose(pipe);
    }
    theirs.push_back(ms_since(t0));
    lines = buffer;
    if (!lines.empty() && lines.back() == '\n') lines.pop_back();
  }
  const double mo = median(ours), mt = median(theirs);
  std::printf("search \"%s\" through 2,000 pages: engine %.0f ms (%zu whole-word hits), "
              "pdftotext | grep -c %.0f ms (%s lines), ratio %.2f\n",
              word.c_str(), mo, hits, mt, lines.c_str(), mo / mt);
  std::fflush(stdout);
  // The same run without a cache shows what rendering itself holds at its peak.
  int failed = 0;
  for (std::uint64_t budget : {default_cache_budget, std::uint64_t{0}})
    failed |= std::system((quote(self) + " --memory " + quote(big) + " " +
                           std::to_string(budget)).c_str());
  return failed == 0 ? 0 : 1;
}
