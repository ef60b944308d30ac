// One page out of a large file: the export reads the file's structure and
// copies the kept page's stream data from the file as it writes, so the
// process holds a few MiB more at its peak, whatever the file's size.
#include <random>

#include "tests/export/export_fixture.hpp"
#include "tests/support/large_pdf.hpp"

namespace vl::test {
namespace {

// 300 MiB in three pages: the first draws a 512 x 512 image of random bytes
// and says "Kept page"; the others each draw a 150 MiB image of zeros, a
// hole on disk.
struct LargeFile {
  fs::path path;
  std::string kept_image;
};

LargeFile large_file(const fs::path& path) {
  constexpr std::uint64_t kSide = 12800, kRows = 12288;  // 150 MiB of grey
  LargeFile out{path, std::string(512 * 512, '\0')};
  std::mt19937 gen(11);
  for (char& c : out.kept_image) c = static_cast<char>(gen() & 0xFF);

  testing::SparsePdfWriter file(path);
  file.object("<< /Type /Catalog /Pages 2 0 R /Metadata 3 0 R >>");
  file.object("<< /Type /Pages /Kids [5 0 R 8 0 R 11 0 R] /Count 3 >>");
  file.stream("/Type /Metadata /Subtype /XML", "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>");
  file.object("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  int next = 5;
  auto page = [&](const std::string& text, std::uint64_t side, std::uint64_t rows, const std::string* data) {
    file.object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F 4 0 R >> /XObject "
                "<< /Im " + std::to_string(next + 1) + " 0 R >> >> /Contents " + std::to_string(next + 2) + " 0 R >>");
    const std::string image = "/Type /XObject /Subtype /Image /Width " + std::to_string(side) + " /Height " +
                              std::to_string(rows) + " /ColorSpace /DeviceGray /BitsPerComponent 8";
    if (data)
      file.stream(image, *data);
    else
      file.zeros(image, side * rows);
    file.stream("", "q 400 0 0 400 100 300 cm /Im Do Q BT /F 24 Tf 100 200 Td (" + text + ") Tj ET");
    next += 3;
  };
  page("Kept page", 512, 512, &out.kept_image);
  page("Second page", kSide, kRows, nullptr);
  page("Third page", kSide, kRows, nullptr);
  file.finish();
  return out;
}

// Plain and cleaned (cleaning is made in the same save): qpdf finds the copy
// sound, the kept page says what it said and draws its image, byte for byte.
TEST_F(Export, OnePageOfALargeFileIsExportedInBoundedMemory) {
  const LargeFile src = large_file(temp_dir() / "large.pdf");
  ASSERT_GT(fs::file_size(src.path), 300ull << 20);
  for (const bool cleaned : {false, true}) {
    SCOPED_TRACE(cleaned ? "cleaned" : "plain");
    Reply reply;
    const long growth = testing::peak_growth_kib([&] {
      reply = export_pdf(Json::array({source(src.path)}), Json::array({page(0, 0)}), {{"mode", "keep"}},
                         cleaned ? "cleaned.pdf" : "plain.pdf", cleaned ? Json{{"metadata", true}} : Json());
    });
    const fs::path out = written(reply);
    ASSERT_FALSE(out.empty()) << reply.body();
    EXPECT_LT(growth, 64 * 1024) << "KiB held beyond the start";
    expect_qpdf_clean(out);
    EXPECT_EQ(page_text(out, 1), "Keptpage");
    const std::string bytes = read_file(out);
    EXPECT_NE(bytes.find(src.kept_image), std::string::npos);
    EXPECT_LT(bytes.size(), 1u << 20);
    EXPECT_EQ(bytes.find("xmpmeta") == std::string::npos, cleaned);
  }
  fs::remove(src.path);
}

}  // namespace
}  // namespace vl::test
