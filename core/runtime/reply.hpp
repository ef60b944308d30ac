// One-shot reply channel between a worker (the engine thread, a blocking job,
// a dialog) and the task that waits for its answer.
//
// The sender delivers once; a sender destroyed without sending delivers
// CommandError "cancelled", so a dropped request always reads as cancelled. A
// send to a receiver that is gone does nothing. Continuations (on_reply
// callbacks and awaiting tasks) always run on the task executor, never inline
// on the sender's thread, so they never run inside a lock the sender holds,
// and a pending reply holds no thread.
#pragma once

#include <condition_variable>
#include <coroutine>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/base/error.hpp"
#include "core/runtime/executor.hpp"

namespace vl {

namespace detail {

template <class T>
struct ReplyState {
  std::mutex mutex;
  std::condition_variable arrived;
  std::optional<Result<T>> value;
  std::move_only_function<void(Result<T>)> continuation;
  bool receiver_gone = false;
};

}  // namespace detail

template <class T>
class ReplySender {
 public:
  ReplySender() = default;
  explicit ReplySender(std::shared_ptr<detail::ReplyState<T>> state) : state_(std::move(state)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ReplySender() { drop(); }

  void send(Result<T> value) {
    if (auto state = std::move(state_)) deliver(state, std::move(value));
  }

  // False once the receiver is gone (its task ended or dropped the request):
  // work for it may be skipped.
  bool receiver_alive() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_gone;
  }
  explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  void drop() {
    if (auto state = std::move(state_)) deliver(state, Result<T>(std::unexpect, cancelled_error()));
  }

  static void deliver(const std::shared_ptr<detail::ReplyState<T>>& state, Result<T> value) {
    std::move_only_function<void(Result<T>)> continuation;
    {
      std::lock_guard lock(state->mutex);
      if (state->receiver_gone) return;
      if (!state->continuation) {
        state->value.emplace(std::move(value));
        state->arrived.notify_all();
        return;
      }
      continuation = std::move(state->continuation);
      state->continuation = nullptr;
    }
    task_executor().post([continuation = std::move(continuation), value = std::move(value)]() mutable {
      continuation(std::move(value));
    });
  }

  std::shared_ptr<detail::ReplyState<T>> state_;
};

template <class T>
class ReplyReceiver {
 public:
  ReplyReceiver() = default;
  explicit ReplyReceiver(std::shared_ptr<detail::ReplyState<T>> state) : state_(std::move(state)) {}
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&& other) noexcept {
    if (this != &other) {
      abandon();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ReplyReceiver() { abandon(); }

  // True when the reply is there (wait would not block).
  bool ready() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->value.has_value();
  }

  // Blocks until the reply arrives. Only for threads that may block (the
  // blocking pool, start-up threads); never on the task executor.
  Result<T> wait() {
    auto state = std::move(state_);
    std::unique_lock lock(state->mutex);
    state->arrived.wait(lock, [&] { return state->value.has_value(); });
    Result<T> value = std::move(*state->value);
    state->value.reset();
    state->receiver_gone = true;
    return value;
  }

  // Registers the function that receives the reply; it runs on the task
  // executor (also when the reply is already there). Consumes the receiver.
  void on_reply(std::move_only_function<void(Result<T>)> callback) {
    auto state = std::move(state_);
    std::optional<Result<T>> value;
    {
      std::lock_guard lock(state->mutex);
      if (!state->value) {
        state->continuation = std::move(callback);
        return;
      }
      value = std::move(state->value);
      state->value.reset();
      state->receiver_gone = true;
    }
    task_executor().post([callback = std::move(callback), value = std::move(*value)]() mutable {
      callback(std::move(value));
    });
  }

  struct Awaiter {
    std::shared_ptr<detail::ReplyState<T>> state;
    std::optional<Result<T>> result;

    // A task destroyed while it waits (its caller went) has dropped the
    // request, as a receiver destroyed unread has: the sender then sees the
    // receiver gone and may stop its work, and a later reply no longer
    // resumes the task's freed frame.
    ~Awaiter() {
      if (!state || result) return;
      std::move_only_function<void(Result<T>)> continuation;  // destroyed outside the lock
      std::optional<Result<T>> dropped;
      std::lock_guard lock(state->mutex);
      state->receiver_gone = true;
      continuation = std::move(state->continuation);
      state->continuation = nullptr;
      dropped = std::move(state->value);
      state->value.reset();
    }

    bool await_ready() {
      std::lock_guard lock(state->mutex);
      return take_locked();
    }
    bool await_suspend(std::coroutine_handle<> handle) {
      std::lock_guard lock(state->mutex);
      if (take_locked()) return false;
      state->continuation = [this, handle](Result<T> value) {
        result.emplace(std::move(value));
        handle.resume();
      };
      return true;
    }
    Result<T> await_resume() { return std::move(*result); }

   private:
    bool take_locked() {
      if (!state->value) return false;
      result.emplace(std::move(*state->value));
      state->value.reset();
      state->receiver_gone = true;
      return true;
    }
  };
  // co_await receiver: the reply, continuing on the task executor.
  Awaiter operator co_await() && { return Awaiter{std::move(state_), {}}; }
  Awaiter operator co_await() & { return Awaiter{std::move(state_), {}}; }

 private:
  void abandon() {
    auto state = std::move(state_);
    if (!state) return;
    std::optional<Result<T>> dropped;  // destroyed outside the lock
    std::lock_guard lock(state->mutex);
    state->receiver_gone = true;
    dropped = std::move(state->value);
    state->value.reset();
  }

  std::shared_ptr<detail::ReplyState<T>> state_;
};

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply_slot() {
  auto state = std::make_shared<detail::ReplyState<T>>();
  return {ReplySender<T>(state), ReplyReceiver<T>(std::move(state))};
}

}  // namespace vl
