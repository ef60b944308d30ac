#include "core/base/password.hpp"

#include <dlfcn.h>
#include <unicode/usprep.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "core/base/text.hpp"

namespace vl {

namespace {

// ICU is loaded the first time a password is prepared, not with every
// program that may open a document: linked in, it was mapped, relocated and
// bound by every process that started the PDF library: 3.6 ms of CPU a
// start on the benchmark machine (an empty C++ program with and without
// libicuuc, 31 interleaved runs; 3.2 ms in 21 at another load), for the few
// files that have a password.
// Its names carry the version (usprep_prepare is usprep_prepare_72), as the
// header renames them; the library of that version is the one asked for.
#define VL_ICU_NAME_TEXT(name) #name
#define VL_ICU_NAME(name) VL_ICU_NAME_TEXT(name)
constexpr const char* kIcuLibrary = "libicuuc.so." U_ICU_VERSION_SHORT;

struct Icu {
  decltype(&usprep_openByType) open_profile = nullptr;
  decltype(&usprep_close) close_profile = nullptr;
  decltype(&usprep_prepare) prepare = nullptr;
  decltype(&u_strFromUTF8) from_utf8 = nullptr;
  decltype(&u_strToUTF8) to_utf8 = nullptr;
  decltype(&u_errorName) error_name = nullptr;
};

// Null when the library or one of its names is missing.
const Icu* icu() {
  static const Icu* const loaded = []() -> const Icu* {
    void* lib = dlopen(kIcuLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!lib) return nullptr;
    static Icu icu;
    auto bind = [lib](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
      return fn != nullptr;
    };
    // The library stays loaded for the process's life.
    if (!bind(icu.open_profile, VL_ICU_NAME(usprep_openByType)) ||
        !bind(icu.close_profile, VL_ICU_NAME(usprep_close)) || !bind(icu.prepare, VL_ICU_NAME(usprep_prepare)) ||
        !bind(icu.from_utf8, VL_ICU_NAME(u_strFromUTF8)) || !bind(icu.to_utf8, VL_ICU_NAME(u_strToUTF8)) ||
        !bind(icu.error_name, VL_ICU_NAME(u_errorName)))
      return nullptr;
    return &icu;
  }();
  return loaded;
}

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
  const Icu* lib = icu();
  if (!lib) return fail(ErrorCode::internal, std::string("SASLprep: ") + kIcuLibrary + " cannot be loaded");
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UStringPrepProfile, decltype(&usprep_close)> profile(
      lib->open_profile(USPREP_RFC4013_SASLPREP, &status), lib->close_profile);
  if (U_FAILURE(status)) return fail(ErrorCode::internal, std::string("SASLprep: ") + lib->error_name(status));
  std::vector<UChar> wide(password.size() + 1);
  int32_t wide_len = 0;
  lib->from_utf8(wide.data(), static_cast<int32_t>(wide.size()), &wide_len, password.data(),
                static_cast<int32_t>(password.size()), &status);
  if (U_FAILURE(status)) {
    wipe(wide);
    return fail(ErrorCode::invalid_request, "password is not valid UTF-8");
  }
  std::vector<UChar> prepared(static_cast<std::size_t>(wide_len) * 4 + 16);
  UParseError parse_error;
  int32_t prepared_len =
      lib->prepare(profile.get(), wide.data(), wide_len, prepared.data(), static_cast<int32_t>(prepared.size()),
                     use == PasswordUse::open ? USPREP_ALLOW_UNASSIGNED : USPREP_DEFAULT, &parse_error, &status);
  wipe(wide);
  if (U_FAILURE(status)) {
    wipe(prepared);
    if (status == U_STRINGPREP_CHECK_BIDI_ERROR)
      return fail(ErrorCode::invalid_request, "password mixes right-to-left and left-to-right text");
    if (status == U_STRINGPREP_PROHIBITED_ERROR || status == U_STRINGPREP_UNASSIGNED_ERROR)
      return fail(ErrorCode::invalid_request, "password contains characters that cannot be used in a password");
    return fail(ErrorCode::invalid_request, std::string("password cannot be prepared: ") + lib->error_name(status));
  }
  std::string utf8(static_cast<std::size_t>(prepared_len) * 3 + 4, '\0');
  int32_t utf8_len = 0;
  lib->to_utf8(utf8.data(), static_cast<int32_t>(utf8.size()), &utf8_len, prepared.data(), prepared_len, &status);
  wipe(prepared);
  if (U_FAILURE(status)) {
    wipe_secret(utf8);
    return fail(ErrorCode::internal, std::string("password conversion: ") + lib->error_name(status));
  }
  // Shrinking keeps the buffer, so the wiped tail stays wiped.
  std::fill(utf8.begin() + std::min(utf8_len, 127), utf8.end(), '\0');
  utf8.resize(static_cast<std::size_t>(std::min(utf8_len, 127)));
  return utf8;
}

}  // namespace vl
