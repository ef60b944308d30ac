// One edit of random damage a case, drawn from the token grammar, in every
// object of five base files (damage.hpp): the model's reading keeps every
// page, content, font's widths, image, form, annotation and the protection
// that qpdf's reading of the same bytes keeps. Cases run with fixed seeds;
// the committed seeds (damage_seeds/, damaged files a run found) are read
// again first. A failing case's file is written out to be kept as a seed.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "tests/pdf/damage.hpp"
#include "tests/pdf/helpers.hpp"

namespace vl::pdf {
namespace {

namespace fs = std::filesystem;

// The password a base's copies open with.
std::string password_of(const damage::Base& base) { return base.encrypted ? "user" : ""; }

struct Failure {
  std::string what;
  std::vector<std::string> lacking;
  fs::path kept;
};

// Judges `bytes` (written in `work`): the lines of what the model lacks.
std::vector<std::string> judge(const std::string& bytes, const std::string& password, const fs::path& file) {
  damage::write_all(file, bytes);
  const damage::Kept oracle = damage::qpdf_kept(file, password);
  return damage::lacking(oracle, damage::model_kept(bytes, password));
}

std::string listed(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += "  " + l + "\n";
  return out;
}

TEST(GeneratedDamage, TheSeedsKeptReadAsQpdfReadsThem) {
  const fs::path seeds = fs::path(VL_SOURCE_DIR) / "tests/pdf/damage_seeds";
  test::TempDir work;
  int read = 0;
  for (const auto& entry : fs::directory_iterator(seeds)) {
    if (entry.path().extension() != ".pdf") continue;
    SCOPED_TRACE(entry.path().filename().string());
    // The base's name starts the file's: a protected base opens with "user".
    const std::string name = entry.path().filename().string();
    const std::string password = name.rfind("rc4", 0) == 0 || name.rfind("aes", 0) == 0 ? "user" : "";
    EXPECT_EQ(listed(judge(damage::read_all(entry.path()), password, work.path() / "seed.pdf")), "");
    ++read;
  }
  EXPECT_GT(read, 0);
}

// The shapes that were lost before, named: a structure word or an opener
// inside a page's box, a font's widths, the form's fields, the trailer
// before /Encrypt, the encryption dictionary and its /CF; a reference with
// a negative generation. Each base that has the place.
TEST(GeneratedDamage, TheShapesOnceLostReadAsQpdfReadsThem) {
  struct Shape {
    const char* after;  // the token goes in after the first of these
    const char* token;
  };
  const Shape shapes[] = {
      {"/MediaBox [ 0 0", "xref"},  {"/MediaBox [ 0 0", "trailer"}, {"/MediaBox [ 0 0", ">>"},
      {"/MediaBox [ 0 0", "<<"},    {"/Widths [ 722", "startxref"}, {"/Widths [ 722", "["},
      {"/Fields [", "xref"},        {"/Fields [", "endstream"},     {"\ntrailer <<", "xref"},
      {"\ntrailer <<", "["},       {"\ntrailer <<", "<<"},        {"\ntrailer <<", "startxref"},
      {"/Filter /Standard", "xref"}, {"/Filter /Standard", "["},    {"/Filter /Standard", "<<"},
      {"/CF <<", "startxref"},      {"/StdCF <<", "["},             {"/StdCF <<", "trailer"},
      {"/MediaBox [ 0 0", "6 -1 R"},
  };
  test::TempDir work;
  for (const damage::Base& base : damage::kBases) {
    const std::string bytes = damage::base_bytes(base, work.path());
    ASSERT_FALSE(bytes.empty());
    for (const Shape& shape : shapes) {
      const std::string after = shape.after;
      const std::size_t at = bytes.find(after);
      if (at == std::string::npos) continue;
      SCOPED_TRACE(std::string(base.name) + ": '" + shape.token + "' after '" + after + "'");
      const std::string made = damage::edited(bytes, {{at + after.size(), 0, std::string(" ") + shape.token + " "}});
      const fs::path file = work.path() / "shape.pdf";
      damage::write_all(file, made);
      const damage::Kept oracle = damage::qpdf_kept(file, password_of(base));
      // qpdf gives up on some of these ("[" in a plain file's trailer):
      // nothing to hold the model to there.
      if (!oracle.read) continue;
      EXPECT_EQ(oracle.pages.size(), 3u);
      EXPECT_EQ(listed(damage::lacking(oracle, damage::model_kept(made, password_of(base)))), "");
      if (std::string(shape.token) != "6 -1 R") continue;
      // A reference no object can have is null, its numbers not kept.
      ParseOptions options;
      if (base.encrypted) options.password = "user";
      auto store = parse_document(as_bytes(made), options);
      ASSERT_TRUE(store.has_value());
      const PdfArray* box = store->object_dict(store->page_list().at(0))->get_array("MediaBox");
      ASSERT_NE(box, nullptr);
      ASSERT_EQ(box->size(), 5u);
      EXPECT_TRUE((*box)[2].is_null());
      EXPECT_EQ((*box)[3].as_int() ? *(*box)[3].as_int() : -1, 200);
    }
  }
}

// 2,500 cases, 500 a base; four workers (qpdf's run is most of a case).
TEST(GeneratedDamage, EveryEditKeepsWhatQpdfKeeps) {
  constexpr std::size_t kCases = 500;
  test::TempDir work;
  const fs::path failed_dir = fs::temp_directory_path() / "vl-damage-failures";
  std::mutex lock;
  std::vector<Failure> failures;
  std::size_t qpdf_read = 0, judged = 0;
  for (std::size_t b = 0; b < std::size(damage::kBases); ++b) {
    const damage::Base& base = damage::kBases[b];
    SCOPED_TRACE(base.name);
    const std::string bytes = damage::base_bytes(base, work.path());
    ASSERT_FALSE(bytes.empty());
    const std::string password = password_of(base);
    // The base itself reads alike, its three pages whole.
    {
      const damage::Kept oracle = damage::qpdf_kept(work.path() / (std::string(base.name) + ".pdf"), password);
      ASSERT_EQ(oracle.pages.size(), 3u);
      ASSERT_TRUE(oracle.pages[0].contents.size() == 2 && oracle.pages[0].fonts.size() == 1 && oracle.pages[0].xobjects.size() == 2 &&
                  oracle.pages[0].annotations == 2);
      ASSERT_EQ(oracle.encrypted, base.encrypted);
      ASSERT_EQ(listed(damage::lacking(oracle, damage::model_kept(bytes, password))), "");
    }
    std::atomic<std::size_t> next{0};
    const auto worker = [&](int w) {
      const fs::path file = work.path() / ("case-" + std::to_string(w) + ".pdf");
      for (std::size_t c; (c = next++) < kCases;) {
        damage::Rng rng(b * 1'000'003 + c);
        const damage::Case made = damage::damaged(bytes, rng);
        damage::write_all(file, made.bytes);
        const damage::Kept oracle = damage::qpdf_kept(file, password);
        const std::vector<std::string> lacks = damage::lacking(oracle, damage::model_kept(made.bytes, password));
        const std::lock_guard<std::mutex> hold(lock);
        ++judged;
        qpdf_read += oracle.read;
        if (lacks.empty()) continue;
        fs::create_directories(failed_dir);
        const fs::path kept = failed_dir / (std::string(base.name) + "-" + std::to_string(c) + ".pdf");
        damage::write_all(kept, made.bytes);
        failures.push_back({std::string(base.name) + " case " + std::to_string(c) + ", " + made.what, lacks, kept});
      }
    };
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) workers.emplace_back(worker, w);
    for (std::thread& t : workers) t.join();
  }
  for (const Failure& f : failures) ADD_FAILURE() << f.what << " (kept as " << f.kept << ")\n" << listed(f.lacking);
  EXPECT_EQ(judged, kCases * std::size(damage::kBases));
  // Nearly every case is one qpdf reads: the damage is not all refusals.
  EXPECT_GT(qpdf_read, judged * 9 / 10);
  std::printf("%zu cases, %zu read by qpdf, %zu lacking\n", judged, qpdf_read, failures.size());
}

}  // namespace
}  // namespace vl::pdf
