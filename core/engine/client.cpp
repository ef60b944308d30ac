#include "core/engine/client.hpp"

namespace vl {

std::optional<ReplyReceiver<RenderBitmap>> begin_render(EngineClient& client,
                                                        std::uint64_t request_id,
                                                        const RenderRequest& request,
                                                        RenderPriority priority) {
  std::lock_guard guard(client.renders_lock);
  auto& reg = client.renders;
  if (reg.cancelled.erase(request_id) != 0) return std::nullopt;
  auto [sender, receiver] = make_reply_slot<RenderBitmap>();
  const std::uint64_t ticket = push_request(*client.engine, static_cast<std::uint8_t>(priority),
                                            request::Render{request, std::move(sender)});
  reg.in_flight[request_id] = ticket;
  return std::move(receiver);
}

void finish_render(EngineClient& client, std::uint64_t request_id) {
  std::lock_guard guard(client.renders_lock);
  client.renders.in_flight.erase(request_id);
}

void cancel_render(EngineClient& client, std::uint64_t request_id) {
  // Declared before the lock so the withdrawn request, and with it its reply
  // sender, is dropped only after the registry lock is released: the
  // awaiting render may take that lock again as it resumes.
  std::optional<QueuedRequest> withdrawn;
  std::lock_guard guard(client.renders_lock);
  auto& reg = client.renders;
  if (auto found = reg.in_flight.find(request_id); found != reg.in_flight.end()) {
    const std::uint64_t ticket = found->second;
    reg.in_flight.erase(found);
    // A render the engine has taken already is told to stop, and answers.
    withdrawn = cancel_request(*client.engine, ticket);
    return;
  }
  if (!reg.cancelled.insert(request_id).second) return;
  reg.cancelled_order.push_back(request_id);
  if (reg.cancelled_order.size() > cancelled_ids_kept) {
    reg.cancelled.erase(reg.cancelled_order.front());
    reg.cancelled_order.pop_front();
  }
}

}  // namespace vl
