/*
 * Runs the short commands through the in-process caller against one application state: pending
 * paths, file stamps, task progress and prepared files. The tests set up the state directly, call
 * a command by name, and then read the answer or the state. What is absent gets a plain answer,
 * null, false or an empty list, rather than an error.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/commands/commands.hpp"
#include "app/dispatch/dispatch.hpp"
#include "app/state/app_state.hpp"
#include "tests/support/prepared_file.hpp"

namespace vl {
namespace {

namespace fs = std::filesystem;

class SmallCommands : public ::testing::Test {
 protected:
  SmallCommands() {
    char pattern[] = "/tmp/vl-small-XXXXXX";
    dir = mkdtemp(pattern);
  }
  ~SmallCommands() override { fs::remove_all(dir); }

  fs::path dir;
  AppState state;
  CommandTable table = all_commands();
  InProcessCaller caller{state, table};
};

TEST_F(SmallCommands, TakePendingPathsEmptiesTheList) {
  *state.pending_paths->lock() = {"/a.pdf", "/b.pdf"};
  // The first call hands the paths over and clears them, so the second gets an empty array, not
  // null.
  EXPECT_EQ(caller.call("take_pending_paths").json(), Json({"/a.pdf", "/b.pdf"}));
  EXPECT_EQ(caller.call("take_pending_paths").json(), Json::array());
}

TEST_F(SmallCommands, FileStamp) {
  fs::path file = dir / "a.pdf";
  std::ofstream(file) << "12345";
  // UTIME_OMIT leaves the access time alone. The 123,987,654 nanoseconds are cut to 123
  // milliseconds, not rounded to 124.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123987654}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ(caller.call("file_stamp", {{"path", file.string()}}).json(),
            Json({{"modified_ms", 1700000000123ull}, {"size", 5}}));

  fs::path old = dir / "old.pdf";
  std::ofstream(old) << "x";
  // One day before 1970 would be negative milliseconds; the answer stops at 0.
  struct timespec before_1970[2] = {{0, UTIME_OMIT}, {-86400, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, old.c_str(), before_1970, 0), 0);
  EXPECT_EQ(caller.call("file_stamp", {{"path", old.string()}}).json()["modified_ms"], 0);

  fs::create_symlink(file, dir / "link.pdf");  // followed to its file
  EXPECT_EQ(caller.call("file_stamp", {{"path", (dir / "link.pdf").string()}}).json()["size"], 5);

  // The explicit length 3 keeps the zero byte inside the path; without it the string would end
  // after "a".
  for (std::string path : {dir.string(), (dir / "missing.pdf").string(), std::string("a\0b", 3), std::string()})
    EXPECT_EQ(caller.call("file_stamp", {{"path", path}}).json(), nullptr) << path;
}

TEST_F(SmallCommands, TaskProgressCancelAndDiscard) {
  EXPECT_EQ(caller.call("task_progress", {{"task", 4}}).json(), nullptr);
  EXPECT_EQ(caller.call("cancel_task", {{"task", 4}}).json(), false);

  auto guard = register_task(state.tasks, 4);
  ASSERT_TRUE(guard);
  guard->progress().enter_stage(TaskStage::recognizing, 5);
  // The count is pushed past its total of 5 on purpose: the answer caps it, so progress never
  // reads 7 of 5.
  guard->progress().done = 7;
  EXPECT_EQ(caller.call("task_progress", {{"task", 4}}).json(),
            Json({{"stage", "recognizing"}, {"done", 5}, {"total", 5}}));
  EXPECT_EQ(caller.call("cancel_task", {{"task", 4}}).json(), true);
  // After the cancel this check yields a failure, which is how running work learns that it should
  // stop.
  EXPECT_FALSE(check_cancelled(guard->progress()));
  guard->release();
  EXPECT_EQ(caller.call("task_progress", {{"task", 4}}).json(), nullptr);

  store_prepared(*state.prepared, 2, testing::prepared_file({1}));
  // Naming another task also answers null but must leave the file held for task 2 in place.
  EXPECT_EQ(caller.call("discard_prepared", {{"task", 1}}).json(), nullptr);
  EXPECT_EQ(state.prepared->held_task(), 2u);
  EXPECT_EQ(caller.call("discard_prepared", {{"task", 2}}).json(), nullptr);
  EXPECT_FALSE(state.prepared->held_task());
}

}  // namespace
}  // namespace vl
