// The one application state object that the host hands to every command. It
// is built once at start-up and lives until the process ends.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/state/locked.hpp"
#include "app/state/path_registry.hpp"
#include "app/state/settings.hpp"
#include "core/runtime/jobs.hpp"

namespace vl {

struct AppState {
  // The engine handle (`engine`, the EngineClient) and the receiving end of
  // the start-up slot (`startup`) come first once the engine module exists.

  // VLRA_TIMING_LOG taken as a path when set (an empty value counts as set).
  std::optional<std::string> timing_log;
  // Shared with the start-up open thread and the second-launch hand-off.
  std::shared_ptr<Locked<std::vector<std::string>>> pending_paths =
      std::make_shared<Locked<std::vector<std::string>>>();
  Locked<Settings> settings;
  Locked<PathRegistry> paths;
  std::shared_ptr<TaskRegistry> tasks = std::make_shared<TaskRegistry>();
  std::shared_ptr<PreparedSlot> prepared = std::make_shared<PreparedSlot>();
  Locked<bool> timing_log_written;
};

}  // namespace vl
