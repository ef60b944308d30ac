/*
 * Collects a page's characters into parallel arrays, one code and four box floats per slot, and
 * searches them. The builder takes UTF-16 halves or whole code points in page order, and finish
 * must come last, since it settles unpaired halves and moves the text out. Joined pairs leave a
 * zero code in their second slot, which the matcher skips while still using the original slot
 * number to find boxes. Both sides of a comparison go through the same folding.
 */
#include "core/engine/text_slots.hpp"

#include <algorithm>

#include <unicode/uchar.h>

namespace vl {

void PageTextBuilder::append(std::uint32_t u, const std::optional<ViewRect>& box) {
  auto push = [&](std::uint32_t code, const std::optional<ViewRect>& b) {
    text_.codes.push_back(code);
    // A missing box is stored as zeros, keeping boxes at four times the slot number;
    // match_page_text passes over such empty boxes.
    const ViewRect r = b.value_or(ViewRect{0, 0, 0, 0});
    text_.boxes.insert(text_.boxes.end(), r.begin(), r.end());
  };
  if (u >= 0xD800 && u <= 0xDBFF) {
    // Stored as it is for now: the next append joins it with a low half, or finish replaces it.
    push(u, box);
    high_mark_ = true;
    return;
  }
  if (u >= 0xDC00 && u <= 0xDFFF && high_mark_) {
    high_mark_ = false;
    // The mark is set only right after a high half is pushed, so the previous slot exists and
    // holds it. D83D followed by DE00 gives 0x10000 + 0x3D * 1024 + 0x200 = 0x1F600.
    const std::size_t prev = text_.codes.size() - 1;
    const std::uint32_t h = text_.codes[prev];
    text_.codes[prev] = 0x10000 + (h - 0xD800) * 1024 + (u - 0xDC00);
    if (box) {
      float* pb = &text_.boxes[prev * 4];
      // The two boxes are united only if the first has width; uniting with a zero box would
      // stretch the result to the page corner.
      if (pb[2] > pb[0]) {
        pb[0] = std::min(pb[0], (*box)[0]);
        pb[1] = std::min(pb[1], (*box)[1]);
        pb[2] = std::max(pb[2], (*box)[2]);
        pb[3] = std::max(pb[3], (*box)[3]);
      } else {
        std::copy(box->begin(), box->end(), pb);
      }
    }
    push(0, std::nullopt);
    return;
  }
  high_mark_ = false;
  if ((u >= 0xDC00 && u <= 0xDFFF) || u > 0x10FFFF) {
    push(0xFFFD, box);
    return;
  }
  push(u, box);
}

PageText PageTextBuilder::finish() {
  // Joined pairs are 0x10000 or more, so a high half still present here never found its partner.
  for (auto& code : text_.codes)
    if (code >= 0xD800 && code <= 0xDBFF) code = 0xFFFD;
  high_mark_ = false;
  return std::move(text_);
}

// Maps one character to one character, so positions in folded text still line up with slots.
char32_t fold_search_char(char32_t c) {
  if (c < 0xC0) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
}

bool is_word_char(char32_t c) {
  if (c == U'_') return true;
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

void match_page_text(const PageText& text, std::u32string_view needle_in, bool match_case,
                     bool whole_word, std::uint32_t page, std::vector<SearchHit>& hits) {
  auto fold = [&](char32_t c) { return match_case ? c : fold_search_char(c); };
  std::u32string needle(needle_in);
  for (auto& c : needle) c = fold(c);
  struct Entry {
    std::size_t slot;
    char32_t c;
  };
  std::vector<Entry> hay;
  // Zero slots are left out, so a needle can match across the second half of a joined pair.
  for (std::size_t i = 0; i < text.codes.size(); ++i)
    if (text.codes[i] != 0) hay.push_back({i, fold(static_cast<char32_t>(text.codes[i]))});
  const std::size_t n = needle.size();
  if (n == 0) return;
  std::size_t found = 0;
  std::size_t s = 0;
  while (s + n <= hay.size() && found < search_hits_per_page) {
    bool match = true;
    for (std::size_t k = 0; k < n && match; ++k) match = hay[s + k].c == needle[k];
    if (match && whole_word) {
      // Neighbours are looked up in the filtered list, so an empty slot does not count as a word
      // boundary. The page's start and end do.
      if (s > 0 && is_word_char(hay[s - 1].c)) match = false;
      if (s + n < hay.size() && is_word_char(hay[s + n].c)) match = false;
    }
    if (!match) {
      ++s;
      continue;
    }
    std::vector<ViewRect> rects;
    for (std::size_t k = 0; k < n; ++k) {
      const float* b = &text.boxes[hay[s + k].slot * 4];
      if (b[0] >= b[2] || b[1] >= b[3]) continue;
      const ViewRect box{b[0], b[1], b[2], b[3]};
      if (!rects.empty()) {
        ViewRect& last = rects.back();
        // Boxes that overlap vertically are merged, which usually gives one rectangle per line.
        // Heights 10 to 22 and 12 to 24 merge; a following 30 to 42 starts a new rectangle.
        if (std::min(last[3], box[3]) > std::max(last[1], box[1])) {
          last = {std::min(last[0], box[0]), std::min(last[1], box[1]),
                  std::max(last[2], box[2]), std::max(last[3], box[3])};
          continue;
        }
      }
      rects.push_back(box);
    }
    // A match without a visible box is not reported and does not use up the page's limit.
    if (!rects.empty()) {
      hits.push_back(SearchHit{page, std::move(rects)});
      ++found;
    }
    // Skips the whole match, so "aa" in "aaaa" is found at 0 and 2, not at 1.
    s += n;
  }
}

}  // namespace vl
