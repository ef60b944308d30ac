// The library search with fake libraries built by the test build.
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "core/engine/engine.hpp"
#include "core/engine/library_search.hpp"

namespace vl {
namespace {

namespace fs = std::filesystem;

// Returns a subfolder of a folder named by the process id, so test runs going on side by side do
// not mix. The root path is computed once, on the first call, and kept on the heap without ever
// being destroyed. Asking for the same name twice gives the same folder with whatever it already
// holds.
fs::path scratch(const std::string& name) {
  static const fs::path& root = *new fs::path([] {
    auto path = fs::temp_directory_path() / ("vl-libsearch-" + std::to_string(::getpid()));
    // std::atexit takes a plain function pointer, so this lambda can capture nothing and builds
    // the path again; the process id is still the same at exit. The error code overload keeps a
    // failed removal from throwing there.
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(fs::temp_directory_path() / ("vl-libsearch-" + std::to_string(::getpid())),
                     ignored);
    });
    return path;
  }());
  auto dir = root / name;
  fs::create_directories(dir);
  return dir;
}

TEST(LibrarySearch, NeitherPresentNamesBothCandidates) {
  const fs::path a = scratch("a"), b = scratch("b");
  auto found = find_pdfium({a, b});
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error(), (a / "libpdfium.so").string() + " (not found); " +
                               (b / "libpdfium.so").string() + " (not found)");
  // An empty list is a failure too, and its text is empty because there is no candidate to name.
  EXPECT_EQ(find_pdfium({}).error(), "");
}

TEST(LibrarySearch, DirectoryAndBrokenFileAreFailuresWithReasons) {
  const fs::path dir_case = scratch("dir");
  // A folder that bears the library's name is reported just like a missing file.
  fs::create_directories(dir_case / "libpdfium.so");
  const fs::path junk = scratch("junk");
  // The temporary stream closes at the end of this statement, so the bytes are on disk before the
  // search runs.
  std::ofstream(junk / "libpdfium.so") << "not a library";
  auto found = find_pdfium({dir_case, junk});
  ASSERT_FALSE(found.has_value());
  const std::string text = found.error();
  // The reason given for the junk file is not pinned down: the text must start with the expected
  // part, position 0, and end with the closing bracket.
  EXPECT_EQ(text.find((dir_case / "libpdfium.so").string() + " (not found); " +
                      (junk / "libpdfium.so").string() + " ("),
            0u)
      << text;
  EXPECT_EQ(text.back(), ')');
}

TEST(LibrarySearch, MissingFunctionIsNamedAndTheNextDirectoryWins) {
  const fs::path missing = fs::path(VL_FAKE_DIR) / "fake_missing";
  const fs::path good = fs::path(VL_FAKE_DIR) / "fake_good";
  auto only_missing = find_pdfium({missing});
  ASSERT_FALSE(only_missing.has_value());
  EXPECT_EQ(only_missing.error(),
            (missing / "libpdfium.so").string() + " (missing function FPDF_LoadPage)");
  // A library that loads but lacks a function does not end the search: the second folder is tried
  // and its path is the one reported.
  auto found = find_pdfium({missing, good});
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(found->path, good / "libpdfium.so");
  EXPECT_EQ(found->symbols.size(), pdfium_function_names().size());
}

TEST(LibrarySearch, DirectoriesOfAnExecutable) {
  // The order matters to the search: the executable's own folder comes before its resources
  // folder.
  EXPECT_EQ(library_dirs_for("/opt/vellora/vellora"),
            (std::vector<fs::path>{"/opt/vellora", "/opt/vellora/resources"}));
  EXPECT_TRUE(library_dirs_for("").empty());
}

// Through the engine thread: with no library, Open answers "engine_missing"
// with the search's text, any document request "document_not_open", and the
// two start marks are recorded.
TEST(EngineThread, WithoutLibraryOpenAnswersEngineMissing) {
  auto shared = std::make_shared<EngineShared>(std::chrono::steady_clock::now());
  const fs::path a = scratch("none1"), b = scratch("none2");
  EngineConfig config;
  config.library_dirs = {a, b};
  ASSERT_TRUE(start_engine_thread(shared, config).has_value());

  // The slot is a pair: the first half moves into the request for the engine to answer, the second
  // stays here to be waited on.
  auto open = make_reply_slot<DocInfo>();
  push_request(*shared, 0, request::Open{"/tmp/x.pdf", std::nullopt, std::move(open.first)});
  auto render = make_reply_slot<RenderBitmap>();
  RenderRequest r;
  r.doc = 1;
  r.page_width = r.page_height = 10;
  push_request(*shared, 0, request::Render{r, std::move(render.first)});

  auto opened = open.second.wait();
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().code, ErrorCode::engine_missing);
  EXPECT_EQ(opened.error().detail, (a / "libpdfium.so").string() + " (not found); " +
                                       (b / "libpdfium.so").string() + " (not found)");
  EXPECT_EQ(render.second.wait().error(),
            (CommandError{ErrorCode::document_not_open, "document 1 is not open"}));
  // Read only after both answers have come, when the thread is past its start. The second mark is
  // there although no library was found.
  auto marks = timing_marks(*shared);
  ASSERT_GE(marks.size(), 2u);
  EXPECT_EQ(marks[0].name, "engine_thread_started");
  EXPECT_EQ(marks[1].name, "engine_library_loaded");
}

}  // namespace
}  // namespace vl
