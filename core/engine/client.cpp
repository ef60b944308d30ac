/*
 * Queues render and search requests for the engine and lets a caller withdraw them by its own ids.
 * Both kinds run through the same three templates and helpers, under one lock but each with its
 * own registry, so a render and a search may carry the same id. The ticket that the begin step
 * files under the id is what a cancel needs to reach the queue; the finish step removes it.
 */
#include "core/engine/client.hpp"

namespace vl {

namespace {

template <class T, class Request>
std::optional<ReplyReceiver<T>> begin(EngineClient& client, RenderRegistry& reg,
                                      std::uint64_t request_id, std::uint8_t priority,
                                      Request make) {
  // Held across both the push and the record of the ticket: a cancel running between them would
  // find no ticket and take a queued request for one yet to arrive.
  std::lock_guard guard(client.renders_lock);
  // Erasing uses up the remembered cancel, so it turns away one request; nothing has been queued
  // or built by then.
  if (reg.cancelled.erase(request_id) != 0) return std::nullopt;
  auto [sender, receiver] = make_reply_slot<T>();
  const std::uint64_t ticket = push_request(*client.engine, priority, make(std::move(sender)));
  reg.in_flight[request_id] = ticket;
  return std::move(receiver);
}

// After a cancel has removed the entry, the erase finds nothing and does no harm.
void finish(EngineClient& client, RenderRegistry& reg, std::uint64_t request_id) {
  std::lock_guard guard(client.renders_lock);
  reg.in_flight.erase(request_id);
}

void cancel(EngineClient& client, RenderRegistry& reg, std::uint64_t request_id) {
  // Declared before the lock so the withdrawn request, and with it its reply
  // sender, is dropped only after the registry lock is released: the
  // awaiting request may take that lock again as it resumes.
  std::optional<QueuedRequest> withdrawn;
  std::lock_guard guard(client.renders_lock);
  if (auto found = reg.in_flight.find(request_id); found != reg.in_flight.end()) {
    const std::uint64_t ticket = found->second;
    reg.in_flight.erase(found);
    // A request the engine has taken already is told to stop, and answers.
    withdrawn = cancel_request(*client.engine, ticket);
    return;
  }
  // A repeated cancel stops here, so it adds no second entry to the order list.
  if (!reg.cancelled.insert(request_id).second) return;
  reg.cancelled_order.push_back(request_id);
  // The 1025th entry pushes out the oldest id; a request arriving later under that id is queued as
  // usual.
  if (reg.cancelled_order.size() > cancelled_ids_kept) {
    reg.cancelled.erase(reg.cancelled_order.front());
    reg.cancelled_order.pop_front();
  }
}

}  // namespace

std::optional<ReplyReceiver<RenderBitmap>> begin_render(EngineClient& client,
                                                        std::uint64_t request_id,
                                                        const RenderRequest& request,
                                                        RenderPriority priority) {
  return begin<RenderBitmap>(client, client.renders, request_id, static_cast<std::uint8_t>(priority),
                             [&](ReplySender<RenderBitmap> sender) {
                               return request::Render{request, std::move(sender)};
                             });
}

void finish_render(EngineClient& client, std::uint64_t request_id) {
  finish(client, client.renders, request_id);
}

void cancel_render(EngineClient& client, std::uint64_t request_id) {
  cancel(client, client.renders, request_id);
}

std::optional<ReplyReceiver<SearchResult>> begin_search(EngineClient& client,
                                                        std::uint64_t request_id,
                                                        std::uint32_t doc, SearchQuery query) {
  return begin<SearchResult>(client, client.searches, request_id, 1,
                             [&](ReplySender<SearchResult> sender) {
                               // Capturing by reference holds because begin calls this before it
                               // returns; a search refused there leaves the query unmoved.
                               return request::Search{doc, std::move(query), std::move(sender)};
                             });
}

void finish_search(EngineClient& client, std::uint64_t request_id) {
  finish(client, client.searches, request_id);
}

void cancel_search(EngineClient& client, std::uint64_t request_id) {
  cancel(client, client.searches, request_id);
}

}  // namespace vl
