// Parses every object of a large file and writes it back, as a process of its
// own, side by side with `qpdf in.pdf out.pdf`; prints the time ratio.
//
//   bench_pdf_roundtrip [input.pdf]      (default: a 2,000-page file made
//                                         with qpdf from PDFs on the machine)
//   bench_pdf_roundtrip --roundtrip in out   (the measured work itself)
#include <sys/wait.h>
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

int roundtrip(const char* in_path, const char* out_path) {
  std::ifstream in(in_path, std::ios::binary);
  vl::pdf::Bytes bytes((std::istreambuf_iterator<char>(in)), {});
  auto store = vl::pdf::parse_document(bytes);
  if (!store) {
    std::fprintf(stderr, "parse: %s\n", store.error().detail.c_str());
    return 1;
  }
  auto written = vl::pdf::write_document(*store);
  if (!written) {
    std::fprintf(stderr, "write: %s\n", written.error().detail.c_str());
    return 1;
  }
  std::ofstream out(out_path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(written->data()), static_cast<std::streamsize>(written->size()));
  return out.good() ? 0 : 1;
}

double run_seconds(const std::string& command) {
  auto start = Clock::now();
  int status = std::system(command.c_str());
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (status != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
  return seconds;
}

double best_of(int runs, const std::string& command) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) best = std::min(best, run_seconds(command));
  return best;
}

std::string quote(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--roundtrip") return roundtrip(argv[2], argv[3]);

  auto dir = std::filesystem::temp_directory_path() / ("vl-bench-pdf-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::path input;
  if (argc >= 2) {
    input = argv[1];
  } else {
    // 56 copies of a 36-page manual: 2,016 pages. Separate files, or qpdf
    // would share one copy of every page's objects.
    const char* source = "/usr/share/doc/libtasn1-doc/libtasn1.pdf";
    std::string pages;
    for (int i = 0; i < 56; ++i) {
      auto copy = dir / ("part" + std::to_string(i) + ".pdf");
      std::filesystem::copy_file(source, copy);
      pages += " " + quote(copy);
    }
    input = dir / "in.pdf";
    run_seconds("qpdf --empty --pages" + pages + " -- " + quote(input));
  }
  std::string self = std::filesystem::canonical("/proc/self/exe").string();
  std::string size = std::to_string(std::filesystem::file_size(input));

  const int runs = 5;
  double ours = best_of(runs, quote(self) + " --roundtrip " + quote(input) + " " + quote(dir / "ours.pdf"));
  double theirs = best_of(runs, "qpdf " + quote(input) + " " + quote(dir / "qpdf.pdf"));
  std::printf("input: %s (%s bytes)\n", input.c_str(), size.c_str());
  std::printf("ours (parse every object, write back): %.3f s\n", ours);
  std::printf("qpdf in.pdf out.pdf:                   %.3f s\n", theirs);
  std::printf("ratio ours/qpdf: %.2f\n", ours / theirs);
  std::filesystem::remove_all(dir);
  return 0;
}
