// The check every new document password passes before it is used.
#pragma once

#include <string_view>

#include "core/base/error.hpp"

namespace vl {

// "invalid_request" with "empty password", "password longer than 127 bytes"
// or "password contains control characters" (U+0000-U+001F, U+007F-U+009F).
// The whole text is examined, so a password with U+0000 inside is refused,
// never cut short there. The password itself never appears in a detail.
Result<void> check_password(std::string_view password);

}  // namespace vl
