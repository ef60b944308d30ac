/*
 * Turns the page's requests into replies and carries events back to it. route_request sorts a
 * method and path into a command or an asset; asset_reply serves the assets, and
 * handle_shell_command finds a shell command, parses its arguments and runs it. Events pass
 * through EventHub: the page listens for a name and then polls, and a poll is answered at once
 * from the queue or parked until emit has something for it. The hub's mutex guards listeners,
 * queue and parked polls, and answers are called only after it is released.
 */
#include "app/shell/transport.hpp"

#include "app/dispatch/args.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/assets/assets.hpp"

namespace vl::shell {

namespace {
// Answers to commands are never reused; the assets may be (the page's
// preload and its parser ask for the same files within one load).
const std::pair<std::string, std::string> no_store{"Cache-Control", "no-store"};
}  // namespace

// `connect_src` goes in as it stands, so it must be a plain source list: a ';' in it would end the
// directive and start another.
std::string content_security_policy(std::string_view connect_src) {
  std::string csp;
  csp += "default-src 'self'; ";
  csp += "script-src 'self'; ";
  csp += "style-src 'self' 'unsafe-inline'; ";
  csp += "img-src 'self' data: blob:; ";
  csp += "font-src 'self'; ";
  csp += "connect-src ";
  csp += connect_src;
  csp += "; ";
  csp += "object-src 'none'; ";
  csp += "base-uri 'none'; ";
  csp += "form-action 'none'; ";
  csp += "frame-src 'none'";
  return csp;
}

// Text that is not valid UTF-8, as a Linux file name may be, gets replacement characters; the
// library's default handling would throw instead.
HttpReply json_reply(const Json& value, int status) {
  return {status, "application/json", value.dump(-1, ' ', false, Json::error_handler_t::replace), {no_store}};
}

HttpReply shell_rejection(std::string_view text) { return json_reply(Json(std::string(text)), 400); }

namespace {

// One to 64 ASCII letters, digits or underscores. Slashes, dots and percent signs fail, so a
// nested or escaped path is no command name.
bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// The name is checked before the method: GET /ipc/a.b is not_found, GET /ipc/ab is bad_method. A
// path under no prefix, "/ipc" without its last slash included, counts as an asset and takes GET
// or HEAD only.
Route route_request(std::string_view method, std::string_view path) {
  struct Prefix {
    std::string_view text;
    RouteKind kind;
  };
  static constexpr Prefix prefixes[] = {
      {"/ipc/", RouteKind::ipc}, {"/shell/", RouteKind::shell}, {"/test/", RouteKind::test}};
  for (const auto& prefix : prefixes) {
    if (!path.starts_with(prefix.text)) continue;
    std::string_view name = path.substr(prefix.text.size());
    if (!valid_name(name)) return {RouteKind::not_found, {}};
    if (method != "POST") return {RouteKind::bad_method, {}};
    return {prefix.kind, std::string(name)};
  }
  if (method != "GET" && method != "HEAD") return {RouteKind::bad_method, {}};
  return {RouteKind::asset, std::string(path)};
}

HttpReply asset_reply(std::string_view path, std::string_view csp) {
  const assets::Asset* asset = assets::find_asset(path);
  if (!asset) return {404, "text/plain; charset=utf-8", "not found", {}};
  auto bytes = assets::decompress(*asset);
  if (!bytes) return {500, "text/plain; charset=utf-8", "damaged asset", {}};
  HttpReply reply{200, std::string(asset->content_type), std::move(*bytes), {}};
  // The policy goes on every asset that is served, whatever its type; the two error replies above
  // carry none.
  reply.headers.emplace_back("Content-Security-Policy", std::string(csp));
  return reply;
}

// Each call gets an id of its own, even for an event already listened to, and the event stays
// wanted until the last of its ids is removed. Poll tokens come from the same counter.
std::uint64_t EventHub::listen(std::string event) {
  std::lock_guard lock(mutex_);
  listeners_.emplace(++next_id_, std::move(event));
  return next_id_;
}

void EventHub::unlisten(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  listeners_.erase(id);
}

// Takes no lock itself: listens and emit call it with the mutex held.
bool EventHub::listened(std::string_view event) const {
  for (const auto& [id, name] : listeners_)
    if (name == event) return true;
  return false;
}

bool EventHub::listens(std::string_view event) const {
  std::lock_guard lock(mutex_);
  return listened(event);
}

// Counts without removing anything. A poll that came without a `gone` test counts as live.
std::size_t EventHub::parked() const {
  std::lock_guard lock(mutex_);
  std::size_t live = 0;
  for (const auto& [token, poll] : polls_)
    if (!poll.gone || !poll.gone()) ++live;
  return live;
}

// For callers that hold the mutex. The polls are handed back unanswered, so that the caller can
// answer them once it has let go.
std::vector<EventHub::Poll> EventHub::take_gone_locked() {
  std::vector<Poll> gone;
  for (auto it = polls_.begin(); it != polls_.end();) {
    if (it->second.gone && it->second.gone()) {
      gone.push_back(std::move(it->second));
      it = polls_.erase(it);
    } else {
      ++it;
    }
  }
  return gone;
}

// An event nobody listens to is dropped, not queued. Otherwise it joins the queue, and if a live
// poll is parked the whole queue goes out as one array, oldest first; if none is, the queue waits
// for the next poll.
void EventHub::emit(std::string_view event, Json payload) {
  std::map<std::uint64_t, Poll> waiting;
  std::vector<Poll> gone;
  Json batch;
  {
    std::lock_guard lock(mutex_);
    if (!listened(event)) return;
    Json item = Json::object();
    item["event"] = std::string(event);
    item["payload"] = std::move(payload);
    // A flood of drag-over events must not grow without end; the oldest go.
    if (queue_.size() >= max_queued) queue_.erase(queue_.begin());
    queue_.push_back(std::move(item));
    // A poll a closed page left behind would take the batch to nobody.
    gone = take_gone_locked();
    if (!polls_.empty()) {
      batch = Json::array();
      for (auto& queued : queue_) batch.push_back(std::move(queued));
      queue_.clear();
      // Every other parked poll gets the batch: a page that reloaded where
      // the host cannot tell may have left one, and the live page must not
      // miss it.
      waiting.swap(polls_);
    }
  }
  // Polls whose page is gone still get an answer, an empty array, so that no request is left open.
  // With the lock released, an answer may lead back into the hub.
  for (auto& poll : gone) poll.answer(Json::array());
  for (auto& [token, poll] : waiting) poll.answer(batch);
}

// Returns the token of a parked poll, or 0 when queued events were waiting; in that case `answer`
// has already run by the time this returns.
std::uint64_t EventHub::poll(std::function<void(Json)> answer, Gone gone) {
  Json batch = Json::array();
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) {
      polls_.emplace(++next_id_, Poll{std::move(answer), std::move(gone)});
      return next_id_;
    }
    for (auto& queued : queue_) batch.push_back(std::move(queued));
    queue_.clear();
  }
  answer(std::move(batch));
  return 0;
}

void EventHub::finish_poll(std::uint64_t token) {
  std::function<void(Json)> answer;
  {
    std::lock_guard lock(mutex_);
    auto it = polls_.find(token);
    // emit or reset may have answered this poll already. Whoever takes it out of the map under the
    // lock answers it, so it is answered once.
    if (it == polls_.end()) return;
    answer = std::move(it->second.answer);
    polls_.erase(it);
  }
  answer(Json::array());
}

// Ends all listening and drops queued events, while parked polls get an empty array. The id
// counter runs on, so a late timer or unlisten from before cannot hit a newer entry.
void EventHub::reset() {
  std::map<std::uint64_t, Poll> waiting;
  {
    std::lock_guard lock(mutex_);
    listeners_.clear();
    queue_.clear();
    waiting.swap(polls_);
  }
  for (auto& [token, poll] : waiting) poll.answer(Json::array());
}

// Adding a name again replaces the command it had.
void ShellCommandTable::add(std::string name, ShellCommand command) {
  entries_.insert_or_assign(std::move(name), std::move(command));
}

const ShellCommand* ShellCommandTable::find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

namespace {

void refuse(const ShellCall& call, const ArgReader& args) { call.respond(shell_rejection(args.error())); }

std::expected<FileFilter, std::string> read_filter(const Json& json) {
  RecordReader r(json);
  FileFilter filter{r.string("name"), r.strings("extensions")};
  // The reader remembers a failed read, so one check after both fields is enough.
  if (r.failed()) return std::unexpected(r.error());
  return filter;
}

// The first bad filter fails the whole list; an empty array is valid and gives no filters.
std::expected<std::vector<FileFilter>, std::string> read_filters(const Json& json) {
  if (!json.is_array()) return std::unexpected(invalid_type_text(json, "a sequence"));
  std::vector<FileFilter> filters;
  for (const Json& item : json) {
    auto filter = read_filter(item);
    if (!filter) return std::unexpected(filter.error());
    filters.push_back(std::move(*filter));
  }
  return filters;
}

// Commands with arguments read them all, check once for failure, and only then act, so a malformed
// call changes nothing in the host or the hub.
void set_title(const ShellCall& call) {
  ArgReader args(call.name, call.args);
  std::string title = args.string("title");
  if (args.failed()) return refuse(call, args);
  call.host.set_title(title);
  call.respond(json_reply(nullptr));
}

void listen(const ShellCall& call) {
  ArgReader args(call.name, call.args);
  std::string event = args.string("event");
  if (args.failed()) return refuse(call, args);
  call.respond(json_reply(Json{{"id", call.events.listen(std::move(event))}}));
}

void unlisten(const ShellCall& call) {
  ArgReader args(call.name, call.args);
  std::uint64_t id = args.u64("id");
  if (args.failed()) return refuse(call, args);
  call.events.unlisten(id);
  call.respond(json_reply(nullptr));
}

void scroll_key_taken(const ShellCall& call) {
  ArgReader args(call.name, call.args);
  bool scrolled = args.value("scrolled", read_bool);
  if (args.failed()) return refuse(call, args);
  call.respond(json_reply(call.host.scroll_key_taken(scrolled)));
}

void frame_painted(const ShellCall& call) {
  ArgReader args(call.name, call.args);
  std::uint64_t id = args.u64("id");
  if (args.failed()) return refuse(call, args);
  call.host.frame_painted(id);
  call.respond(json_reply(nullptr));
}

void poll_events(const ShellCall& call) {
  EventHub& events = call.events;
  std::uint64_t token =
      events.poll([respond = call.respond](Json batch) { respond(json_reply(batch)); }, call.gone);
  // Token 0 needs no timer. Otherwise a poll still parked after poll_timeout is ended with an
  // empty batch, and one answered earlier is simply not found. The timer holds the hub by
  // reference, so the hub must outlive it.
  if (token != 0) call.host.after(poll_timeout, [&events, token] { events.finish_poll(token); });
}

void open_dialog(const ShellCall& call) {
  ArgReader args(call.name, call.args);
  OpenDialogOptions options;
  options.multiple = args.opt_value("multiple", read_bool).value_or(false);
  options.directory = args.opt_value("directory", read_bool).value_or(false);
  options.filters = args.opt_value("filters", read_filters).value_or(std::vector<FileFilter>{});
  if (args.failed()) return refuse(call, args);
  // `directory` is read so that asking for folders is refused outright; ignored, it would bring up
  // a file dialog.
  if (options.directory) return call.respond(shell_rejection("shell command open_dialog: folders are not offered"));
  // The responder is copied into the callback because the answer may come after `call` is gone.
  call.host.open_dialog(options, [respond = call.respond](Json answer) { respond(json_reply(answer)); });
}

}  // namespace

// Built once, on the first call, and shared by later ones.
const ShellCommandTable& shell_commands() {
  static const ShellCommandTable table = [] {
    ShellCommandTable t;
    t.add("set_title", set_title);
    t.add("listen", listen);
    t.add("unlisten", unlisten);
    t.add("poll_events", poll_events);
    t.add("open_dialog", open_dialog);
    t.add("scroll_key_taken", scroll_key_taken);
    t.add("frame_painted", frame_painted);
    return t;
  }();
  return table;
}

// An unknown name or unreadable arguments are answered here, without running a command. The
// ShellCall lasts only until the command returns, so one that answers later must keep its own copy
// of the responder, as poll_events and open_dialog do.
void handle_shell_command(const std::string& name, std::string_view body, ShellHost& host, EventHub& events,
                          Responder respond, const ShellCommandTable& table, Gone gone) {
  const ShellCommand* command = table.find(name);
  if (!command) return respond(shell_rejection("shell command " + name + " not allowed"));
  auto args = read_call_arguments(name, body);
  if (!args) return respond(shell_rejection(args.error()));
  (*command)(ShellCall{name, std::move(*args), host, events, std::move(respond), std::move(gone)});
}

}  // namespace vl::shell
