// The window commands' own rules, apart from any window.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "app/shell/window_commands.hpp"

namespace vl {
namespace {

// Checks the rules that prepare a file dialog: clean_suggested_name strips path separators,
// reserved punctuation and control characters from a name and caps its length, and
// dialog_start_folder turns a nearby file's path into a start folder or nothing. The first is
// tested on strings alone, the second on a real folder and a symlink to it.
TEST(WindowCommands, SuggestedNamesLoseForbiddenCharactersAndStopAt200) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"folder/file.pdf", "folderfile.pdf"},
      {"a\\b:c*d?e\"f<g>h|i.pdf", "abcdefghi.pdf"},
      {"tab\there\nnl\x7f", "tabherenl"},
      {"c1\xc2\x85" "ok", "c1ok"},  // U+0085 is a control character
      {"/\\:*?\"<>|", ""},
      {"Résumé “draft”.pdf", "Résumé “draft”.pdf"},
      {std::string(300, 'x'), std::string(200, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_suggested_name(c.in), c.out) << c.in;
  // 200 characters, not bytes; dropped characters do not count.
  std::string wide;
  // Expects 200 two-byte letters, 400 bytes. A limit in bytes, or one that counted the slashes,
  // would stop after 100.
  for (int i = 0; i < 250; ++i) wide += "é/";
  std::string expected;
  for (int i = 0; i < 200; ++i) expected += "é";
  EXPECT_EQ(clean_suggested_name(wide), expected);
}

TEST(WindowCommands, DialogsStartInTheFolderOfNearOnlyWhenItIsARealFolder) {
  char tmpl[] = "/tmp/vl-near-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  std::string dir = tmpl;
  std::filesystem::create_directory(dir + "/real");
  std::filesystem::create_directory_symlink(dir + "/real", dir + "/link");

  // The file itself need not exist, only its parent folder.
  EXPECT_EQ(dialog_start_folder(dir + "/real/doc.pdf"), dir + "/real");
  EXPECT_EQ(dialog_start_folder(dir + "/gone/doc.pdf"), std::nullopt);
  EXPECT_EQ(dialog_start_folder(dir + "/link/doc.pdf"), std::nullopt);
  EXPECT_EQ(dialog_start_folder(std::string("doc.pdf")), std::nullopt);
  EXPECT_EQ(dialog_start_folder(std::nullopt), std::nullopt);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vl
