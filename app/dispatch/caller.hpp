// Who made a command call: the window the call came from, as the host (the
// GTK shell or the test host) presents it to the commands. The command layer
// knows no toolkit; each host implements CallerWindow.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vl {

// A host's answer to a dialog: the chosen path, or nothing when the user
// closed the dialog without choosing.
using DialogAnswer = std::move_only_function<void(std::optional<std::string>)>;

struct SaveDialogRequest {
  std::string filter_name;              // "PDF document"
  std::vector<std::string> extensions;  // {"pdf"}
  std::string initial_name;             // already cleaned
  std::optional<std::string> start_folder;
};

class CallerWindow {
 public:
  virtual ~CallerWindow() = default;

  // Any thread (save_settings runs as a task): the host applies it on its
  // main thread. Sets the window's theme ("dark", "light", anything else:
  // follow the system) and the background of the window and its web view;
  // failures are ignored. See theme_background in app/state/settings.hpp.
  virtual void apply_theme(std::string_view theme) {}

  // Any thread: the page takes input. It shows a document laid out (the
  // first page's image on its way, for as long as that page takes to draw),
  // or a screen that is whole: the first page drawn, the start card, an
  // error card or a password prompt (`whole`). The host hands it the keys it
  // held, and stops showing what stood in for it once the page shows as much.
  virtual void page_shown(bool whole) {}

  // Main thread only (the synchronous commands run there).
  // Asks for full screen on or off, then answers the state the window reports
  // (`on` when it cannot say).
  virtual bool set_fullscreen(bool on) { return on; }

  // Any thread: the host shows the dialog from its main thread and calls
  // `answer` exactly once, from any thread. Dropping `answer` unanswered is
  // allowed only when the dialog could not be shown at all.
  virtual void show_save_dialog(SaveDialogRequest request, DialogAnswer answer) { answer(std::nullopt); }
  virtual void show_folder_dialog(std::optional<std::string> start_folder, DialogAnswer answer) {
    answer(std::nullopt);
  }
};

struct Caller {
  // Null when the call came from a web view that is not a window of its own;
  // commands that take the window are then refused before they run.
  std::shared_ptr<CallerWindow> window;
};

}  // namespace vl
