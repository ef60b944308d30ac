// Damage on files of other writers (writer_damage.hpp), one to three edits a
// case, judged by three readings of the damaged source: qpdf's objects,
// MuPDF's own drawing of each page (mutool, the page library reading the
// file by itself) and poppler's text. What must hold:
// - a source any reading finds protected opens as protected: without its
//   password the library asks for it;
// - the page count is qpdf's and poppler's where those two agree;
// - a save that answers success keeps what qpdf keeps (content, fonts'
//   widths, images, annotations, page by page), the words the window shows
//   and those mutool and poppler both read, and a protected source stays
//   protected;
// - a save is refused only where neither qpdf nor mutool keeps the whole
//   file: qpdf's reading lacks something of the undamaged file's (an object
//   it read as a container among them), and mutool draws the pages without
//   an object it cannot load, or without one of the file's words.
// Fixed seeds; damaged files a run found are read again first
// (damage_seeds/writers/).
#include "tests/pdfium/fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <regex>
#include <set>

#include "tests/pdfium/writer_judge.hpp"

using namespace pdft;
namespace damage = vl::pdf::damage;
namespace fs = std::filesystem;

using damage::judged;
using damage::password_of;
using damage::Peers;
using damage::peers_of;

namespace {

class WriterDamage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { FPDF_InitLibrary(); }
};

std::string listed(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += "  " + l + "\n";
  return out;
}

const fs::path kSeeds = fs::path(VL_SOURCE_DIR) / "tests/pdf/damage_seeds";

std::vector<damage::WriterBase> bases(const fs::path& dir) {
  return damage::writer_bases(dir, fs::path(VL_SOURCE_DIR) / "tests/pdf/writer_bases");
}

TEST_F(WriterDamage, TheBasesReadAlikeEverywhere) {
  const fs::path dir = temp_path("writer-bases");
  fs::create_directories(dir);
  const auto all = bases(dir);
  // Ghostscript, img2pdf and qpdf are the suite's own tools: their bases
  // are always there, Ghostscript's hybrid-reference layout among them.
  ASSERT_GE(all.size(), 9u);
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const damage::WriterBase& b) { return b.name == "gs-hybrid"; }));
  for (const damage::WriterBase& base : all) {
    SCOPED_TRACE(base.name);
    const Peers p = peers_of((damage::write_all(dir / "b.pdf", base.bytes), dir / "b.pdf"), base.password);
    EXPECT_TRUE(p.qpdf.read && p.poppler_read);
    EXPECT_EQ(p.qpdf.encrypted, !base.password.empty());
    EXPECT_EQ(listed(judged(base.bytes, base.password, p, dir)), "");
  }
}

TEST_F(WriterDamage, TheSeedsKeptHold) {
  const fs::path dir = temp_path("writer-seeds");
  fs::create_directories(dir);
  const auto all = bases(dir);
  for (const auto& entry : fs::directory_iterator(kSeeds / "writers")) {
    if (entry.path().extension() != ".pdf") continue;
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    // The seed's name starts with its base's.
    const auto base = std::find_if(all.begin(), all.end(), [&](const damage::WriterBase& b) {
      return name.rfind(b.name + "-", 0) == 0 && name.find_first_not_of("0123456789.pdf", b.name.size() + 1) == std::string::npos;
    });
    if (base == all.end()) continue;
    const fs::path b = dir / "base.pdf";
    damage::write_all(b, base->bytes);
    EXPECT_EQ(listed(judged(damage::read_all(entry.path()), base->password, peers_of(b, base->password), dir)), "");
  }
}

// The shapes once lost, planted where each writer's file has the place in
// its own syntax: a string never closed in a font, a hexadecimal string
// cut short by a word last in a page's resources, a dictionary opened
// where a key of them belongs.
TEST_F(WriterDamage, TheShapesOnceLostHold) {
  const fs::path dir = temp_path("writer-shapes");
  fs::create_directories(dir);
  struct Shape {
    const char* what;
    const char* place;  // the edit goes in after the first match
    const char* text;
    bool before_close;  // at the first ">>" after the match instead
  };
  const Shape shapes[] = {
      {"a string never closed in a font", "/BaseFont\\s*", "(", false},
      {"a hexadecimal string cut by a word last in a dictionary of the resources", "/Resources\\s*<<", " /Xx < 1 0 R", true},
      {"a dictionary opened where a key of the resources belongs", "/Resources\\s*<<", " << ", false},
  };
  int planted = 0;
  for (const damage::WriterBase& base : bases(dir)) {
    if (!base.password.empty()) continue;
    const fs::path file = dir / "base.pdf";
    damage::write_all(file, base.bytes);
    const Peers base_peers = peers_of(file, base.password);
    for (const Shape& shape : shapes) {
      std::smatch m;
      if (!std::regex_search(base.bytes, m, std::regex(shape.place))) continue;
      std::size_t at = static_cast<std::size_t>(m.position(0) + m.length(0));
      if (shape.before_close) at = base.bytes.find(">>", at);
      SCOPED_TRACE(base.name + ": " + shape.what);
      const std::string made = damage::edited_anywhere(base.bytes, {{at, 0, shape.text}});
      EXPECT_EQ(listed(judged(made, base.password, base_peers, dir)), "");
      ++planted;
    }
  }
  EXPECT_GE(planted, 8);
}

// Cases a base, with seeds fixed by the base's place and the case's number.
// VL_WRITER_DAMAGE_CASES sets how many (the suite: 4).
TEST_F(WriterDamage, EveryCaseHolds) {
  const char* env = std::getenv("VL_WRITER_DAMAGE_CASES");
  const std::size_t cases = env ? std::strtoul(env, nullptr, 10) : 4;
  const fs::path dir = temp_path("writer-cases");
  fs::create_directories(dir);
  const fs::path failed = fs::temp_directory_path() / "vl-writer-damage-failures";
  const auto all = bases(dir);
  std::size_t judged_cases = 0, failing = 0;
  for (std::size_t b = 0; b < all.size(); ++b) {
    const damage::WriterBase& base = all[b];
    const fs::path file = dir / "base.pdf";
    damage::write_all(file, base.bytes);
    const Peers base_peers = peers_of(file, base.password);
    for (std::size_t c = 0; c < cases; ++c) {
      damage::Rng rng(b * 7'919 + c);
      const damage::Case made = damage::damaged_anywhere(base, rng);
      const auto lacks = judged(made.bytes, base.password, base_peers, dir);
      ++judged_cases;
      if (lacks.empty()) continue;
      ++failing;
      fs::create_directories(failed);
      const fs::path kept = failed / (base.name + "-" + std::to_string(c) + ".pdf");
      damage::write_all(kept, made.bytes);
      ADD_FAILURE() << base.name << " case " << c << ", " << made.what << " (kept as " << kept << ")\n"
                    << listed(lacks);
    }
  }
  std::printf("%zu cases on %zu bases, %zu failing\n", judged_cases, all.size(), failing);
}

}  // namespace
