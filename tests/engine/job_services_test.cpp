// The engine's services for the long jobs: plain copies of a file and the
// check that a newly written file opens with every page.
#include <fstream>
#include <functional>

#include "core/pdf/pdf.hpp"
#include "tests/engine/engine_fixture.hpp"
#include "tests/support/prepared_file.hpp"

namespace vl::test {
namespace {

std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

using JobServices = EngineTest;

TEST_F(JobServices, PlainCopyRemovesTheProtection) {
  auto plain = serve_plain_copy(*state, text_pdf().string(), std::nullopt);
  ASSERT_TRUE(plain) << plain.error().detail;
  EXPECT_EQ(plain->page_count, 1u);
  EXPECT_FALSE(plain->is_protected);

  auto copy = serve_plain_copy(*state, encrypted_pdf("256", "").string(), "user");
  ASSERT_TRUE(copy) << copy.error().detail;
  EXPECT_TRUE(copy->is_protected);
  const auto out = write_file("plain-copy.pdf", std::string(copy->bytes.begin(), copy->bytes.end()));
  int status = 0;
  const std::string shown = run_command("qpdf --show-encryption " + shell_quote(out.string()), &status);
  EXPECT_NE(shown.find("File is not encrypted"), std::string::npos) << shown;
  EXPECT_NE(run_command("pdftotext " + shell_quote(out.string()) + " -").find("quick brown fox"), std::string::npos);

  auto restricted = serve_plain_copy(*state, encrypted_pdf("256", "--modify=none").string(), "user");
  ASSERT_FALSE(restricted);
  EXPECT_EQ(restricted.error(),
            (CommandError{ErrorCode::not_allowed, "the owner password is needed to change this document"}));
  auto wrong = serve_plain_copy(*state, encrypted_pdf("256", "").string(), "nope");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code, ErrorCode::password_required);
}

TEST_F(JobServices, AWholeCopyOfAFileChangedMeanwhileIsRefused) {
  // 300 pages of 4 KB each: the library reads the cross-reference section
  // at the end when it loads, and the objects only while it copies them.
  SimpleDoc doc;
  for (int i = 0; i < 300; ++i)
    doc.add_page(text_line(72, 700, "page " + std::to_string(i)) + "\n% " + std::string(4000, 'x'));
  const std::string bytes = doc.bytes();
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> change;
  } cases[] = {
      {"cut short to a quarter",
       [&](const std::filesystem::path& p) { std::filesystem::resize_file(p, bytes.size() / 4); }},
      // Same size and the same last bytes: an in-place write the size alone
      // never showed.
      {"64 KiB of zeros written in the middle",
       [&](const std::filesystem::path& p) {
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(static_cast<std::streamoff>(bytes.size() / 2));
         f.write(std::string(65536, '\0').data(), 65536);
       }},
  };
  for (const auto& c : cases) {
    const auto path = write_file("changing.pdf", bytes);
    auto whole = pdfium_load_file(*state->library, path.string(), std::nullopt);
    ASSERT_TRUE(whole);
    ASSERT_TRUE(pdfium_save_copy(*state->library, whole->doc, 3));
    EXPECT_TRUE(check_read_whole(*whole));

    auto loaded = pdfium_load_file(*state->library, path.string(), std::nullopt);
    ASSERT_TRUE(loaded);
    c.change(path);
    (void)pdfium_save_copy(*state->library, loaded->doc, 3);  // may "succeed" with other bytes
    auto checked = check_read_whole(*loaded);
    ASSERT_FALSE(checked) << c.what;
    EXPECT_EQ(checked.error(), (CommandError{ErrorCode::file_unreadable,
                                             "the file changed on disk after it was opened; open it again"}))
        << c.what;
  }

  // The tools' own texts for a file that does not open: "(os error N)".
  auto missing = serve_plain_copy(*state, (temp_dir() / "no-such.pdf").string(), std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (CommandError{ErrorCode::file_not_found, "No such file or directory (os error 2)"}));
}

// Two pages "RecA" and "RecB" whose cross-reference table gives every object
// the offset 0: the library finds no page tree, the object model finds the
// objects by scanning.
std::filesystem::path zero_offsets_pdf() {
  SimpleDoc doc;
  doc.add_page(text_line(72, 700, "RecA"));
  doc.add_page(text_line(72, 700, "RecB"));
  std::string bytes = doc.bytes();
  const std::size_t table = bytes.find("0000000000 65535 f \n") + 20;
  for (std::size_t at = table; bytes.compare(at, 7, "trailer") != 0; at += 20) bytes.replace(at, 10, "0000000000");
  return write_file("zero-offsets.pdf", bytes);
}

// The same page rule everywhere: the engine's count of a plain copy, the
// object model's page list of it and of the source, and the viewer's count
// agree, for a page listed twice and for a file only the object model reads.
TEST_F(JobServices, PlainCopiesCountThePagesTheViewerShows) {
  PdfWriter w;
  const int root = w.reserve();
  const int font = w.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  const int content = w.add_stream("", text_line(72, 700, "Twice"));
  const int page = w.add("<< /Type /Page /Parent " + std::to_string(root) + " 0 R /MediaBox [0 0 612 792] " +
                         "/Resources << /Font << /F1 " + std::to_string(font) + " 0 R >> >> /Contents " +
                         std::to_string(content) + " 0 R >>");
  const std::string kid = std::to_string(page) + " 0 R ";
  w.set(root, "<< /Type /Pages /Kids [" + kid + kid + kid + "] /Count 3 >>");
  const auto thrice = write_file("listed-thrice.pdf", w.finish(w.add("<< /Type /Catalog /Pages 1 0 R >>")));

  struct Case {
    std::filesystem::path file;
    std::uint32_t pages;
  } cases[] = {{thrice, 3}, {zero_offsets_pdf(), 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.filename().string());
    EXPECT_EQ(open_ok(c.file).page_count, c.pages);
    auto plain = serve_plain_copy(*state, c.file.string(), std::nullopt);
    ASSERT_TRUE(plain) << plain.error().detail;
    EXPECT_EQ(plain->page_count, c.pages);
    auto parsed = pdf::parse_document(plain->bytes);
    ASSERT_TRUE(parsed) << parsed.error().detail;
    EXPECT_EQ(parsed->page_list().size(), c.pages);
    auto pages = serve_verify_file(*state, *testing::prepared_file(plain->bytes), std::nullopt);
    ASSERT_TRUE(pages) << pages.error().detail;
    EXPECT_EQ(*pages, c.pages);
  }
  // The repaired file's pages are its own, and nothing was written to disk.
  auto plain = serve_plain_copy(*state, zero_offsets_pdf().string(), std::nullopt);
  ASSERT_TRUE(plain);
  const auto out = write_file("recovered-copy.pdf", std::string(plain->bytes.begin(), plain->bytes.end()));
  const std::string text = run_command("pdftotext " + shell_quote(out.string()) + " -");
  EXPECT_NE(text.find("RecA"), std::string::npos) << text;
  EXPECT_NE(text.find("RecB"), std::string::npos) << text;
}

TEST_F(JobServices, VerifyFileLoadsEveryPage) {
  auto pages = serve_verify_file(*state, *testing::prepared_file(file_bytes(five_pages_pdf())), std::nullopt);
  ASSERT_TRUE(pages);
  EXPECT_EQ(*pages, 5u);
  const std::string junk = "not a pdf at all";
  auto broken = serve_verify_file(*state, *testing::prepared_file(std::vector<std::uint8_t>(junk.begin(), junk.end())),
                                  std::nullopt);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, ErrorCode::internal);
  EXPECT_TRUE(broken.error().detail.starts_with("the new file does not open (error ")) << broken.error().detail;
  auto locked = serve_verify_file(*state, *testing::prepared_file(file_bytes(encrypted_pdf("256", ""))), "user");
  ASSERT_TRUE(locked) << locked.error().detail;
  EXPECT_EQ(*locked, 1u);
}

TEST_F(JobServices, PagesForRecognition) {
  const DocInfo text = open_ok(text_pdf());
  auto scan = serve_scan_pages(*state, text.doc_id, 0, 5);
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->flags, (std::vector<std::uint8_t>{0}));
  EXPECT_EQ(scan->next, 1u);
  auto none = serve_scan_pages(*state, text.doc_id, 1, 1);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->flags.empty());
  EXPECT_EQ(none->next, 1u);

  auto image = serve_render_for_ocr(*state, text.doc_id, 0);
  ASSERT_TRUE(image) << image.error().detail;
  EXPECT_EQ(image->width, 2550u);  // a letter page at 300 dpi
  EXPECT_EQ(image->height, 3300u);
  EXPECT_EQ(image->dpi, 300);
  EXPECT_EQ(image->pixels.size(), std::size_t{2550} * 3300 * 4);
  EXPECT_NEAR(image->a, 0.24, 1e-6);
  EXPECT_NEAR(image->d, -0.24, 1e-6);
  EXPECT_NEAR(image->e, 0, 1e-6);
  EXPECT_NEAR(image->f, 792, 1e-3);
  EXPECT_EQ(serve_render_for_ocr(*state, text.doc_id, 1).error().code, ErrorCode::page_out_of_range);
  EXPECT_EQ(serve_scan_pages(*state, 999, 0, 1).error().code, ErrorCode::document_not_open);
}

}  // namespace
}  // namespace vl::test
