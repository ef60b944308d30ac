// Thread pools of the run time: a small fixed pool on which command tasks run,
// and a growing pool for heavy or blocking work (export, compression,
// recognition, signing, network, key store). Jobs never throw out of a pool
// thread: an escaping exception is caught and reported on stderr.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vl {

using Job = std::move_only_function<void()>;

// A fixed number of threads taking jobs in the order they were posted.
class Executor {
 public:
  Executor(unsigned threads, std::string name);
  ~Executor();  // finishes the queued jobs, then joins
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  void post(Job job);
  // True on one of this executor's own threads.
  bool on_own_thread() const;
  unsigned thread_count() const { return static_cast<unsigned>(threads_.size()); }

 private:
  void worker(unsigned index);

  std::string name_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Threads are started when a job finds none idle, up to a cap; a thread that
// stays idle for a while ends, so a quiet program holds no blocking threads.
class BlockingPool {
 public:
  BlockingPool(unsigned max_threads, std::string name);
  ~BlockingPool();  // finishes the queued jobs, then waits for every thread
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void post(Job job);
  unsigned live_threads();

 private:
  void worker();

  std::string name_;
  unsigned max_threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable all_gone_;
  std::deque<Job> jobs_;
  unsigned live_ = 0;
  unsigned idle_ = 0;
  bool stopping_ = false;
};

// The process-wide pools. Both are created on first use and live until the
// process ends (never destroyed, so exit does not wait for a running job).
Executor& task_executor();
BlockingPool& blocking_pool();

}  // namespace vl
