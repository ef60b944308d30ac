// The strict JSON reader (settings file, command bodies) and the UTF-8 text
// helpers on arbitrary bytes: no crash, no hang, and a value that was read
// writes back as text that reads again to the same value.
// fuzz-deps: vl_base
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/base/json.hpp"
#include "core/base/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto value = vl::parse_json_strict(text)) {
    auto again = vl::parse_json_strict(vl::json_text(*value));
    if (!again || *again != *value) std::abort();
  }
  std::string valid = vl::valid_utf8(text);
  if (vl::valid_utf8(valid) != valid) std::abort();
  (void)vl::trim_unicode_space(text);
  return 0;
}
