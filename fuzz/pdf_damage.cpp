// fuzz-deps: vl_pdf vl_base z
// The generated damage of the test suite's GeneratedDamage cases, run on:
// each input's first eight bytes seed the draw (the base file and one edit
// of one token from the grammar), and the model's reading of the damaged
// file must keep every page, content, font's widths, image, form,
// annotation and protection that qpdf's reading of it keeps. Any lack
// aborts, the damaged file written to damage-<seed>.pdf in the working
// folder: copy it into tests/pdf/damage_seeds/ (its name kept, which starts
// with the base's) and the test suite reads it again.
//
// One qpdf run an input. scripts/test-fuzz.sh runs its seeds only; to
// search, with a limit an input:
//   build-fuzz/fuzz/fuzz_pdf_damage -timeout=25 -max_total_time=600 corpus/ fuzz/corpus/pdf_damage
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/pdf/damage.hpp"

using namespace vl::pdf;

namespace {

struct Bases {
  std::filesystem::path dir;
  std::vector<std::string> bytes;
  Bases() {
    char pattern[] = "/tmp/vl-fuzz-damage-XXXXXX";
    dir = mkdtemp(pattern);
    for (const damage::Base& base : damage::kBases) bytes.push_back(damage::base_bytes(base, dir));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Bases bases;
  std::uint64_t seed = 0;
  std::memcpy(&seed, data, std::min(size, sizeof seed));
  const std::size_t b = seed % std::size(damage::kBases);
  if (bases.bytes[b].empty()) return 0;
  damage::Rng rng(seed);
  const damage::Case made = damage::damaged(bases.bytes[b], rng);
  const std::string password = damage::kBases[b].encrypted ? "user" : "";
  const std::filesystem::path file = bases.dir / ("case-" + std::to_string(getpid()) + ".pdf");
  damage::write_all(file, made.bytes);
  const std::vector<std::string> lacks =
      damage::lacking(damage::qpdf_kept(file, password), damage::model_kept(made.bytes, password));
  if (lacks.empty()) return 0;
  const std::string kept = std::string(damage::kBases[b].name) + "-" + std::to_string(seed) + ".pdf";
  damage::write_all(kept, made.bytes);
  std::fprintf(stderr, "%s: %s\n", kept.c_str(), made.what.c_str());
  for (const std::string& l : lacks) std::fprintf(stderr, "  %s\n", l.c_str());
  std::abort();
}
