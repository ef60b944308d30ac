/*
 * Builds the host's command table and hands another launch's files to the running window through a
 * pending queue.
 */
#include "app/startup/startup.hpp"
#include "app/state/app_state.hpp"
#include "app/shell/shell.hpp"
#include "app/commands/commands.hpp"
#include "app/shell/window_commands.hpp"

namespace vl::shell {

CommandTable host_commands() {
  CommandTable table = all_commands();
  register_window_commands(table);
  return table;
}

void single_instance_open_files(AppState& state, const LaunchMessage& message, Window& window) {
  std::vector<std::string> paths;
  {
    auto registry = state.paths.lock();
    for (const auto& path : startup_native_paths(message.args, 1, std::filesystem::path(message.cwd)))
      paths.push_back(registry->hand_out(path));
  }
  {
    // The registry's lock is released by now, so the two are never held together here.
    auto pending = state.pending_paths->lock();
    for (auto& path : paths) pending->push_back(std::move(path));
  }
  window.present();
  // The event carries no paths, so they must already be queued.
  window.emit("open-files", nullptr);
}

}  // namespace vl::shell
