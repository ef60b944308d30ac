/*
 * Starts a coroutine that nobody awaits on the task executor and reports any exception escaping
 * it.
 */
#include "core/runtime/task.hpp"

#include <cstdio>

namespace vl {

namespace detail {

void Detached::promise_type::unhandled_exception() noexcept {
  std::fprintf(stderr, "vellora: a task failed: %s\n",
               exception_text(std::current_exception()).c_str());
}

// The parameter lives in this frame, keeping the task alive until it ends.
Detached run_detached(Task<void> task) { co_await std::move(task); }

}  // namespace detail

void spawn(Task<void> task) {
  if (!task.valid()) return;
  auto handle = detail::run_detached(std::move(task)).handle;
  task_executor().post([handle] { handle.resume(); });
}

}  // namespace vl
