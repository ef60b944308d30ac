// Search in windows of at most 50 pages or 60 ms, so the engine thread is
// never held for long; the caller goes on from searched_to.
#include <chrono>
#include <cmath>

#include "core/engine/shared.hpp"
#include "core/engine/engine_state.hpp"
#include "core/engine/text_slots.hpp"
#include "core/engine/utf.hpp"

namespace vl {

namespace {

constexpr std::uint32_t window_pages = 50;
constexpr std::uint64_t window_ms = 60;
constexpr std::size_t query_chars_limit = 500;

Result<void> search_with_library(const PdfiumApi& api, FPDF_PAGE page, std::uint32_t index,
                                 std::pair<float, float> size, std::u32string_view text,
                                 bool match_case, bool whole_word, std::vector<SearchHit>& hits) {
  FPDF_TEXTPAGE text_page = api.FPDFText_LoadPage(page);
  if (!text_page) return fail(ErrorCode::page_damaged, "text: the page's text could not be read");
  const std::u16string query = utf::to_utf16z(text);
  unsigned long flags = 0;
  if (match_case) flags |= FPDF_MATCHCASE;
  if (whole_word) flags |= FPDF_MATCHWHOLEWORD;
  FPDF_SCHHANDLE handle = api.FPDFText_FindStart(
      text_page, reinterpret_cast<FPDF_WIDESTRING>(query.c_str()), flags, 0);
  if (handle) {
    for (std::size_t found = 0; found < search_hits_per_page; ++found) {
      if (!api.FPDFText_FindNext(handle)) break;
      const int start = api.FPDFText_GetSchResultIndex(handle);
      const int count = api.FPDFText_GetSchCount(handle);
      std::vector<ViewRect> rects;
      const int n = api.FPDFText_CountRects(text_page, start, count);
      for (int k = 0; k < n; ++k) {
        double l = 0, t = 0, r = 0, b = 0;
        if (!api.FPDFText_GetRect(text_page, k, &l, &t, &r, &b)) break;
        if (auto view = page_rect_to_view(api, page, size, l, b, r, t)) rects.push_back(*view);
      }
      if (!rects.empty()) hits.push_back(SearchHit{index, std::move(rects)});
    }
    api.FPDFText_FindClose(handle);
  }
  api.FPDFText_ClosePage(text_page);
  return {};
}

Result<void> search_page(const PdfiumApi& api, FPDF_PAGE page, std::uint32_t index,
                         std::pair<float, float> size, std::u32string_view text, bool match_case,
                         bool whole_word, std::vector<SearchHit>& hits) {
  bool beyond_bmp = false;
  for (char32_t c : text) beyond_bmp = beyond_bmp || c > 0xFFFF;
  if (!beyond_bmp)
    return search_with_library(api, page, index, size, text, match_case, whole_word, hits);
  auto page_text = extract_page_text(api, page, size);
  if (!page_text) return std::unexpected(page_text.error());
  match_page_text(*page_text, text, match_case, whole_word, index, hits);
  return {};
}

std::uint64_t steady_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace

Result<SearchResult> serve_search(EngineState& state, std::uint32_t id, const SearchQuery& q) {
  std::u32string text = utf::decode_utf8_lossy(q.text);
  while (!text.empty() && (text.back() == U'\r' || text.back() == U'\n')) text.pop_back();
  if (utf::trim_white(text).empty() || text.size() > query_chars_limit)
    return fail(ErrorCode::invalid_request, "search text empty or too long");

  auto entry = page_document(state, id);
  if (!entry) return std::unexpected(entry.error());
  OpenDocument& doc = **entry;
  const PdfiumApi& api = *doc.api;

  const std::uint64_t window_end = std::uint64_t{q.from} + window_pages;
  const std::uint32_t end = static_cast<std::uint32_t>(
      std::min<std::uint64_t>({std::min<std::uint64_t>(window_end, 0xFFFFFFFFull),
                               doc.page_count, q.to}));
  const auto clock = state.clock_ms ? state.clock_ms : std::function<std::uint64_t()>(steady_ms);
  const std::uint64_t started = clock();

  // What the library read for the window's pages goes when the window ends,
  // however it ends, the fonts its pages loaded among it: a search keeps
  // nothing per page searched, so what it holds of a document is bounded by
  // one window's pages, not the pages searched so far (4.6 KiB a page
  // before, 181-187 MiB after 40,000 pages; 458 MB after 50,000 pages of a
  // font each, 128 MB now). Once a window rather than once a page: a font
  // the pages of two windows share is kept once the second loads it again.
  struct DropAfterWindow {
    const OpenDocument& doc;
    ~DropAfterWindow() { doc.api->FPDF_DropUnheldObjects(doc.pdf); }
  } drop_after{doc};

  SearchResult result;
  std::uint32_t p = q.from;
  for (; p < end; ++p) {
    if (p > q.from && clock() - started >= window_ms) break;
    // A search withdrawn (the bar closed, another tab shown) or whose
    // document is closing stops between pages, and inside a page's text.
    if (state.shared && running_request_stopped(*state.shared)) return std::unexpected(cancelled_error());
    const unsigned long failed_before = doc.reader ? doc.reader->failed_reads : 0;
    auto page = BorrowedPage::borrow(doc, p);
    // A page that cannot be loaded, or whose text cannot be read (in full),
    // is reported as not searched, never as a page without the text; the
    // search goes on.
    const bool searched =
        page && search_page(api, page->get(), p, doc.page_sizes[p], text, q.match_case,
                            q.whole_word, result.hits);
    if (!searched || (doc.reader && doc.reader->failed_reads != failed_before)) {
      std::erase_if(result.hits, [&](const SearchHit& h) { return h.page == p; });
      result.unsearched.push_back(p);
    }
  }
  if (state.shared && running_request_stopped(*state.shared)) return std::unexpected(cancelled_error());
  // The file changed or failed to read on the way: the pages after that
  // may have been searched as blank pages.
  if (doc.reader && (doc.reader->changed || doc.reader->read_error != 0))
    return std::unexpected(page_damaged(doc, {}));
  result.searched_to = std::max(p, q.from);
  return result;
}

}  // namespace vl
