// Calls commands in this process without a window: name and JSON in, reply
// out, waiting for a task command to finish. The calling thread plays the
// host's main thread. For tests and tools.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "app/dispatch/caller.hpp"
#include "app/dispatch/command_table.hpp"
#include "app/dispatch/dispatcher.hpp"

namespace vl {

// A window that remembers what the commands asked of it.
class RecordingWindow : public CallerWindow {
 public:
  void apply_theme(std::string_view theme) override { applied_theme = std::string(theme); }
  bool set_fullscreen(bool on) override { return fullscreen = on; }

  std::string applied_theme;
  bool fullscreen = false;
};

class InProcessCaller {
 public:
  InProcessCaller(AppState& state, const CommandTable& table);

  // Calls with a RecordingWindow (window()) as the caller.
  Reply call(std::string_view name, const Json& args = Json::object());
  // Calls with the body text as the host would receive it.
  Reply call_body(std::string_view name, std::string_view body);
  // Calls with the given caller (a null window: not a window).
  Reply call_as(const Caller& caller, std::string_view name, std::string_view body);

  RecordingWindow& window() { return *window_; }

  // A task that has not answered after this long gives a refusal "timed out"
  // (so a broken command fails a test instead of hanging it).
  std::chrono::seconds timeout{60};

 private:
  Dispatcher dispatcher_;
  std::shared_ptr<RecordingWindow> window_ = std::make_shared<RecordingWindow>();
};

}  // namespace vl
