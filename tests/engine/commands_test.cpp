// The engine's commands through the in-process caller: start-up document,
// opening, rendering with cancellation, viewing commands, timing log.
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "app/commands/commands.hpp"
#include "app/commands/engine_commands.hpp"
#include "app/dispatch/in_process.hpp"
#include "app/startup/engine_startup.hpp"
#include "tests/engine/engine_fixture.hpp"

namespace vl::test {
namespace {

namespace fs = std::filesystem;

// caller is declared last, so it is destroyed before the app state and the command table it was
// built on.
struct Running {
  StartedApp app;
  CommandTable table = all_commands();
  std::unique_ptr<InProcessCaller> caller;
  Reply call(std::string_view name, const Json& args = Json::object()) {
    return caller->call(name, args);
  }
};

// The app is started first because the caller is bound to its state. Running lives on the heap, so
// table keeps its address when the result is returned. args[0] is the program name, and dirs are
// the places searched for the PDF library.
std::unique_ptr<Running> start(std::vector<std::string> args, std::vector<fs::path> dirs) {
  auto running = std::make_unique<Running>();
  running->app = start_before_window(args, std::chrono::steady_clock::now(), std::move(dirs));
  running->caller = std::make_unique<InProcessCaller>(*running->app.state, running->table);
  return running;
}

// The directory exists, but nothing here puts a library in it, so opening a document fails with
// engine_missing.
fs::path no_library_dir() {
  auto dir = temp_dir() / "no-library";
  fs::create_directories(dir);
  return dir;
}

TEST(StartupDocument, NoDocumentAnswersNullAtOnce) {
  // Options, blanks and empty strings do not count as documents. With no path left the answer is
  // null, and the missing library is not reported.
  auto r = start({"vellora", "-v", "  ", ""}, {no_library_dir()});
  Reply reply = r->call("startup_document");
  ASSERT_EQ(reply.kind(), Reply::Kind::json);
  EXPECT_TRUE(reply.json().is_null());
  EXPECT_EQ(r->call("take_pending_paths").json(), Json::array());
  auto marks = timing_marks(*r->app.engine);
  EXPECT_TRUE(std::any_of(marks.begin(), marks.end(),
                          [](const TimingMark& m) { return m.name == "process_start"; }));
}

TEST(StartupDocument, FailedOpenRejectsAndTheOtherPathsWait) {
  const fs::path dir = no_library_dir();
  auto r = start({"vellora", "first.pdf", "second.pdf", "third.pdf"}, {dir});
  for (int i = 0; i < 2; ++i) {  // every call answers the same
    Reply reply = r->call("startup_document");
    ASSERT_EQ(reply.kind(), Reply::Kind::error);
    EXPECT_EQ(reply.error().code, ErrorCode::engine_missing);
    EXPECT_EQ(reply.error().detail, (dir / "libpdfium.so").string() + " (not found)");
  }
  const fs::path cwd = fs::current_path();
  // Relative arguments come back resolved against the working directory. first.pdf was taken as
  // the start-up document and does not return to the list, although its open failed.
  EXPECT_EQ(r->call("take_pending_paths").json(),
            Json::array({(cwd / "second.pdf").string(), (cwd / "third.pdf").string()}));
}

TEST(StartupDocument, PendingWaitsAndAClosedSlotIsAnInternalError) {
  AppState state;
  CommandTable table = all_commands();
  InProcessCaller caller(state, table);
  {
    auto [writer, watch] = make_watch<StartupState>(StartupPending{});
    state.startup = watch;
    // The pause makes it likely that the call below has to wait for the value; if the value is set
    // first, the answer is null just the same.
    std::thread later([w = std::move(writer)]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      w.set(StartupAbsent{});
    });
    EXPECT_TRUE(caller.call("startup_document").json().is_null());
    later.join();
  }
  {
    auto [writer, watch] = make_watch<StartupState>(StartupPending{});
    state.startup = watch;
    // This thread sets nothing. Its lambda owns the writer, so the writer is destroyed when the
    // thread ends, and that closes the channel under the waiting call.
    std::thread later([w = std::move(writer)]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    Reply reply = caller.call("startup_document");
    // Joined before the assertion: a failing ASSERT returns from the test, and destroying a thread
    // that is still joinable terminates the process.
    later.join();
    ASSERT_EQ(reply.kind(), Reply::Kind::error);
    EXPECT_EQ(reply.error(), (CommandError{ErrorCode::internal, "start-up channel closed"}));
  }
}

class WithLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also skips the test body, so a build without the library reports skipped
    // tests, not failures.
    if (!real_library()) GTEST_SKIP() << "libpdfium.so is not built";
  }
  std::vector<fs::path> dirs{fs::path(VL_BINARY_DIR)};
};

TEST_F(WithLibrary, StartupDocumentReadyOrBackInLineForItsPassword) {
  auto ready = start({"vellora", text_pdf().string()}, dirs);
  Reply reply = ready->call("startup_document");
  ASSERT_EQ(reply.kind(), Reply::Kind::json) << reply.body();
  EXPECT_EQ(reply.json()["path"], text_pdf().string());
  EXPECT_EQ(reply.json()["info"]["doc_id"], 1);
  EXPECT_EQ(reply.json()["info"]["file_name"], "text.pdf");
  EXPECT_TRUE(ready->app.state->paths.lock()->was_opened(text_pdf()));

  const fs::path locked = encrypted_pdf("256", "");
  // Needing a password is not an error at start-up: the answer is null, and the path goes back to
  // the head of the list, ahead of the other argument.
  auto password = start({"vellora", locked.string(), "/tmp/other.pdf"}, dirs);
  EXPECT_TRUE(password->call("startup_document").json().is_null());
  EXPECT_EQ(password->call("take_pending_paths").json(),
            Json::array({locked.string(), "/tmp/other.pdf"}));
}

TEST_F(WithLibrary, ViewingCommandsAnswerTheirJson) {
  auto r = start({"vellora"}, dirs);
  EXPECT_EQ(r->call("open_document", {{"path", " \t"}, {"password", nullptr}}).error(),
            (CommandError{ErrorCode::invalid_request, "empty path"}));
  Reply opened = r->call("open_document", {{"path", five_pages_pdf().string()}, {"password", nullptr}});
  ASSERT_EQ(opened.kind(), Reply::Kind::json) << opened.body();
  const auto doc = opened.json()["doc_id"].get<std::uint32_t>();
  EXPECT_TRUE(r->app.state->paths.lock()->was_opened(five_pages_pdf()));

  Json request = {{"doc", doc}, {"page", 0}, {"rotation", 90}, {"page_width", 30}, {"page_height", 20}};
  Reply image = r->call("render_page", {{"requestId", 5}, {"request", request}, {"priority", "visible"}});
  ASSERT_EQ(image.kind(), Reply::Kind::bytes) << image.body();
  // 16 header bytes, then four bytes for each of the 30 * 20 pixels: 2416 in all.
  EXPECT_EQ(image.data().size(), 16u + 30 * 20 * 4);

  request["rotation"] = 45;
  Reply bad = r->call("render_page", {{"requestId", 6}, {"request", request}, {"priority", "near"}});
  ASSERT_EQ(bad.kind(), Reply::Kind::refusal);
  EXPECT_NE(bad.refusal_text().find("rotation must be 0, 90, 180 or 270, got 45"), std::string::npos);
  // Back to a valid rotation, so that the capital V in the priority is what causes the next
  // refusal.
  request["rotation"] = 0;
  EXPECT_EQ(r->call("render_page", {{"requestId", 6}, {"request", request}, {"priority", "Visible"}})
                .kind(),
            Reply::Kind::refusal);

  // The cancel comes before its render and is remembered by id, so the later render_page with id
  // 77 is answered as cancelled.
  EXPECT_TRUE(r->call("cancel_render", {{"requestId", 77}}).json().is_null());
  EXPECT_EQ(r->call("render_page", {{"requestId", 77}, {"request", request}, {"priority", "visible"}})
                .error(),
            cancelled_error());

  Reply text = r->call("page_text", {{"doc", doc}, {"page", 0}});
  ASSERT_EQ(text.kind(), Reply::Kind::json);
  EXPECT_EQ(text.json()["codes"].size() * 4, text.json()["boxes"].size());

  Reply found = r->call("search", {{"doc", doc}, {"query", {{"text", "Page"}, {"from", 0}, {"to", 5}}}});
  ASSERT_EQ(found.kind(), Reply::Kind::json) << found.body();
  EXPECT_EQ(found.json()["searched_to"], 5);
  EXPECT_EQ(found.json()["hits"].size(), 5u);  // "Links page", then "Page 2" to "Page 5"
  // A query without its upper bound is refused, not searched to the end of the document.
  EXPECT_EQ(r->call("search", {{"doc", doc}, {"query", {{"text", "x"}, {"from", 0}}}}).kind(),
            Reply::Kind::refusal);

  EXPECT_EQ(r->call("dest_y", {{"doc", doc}, {"page", 1}, {"pdfY", 792}}).json(), 0);
  EXPECT_EQ(r->call("dest_y", {{"doc", doc}, {"page", 1}, {"pdfY", "top"}}).kind(),
            Reply::Kind::refusal);
  EXPECT_EQ(r->call("outline", {{"doc", doc}}).json(), Json::array());
  EXPECT_EQ(r->call("page_links", {{"doc", doc}, {"page", 0}}).json().size(), 6u);
  Reply props = r->call("properties", {{"doc", doc}});
  ASSERT_EQ(props.kind(), Reply::Kind::json);
  std::vector<std::string> keys;
  // The comparison depends on order, and the expected keys are not alphabetical, so Json has to
  // keep the order in which members were added.
  for (auto& [key, value] : props.json().items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"title", "author", "subject", "keywords", "creator",
                                            "producer", "created", "modified", "version",
                                            "protected", "page_count"}));

  EXPECT_TRUE(r->call("close_document", {{"doc", doc}}).json().is_null());
  EXPECT_EQ(r->call("properties", {{"doc", doc}}).error().code, ErrorCode::document_not_open);
  EXPECT_EQ(r->call("open_url", {{"url", "javascript:alert(1)"}}).error(),
            (CommandError{ErrorCode::invalid_request, "only web and e-mail links"}));
}

// A file that cannot be opened reads as an empty string, with no error raised.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// UTIME_OMIT leaves the access time alone. The modified argument may carry UTIME_NOW in its
// nanoseconds field, and its seconds are then ignored. A failing ASSERT leaves this helper, not
// the test that called it.
void set_modified(const fs::path& path, timespec modified) {
  const timespec times[2] = {{0, UTIME_OMIT}, modified};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The stamp the interface compares, for a file open in the viewer: a touch
// leaves it, a file put in its place with the same size and time moves it,
// and the document opened on the new file (the reload) answers that same
// stamp from then on.
TEST_F(WithLibrary, FileStampOfAnOpenFileMovesOnlyWithItsBytes) {
  auto r = start({"vellora"}, dirs);
  const std::string bytes = read_all(text_pdf());
  const fs::path file = temp_dir() / "stamped.pdf";
  // The unnamed stream is closed at the end of the statement, so no late write can disturb the
  // time set next. 1000 s plus 500,000,000 ns make the 1000500 ms expected below.
  std::ofstream(file, std::ios::binary) << bytes;
  set_modified(file, {1000, 500'000'000});
  Reply opened = r->call("open_document", {{"path", file.string()}, {"password", nullptr}});
  ASSERT_EQ(opened.kind(), Reply::Kind::json) << opened.body();
  const Json first = r->call("file_stamp", {{"path", file.string()}}).json();
  EXPECT_EQ(first, Json({{"modified_ms", 1000500u}, {"size", bytes.size()}}));

  set_modified(file, {0, UTIME_NOW});  // a sync tool's touch
  EXPECT_EQ(r->call("file_stamp", {{"path", file.string()}}).json(), first);

  std::string other = bytes;
  const auto at = other.find("quick");
  ASSERT_NE(at, std::string::npos);
  // The new word has the same length, and the new file is given the same modified time, so neither
  // size nor time on disk gives the change away.
  other.replace(at, 5, "quack");
  const fs::path next = temp_dir() / "stamped.next";
  std::ofstream(next, std::ios::binary) << other;
  set_modified(next, {1000, 500'000'000});
  // Renaming puts a different file under the name instead of writing into the old one. As the size
  // stays equal, the stamp has to differ in modified_ms.
  fs::rename(next, file);
  const Json replaced = r->call("file_stamp", {{"path", file.string()}}).json();
  EXPECT_NE(replaced, first);
  EXPECT_EQ(replaced["size"], bytes.size());

  Reply reloaded = r->call("open_document", {{"path", file.string()}, {"password", nullptr}});
  ASSERT_EQ(reloaded.kind(), Reply::Kind::json) << reloaded.body();
  EXPECT_EQ(r->call("file_stamp", {{"path", file.string()}}).json(), replaced);
  // After the first document is closed, the reloaded one is still open on this path, and a touch
  // must leave its stamp alone too.
  r->call("close_document", {{"doc", opened.json()["doc_id"]}});
  set_modified(file, {0, UTIME_NOW});
  EXPECT_EQ(r->call("file_stamp", {{"path", file.string()}}).json(), replaced);
}

TEST(TimingLog, WrittenOnceAtTheFirstTriggerToAJsonFile) {
  EXPECT_EQ(clean_mark_name("first_paint!"), "first_paint");
  EXPECT_EQ(clean_mark_name("first paint"), "firstpaint");
  EXPECT_EQ(clean_mark_name(std::string(50, 'a')), std::string(40, 'a'));
  EXPECT_EQ(clean_mark_name("?!."), "");

  const fs::path log = temp_dir() / "timing.JSON";
  std::ofstream(log) << std::string(5000, 'x');  // longer than the log: replaced whole
  AppState state;
  state.engine.engine = std::make_shared<EngineShared>(std::chrono::steady_clock::now());
  state.timing_log = log.string();
  CommandTable table = all_commands();
  InProcessCaller caller(state, table);
  timing_mark(*state.engine.engine, "process_start");
  // Cleaning turns this name into firstpaint, which is recorded but is no trigger, so the old file
  // content survives. The next call loses its exclamation mark, becomes first_paint and sets off
  // the write.
  caller.call("report_mark", {{"name", "first paint"}});
  EXPECT_EQ(read_all(log), std::string(5000, 'x'));
  caller.call("report_mark", {{"name", "first_paint!"}});
  const Json written = Json::parse(read_all(log));
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[0]["name"], "process_start");
  EXPECT_EQ(written[1]["name"], "ui_firstpaint");
  EXPECT_EQ(written[2]["name"], "ui_first_paint");
  EXPECT_TRUE(written[2]["ms"].is_number());
  const std::string text = read_all(log);
  EXPECT_EQ(text.substr(0, 8), "[\n  {\n  ");
  EXPECT_NE(text.back(), '\n');
  caller.call("report_mark", {{"name", "error_shown"}});
  EXPECT_EQ(read_all(log), text);

  // Neither name has a .json extension: the first ends in .bak, and a file called just .json
  // counts as all stem. No file appears, yet the written flag is set all the same.
  for (const std::string name : {"timing.json.bak", ".json"}) {
    AppState other;
    other.engine.engine = state.engine.engine;
    other.timing_log = (temp_dir() / name).string();
    InProcessCaller c(other, table);
    c.call("report_mark", {{"name", "empty_state_shown"}});
    EXPECT_FALSE(fs::exists(temp_dir() / name)) << name;
    EXPECT_TRUE(*other.timing_log_written.lock());
  }
}

}  // namespace
}  // namespace vl::test
