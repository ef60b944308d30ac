// A compression job started on a thread of its own and cancelled a while
// after it registered, as the dialog's Cancel does: what it answered,
// whether the cancel found it running, and how long the answer took.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/compress/compress.hpp"

namespace vl::testing {

struct CancelledCompression {
  Result<compress::CompressResult> result;
  bool cancelled = false;   // the cancel found the job registered
  std::int64_t answer_ms = 0;  // from the cancel to the job's end
};

inline CancelledCompression compress_cancelled_after(EngineShared& engine, const std::shared_ptr<TaskRegistry>& tasks,
                                                     PreparedSlot& prepared, std::uint64_t id, const std::string& path,
                                                     std::chrono::milliseconds delay) {
  CancelledCompression out;
  std::atomic<bool> answered{false};
  std::thread job([&] {
    out.result = compress::compress_job(engine, tasks, prepared, id, path, std::nullopt,
                                        compress::CompressLevel::small);
    answered = true;
  });
  // Waits for the job's own state (its progress registered), not for a time.
  while (!tasks->read_progress(id) && !answered) std::this_thread::yield();
  std::this_thread::sleep_for(delay);
  const auto cancelled_at = std::chrono::steady_clock::now();
  out.cancelled = tasks->cancel_registered_task(id);
  job.join();
  out.answer_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - cancelled_at).count();
  return out;
}

}  // namespace vl::testing
