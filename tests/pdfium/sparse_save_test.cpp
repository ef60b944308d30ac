// Saves that copy large stream data from the caller's reader as they write
// it: a reader that fails mid-save fails the save, and pages imported from
// a document closed before the save still carry their data.
#include "tests/pdfium/fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace pdft;

namespace {

class SparseSave : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { FPDF_InitLibrary(); }
};

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

// Two pages, each drawing its own 512 x 512 grey image of random bytes.
std::string two_image_pages(const std::string& first, const std::string& second) {
  PdfBuilder b;
  const int catalog = b.add("");
  const int tree = b.add("");
  const int font = b.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  std::string kids;
  int n = 0;
  for (const std::string* data : {&first, &second}) {
    ++n;
    const int image = b.add_stream("/Type /XObject /Subtype /Image /Width 512 /Height 512 /ColorSpace /DeviceGray "
                                   "/BitsPerComponent 8",
                                   *data);
    const int content = b.add_stream("", "q 200 0 0 200 50 50 cm /Im Do Q BT /F1 12 Tf 50 20 Td (Page " +
                                             std::to_string(n) + ") Tj ET");
    const int page = b.add("<< /Type /Page /Parent " + std::to_string(tree) +
                           " 0 R /MediaBox [0 0 300 300] /Resources << /XObject << /Im " + std::to_string(image) +
                           " 0 R >> /Font << /F1 " + std::to_string(font) + " 0 R >> >> /Contents " +
                           std::to_string(content) + " 0 R >>");
    kids += std::to_string(page) + " 0 R ";
  }
  b.set(catalog, "<< /Type /Catalog /Pages " + std::to_string(tree) + " 0 R >>");
  b.set(tree, "<< /Type /Pages /Kids [" + kids + "] /Count 2 >>");
  return b.finish(catalog);
}

// The caller's reader over bytes it may stop reading, or throw away.
struct Reader {
  std::string bytes;
  bool failing = false;
  std::vector<std::pair<std::size_t, std::size_t>> reads;  // [from, to) of each read
  FPDF_FILEACCESS access{};
  explicit Reader(std::string data) : bytes(std::move(data)) {
    access.m_FileLen = static_cast<unsigned long>(bytes.size());
    access.m_GetBlock = [](void* param, unsigned long pos, unsigned char* buf, unsigned long size) {
      auto* r = static_cast<Reader*>(param);
      if (r->failing || pos + size > r->bytes.size()) return 0;
      std::memcpy(buf, r->bytes.data() + pos, size);
      r->reads.emplace_back(pos, pos + size);
      return 1;
    };
    access.m_Param = this;
  }
};

struct Sink {
  FPDF_FILEWRITE base;
  std::string bytes;
};
int write_block(FPDF_FILEWRITE* self, const void* data, unsigned long size) {
  reinterpret_cast<Sink*>(self)->bytes.append(static_cast<const char*>(data), size);
  return 1;
}

TEST_F(SparseSave, AReaderThatFailsMidSaveFailsTheSave) {
  const std::string first = random_bytes(512 * 512, 1), second = random_bytes(512 * 512, 2);
  Reader reader(two_image_pages(first, second));
  FPDF_DOCUMENT doc = FPDF_LoadCustomDocument(&reader.access, "");
  ASSERT_TRUE(doc);
  // The model is read (the page list changes on it), then the reader stops.
  FPDFPage_Delete(doc, 1);
  ASSERT_EQ(FPDF_GetPageCount(doc), 1);
  reader.failing = true;
  Sink failed{{1, write_block}, {}};
  EXPECT_FALSE(FPDF_SaveAsCopy(doc, &failed.base, 0));
  FPDF_SAVE_FINISH finish{};
  finish.version = 1;
  finish.clean_metadata = 1;
  EXPECT_FALSE(FPDF_SaveAsCopyFinished(doc, &failed.base, &finish));
  // Reading again, the kept page's image is copied whole, the other's not.
  reader.failing = false;
  Sink saved{{1, write_block}, {}};
  ASSERT_TRUE(FPDF_SaveAsCopy(doc, &saved.base, 0));
  EXPECT_NE(saved.bytes.find(first), std::string::npos);
  EXPECT_EQ(saved.bytes.find(second.substr(100000, 64)), std::string::npos);
  FPDF_CloseDocument(doc);
}

// Opening a file whose bulk is one large image, and changing its pages,
// reads the file's structure, not the image's data: its end is taken from
// its /Length. A save still copies that data whole, read as it is written.
TEST_F(SparseSave, TheModelOfALargeImageFileLeavesItsDataUnread) {
  const std::string big = random_bytes(4u << 20, 5), small = random_bytes(512 * 512, 6);
  Reader reader(two_image_pages(big, small));
  const std::size_t data_from = reader.bytes.find(big), data_to = data_from + big.size();
  FPDF_DOCUMENT doc = FPDF_LoadCustomDocument(&reader.access, "");
  ASSERT_TRUE(doc);
  FPDFPage_Delete(doc, 1);
  ASSERT_EQ(FPDF_GetPageCount(doc), 1);
  std::size_t read_of_data = 0;
  for (const auto& [from, to] : reader.reads)
    if (from < data_to && to > data_from) read_of_data += std::min(to, data_to) - std::max(from, data_from);
  // At most the first window of 1 MiB and a few KiB at each end.
  EXPECT_LE(read_of_data, (1u << 20) + (32u << 10));
  Sink saved{{1, write_block}, {}};
  ASSERT_TRUE(FPDF_SaveAsCopy(doc, &saved.base, 0));
  EXPECT_NE(saved.bytes.find(big), std::string::npos);
  EXPECT_EQ(saved.bytes.find(small.substr(100000, 64)), std::string::npos);
  // qpdf finds the saved file sound, with its one page.
  const std::string out = temp_path("large-image-saved.pdf");
  write_file(out, saved.bytes);
  EXPECT_EQ(run("qpdf --check " + out), 0);
  EXPECT_EQ(run_output("qpdf --show-npages " + out), "1\n");
  FPDF_CloseDocument(doc);
}

// A document whose pages were imported into another, closed before that one
// is saved: its reader may be gone by then (the caller's buffer freed).
TEST_F(SparseSave, PagesImportedFromAClosedDocumentKeepTheirData) {
  const std::string first = random_bytes(512 * 512, 3), second = random_bytes(512 * 512, 4);
  auto source = std::make_unique<Reader>(two_image_pages(first, second));
  FPDF_DOCUMENT from = FPDF_LoadCustomDocument(&source->access, "");
  ASSERT_TRUE(from);
  FPDF_DOCUMENT into = FPDF_CreateNewDocument();
  ASSERT_TRUE(into);
  const int pages[] = {1};
  ASSERT_TRUE(FPDF_ImportPagesByIndex(into, from, pages, 1, 0));
  FPDF_CloseDocument(from);
  source->bytes.assign(source->bytes.size(), 'x');
  source.reset();
  Sink saved{{1, write_block}, {}};
  ASSERT_TRUE(FPDF_SaveAsCopy(into, &saved.base, 0));
  EXPECT_NE(saved.bytes.find(second), std::string::npos);
  EXPECT_EQ(saved.bytes.find(first.substr(100000, 64)), std::string::npos);
  FPDF_CloseDocument(into);
}

// An encrypted file's large image stays in the file and is decrypted as it is
// read, by the page drawn and by the saves: each draws as the plain file
// draws, and saves (keeping the protection, and without it) read back the
// same.
TEST_F(SparseSave, AnEncryptedLargeImageDrawsAndSavesAsThePlainFile) {
  const std::string big = random_bytes(512 * 512, 7), small = random_bytes(512 * 512, 8);
  const std::string plain_path = temp_path("encrypted-plain.pdf");
  write_file(plain_path, two_image_pages(big, small));
  Opened plain(read_file(plain_path));
  ASSERT_TRUE(plain.doc);
  FPDF_PAGE plain_page = FPDF_LoadPage(plain.doc, 0);
  ASSERT_TRUE(plain_page);
  const std::vector<uint8_t> expected = render(plain_page, 300, 300, 0, 0, 300, 300, 0, 0);
  FPDF_ClosePage(plain_page);
  // As qpdf protects it (deflating the image) and as mutool does (keeping
  // it as it is).
  struct Protection {
    const char* what;
    const char* command;  // before the input and output files
  } protections[] = {
      {"AES-256 by qpdf", "qpdf --encrypt u o 256 --"},
      {"AES-128 by qpdf", "qpdf --encrypt u o 128 --use-aes=y --"},
      {"RC4-128 by qpdf", "qpdf --allow-weak-crypto --encrypt u o 128 --use-aes=n --"},
      {"AES-256 by mutool", "mutool clean -E aes-256 -U u -O o"},
      {"RC4-40 by mutool", "mutool clean -E rc4-40 -U u -O o"},
  };
  for (const Protection& p : protections) {
    SCOPED_TRACE(p.what);
    const std::string path = temp_path("encrypted-image.pdf");
    ASSERT_EQ(run(std::string(p.command) + " " + plain_path + " " + path), 0);
    Reader reader(read_file(path));
    FPDF_DOCUMENT doc = FPDF_LoadCustomDocument(&reader.access, "u");
    ASSERT_TRUE(doc);
    // Drawn twice: the second draw reads the data again from its start.
    for (int draw = 0; draw < 2; ++draw) {
      FPDF_PAGE page = FPDF_LoadPage(doc, 0);
      ASSERT_TRUE(page);
      EXPECT_EQ(render(page, 300, 300, 0, 0, 300, 300, 0, 0), expected) << "draw " << draw;
      FPDF_ClosePage(page);
    }
    for (FPDF_DWORD flags : {FPDF_DWORD{0}, FPDF_DWORD{FPDF_REMOVE_SECURITY}}) {
      Sink saved{{1, write_block}, {}};
      ASSERT_TRUE(FPDF_SaveAsCopy(doc, &saved.base, flags));
      const std::string out = temp_path("encrypted-image-saved.pdf");
      write_file(out, saved.bytes);
      EXPECT_EQ(run("qpdf --password=u --check " + out), 0);
      Opened again(saved.bytes, "u");
      ASSERT_TRUE(again.doc) << "flags " << flags;
      FPDF_PAGE page = FPDF_LoadPage(again.doc, 0);
      ASSERT_TRUE(page);
      EXPECT_EQ(render(page, 300, 300, 0, 0, 300, 300, 0, 0), expected) << "flags " << flags;
      FPDF_ClosePage(page);
    }
    FPDF_CloseDocument(doc);
  }
}

}  // namespace
