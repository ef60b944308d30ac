// Save destinations, free names and the atomic write under failures: a name
// that appears meanwhile, a full disk, and a process killed mid-write.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/export/export.hpp"

namespace vl::exporting {
namespace {

namespace fs = std::filesystem;

// Checks how a save request becomes a path, and how bytes reach that path without harming what is
// already there. Places is an in-memory SavePlaces that the tests fill by hand, and resolve_dest
// reads it to turn a destination into a SaveTarget. The bytes then go through open_target, write
// and commit_target in that order, or through write_target in one call, and the tests compare the
// folder with what they expect. Dir gives each test a folder of its own, so a listing shows what
// that test left. Two tests fork a child that fails or is killed mid-write, and the parent judges
// the disk afterwards.
class Places : public SavePlaces {
 public:
  std::map<std::uint64_t, Place> places;
  std::vector<fs::path> opened;
  std::optional<Place> chosen(std::uint64_t id) const override {
    auto it = places.find(id);
    if (it == places.end()) return std::nullopt;
    return it->second;
  }
  // Compares by file identity and not by spelling, so dir/./open.pdf matches dir/open.pdf. With
  // the error_code overload a path that does not exist gives false instead of an exception.
  bool was_opened(const fs::path& path) const override {
    std::error_code ec;
    for (const auto& p : opened)
      if (fs::equivalent(p, path, ec)) return true;
    return false;
  }
};

class Dir : public ::testing::Test {
 protected:
  Dir() {
    // mkdtemp writes the final name over the six X characters, so this must be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/vl-export-dest-XXXXXX";
    dir = mkdtemp(pattern);
  }
  ~Dir() override { fs::remove_all(dir); }
  // Opening truncates, so an existing file of that name is replaced. The string's length decides
  // how much is written, so text with zero bytes in it arrives whole.
  void touch(const std::string& name, const std::string& text = "x") const {
    std::ofstream(dir / name) << text;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // directory_iterator promises no order, so the names are sorted before they are compared with a
  // literal list. A leftover temporary file would show up here too.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir;
};

TEST_F(Dir, FolderNamesTable) {
  Places places;
  // true marks the place as a folder, in which the requested name is used; with false, as in the
  // next test, the path is the file itself.
  places.places[1] = {dir, true};
  touch("a.b.pdf");
  touch(".pdf");
  touch("taken.png");
  struct Case {
    std::optional<std::string> name;
    std::string extension;
    std::string expected;  // file name, or the refusal
  } cases[] = {
      {std::nullopt, "pdf", "file name needed"},
      {"  Report.PDF . ", "pdf", "Report.PDF"},
      {"report", "pdf", "bad file name"},              // no extension
      {"report.txt", "pdf", "bad file name"},          // wrong extension
      {"report.jpeg", "jpg", "bad file name"},
      {"photo.JPG", "jpg", "photo.JPG"},
      {"...  . ", "pdf", "bad file name"},             // only dots and blanks
      {"a/b.pdf", "pdf", "bad file name"},             // a slash
      {"a\\b.pdf", "pdf", "bad file name"},
      {"a\x01.pdf", "pdf", "bad file name"},
      {"a\u0085b.pdf", "pdf", "bad file name"},        // C1 control
      {"con.pdf", "pdf", "bad file name"},
      {"Con.Notes.pdf", "pdf", "bad file name"},
      {"lpt1.pdf", "pdf", "bad file name"},
      {"COM9.pdf", "pdf", "bad file name"},
      {"COM10.pdf", "pdf", "COM10.pdf"},
      {"console.pdf", "pdf", "console.pdf"},
      {"a.b.pdf", "pdf", "a.b (2).pdf"},               // existing file
      {".pdf", "pdf", ".pdf (2)"},                     // only dot first: no extension split
      {"taken.png", "png", "taken (2).png"},
      {std::string(196, 'x') + ".pdf", "pdf", std::string(196, 'x') + ".pdf"},  // 200 bytes
      {std::string(197, 'x') + ".pdf", "pdf", "bad file name"},                 // 201 bytes
  };
  for (const Case& c : cases) {
    auto got = resolve_dest(places, ChosenDest{1, c.name}, c.extension);
    const std::string shown = c.name.value_or("(none)");
    if (got) {
      EXPECT_EQ(got->path, dir / c.expected) << shown;
      // free_in is set for a name picked inside a folder, which must not replace anything. It is
      // empty for a file the dialog chose.
      ASSERT_TRUE(got->free_in) << shown;
    } else {
      EXPECT_EQ(got.error().code, ErrorCode::invalid_request) << shown;
      EXPECT_EQ(got.error().detail, c.expected) << shown;
    }
  }
}

TEST_F(Dir, FilePlacesOriginalsAndUnknownIds) {
  Places places;
  // The chosen path notes.txt gets .pdf appended, not swapped in, which gives notes.txt.pdf. That
  // name is taken here, so the result is notes.txt (2).pdf.
  touch("notes.txt.pdf");
  places.places[1] = {dir / "notes.txt", false};
  places.places[2] = {dir / "photo.JPEG", false};
  places.places[3] = {dir / "report", false};
  places.places[4] = {dir / "exists.pdf", false};
  touch("exists.pdf");
  touch("open.pdf");
  places.opened.push_back(dir / "open.pdf");

  EXPECT_EQ(resolve_dest(places, ChosenDest{1, std::nullopt}, "pdf")->path, dir / "notes.txt (2).pdf");
  // A file place ignores the requested name. Its .JPEG ending passes for jpg as it stands, while a
  // typed report.jpeg is refused in the folder table above.
  EXPECT_EQ(resolve_dest(places, ChosenDest{2, "ignored"}, "jpg")->path, dir / "photo.JPEG");
  EXPECT_EQ(resolve_dest(places, ChosenDest{3, std::nullopt}, "pdf")->path, dir / "report.pdf");
  auto chosen_file = resolve_dest(places, ChosenDest{4, std::nullopt}, "pdf");
  EXPECT_EQ(chosen_file->path, dir / "exists.pdf");  // the dialog asked already: replaced
  EXPECT_FALSE(chosen_file->free_in);
  EXPECT_EQ(resolve_dest(places, ChosenDest{9, std::nullopt}, "pdf").error().detail, "unknown place");

  // operator/ does not normalize, so the dot segment stays in the string and the open document has
  // to be recognised by file, not by text.
  const std::string other_spelling = (dir / "." / "open.pdf").string();
  auto original = resolve_dest(places, OriginalDest{other_spelling}, "pdf");
  ASSERT_TRUE(original);
  EXPECT_EQ(original->path, other_spelling);  // as given
  EXPECT_EQ(resolve_dest(places, OriginalDest{other_spelling}, "png").error().detail,
            "only an open document can be saved over");
  EXPECT_EQ(resolve_dest(places, OriginalDest{(dir / "exists.pdf").string()}, "pdf").error().detail,
            "only an open document can be saved over");
}

TEST_F(Dir, FreeNamesRunOutIntoTheProcessId) {
  touch("x.pdf");
  // With x.pdf itself these fill the plain name and the numbers 2 to 9999, so no numbered name is
  // left to try.
  for (int n = 2; n <= 9999; ++n) touch("x (" + std::to_string(n) + ").pdf");
  EXPECT_EQ(free_file_name(dir, "x.pdf"), dir / ("x (" + std::to_string(::getpid()) + ").pdf"));
  EXPECT_EQ(free_file_name(dir, "y.pdf"), dir / "y.pdf");
}

TEST_F(Dir, AFreeNameTakenMeanwhileIsNotReplaced) {
  Places places;
  places.places[1] = {dir, true};
  auto target = resolve_dest(places, ChosenDest{1, "out.pdf"}, "pdf");
  ASSERT_TRUE(target);
  auto file = open_target(*target);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write(pdf::as_bytes("new")));
  touch("out.pdf", "someone else's");  // appears between the choice and the move
  // commit_target returns the path it really used, which can differ from target->path: here
  // out.pdf was taken, so the bytes went to out (2).pdf.
  auto written = commit_target(*file, *target);
  ASSERT_TRUE(written) << written.error().detail;
  EXPECT_EQ(*written, dir / "out (2).pdf");
  EXPECT_EQ(read(dir / "out.pdf"), "someone else's");
  EXPECT_EQ(read(dir / "out (2).pdf"), "new");
  EXPECT_EQ(names(), (std::vector<std::string>{"out (2).pdf", "out.pdf"}));
}

TEST_F(Dir, AnUncommittedFileLeavesNothingBehind) {
  touch("doc.pdf", "old");
  {
    // No free_in means doc.pdf may be replaced. The block ends without a commit, so the file
    // object's destructor has to clear up before the folder is listed.
    auto file = open_target(SaveTarget{dir / "doc.pdf", std::nullopt});
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write(pdf::as_bytes("partial")));
  }
  EXPECT_EQ(names(), std::vector<std::string>{"doc.pdf"});
  EXPECT_EQ(read(dir / "doc.pdf"), "old");
}

// A full disk, made with a file-size limit in a child process: the write
// fails, the target keeps its bytes and no temporary file stays.
TEST_F(Dir, AFullDiskFailsAndKeepsTheTarget) {
  touch("doc.pdf", "old");
  // The limit goes on a child because it would stay in force for the rest of the test process.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default SIGXFSZ ends the process; once ignored, the write past 4096 bytes returns an
    // error that the code can report.
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    std::vector<std::uint8_t> bytes(1 << 20, 'n');
    auto result = write_target(SaveTarget{dir / "doc.pdf", std::nullopt}, bytes);
    // _exit skips destructors, so the child does not delete the shared folder through ~Dir. Exit
    // status 0 means that the write failed with the right code and an operating system message.
    _exit(!result && result.error().code == ErrorCode::write_failed &&
                  result.error().detail.find("os error") != std::string::npos
              ? 0
              : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read(dir / "doc.pdf"), "old");
  EXPECT_EQ(names(), std::vector<std::string>{"doc.pdf"});
}

// A process killed in the middle of writing leaves the target byte for byte
// as it was (its temporary file stays; nothing can remove it then).
TEST_F(Dir, KilledMidWriteLeavesTheTargetAsItWas) {
  std::string original(100000, '\0');
  // The bytes vary with their position, so a shifted or partly overwritten file differs from the
  // original.
  for (std::size_t i = 0; i < original.size(); ++i) original[i] = static_cast<char>(i * 7);
  touch("doc.pdf", original);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto file = open_target(SaveTarget{dir / "doc.pdf", std::nullopt});
    if (!file) _exit(2);
    std::vector<std::uint8_t> block(1 << 16, 'n');
    for (int i = 0; i < 2000; ++i) {  // about 128 MiB at most, slowly
      if (!file->write(block)) _exit(3);
      usleep(1000);
    }
    pause();  // until killed
  }
  // Wait until the temporary file has grown past the original's size.
  bool writing = false;
  // Tries 500 times with 10 ms between, about five seconds. Two blocks of 65536 bytes are enough
  // to pass the original's 100000.
  for (int i = 0; i < 500 && !writing; ++i) {
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().ends_with(".vellora-tmp") && e.file_size() > original.size()) writing = true;
    if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(writing);
  // Tells a killed child from one that left through _exit(2) or _exit(3), which would mean that no
  // write was interrupted.
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(read(dir / "doc.pdf"), original);
}

}  // namespace
}  // namespace vl::exporting
