// The start-up document: what the early open of the first command-line path
// publishes, once, into a watch value that startup_document reads.
#pragma once

#include <string>
#include <variant>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/engine/records.hpp"

namespace vl {

struct StartupDocument {
  std::string path;
  DocInfo info;
};

struct StartupPending {};
struct StartupAbsent {};

// Pending, absent, failed (the open's CommandError) or ready.
using StartupState = std::variant<StartupPending, StartupAbsent, CommandError, StartupDocument>;

inline bool startup_settled(const StartupState& state) {
  return !std::holds_alternative<StartupPending>(state);
}

// {"path": ..., "info": DocInfo}
Json to_json(const StartupDocument& document);

}  // namespace vl
