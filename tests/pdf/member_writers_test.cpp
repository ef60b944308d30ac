// Object streams laid out at random on files of other writers
// (member_writers.hpp), each case judged by its work and by qpdf's and the
// page library's readings (member_writers_judge.hpp). A second class puts
// the lengths of the pages' content, with every value the pages name, in
// a stream apart from the pages', read by turns as an export reads them.
// Fixed seeds; VL_MEMBER_WRITERS_CASES sets the cases a base,
// VL_MEMBER_WRITERS_MOST the padding members at most (to 1,000,000 by
// hand), and a by-hand run draws up to 64 MiB of them.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/pdf/member_writers_judge.hpp"

namespace vl::pdf {
namespace {

namespace fs = std::filesystem;

class MemberWriters : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { FPDF_InitLibrary(); }
};

const fs::path& work_dir() {
  static const fs::path dir = [] {
    const fs::path d = pdft::temp_path("member-writers");
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

const std::vector<objgen::Source>& all_sources() {
  static const std::vector<objgen::Source> all =
      objgen::sources(work_dir(), fs::path(VL_SOURCE_DIR) / "tests/pdf/writer_bases");
  return all;
}

objgen::Limits suite_limits() {
  objgen::Limits limits;
  if (const char* most = std::getenv("VL_MEMBER_WRITERS_MOST")) {
    limits.most_padding = std::atoi(most);
    limits.budget = std::uint64_t{64} << 20;
    limits.most_clones = 20000;
  }
  return limits;
}

std::size_t cases_a_base(std::size_t suite) {
  const char* env = std::getenv("VL_MEMBER_WRITERS_CASES");
  return env ? std::strtoul(env, nullptr, 10) : suite;
}

TEST_F(MemberWriters, TheBasesAreEveryWritersObjects) {
  const auto& all = all_sources();
  std::set<std::string> names;
  for (const objgen::Source& s : all) {
    names.insert(s.name);
    EXPECT_GT(s.objects.size(), 4u) << s.name;
  }
  // Ghostscript, img2pdf and qpdf are the suite's own tools; pdfTeX's file
  // is committed with object streams of its own.
  for (const char* name : {"gs-objstm", "img2pdf-objstm", "pdftex-own", "pdftex-objstm"})
    EXPECT_TRUE(names.count(name)) << name;
}

TEST_F(MemberWriters, EveryLayoutDrawnReadsAsQpdfAndThePageLibraryReadItAtAFewTimesItsData) {
  const auto& all = all_sources();
  ASSERT_FALSE(all.empty());
  const std::size_t cases = cases_a_base(3);
  for (std::size_t b = 0; b < all.size(); ++b)
    for (std::size_t c = 0; c < cases; ++c) {
      SCOPED_TRACE("case " + std::to_string(c));
      const objgen::Drawn d = objgen::case_bytes(all, b, c, false, suite_limits());
      EXPECT_EQ(objgen::listed(objgen::judged(d, work_dir(), false)), "") << d.what;
      if (std::getenv("VL_MEMBER_WRITERS_CASES")) std::printf("%s\n", d.what.c_str());
    }
}

// The most members a case is drawn with, each laid out as the draw says:
// 50,000 on pdfTeX's own file in the suite, VL_MEMBER_WRITERS_MOST on
// every base by hand (to 1,000,000).
TEST_F(MemberWriters, TheMostMembersCostAsFewDo) {
  const auto& all = all_sources();
  ASSERT_FALSE(all.empty());
  const bool by_hand = std::getenv("VL_MEMBER_WRITERS_MOST") != nullptr;
  objgen::Limits limits = suite_limits();
  if (!by_hand) limits.most_padding = 50000;
  limits.exact_padding = true;
  for (std::size_t b = 0; b < all.size(); ++b) {
    if (!by_hand && all[b].name != "pdftex-own") continue;
    const objgen::Drawn d = objgen::case_bytes(all, b, 1000, false, limits);
    EXPECT_EQ(d.padding.size(), static_cast<std::size_t>(limits.most_padding)) << d.what;
    EXPECT_EQ(objgen::listed(objgen::judged(d, work_dir(), false)), "") << d.what;
    if (by_hand) std::printf("%s\n", d.what.c_str());
  }
}

TEST_F(MemberWriters, LengthsAndValuesOfOneStreamReadWhileAnotherIs) {
  const auto& all = all_sources();
  ASSERT_FALSE(all.empty());
  const std::size_t cases = cases_a_base(1);
  for (std::size_t b = 0; b < all.size(); ++b)
    for (std::size_t c = 0; c < cases; ++c) {
      SCOPED_TRACE("case " + std::to_string(c));
      const objgen::Drawn d = objgen::case_bytes(all, b, c, true, suite_limits());
      EXPECT_EQ(d.streams, 2u) << d.what;
      EXPECT_EQ(objgen::listed(objgen::judged(d, work_dir(), true)), "") << d.what;
      if (std::getenv("VL_MEMBER_WRITERS_CASES")) std::printf("%s\n", d.what.c_str());
    }
}

}  // namespace
}  // namespace vl::pdf
