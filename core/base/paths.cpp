/*
 * Gives paths a text form and a comparison key, which falls back from the resolved path to the
 * resolved folder plus name, then to purely lexical cleaning.
 */
#include "core/base/paths.hpp"

#include <cstdlib>
#include <optional>
#include <memory>

#include "core/base/text.hpp"

namespace vl {

namespace fs = std::filesystem;

std::string path_text(const fs::path& path) { return valid_utf8(path.native()); }

std::string file_name_string(const fs::path& path) {
  fs::path name = path.filename();
  return path_text(name.empty() ? path : name);
}

namespace {

std::optional<std::string> real_path(const fs::path& path) {
  // Given a null buffer, realpath allocates the result with malloc, so free must release it.
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

}  // namespace

std::string path_key(const fs::path& path) {
  if (auto full = real_path(path)) return valid_utf8(*full);
  fs::path name = path.filename();
  if (!name.empty() && name != "." && name != "..") {
    fs::path parent = path.parent_path();
    // A bare "a.pdf" has an empty parent, which realpath rejects; "." resolves it against the
    // working directory.
    if (parent.empty()) parent = ".";
    if (auto folder = real_path(parent)) return valid_utf8((fs::path(*folder) / name).native());
  }
  return path_text(path.lexically_normal());
}

}  // namespace vl
