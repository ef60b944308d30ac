#include "core/base/password.hpp"

#include <unicode/usprep.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "core/base/text.hpp"

namespace vl {

namespace {

template <class T>
void wipe(std::vector<T>& buffer) {
  if (!buffer.empty()) explicit_bzero(buffer.data(), buffer.size() * sizeof(T));
}

}  // namespace

void wipe_secret(std::string& text) {
  if (!text.empty()) explicit_bzero(text.data(), text.size());
}

Result<void> check_password(std::string_view password) {
  if (password.empty()) return fail(ErrorCode::invalid_request, "empty password");
  if (password.size() > 127) return fail(ErrorCode::invalid_request, "password longer than 127 bytes");
  std::size_t pos = 0;
  char32_t c;
  while (next_code_point(password, pos, c))
    if (is_control_char(c)) return fail(ErrorCode::invalid_request, "password contains control characters");
  // Refuse here what encryption would refuse, before any work is done.
  auto prepared = VL_TRY(prepare_password(password, PasswordUse::store));
  wipe_secret(prepared);
  return {};
}

Result<std::string> prepare_password(std::string_view password, PasswordUse use) {
  if (password.empty()) return std::string();
  if (password.find('\0') != std::string_view::npos)
    return fail(ErrorCode::invalid_request, "password contains control characters");
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UStringPrepProfile, decltype(&usprep_close)> profile(
      usprep_openByType(USPREP_RFC4013_SASLPREP, &status), &usprep_close);
  if (U_FAILURE(status)) return fail(ErrorCode::internal, std::string("SASLprep: ") + u_errorName(status));
  std::vector<UChar> wide(password.size() + 1);
  int32_t wide_len = 0;
  u_strFromUTF8(wide.data(), static_cast<int32_t>(wide.size()), &wide_len, password.data(),
                static_cast<int32_t>(password.size()), &status);
  if (U_FAILURE(status)) {
    wipe(wide);
    return fail(ErrorCode::invalid_request, "password is not valid UTF-8");
  }
  std::vector<UChar> prepared(static_cast<std::size_t>(wide_len) * 4 + 16);
  UParseError parse_error;
  int32_t prepared_len =
      usprep_prepare(profile.get(), wide.data(), wide_len, prepared.data(), static_cast<int32_t>(prepared.size()),
                     use == PasswordUse::open ? USPREP_ALLOW_UNASSIGNED : USPREP_DEFAULT, &parse_error, &status);
  wipe(wide);
  if (U_FAILURE(status)) {
    wipe(prepared);
    if (status == U_STRINGPREP_CHECK_BIDI_ERROR)
      return fail(ErrorCode::invalid_request, "password mixes right-to-left and left-to-right text");
    if (status == U_STRINGPREP_PROHIBITED_ERROR || status == U_STRINGPREP_UNASSIGNED_ERROR)
      return fail(ErrorCode::invalid_request, "password contains characters that cannot be used in a password");
    return fail(ErrorCode::invalid_request, std::string("password cannot be prepared: ") + u_errorName(status));
  }
  std::string utf8(static_cast<std::size_t>(prepared_len) * 3 + 4, '\0');
  int32_t utf8_len = 0;
  u_strToUTF8(utf8.data(), static_cast<int32_t>(utf8.size()), &utf8_len, prepared.data(), prepared_len, &status);
  wipe(prepared);
  if (U_FAILURE(status)) {
    wipe_secret(utf8);
    return fail(ErrorCode::internal, std::string("password conversion: ") + u_errorName(status));
  }
  // Shrinking keeps the buffer, so the wiped tail stays wiped.
  std::fill(utf8.begin() + std::min(utf8_len, 127), utf8.end(), '\0');
  utf8.resize(static_cast<std::size_t>(std::min(utf8_len, 127)));
  return utf8;
}

}  // namespace vl
