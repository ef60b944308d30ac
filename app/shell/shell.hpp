// The product's window shell: one GTK window "main" holding one WebKit web
// view that shows the embedded page from vellora://app/, carries the page's
// commands to the command layer, serves the shell commands and events, and
// offers the command layer the window facilities it needs (full screen,
// theme, save and folder dialogs, presenting the window).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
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

// The main window's size until the user or the window manager changes it.
inline constexpr int default_window_width = 1100;
inline constexpr int default_window_height = 860;

// The start-up document's first page as the page view will show it: the
// window draws it from the moment it appears until the page has drawn its own.
struct FirstFrame {
  std::shared_ptr<const std::vector<std::uint8_t>> pixels;  // RGBA rows from `offset`
  std::size_t offset = 0;
  int pixel_width = 0, pixel_height = 0;
  // Where the page goes, in CSS pixels of the view's content, and the height
  // of the whole content (for the scroll bar).
  double x = 0, y = 0, width = 0, height = 0;
  double content_height = 0;
  // The next pages' places (x, y, width, height), as far as keys pressed
  // before the page takes them can scroll the window's drawing; drawn blank.
  std::vector<std::array<double, 4>> later_pages;
  bool night = false;  // pages in night colours
  // The start-up document wants a password (its file name, else empty): the
  // first frame is then the page's password prompt, with no page.
  std::string protected_name;
};
using FirstFrameDone = std::function<void(std::optional<FirstFrame>)>;

struct ShellConfig {
  AppState* state = nullptr;
  const Dispatcher* dispatcher = nullptr;
  // The set-up hook: once, on the main thread, right after the window exists.
  std::function<void(Window&)> on_window_created;
  // Once, on the main thread, when the window first gets its size, before it
  // is drawn: the page view's width in CSS pixels and device pixels per CSS
  // pixel. `done` is called once, from any thread, with the first frame or
  // with nothing.
  std::function<void(int view_width, int scale, FirstFrameDone done)> prepare_first_frame;
  // Already claimed as primary; served once the window exists. May be null.
  SingleInstance* instance = nullptr;
};

// Keeps the GL drivers out of this process; called first, while the process
// has one thread (it changes the environment for a moment). See window.cpp.
void keep_gl_drivers_out();

// Builds the shell context (exit_start_failed when the front end is missing),
// opens the display (exit_no_display when it cannot), creates the window and
// runs the event loop. Never returns.
[[noreturn]] void run_window(ShellConfig config);

}  // namespace vl::shell

namespace vl {
// The program: start-up, the window and its event loop. Never returns.
[[noreturn]] void run(int argc, char** argv);
}  // namespace vl
