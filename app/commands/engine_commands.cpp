// Opening, properties, rendering with its cancellation, closing, the start-up
// document and the timing marks of the front end.
#include "app/commands/engine_commands.hpp"

#include "app/commands/engine_ask.hpp"
#include "app/dispatch/args.hpp"
#include "app/state/app_state.hpp"
#include "core/engine/utf.hpp"

namespace vl {

namespace {

Task<Reply> open_document(CommandCall call) {
  ArgReader args(call);
  std::string path = args.string("path");
  std::optional<std::string> password = args.opt_string("password");
  if (args.failed()) co_return args.refusal();
  if (utf::trim_white(utf::decode_utf8_lossy(path)).empty())
    co_return CommandError{ErrorCode::invalid_request, "empty path"};
  // The text the page has may stand for a name that is not text.
  std::string native = call.app().paths.lock()->resolve(path).native();
  Result<DocInfo> info = co_await ask_engine<DocInfo>(call.app(), 0, [&](auto sender) {
    return request::Open{native, std::move(password), std::move(sender)};
  });
  if (!info) co_return info.error();
  call.app().paths.lock()->remember_opened(native);
  co_return to_json(*info);
}

Task<Reply> properties(CommandCall call) {
  ArgReader args(call);
  std::uint32_t doc = args.u32("doc");
  if (args.failed()) co_return args.refusal();
  Result<DocProperties> props = co_await ask_engine<DocProperties>(
      call.app(), 0, [&](auto sender) { return request::Properties{doc, std::move(sender)}; });
  if (!props) co_return props.error();
  co_return to_json(*props);
}

Task<Reply> render_page(CommandCall call) {
  ArgReader args(call);
  std::uint64_t id = args.u64("requestId");
  RenderRequest request = args.value("request", read_render_request);
  std::string priority = args.choice("priority", {"visible", "near", "background"});
  if (args.failed()) co_return args.refusal();
  const RenderPriority queue_priority = priority == "visible" ? RenderPriority::visible
                                        : priority == "near"  ? RenderPriority::near
                                                              : RenderPriority::background;
  EngineClient& client = call.app().engine;
  if (!client.engine) co_return CommandError{ErrorCode::internal, "the engine is not running"};
  auto receiver = begin_render(client, id, request, queue_priority);
  if (!receiver) co_return cancelled_error();
  {
    auto first = call.app().first_page_render.lock();
    if (*first && (*first)->request == request && !(*first)->page_id) (*first)->page_id = id;
  }
  Result<RenderBitmap> image = co_await *receiver;
  finish_render(client, id);
  if (!image) co_return image.error();
  co_return Reply::bytes(*image);
}

Reply cancel_render_command(const CommandCall& call) {
  ArgReader args(call);
  std::uint64_t id = args.u64("requestId");
  if (args.failed()) return args.refusal();
  if (!call.app().engine.engine) return Json(nullptr);
  cancel_render(call.app().engine, id);
  // The page no longer wants the first page the window is still drawing
  // for it (see AppState::first_page_render).
  std::optional<std::uint64_t> window_render;
  {
    auto first = call.app().first_page_render.lock();
    if (*first && (*first)->page_id == id) window_render = std::exchange(*first, std::nullopt)->ticket;
  }
  // Dropped outside the lock: the reply of a withdrawn request reads "cancelled".
  if (window_render) std::optional<QueuedRequest> withdrawn = cancel_request(*call.app().engine.engine, *window_render);
  return Json(nullptr);
}

Reply close_document(const CommandCall& call) {
  ArgReader args(call);
  std::uint32_t doc = args.u32("doc");
  if (args.failed()) return args.refusal();
  if (call.app().engine.engine) push_request(*call.app().engine.engine, 0, request::Close{doc});
  return Json(nullptr);
}

Task<Reply> startup_document(CommandCall call) {
  Watch<StartupState> slot = call.app().startup;
  std::optional<StartupState> state = co_await slot.wait_until(startup_settled);
  if (!state) co_return CommandError{ErrorCode::internal, "start-up channel closed"};
  if (auto* document = std::get_if<StartupDocument>(&*state)) {
    auto registry = call.app().paths.lock();
    registry->remember_opened(registry->resolve(document->path));
    Json reply = to_json(*document);
    if (const auto& stamp = call.app().startup_stamp) reply["stamp"] = to_json(*stamp);
    co_return reply;
  }
  if (auto* error = std::get_if<CommandError>(&*state)) co_return *error;
  co_return Json(nullptr);
}

bool is_log_trigger(const std::string& name) {
  return name == "first_paint" || name == "empty_state_shown" || name == "error_shown";
}

// The page takes input from its first screen on, or from a password prompt
// that comes before any (a protected start-up document), or from the moment
// it has laid out a document and asks for its first image: a first page that
// takes seconds to draw (or never draws) must not hold the keys and the
// toolbar back.
bool page_takes_input(const std::string& name) {
  return is_log_trigger(name) || name == "password_prompt_shown" || name == "render_requested";
}

Reply report_mark(const CommandCall& call) {
  ArgReader args(call);
  std::string name = args.string("name");
  if (args.failed()) return args.refusal();
  const std::string cleaned = clean_mark_name(name);
  if (call.app().engine.engine) timing_mark(*call.app().engine.engine, "ui_" + cleaned);
  if (page_takes_input(cleaned) && call.caller.window) call.caller.window->page_shown(cleaned != "render_requested");
  if (is_log_trigger(cleaned)) write_timing_log(call.app());
  return Json(nullptr);
}

}  // namespace

Json to_json(const VersionStamp& stamp) {
  Json out = Json::object();
  out["modified_ms"] = stamp.modified_ms;
  out["size"] = stamp.size;
  return out;
}

std::string clean_mark_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (out.size() == 40) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')
      out += c;
  }
  return out;
}

void register_engine_commands(CommandTable& table) {
  table.add_task("open_document", open_document);
  table.add_task("properties", properties);
  table.add_task("render_page", render_page);
  table.add_main("cancel_render", cancel_render_command);
  table.add_main("close_document", close_document);
  table.add_task("startup_document", startup_document);
  table.add_main("report_mark", report_mark);
}

}  // namespace vl
