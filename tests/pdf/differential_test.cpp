// The differential check on a fixed set: the PDFs Debian installs here, in
// the layouts qpdf writes them (object streams, linearized, QDF), the seed
// files of the fuzz targets and the shapes made at test time. Each object
// and each stream's raw bytes must read as qpdf reads them, and each object
// as MuPDF's own table reads it where the page library shows that table; a
// file the model had to mend may differ only in the objects it says it
// mended.
#include <gtest/gtest.h>

#include "tests/pdf/differential.hpp"
#include "tests/pdf/helpers.hpp"
#include "tests/pdf/shapes.hpp"

namespace vl::pdf {
namespace {

using test::quote;
using test::run;

std::vector<std::filesystem::path> fixed_set(const test::TempDir& dir) {
  std::vector<std::filesystem::path> out;
  int made = 0;
  for (const char* p : {"/usr/share/doc/libtasn1-doc/libtasn1.pdf",
                        "/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf"}) {
    if (!std::filesystem::exists(p)) continue;
    out.emplace_back(p);
    for (const char* args : {"--object-streams=generate", "--linearize", "--qdf"}) {
      const auto copy = dir / ("layout-" + std::to_string(made++) + ".pdf");
      if (run(std::string("qpdf ") + args + " " + quote(p) + " " + quote(copy)).status == 0) out.push_back(copy);
    }
  }
  for (const char* seeds : {"fuzz/corpus/pdf_parse", "fuzz/corpus/pdfium_open", "fuzz/corpus/pdf_differential"}) {
    const std::filesystem::path folder = std::filesystem::path(VL_SOURCE_DIR) / seeds;
    if (!std::filesystem::exists(folder)) continue;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      if (entry.path().extension() == ".pdf") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    out.insert(out.end(), files.begin(), files.end());
  }
  std::vector<shapes::Shape> made_shapes = shapes::stream_shapes();
  for (shapes::Shape& s : shapes::damaged_shapes()) made_shapes.push_back(std::move(s));
  for (shapes::Shape& s : shapes::typed_stream_shapes()) made_shapes.push_back(std::move(s));
  for (shapes::Shape& s : shapes::container_shapes()) made_shapes.push_back(std::move(s));
  made_shapes.push_back({"kids", shapes::kids_with_other_generation(), 0, ""});
  // Page trees whose /Count and /Kids disagree: the root's, and a node's.
  for (const char* counts : {"1 2", "5 2", "3 1", "1 3", "2 1"}) {
    const std::string root = counts, inner = root.substr(2);
    made_shapes.push_back({"counts", shapes::classic({{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                                                      {2, "<< /Type /Pages /Kids [4 0 R 3 0 R] /Count " +
                                                              root.substr(0, 1) + " >>"},
                                                      {3, "<< /Type /Pages /Parent 2 0 R /Kids [5 0 R 6 0 R] /Count " +
                                                              inner + " >>"},
                                                      {4, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] >>"},
                                                      {5, "<< /Type /Page /Parent 3 0 R /MediaBox [0 0 20 20] >>"},
                                                      {6, "<< /Type /Page /Parent 3 0 R /MediaBox [0 0 30 30] >>"}},
                                                     "/Root 1 0 R")
                                         .bytes,
                           0, ""});
  }
  for (const shapes::Shape& s : made_shapes) {
    const auto path = dir / ("shape-" + std::to_string(made++) + ".pdf");
    test::write_file(path, test::bytes(s.bytes));
    out.push_back(path);
  }
  return out;
}

TEST(Differential, ObjectsReadAsQpdfReadsThem) {
  test::TempDir dir;
  test::TempDir work;
  const auto files = fixed_set(dir);
  ASSERT_GT(files.size(), 20u);
  int compared = 0;
  for (const auto& file : files) {
    SCOPED_TRACE(file.string());
    differential::Outcome outcome = differential::check(file, work.path());
    if (!outcome.qpdf_read) continue;  // nothing to compare with
    ++compared;
    std::string listed, mended, mupdf;
    for (const std::string& d : outcome.differences) listed += d + "\n";
    for (const std::string& d : outcome.mended) mended += d + "\n";
    for (const std::string& d : outcome.mupdf_differences) mupdf += d + "\n";
    EXPECT_TRUE(outcome.model_read);
    // Damaged bytes other readers mend otherwise may read otherwise, but
    // only in an object the model says it mended; shown for whoever looks.
    EXPECT_EQ(listed, "");
    if (!mended.empty()) std::printf("%s (mended):\n%s", file.filename().c_str(), mended.c_str());
    // The page library shows MuPDF's own reading of a file neither MuPDF
    // nor the model mends: it must be the model's too.
    if (outcome.mupdf_read && !outcome.recovered) {
      EXPECT_EQ(mupdf, "");
    }
  }
  EXPECT_GT(compared, 20);
}

}  // namespace
}  // namespace vl::pdf
