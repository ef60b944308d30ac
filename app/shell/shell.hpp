// The product's window shell: one GTK window "main" holding one WebKit web
// view that shows the embedded page from vellora://app/, carries the page's
// commands to the command layer, serves the shell commands and events, and
// offers the command layer the window facilities it needs (full screen,
// theme, save and folder dialogs, presenting the window).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch/caller.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/shell/second_launch.hpp"
#include "app/shell/pipeline.hpp"
#include "app/shell/transport.hpp"
#include "core/base/json.hpp"

namespace vl::shell {

// A window of a host as the shell and the commands see it. Main thread only,
// except the dialogs (see CallerWindow).
class Window : public CallerWindow {
 public:
  // Un-minimise, show and focus.
  virtual void present() = 0;
  // Queues an event for the page (dropped when nobody listens).
  virtual void emit(std::string_view event, Json payload) = 0;
};

// What a second launch does in the running instance: its document paths
// (by the start-up rules, against its own current directory) are appended to
// pending_paths, the window is presented and "open-files" is emitted.
void single_instance_open_files(AppState& state, const LaunchMessage& message, Window& window);

// Every application command both hosts offer: all_commands() and the window
// commands, in one table.
CommandTable host_commands();

struct ShellConfig {
  AppState* state = nullptr;
  const Dispatcher* dispatcher = nullptr;
  // The set-up hook: once, on the main thread, right after the window exists.
  std::function<void(Window&)> on_window_created;
  // Once, on the main thread, when the web view first gets its size (CSS
  // pixels wide, device pixels per CSS pixel): long before the page runs.
  std::function<void(int width, int scale)> on_view_sized;
  // Already claimed as primary; served once the window exists. May be null.
  SingleInstance* instance = nullptr;
};

// Builds the shell context (exit_start_failed when the front end is missing),
// opens the display (exit_no_display when it cannot), creates the window and
// runs the event loop. Never returns.
[[noreturn]] void run_window(ShellConfig config);

}  // namespace vl::shell

namespace vl {
// The program: start-up, the window and its event loop. Never returns.
[[noreturn]] void run(int argc, char** argv);
}  // namespace vl
