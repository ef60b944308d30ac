// Temporary one-shot reply channel until the run-time module lands; same names.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/base/error.hpp"

namespace vl {

namespace shim {
// Shared by one sender and one receiver; the lock guards both fields. Closed with no value means
// the sender went away without answering.
template <class T>
struct ReplyState {
  std::mutex lock;
  std::condition_variable changed;
  std::optional<Result<T>> value;
  bool closed = false;
};
}  // namespace shim

template <class T>
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<shim::ReplyState<T>> state) : state_(std::move(state)) {}
  // The moved-from sender holds null, so its destructor does not close the channel.
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept {
    // Closes the channel held so far, or its receiver would wait forever.
    close();
    state_ = std::move(other.state_);
    return *this;
  }
  ~ReplySender() { close(); }
  void send(Result<T> value) {
    // Only the first send counts: it drops the state, so later ones do nothing.
    if (!state_) return;
    {
      std::lock_guard guard(state_->lock);
      state_->value = std::move(value);
      state_->closed = true;
    }
    // Notified after unlocking; the sender's own share keeps the condition variable alive even if
    // the receiver is gone.
    state_->changed.notify_all();
    state_.reset();
  }

 private:
  void close() {
    if (!state_) return;
    {
      std::lock_guard guard(state_->lock);
      state_->closed = true;
    }
    state_->changed.notify_all();
    state_.reset();
  }
  std::shared_ptr<shim::ReplyState<T>> state_;
};

template <class T>
class ReplyReceiver {
 public:
  explicit ReplyReceiver(std::shared_ptr<shim::ReplyState<T>> state) : state_(std::move(state)) {}
  Result<T> wait() {
    std::unique_lock guard(state_->lock);
    // Testing the flag also covers a reply sent before the wait began and spurious wakeups.
    state_->changed.wait(guard, [&] { return state_->closed; });
    // Moves the reply out, so wait is good for one call.
    if (state_->value) return std::move(*state_->value);
    return std::unexpected(cancelled_error());
  }

 private:
  std::shared_ptr<shim::ReplyState<T>> state_;
};

template <class T>
struct ReplySlot {
  ReplySender<T> sender;
  ReplyReceiver<T> receiver;
};

template <class T>
ReplySlot<T> make_reply_slot() {
  auto state = std::make_shared<shim::ReplyState<T>>();
  return {ReplySender<T>(state), ReplyReceiver<T>(state)};
}

}  // namespace vl
