// Page text and search.
//
// The characters come from MuPDF's structured text in reading order. Word
// gaps without a space character get a generated space, and every line ends
// in a generated "\r\n", so copied text keeps its words and line breaks. The
// same character index serves the text, the boxes, the rectangles and the
// search.
#include "pdfium/src/internal.hpp"

extern "C" {
#include <mupdf/ucdn.h>
}

#include <algorithm>
#include <climits>
#include <cmath>
#include <new>

using namespace vlpdf;

namespace {

struct TextChar {
  unsigned int code;
  bool generated;
  int line;
  fz_rect box;  // in the shown page's space (top-left origin)
};

struct TextPage {
  fz_matrix to_page;  // shown page -> PDF user space
  std::vector<TextChar> chars;
  std::vector<fz_rect> rects;  // of the last FPDFText_CountRects
  OutsideBytes held;           // what `chars` holds, counted
};

struct Search {
  TextPage* text;
  std::vector<std::pair<int, int>> matches;  // [start, end)
  int cursor;
};

// A gap between two glyphs wider than this share of the font size reads as a
// word break.
constexpr float kWordGap = 0.15f;

TextPage* text_of(FPDF_TEXTPAGE t) { return reinterpret_cast<TextPage*>(t); }

bool is_space(unsigned int c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == 0xA0 || c == 0x3000 ||
         (c >= 0x2000 && c <= 0x200A);
}

// Characters whose box lies wholly outside the page are left out, as
// pdftotext leaves them. The box is the character's own (its advance by the
// font's ascent and descent), the one the callers are given; asked of MuPDF's
// text device instead, the same clip bounded every glyph's outline a second
// time (the interpreter bounds it once): 61 of the 773 million instructions
// of the page text of 100 pages (callgrind).
[[gnu::always_inline]] inline bool off_page(const fz_rect& r, const fz_rect& page) {
  return r.x1 < page.x0 || r.x0 > page.x1 || r.y1 < page.y0 || r.y0 > page.y1;
}

// Characters are counted against the page budget as they are added, in
// steps of this many (a step is 112 KiB).
constexpr size_t kCountedStep = 4096;

// False where the page budget turned the characters down.
bool collect(fz_context* c, fz_stext_page* st, std::vector<TextChar>& out, OutsideBytes& held) {
  // Room for every character, the line breaks and a generated space between
  // each two: growing the list as it filled was 14 % of the page text. Each
  // character and line is a block of the page's pool, so the pool's size
  // bounds their count; counting them in a walk of their own read every
  // character twice, a cache miss each (160,000 of them in the page text of
  // 100 pages, cachegrind). The room a bound leaves unused is never touched.
  constexpr size_t kSmallest = std::min(sizeof(fz_stext_char), sizeof(fz_stext_line));
  out.reserve(2 * (fz_pool_size(c, st->pool) / kSmallest + 1));
  int line_no = 0;
  size_t next_count = kCountedStep;
  for (fz_stext_block* b = st->first_block; b; b = b->next) {
    if (b->type != FZ_STEXT_BLOCK_TEXT) continue;
    for (fz_stext_line* l = b->u.t.first_line; l; l = l->next) {
      fz_stext_char* prev = nullptr;
      for (fz_stext_char* ch = l->first_char; ch; ch = ch->next) {
        const fz_rect box = fz_rect_from_quad(ch->quad);
        if (off_page(box, st->mediabox)) continue;
        if (!prev && !out.empty()) {
          out.push_back({'\r', true, line_no - 1, fz_empty_rect});
          out.push_back({'\n', true, line_no - 1, fz_empty_rect});
        }
        unsigned int code = ch->c > 0 ? static_cast<unsigned int>(ch->c) : 0xFFFD;
        if (prev && !is_space(code) && !is_space(static_cast<unsigned int>(prev->c))) {
          // Distance along the line from the end of the previous glyph to
          // the start of this one.
          float gap = (ch->quad.ll.x - prev->quad.lr.x) * l->dir.x +
                      (ch->quad.ll.y - prev->quad.lr.y) * l->dir.y;
          float size = std::max(ch->size, prev->size);
          if (gap > kWordGap * size) out.push_back({' ', true, line_no, fz_empty_rect});
        }
        out.push_back({code, false, line_no, box});
        prev = ch;
        if (out.size() >= next_count) {
          if (!held.hold(out.size() * sizeof(TextChar))) return false;
          next_count = out.size() + kCountedStep;
        }
      }
      if (prev) ++line_no;
    }
  }
  return held.hold(out.size() * sizeof(TextChar));
}

bool build(Page* p, TextPage* tp) {
  pdf_page* page = loaded_page(p);
  if (!page) return false;
  fz_context* c = ctx();
  const PageGeometry* gp = geometry_of(p);
  if (!gp) return true;  // no usable size: no text
  const PageGeometry g = *gp;
  tp->to_page = fz_invert_matrix(g.ctm);
  FileSource* src = p->doc->source;
  unsigned long failures_before = src ? src->read_failures : 0;
  PageBudget budget;
  fz_cookie cookie{};
  PauseWatch watch(work_pause(), &cookie, page_content_tokens());
  fz_stext_page* st = nullptr;
  fz_device* dev = nullptr;
  bool ok = true;
  fz_var(st);
  fz_var(dev);
  fz_try(c) {
    fz_stext_options opts{};
    opts.flags = FZ_STEXT_INHIBIT_SPACES;
    st = fz_new_stext_page(c, fz_make_rect(0, 0, g.width, g.height));
    dev = fz_new_stext_device(c, st, &opts);
    pdf_run_page_contents(c, page, dev, g.from_mupdf, &cookie);
    fz_close_device(c, dev);
  }
  fz_always(c) { fz_drop_device(c, dev); }
  fz_catch(c) {
    // Text read before a damaged part of the content is kept.
  }
  // Text cut short because the page could not be read or held, or because
  // the caller stopped it, is no text: nothing is read from it.
  if (cookie.abort || watch.over_token_limit() || budget.refused() ||
      (src && src->read_failures != failures_before))
    ok = false;
  if (st) {
    try {
      if (ok && !collect(c, st, tp->chars, tp->held)) ok = false;
    } catch (...) {
      ok = false;
    }
    fz_drop_stext_page(c, st);
  }
  return ok;
}

// A box to PDF user space. Pages are rarely turned by other than right
// angles, where the matrix keeps boxes upright: mapping the two corners
// directly gives what fz_transform_rect gives (its four corners) at a
// seventh of its cost, which callers pay for every character.
[[gnu::always_inline]] inline fz_rect to_page_rect(const TextPage* tp, fz_rect r) {
  const fz_matrix& m = tp->to_page;
  if (m.b != 0 || m.c != 0 || fz_is_infinite_rect(r) || r.x0 > r.x1 || r.y0 > r.y1)
    return fz_transform_rect(r, m);
  float x0 = r.x0 * m.a + m.e, x1 = r.x1 * m.a + m.e;
  float y0 = r.y0 * m.d + m.f, y1 = r.y1 * m.d + m.f;
  return fz_make_rect(std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1));
}

// FPDFText_GetLooseCharDeviceBoxes of characters [first, end) turned by
// kTurn quarters: each box's corners as FPDF_PageToDevice maps those of
// FPDFText_GetLooseCharBox. The turn chosen once and the box mapped inline
// took the mapping from 40.3 to 32.6 of the 796 million instructions of the
// page text of 100 pages (callgrind).
template <int kTurn>
void device_boxes(const TextPage* tp, const PageGeometry* g, int start_x, int start_y, int size_x, int size_y,
                  size_t first, size_t end, int* boxes) {
  for (size_t i = first; i < end; ++i) {
    int* out = boxes + 4 * (i - first);
    const TextChar& ch = tp->chars[i];
    if (g && !ch.generated) {
      const fz_rect r = to_page_rect(tp, ch.box);
      // As FS_RECTF holds them.
      const float left = r.x0, bottom = r.y0, right = r.x1, top = r.y1;
      if (page_to_device_turned<kTurn>(*g, start_x, start_y, size_x, size_y, left, bottom, &out[0], &out[1]) &&
          page_to_device_turned<kTurn>(*g, start_x, start_y, size_x, size_y, right, top, &out[2], &out[3]))
        continue;
    }
    out[0] = out[1] = out[2] = out[3] = INT_MIN;
  }
}

const TextChar* char_at(FPDF_TEXTPAGE t, int index) {
  TextPage* tp = text_of(t);
  if (!tp || index < 0 || static_cast<size_t>(index) >= tp->chars.size()) return nullptr;
  return &tp->chars[index];
}

unsigned int fold(unsigned int c, bool match_case) {
  return match_case ? c : static_cast<unsigned int>(fz_tolower(static_cast<int>(c)));
}

// Letters and digits of any script, and the underscore.
bool is_word_char(unsigned int c) {
  if (c == '_') return true;
  if (c > 0x10FFFF) return false;
  int cat = ucdn_get_general_category(c);
  return (cat >= UCDN_GENERAL_CATEGORY_LL && cat <= UCDN_GENERAL_CATEGORY_LU) ||
         (cat >= UCDN_GENERAL_CATEGORY_ND && cat <= UCDN_GENERAL_CATEGORY_NO);
}

// Matches the query at page index s; a run of blanks in the query matches any
// run of blanks or line breaks on the page. Returns the end or -1.
int match_at(const std::vector<TextChar>& page, const std::vector<unsigned int>& query, size_t s,
             bool match_case) {
  size_t i = 0, j = s;
  while (i < query.size()) {
    if (j >= page.size()) return -1;
    if (is_space(query[i])) {
      if (!is_space(page[j].code)) return -1;
      while (i < query.size() && is_space(query[i])) ++i;
      while (j < page.size() && is_space(page[j].code)) ++j;
      continue;
    }
    if (fold(page[j].code, match_case) != query[i]) return -1;
    ++i;
    ++j;
  }
  return static_cast<int>(j);
}

}  // namespace

FPDF_TEXTPAGE FPDFText_LoadPage(FPDF_PAGE page) {
  Page* p = page_of(page);
  if (!p) return nullptr;
  auto* tp = new (std::nothrow) TextPage;
  if (!tp) return nullptr;
  if (!build(p, tp)) {
    delete tp;
    return nullptr;
  }
  return reinterpret_cast<FPDF_TEXTPAGE>(tp);
}

void FPDFText_ClosePage(FPDF_TEXTPAGE text_page) { delete text_of(text_page); }

int FPDFText_CountChars(FPDF_TEXTPAGE text_page) {
  TextPage* tp = text_of(text_page);
  return tp ? static_cast<int>(std::min<size_t>(tp->chars.size(), 0x7FFFFFFF)) : -1;
}

unsigned int FPDFText_GetUnicode(FPDF_TEXTPAGE text_page, int index) {
  const TextChar* ch = char_at(text_page, index);
  return ch ? ch->code : 0;
}

int FPDFText_IsGenerated(FPDF_TEXTPAGE text_page, int index) {
  const TextChar* ch = char_at(text_page, index);
  return ch ? (ch->generated ? 1 : 0) : -1;
}

FPDF_BOOL FPDFText_GetLooseCharBox(FPDF_TEXTPAGE text_page, int index, FS_RECTF* rect) {
  const TextChar* ch = char_at(text_page, index);
  if (!ch || !rect || ch->generated) return 0;
  fz_rect r = to_page_rect(text_of(text_page), ch->box);
  rect->left = r.x0;
  rect->right = r.x1;
  rect->bottom = r.y0;
  rect->top = r.y1;
  return 1;
}

int FPDFText_GetLooseCharDeviceBoxes(FPDF_TEXTPAGE text_page, FPDF_PAGE page, int start, int count,
                                     int start_x, int start_y, int size_x, int size_y, int rotate,
                                     int* boxes) {
  TextPage* tp = text_of(text_page);
  Page* p = page_of(page);
  if (!tp || !p || !boxes || start < 0 || count < -1) return -1;
  const size_t n = tp->chars.size();
  if (static_cast<size_t>(start) > n) return -1;
  const size_t end =
      count < 0 ? n : std::min(n, static_cast<size_t>(start) + static_cast<size_t>(count));
  // The viewer asks for every character's box: mapping them here, with the
  // page's geometry read once, took the two FPDF_PageToDevice calls per
  // character (6.6 % of the page text) out of its work.
  const PageGeometry* g = geometry_of(p);
  const size_t first = static_cast<size_t>(start);
  switch (rotate & 3) {
    case 1: device_boxes<1>(tp, g, start_x, start_y, size_x, size_y, first, end, boxes); break;
    case 2: device_boxes<2>(tp, g, start_x, start_y, size_x, size_y, first, end, boxes); break;
    case 3: device_boxes<3>(tp, g, start_x, start_y, size_x, size_y, first, end, boxes); break;
    default: device_boxes<0>(tp, g, start_x, start_y, size_x, size_y, first, end, boxes); break;
  }
  return static_cast<int>(end - first);
}

FPDF_BOOL FPDFText_GetCharBox(FPDF_TEXTPAGE text_page, int index, double* left, double* right,
                              double* bottom, double* top) {
  FS_RECTF r;
  if (!left || !right || !bottom || !top || !FPDFText_GetLooseCharBox(text_page, index, &r)) return 0;
  *left = r.left;
  *right = r.right;
  *bottom = r.bottom;
  *top = r.top;
  return 1;
}

int FPDFText_CountRects(FPDF_TEXTPAGE text_page, int start_index, int count) {
  TextPage* tp = text_of(text_page);
  if (!tp || start_index < 0) return 0;
  tp->rects.clear();
  size_t n = tp->chars.size();
  if (static_cast<size_t>(start_index) >= n) return 0;
  size_t end = count < 0 ? n : std::min(n, static_cast<size_t>(start_index) + static_cast<size_t>(count));
  int line = -1;
  try {
    for (size_t i = static_cast<size_t>(start_index); i < end; ++i) {
      const TextChar& ch = tp->chars[i];
      if (ch.generated || fz_is_empty_rect(ch.box)) continue;
      if (!tp->rects.empty() && ch.line == line)
        tp->rects.back() = fz_union_rect(tp->rects.back(), ch.box);
      else
        tp->rects.push_back(ch.box);
      line = ch.line;
    }
  } catch (...) {
    tp->rects.clear();
  }
  return static_cast<int>(tp->rects.size());
}

FPDF_BOOL FPDFText_GetRect(FPDF_TEXTPAGE text_page, int rect_index, double* left, double* top,
                           double* right, double* bottom) {
  TextPage* tp = text_of(text_page);
  if (!tp || !left || !top || !right || !bottom || rect_index < 0 ||
      static_cast<size_t>(rect_index) >= tp->rects.size())
    return 0;
  fz_rect r = to_page_rect(tp, tp->rects[rect_index]);
  *left = r.x0;
  *right = r.x1;
  *bottom = r.y0;
  *top = r.y1;
  return 1;
}

FPDF_SCHHANDLE FPDFText_FindStart(FPDF_TEXTPAGE text_page, FPDF_WIDESTRING findwhat,
                                  unsigned long flags, int start_index) {
  TextPage* tp = text_of(text_page);
  if (!tp || !findwhat) return nullptr;
  bool match_case = (flags & FPDF_MATCHCASE) != 0;
  bool whole_word = (flags & FPDF_MATCHWHOLEWORD) != 0;
  bool overlapping = (flags & FPDF_CONSECUTIVE) != 0;
  Search* s = new (std::nothrow) Search{tp, {}, -1};
  if (!s) return nullptr;
  try {
    std::vector<unsigned int> query;
    for (const FPDF_WCHAR* w = findwhat; *w; ++w) {
      unsigned int c = *w;
      if (c >= 0xD800 && c <= 0xDBFF && w[1] >= 0xDC00 && w[1] <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (w[1] - 0xDC00);
        ++w;
      }
      query.push_back(fold(c, match_case));
    }
    const auto& page = tp->chars;
    if (!query.empty()) {
      size_t pos = start_index > 0 ? static_cast<size_t>(start_index) : 0;
      while (pos < page.size()) {
        int end = match_at(page, query, pos, match_case);
        bool ok = end > 0;
        if (ok && whole_word) {
          if (pos > 0 && is_word_char(page[pos - 1].code) && is_word_char(query.front())) ok = false;
          if (static_cast<size_t>(end) < page.size() && is_word_char(page[end].code) &&
              is_word_char(query.back()))
            ok = false;
        }
        if (ok) {
          s->matches.emplace_back(static_cast<int>(pos), end);
          pos = overlapping ? pos + 1 : static_cast<size_t>(end);
        } else {
          ++pos;
        }
      }
    }
  } catch (...) {
    s->matches.clear();
  }
  return reinterpret_cast<FPDF_SCHHANDLE>(s);
}

FPDF_BOOL FPDFText_FindNext(FPDF_SCHHANDLE handle) {
  auto* s = reinterpret_cast<Search*>(handle);
  if (!s || s->cursor + 1 >= static_cast<int>(s->matches.size())) return 0;
  ++s->cursor;
  return 1;
}

FPDF_BOOL FPDFText_FindPrev(FPDF_SCHHANDLE handle) {
  auto* s = reinterpret_cast<Search*>(handle);
  if (!s || s->cursor <= 0) return 0;
  --s->cursor;
  return 1;
}

int FPDFText_GetSchResultIndex(FPDF_SCHHANDLE handle) {
  auto* s = reinterpret_cast<Search*>(handle);
  if (!s || s->cursor < 0) return 0;
  return s->matches[s->cursor].first;
}

int FPDFText_GetSchCount(FPDF_SCHHANDLE handle) {
  auto* s = reinterpret_cast<Search*>(handle);
  if (!s || s->cursor < 0) return 0;
  return s->matches[s->cursor].second - s->matches[s->cursor].first;
}

void FPDFText_FindClose(FPDF_SCHHANDLE handle) { delete reinterpret_cast<Search*>(handle); }
