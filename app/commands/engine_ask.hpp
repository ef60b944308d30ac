// Sending one request to the engine from a command task and awaiting its
// reply without holding a thread.
#pragma once

#include <cstdint>
#include <utility>

#include "app/state/app_state.hpp"
#include "core/engine/engine.hpp"
#include "core/runtime/reply.hpp"
#include "core/runtime/task.hpp"

namespace vl {

// `make` builds the request around the reply's sender. A dropped reply reads
// as "cancelled".
template <class T, class Make>
Task<Result<T>> ask_engine(AppState& app, std::uint8_t priority, Make make) {
  if (!app.engine.engine) co_return Result<T>(std::unexpect, CommandError{ErrorCode::internal, "the engine is not running"});
  auto [sender, receiver] = make_reply_slot<T>();
  push_request(*app.engine.engine, priority, make(std::move(sender)));
  co_return co_await receiver;
}

}  // namespace vl
