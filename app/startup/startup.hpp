// The steps of start-up that need no window: the document paths of a command
// line, the folders searched for the page engine library, the timing-log
// setting, and the application state with its start values. The host's
// `run` calls these before it builds the window.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/state/app_state.hpp"

namespace vl {

// Exit statuses of a start-up that cannot go on: a step that failed (no
// thread, no front end in the executable), and a display that cannot be
// opened (nothing to show a window on).
inline constexpr int exit_start_failed = 101;
inline constexpr int exit_no_display = 1;

// The document paths of an argument list (startup_paths_iter): the first
// `skip` arguments are skipped; empty arguments, arguments starting with "-"
// and blank ones (only Unicode white space) are dropped; an accepted argument
// is used untrimmed, joined to `base` unless it starts with "/", brought to
// normal form ("." and ".." and repeated "/" resolved by the text, so
// "./a.pdf" and "d/../a.pdf" name one file), and turned into text with U+FFFD
// for invalid sequences. Nothing is checked on disk.
std::vector<std::string> startup_paths(std::span<const std::string> args, std::size_t skip,
                                       const std::filesystem::path& base);
// The same paths with their bytes kept (to open them, and to hand them out
// through PathRegistry::hand_out).
std::vector<std::filesystem::path> startup_native_paths(std::span<const std::string> args, std::size_t skip,
                                                        const std::filesystem::path& base);

// The current directory, or an empty path when it cannot be read (relative
// arguments then stay relative).
std::filesystem::path current_dir_or_empty();

// The executable's folder and its "resources" subfolder, in that order; empty
// when the executable's path cannot be determined.
std::vector<std::filesystem::path> engine_library_dirs();

// VLRA_TIMING_LOG as a path when it is set (an empty value counts as set).
std::optional<std::string> timing_log_from_env();

// AppState with its start values: the given paths waiting in pending_paths,
// default settings, empty registries and slot, the timing log from the
// environment. (Engine and start-up slot are filled in by the engine's part.)
std::unique_ptr<AppState> make_app_state(std::vector<std::string> pending_paths);

}  // namespace vl
