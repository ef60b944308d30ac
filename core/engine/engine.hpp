// The page engine: "pdf-engine" workers own the page library, every open
// document and the render cache; other threads push requests and await the
// replies. One worker serves while requests come one at a time; another
// starts when a request of another document would wait behind a busy one,
// and a document is served by one worker at a time (take_request). This is
// the module's public header.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "core/base/error.hpp"
#include "core/engine/assemble.hpp"
#include "core/engine/client.hpp"
#include "core/engine/json.hpp"
#include "core/engine/startup_slot.hpp"
#include "core/engine/records.hpp"
#include "core/engine/requests.hpp"
#include "core/engine/shared.hpp"
#include "core/engine/text_rules.hpp"

namespace vl {

inline constexpr std::uint64_t default_cache_budget = 64ull * 1024 * 1024;

struct EngineConfig {
  // Searched in order for libpdfium.so: the executable's directory, then its
  // resources subdirectory.
  std::vector<std::filesystem::path> library_dirs;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::uint64_t cache_budget = default_cache_budget;
  // Milliseconds of a monotonic clock; the search window reads it. Tests
  // replace it; empty means the steady clock.
  std::function<std::uint64_t()> clock_ms;
};

// The body of the engine's first worker; serves until the process ends.
[[noreturn]] void engine_thread_main(std::shared_ptr<EngineShared> shared, EngineConfig config);

// Starts "pdf-engine" detached; the error text carries the system's reason.
Result<void> start_engine_thread(std::shared_ptr<EngineShared> shared, EngineConfig config);

// Queues an Assemble request at priority 0; the reply is the new file's
// bytes (a dropped request reads as "cancelled").
ReplyReceiver<std::vector<std::uint8_t>> request_assemble(EngineShared& shared, AssembleJob job);

// Queues a CountHidden request at priority 0: the counts of what cleaning
// the copy of `job` would remove, taken without writing it; refused as
// request_assemble would refuse the job.
ReplyReceiver<pdf::HiddenCounts> request_count_hidden(EngineShared& shared, AssembleJob job);

// The directories searched for the library for an executable at this path.
std::vector<std::filesystem::path> library_dirs_for(const std::filesystem::path& executable);

}  // namespace vl
