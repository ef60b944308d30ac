// Command tasks as lazily started coroutines.
//
// A Task<T> does nothing until it is awaited (co_await of a nested task hands
// control over directly, so deep chains use no stack) or started with spawn.
// Failures travel as values (Result<T>); an exception escaping a task body is
// never allowed to end the process:
//  - in a Task<Result<U>> it becomes the value CommandError "internal" with the
//    exception's message ("unknown failure" when it has none);
//  - in any other Task it is rethrown to the awaiting task, and a task started
//    with spawn catches it at the top and reports it on stderr.
#pragma once

#include <concepts>
#include <condition_variable>
#include <coroutine>
#include <exception>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/base/error.hpp"
#include "core/runtime/executor.hpp"

namespace vl {

namespace detail {

template <class T>
struct is_result : std::false_type {};
template <class U>
struct is_result<std::expected<U, CommandError>> : std::true_type {};
template <class T>
inline constexpr bool is_result_v = is_result<T>::value;

// The text of an exception, for turning it into "internal".
inline std::string exception_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what()[0] ? e.what() : "unknown failure";
  } catch (...) {
    return "unknown failure";
  }
}

template <class T>
T internal_from_exception(std::exception_ptr error) {
  return T(std::unexpect, CommandError{ErrorCode::internal, exception_text(error)});
}

template <class T>
class TaskResult {
 public:
  template <class V>
    requires std::convertible_to<V&&, T>
  void return_value(V&& value) {
    result_.template emplace<1>(std::forward<V>(value));
  }
  void unhandled_exception() {
    if constexpr (is_result_v<T>)
      result_.template emplace<1>(internal_from_exception<T>(std::current_exception()));
    else
      result_.template emplace<2>(std::current_exception());
  }
  T take() {
    if (result_.index() == 2) std::rethrow_exception(std::get<2>(result_));
    return std::move(std::get<1>(result_));
  }

 private:
  std::variant<std::monostate, T, std::exception_ptr> result_;
};

template <>
class TaskResult<void> {
 public:
  void return_void() {}
  void unhandled_exception() { error_ = std::current_exception(); }
  void take() {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  std::exception_ptr error_;
};

}  // namespace detail

template <class T = void>
class [[nodiscard]] Task {
 public:
  struct promise_type : detail::TaskResult<T> {
    std::coroutine_handle<> continuation = std::noop_coroutine();

    Task get_return_object() {
      return Task(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    struct FinalAwaiter {
      bool await_ready() noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> self) noexcept {
        return self.promise().continuation;
      }
      void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }
  };
  using Handle = std::coroutine_handle<promise_type>;

  Task() = default;
  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  ~Task() {
    if (handle_) handle_.destroy();
  }

  bool valid() const { return static_cast<bool>(handle_); }

  struct Awaiter {
    Handle handle;
    bool await_ready() const noexcept { return false; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
      handle.promise().continuation = awaiting;
      return handle;  // start the nested task right here, without a new stack frame
    }
    T await_resume() { return handle.promise().take(); }
  };
  Awaiter operator co_await() && noexcept { return Awaiter{handle_}; }
  Awaiter operator co_await() & noexcept { return Awaiter{handle_}; }

 private:
  explicit Task(Handle handle) : handle_(handle) {}
  Handle handle_;
};

namespace detail {

// The top of a spawned task: owns itself and frees its frame when done.
struct Detached {
  struct promise_type {
    Detached get_return_object() {
      return Detached{std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() noexcept;
  };
  std::coroutine_handle<promise_type> handle;
};

Detached run_detached(Task<void> task);

}  // namespace detail

// Starts the task on the task executor; it runs to its end on its own.
void spawn(Task<void> task);

// Continues the awaiting task on a task-executor thread (a no-op hop when used
// to leave a thread of some other kind).
struct ScheduleAwaiter {
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) const {
    task_executor().post([handle] { handle.resume(); });
  }
  void await_resume() const noexcept {}
};
inline ScheduleAwaiter resume_on_task_executor() { return {}; }

// co_await run_blocking(fn): runs fn on the blocking pool and continues the
// awaiting task on the task executor with fn's return value. An exception from
// fn becomes "internal" when fn returns a Result, and is rethrown otherwise.
template <class F>
auto run_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  struct Awaiter {
    F fn;
    std::conditional_t<std::is_void_v<R>, std::monostate, std::optional<R>> value;
    std::exception_ptr error;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
      blocking_pool().post([this, handle] {
        try {
          if constexpr (std::is_void_v<R>)
            fn();
          else
            value.emplace(fn());
        } catch (...) {
          if constexpr (detail::is_result_v<R>)
            value.emplace(detail::internal_from_exception<R>(std::current_exception()));
          else
            error = std::current_exception();
        }
        task_executor().post([handle] { handle.resume(); });
      });
    }
    R await_resume() {
      if (error) std::rethrow_exception(error);
      if constexpr (!std::is_void_v<R>) return std::move(*value);
    }
  };
  return Awaiter{std::move(fn), {}, {}};
}

// Runs a task on the task executor and blocks the calling thread until it
// ends. Only for threads outside the task executor (start-up, tests, the
// blocking pool); an exception of the task is rethrown here.
template <class T>
T block_on(Task<T> task) {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
  std::exception_ptr error;
  auto body = [&](Task<T> inner) -> Task<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(inner);
        value.emplace();
      } else {
        value.emplace(co_await std::move(inner));
      }
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(mutex);
    done = true;
    done_cv.notify_all();
  };
  spawn(body(std::move(task)));
  std::unique_lock lock(mutex);
  done_cv.wait(lock, [&] { return done; });
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

}  // namespace vl
