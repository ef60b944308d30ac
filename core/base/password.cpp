#include "core/base/password.hpp"

#include "core/base/text.hpp"

namespace vl {

Result<void> check_password(std::string_view password) {
  if (password.empty()) return fail(ErrorCode::invalid_request, "empty password");
  if (password.size() > 127) return fail(ErrorCode::invalid_request, "password longer than 127 bytes");
  std::size_t pos = 0;
  char32_t c;
  while (next_code_point(password, pos, c))
    if (is_control_char(c)) return fail(ErrorCode::invalid_request, "password contains control characters");
  return {};
}

}  // namespace vl
