/*
 * Works out the per-user folders from the environment, the home folder and the application id.
 * app_folder relies on base_folder, which tries the XDG variable first and asks home_folder only
 * when that gives nothing, so a missing home is no error while the variable is set.
 */
#include "app/user_dirs/user_dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "app/identity/identity.hpp"

namespace vl {

namespace {

// An unset, empty or relative value counts as absent.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value && value[0] == '/') return std::filesystem::path(value);
  return std::nullopt;
}

std::expected<std::filesystem::path, std::string> home_folder() {
  if (auto home = absolute_env("HOME")) return *home;
  struct passwd entry, *found = nullptr;
  char buffer[4096];
  // getpwuid_r also returns 0 when the user has no entry, hence the test of found. The strings lie
  // in buffer, so the path is copied out before returning.
  if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/')
    return std::filesystem::path(found->pw_dir);
  return std::unexpected(std::string("no home folder: $HOME is not an absolute path and the user has none"));
}

std::expected<std::filesystem::path, std::string> base_folder(UserFolder folder) {
  struct Rule {
    const char* variable;
    const char* under_home;
  };
  static constexpr Rule rules[] = {
      {"XDG_CONFIG_HOME", ".config"},
      {"XDG_DATA_HOME", ".local/share"},
      {"XDG_CACHE_HOME", ".cache"},
  };
  if (folder == UserFolder::runtime) {
    if (auto runtime = absolute_env("XDG_RUNTIME_DIR")) return *runtime;
    return base_folder(UserFolder::cache);
  }
  // The enum value is the row index, so the rows must keep the order of UserFolder; runtime has no
  // row and has already returned.
  const Rule& rule = rules[static_cast<int>(folder)];
  if (auto set = absolute_env(rule.variable)) return *set;
  auto home = home_folder();
  if (!home) return std::unexpected(home.error());
  return *home / rule.under_home;
}

}  // namespace

std::expected<std::filesystem::path, std::string> app_folder(UserFolder folder) {
  auto base = base_folder(folder);
  if (!base) return std::unexpected(base.error());
  return *base / std::string(app_id);
}

}  // namespace vl
