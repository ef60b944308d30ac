// The test host's stand-in for the GTK main thread: one thread that runs
// posted work in order, and timed work when its time comes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace vl::testhost {

class MainLoop {
 public:
  using Clock = std::chrono::steady_clock;

  void post(std::function<void()> fn) { post_at(Clock::now(), std::move(fn)); }
  void post_after(std::chrono::milliseconds delay, std::function<void()> fn) {
    post_at(Clock::now() + delay, std::move(fn));
  }
  // Runs the loop on a thread of its own, for the life of the process.
  void start() {
    std::thread([this] { run(); }).detach();
  }
  bool on_loop_thread() const { return std::this_thread::get_id() == thread_id_; }

 private:
  void post_at(Clock::time_point when, std::function<void()> fn) {
    {
      std::lock_guard lock(mutex_);
      work_.emplace(std::make_pair(when, ++sequence_), std::move(fn));
    }
    wake_.notify_one();
  }

  void run() {
    thread_id_ = std::this_thread::get_id();
    std::unique_lock lock(mutex_);
    for (;;) {
      if (work_.empty()) {
        wake_.wait(lock);
        continue;
      }
      auto first = work_.begin();
      if (first->first.first > Clock::now()) {
        wake_.wait_until(lock, first->first.first);
        continue;
      }
      auto fn = std::move(first->second);
      work_.erase(first);
      lock.unlock();
      try {
        fn();
      } catch (...) {
      }
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<std::pair<Clock::time_point, unsigned long>, std::function<void()>> work_;
  unsigned long sequence_ = 0;
  std::thread::id thread_id_;
};

}  // namespace vl::testhost
