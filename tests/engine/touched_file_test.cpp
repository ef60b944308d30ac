// A document whose file was only touched (a sync or backup tool setting its
// times) reads on in every request; one rewritten in place at the same size
// with its modification time put back is seen as changed. Whatever happened
// to the file, a page answers the document's own content or an error that
// says why, never an empty page, and the stamp the interface compares moves
// exactly when the bytes did.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iostream>

#include "core/engine/shared.hpp"
#include "core/files/sparse_file.hpp"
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

// Six pages of about 30 KB each, each with a link to its own address.
std::string linked_doc() {
  SimpleDoc d;
  PdfWriter& w = d.writer();
  for (int p = 0; p < 6; ++p) {
    const std::string content = filler_content(p);
    const int link = w.add("<< /Type /Annot /Subtype /Link /Border [0 0 0] /Rect [72 700 200 720] /A << /S /URI "
                           "/URI (https://example.com/p" + std::to_string(p) + ") >> >>");
    d.add_page(content, "/Annots [" + std::to_string(link) + " 0 R]");
  }
  return d.bytes();
}

const std::string changed_text = "the file changed on disk after it was opened; open it again to see it";

// One answer of a page request: the content in a comparable form, or the error.
struct Answer {
  std::optional<CommandError> error;
  std::vector<std::uint8_t> content;
};

template <class T, class F>
Answer answer_of(const Result<T>& result, F bytes) {
  if (!result) return {result.error(), {}};
  return {std::nullopt, bytes(*result)};
}

void put(std::vector<std::uint8_t>& out, const void* data, std::size_t size) {
  const auto* b = static_cast<const std::uint8_t*>(data);
  out.insert(out.end(), b, b + size);
}

std::vector<std::uint8_t> text_bytes(const PageText& t) {
  std::vector<std::uint8_t> out;
  put(out, t.codes.data(), t.codes.size() * sizeof(std::uint32_t));
  put(out, t.boxes.data(), t.boxes.size() * sizeof(float));
  return out;
}

std::vector<std::uint8_t> links_bytes(const std::vector<PageLink>& links) {
  std::vector<std::uint8_t> out;
  for (const auto& l : links) {
    put(out, l.rect.data(), sizeof l.rect);
    put(out, l.target.uri.data(), l.target.uri.size());
  }
  return out;
}

std::vector<std::uint8_t> search_bytes(const SearchResult& r) {
  std::vector<std::uint8_t> out;
  for (const auto& h : r.hits) {
    put(out, &h.page, sizeof h.page);
    for (const auto& rect : h.rects) put(out, rect.data(), sizeof rect);
  }
  put(out, r.unsearched.data(), r.unsearched.size() * sizeof(std::uint32_t));
  return out;
}

std::vector<std::uint8_t> image_bytes(const RenderBitmap& image) { return *image; }

// The requests asked after the change, in the order that showed blank
// pages: pages never read first, then the pages read before the change
// (their objects loaded, their image cached), then the whole document.
std::vector<std::pair<std::string, Answer>> ask_pages(EngineState& state, std::uint32_t doc) {
  const RenderRequest cached = whole_page(doc, 0);
  RenderRequest larger = cached;
  larger.page_width = larger.page_height = 160;
  std::vector<std::pair<std::string, Answer>> out;
  out.emplace_back("text of page 5", answer_of(serve_page_text(state, doc, 5), text_bytes));
  out.emplace_back("image of page 2", answer_of(serve_render(state, whole_page(doc, 2)), image_bytes));
  out.emplace_back("links of page 4", answer_of(serve_page_links(state, doc, 4), links_bytes));
  out.emplace_back("text of page 0", answer_of(serve_page_text(state, doc, 0), text_bytes));
  out.emplace_back("cached image of page 0", answer_of(serve_render(state, cached), image_bytes));
  out.emplace_back("larger image of page 0", answer_of(serve_render(state, larger), image_bytes));
  out.emplace_back("links of page 0", answer_of(serve_page_links(state, doc, 0), links_bytes));
  out.emplace_back("search", answer_of(serve_search(state, doc, SearchQuery{"line filler", false, false, 0, 6}),
                                       search_bytes));
  out.emplace_back("text of page 0 again", answer_of(serve_page_text(state, doc, 0), text_bytes));
  return out;
}

enum class Outcome { reads_on, changed, read_fails };

struct FileChange {
  const char* name;
  Outcome outcome;
  bool stamp_moves;
  // Changes the file at `path` under its open document; false when this
  // machine cannot make that change.
  std::function<bool(const std::filesystem::path& path, OpenDocument& doc)> apply;
};

TEST_F(TouchedFile, EveryPageAnswersItsContentOrWhyNotAndTheStampMovesWithTheBytes) {
  const std::string bytes = linked_doc();
  EngineShared shared(std::chrono::steady_clock::now());
  state->shared = &shared;
  // What each request answers on an untouched copy.
  const DocInfo pristine = open_ok(write_file("pristine.pdf", bytes));
  ASSERT_EQ(pristine.page_count, 6u);
  ASSERT_TRUE(serve_render(*state, whole_page(pristine.doc_id, 0)));
  const auto truth = ask_pages(*state, pristine.doc_id);
  for (const auto& [what, answer] : truth) ASSERT_FALSE(answer.error) << what << ": " << answer.error->detail;

  const std::vector<FileChange> changes = {
      {"touch", Outcome::reads_on, false,
       [](const std::filesystem::path& path, OpenDocument&) {
         set_times(path, {0, UTIME_NOW});
         return true;
       }},
      {"append", Outcome::reads_on, true,
       [](const std::filesystem::path& path, OpenDocument&) {
         std::ofstream(path, std::ios::app | std::ios::binary) << "\n% a line another program added\n";
         return true;
       }},
      {"truncation", Outcome::changed, true,
       [&](const std::filesystem::path& path, OpenDocument&) {
         return ::truncate(path.c_str(), static_cast<off_t>(bytes.size() / 2)) == 0;
       }},
      {"same-size rewrite with the time put back", Outcome::changed, true,
       [&](const std::filesystem::path& path, OpenDocument&) {
         const timespec before = modified_time(path);
         std::string other = bytes;
         for (std::size_t i = 2000; i < other.size(); i += 7) other[i] = ' ';
         std::fstream(path, std::ios::in | std::ios::out | std::ios::binary)
             .write(other.data(), static_cast<std::streamsize>(other.size()));
         set_times(path, before);
         return true;
       }},
      // A disk that fails: reads that do not meet direct I/O's alignment
      // fail with the system's error, while the file stays what it was.
      {"failing read", Outcome::read_fails, false,
       [](const std::filesystem::path&, OpenDocument& doc) {
         const int flags = ::fcntl(doc.reader->fd(), F_GETFL);
         return ::fcntl(doc.reader->fd(), F_SETFL, flags | O_DIRECT) == 0;
       }},
  };
  for (const FileChange& change : changes) {
    SCOPED_TRACE(change.name);
    const auto path = write_file(std::string("changed-") + change.name + ".pdf", bytes);
    set_times(path, {1000, 0});
    const DocInfo info = open_ok(path);
    ASSERT_TRUE(serve_render(*state, whole_page(info.doc_id, 0)));
    ASSERT_TRUE(serve_page_text(*state, info.doc_id, 0));
    const std::optional<VersionStamp> opened = shared.shown_files.stamp_at(path.string());
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->modified_ms, 1'000'000u);
    if (!change.apply(path, doc(info.doc_id))) {
      std::cout << "not made on this machine: " << change.name << "\n";
      continue;
    }

    const auto answers = ask_pages(*state, info.doc_id);
    for (std::size_t i = 0; i < answers.size(); ++i) {
      const auto& [what, answer] = answers[i];
      SCOPED_TRACE(what);
      if (!answer.error) {
        EXPECT_NE(change.outcome, Outcome::changed) << "a page of a changed file was answered";
        EXPECT_TRUE(answer.content == truth[i].second.content) << "not the document's content";
        continue;
      }
      EXPECT_NE(change.outcome, Outcome::reads_on) << answer.error->detail;
      EXPECT_EQ(answer.error->code, ErrorCode::page_damaged);
      if (change.outcome == Outcome::changed)
        EXPECT_EQ(answer.error->detail, changed_text);
      else
        EXPECT_EQ(answer.error->detail, "the file could not be read: Invalid argument (os error 22)");
    }
    if (change.outcome == Outcome::read_fails) {
      EXPECT_TRUE(answers[0].second.error) << "a page never read came from nowhere";
    }

    const std::optional<VersionStamp> now = shared.shown_files.stamp_at(path.string());
    ASSERT_TRUE(now);
    EXPECT_EQ(*now != *opened, change.stamp_moves);
    EXPECT_EQ(*shared.shown_files.stamp_at(path.string()), *now) << "one version answers one stamp";
    serve_close(*state, info.doc_id);
  }
}

}  // namespace
}  // namespace vl
