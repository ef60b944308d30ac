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

#include "app/shell/second_launch.hpp"
#include "app/shell/transport.hpp"
#include "core/base/json.hpp"

namespace vl::shell {

struct SaveDialogOptions {
  FileFilter filter;
  std::string initial_name;
  std::optional<std::string> start_dir;
};

// A window as the command layer sees it. Main thread only.
class Window {
 public:
  virtual ~Window() = default;
  virtual std::string_view label() const = 0;
  // Asks for the change and answers the state the window reports, or
  // `requested` when it cannot say yet.
  virtual bool set_fullscreen(bool on) = 0;
  // "dark", "light" or anything else for the system's choice.
  virtual void apply_theme(std::string_view theme) = 0;
  // Un-minimise, show and focus.
  virtual void present() = 0;
  virtual void emit(std::string_view event, Json payload) = 0;
  // The answer is a file-system path, or nothing when the user cancelled.
  virtual void save_dialog(const SaveDialogOptions& options,
                           std::function<void(std::optional<std::string>)> answer) = 0;
  virtual void folder_dialog(const std::optional<std::string>& start_dir,
                             std::function<void(std::optional<std::string>)> answer) = 0;
};

// The command layer: takes one call (main thread) and answers it once, from
// any thread, through `respond` (command_success / command_bytes /
// command_rejection / shell_rejection).
class CommandSink {
 public:
  virtual ~CommandSink() = default;
  virtual void call(const std::string& name, Json args, Window* caller, Responder respond) = 0;
};

struct ShellConfig {
  CommandSink* commands = nullptr;
  // The set-up hook: once, on the main thread, right after the window exists.
  std::function<void(Window&)> on_window_created;
  // A second launch's message, on the main thread.
  std::function<void(LaunchMessage, Window&)> on_second_launch;
  // Already claimed as primary; served once the window exists. May be null.
  SingleInstance* instance = nullptr;
};

// Builds the shell context on a thread with an 8 MiB stack (exit status 101
// when that fails), creates the window and runs the event loop. Never returns.
[[noreturn]] void run_window(ShellConfig config);

}  // namespace vl::shell
