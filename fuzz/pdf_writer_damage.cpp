// fuzz-deps: pdfium_static z
// The damage of the suite's WriterDamage cases on files of other writers,
// run on: each input's first eight bytes seed the draw (the base and one to
// three edits), and the library's open and save of the damaged file are
// judged by qpdf, mutool and poppler (tests/pdfium/writer_judge.hpp). Any
// lack aborts, the damaged file written to <base>-<seed>.pdf in the working
// folder: copy it into tests/pdf/damage_seeds/writers/ (its name kept,
// which starts with the base's) and the suite reads it again.
//
// About ten peer runs an input. scripts/test-fuzz.sh runs its seeds only;
// to search, with a limit an input:
//   build-fuzz/fuzz/fuzz_pdf_writer_damage -timeout=60 -max_total_time=1200 corpus/ fuzz/corpus/pdf_writer_damage
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/pdfium/fixtures.cpp"
#include "tests/pdfium/writer_judge.hpp"

using namespace vl::pdf;

extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace {

struct Bases {
  std::filesystem::path dir;
  std::vector<damage::WriterBase> bases;
  std::vector<damage::Peers> peers;
  Bases() {
    char pattern[] = "/tmp/vl-fuzz-writer-damage-XXXXXX";
    dir = mkdtemp(pattern);
    // The committed bases, in the tree the build was configured from.
    bases = damage::writer_bases(dir, std::filesystem::path(VL_SOURCE_DIR) / "tests/pdf/writer_bases");
    for (const damage::WriterBase& b : bases) {
      damage::write_all(dir / "base.pdf", b.bytes);
      peers.push_back(damage::peers_of(dir / "base.pdf", b.password));
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool initialised = (FPDF_InitLibrary(), true);
  (void)initialised;
  static const Bases all;
  // A run with no bases would pass having judged nothing.
  if (all.bases.empty()) std::abort();
  std::uint64_t seed = 0;
  std::memcpy(&seed, data, std::min(size, sizeof seed));
  const std::size_t b = seed % all.bases.size();
  damage::Rng rng(seed);
  const damage::Case made = damage::damaged_anywhere(all.bases[b], rng);
  const std::filesystem::path work = all.dir / ("case-" + std::to_string(getpid()));
  std::filesystem::create_directories(work);
  const auto lacks = damage::judged(made.bytes, all.bases[b].password, all.peers[b], work);
  if (lacks.empty()) return 0;
  const std::string kept = all.bases[b].name + "-" + std::to_string(seed) + ".pdf";
  damage::write_all(kept, made.bytes);
  std::fprintf(stderr, "%s: %s\n", kept.c_str(), made.what.c_str());
  for (const std::string& l : lacks) std::fprintf(stderr, "  %s\n", l.c_str());
  std::abort();
}
