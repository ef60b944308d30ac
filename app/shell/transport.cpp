#include "app/shell/transport.hpp"

#include "tools/embed/assets.hpp"

namespace vl::shell {

namespace {
// Answers to commands are never reused; the assets may be (the page's
// preload and its parser ask for the same files within one load).
const std::pair<std::string, std::string> no_store{"Cache-Control", "no-store"};
}  // namespace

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

HttpReply json_reply(const Json& value, int status) {
  return {status, "application/json", value.dump(-1, ' ', false, Json::error_handler_t::replace), {no_store}};
}

HttpReply shell_rejection(std::string_view text) { return json_reply(Json(std::string(text)), 400); }

namespace {

bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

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
  reply.headers.emplace_back("Content-Security-Policy", std::string(csp));
  return reply;
}

std::uint64_t EventHub::listen(std::string event) {
  std::lock_guard lock(mutex_);
  listeners_.emplace(++next_id_, std::move(event));
  return next_id_;
}

void EventHub::unlisten(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  listeners_.erase(id);
}

bool EventHub::listened(std::string_view event) const {
  for (const auto& [id, name] : listeners_)
    if (name == event) return true;
  return false;
}

void EventHub::emit(std::string_view event, Json payload) {
  std::map<std::uint64_t, std::function<void(Json)>> waiting;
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
    if (polls_.empty()) return;
    batch = Json::array();
    for (auto& queued : queue_) batch.push_back(std::move(queued));
    queue_.clear();
    // Every parked poll gets the batch: a page that reloaded may have left one
    // behind whose answer nobody reads, and the live page must not miss it.
    waiting.swap(polls_);
  }
  for (auto& [token, answer] : waiting) answer(batch);
}

std::uint64_t EventHub::poll(std::function<void(Json)> answer) {
  Json batch = Json::array();
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) {
      polls_.emplace(++next_id_, std::move(answer));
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
    if (it == polls_.end()) return;
    answer = std::move(it->second);
    polls_.erase(it);
  }
  answer(Json::array());
}

void EventHub::reset() {
  std::map<std::uint64_t, std::function<void(Json)>> waiting;
  {
    std::lock_guard lock(mutex_);
    listeners_.clear();
    queue_.clear();
    waiting.swap(polls_);
  }
  for (auto& [token, answer] : waiting) answer(Json::array());
}

std::optional<Json> parse_arguments(std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return Json::object();
  Json value = Json::parse(body, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

namespace {

std::optional<OpenDialogOptions> read_dialog_options(const Json& args) {
  OpenDialogOptions options;
  if (args.contains("multiple")) {
    if (!args["multiple"].is_boolean()) return std::nullopt;
    options.multiple = args["multiple"].get<bool>();
  }
  if (args.contains("directory")) {
    if (!args["directory"].is_boolean()) return std::nullopt;
    options.directory = args["directory"].get<bool>();
  }
  if (args.contains("filters")) {
    const Json& filters = args["filters"];
    if (!filters.is_array()) return std::nullopt;
    for (const Json& f : filters) {
      if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("extensions") ||
          !f["extensions"].is_array())
        return std::nullopt;
      FileFilter filter{f["name"].get<std::string>(), {}};
      for (const Json& ext : f["extensions"]) {
        if (!ext.is_string()) return std::nullopt;
        filter.extensions.push_back(ext.get<std::string>());
      }
      options.filters.push_back(std::move(filter));
    }
  }
  return options;
}

}  // namespace

void handle_shell_command(const std::string& name, std::string_view body, ShellHost& host, EventHub& events,
                          Responder respond) {
  auto args = parse_arguments(body);
  if (!args) return respond(shell_rejection("shell command " + name + ": the arguments are not a JSON object"));

  if (name == "set_title") {
    if (!args->contains("title") || !(*args)["title"].is_string())
      return respond(shell_rejection("invalid args `title` for shell command set_title"));
    host.set_title((*args)["title"].get<std::string>());
    return respond(json_reply(nullptr));
  }
  if (name == "listen") {
    if (!args->contains("event") || !(*args)["event"].is_string())
      return respond(shell_rejection("invalid args `event` for shell command listen"));
    std::uint64_t id = events.listen((*args)["event"].get<std::string>());
    return respond(json_reply(Json{{"id", id}}));
  }
  if (name == "unlisten") {
    if (!args->contains("id") || !(*args)["id"].is_number_unsigned())
      return respond(shell_rejection("invalid args `id` for shell command unlisten"));
    events.unlisten((*args)["id"].get<std::uint64_t>());
    return respond(json_reply(nullptr));
  }
  if (name == "poll_events") {
    std::uint64_t token = events.poll([respond](Json batch) { respond(json_reply(batch)); });
    if (token != 0) host.after(poll_timeout, [&events, token] { events.finish_poll(token); });
    return;
  }
  if (name == "open_dialog") {
    auto options = read_dialog_options(*args);
    if (!options) return respond(shell_rejection("invalid args for shell command open_dialog"));
    if (options->directory) return respond(shell_rejection("shell command open_dialog: folders are not offered"));
    host.open_dialog(*options, [respond](Json answer) { respond(json_reply(answer)); });
    return;
  }
  respond(shell_rejection("shell command " + name + " not allowed"));
}

HttpReply command_success(const Json& value) { return json_reply(value); }

HttpReply command_bytes(std::string bytes) { return {200, "application/octet-stream", std::move(bytes), {no_store}}; }

HttpReply command_rejection(const Json& rejection) { return json_reply(rejection, 400); }

}  // namespace vl::shell
