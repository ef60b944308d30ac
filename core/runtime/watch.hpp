// A watched value: one writer, any number of readers. A reader can wait until
// the value satisfies a condition, and learns when the writer is gone before
// that happened. Waiting tasks hold no thread; they continue on the task
// executor. Conditions run under the watch's lock, on the writer's thread:
// keep them short and let them take no other lock.
#pragma once

#include <condition_variable>
#include <coroutine>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/runtime/executor.hpp"

namespace vl {

namespace detail {

template <class T>
struct WatchState {
  struct Waiter {
    std::function<bool(const T&)> condition;
    std::move_only_function<void(std::optional<T>)> wake;
  };
  explicit WatchState(T initial) : value(std::move(initial)) {}

  std::mutex mutex;
  std::condition_variable changed;
  T value;
  bool writer_alive = true;
  std::list<Waiter> waiters;
};

}  // namespace detail

template <class T>
class WatchWriter {
 public:
  WatchWriter() = default;
  explicit WatchWriter(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}
  WatchWriter(WatchWriter&&) noexcept = default;
  WatchWriter& operator=(WatchWriter&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~WatchWriter() { close(); }

  // Replaces the value and wakes every reader whose condition now holds.
  void set(T value) {
    std::list<typename detail::WatchState<T>::Waiter> woken;
    std::optional<T> copy_for_wakers;
    {
      std::lock_guard lock(state_->mutex);
      state_->value = std::move(value);
      for (auto it = state_->waiters.begin(); it != state_->waiters.end();) {
        auto next = std::next(it);
        if (it->condition(state_->value)) woken.splice(woken.end(), state_->waiters, it);
        it = next;
      }
      if (!woken.empty()) copy_for_wakers = state_->value;
      state_->changed.notify_all();
    }
    for (auto& waiter : woken)
      task_executor().post([wake = std::move(waiter.wake), value = copy_for_wakers]() mutable {
        wake(std::move(value));
      });
  }

 private:
  // The value stays readable; readers still waiting learn that it never came.
  void close() {
    auto state = std::move(state_);
    if (!state) return;
    std::list<typename detail::WatchState<T>::Waiter> orphans;
    {
      std::lock_guard lock(state->mutex);
      state->writer_alive = false;
      orphans.swap(state->waiters);
      state->changed.notify_all();
    }
    for (auto& waiter : orphans)
      task_executor().post([wake = std::move(waiter.wake)]() mutable { wake(std::nullopt); });
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class Watch {
 public:
  Watch() = default;
  explicit Watch(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}

  T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  bool writer_alive() const {
    std::lock_guard lock(state_->mutex);
    return state_->writer_alive;
  }

  // co_await watch.wait_until(condition): the first value for which the
  // condition holds (the current one is examined first, also after the
  // writer is gone), or nothing when the writer went away before that.
  template <class Condition>
  auto wait_until(Condition condition) const {
    struct Awaiter {
      std::shared_ptr<detail::WatchState<T>> state;
      Condition condition;
      std::optional<T> result;

      bool await_ready() { return false; }
      bool await_suspend(std::coroutine_handle<> handle) {
        std::lock_guard lock(state->mutex);
        if (condition(state->value)) {
          result = state->value;
          return false;
        }
        if (!state->writer_alive) return false;
        state->waiters.push_back(
            {condition, [this, handle](std::optional<T> value) {
               result = std::move(value);
               handle.resume();
             }});
        return true;
      }
      std::optional<T> await_resume() { return std::move(result); }
    };
    return Awaiter{state_, std::move(condition), std::nullopt};
  }

  // The same as a blocking wait, for threads that may block.
  template <class Condition>
  std::optional<T> wait_until_blocking(Condition condition) const {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return condition(state_->value) || !state_->writer_alive; });
    if (condition(state_->value)) return state_->value;
    return std::nullopt;
  }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
std::pair<WatchWriter<T>, Watch<T>> make_watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchWriter<T>(state), Watch<T>(std::move(state))};
}

}  // namespace vl
