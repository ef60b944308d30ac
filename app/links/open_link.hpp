// Handing a web or mail address to the program the desktop has registered
// for its scheme, through GIO (never a shell). Callers pass only addresses
// that filter_link_uri let through.
#pragma once

#include <string>

#include "core/base/error.hpp"

namespace vl {

// Returns once the system has accepted the request; a refusal is "internal"
// with the system's message and " (os error N)".
Result<void> open_link_with_system(const std::string& uri);

}  // namespace vl
