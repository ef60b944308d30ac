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
// (e) Two documents at once: in one process the 2,000-page file open twice;
//     page text of the first 100 pages, then a search of all 2,000, on one
//     document alone and on both at once, in turn for `runs` rounds; prints
//     the throughput of two at once against one (2 x the time of one / the
//     time of both; the median of the rounds' ratios; wall time, so it
//     means something only with two cores free). Then the page text of 100
//     pages with a second document open whose page text was served together
//     with one of the first (a second worker ran) against the same work
//     served in turn (one worker), interleaved. At load 10-27 on 8 cores:
//     page text 0.96 x and search 0.94 x with every worker in the library's
//     shared context (a third of the CPU in its locks); with a context per
//     document, page text 1.91-2.03 x (5-7 rounds) and search 1.90 x (5
//     rounds at load 9; 1.61 x with a test suite running beside it).
//     Beside a second worker, one document's page text took 1.04-1.23 x the
//     CPU of one worker (five runs of 9-21 pairs at load 9-21; 1.27 x on a
//     quiet machine): every request woke every waiting worker, and
//     whichever came first took it, so the one document's 100 pages went
//     to both workers at random (41 of 100 to the second), each page
//     bringing its work into the other worker's heap and caches: 1,410-
//     1,520 page faults against 962-967 and 300 context switches more
//     (perf stat). A document's requests now go back to the worker that
//     served it last while that one waits, and a request wakes one worker:
//     the 100 pages stay on one worker, 1,057-1,059 page faults against
//     963-964 (the second worker's own start; 5 against 5 over the pages
//     themselves, 140 before), context switches alike. Whole processes,
//     21 interleaved pairs on cores 4-7 at load 9-13: 0.97 x (twice),
//     against 1.00-1.05 x for the code before in the same runs; the 100
//     pages alone (printed too): 0.96-0.99 x, against 1.01-1.04 x. A
//     document whose first page went to the second worker keeps it: its
//     100 pages there cost 1.025 x (11 pairs, load 9), 540 page faults of
//     that worker's heap growing once. Two at once with this, in the same
//     sessions at load 9-10 (5 rounds each): page text 1.74-1.79 x
//     against 1.59-1.66 x before, search 1.67-1.81 x against 1.61-1.73 x.
//
//   bench_engine --hostile [seconds] [ours]     (default: 3; "ours": no peers)
//
// Hostile pages made here (2 GiB of lines; one 200 MB `TJ` array; one
// 200 MB string; one 210 MB inline image; each a few hundred KB of file):
// each command of ours (render at 100 dpi, a second render after that one
// was cancelled, page text, search) runs in a
// process of its own, uncancelled for `seconds` while another document's
// page is drawn (its answer time printed), then cancelled; printed are the
// growth of the process's peak resident size and the time from the cancel
// to the answer. Beside them, on the same files, `mutool draw` of the page
// and `qpdf --check`, each stopped after 60 s: their peak and time.
// At load 34 on 8 cores, 3 s uncancelled: our peak growth 4-9 MiB (content
// bomb), 115-259 MiB (TJ array), 70-139 MiB (string), 335-336 MiB (inline
// image); answers 2-16 ms after the cancel for the bomb, 335-531 ms for the
// array, 589-2,224 ms for the string and 70-2,767 ms for the inline image
// (MuPDF reads a string or an image's data whole before it looks again);
// another document's page answered in 17-230 ms throughout. Printed too:
// what the process still holds once the command answered ("held"), and
// after a trim of every heap: with two workers, a cancelled page text of
// the array left 159 MiB held (32 once trimmed), a search 64 (48), a render
// 22 (3), before a worker handed freed memory back after stopped or failed
// work; since, held and trimmed are the same (3-35 MiB). mutool: 1.4 GB
// and 3.1 GB (stopped at 60 s) on the bomb and the array, 2.0 GB (stopped)
// on the string, 408 MB in 6 s on the image; qpdf --check 1.4-2.5 GB, three
// of four stopped at 60 s.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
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

long rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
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

// ---------------------------------------------------------------- two documents at once

// One document's work: page text of its first 100 pages, or a search of all
// of it for `word`, each request awaited before the next, as a view asks.
void document_work(EngineShared& shared, const DocInfo& info, bool search, const std::string& word) {
  if (search) {
    std::uint32_t from = 0;
    while (from < info.page_count) {
      SearchQuery q{word, false, true, from, info.page_count};
      auto result = ask<SearchResult>(shared, 1, [&](auto s) { return request::Search{info.doc_id, q, std::move(s)}; });
      if (!result) std::exit(3);
      from = result->searched_to;
    }
    return;
  }
  for (std::uint32_t page = 0; page < 100 && page < info.page_count; ++page) {
    auto text = ask<PageText>(shared, 1, [&](auto s) { return request::PageText{info.doc_id, page, std::move(s)}; });
    if (!text) std::exit(3);
  }
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// In one process, the same file open twice: the work on one document alone,
// then on both at once, in turn `rounds` times; prints the throughput of
// two at once against one (2 x the time of one / the time of both), the
// median of the rounds' ratios.
int pair_child(const fs::path& self_dir, const std::string& what, const fs::path& file, int rounds,
               const std::string& word) {
  auto shared = start_engine(self_dir);
  auto a = open(*shared, file);
  auto b = open(*shared, file);
  if (!a || !b) return 2;
  const bool search = what == "search";
  auto both = [&] {
    std::thread other([&] { document_work(*shared, *b, search, word); });
    document_work(*shared, *a, search, word);
    other.join();
  };
  both();  // both workers started, both documents' pages read once
  auto ms_from = [](Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); };
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    auto t = Clock::now();
    document_work(*shared, *a, search, word);
    const double one = ms_from(t);
    t = Clock::now();
    both();
    const double two = ms_from(t);
    ratios.push_back(2 * one / two);
    std::printf("  round %d: one document %.0f ms, two at once %.0f ms: %.2f x\n", r + 1, one, two, 2 * one / two);
  }
  std::printf("%s, two documents at once against one: %.2f x the throughput (median of %d rounds)\n",
              search ? "search of 2,000 pages" : "page text of 100 pages", median_of(ratios), rounds);
  std::fflush(stdout);
  std::_Exit(0);  // the engine's workers never end
}

double process_cpu_ms() {
  struct rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// --text with a second document open, whose page text was asked together
// with one of the first (a second worker served it) or after it (one worker
// served both): what one document alone costs once the library has had two
// threads, against the same work on one.
int text_after_second_child(const fs::path& self_dir, const fs::path& file, std::uint32_t pages, bool together) {
  auto shared = start_engine(self_dir);
  auto info = open(*shared, file);
  auto second = open(*shared, file);
  if (!info || !second) return 2;
  auto second_text = [&] {
    (void)ask<PageText>(*shared, 1, [&](auto s) { return request::PageText{second->doc_id, 0, std::move(s)}; });
  };
  if (together) {
    std::thread other(second_text);
    (void)ask<PageText>(*shared, 1, [&](auto s) { return request::PageText{info->doc_id, 1, std::move(s)}; });
    other.join();
  } else {
    (void)ask<PageText>(*shared, 1, [&](auto s) { return request::PageText{info->doc_id, 1, std::move(s)}; });
    second_text();
  }
  std::size_t chars = 0;
  const double cpu_before = process_cpu_ms();
  for (std::uint32_t page = 0; page < pages && page < info->page_count; ++page) {
    auto text = ask<PageText>(*shared, 0, [&](auto s) {
      return request::PageText{info->doc_id, page, std::move(s)};
    });
    if (!text) return 3;
    chars += text->codes.size();
  }
  // The pages' own CPU, without process start and the opens.
  std::printf("%zu %.3f\n", chars, process_cpu_ms() - cpu_before);
  std::fflush(stdout);
  std::_Exit(0);
}

// ---------------------------------------------------------------- hostile pages

std::string deflated(const std::string& raw) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), 1) != Z_OK)
    std::exit(2);
  out.resize(size);
  return out;
}

// A one-page file whose content is `raw`, deflated, listed `repeats` times.
std::string hostile_pdf(const std::string& raw, int repeats = 1) {
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "", "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  const std::string packed = deflated(raw);
  objects.push_back("<< /Length " + std::to_string(packed.size()) + " /Filter /FlateDecode >>\nstream\n" + packed +
                    "\nendstream");
  std::string contents;
  for (int i = 0; i < repeats; ++i) contents += "5 0 R ";
  objects[2] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> >> "
               "/Contents [" + contents + "] >>";
  std::string out = "%PDF-1.7\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t o : offsets) {
    char line[24];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

std::string repeat_to(const std::string& unit, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + unit.size());
  while (out.size() < bytes) out += unit;
  return out;
}

struct HostileFile {
  const char* name;
  fs::path path;
};

std::vector<HostileFile> hostile_files(const fs::path& dir) {
  constexpr std::size_t mb200 = 200'000'000;
  struct Maker {
    const char* name;
    const char* file;
    std::string (*make)();
  } makers[] = {
      {"content bomb (2 GiB of lines)", "hostile-bomb.pdf",
       [] { return hostile_pdf(repeat_to("0 0 m 612 792 l S\n", 32u << 20), 64); }},
      {"200 MB TJ array", "hostile-tj.pdf",
       [] { return hostile_pdf("BT /F1 12 Tf 10 10 Td [" + repeat_to("(a) -1 ", mb200) + "] TJ ET"); }},
      {"200 MB string", "hostile-string.pdf",
       [] { return hostile_pdf("BT /F1 12 Tf 10 10 Td (" + std::string(mb200, 'a') + ") Tj ET"); }},
      {"210 MB inline image", "hostile-inline.pdf",
       [] {
         return hostile_pdf("q 612 0 0 792 0 0 cm BI /W 8367 /H 8367 /CS /RGB /BPC 8 ID\n" +
                            std::string(std::size_t{8367} * 8367 * 3, '\x40') + "\nEI Q");
       }},
  };
  std::vector<HostileFile> out;
  for (const Maker& m : makers) {
    const fs::path path = dir / m.file;
    if (!fs::exists(path)) {
      const std::string bytes = m.make();
      std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    out.push_back({m.name, path});
  }
  return out;
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

bool served(EngineShared& shared, std::uint64_t ticket) {
  std::lock_guard guard(shared.queue_lock);
  for (const RunningRequest& r : shared.running)
    if (r.ticket == ticket) return true;
  return false;
}

// One command on the hostile file, uncancelled for `seconds`, with another
// document's page drawn meanwhile; then cancelled. Prints
// "<growth KiB> <cancel ms> <other page ms> <answer>".
int hostile_child(const fs::path& self_dir, const fs::path& file, const fs::path& other,
                  const std::string& command, double seconds) {
  auto shared = start_engine(self_dir);
  auto info = open(*shared, file);
  auto light = open(*shared, other);
  if (!info || !light) return 2;
  const long before = peak_rss_kib();
  const long resident_before = rss_kib();
  std::uint64_t ticket = 0;
  std::optional<ReplyReceiver<RenderBitmap>> render;
  std::optional<ReplyReceiver<PageText>> text;
  std::optional<ReplyReceiver<SearchResult>> search;
  if (command == "render" || command == "render2") {
    RenderRequest r;
    r.doc = info->doc_id;
    r.page_width = 850;
    r.page_height = 1100;
    if (command == "render2") {
      // A thumbnail after the view's render was cancelled: the page is
      // loaded and was drawn once, in part.
      auto [s, rx] = make_reply_slot<RenderBitmap>();
      const std::uint64_t first = push_request(*shared, 0, request::Render{r, std::move(s)});
      while (!served(*shared, first)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      { auto withdrawn = cancel_request(*shared, first); }
      (void)rx.wait();
      r.page_width = 170;
      r.page_height = 220;
    }
    auto [s, rx] = make_reply_slot<RenderBitmap>();
    ticket = push_request(*shared, 0, request::Render{r, std::move(s)});
    render.emplace(std::move(rx));
  } else if (command == "text") {
    auto [s, rx] = make_reply_slot<PageText>();
    ticket = push_request(*shared, 1, request::PageText{info->doc_id, 0, std::move(s)});
    text.emplace(std::move(rx));
  } else {
    auto [s, rx] = make_reply_slot<SearchResult>();
    ticket = push_request(*shared, 1, request::Search{info->doc_id, SearchQuery{"zebra", false, false, 0, 1}, std::move(s)});
    search.emplace(std::move(rx));
  }
  while (!served(*shared, ticket)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto started = Clock::now();
  RenderRequest lr;
  lr.doc = light->doc_id;
  lr.page_width = 612;
  lr.page_height = 792;
  auto other_page = ask<RenderBitmap>(*shared, 0, [&](auto s) { return request::Render{lr, std::move(s)}; });
  const double other_ms = ms_since(started);
  auto ready = [&] { return render ? render->ready() : text ? text->ready() : search->ready(); };
  while (!ready() && ms_since(started) < seconds * 1000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto cancelled_at = Clock::now();
  const bool answered_first = ready();
  { auto withdrawn = cancel_request(*shared, ticket); }
  std::string answer;
  auto code = [](const CommandError& e) { return std::string(error_code_text(e.code)); };
  if (render) {
    auto r = render->wait();
    answer = r ? "drawn" : code(r.error());
  } else if (text) {
    auto r = text->wait();
    answer = r ? "text" : code(r.error());
  } else {
    auto r = search->wait();
    answer = !r ? code(r.error()) : r->unsearched.empty() ? "no-hits" : "not-searched";
  }
  const double cancel_ms = answered_first ? 0 : ms_since(cancelled_at);
  // What the process still holds once answered, and what a trim of every
  // heap would leave: the difference is freed memory kept.
  const long held = rss_kib() - resident_before;
  malloc_trim(0);
  const long trimmed = rss_kib() - resident_before;
  std::printf("%ld %.0f %.0f %ld %ld %s%s\n", peak_rss_kib() - before, cancel_ms, other_page ? other_ms : -1.0, held,
              trimmed, answer.c_str(), answered_first ? "(before-cancel)" : "");
  std::fflush(stdout);
  std::_Exit(0);  // the engine's workers never end
}

// A reference tool on the file: its peak resident size (KiB) and wall time,
// stopped after 60 s.
std::pair<long, double> run_tool(const std::string& command) {
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", ("exec timeout 60 " + command + " >/dev/null 2>&1").c_str(), nullptr);
    std::_Exit(127);
  }
  int status = 0;
  struct rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  return {usage.ru_maxrss, ms_since(start)};
}

int hostile_bench(const fs::path& self, double seconds, bool peers) {
  const fs::path dir = fs::temp_directory_path() / "vl-bench-hostile";
  fs::create_directories(dir);
  const fs::path other = dir / "light.pdf";
  if (!fs::exists(other)) {
    const std::string bytes = hostile_pdf("BT /F1 24 Tf 72 700 Td (a light page) Tj ET");
    std::ofstream(other, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::printf("load %.1f; uncancelled %.1f s, then cancelled\n", [] {
    double l[3] = {};
    return ::getloadavg(l, 3) > 0 ? l[0] : -1.0;
  }(), seconds);
  std::printf("%-30s %-7s %12s %12s %12s %12s %12s  %s\n", "file", "command", "peak +MiB", "cancel ms", "other ms",
              "held +MiB", "trimmed +MiB", "answer");
  for (const HostileFile& f : hostile_files(dir)) {
    for (const char* command : {"render", "render2", "text", "search"}) {
      char secs[32];
      std::snprintf(secs, sizeof secs, "%g", seconds);
      const std::string out = output_of(quote(self) + " --hostile-child " + quote(f.path) + " " + quote(other) + " " +
                                        command + " " + secs);
      long kib = 0, held = 0, trimmed = 0;
      double cancel_ms = 0, other_ms = 0;
      char answer[64] = {};
      if (std::sscanf(out.c_str(), "%ld %lf %lf %ld %ld %63s", &kib, &cancel_ms, &other_ms, &held, &trimmed, answer) !=
          6) {
        std::printf("%-30s %-7s failed: %s\n", f.name, command, out.c_str());
        continue;
      }
      std::printf("%-30s %-7s %12.0f %12.0f %12.0f %12.0f %12.0f  %s\n", f.name, command, kib / 1024.0, cancel_ms,
                  other_ms, held / 1024.0, trimmed / 1024.0, answer);
    }
    if (!peers) continue;
    const auto [mutool_kib, mutool_ms] = run_tool("mutool draw -q -r 100 -o /dev/null " + quote(f.path) + " 1");
    std::printf("%-30s %-7s %12.0f %12s %12s %12s %12s  %.0f ms (peak, not growth)\n", f.name, "mutool",
                mutool_kib / 1024.0, "-", "-", "-", "-", mutool_ms);
    const auto [qpdf_kib, qpdf_ms] = run_tool("qpdf --check " + quote(f.path));
    std::printf("%-30s %-7s %12.0f %12s %12s %12s %12s  %.0f ms (peak, not growth)\n", f.name, "qpdf",
                qpdf_kib / 1024.0, "-", "-", "-", "-", qpdf_ms);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path self = fs::canonical("/proc/self/exe");
  const fs::path dir = fs::temp_directory_path() / "vl-bench-engine";
  fs::create_directories(dir);
  if (argc >= 2 && std::string(argv[1]) == "--hostile")
    return hostile_bench(self, argc > 2 ? std::max(0.5, std::atof(argv[2])) : 3.0,
                         !(argc > 3 && std::string(argv[3]) == "ours"));
  if (argc == 6 && std::string(argv[1]) == "--hostile-child")
    return hostile_child(self.parent_path(), argv[2], argv[3], argv[4], std::atof(argv[5]));
  if (argc == 4 && std::string(argv[1]) == "--memory")
    return memory_child(self.parent_path(), argv[2], std::strtoull(argv[3], nullptr, 10));
  if (argc == 3 && std::string(argv[1]) == "--first") return first_page_child(self.parent_path(), argv[2]);
  if (argc == 4 && std::string(argv[1]) == "--text")
    return text_child(self.parent_path(), argv[2], static_cast<std::uint32_t>(std::atoi(argv[3])));
  if (argc == 4 && std::string(argv[1]) == "--search") return search_child(self.parent_path(), argv[2], argv[3]);
  if (argc == 6 && std::string(argv[1]) == "--pair")
    return pair_child(self.parent_path(), argv[2], argv[3], std::max(1, std::atoi(argv[4])), argv[5]);
  if (argc == 5 && std::string(argv[1]) == "--text-beside-second")
    return text_after_second_child(self.parent_path(), argv[2], static_cast<std::uint32_t>(std::atoi(argv[3])),
                                   std::string(argv[4]) == "together");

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

  // Two documents at once against one, and one alone after a second worker
  // has run against one in a fresh process.
  for (const char* what : {"text", "search"})
    if (std::system((quote(self) + " --pair " + what + " " + quote(big) + " " + std::to_string(runs) + " " +
                     quote(word)).c_str()) != 0)
      return 1;
  if (std::system((interleave + " --label 'page text of 100 pages, one document after a second worker ran' " +
                   "'two-workers=" + self.string() + " --text-beside-second " + big.string() + " 100 together' " +
                   "'one-worker=" + self.string() + " --text-beside-second " + big.string() + " 100 in-turn'")
                      .c_str()) != 0)
    return 1;
  // The same pairs again, each process's CPU counted over its 100 pages
  // alone: process start and the opens are two fifths of the whole.
  {
    std::vector<double> together, in_turn, ratios;
    auto pages_ms = [&](const char* how) {
      double ms = -1;
      std::size_t chars = 0;
      const std::string out = output_of(quote(self) + " --text-beside-second " + quote(big) + " 100 " + how);
      return std::sscanf(out.c_str(), "%zu %lf", &chars, &ms) == 2 ? ms : -1.0;
    };
    for (int r = 0; r < runs; ++r) {
      together.push_back(pages_ms("together"));
      in_turn.push_back(pages_ms("in-turn"));
      ratios.push_back(together.back() / in_turn.back());
    }
    std::printf("  the 100 pages alone: CPU %.1f ms after a second worker ran, %.1f ms with one: %.3f x "
                "(median of %d interleaved pairs' ratios)\n",
                median_of(together), median_of(in_turn), median_of(ratios), runs);
  }
  std::fflush(stdout);

  // The same run without a cache shows what rendering itself holds at its peak.
  int failed = 0;
  for (std::uint64_t budget : {default_cache_budget, std::uint64_t{0}})
    failed |= std::system((quote(self) + " --memory " + quote(big) + " " +
                           std::to_string(budget)).c_str());
  return failed == 0 ? 0 : 1;
}
