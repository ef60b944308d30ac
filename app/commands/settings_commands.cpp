#include "app/commands/commands.hpp"
#include "app/dispatch/args.hpp"
#include "app/state/app_state.hpp"

#include <mutex>

namespace vl {

namespace {

Reply get_settings(const CommandCall& call) { return settings_to_json(call.app().settings.copy()); }

Task<Reply> save_settings(CommandCall call) {
  ArgReader args(call);
  Settings settings = args.value("settings", settings_from_json);
  if (args.failed()) co_return args.refusal();
  settings = normalize_settings(std::move(settings));
  if (call.caller.window) call.caller.window->apply_theme(settings.theme);
  AppState& app = call.app();
  app.settings.replace(std::move(settings));
  // The write ends in two fsyncs, so it runs on the blocking pool, outside
  // the settings lock. Writes take turns and each one writes the settings of
  // its moment, so the file ends with the last saved settings whatever order
  // two quick saves' writes run in. A failed write is answered (the record
  // in memory keeps the new values for this run).
  auto write = run_blocking([&app] {
    static std::mutex turn;
    std::lock_guard lock(turn);
    return save_settings_file(settings_path(), app.settings.copy());
  });
  Result<void> written = co_await write;
  if (!written) co_return written.error();
  co_return Json(nullptr);
}

}  // namespace

void setup_settings(AppState& state, CallerWindow* main_window) {
  Settings settings = load_settings(settings_path());
  if (main_window) main_window->apply_theme(settings.theme);
  state.settings.replace(std::move(settings));
}

void register_settings_commands(CommandTable& table) {
  table.add_main("get_settings", get_settings);
  table.add_task("save_settings", save_settings);
}

}  // namespace vl
