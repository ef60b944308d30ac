// What the engine's workers serve and answer, as a test or bench that
// cancels work in flight waits for it: states of the queue and of a reply,
// never a time (a deadline only ends a wait that has failed).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

#include "core/engine/shared.hpp"
#include "core/runtime/reply.hpp"

namespace vl::testing {

// The ticket of the request an engine worker serves, 0 while none does.
inline std::uint64_t served_ticket(EngineShared& engine) {
  std::lock_guard guard(engine.queue_lock);
  for (const RunningRequest& r : engine.running)
    if (r.ticket != 0) return r.ticket;
  return 0;
}

// Waits until a worker serves a request; its ticket.
inline std::uint64_t wait_until_served(EngineShared& engine) {
  for (;;) {
    if (std::uint64_t ticket = served_ticket(engine)) return ticket;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

inline void wait_until_idle(EngineShared& engine) {
  while (served_ticket(engine) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Whether a request's answer came by `deadline`: a generous one, which only
// a worker that never answers misses.
template <class T>
bool answered_by(ReplyReceiver<T>& receiver, std::chrono::steady_clock::time_point deadline) {
  while (!receiver.ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace vl::testing
