// Document passwords: the check every new password passes before it is
// used, and the preparation (SASLprep, RFC 4013) that encryption with AES-256
// applies before hashing.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace vl {

// "invalid_request" with "empty password", "password longer than 127 bytes",
// "password contains control characters" (U+0000-U+001F, U+007F-U+009F),
// or the text of prepare_password(..., store) when the password cannot be
// stored (an emoji, say). The whole text is examined, so a password with
// U+0000 inside is refused, never cut short there. The password itself never
// appears in a detail.
Result<void> check_password(std::string_view password);

enum class PasswordUse : std::uint8_t {
  // Opening a file: unassigned code points are allowed (a query string), so
  // a password another program stored without preparation still works.
  open,
  // Protecting a file: a stored string; unassigned code points are refused.
  store,
};

// SASLprep of a UTF-8 password (maps non-breaking spaces to spaces, drops
// soft hyphens, normalises to NFKC), cut to at most 127 bytes. Refuses with
// "invalid_request": "password is not valid UTF-8", "password contains
// characters that cannot be used in a password" (prohibited, or unassigned
// for storing), or "password mixes right-to-left and left-to-right text".
// Intermediate buffers are wiped; the caller wipes the result.
Result<std::string> prepare_password(std::string_view password, PasswordUse use);

// Overwrites the text's bytes so that no copy of a secret stays in freed
// memory.
void wipe_secret(std::string& text);

}  // namespace vl
