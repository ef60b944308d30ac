// fuzz-deps: pdfium_static z
// The suite's MemberWriters cases run on: each input's first eight bytes
// seed the draw (the base, the class and the layout, member_writers.hpp),
// and the case is judged by its work and by qpdf's and the page library's
// readings (member_writers_judge.hpp). Any lack aborts, the case's file
// written to <base>-<seed>.pdf in the working folder. Padding is drawn up
// to 1 MiB a case, so that an input stays within its time limit under the
// sanitizers.
//
// About six peer runs an input. scripts/test-fuzz.sh runs its seeds only;
// to search, with a limit an input:
//   build-fuzz/fuzz/fuzz_pdf_member_writers -timeout=60 -max_total_time=1200 corpus/ fuzz/corpus/pdf_member_writers
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/pdf/member_writers_judge.hpp"
#include "tests/pdfium/fixtures.cpp"

using namespace vl::pdf;

extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace {

struct Bases {
  std::filesystem::path dir;
  std::vector<objgen::Source> all;
  Bases() {
    char pattern[] = "/tmp/vl-fuzz-member-writers-XXXXXX";
    dir = mkdtemp(pattern);
    all = objgen::sources(dir, std::filesystem::path(VL_SOURCE_DIR) / "tests/pdf/writer_bases");
    // No base is no case: a run that judged nothing must not pass.
    if (all.empty()) {
      std::fprintf(stderr, "no bases made in %s\n", dir.c_str());
      std::abort();
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool initialised = (FPDF_InitLibrary(), true);
  (void)initialised;
  static const Bases bases;
  std::uint64_t seed = 0;
  std::memcpy(&seed, data, std::min(size, sizeof seed));
  const std::size_t b = seed % bases.all.size();
  const bool apart = (seed >> 32) % 4 == 0;
  objgen::Limits limits;
  limits.budget = std::uint64_t{1} << 20;
  limits.most_padding = 5000;
  limits.most_clones = 300;
  objgen::Rng rng(seed);
  const objgen::Drawn made = objgen::drawn(bases.all[b], rng, limits, apart);
  const std::filesystem::path work = bases.dir / ("case-" + std::to_string(getpid()));
  std::filesystem::create_directories(work);
  const auto lacks = objgen::judged(made, work, apart);
  if (lacks.empty()) return 0;
  const std::string kept = bases.all[b].name + "-" + std::to_string(seed) + ".pdf";
  damage::write_all(kept, made.bytes);
  std::fprintf(stderr, "%s: %s\n%s", kept.c_str(), made.what.c_str(), objgen::listed(lacks).c_str());
  std::abort();
}
