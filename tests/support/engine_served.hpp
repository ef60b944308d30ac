// What the engine's workers serve, as a test or bench that cancels work in
// flight waits for it: states of the queue, never a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

#include "core/engine/shared.hpp"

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

}  // namespace vl::testing
