// Building PageText from the library's character stream, and the program's
// own matcher over it for queries the library's search cannot take.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/engine/records.hpp"

namespace vl {

inline constexpr std::size_t page_text_slot_limit = 200'000;
inline constexpr std::size_t search_hits_per_page = 2'000;

// Appends one character slot, joining a surrogate pair into the slot of its
// high half (the low half keeps an empty slot, so slot indices stay the
// library's character indices).
class PageTextBuilder {
 public:
  void append(std::uint32_t code, const std::optional<ViewRect>& box);
  PageText finish();

 private:
  PageText text_;
  bool high_mark_ = false;
};

// Case folding of the own matcher: ASCII letters below U+00C0, the Unicode
// lower-case mapping from U+00C0 up.
char32_t fold_search_char(char32_t c);
bool is_word_char(char32_t c);

// Matches of `needle` on one page's text, appended to `hits` (at most 2,000
// per page, never overlapping).
void match_page_text(const PageText& text, std::u32string_view needle, bool match_case,
                     bool whole_word, std::uint32_t page, std::vector<SearchHit>& hits);

}  // namespace vl
