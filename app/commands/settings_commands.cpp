#include "app/commands/commands.hpp"
#include "app/dispatch/args.hpp"
#include "app/state/app_state.hpp"

namespace vl {

namespace {

Reply get_settings(const CommandCall& call) { return settings_to_json(call.app().settings.copy()); }

Reply save_settings(const CommandCall& call) {
  ArgReader args(call);
  Settings settings = args.value("settings", settings_from_json);
  if (args.failed()) return args.refusal();
  settings = normalize_settings(std::move(settings));
  if (call.caller.window) call.caller.window->apply_theme(settings.theme);
  call.app().settings.replace(settings);
  // The file is written outside the settings lock; failures are ignored.
  save_settings_file(settings_path(), settings);
  return Json(nullptr);
}

}  // namespace

void setup_settings(AppState& state, CallerWindow* main_window) {
  Settings settings = load_settings(settings_path());
  if (main_window) main_window->apply_theme(settings.theme);
  state.settings.replace(std::move(settings));
}

void register_settings_commands(CommandTable& table) {
  table.add_main("get_settings", get_settings);
  table.add_main("save_settings", save_settings);
}

}  // namespace vl
