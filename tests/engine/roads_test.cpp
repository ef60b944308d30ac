// File names as bytes by every road a path reaches the page (command line,
// second launch, dialogs and drops), and page images shared with the render
// cache and sent to the host whole.
#include <gtest/gtest.h>

#include <png.h>

#include <algorithm>
#include <fstream>

#include "app/commands/commands.hpp"
#include "app/dispatch/in_process.hpp"
#include "app/shell/shell.hpp"
#include "app/startup/engine_startup.hpp"
#include "app/startup/startup.hpp"
#include "core/base/paths.hpp"
#include "tests/engine/engine_fixture.hpp"

namespace vl::test {
namespace {

namespace fs = std::filesystem;

struct Running {
  StartedApp app;
  CommandTable table = shell::host_commands();
  std::unique_ptr<InProcessCaller> caller;
  Reply call(std::string_view name, const Json& args = Json::object()) { return caller->call(name, args); }
};

std::unique_ptr<Running> start(std::vector<std::string> args) {
  auto running = std::make_unique<Running>();
  running->app = start_before_window(args, std::chrono::steady_clock::now(), std::vector<fs::path>{VL_BINARY_DIR});
  running->caller = std::make_unique<InProcessCaller>(*running->app.state, running->table);
  return running;
}

class FakeWindow : public shell::Window {
 public:
  void present() override { ++presented; }
  void emit(std::string_view event, Json) override { events.emplace_back(event); }
  int presented = 0;
  std::vector<std::string> events;
};

class Roads : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!real_library()) GTEST_SKIP() << "libpdfium.so is not built";
    dir = temp_dir() / "roads";
    fs::create_directories(dir);
    for (const char* name : {"caf\xE9.pdf", "r\xE9sum\xE9.pdf", "na\xEFve.pdf"})
      fs::copy_file(text_pdf(), dir / name, fs::copy_options::overwrite_existing);
  }
  // Opens the text the page was given, as the page does.
  static void expect_opens(Running& r, const Json& text, const fs::path& file) {
    ASSERT_TRUE(text.is_string()) << text;
    EXPECT_EQ(text.get<std::string>(), path_text(file)) << "the page gets text";
    Reply opened = r.call("open_document", {{"path", text}, {"password", nullptr}});
    ASSERT_EQ(opened.kind(), Reply::Kind::json) << opened.body();
    EXPECT_TRUE(r.app.state->paths.lock()->was_opened(file));
    EXPECT_TRUE(r.call("file_stamp", {{"path", text}}).json().is_object());
  }
  fs::path dir;
};

TEST_F(Roads, NamesThatAreNotTextOpenFromTheCommandLineASecondLaunchADialogAndADrop) {
  // Command line, with the dot segments and doubled slashes a shell leaves in.
  auto r = start({"vellora", (dir / "." / "caf\xE9.pdf").string(), dir.string() + "//sub/../r\xE9sum\xE9.pdf"});
  Reply first = r->call("startup_document");
  ASSERT_EQ(first.kind(), Reply::Kind::json) << first.body();
  EXPECT_EQ(first.json()["path"], path_text(dir / "caf\xE9.pdf"));
  EXPECT_TRUE(r->app.state->paths.lock()->was_opened(dir / "caf\xE9.pdf"));
  Json pending = r->call("take_pending_paths").json();
  ASSERT_EQ(pending.size(), 1u);
  expect_opens(*r, pending[0], dir / "r\xE9sum\xE9.pdf");

  // A second launch from inside the folder, with a relative name.
  FakeWindow window;
  shell::single_instance_open_files(*r->app.state, {{"vellora", "./na\xEFve.pdf"}, dir.string()}, window);
  EXPECT_EQ(window.presented, 1);
  pending = r->call("take_pending_paths").json();
  ASSERT_EQ(pending.size(), 1u);
  expect_opens(*r, pending[0], dir / "na\xEFve.pdf");

  // The open dialog and a drop hand their paths out through the registry.
  std::string text = r->app.state->paths.lock()->hand_out(dir / "caf\xE9.pdf");
  expect_opens(*r, text, dir / "caf\xE9.pdf");

  // A text no path was handed out under is taken as it stands.
  EXPECT_EQ(r->call("open_document", {{"path", path_text(dir / "\xFF.pdf")}, {"password", nullptr}}).error().code,
            ErrorCode::file_not_found);
}

TEST_F(Roads, OneFileByAnyRelativeSpellingIsOnePath) {
  for (const char* spelling : {"./caf\xE9.pdf", "sub/../caf\xE9.pdf", ".//caf\xE9.pdf", "caf\xE9.pdf"}) {
    auto paths = startup_paths(std::vector<std::string>{"vellora", spelling}, 1, dir);
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0], path_text(dir / "caf\xE9.pdf")) << spelling;
  }
}

TEST_F(Roads, APageImageIsSharedWithTheCacheAndReachesTheHostWhole) {
  auto r = start({"vellora"});
  Reply opened = r->call("open_document", {{"path", text_pdf().string()}, {"password", nullptr}});
  ASSERT_EQ(opened.kind(), Reply::Kind::json) << opened.body();
  // A page at 400 % on a large screen: 2,448 x 3,168 pixels, 31 MB.
  Json request = {{"doc", opened.json()["doc_id"]}, {"page", 0},          {"rotation", 0},
                  {"page_width", 2448},            {"page_height", 3168}};
  Reply one = r->call("render_page", {{"requestId", 1}, {"request", request}, {"priority", "visible"}});
  Reply two = r->call("render_page", {{"requestId", 2}, {"request", request}, {"priority", "visible"}});
  ASSERT_EQ(one.kind(), Reply::Kind::bytes) << one.body();
  ASSERT_EQ(two.kind(), Reply::Kind::bytes) << two.body();
  // The second answer came from the cache: both replies hold the cache's
  // buffer, not copies of it.
  EXPECT_EQ(one.shared_data().get(), two.shared_data().get());
  EXPECT_GE(one.shared_data().use_count(), 3) << "the cache and both replies own the one buffer";
  // The host sends it as a PNG; read back by libpng it is the cache's image
  // pixel for pixel.
  shell::HttpReply http = shell::http_reply(std::move(one));
  ASSERT_EQ(http.content_type, "image/png");
  EXPECT_LT(http.body.size(), two.data().size() / 20) << "a page of text packs well";
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&image, http.body.data(), http.body.size()));
  ASSERT_EQ(image.width, 2448u);
  ASSERT_EQ(image.height, 3168u);
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> back(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, back.data(), 0, nullptr)) << image.message;
  ASSERT_EQ(back.size() + 16, two.data().size());
  EXPECT_TRUE(std::equal(back.begin(), back.end(), two.data().begin() + 16));
}

}  // namespace
}  // namespace vl::test
