// The link gate and the page-text slots on arbitrary bytes: no crash; an
// address the gate lets through passes it again unchanged, is at most 4,096
// bytes and holds no blank or control character; slots never hold a
// surrogate or a value beyond U+10FFFF and always have four box numbers.
// fuzz-deps: vl_engine_text
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/engine/text_rules.hpp"
#include "core/engine/text_slots.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto link = vl::filter_link_uri(text)) {
    if (link->size() > 4096) std::abort();
    for (unsigned char c : *link)
      if (c <= 0x20 || c == 0x7F) std::abort();
    auto again = vl::filter_link_uri(*link);
    if (!again || *again != *link) std::abort();
  }

  vl::PageTextBuilder builder;
  for (std::size_t i = 0; i + 4 <= size; i += 4) {
    std::uint32_t code;
    std::memcpy(&code, data + i, 4);
    std::optional<vl::ViewRect> box;
    if (code & 1) box = vl::ViewRect{0, 0, float(i), 1};
    builder.append(code, box);
  }
  vl::PageText page = builder.finish();
  if (page.boxes.size() != page.codes.size() * 4) std::abort();
  for (auto c : page.codes)
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) std::abort();
  std::vector<vl::SearchHit> hits;
  vl::match_page_text(page, U"\U0001D400a", false, true, 0, hits);
  return 0;
}
