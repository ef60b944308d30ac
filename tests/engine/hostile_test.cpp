// The engine on hostile and changing files: page counts from the pages that
// exist, a file changed or cut short on disk after it was opened, and a long
// render stopped by the Close of its document.
#include <unistd.h>

#include <fstream>

#include "core/engine/shared.hpp"
#include "tests/engine/engine_fixture.hpp"

namespace vl::test {
namespace {

using Hostile = EngineTest;

RenderRequest whole_page(std::uint32_t doc, std::uint32_t page, std::uint32_t size = 100) {
  RenderRequest r;
  r.doc = doc;
  r.page = page;
  r.page_width = r.page_height = size;
  return r;
}

// Five pages, each with about 30 KB of text, so that later pages lie well
// beyond the first block the library reads.
std::string long_doc() {
  SimpleDoc d;
  for (int p = 0; p < 5; ++p) {
    std::string content;
    for (int line = 0; line < 600; ++line)
      content += text_line(20, 760 - line % 60 * 12, "page " + std::to_string(p) + " line filler text", 10) + "\n";
    d.add_page(content);
  }
  return d.bytes();
}

bool any_dark(const RenderBitmap& image) {
  for (std::size_t i = 16; i < image->size(); i += 4)
    if ((*image)[i] < 128) return true;
  return false;
}

TEST_F(Hostile, PageCountIsThePagesThatExist) {
  PdfWriter w;
  const int catalog = w.reserve();
  const int tree = w.reserve();
  const int page = w.add("<< /Type /Page /Parent " + std::to_string(tree) + " 0 R /MediaBox [0 0 300 200] >>");
  w.set(tree, "<< /Type /Pages /Kids [" + std::to_string(page) + " 0 R] /Count 1000000 >>");
  w.set(catalog, "<< /Type /Catalog /Pages " + std::to_string(tree) + " 0 R >>");
  const DocInfo info = open_ok(write_file("million.pdf", w.finish(catalog)));
  EXPECT_EQ(info.page_count, 1u);
  ASSERT_EQ(info.page_sizes.size(), 1u);
  EXPECT_EQ(info.page_sizes[0], (std::pair<float, float>{300, 200}));
}

TEST_F(Hostile, AFileChangedOnDiskGivesThePageErrorNotABlankPage) {
  const std::string bytes = long_doc();
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> change;
  } cases[] = {
      {"cut short", [&](const std::filesystem::path& p) { ASSERT_EQ(::truncate(p.c_str(), 20000), 0); }},
      {"rewritten in place",
       [&](const std::filesystem::path& p) {
         std::string other = bytes;
         for (std::size_t i = 20000; i < other.size(); i += 7) other[i] = ' ';
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.write(other.data(), static_cast<std::streamsize>(other.size()));
       }},
      // Same size, same last bytes: only the time tells.
      {"64 KiB of zeros written in the middle",
       [&](const std::filesystem::path& p) {
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(20000);
         f.write(std::string(65536, '\0').data(), 65536);
       }},
  };
  for (const auto& c : cases) {
    const auto path = write_file(std::string("changing-") + c.what + ".pdf", bytes);
    // Written a minute ago, as a file a user opens was: a change made within
    // the clock tick of the file's last write leaves the time as it was.
    std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) - std::chrono::minutes(1));
    const DocInfo info = open_ok(path);
    ASSERT_EQ(info.page_count, 5u);
    auto first = serve_render(*state, whole_page(info.doc_id, 0));
    ASSERT_TRUE(first) << first.error().detail;
    EXPECT_TRUE(any_dark(*first));
    c.change(path);
    auto last = serve_render(*state, whole_page(info.doc_id, 4));
    ASSERT_FALSE(last) << c.what << ": the page was drawn from another file";
    EXPECT_EQ(last.error().code, ErrorCode::page_damaged) << c.what;
    EXPECT_EQ(last.error().detail,
              "the file changed on disk after it was opened; open it again to see it")
        << c.what;
    auto text = serve_page_text(*state, info.doc_id, 3);
    ASSERT_FALSE(text) << c.what;
    EXPECT_EQ(text.error().code, ErrorCode::page_damaged) << c.what;
    // What was drawn before the change is still served.
    EXPECT_TRUE(serve_render(*state, whole_page(info.doc_id, 0))) << c.what;
  }
}

TEST_F(Hostile, AnAppendedFileReadsOn) {
  // Another program's incremental update leaves the opened bytes as they were.
  const std::string bytes = long_doc();
  const auto path = write_file("appended.pdf", bytes);
  const DocInfo info = open_ok(path);
  {
    std::ofstream f(path, std::ios::app | std::ios::binary);
    f << "\n% an update appended by another program\n" << std::string(100000, ' ') << "\n";
  }
  auto last = serve_render(*state, whole_page(info.doc_id, 4));
  ASSERT_TRUE(last) << last.error().detail;
  EXPECT_TRUE(any_dark(*last));
  EXPECT_TRUE(serve_page_text(*state, info.doc_id, 3));
}

TEST_F(Hostile, ALongRenderStopsWhenItsDocumentIsClosed) {
  // One form of 2,000 lines drawn 2,000 times: seconds of drawing.
  std::string form;
  for (int i = 0; i < 2000; ++i) form += "0 " + std::to_string(i % 600) + " m 600 0 l S\n";
  std::string content;
  for (int i = 0; i < 2000; ++i) content += "/X Do\n";
  SimpleDoc d;
  const int x = d.writer().add_stream("/Type /XObject /Subtype /Form /BBox [0 0 612 792]", form);
  d.add_page(content, "", "[0 0 612 792]", "/XObject << /X " + std::to_string(x) + " 0 R >>");
  d.add_page(text_line(50, 700, "a light page"));
  const DocInfo info = open_ok(write_file("heavy.pdf", d.bytes()));

  EngineShared shared(std::chrono::steady_clock::now());
  state->shared = &shared;
  push_request(shared, 0, request::Close{info.doc_id});
  EXPECT_TRUE(document_closing(shared, info.doc_id));
  auto stopped = serve_render(*state, whole_page(info.doc_id, 0, 1000));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code, ErrorCode::cancelled);
  EXPECT_FALSE(state->cache.contains(whole_page(info.doc_id, 0, 1000)));
  // Another document is not held up by the queued Close.
  const DocInfo other = open_ok(text_pdf());
  EXPECT_TRUE(serve_render(*state, whole_page(other.doc_id, 0)));
  document_closed(shared, info.doc_id);
  EXPECT_FALSE(document_closing(shared, info.doc_id));
  EXPECT_TRUE(serve_render(*state, whole_page(info.doc_id, 1)));
  state->shared = nullptr;
}

}  // namespace
}  // namespace vl::test
