/*
 * Carries a call from its name and body text to one reply. dispatch looks up the entry, checks the
 * window, reads the arguments, then calls a main command in place or spawns run_task_command for a
 * task. An exception from either kind becomes an internal error, so the completion still gets a
 * reply.
 */
#include "app/dispatch/dispatcher.hpp"

#include "app/dispatch/args.hpp"

#include <exception>

namespace vl {

std::string not_found_text(std::string_view name) {
  return "command " + std::string(name) + " not found";
}

std::string not_a_window_text(std::string_view name) {
  return "command " + std::string(name) + " must be called from a window";
}

namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::expected<Json, std::string> read_call_arguments(std::string_view name, std::string_view body) {
  std::size_t start = 0;
  while (start < body.size() && is_json_space(body[start])) ++start;
  // A body of nothing but JSON spaces counts as no arguments, while the text `null` parses but is
  // refused below because it is not an object.
  if (start == body.size()) return Json::object();
  auto parsed = parse_json_strict(body);
  std::string prefix = "invalid args for command `" + std::string(name) + "`: ";
  if (!parsed) return std::unexpected(prefix + parsed.error());
  if (!parsed->is_object()) return std::unexpected(prefix + invalid_type_text(*parsed, "a map"));
  return std::move(*parsed);
}

namespace {

CommandError error_from_exception(std::exception_ptr error) {
  return {ErrorCode::internal, detail::exception_text(error)};
}

// Takes everything by value: the coroutine outlives dispatch, and its frame must keep the command
// alive until the awaited task ends.
Task<void> run_task_command(TaskCommand command, CommandCall call, Completion done) {
  Reply reply;
  try {
    reply = co_await command(std::move(call));
  } catch (...) {
    reply = error_from_exception(std::current_exception());
  }
  // Outside the try, so that an exception thrown by done is not mistaken for a failed command and
  // answered a second time.
  done(std::move(reply));
}

}  // namespace


bool Dispatcher::dispatch(std::string_view name, std::string_view body, Caller caller, Completion done) const {
  const CommandEntry* entry = table_.find(name);
  if (!entry) return false;
  // Checked before the body is read, so a call with both faults gets the window refusal.
  if (entry->takes_window && !caller.window) {
    done(Reply::refusal(not_a_window_text(name)));
    return true;
  }
  auto args = read_call_arguments(name, body);
  if (!args) {
    done(Reply::refusal(std::move(args.error())));
    return true;
  }
  CommandCall call{std::string(name), std::move(*args), std::move(caller), &state_};
  if (entry->runs == Runs::main) {
    Reply reply;
    try {
      reply = entry->main(call);
    } catch (...) {
      reply = error_from_exception(std::current_exception());
    }
    done(std::move(reply));
    return true;
  }
  spawn(run_task_command(entry->task, std::move(call), std::move(done)));
  return true;
}

}  // namespace vl
