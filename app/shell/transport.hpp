// The page <-> native transport shared by the product window and the test
// host: routes of the page's requests, the embedded assets under the content
// security policy, the shell's own commands (open dialog, listen, unlisten,
// set title, the event long poll) and the event queue behind them. Nothing
// here knows GTK or sockets; each host supplies a ShellHost. The request
// pipeline both hosts hand their requests to is in pipeline.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"

namespace vl::shell {

// The product's page origin; the test host's is its http://127.0.0.1:<port>.
inline constexpr std::string_view app_scheme = "vellora";
inline constexpr std::string_view app_origin = "vellora://app";

// The page's policy; `connect_src` is the one origin commands may go to.
std::string content_security_policy(std::string_view connect_src);

// Bytes shared with their producer (the render cache's page images): a host
// writes them out as they are and lets go when the write is done.
using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

struct HttpReply {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // beyond the content type
  // When set, the body sent instead of `body`, without a copy.
  SharedBytes shared;

  std::string_view payload() const {
    if (shared) return {reinterpret_cast<const char*>(shared->data()), shared->size()};
    return body;
  }
};

HttpReply json_reply(const Json& value, int status = 200);
// The shell's own refusals travel as a JSON string (the page reads "internal").
HttpReply shell_rejection(std::string_view text);

enum class RouteKind { asset, ipc, shell, test, bad_method, not_found };
struct Route {
  RouteKind kind = RouteKind::not_found;
  std::string name;  // command name for ipc/shell/test, asset path for assets
};

// `path` is the request path without query or fragment. Commands are POSTs of
// a well-formed name; assets are GETs (HEAD too).
Route route_request(std::string_view method, std::string_view path);

// 200 with the decompressed asset and the policy header, or 404.
HttpReply asset_reply(std::string_view path, std::string_view csp);

// Answers a request exactly once, from any thread; the host marshals it.
using Responder = std::function<void(HttpReply)>;
// Whether the page that made a request has gone away (its connection
// closed), asked while the request waits; empty where a host cannot tell.
using Gone = std::function<bool()>;

// Listeners, queued events and waiting long polls. Thread-safe; responders
// are called outside the lock.
class EventHub {
 public:
  static constexpr std::size_t max_queued = 256;

  std::uint64_t listen(std::string event);
  void unlisten(std::uint64_t id);
  // Queued only when somebody listens to `event`; the waiting polls are
  // answered. A poll whose page has gone is released with [] and takes
  // nothing: with no poll of a live page waiting, the events stay queued for
  // the next one.
  void emit(std::string_view event, Json payload);
  // Answers at once when events wait; otherwise parks the poll. The returned
  // token ends the poll with [] through finish_poll (for the host's timeout).
  std::uint64_t poll(std::function<void(Json)> answer, Gone gone = {});
  void finish_poll(std::uint64_t token);
  // A page that went away: forget its listeners and events, release its polls.
  void reset();
  // Whether the page listens to `event` now.
  bool listens(std::string_view event) const;
  // How many polls of pages still there wait for an event.
  std::size_t parked() const;

 private:
  struct Poll {
    std::function<void(Json)> answer;
    Gone gone;
  };
  bool listened(std::string_view event) const;
  // Takes the polls whose page has gone out of the waiting ones.
  std::vector<Poll> take_gone_locked();

  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, std::string> listeners_;
  std::vector<Json> queue_;
  std::map<std::uint64_t, Poll> polls_;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct OpenDialogOptions {
  bool multiple = false;
  bool directory = false;
  std::vector<FileFilter> filters;
};

// What a host does for the shell commands. Called on the thread the host
// hands the request in on.
class ShellHost {
 public:
  virtual ~ShellHost() = default;
  virtual void set_title(const std::string& title) = 0;
  // Answers a list of paths, one path, or null when cancelled.
  virtual void open_dialog(const OpenDialogOptions& options, std::function<void(Json)> answer) = 0;
  // Runs `fn` once after `delay` (the long poll's timeout).
  virtual void after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  // The page reports whether it scrolled for a scroll key the host gave it;
  // answers {"keys", "painted"}: the scroll keys the host held back
  // meanwhile, for the page to take at once ([{"key", "shift"}], page key
  // names), and null or a number the page hands back through frame_painted
  // once the frame showing its view after these keys is painted. See the GTK
  // window.
  virtual Json scroll_key_taken(bool scrolled) { return Json{{"keys", Json::array()}, {"painted", nullptr}}; }
  // The page has painted the frame a scroll_key_taken answer asked about.
  virtual void frame_painted(std::uint64_t id) {}
  // Runs `fn` on the host's main thread. A host whose requests already
  // arrive there (the GTK window) runs it at once.
  virtual void on_main(std::function<void()> fn) { fn(); }
};

inline constexpr std::chrono::milliseconds poll_timeout{20000};

// One call of a shell command (or of a test host's test command), with its
// arguments already read as an object by the command layer's strict reader.
struct ShellCall {
  std::string name;
  Json args;
  ShellHost& host;
  EventHub& events;
  Responder respond;
  Gone gone = {};
};
using ShellCommand = std::function<void(const ShellCall&)>;

// Shell commands by exact name, as the application commands are in
// CommandTable. A command reads its arguments with ArgReader.
class ShellCommandTable {
 public:
  void add(std::string name, ShellCommand command);
  const ShellCommand* find(std::string_view name) const;

 private:
  std::map<std::string, ShellCommand, std::less<>> entries_;
};

// The shell commands the page may call: set_title, listen, unlisten,
// poll_events, open_dialog, scroll_key_taken, frame_painted. Every other
// name is refused.
const ShellCommandTable& shell_commands();

// Serves POST /shell/<name> with its JSON body text, from `table`.
void handle_shell_command(const std::string& name, std::string_view body, ShellHost& host, EventHub& events,
                          Responder respond, const ShellCommandTable& table = shell_commands(), Gone gone = {});

}  // namespace vl::shell
