// One page out of a large file: the export reads the file's structure and
// copies the kept page's stream data from the file as it writes, so the
// process holds a few MiB more at its peak, whatever the file's size.
#include <cstring>
#include <random>

#include "tests/export/export_fixture.hpp"

namespace vl::test {
namespace {

long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  return -1;
}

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

  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  std::vector<std::uint64_t> offsets;
  std::uint64_t at = 0;
  auto put = [&](const std::string& text) {
    file << text;
    at += text.size();
  };
  auto object = [&](const std::string& body) {
    offsets.push_back(at);
    put(std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n");
  };
  put("%PDF-1.7\n%\xE2\xE3\xCF\xD3\n");
  object("<< /Type /Catalog /Pages 2 0 R /Metadata 3 0 R >>");
  object("<< /Type /Pages /Kids [5 0 R 8 0 R 11 0 R] /Count 3 >>");
  const std::string xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
  object("<< /Type /Metadata /Subtype /XML /Length " + std::to_string(xmp.size()) + " >>\nstream\n" + xmp +
         "\nendstream");
  object("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  auto page = [&](const std::string& text, std::uint64_t side, std::uint64_t rows, const std::string* data) {
    const std::size_t n = offsets.size();
    object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F 4 0 R >> /XObject "
           "<< /Im " + std::to_string(n + 2) + " 0 R >> >> /Contents " + std::to_string(n + 3) + " 0 R >>");
    const std::uint64_t length = side * rows;
    offsets.push_back(at);
    put(std::to_string(offsets.size()) + " 0 obj\n<< /Type /XObject /Subtype /Image /Width " + std::to_string(side) +
        " /Height " + std::to_string(rows) + " /ColorSpace /DeviceGray /BitsPerComponent 8 /Length " +
        std::to_string(length) + " >>\nstream\n");
    if (data) {
      put(*data);
    } else {
      file.flush();
      at += length;
      file.seekp(static_cast<std::streamoff>(at));
    }
    put("\nendstream\nendobj\n");
    const std::string content = "q 400 0 0 400 100 300 cm /Im Do Q BT /F 24 Tf 100 200 Td (" + text + ") Tj ET";
    object("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
  };
  page("Kept page", 512, 512, &out.kept_image);
  page("Second page", kSide, kRows, nullptr);
  page("Third page", kSide, kRows, nullptr);
  const std::uint64_t xref = at;
  put("xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n");
  char row[32];
  for (std::uint64_t o : offsets) {
    std::snprintf(row, sizeof row, "%010llu 00000 n \n", static_cast<unsigned long long>(o));
    put(row);
  }
  put("trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
      std::to_string(xref) + "\n%%EOF\n");
  return out;
}

// Plain and cleaned (cleaning is made in the same save): qpdf finds the copy
// sound, the kept page says what it said and draws its image, byte for byte.
TEST_F(Export, OnePageOfALargeFileIsExportedInBoundedMemory) {
  const LargeFile src = large_file(temp_dir() / "large.pdf");
  ASSERT_GT(fs::file_size(src.path), 300ull << 20);
  for (const bool cleaned : {false, true}) {
    SCOPED_TRACE(cleaned ? "cleaned" : "plain");
    const long before = status_kib("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    const Reply reply = export_pdf(Json::array({source(src.path)}), Json::array({page(0, 0)}), {{"mode", "keep"}},
                                   cleaned ? "cleaned.pdf" : "plain.pdf",
                                   cleaned ? Json{{"metadata", true}} : Json());
    const long peak = status_kib("VmHWM:");
    const fs::path out = written(reply);
    ASSERT_FALSE(out.empty()) << reply.body();
    EXPECT_LT(peak - before, 64 * 1024) << "KiB held beyond the start";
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
