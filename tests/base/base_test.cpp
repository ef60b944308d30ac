/*
 * Covers the base helpers: strict JSON, text cleaning, password checks, random bytes, path names
 * and the atomic file write. The first groups are tables of inputs and expected results. The
 * atomic write tests use a real folder and check, besides the target's content, which names remain
 * in it, since a write goes through a temporary file that must be gone after success and failure
 * alike. Several of them alter permissions, limits or locks to force a failure, and have to undo
 * that or confine it to a child process.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <utime.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "core/base/atomic_write.hpp"
#include "core/base/json.hpp"
#include "core/base/password.hpp"
#include "core/base/paths.hpp"
#include "core/base/random.hpp"
#include "core/base/text.hpp"

namespace vl {
namespace {

namespace fs = std::filesystem;

TEST(StrictJson, RefusesWhatTheLenientParserAccepts) {
  struct Case {
    std::string text;
    bool ok;
  };
  // White space around the value is limited to the four characters JSON allows, so a form feed is
  // refused. Keys must be unique within one object but may recur in another. Nesting 200 deep
  // passes and 300 is refused, which bounds the depth of recursion on hostile or broken input.
  const Case cases[] = {
      {R"({"a":1,"b":[{"a":2},{"a":3}]})", true},
      {" \t\r\n[1] \n", true},
      {"\xEF\xBB\xBF{}", false},
      {R"({"a":1,"a":1})", false},
      {R"({"o":{"k":1,"k":2}})", false},
      {R"([{"k":1},{"k":1}])", true},  // same key in two objects is fine
      {"{} x", false},
      {"{}\f", false},
      {"", false},
      {"\"\xFF\"", false},
      {std::string(300, '[') + std::string(300, ']'), false},
      {std::string(200, '[') + std::string(200, ']'), true},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_json_strict(c.text).has_value(), c.ok) << c.text.substr(0, 40);
  // "b" stays before "a": objects keep the order of the text and are not sorted.
  EXPECT_EQ(parse_json_strict(R"({"b":1,"a":[true,null,"x",1.5,-2]})")->dump(), R"({"b":1,"a":[true,null,"x",1.5,-2]})");
  EXPECT_EQ(parse_json_strict(R"({"a":1,"a":2})").error(), "duplicate key \"a\"");
}

// A request body may carry tens of thousands of keys; they keep their order,
// stay reachable by key, and a repeat far from its first use is still found.
TEST(StrictJson, ManyKeysKeepOrderAndRefuseALateRepeat) {
  constexpr int count = 80000;
  std::string body = "{";
  for (int i = 0; i < count; ++i) body += "\"k" + std::to_string(i) + "\":[" + std::to_string(i) + "],";
  // The inner "k0" repeats a top-level key, which is allowed because it sits in another object.
  body += "\"last\":{\"k0\":true}}";
  auto parsed = parse_json_strict(body);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  ASSERT_EQ(parsed->size(), count + 1u);
  EXPECT_EQ(parsed->begin().key(), "k0");
  EXPECT_EQ((*parsed)["k79999"][0], 79999);
  EXPECT_EQ(std::prev(parsed->end()).key(), "last");
  // Writing the value out gives the input byte for byte, so neither order nor spacing changes on
  // the way.
  EXPECT_EQ(json_text(*parsed), body);

  // Inserted just before the closing brace, some 80,000 keys after the first "k123".
  body.insert(body.size() - 1, ",\"k123\":0");
  EXPECT_EQ(parse_json_strict(body).error(), "duplicate key \"k123\"");
}

TEST(Text, Utf8AndWhiteSpace) {
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // escape. The final 0xC3 opens a two-byte character that never ends, and becomes one replacement
  // mark.
  EXPECT_EQ(valid_utf8("a\xFF" "b\xC3"), "a\uFFFDb\uFFFD");
  // Each of the three bytes gets its own mark, rather than one for the whole sequence.
  EXPECT_EQ(valid_utf8("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");  // a surrogate is not a scalar value
  EXPECT_EQ(valid_utf8("\xC0\xAF"), "\uFFFD\uFFFD");              // overlong
  EXPECT_EQ(valid_utf8("\u00E9\U0001F600"), "\u00E9\U0001F600");
  EXPECT_EQ(trim_unicode_space("\u3000\t a b \u2029\n"), "a b");
  EXPECT_EQ(trim_unicode_space(" \u00A0 "), "");
  EXPECT_EQ(trim_unicode_space("\u200Bx"), "\u200Bx");  // a zero-width space is not white space
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hex_lower(bytes), "000fa5ff");
}

TEST(Text, EchoedValuesAreCutAt200Characters) {
  // 200 accented letters are 400 bytes, so a cut counted in bytes would shorten this text and fail
  // the next line.
  const std::string e200 = [] { std::string t; for (int i = 0; i < 200; ++i) t += "\u00E9"; return t; }();
  EXPECT_EQ(echo_text(e200), e200);  // counted in characters, not bytes
  EXPECT_EQ(echo_text(e200 + "x"), e200 + "\u2026");
  EXPECT_EQ(echo_text(std::string(10 << 20, 'a')), std::string(200, 'a') + "\u2026");
  EXPECT_EQ(echo_text(""), "");
}

TEST(Password, CheckedWholeNeverCutShort) {
  struct Case {
    std::string password;
    const char* detail;
  };
  // A null detail means the password is accepted. The limit is inclusive and counts bytes: 127
  // pass and 128 fail. The zero byte needs the explicit length 5, or the string would end at "ab".
  // Accented letters and inner spaces pass; control characters are refused, including DEL and
  // those above ASCII such as U+0085.
  const Case cases[] = {
      {"", "empty password"},
      {std::string(128, 'a'), "password longer than 127 bytes"},
      {std::string("ab\0cd", 5), "password contains control characters"},
      {"tab\there", "password contains control characters"},
      {"del\x7F", "password contains control characters"},
      {"c1\u0085", "password contains control characters"},
      {std::string(127, 'a'), nullptr},
      {"p\u00E4ss w\u00F6rd", nullptr},
  };
  for (const Case& c : cases) {
    auto result = check_password(c.password);
    if (!c.detail) {
      EXPECT_TRUE(result) << c.password;
      continue;
    }
    ASSERT_FALSE(result) << c.password;
    EXPECT_EQ(result.error(), (CommandError{ErrorCode::invalid_request, c.detail}));
  }
}

TEST(Random, BytesDiffer) {
  auto a = random_bytes();
  auto b = random_bytes();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 24u);
  // Two equal draws of 24 random bytes have a chance of 1 in 2^192, so a failure here means the
  // source is not random.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(random_bytes(0)->size(), 0u);
}

TEST(Paths, FileNameString) {
  EXPECT_EQ(file_name_string("/x/y/report.pdf"), "report.pdf");
  EXPECT_EQ(file_name_string("/x/\xFF.pdf"), "\uFFFD.pdf");
  // The root has no last component, so the path itself is returned instead of an empty name.
  EXPECT_EQ(file_name_string("/"), "/");
  EXPECT_EQ(io_error_text(ENOENT), "No such file or directory (os error 2)");
}

class AtomicWrite : public ::testing::Test {
 protected:
  AtomicWrite() {
    char pattern[] = "/tmp/vl-write-XXXXXX";
    dir = mkdtemp(pattern);
  }
  ~AtomicWrite() override {
    // One test takes away the write permission of this folder; without giving it back, the files
    // inside could not be removed.
    fs::permissions(dir, fs::perms::owner_all);
    fs::remove_all(dir);
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static Result<void> write(const fs::path& path, std::string_view text, AtomicWriteOptions options = {}) {
    return atomic_write(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), options);
  }
  // Counts hidden names too, so a temporary file with a leading dot left behind changes the
  // number.
  std::size_t entries() const {
    return std::distance(fs::directory_iterator(dir), fs::directory_iterator());
  }
  fs::path dir;
};

TEST_F(AtomicWrite, ReplacesKeepingModeAndUserAttributes) {
  fs::path target = dir / "doc.pdf";
  // Longer than the new text, so bytes left over from the old content would show up in the
  // comparison.
  std::ofstream(target) << "old content that is longer";
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  // Not each file system takes user attributes, so they are checked only where setting one worked.
  bool has_xattrs = setxattr(target.c_str(), "user.xdg.origin.url", "http://x", 8, 0) == 0;

  ASSERT_TRUE(write(target, "new"));
  EXPECT_EQ(read(target), "new");
  struct stat info;
  ASSERT_EQ(stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  if (has_xattrs) {
    char value[16] = {};
    EXPECT_EQ(getxattr(target.c_str(), "user.xdg.origin.url", value, sizeof value), 8);
    EXPECT_STREQ(value, "http://x");
  }
  EXPECT_EQ(entries(), 1u);

  // The option sets the mode of a file that does not exist yet; the replaced file above kept its
  // own.
  ASSERT_TRUE(write(dir / "fresh", "x", {.new_file_mode = 0600}));
  ASSERT_EQ(stat((dir / "fresh").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(AtomicWrite, ALinkIsFollowedToTheFileItNames) {
  std::ofstream(dir / "real.pdf") << "old";
  fs::create_symlink(dir / "real.pdf", dir / "link.pdf");
  ASSERT_TRUE(write(dir / "link.pdf", "new"));
  // Renaming over the link itself would turn it into a regular file and leave real.pdf old, so the
  // link has to be resolved first.
  EXPECT_TRUE(fs::is_symlink(dir / "link.pdf"));
  EXPECT_EQ(read(dir / "real.pdf"), "new");
}

TEST_F(AtomicWrite, FailuresLeaveTheTargetAndNoTemporaryFile) {
  auto no_name = write(dir / "..", "x");
  ASSERT_FALSE(no_name);
  EXPECT_EQ(no_name.error(), (CommandError{ErrorCode::invalid_request, "no file name"}));

  fs::path target = dir / "doc.pdf";
  std::ofstream(target) << "old";
  // Renaming over a folder fails after the temporary file was written.
  fs::create_directory(dir / "folder");
  std::ofstream(dir / "folder" / "inside") << "";
  auto over_folder = write(dir / "folder", "x");
  ASSERT_FALSE(over_folder);
  EXPECT_EQ(over_folder.error().code, ErrorCode::write_failed);
  // The message names the target the caller asked for, not the temporary file.
  EXPECT_TRUE(over_folder.error().detail.starts_with((dir / "folder").string() + ": "));
  // The document and the folder, and nothing else.
  EXPECT_EQ(entries(), 2u);

  if (geteuid() != 0) {  // root writes into read-only folders anyway
    // Without write permission on the folder no new file can be created beside the target, so the
    // write fails although the target itself is writable.
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    auto refused = write(target, "new");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::write_failed);
    EXPECT_EQ(read(target), "old");
  }
}

TEST_F(AtomicWrite, AFolderRenamedWhileTheFileIsWrittenKeepsNoTemporaryFile) {
  fs::create_directory(dir / "sub");
  std::ofstream(dir / "sub" / "doc.pdf") << "old";
  auto file = AtomicFile::create(dir / "sub" / "doc.pdf");
  ASSERT_TRUE(file);
  const std::string bytes(1 << 20, 'x');
  ASSERT_TRUE(file->write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
  // The folder moves between writing and committing, so the path given at creation no longer
  // exists. The commit must fail without creating "sub" again, and must still clear its temporary
  // file from the moved folder.
  fs::rename(dir / "sub", dir / "moved");
  auto committed = file->commit();
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().code, ErrorCode::write_failed);
  EXPECT_FALSE(fs::exists(dir / "sub"));
  // The original beside nothing else, in the folder under its new name.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "moved"), fs::directory_iterator()), 1);
  EXPECT_EQ(read(dir / "moved" / "doc.pdf"), "old");

  // Dropped unfinished after the move: the same.
  fs::rename(dir / "moved", dir / "sub");
  {
    // The inner block ends the object's life without a commit, so its destructor does the cleaning
    // before the entries are counted.
    auto dropped = AtomicFile::create(dir / "sub" / "doc.pdf");
    ASSERT_TRUE(dropped);
    ASSERT_TRUE(dropped->write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
    fs::rename(dir / "sub", dir / "moved");
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "moved"), fs::directory_iterator()), 1);
}

TEST_F(AtomicWrite, AFileSizeLimitIsAWriteFailureNotADeath) {
  // In a child: the limit and the ignored signal are the whole process's.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // 64 KiB run into a limit of 4096 bytes. The hard limit drops as well and could not be raised
    // again without privileges, which is harmless in a child about to end.
    rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    auto result = write(dir / "big.pdf", std::string(64 * 1024, 'x'));
    const bool ok = !result && result.error().code == ErrorCode::write_failed &&
                    result.error().detail.find("(os error 27)") != std::string::npos;  // EFBIG
    // Leaves without running destructors or exit handlers, so the child neither deletes the folder
    // the parent still checks nor reports test results of its own.
    std::_Exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // If the size signal were not held off, the child would die by it and this would name the
  // signal.
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(entries(), 0u);  // no temporary file left
}

TEST_F(AtomicWrite, StaleTemporariesOfOurPatternGoWhenTheNextWriteStarts) {
  // The stream closes before the time is set; a later write would make the file look new again.
  auto make = [&](const std::string& name, long age_seconds) {
    std::ofstream(dir / name) << "partial";
    const time_t when = time(nullptr) - age_seconds;
    utimbuf times{when, when};
    utime((dir / name).c_str(), &times);
  };
  const long two_days = 2 * 24 * 3600;
  make(".a.pdf.0123456789ab.vellora-tmp", two_days);     // stale: goes
  make(".b.pdf.0123456789ab.vellora-tmp", 3600);         // an hour old: stays
  make(".c.pdf.0123456789AB.vellora-tmp", two_days);     // not our pattern (upper case)
  make("d.pdf.0123456789ab.vellora-tmp", two_days);      // no leading dot
  make(".e.pdf.vellora-tmp", two_days);                  // no random part
  make(".f.pdf.0123456789ab.vellora-tmp", two_days);     // locked by a running write
  // A flock lock belongs to the open file, not the process, so another open of this name conflicts
  // even from this same process. That lets the test play the part of another running write.
  const int held = ::open((dir / ".f.pdf.0123456789ab.vellora-tmp").c_str(), O_RDONLY);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  fs::create_directory(dir / ".g.pdf.0123456789ab.vellora-tmp");  // not a file
  std::ofstream(dir / "target") << "x";
  fs::create_symlink(dir / "target", dir / ".h.pdf.0123456789ab.vellora-tmp");
  // A stale FIFO of our pattern is never opened: opening it for reading
  // would release a writer waiting on it. Every open in the folder shows as
  // an inotify event by the time the write returns.
  const std::string fifo = ".i.pdf.0123456789ab.vellora-tmp";
  ASSERT_EQ(mkfifo((dir / fifo).c_str(), 0600), 0);
  // Aged by path instead of with the helper above, which would open the FIFO for writing and wait
  // for a reader.
  const timespec two_days_ago[2] = {{time(nullptr) - two_days, 0}, {time(nullptr) - two_days, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / fifo).c_str(), two_days_ago, 0), 0);
  // Inotify instances and watches are counted per user, across every process of that user.
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0) << "inotify_init1: " << std::strerror(errno);
  ASSERT_GE(inotify_add_watch(watch, dir.c_str(), IN_OPEN), 0) << "inotify_add_watch: " << std::strerror(errno);

  const auto written = write(dir / "out.pdf", "new");
  ASSERT_TRUE(written) << written.error().detail;
  ::close(held);
  std::set<std::string> opened;
  alignas(inotify_event) char events[65536];
  // One read returns several events of different lengths. The inner loop advances by the fixed
  // header plus the name length that each event states.
  for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;)
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      // Events about the watched folder itself, such as its being opened for listing, carry no
      // name and are passed over.
      if (event->len) opened.insert(event->name);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  ::close(watch);
  EXPECT_TRUE(opened.count(".a.pdf.0123456789ab.vellora-tmp"));  // the watch works: the stale file was opened
  EXPECT_FALSE(opened.count(fifo));
  EXPECT_FALSE(opened.count(".g.pdf.0123456789ab.vellora-tmp"));
  EXPECT_FALSE(opened.count(".h.pdf.0123456789ab.vellora-tmp"));
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir)) left.insert(entry.path().filename());
  // Ten names remain: of the files prepared above only the stale, unlocked ".a.pdf" temporary has
  // gone, and out.pdf has joined them.
  EXPECT_EQ(left, (std::set<std::string>{".b.pdf.0123456789ab.vellora-tmp", ".c.pdf.0123456789AB.vellora-tmp",
                                         "d.pdf.0123456789ab.vellora-tmp", ".e.pdf.vellora-tmp",
                                         ".f.pdf.0123456789ab.vellora-tmp", ".g.pdf.0123456789ab.vellora-tmp",
                                         ".h.pdf.0123456789ab.vellora-tmp", fifo, "target", "out.pdf"}));
}

}  // namespace
}  // namespace vl
