// Paths as the command layer sees them: their text form and their
// comparison key.
#pragma once

#include <filesystem>
#include <string>

namespace vl {

// The path as text, with invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);
// The last component as text, or the whole path when it has none.
std::string file_name_string(const std::filesystem::path& path);

// The key under which two paths name the same file: the canonical absolute
// path (links resolved) compared exactly, letter case kept, since Linux names
// are case-sensitive. A file that does not exist yet keys as its canonical
// folder plus its name; when even that fails, the path as given in lexically
// normal form.
std::string path_key(const std::filesystem::path& path);

}  // namespace vl
