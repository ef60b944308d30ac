// fuzz-deps: vl_pdf vl_base
// The differential check on inputs the test suite does not hold: each input
// is read by the object model and by qpdf (run as a program), and must read
// object for object, stream byte for stream byte, as qpdf reads it. A file
// the model mends may read otherwise only in an object the model names a
// repair for (a repair noted at a byte of that object, or of the object a
// dropped reference names): damaged bytes that readers mend each their own
// way. Any other difference aborts.
//
// Differences that are qpdf's own repair, where the model reads as MuPDF
// does, are accepted as such: a name's '#' without two hexadecimal digits
// (qpdf reads a NUL byte), and, in a file the model rebuilt by scanning, an
// object whose every header stands after other bytes on its line (">>7 0
// obj"), which qpdf's scan, looking only at line starts, does not find.
//
// About 3 inputs a second on one core (a qpdf run each; MuPDF's reading is
// left to the test suite's fixed set). scripts/test-fuzz.sh runs its seeds
// only while mutation still finds open readings; to search, pinned:
//   taskset -c 4-7 build-fuzz/fuzz/fuzz_pdf_differential -jobs=100 -workers=2 \
//     -max_total_time=600 -max_len=65536 -artifact_prefix=found/ corpus/ \
//     fuzz/corpus/pdf_differential fuzz/corpus/pdf_parse fuzz/corpus/pdfium_open
// A file it stops on is judged by its bytes, by `pdfinfo`/`pdftotext` and by
// `mutool show`, before the model or the check is changed.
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
  const vl::pdf::differential::Outcome outcome = vl::pdf::differential::check(file, work(), "", false);
  if (outcome.qpdf_read && outcome.model_read && !outcome.differences.empty()) {
    for (const std::string& d : outcome.differences) std::fprintf(stderr, "%s\n", d.c_str());
    std::abort();
  }
  return 0;
}
