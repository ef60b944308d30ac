// The program's per-user folders, after the XDG base directory rules: the
// variable when it holds an absolute path, else its default under the home
// folder ($HOME, else the password database), joined with the application id.
// There is no fallback to a shared folder: without a home the answer is an
// error the caller reports.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace vl {

enum class UserFolder {
  config,   // $XDG_CONFIG_HOME, ~/.config: settings.json
  data,     // $XDG_DATA_HOME, ~/.local/share: the web view's storage
  cache,    // $XDG_CACHE_HOME, ~/.cache
  runtime,  // $XDG_RUNTIME_DIR, else the cache folder: the second-launch socket
};

// <base>/com.orvane.vellora; not created here.
std::expected<std::filesystem::path, std::string> app_folder(UserFolder folder);

}  // namespace vl
