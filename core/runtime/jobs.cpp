/*
 * Tracks running jobs by id and keeps one finished output. Registering puts a shared TaskProgress
 * in the map and returns a guard holding the same object; the job updates it through atomics while
 * other threads cancel or read by id under the registry's mutex. Releasing the guard removes the
 * entry and frees the id. The output slot has its own mutex and checks the task id before sharing
 * or clearing.
 */
#include "core/runtime/jobs.hpp"

namespace vl {

std::string_view task_stage_text(std::uint8_t stage) {
  switch (stage) {
    case 1: return "checking";
    case 2: return "images";
    case 3: return "recognizing";
    case 4: return "saving";
    default: return "starting";
  }
}

Result<void> check_cancelled(const TaskProgress& progress) {
  if (progress.cancelled.load()) return std::unexpected(cancelled_error());
  return {};
}

// Moving the registry pointer out leaves the source null, so its destructor unregisters nothing.
TaskGuard::TaskGuard(TaskGuard&& other) noexcept
    : registry_(std::move(other.registry_)), id_(other.id_), progress_(std::move(other.progress_)) {}

TaskGuard& TaskGuard::operator=(TaskGuard&& other) noexcept {
  if (this != &other) {
    release();
    registry_ = std::move(other.registry_);
    id_ = other.id_;
    progress_ = std::move(other.progress_);
  }
  return *this;
}

void TaskGuard::release() {
  // The local pointer makes a second release do nothing and keeps the registry alive through the
  // call.
  if (auto registry = std::move(registry_)) registry->unregister_task(id_);
  progress_.reset();
}

Result<TaskGuard> TaskRegistry::register_task(std::uint64_t id) {
  auto progress = std::make_shared<TaskProgress>();
  {
    std::lock_guard lock(mutex_);
    if (!tasks_.try_emplace(id, progress).second)
      return fail(ErrorCode::invalid_request, "a job with this id is running");
  }
  // shared_from_this needs the registry to be owned by a shared_ptr; otherwise it throws.
  return TaskGuard(shared_from_this(), id, std::move(progress));
}

void TaskRegistry::unregister_task(std::uint64_t id) {
  std::shared_ptr<TaskProgress> dropped;  // released outside the lock
  std::lock_guard lock(mutex_);
  if (auto it = tasks_.find(id); it != tasks_.end()) {
    dropped = std::move(it->second);
    tasks_.erase(it);
  }
}

bool TaskRegistry::cancel_registered_task(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return false;
  it->second->cancelled.store(true);
  return true;
}

std::optional<TaskProgressView> TaskRegistry::read_progress(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return std::nullopt;
  const TaskProgress& progress = *it->second;
  // The job writes without this lock, so the three loads may straddle a stage change; done is
  // therefore capped, 7 of 5 reading as 5.
  std::uint8_t stage = progress.stage.load();
  std::uint32_t done = progress.done.load();
  std::uint32_t total = progress.total.load();
  if (stage > 4) stage = 0;
  return TaskProgressView{static_cast<TaskStage>(stage), done < total ? done : total, total};
}

void PreparedSlot::store(std::uint64_t task, PreparedFile file) {
  std::optional<std::pair<std::uint64_t, PreparedFile>> previous;  // closed outside the lock
  std::lock_guard lock(mutex_);
  previous = std::move(output_);
  output_.emplace(task, std::move(file));
}

void PreparedSlot::clear(std::uint64_t task) {
  std::optional<std::pair<std::uint64_t, PreparedFile>> previous;
  std::lock_guard lock(mutex_);
  if (output_ && output_->first == task) {
    previous = std::move(output_);
    // A moved-from optional still holds a value, so the slot must be reset to read as empty.
    output_.reset();
  }
}

Result<PreparedFile> PreparedSlot::share(std::uint64_t task) {
  std::lock_guard lock(mutex_);
  if (!output_ || output_->first != task)
    return fail(ErrorCode::invalid_request, "that result is no longer available");
  // The slot keeps its own share, so a later clear leaves this caller's file open.
  return output_->second;
}

std::optional<std::uint64_t> PreparedSlot::held_task() {
  std::lock_guard lock(mutex_);
  if (!output_) return std::nullopt;
  return output_->first;
}

}  // namespace vl
