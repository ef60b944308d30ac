// Page text, links, outline, destinations, search, and opening a link with
// the system's handler.
#include "app/commands/engine_ask.hpp"
#include "app/commands/engine_commands.hpp"
#include "app/dispatch/args.hpp"
#include "app/links/open_link.hpp"

namespace vl {

namespace {

// Only the form of the arguments is judged here: any page or document number that fits a u32 goes
// on to the engine, and an error that comes back becomes the reply. The lambda may capture by
// reference because the coroutine's frame keeps doc and page alive across the await.
Task<Reply> page_text(CommandCall call) {
  ArgReader args(call);
  std::uint32_t doc = args.u32("doc");
  std::uint32_t page = args.u32("page");
  if (args.failed()) co_return args.refusal();
  Result<PageText> text = co_await ask_engine<PageText>(
      call.app(), 1, [&](auto sender) { return request::PageText{doc, page, std::move(sender)}; });
  if (!text) co_return text.error();
  co_return to_json(*text);
}

Task<Reply> page_links(CommandCall call) {
  ArgReader args(call);
  std::uint32_t doc = args.u32("doc");
  std::uint32_t page = args.u32("page");
  if (args.failed()) co_return args.refusal();
  auto links = co_await ask_engine<std::vector<PageLink>>(
      call.app(), 1, [&](auto sender) { return request::PageLinks{doc, page, std::move(sender)}; });
  if (!links) co_return links.error();
  co_return to_json(*links);
}

Task<Reply> outline(CommandCall call) {
  ArgReader args(call);
  std::uint32_t doc = args.u32("doc");
  if (args.failed()) co_return args.refusal();
  auto nodes = co_await ask_engine<std::vector<OutlineNode>>(
      call.app(), 0, [&](auto sender) { return request::Outline{doc, std::move(sender)}; });
  if (!nodes) co_return nodes.error();
  co_return to_json(*nodes);
}

Task<Reply> dest_y(CommandCall call) {
  ArgReader args(call);
  std::uint32_t doc = args.u32("doc");
  std::uint32_t page = args.u32("page");
  double pdf_y = args.number("pdfY");
  if (args.failed()) co_return args.refusal();
  auto y = co_await ask_engine<std::optional<float>>(call.app(), 0, [&](auto sender) {
    // pdfY is read as a double but the request carries a float, so finer digits are lost: 16777217
    // is sent as 16777216.
    return request::DestY{doc, page, static_cast<float>(pdf_y), std::move(sender)};
  });
  if (!y) co_return y.error();
  // A failed request has already returned its error; an answer without a position is a success and
  // gives null, which is not the same as 0.
  co_return *y ? json_f32(**y) : Json(nullptr);
}

// A call with a `requestId` can be withdrawn by cancel_search (the search
// bar closing, another document shown): queued, it is dropped; under way,
// it stops between pages. Either answers "cancelled".
Task<Reply> search(CommandCall call) {
  ArgReader args(call);
  std::uint32_t doc = args.u32("doc");
  SearchQuery query = args.value("query", read_search_query);
  std::optional<std::uint64_t> id = args.opt_value("requestId", read_u64);
  if (args.failed()) co_return args.refusal();
  EngineClient& client = call.app().engine;
  // Without an id the search takes the plain ask_engine route, and cancel_search has nothing to
  // name it by. This branch returns on every path, so the query moved from here is not used again
  // below.
  if (!id) {
    auto result = co_await ask_engine<SearchResult>(call.app(), 1, [&](auto sender) {
      return request::Search{doc, std::move(query), std::move(sender)};
    });
    if (!result) co_return result.error();
    co_return to_json(*result);
  }
  // This route hands the client straight to begin_search instead of going through ask_engine, so a
  // missing engine is answered first.
  if (!client.engine) co_return CommandError{ErrorCode::internal, "the engine is not running"};
  auto receiver = begin_search(client, *id, doc, std::move(query));
  if (!receiver) co_return cancelled_error();
  Result<SearchResult> result = co_await *receiver;
  // Comes before the result is looked at, so a search that failed or was cancelled is finished
  // under its id just like one that succeeded.
  finish_search(client, *id);
  if (!result) co_return result.error();
  co_return to_json(*result);
}

Reply cancel_search_command(const CommandCall& call) {
  ArgReader args(call);
  std::uint64_t id = args.u64("requestId");
  if (args.failed()) return args.refusal();
  // The reply is null with or without an engine and does not say whether a search was withdrawn;
  // that shows in the reply of the search call itself.
  if (call.app().engine.engine) cancel_search(call.app().engine, id);
  return Json(nullptr);
}

Reply open_url(const CommandCall& call) {
  ArgReader args(call);
  std::string url = args.string("url");
  if (args.failed()) return args.refusal();
  std::optional<std::string> link = filter_link_uri(url);
  if (!link) return CommandError{ErrorCode::invalid_request, "only web and e-mail links"};
  // What is opened is the text the filter returned, not the argument as it came in.
  return Reply(open_link_with_system(*link));
}

}  // namespace

// The coroutines are added as tasks because they wait for the engine. The last two are plain
// functions that never await.
void register_viewing_commands(CommandTable& table) {
  table.add_task("page_text", page_text);
  table.add_task("page_links", page_links);
  table.add_task("outline", outline);
  table.add_task("dest_y", dest_y);
  table.add_task("search", search);
  table.add_main("cancel_search", cancel_search_command);
  table.add_main("open_url", open_url);
}

}  // namespace vl
