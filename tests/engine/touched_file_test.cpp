// A document whose file was only touched (a sync or backup tool setting its
// times) reads on in every request; one rewritten in place at the same size
// with its modification time put back is seen as changed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "core/engine/shared.hpp"
#include "tests/engine/engine_fixture.hpp"

namespace vl::test {
namespace {

using TouchedFile = EngineTest;

RenderRequest whole_page(std::uint32_t doc, std::uint32_t page) {
  RenderRequest r;
  r.doc = doc;
  r.page = page;
  r.page_width = r.page_height = 100;
  return r;
}

// Five pages of about 30 KB of text each, so that the later pages lie well
// beyond what the library reads to open the file and draw the first.
std::string long_doc() {
  SimpleDoc d;
  for (int p = 0; p < 5; ++p) {
    std::string content;
    for (int line = 0; line < 600; ++line)
      content += text_line(20, 760 - line % 60 * 12, "page" + std::to_string(p) + " line filler text", 10) + "\n";
    d.add_page(content);
  }
  return d.bytes();
}

void set_times(const std::filesystem::path& path, timespec modified) {
  const timespec times[2] = {{0, UTIME_NOW}, modified};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

timespec modified_time(const std::filesystem::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mtim;
}

TEST_F(TouchedFile, ReadsOnInEveryRequest) {
  const auto path = write_file("touched.pdf", long_doc());
  set_times(path, {1000, 0});
  const DocInfo info = open_ok(path);
  ASSERT_EQ(info.page_count, 5u);
  ASSERT_TRUE(serve_render(*state, whole_page(info.doc_id, 0)));
  set_times(path, {0, UTIME_NOW});

  auto last = serve_render(*state, whole_page(info.doc_id, 4));
  ASSERT_TRUE(last) << last.error().detail;
  auto text = serve_page_text(*state, info.doc_id, 3);
  ASSERT_TRUE(text) << text.error().detail;
  auto found = serve_search(*state, info.doc_id, SearchQuery{"page3 line", false, false, 0, 1000});
  ASSERT_TRUE(found) << found.error().detail;
  ASSERT_FALSE(found->hits.empty());
  EXPECT_EQ(found->hits.front().page, 3u);
  // The jobs that compare the file at the path with the open document's
  // (recognition, signing, the signature check) find it the same file.
  auto engine_found = serve_document_file(*state, info.doc_id);
  ASSERT_TRUE(engine_found);
  EXPECT_EQ(*engine_found, stamp_at_path(path.string()));
  // Whole-document copies (export, compression, inspection).
  AssembleJob job;
  job.sources.push_back({path.string(), std::nullopt});
  for (std::uint32_t p = 0; p < 5; ++p) job.pages.push_back({0, p, 0});
  auto exported = serve_assemble(*state, job);
  ASSERT_TRUE(exported) << exported.error().detail;
  auto copy = serve_plain_copy(*state, path.string(), std::nullopt);
  ASSERT_TRUE(copy) << copy.error().detail;
  EXPECT_EQ(copy->page_count, 5u);
}

TEST_F(TouchedFile, ARewriteWithItsTimePutBackIsSeen) {
  const std::string bytes = long_doc();
  const auto path = write_file("rewritten.pdf", bytes);
  set_times(path, {1000, 0});
  const DocInfo info = open_ok(path);
  ASSERT_TRUE(serve_render(*state, whole_page(info.doc_id, 0)));
  const timespec before = modified_time(path);
  {
    // The same size; every seventh byte from the first page's text on.
    std::string other = bytes;
    for (std::size_t i = 2000; i < other.size(); i += 7) other[i] = ' ';
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.write(other.data(), static_cast<std::streamsize>(other.size()));
  }
  set_times(path, before);
  EXPECT_EQ(modified_time(path).tv_sec, before.tv_sec);

  auto last = serve_render(*state, whole_page(info.doc_id, 4));
  ASSERT_FALSE(last) << "the page was drawn from another file";
  EXPECT_EQ(last.error().detail, "the file changed on disk after it was opened; open it again to see it");
  auto engine_found = serve_document_file(*state, info.doc_id);
  ASSERT_TRUE(engine_found);
  EXPECT_NE(*engine_found, stamp_at_path(path.string()));
}

}  // namespace
}  // namespace vl
