// The table of application commands: each command's name, where it runs and
// its function. Groups of commands register themselves with
// `void register_<group>_commands(CommandTable&)` (app/commands/).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch/caller.hpp"
#include "app/dispatch/reply.hpp"
#include "core/base/json.hpp"
#include "core/runtime/task.hpp"

namespace vl {

struct AppState;

// One call as a command receives it.
struct CommandCall {
  std::string name;
  Json args = Json::object();  // always an object
  Caller caller;
  AppState* state = nullptr;  // never null once dispatched; lives for the whole run

  AppState& app() const { return *state; }
};

// Runs to completion on the calling (main) thread before the dispatcher returns.
using MainCommand = std::function<Reply(const CommandCall&)>;
// Runs as a task on the task executor. The call is moved into the task. A
// coroutine lambda registered here must capture nothing (its captures would
// die before the task runs): register a plain function.
using TaskCommand = std::function<Task<Reply>(CommandCall)>;

enum class Runs { main, task };

struct CommandEntry {
  std::string name;
  Runs runs = Runs::main;
  bool takes_window = false;
  MainCommand main;
  TaskCommand task;
};

class CommandTable {
 public:
  void add_main(std::string name, MainCommand command, bool takes_window = false);
  void add_task(std::string name, TaskCommand command, bool takes_window = false);
  // Exact, case-sensitive match; no prefix matches.
  const CommandEntry* find(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  void add(CommandEntry entry);
  std::map<std::string, CommandEntry, std::less<>> entries_;
};

}  // namespace vl
