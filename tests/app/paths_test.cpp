/*
 * Pins how a path turns into a comparison key, how a registry remembers chosen and opened files,
 * and how command-line arguments become document paths. The key and registry tests share a real
 * temporary folder, because keys depend on what links and names exist on disk. The registry test
 * builds on the key rules: a link and its target must count as one opened file.
 */
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/startup/startup.hpp"
#include "app/state/path_registry.hpp"
#include "core/base/paths.hpp"

namespace vl {
namespace {

namespace fs = std::filesystem;

class Paths : public ::testing::Test {
 protected:
  Paths() {
    char pattern[] = "/tmp/vl-paths-XXXXXX";
    // Resolved at once, since keys are compared with strings built from this folder and would
    // differ if the temporary folder itself lay behind a link.
    dir = fs::canonical(mkdtemp(pattern));
    std::ofstream(dir / "Report.pdf") << "a";
    std::ofstream(dir / "report.pdf") << "b";
    fs::create_symlink(dir / "Report.pdf", dir / "link.pdf");
    fs::create_directory(dir / "sub");
  }
  ~Paths() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(Paths, KeysFollowTheFileNotTheSpelling) {
  // Names differing only in case are different files.
  EXPECT_NE(path_key(dir / "Report.pdf"), path_key(dir / "report.pdf"));
  EXPECT_EQ(path_key(dir / "Report.pdf"), (dir / "Report.pdf").string());
  // A link, a dotted spelling and a relative spelling name the same file.
  EXPECT_EQ(path_key(dir / "link.pdf"), path_key(dir / "Report.pdf"));
  EXPECT_EQ(path_key(dir / "sub" / ".." / "Report.pdf"), path_key(dir / "Report.pdf"));
  // The current folder belongs to the whole process, so it is saved here and put back before the
  // fixture deletes the folder.
  fs::path here = fs::current_path();
  fs::current_path(dir);
  EXPECT_EQ(path_key("Report.pdf"), (dir / "Report.pdf").string());
  // A file that does not exist yet: its folder is resolved, its name kept.
  EXPECT_EQ(path_key("sub/../New.PDF"), (dir / "New.PDF").string());
  fs::current_path(here);
  // Nothing resolvable: the path as given, in normal form, case kept.
  EXPECT_EQ(path_key("/no/such//Dir/./x.pdf"), "/no/such/Dir/x.pdf");
}

TEST_F(Paths, RegistryHandsOutIdsFromOneAndRemembersOpenedFiles) {
  PathRegistry registry;
  ChosenPath first = registry.add_chosen_path(dir / "out.pdf", false);
  ChosenPath second = registry.add_chosen_path(dir / "sub", true);
  EXPECT_EQ(first.id, 1u);
  EXPECT_EQ(second.id, 2u);
  EXPECT_EQ(chosen_path_json(second), Json({{"id", 2}, {"path", (dir / "sub").string()}, {"folder", true}}));
  ASSERT_TRUE(registry.chosen(1));
  EXPECT_FALSE(registry.chosen(1)->folder);
  EXPECT_FALSE(registry.chosen(3));
  EXPECT_FALSE(registry.chosen(0));

  registry.remember_opened(dir / "Report.pdf");
  // Link and target share one key, so the second call adds nothing and the count stays 1.
  registry.remember_opened(dir / "link.pdf");
  EXPECT_EQ(registry.opened_count(), 1u);
  EXPECT_TRUE(registry.was_opened(dir / "sub" / ".." / "link.pdf"));
  EXPECT_FALSE(registry.was_opened(dir / "report.pdf"));
}

TEST(StartupPaths, ArgumentsBecomeDocumentPaths) {
  // Index 1 skips the program name. Blank arguments and those starting with a dash are dropped,
  // while " b.pdf " keeps its spaces.
  std::vector<std::string> args = {"vellora", "a.pdf", "", "   ", "-x", "--flag", "\u3000\t",
                                   " b.pdf ", "/abs/c.pdf", "sub/\xFF.pdf"};
  EXPECT_EQ(startup_paths(args, 1, "/home/u"),
            (std::vector<std::string>{"/home/u/a.pdf", "/home/u/ b.pdf ", "/abs/c.pdf",
                                      "/home/u/sub/\uFFFD.pdf"}));
  EXPECT_EQ(startup_paths(args, 1, ""), (std::vector<std::string>{"a.pdf", " b.pdf ", "/abs/c.pdf",
                                                                   "sub/\uFFFD.pdf"}));
  EXPECT_TRUE(startup_paths(std::vector<std::string>{"vellora", "-", "", " "}, 1, "/x").empty());
}

}  // namespace
}  // namespace vl
