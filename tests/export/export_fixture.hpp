// The export fixture over the real libpdfium.so, and the helpers its tests
// share to judge the files written with independent tools.
#pragma once

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "app/commands/commands.hpp"
#include "app/dispatch/in_process.hpp"
#include "app/startup/engine_startup.hpp"
#include "app/state/app_state.hpp"
#include "tests/engine/engine_fixture.hpp"
#include "tests/support/prepared_file.hpp"

namespace vl::test {

namespace fs = std::filesystem;

// Runs the app's commands in process and gives tests the means to judge the written files with
// qpdf and pdftotext. SetUp starts the app, builds the caller on its state and the command table,
// then makes a fresh output folder and registers it as a chosen place. A test builds its request
// with source and page, sends it with export_pdf and hands the reply to written to get the path.
// The app has to be started first, because the caller and the folder id both come from its state.
inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string q(const fs::path& p) { return shell_quote(p.string()); }

inline std::string page_text(const fs::path& file, int page, const std::string& password = "") {
  // The same number for -f and -l limits the output to one page. pdftotext counts pages from 1,
  // while the pages of an export request count from 0.
  std::string text = run_command("pdftotext " + (password.empty() ? "" : "-upw " + shell_quote(password) + " ") + "-f " +
                                 std::to_string(page) + " -l " + std::to_string(page) + " " + q(file) + " -");
  // Layout decides where blanks and line breaks fall, so they are dropped: "Visible text stays" is
  // compared as "Visibletextstays".
  text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\f' || c == ' '; }),
             text.end());
  return text;
}

inline void expect_qpdf_clean(const fs::path& file, const std::string& password = "") {
  int status = 0;
  const std::string out =
      run_command("qpdf --check " + (password.empty() ? "" : shell_quote("--password=" + password) + " ") + q(file) + " 2>&1", &status);
  // Status 0 rules out warnings as well as errors, since qpdf exits with 3 for warnings alone.
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("No syntax or stream encoding errors found"), std::string::npos) << out;
}

// `token` stands in `text` whole, between delimiters.
inline bool holds_token(const std::string& text, const std::string& token) {
  const auto regular = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+'; };
  // After a rejected hit the search moves on by one character, so a later whole occurrence is
  // still found. 3000000000 inside 13000000000 is rejected because a digit stands before it.
  for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + 1))
    if ((at == 0 || !regular(text[at - 1])) && (at + token.size() == text.size() || !regular(text[at + token.size()])))
      return true;
  return false;
}

class Export : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP leaves SetUp here and the test body does not run, so nothing uses the unset
    // caller.
    if (!real_library()) GTEST_SKIP() << "libpdfium.so is not built";
    std::vector<std::string> args{"vellora"};
    app = start_before_window(args, std::chrono::steady_clock::now(), std::vector<fs::path>{VL_BINARY_DIR});
    caller = std::make_unique<InProcessCaller>(*app.state, table);
    // The static counter gives each test in the process its own folder, so entries() counts the
    // files of one test.
    out_dir = temp_dir() / ("out-" + std::to_string(++counter));
    fs::create_directories(out_dir);
    folder_id = app.state->paths.lock()->add_chosen_path(out_dir, true).id;
  }
  Json dest(const std::string& name) const { return {{"kind", "chosen"}, {"id", folder_id}, {"name", name}}; }
  static Json source(const fs::path& path, std::optional<std::string> password = std::nullopt) {
    Json s = {{"path", path.string()}};
    if (password) s["password"] = *password;
    return s;
  }
  // Source and page are indexes from 0 and turn counts quarter turns clockwise: page(0, 2, 1) is
  // the first file's third page, turned 90 degrees further.
  static Json page(int source, int page, int turn = 0) { return {{"source", source}, {"page", page}, {"turn", turn}}; }
  Reply export_pdf(Json sources, Json pages, Json security, const std::string& name, Json clean = nullptr) {
    Json spec = {{"sources", std::move(sources)}, {"pages", std::move(pages)}, {"security", std::move(security)}};
    // A null clean is left out of the request, because the argument reader refuses an explicit
    // null there.
    if (!clean.is_null()) spec["clean"] = std::move(clean);
    return caller->call("export_pdf", {{"spec", std::move(spec)}, {"dest", dest(name)}});
  }
  fs::path written(const Reply& reply) const {
    EXPECT_EQ(reply.kind(), Reply::Kind::json) << reply.body();
    // An error reply records a failure and gives an empty path, so a test that goes on to read the
    // file should assert on the path first.
    return reply.ok() ? fs::path(reply.json()["path"].get<std::string>()) : fs::path();
  }
  std::size_t entries() const { return std::distance(fs::directory_iterator(out_dir), fs::directory_iterator()); }
  // Runs the compression command on `file` at the small level and writes
  // its prepared output to compressed.pdf in the output folder; an empty
  // path, the failure recorded, where it answers otherwise or no smaller.
  fs::path compressed(const fs::path& file, const std::string& password = "") {
    // The new task number names this result, and share below asks for it under the same number.
    const Reply reply = caller->call("compress_pdf", {{"task", ++compress_task},
                                                      {"path", file.string()},
                                                      {"level", "small"},
                                                      {"password", password.empty() ? Json() : Json(password)}});
    if (reply.kind() != Reply::Kind::json || !reply.json()["smaller"].get<bool>()) {
      ADD_FAILURE() << "no smaller file: " << reply.body();
      return {};
    }
    auto shared = app.state->prepared->share(compress_task);
    EXPECT_TRUE(shared.has_value());
    if (!shared) return {};
    const fs::path out = out_dir / "compressed.pdf";
    const std::vector<std::uint8_t> bytes = testing::bytes_of(**shared);
    // The temporary stream closes at the end of the statement, so the file is complete on return.
    // A second call in one test replaces the first output.
    std::ofstream(out, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return out;
  }

  CommandTable table = all_commands();
  StartedApp app;
  // Declared after table and app, so it is destroyed before the objects it was built from.
  std::unique_ptr<InProcessCaller> caller;
  fs::path out_dir;
  std::uint64_t folder_id = 0;
  std::uint64_t compress_task = 10'000;
  static inline int counter = 0;
};

}  // namespace vl::test
