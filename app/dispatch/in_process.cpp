/*
 * Makes the dispatcher's completion a blocking call: call writes its arguments as JSON text,
 * call_body adds the recording window, and call_as dispatches and waits for the stored reply.
 */
#include "app/dispatch/in_process.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>

namespace vl {

InProcessCaller::InProcessCaller(AppState& state, const CommandTable& table) : dispatcher_(state, table) {}

Reply InProcessCaller::call(std::string_view name, const Json& args) {
  return call_body(name, json_text(args));
}

Reply InProcessCaller::call_body(std::string_view name, std::string_view body) {
  return call_as(Caller{window_}, name, body);
}

Reply InProcessCaller::call_as(const Caller& caller, std::string_view name, std::string_view body) {
  // Shared with the completion, which may come after a time-out.
  struct Pending {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Reply> reply;
  };
  auto pending = std::make_shared<Pending>();
  // A main command or a refusal runs this lambda inside dispatch, on the calling thread, so the
  // mutex must not be held here yet.
  bool taken = dispatcher_.dispatch(name, body, caller, [pending](Reply reply) {
    std::lock_guard lock(pending->mutex);
    pending->reply.emplace(std::move(reply));
    pending->done.notify_all();
  });
  if (!taken) return Reply::refusal(not_found_text(name));
  std::unique_lock lock(pending->mutex);
  // The condition is tested before sleeping, so a reply stored during dispatch returns without a
  // wait.
  if (!pending->done.wait_for(lock, timeout, [&] { return pending->reply.has_value(); }))
    return Reply::refusal("command " + std::string(name) + " timed out");
  return std::move(*pending->reply);
}

}  // namespace vl
