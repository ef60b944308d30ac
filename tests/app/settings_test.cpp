/*
 * Follows the settings from raw file text, through parsing and normalising, to the commands that
 * save and load them. The first tests call the pure functions directly; the fixture tests go
 * through the command table and a real file in a private configuration folder. A save normalises
 * the record, keeps it in memory, applies the theme to the window and writes the file, and the
 * tests look at each of these places. A fresh state that loads the same file stands for the next
 * start of the program.
 */
#include "app/state/settings.hpp"

#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/commands/commands.hpp"
#include "app/dispatch/dispatch.hpp"
#include "app/state/app_state.hpp"

namespace vl {
namespace {

namespace fs = std::filesystem;

// Starts from the defaults, so each expectation names just the fields that differ from them.
Settings with(std::function<void(Settings&)> change) {
  Settings s;
  change(s);
  return s;
}

// Text that does not parse gives the complete defaults; text that parses is then normalised field
// by field. A refused file therefore loses everything, while an odd value in a readable file costs
// that one field.
Settings loaded(std::string_view text) {
  auto parsed = settings_from_text(text);
  return parsed ? normalize_settings(*parsed) : settings_default();
}

TEST(Settings, FileTextIsAllOrNothing) {
  struct Case {
    std::string text;
    Settings expected;
  };
  const Settings defaults;
  // A byte order mark, a repeated key, trailing content, a null or a wrong type gives up the whole
  // text. Unknown keys are ignored, and "Night" counts as unknown because keys are case-sensitive.
  // In the last row the unknown theme "Dark" falls back to the default, yet the reason beside it
  // survives as "ab".
  const Case cases[] = {
      {"", defaults},
      {"{}", defaults},
      {"  {\"theme\":\"dark\"}\r\n\t ", with([](Settings& s) { s.theme = "dark"; })},
      {"\xEF\xBB\xBF{\"theme\":\"dark\"}", defaults},
      {R"({"theme":"dark","theme":"light"})", defaults},
      {R"({"theme":"dark"} {})", defaults},
      {R"({"theme":"dark"},)", defaults},
      {R"({"night":null})", defaults},
      {R"({"night":1})", defaults},
      {R"({"theme":true})", defaults},
      {R"("dark")", defaults},
      {"null", defaults},
      {R"({"theme":"dark","other":{"deep":[null,1]},"Night":"x"})", with([](Settings& s) { s.theme = "dark"; })},
      {R"(["dark", false, true])", with([](Settings& s) {
         // An array fills the fields by position: theme, auto_reload, night, then the signing
         // fields. Positions left out at the end keep their defaults.
         s.theme = "dark";
         s.auto_reload = false;
         s.night = true;
       })},
      {R"(["light",true,false,true,"http://tsa.test",true,"r","l"])", with([](Settings& s) {
         // The second and third entries equal the defaults of auto_reload and night, so they need
         // no line here. A ninth entry, in the next row, spoils the whole array.
         s.theme = "light";
         s.sign_timestamp = true;
         s.sign_timestamp_url = "http://tsa.test";
         s.sign_ltv = true;
         s.sign_reason = "r";
         s.sign_location = "l";
       })},
      {R"(["light",true,false,true,"http://tsa.test",true,"r","l",1])", defaults},
      {R"(["light",null])", defaults},
      {R"({"theme":"Dark","sign_reason":"a\nb"})", with([](Settings& s) { s.sign_reason = "ab"; })},
  };
  for (const Case& c : cases) EXPECT_EQ(loaded(c.text), c.expected) << c.text;
}

TEST(Settings, TimestampAddressRule) {
  const std::string fallback(default_timestamp_url);
  std::string long_ok = "http://" + std::string(293, 'a');  // 300 bytes
  struct Case {
    std::string given, stored;
  };
  // Outer white space, Unicode spaces included, is trimmed before the check. The scheme matches in
  // either case and is stored as typed, something must follow it, and a space or control character
  // inside the address brings the fallback. The length limit is inclusive: 300 bytes pass, 301 do
  // not.
  const Case cases[] = {
      {"  http://tsa.example/x \t", "http://tsa.example/x"},
      {"\u00A0http://tsa.example\u3000", "http://tsa.example"},
      {"HTTP://Tsa.Example", "HTTP://Tsa.Example"},
      {"http://a", "http://a"},
      {"http://", fallback},
      {"https://tsa.example", fallback},
      {"http://tsa .example", fallback},
      {"http://tsa\u2003.example", fallback},
      {"http://tsa\u0085x", fallback},
      {"http://tsa\x01x", fallback},
      {"ftp://tsa.example", fallback},
      {"", fallback},
      {long_ok, long_ok},
      {long_ok + "a", fallback},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_timestamp_url(c.given), c.stored) << c.given;
  EXPECT_EQ(normalize_timestamp_url(default_timestamp_url), fallback);
}

TEST(Settings, TextRuleDropsControlsThenKeeps200Characters) {
  EXPECT_EQ(clean_setting_text("a\nb\tc\u0085d\x7F e "), "abcd e ");
  std::string accented;
  // 250 accented letters take 500 bytes. Cutting at 200 characters leaves 400 bytes, where a limit
  // counted in bytes would leave 100 letters.
  for (int i = 0; i < 250; ++i) accented += "\u00E9";
  std::string expected;
  for (int i = 0; i < 200; ++i) expected += "\u00E9";
  EXPECT_EQ(clean_setting_text(accented), expected);
  // Dropped characters do not count towards the 200.
  EXPECT_EQ(clean_setting_text(std::string(10, '\n') + std::string(205, 'x')), std::string(200, 'x'));
  // A character outside the first plane is one character (two UTF-16 units).
  const std::string emoji = "\U0001F600";
  // 199 letters and the emoji make exactly 200 characters, so the emoji stays whole and "b", the
  // 201st, goes.
  EXPECT_EQ(clean_setting_text(std::string(199, 'a') + emoji + "b"), std::string(199, 'a') + emoji);
  EXPECT_EQ(clean_setting_text(std::string(200, 'a') + emoji), std::string(200, 'a'));
}

TEST(Settings, ThemeBackgrounds) {
  EXPECT_EQ(theme_background("dark", false), dark_background);
  // A named theme outranks the system's dark flag. "system" follows the flag, and an unknown flag
  // counts as light.
  EXPECT_EQ(theme_background("light", true), light_background);
  EXPECT_EQ(theme_background("system", true), dark_background);
  EXPECT_EQ(theme_background("system", false), light_background);
  EXPECT_EQ(theme_background("system", std::nullopt), light_background);
}

// Points the configuration folder at a fresh temporary one, so the tests neither read nor
// overwrite the settings of whoever runs them. The caller is built from the state and the table
// and must stay declared after both.
class SettingsFile : public ::testing::Test {
 protected:
  SettingsFile() {
    char pattern[] = "/tmp/vl-settings-XXXXXX";
    dir = mkdtemp(pattern);
    // The members are built before this body runs, so a settings path looked up during their
    // construction would miss this folder.
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  }
  ~SettingsFile() override {
    fs::remove_all(dir);
    unsetenv("XDG_CONFIG_HOME");
  }
  // Spelled out by hand rather than taken from settings_path(), so that function has an
  // independent value to be compared with.
  fs::path file() const { return dir / "com.orvane.vellora" / "settings.json"; }
  static std::string read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path dir;
  AppState state;
  CommandTable table = all_commands();
  InProcessCaller caller{state, table};
};

TEST_F(SettingsFile, SaveNormalisesAppliesStoresAndWritesThePrivateFile) {
  EXPECT_EQ(settings_path(), file());
  // One record for several rules: the https address falls back to the default, the tab in the
  // reason is dropped, and the unknown key is ignored.
  Json given = {{"theme", "dark"},         {"sign_timestamp_url", "https://x.test"},
                {"sign_reason", "ok\tüber"}, {"sign_location", "Zürich"},
                {"unknown", 5}};
  EXPECT_EQ(caller.call("save_settings", {{"settings", given}}).json(), nullptr);
  EXPECT_EQ(caller.window().applied_theme, "dark");

  Json now = caller.call("get_settings").json();
  EXPECT_EQ(now["sign_timestamp_url"], default_timestamp_url);
  EXPECT_EQ(now["sign_reason"], "oküber");

  // Compared byte for byte: fixed key order, two-space indent, accented letters unescaped, no
  // final line break. Fields the request left out are written with their current defaults.
  EXPECT_EQ(read(file()),
            "{\n  \"theme\": \"dark\",\n  \"auto_reload\": true,\n  \"night\": false,\n"
            "  \"sign_timestamp\": false,\n  \"sign_timestamp_url\": \"" +
                std::string(default_timestamp_url) +
                "\",\n  \"sign_ltv\": false,\n  \"sign_reason\": \"oküber\",\n"
                "  \"sign_location\": \"Zürich\"\n}");
  struct stat info;
  ASSERT_EQ(stat(file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()), 1);

  // A fresh start loads what was saved.
  AppState next;
  RecordingWindow window;
  // The new state shares nothing with the first except the file, so equal settings show that the
  // file carries the whole record.
  setup_settings(next, &window);
  EXPECT_EQ(settings_to_json(next.settings.copy()), now);
  EXPECT_EQ(window.applied_theme, "dark");
}

TEST_F(SettingsFile, BadArgumentIsRefusedAndChangesNothing) {
  // In turn: a null for a switch, an array with wrong types and one entry too many, a string in
  // place of the record, and no settings argument. The checks after the loop show that a refusal
  // comes before the file is written or the theme applied.
  for (const std::string& body : {std::string(R"({"settings":{"night":null}})"),
                                  std::string(R"({"settings":[1,2,3,4,5,6,7,8,9]})"),
                                  std::string(R"({"settings":"dark"})"), std::string(R"({})"),
                                  // Half a surrogate pair is no text: it never reaches the file.
                                  std::string(R"({"settings":{"sign_reason":"abc\ud83d"}})")}) {
    Reply reply = caller.call_body("save_settings", body);
    EXPECT_EQ(reply.kind(), Reply::Kind::refusal) << body.substr(0, 60);
  }
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(caller.window().applied_theme, "");
}

// Texts far longer than a setting uses are normalised like any other, never
// a reason to refuse the record: saved, a 200,000-byte theme is "system" and
// a reason keeps its first 200 characters; in a file (under its 1 MiB cap)
// such a text leaves the other settings as they were saved.
TEST_F(SettingsFile, ALongTextIsCutNotRefused) {
  // The reason begins with three escaped line breaks, which are dropped.
  const std::string body = R"({"settings":{"theme":")" + std::string(200000, 'd') + R"(","night":true,)" +
                           R"("sign_reason":"\n\n\n)" + std::string(300000, 'r') + R"("}})";
  // Sent as raw text, so the escapes in the reason go through the request parser as they would
  // from the page.
  Reply saved = caller.call_body("save_settings", body);
  ASSERT_EQ(saved.kind(), Reply::Kind::json) << saved.body().substr(0, 200);
  EXPECT_EQ(saved.json(), nullptr);
  const Json now = caller.call("get_settings").json();
  EXPECT_EQ(now["theme"], "system");
  EXPECT_EQ(now["night"], true);
  EXPECT_EQ(now["sign_reason"], std::string(200, 'r'));

  // The save above created the folder. The stream is a temporary that closes at the end of this
  // statement, so the text is complete on disk before it is loaded.
  std::ofstream(file()) << R"({"theme":"dark","sign_location":")" << std::string(900000, 'l')
                        << R"(","sign_ltv":true,"sign_timestamp_url":"http://tsa.test"})";
  AppState next;
  setup_settings(next, nullptr);
  const Settings loaded = next.settings.copy();
  EXPECT_EQ(loaded.theme, "dark");
  EXPECT_TRUE(loaded.sign_ltv);
  EXPECT_EQ(loaded.sign_timestamp_url, "http://tsa.test");
  EXPECT_EQ(loaded.sign_location, std::string(200, 'l'));
}

TEST_F(SettingsFile, AWriteThatFailsIsAnsweredAndTheFileKeepsTheLastSavedSettings) {
  ASSERT_EQ(caller.call("save_settings", {{"settings", {{"theme", "dark"}}}}).json(), nullptr);
  const std::string saved = read(file());
  // A file-size limit below the settings file's size fails the write as a
  // full disk does (the limit is this process's; put back at once).
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit tiny = before;
  // Only the soft limit is lowered; the hard limit stays, so the process may raise it again
  // without privileges. Going over the limit also raises SIGXFSZ, whose default action ends the
  // process, so an answer arrives only if the write keeps that signal from doing so.
  tiny.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
  Reply failed = caller.call("save_settings", {{"settings", {{"theme", "light"}, {"night", true}}}});
  // Lifted before the answer is examined, because the limit would also hit a log file the test
  // runner writes.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);

  ASSERT_EQ(failed.kind(), Reply::Kind::error);
  EXPECT_EQ(failed.error().code, ErrorCode::write_failed);
  EXPECT_NE(failed.error().detail.find("(os error 27)"), std::string::npos) << failed.error().detail;  // EFBIG
  EXPECT_EQ(read(file()), saved);
  EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()), 1);
  // The choice holds for this run.
  EXPECT_EQ(caller.call("get_settings").json()["theme"], "light");
  EXPECT_EQ(caller.window().applied_theme, "light");
}

TEST_F(SettingsFile, UnusableFileMeansDefaultsAndIsNotRewrittenByLoading) {
  fs::create_directories(file().parent_path());
  // Both values agree, yet the repeated key still makes the file unusable, so the theme stays at
  // its default.
  std::ofstream(file()) << "{\"theme\":\"dark\",\"theme\":\"dark\"}";
  setup_settings(state, nullptr);
  EXPECT_EQ(state.settings.copy(), settings_default());
  EXPECT_EQ(read(file()), "{\"theme\":\"dark\",\"theme\":\"dark\"}");

  std::ofstream(file()) << "[\"light\", true, true]";
  setup_settings(state, nullptr);
  // The third array position is night, so the same state now takes over the values of the readable
  // file.
  EXPECT_TRUE(state.settings.copy().night);
}

}  // namespace
}  // namespace vl
