// Long jobs: the registry that maps a task id chosen by the front end to the
// job's live progress and cancel flag, and the one slot where a finished job
// leaves its output file until it is saved or discarded.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/atomic_write.hpp"
#include "core/base/error.hpp"

namespace vl {

enum class TaskStage : std::uint8_t { starting = 0, checking, images, recognizing, saving };

// "starting", "checking", ...; a value outside the list reads as "starting".
std::string_view task_stage_text(std::uint8_t stage);

// Written by the job without any lock; read by task_progress at any time.
struct TaskProgress {
  std::atomic<std::uint32_t> done{0};
  std::atomic<std::uint32_t> total{0};
  std::atomic<bool> cancelled{false};
  std::atomic<std::uint8_t> stage{0};

  // Entering a stage with its number of units (0 when not yet known).
  void enter_stage(TaskStage next, std::uint32_t units = 0) {
    done.store(0);
    total.store(units);
    stage.store(static_cast<std::uint8_t>(next));
  }
  void unit_done() { done.fetch_add(1); }
};

// "cancelled"/"cancelled" once the cancel flag is set.
Result<void> check_cancelled(const TaskProgress& progress);

class TaskRegistry;

// Held by a running job; the task leaves the registry when the guard is
// released, on every way out of the job (destruction releases it).
class TaskGuard {
 public:
  TaskGuard() = default;
  TaskGuard(TaskGuard&& other) noexcept;
  TaskGuard& operator=(TaskGuard&& other) noexcept;
  ~TaskGuard() { release(); }

  std::uint64_t id() const { return id_; }
  TaskProgress& progress() const { return *progress_; }
  const std::shared_ptr<TaskProgress>& progress_handle() const { return progress_; }
  void release();  // release_task

 private:
  friend class TaskRegistry;
  TaskGuard(std::shared_ptr<TaskRegistry> registry, std::uint64_t id, std::shared_ptr<TaskProgress> progress)
      : registry_(std::move(registry)), id_(id), progress_(std::move(progress)) {}

  std::shared_ptr<TaskRegistry> registry_;
  std::uint64_t id_ = 0;
  std::shared_ptr<TaskProgress> progress_;
};

struct TaskProgressView {
  TaskStage stage;
  std::uint32_t done;  // already limited to total
  std::uint32_t total;
};

class TaskRegistry : public std::enable_shared_from_this<TaskRegistry> {
 public:
  // Refuses an id that is running: "invalid_request" "a job with this id is running".
  Result<TaskGuard> register_task(std::uint64_t id);
  void unregister_task(std::uint64_t id);
  // Sets the cancel flag; false when no task has the id.
  bool cancel_registered_task(std::uint64_t id);
  std::optional<TaskProgressView> read_progress(std::uint64_t id);

 private:
  std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<TaskProgress>> tasks_;
};

inline Result<TaskGuard> register_task(const std::shared_ptr<TaskRegistry>& registry, std::uint64_t id) {
  return registry->register_task(id);
}

// A finished job's new file, held in a file of no name as it was written
// (core/base's UnnamedFile), never in memory.
using PreparedFile = std::shared_ptr<const UnnamedFile>;

// The single prepared output of the program. The file is shared, never
// copied, between the job, the slot and the saver.
class PreparedSlot {
 public:
  // Replaces whatever output the slot held, whichever task made it.
  void store(std::uint64_t task, PreparedFile file);
  // Empties the slot only when it holds this task's output.
  void clear(std::uint64_t task);
  // A share of this task's output, or "invalid_request" "that result is no
  // longer available".
  Result<PreparedFile> share(std::uint64_t task);
  std::optional<std::uint64_t> held_task();

 private:
  std::mutex mutex_;
  std::optional<std::pair<std::uint64_t, PreparedFile>> output_;
};

inline void store_prepared(PreparedSlot& slot, std::uint64_t task, PreparedFile file) {
  slot.store(task, std::move(file));
}
inline void clear_prepared(PreparedSlot& slot, std::uint64_t task) { slot.clear(task); }

}  // namespace vl
