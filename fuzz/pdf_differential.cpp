// fuzz-deps: vl_pdf vl_base
// The differential check on inputs the test suite does not hold: each input
// is read by the object model and by qpdf (run as a program), and a file the
// model reads without mending must read object for object, stream byte for
// stream byte, as qpdf reads it. Slow (a qpdf run per input): run it on a
// folder of PDFs, e.g. every PDF on the machine, with -runs=N or by hand.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/pdf/differential.hpp"

namespace {

const std::filesystem::path& work() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "vl-differential-XXXXXX").string();
    return std::filesystem::path(mkdtemp(pattern.data()));
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path file = work() / "input.pdf";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const vl::pdf::differential::Outcome outcome = vl::pdf::differential::check(file, work());
  if (outcome.qpdf_read && outcome.model_read && !outcome.recovered && !outcome.differences.empty()) {
    for (const std::string& d : outcome.differences) std::fprintf(stderr, "%s\n", d.c_str());
    std::abort();
  }
  return 0;
}
