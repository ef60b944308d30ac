// What the engine thread shares with every other thread: the prioritised
// request queue, the ticket counter, the wake counter and the timing marks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "core/engine/records.hpp"
#include "core/engine/requests.hpp"

namespace vl {

struct QueuedRequest {
  EngineRequest request;
  std::uint64_t ticket = 0;
  std::uint8_t priority = 0;
};

struct EngineShared {
  explicit EngineShared(std::chrono::steady_clock::time_point start_instant)
      : start(start_instant) {}
  EngineShared(const EngineShared&) = delete;
  EngineShared& operator=(const EngineShared&) = delete;

  const std::chrono::steady_clock::time_point start;
  std::mutex queue_lock;
  std::vector<QueuedRequest> queue;  // in push order
  std::atomic<std::uint64_t> next_ticket{1};
  std::mutex marks_lock;
  std::vector<TimingMark> marks;
  std::atomic<std::uint32_t> wake{0};
  // Documents whose Close is queued: a render of one of them stops early
  // (the engine asks while it draws).
  std::mutex closing_lock;
  std::vector<std::uint32_t> closing;
  // The request the engine is serving (set under queue_lock when it is
  // taken): its ticket, its document (-1 for none) and whether a cancel
  // reached it after it was taken.
  std::uint64_t running_ticket = 0;
  std::atomic<std::int64_t> running_doc{-1};
  std::atomic<bool> running_cancelled{false};
};

// Whether a Close of this document waits in the queue; callable from any
// thread.
bool document_closing(EngineShared& shared, std::uint32_t doc);
// Called by the engine once it has served the Close.
void document_closed(EngineShared& shared, std::uint32_t doc);

// Whether the request the engine is serving should stop: it was cancelled,
// or a Close of its document waits. Callable from any thread; the library
// asks it every few milliseconds while it runs a page's content.
bool running_request_stopped(EngineShared& shared);

// Queues a request (0 is the most urgent priority) and wakes the engine;
// returns its ticket. Never fails.
std::uint64_t push_request(EngineShared& shared, std::uint8_t priority, EngineRequest request);

// Takes the queued request with this ticket out of the queue; the caller drops
// it unanswered (its reply then reads "cancelled"), outside its own locks.
// None when the engine has taken it already.
std::optional<QueuedRequest> withdraw_request(EngineShared& shared, std::uint64_t ticket);

// Withdraws the request as above or, when the engine is serving it, tells it
// to stop (it then answers "cancelled" as soon as the library notices).
std::optional<QueuedRequest> cancel_request(EngineShared& shared, std::uint64_t ticket);

// Blocks until a request waits, then takes the one with the smallest
// (priority, ticket). Used by the engine thread.
QueuedRequest take_request(EngineShared& shared);

// Records a timing mark against the start instant; callable from any thread.
void timing_mark(EngineShared& shared, std::string_view name);

// Milliseconds from the start instant to `when`, 0 for an earlier instant.
double mark_ms(std::chrono::steady_clock::time_point start,
               std::chrono::steady_clock::time_point when);

std::vector<TimingMark> timing_marks(EngineShared& shared);

}  // namespace vl
