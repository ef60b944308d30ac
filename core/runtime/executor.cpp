/*
 * Runs queued jobs on two kinds of thread pool. In both, post appends under the mutex and wakes a
 * waiter, and a worker runs the front job with the mutex released, so a job may itself post. The
 * fixed pool starts its threads at construction and joins them; the growing one detaches its
 * threads and tracks them through live_ and idle_. Both destructors set stopping_, after which
 * workers leave once the queue is empty.
 */
#include "core/runtime/executor.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>

namespace vl {

namespace {

// Thread names are cut to the 15 bytes the kernel keeps.
void name_this_thread(const std::string& name) {
  std::string cut = name.substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}

void run_guarded(Job& job, const std::string& pool) {
  try {
    job();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "vellora: a job on %s failed: %s\n", pool.c_str(), error.what());
  } catch (...) {
    std::fprintf(stderr, "vellora: a job on %s failed\n", pool.c_str());
  }
}

thread_local const void* current_executor = nullptr;

}  // namespace

Executor::Executor(unsigned threads, std::string name) : name_(std::move(name)) {
  threads = std::max(1u, threads);
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this, i] { worker(i); });
}

Executor::~Executor() {
  {
    // Setting the flag under the mutex keeps a worker between its test and its sleep from missing
    // the wake-up.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void Executor::post(Job job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

bool Executor::on_own_thread() const { return current_executor == this; }

void Executor::worker(unsigned index) {
  name_this_thread(name_ + "-" + std::to_string(index));
  current_executor = this;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopping and drained
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    run_guarded(job, name_);
    job = nullptr;  // captured state dies outside the lock as well
    lock.lock();
  }
}

BlockingPool::BlockingPool(unsigned max_threads, std::string name)
    : name_(std::move(name)), max_threads_(std::max(1u, max_threads)) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  // Detached threads cannot be joined, so the count stands in for them.
  all_gone_.wait(lock, [&] { return live_ == 0; });
}

void BlockingPool::post(Job job) {
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    // A woken thread stays in idle_ until it gets the mutex, so idle threads are weighed against
    // queued jobs: one idle and two queued starts another.
    if (idle_ < jobs_.size() && live_ < max_threads_) {
      // Counted before the thread exists, so concurrent posts respect the cap and the destructor
      // waits for it.
      ++live_;
      start = true;
    }
  }
  if (start) {
    try {
      std::thread([this] { worker(); }).detach();
    } catch (const std::system_error& error) {
      // The queued job is taken by a thread that already runs, later.
      std::lock_guard lock(mutex_);
      --live_;
      std::fprintf(stderr, "vellora: cannot start a worker thread: %s\n", error.what());
      if (live_ == 0) all_gone_.notify_all();
    }
  }
  wake_.notify_one();
}

unsigned BlockingPool::live_threads() {
  std::lock_guard lock(mutex_);
  return live_;
}

void BlockingPool::worker() {
  name_this_thread(name_);
  constexpr auto idle_limit = std::chrono::seconds(10);
  std::unique_lock lock(mutex_);
  for (;;) {
    if (jobs_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woke = wake_.wait_for(lock, idle_limit, [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (!woke) break;  // idle too long
      continue;
    }
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    run_guarded(job, name_);
    job = nullptr;
    lock.lock();
  }
  --live_;
  // Signalled with the mutex held, so the destructor cannot finish and free all_gone_ during the
  // call.
  if (live_ == 0) all_gone_.notify_all();
}

Executor& task_executor() {
  static Executor* executor = [] {
    // hardware_concurrency may return 0. One core gives 0, clamped to 2; six give 3; sixteen give
    // 8, clamped to 4.
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return new Executor(std::clamp(cores / 2, 2u, 4u), "vl-task");
  }();
  return *executor;
}

BlockingPool& blocking_pool() {
  static BlockingPool* pool = new BlockingPool(32, "vl-blocking");
  return *pool;
}

}  // namespace vl
