/*
 * Gathers what start-up needs from the arguments, the current directory, the executable's path and
 * the environment, turning a failed lookup into an empty result rather than an exception.
 */
#include "app/startup/startup.hpp"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "core/base/paths.hpp"
#include "core/base/text.hpp"

namespace vl {

namespace fs = std::filesystem;

std::vector<fs::path> startup_native_paths(std::span<const std::string> args, std::size_t skip,
                                           const fs::path& base) {
  std::vector<fs::path> paths;
  for (std::size_t i = skip; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A leading "-" drops the argument wherever it stands, and "--" does not end that, so a file
    // named "-a.pdf" has to be given as "./-a.pdf".
    if (arg.empty() || arg[0] == '-' || trim_unicode_space(arg).empty()) continue;
    // With base "/home/u", "../a.pdf" is joined to "/home/u/../a.pdf" and normalized to
    // "/home/a.pdf"; with an empty base it stays "../a.pdf".
    fs::path path = arg[0] == '/' || base.empty() ? fs::path(arg) : base / arg;
    paths.push_back(path.lexically_normal());
  }
  return paths;
}

std::vector<std::string> startup_paths(std::span<const std::string> args, std::size_t skip, const fs::path& base) {
  std::vector<std::string> paths;
  for (const fs::path& path : startup_native_paths(args, skip, base)) paths.push_back(path_text(path));
  return paths;
}

fs::path current_dir_or_empty() {
  std::error_code error;
  fs::path dir = fs::current_path(error);
  return error ? fs::path() : dir;
}

std::vector<fs::path> engine_library_dirs() {
  std::error_code error;
  fs::path exe = fs::read_symlink("/proc/self/exe", error);
  if (error || !exe.has_parent_path()) return {};
  fs::path dir = exe.parent_path();
  // An executable at "/opt/v/app" gives "/opt/v" and "/opt/v/resources"; neither is checked for
  // existence here.
  return {dir, dir / "resources"};
}

std::optional<std::string> timing_log_from_env() {
  const char* value = std::getenv("VLRA_TIMING_LOG");
  if (!value) return std::nullopt;
  return std::string(value);
}

std::unique_ptr<AppState> make_app_state(std::vector<std::string> pending_paths) {
  auto state = std::make_unique<AppState>();
  state->timing_log = timing_log_from_env();
  *state->pending_paths->lock() = std::move(pending_paths);
  return state;
}

}  // namespace vl
