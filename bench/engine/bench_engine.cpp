// Engine benchmarks, run by hand:
//
//   bench_engine [runs] [word]     (defaults: 5, "the")
//
// Whole processes on both sides, run in turn, medians of CPU, wall and peak
// memory with the ratios (bench/interleave.py):
// (a) Search: a 2,000-page file is assembled with qpdf from the PDF manuals
//     on this machine; a process of ours opens it and searches it for the
//     word window by window, against `pdftotext file out.txt`, the text
//     extraction any search needs. The hits are compared with the word's
//     whole-word occurrences in pdftotext's text, counted afterwards.
// (b) First page: the 20,000-page file the same pages make ten times over,
//     opened as the viewer opens it (every page size) and page 1 drawn at
//     150 dpi, against `mutool draw` of page 1 at 150 dpi with no output
//     file: it draws the page into a pixmap and writes nothing, the same
//     work (`-o /dev/null` would also encode a PNG, 0.08 s of 0.16).
//     Pinned to cores 4-7 at load 28-45: CPU 0.86 × mutool (25 interleaved
//     runs; wall 1.28 ×) and 0.72 × (farm-bench, 21 pairs; wall 0.76 ×),
//     against 1.37-1.44 × before the engine thread's heap and page image
//     took 2 MiB pages and the library's locks lost their atomic operations.
// (d) Page text: the text of the 2,000-page file's first 100 pages (real
//     pages from the manuals), every character with its box in the page
//     view, as the viewer asks for it, against `mutool draw -F txt` of the
//     same pages. Pinned to cores 4-7 at load 33-45: CPU 1.03 × (25
//     interleaved runs; wall 0.96 ×) and 0.95 × (farm-bench, 21 pairs; wall
//     1.07 ×), against 1.10-1.20 × before. What is left is MuPDF's own work
//     and process start.
// (c) Memory: a fresh process opens the 2,000-page file and renders 100
//     pages in turn at 150 dpi (about 8 MB per US Letter page); prints the
//     growth of its peak resident size over that run next to the cache
//     budget plus one page image. The engine binds the libpdfium.so beside
//     this program.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/engine/engine.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vl;

namespace {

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

int search_child(const fs::path& self_dir, const fs::path& file, const std::string& word) {
  auto shared = start_engine(self_dir);
  std::printf("%zu\n", engine_search(*shared, file, word));
  std::fflush(stdout);
  std::_Exit(0);  // the engine thread never ends
}

// Whole-word, case-blind occurrences of an ASCII word in a text.
std::size_t count_word(const std::string& text, const std::string& word) {
  auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
  auto is_word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  std::size_t n = 0;
  for (std::size_t at = 0; at + word.size() <= text.size(); ++at) {
    std::size_t k = 0;
    while (k < word.size() && lower(text[at + k]) == lower(word[k])) ++k;
    if (k == word.size() && (at == 0 || !is_word(text[at - 1])) &&
        (at + k == text.size() || !is_word(text[at + k])))
      ++n;
  }
  return n;
}

std::string output_of(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// The viewer's first page through the engine, as a whole process: start the
// engine thread, open (every page size), render page 1 at 150 dpi, exit.
int first_page_child(const fs::path& self_dir, const fs::path& file) {
  auto shared = start_engine(self_dir);
  auto info = open(*shared, file);
  if (!info) return 2;
  RenderRequest r;
  r.doc = info->doc_id;
  r.page = 0;
  const auto [w, h] = info->page_sizes[0];
  r.page_width = static_cast<std::uint32_t>(std::lround(w / 72 * 150));
  r.page_height = static_cast<std::uint32_t>(std::lround(h / 72 * 150));
  auto image = ask<RenderBitmap>(*shared, 0, [&](auto s) { return request::Render{r, std::move(s)}; });
  return image ? 0 : 3;
}

// The viewer's page text of the first `pages` pages, as a whole process.
int text_child(const fs::path& self_dir, const fs::path& file, std::uint32_t pages) {
  auto shared = start_engine(self_dir);
  auto info = open(*shared, file);
  if (!info) return 2;
  std::size_t chars = 0;
  for (std::uint32_t page = 0; page < pages && page < info->page_count; ++page) {
    auto text = ask<PageText>(*shared, 0, [&](auto s) {
      return request::PageText{info->doc_id, page, std::move(s)};
    });
    if (!text) return 3;
    chars += text->codes.size();
  }
  std::printf("%zu\n", chars);
  std::fflush(stdout);
  std::_Exit(0);  // the engine thread never ends
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path self = fs::canonical("/proc/self/exe");
  const fs::path dir = fs::temp_directory_path() / "vl-bench-engine";
  fs::create_directories(dir);
  if (argc == 4 && std::string(argv[1]) == "--memory")
    return memory_child(self.parent_path(), argv[2], std::strtoull(argv[3], nullptr, 10));
  if (argc == 3 && std::string(argv[1]) == "--first") return first_page_child(self.parent_path(), argv[2]);
  if (argc == 4 && std::string(argv[1]) == "--text")
    return text_child(self.parent_path(), argv[2], static_cast<std::uint32_t>(std::atoi(argv[3])));
  if (argc == 4 && std::string(argv[1]) == "--search") return search_child(self.parent_path(), argv[2], argv[3]);

  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string word = argc > 2 ? argv[2] : "the";
  const fs::path big = big_file(dir);
  if (big.empty()) {
    std::printf("no PDF files found on this machine for the 2,000-page file\n");
    return 0;
  }
  const std::string interleave = quote(std::string(VL_SOURCE_DIR) + "/bench/interleave.py") + " --runs " +
                                 std::to_string(runs);
  const fs::path text = dir / "engine-2000.txt";
  std::fflush(stdout);
  if (std::system((interleave + " --label 'search \"" + word + "\" through 2,000 pages' 'vellora=" + self.string() +
                   " --search " + big.string() + " " + word + "' 'pdftotext=pdftotext " + big.string() + " " +
                   text.string() + "'")
                      .c_str()) != 0)
    return 1;
  std::ifstream in(text, std::ios::binary);
  const std::string extracted((std::istreambuf_iterator<char>(in)), {});
  std::printf("  whole-word hits: vellora %s, in pdftotext's text %zu\n",
              output_of(quote(self) + " --search " + quote(big) + " " + quote(word) + " | tr -d '\\n'").c_str(),
              count_word(extracted, word));
  std::fflush(stdout);

  const fs::path huge = dir / "engine-20000.pdf";
  if (!fs::exists(huge)) {
    std::string ten;
    for (int i = 0; i < 10; ++i) ten += " " + quote(big);
    std::system(("qpdf --empty --pages" + ten + " -- " + quote(huge) + " 2>/dev/null").c_str());
  }
  if (std::system((interleave + " --label 'first page of 20,000 at 150 dpi' 'vellora=" + self.string() +
                   " --first " + huge.string() + "' 'mutool=mutool draw -q -r 150 " + huge.string() + " 1'")
                      .c_str()) != 0)
    return 1;
  std::fflush(stdout);
  if (std::system((interleave + " --label 'page text of 100 real pages' 'vellora=" + self.string() +
                   " --text " + big.string() + " 100' 'mutool=mutool draw -q -F txt -o /dev/null " +
                   big.string() + " 1-100'")
                      .c_str()) != 0)
    return 1;
  std::fflush(stdout);

  // The same run without a cache shows what rendering itself holds at its peak.
  int failed = 0;
  for (std::uint64_t budget : {default_cache_budget, std::uint64_t{0}})
    failed |= std::system((quote(self) + " --memory " + quote(big) + " " +
                           std::to_string(budget)).c_str());
  return failed == 0 ? 0 : 1;
}
