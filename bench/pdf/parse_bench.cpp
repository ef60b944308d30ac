// Parse time of two large files, each as a process of its own, side by side
// with `qpdf --check` on the same file; prints the time ratios.
//
//   bench_pdf_parse                      (makes both files, runs both)
//   bench_pdf_parse --make-dict out.pdf  (one dictionary of 200,000 keys)
//   bench_pdf_parse --make-pages out.pdf (2,016 pages, made with qpdf)
//   bench_pdf_parse --parse in.pdf       (the measured work itself)
//
// Before dictionaries had a key index, the 200,000-key file took 58 s to
// parse: every key was looked up by comparing it with all keys before it.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/pdf/pdf.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::string quote(const fs::path& p) { return "'" + p.string() + "'"; }

int parse(const char* path) {
  std::ifstream in(path, std::ios::binary);
  vl::pdf::Bytes bytes((std::istreambuf_iterator<char>(in)), {});
  auto store = vl::pdf::parse_document(bytes);
  if (!store) {
    std::fprintf(stderr, "parse: %s\n", store.error().detail.c_str());
    return 1;
  }
  std::printf("%zu objects, %zu pages\n", store->objects.size(), store->page_list().size());
  return 0;
}

// A one-page file whose page carries a dictionary of 200,000 keys, written
// the way a producer would, with a classic table.
int make_dict(const char* path) {
  std::string big = "<<";
  for (int i = 0; i < 200000; ++i) big += " /Key" + std::to_string(i) + " " + std::to_string(i);
  big += " >>";
  const std::string bodies[] = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /PieceInfo 4 0 R >>",
      big,
  };
  std::string out = "%PDF-1.7\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < std::size(bodies); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + bodies[i] + "\nendobj\n";
  }
  std::size_t xref = out.size();
  out += "xref\n0 5\n0000000000 65535 f \n";
  for (std::size_t o : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    out += line;
  }
  out += "trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  std::ofstream(path, std::ios::binary) << out;
  return 0;
}

double run_seconds(const std::string& command) {
  auto start = Clock::now();
  int status = std::system((command + " >/dev/null 2>&1").c_str());
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (status != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
  return seconds;
}

// 56 copies of a 36-page manual: 2,016 pages. Separate files, or qpdf would
// share one copy of every page's objects.
int make_pages(const char* path) {
  const char* source = "/usr/share/doc/libtasn1-doc/libtasn1.pdf";
  if (!fs::exists(source)) {
    std::fprintf(stderr, "missing %s (package libtasn1-doc)\n", source);
    return 1;
  }
  auto dir = fs::temp_directory_path() / ("vl-bench-parse-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string pages;
  for (int i = 0; i < 56; ++i) {
    auto copy = dir / ("c" + std::to_string(i) + ".pdf");
    fs::copy_file(source, copy);
    pages += " " + quote(copy);
  }
  run_seconds("qpdf --empty --pages" + pages + " -- " + quote(path));
  fs::remove_all(dir);
  return 0;
}

double median_of(int runs, const std::string& command) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) times.push_back(run_seconds(command));
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3) {
    std::string mode = argv[1];
    if (mode == "--parse") return parse(argv[2]);
    if (mode == "--make-dict") return make_dict(argv[2]);
    if (mode == "--make-pages") return make_pages(argv[2]);
  }
  auto dir = fs::temp_directory_path() / ("vl-bench-parse-files-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path dict = dir / "dict.pdf", pages = dir / "pages.pdf";
  if (make_dict(dict.c_str()) != 0 || make_pages(pages.c_str()) != 0) return 1;
  std::string self = fs::canonical("/proc/self/exe").string();
  const int runs = 5;
  for (const fs::path& file : {dict, pages}) {
    // Alternating would be fairer on a noisy machine; medians of five runs
    // each keep this simple.
    double ours = median_of(runs, quote(self) + " --parse " + quote(file));
    double theirs = median_of(runs, "qpdf --check " + quote(file));
    std::printf("%s (%ju bytes): ours %.3f s, qpdf --check %.3f s, ratio %.2f\n", file.filename().c_str(),
                static_cast<std::uintmax_t>(fs::file_size(file)), ours, theirs, ours / theirs);
  }
  fs::remove_all(dir);
  return 0;
}
