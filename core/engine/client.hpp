// The commands' handle of the engine: the shared queue plus the bookkeeping
// that lets cancel_render (and cancel_search) find a request in the queue,
// or remember its id when the cancel overtakes the request.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "core/engine/shared.hpp"

namespace vl {

struct RenderRegistry {
  std::unordered_map<std::uint64_t, std::uint64_t> in_flight;  // request id -> ticket
  std::unordered_set<std::uint64_t> cancelled;
  std::deque<std::uint64_t> cancelled_order;  // oldest first, at most 1024
};

inline constexpr std::size_t cancelled_ids_kept = 1024;

enum class RenderPriority : std::uint8_t { visible = 0, near = 1, background = 2 };

struct EngineClient {
  EngineClient() = default;
  explicit EngineClient(std::shared_ptr<EngineShared> shared) : engine(std::move(shared)) {}
  std::shared_ptr<EngineShared> engine;
  std::mutex renders_lock;  // renders and searches
  RenderRegistry renders;
  // The search bar's calls, by the bar's own ids (a run withdraws its call
  // when the bar closes or another document is shown).
  RenderRegistry searches;
};

// Pushes the render unless its id was cancelled before it arrived (then none:
// the caller answers "cancelled"). The push and the record of its ticket
// happen under the registry lock.
std::optional<ReplyReceiver<RenderBitmap>> begin_render(EngineClient& client,
                                                        std::uint64_t request_id,
                                                        const RenderRequest& request,
                                                        RenderPriority priority);
// Forgets the id once its reply has arrived.
void finish_render(EngineClient& client, std::uint64_t request_id);
// Withdraws a queued render, or remembers an id that has not arrived yet.
void cancel_render(EngineClient& client, std::uint64_t request_id);

// The same for a search call (priority 1); a search the engine serves stops
// between pages, or inside a page's text, and answers "cancelled".
std::optional<ReplyReceiver<SearchResult>> begin_search(EngineClient& client,
                                                        std::uint64_t request_id,
                                                        std::uint32_t doc, SearchQuery query);
void finish_search(EngineClient& client, std::uint64_t request_id);
void cancel_search(EngineClient& client, std::uint64_t request_id);

}  // namespace vl
