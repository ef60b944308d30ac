// Hands command calls to their commands. The host delivers each call as
// (name, JSON body, caller, completion); the dispatcher parses and checks the
// body, runs a main command at once on the calling thread, or starts a task
// command on the task executor and returns at once. It keeps no handle of a
// task: a started command always runs to its end.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "app/dispatch/command_table.hpp"

namespace vl {

// Receives the reply exactly once: before dispatch returns for a main
// command and for every refusal, later and on a task-executor thread for a
// task command (a GTK host marshals it back to its main thread).
using Completion = std::move_only_function<void(Reply)>;

class Dispatcher {
 public:
  Dispatcher(AppState& state, const CommandTable& table) : state_(state), table_(table) {}

  // False when no command has this name: the call is not taken, `done` is
  // not called, and the host refuses with not_found_text.
  bool dispatch(std::string_view name, std::string_view body, Caller caller, Completion done) const;

 private:
  AppState& state_;
  const CommandTable& table_;
};

// The argument object of a call read strictly from its body (an empty body
// stands for no arguments), or the refusal text. Shared by the application
// commands and the shell's own.
std::expected<Json, std::string> read_call_arguments(std::string_view name, std::string_view body);

// The command layer's own refusal texts.
std::string not_found_text(std::string_view name);
std::string not_a_window_text(std::string_view name);

}  // namespace vl
