// What the compression and recognition jobs ask of the engine thread: a plain
// copy of a document file, a check that a newly written file opens with every
// page, the scanned-page decision and page images for the recognizer.
#include <sys/stat.h>
#include <unicode/uchar.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/engine/engine_state.hpp"
#include "core/engine/pixels.hpp"
#include "core/engine/shared.hpp"

namespace vl {

namespace {

// A document opened from memory for one request.
struct MemDocument {
  const PdfiumApi& api;
  FPDF_DOCUMENT doc = nullptr;
  ~MemDocument() {
    if (doc) api.FPDF_CloseDocument(doc);
  }
};

bool counts_as_letter_or_digit(std::uint32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  const auto u = static_cast<UChar32>(c);
  if (c >= 0xAA && u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  if (c >= 0xB2) {
    const auto type = u_charType(u);
    if (type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER)
      return true;
  }
  return false;
}

// Round half away from zero into 0..u32 max; below 2 becomes 1.
std::uint32_t ocr_side(double points, double dpi) {
  double v = std::round(points / 72.0 * dpi);
  if (!(v >= 0)) v = 0;
  if (v > 4294967295.0) v = 4294967295.0;
  const auto side = static_cast<std::uint32_t>(v);
  return side < 2 ? 1 : side;
}

}  // namespace

Result<FileIdentity> serve_document_file(EngineState& state, std::uint32_t id) {
  auto entry = document_entry(state, id);
  if (!entry) return std::unexpected(entry.error());
  OpenDocument& doc = **entry;
  // Looked at now: a file only touched since it was opened answers with its
  // present times, so that a job comparing them with the file at the path
  // reads on; a changed one, or one appended to, answers as it was opened,
  // which the file at the path no longer is.
  if (doc.reader && doc.reader->still_same()) {
    const FileIdentity seen = doc.reader->file->seen();
    if (seen.size == doc.opened_file.size) return seen;
  }
  return doc.opened_file;
}

Result<bool> serve_shown_as_read(EngineState& state, std::uint32_t id) {
  auto entry = document_entry(state, id);
  if (!entry) return std::unexpected(entry.error());
  return (*entry)->shown_as_read;
}

bool scan_page_objects(const PdfiumApi& api, FPDF_PAGE page) {
  const double area = double(api.FPDF_GetPageWidthF(page)) * double(api.FPDF_GetPageHeightF(page));
  if (area == 0 || std::isnan(area)) return false;
  double largest = 0;
  for (const PageRectF& r : walk_page_objects(api, page)) {
    const double a = std::fabs((double(r.right) - r.left) * (double(r.top) - r.bottom));
    if (!std::isnan(a) && a > largest) largest = a;
  }
  if (!(largest >= 0.2 * std::fabs(area))) return false;
  FPDF_TEXTPAGE text = api.FPDFText_LoadPage(page);
  if (!text) return true;
  const int count = api.FPDFText_CountChars(text);
  int found = 0;
  for (int i = 0; i < count && found < 10; ++i)
    if (counts_as_letter_or_digit(api.FPDFText_GetUnicode(text, i))) ++found;
  api.FPDFText_ClosePage(text);
  return found < 10;
}

Result<PlainCopyResult> serve_plain_copy(EngineState& state, const std::string& path,
                                         const std::optional<std::string>& password) {
  if (!state.library) return std::unexpected(state.library.error());
  const PdfiumApi& api = *state.library;
  auto loaded = pdfium_load_file(api, path, password);
  if (!loaded) return std::unexpected(loaded.error());
  const bool is_protected = api.FPDF_GetSecurityHandlerRevision(loaded->doc) >= 0;
  if (is_protected && !doc_permissions(api, loaded->doc).full)
    return fail(ErrorCode::not_allowed, "the owner password is needed to change this document");
  const int count = api.FPDF_GetPageCount(loaded->doc);
  if (count <= 0) return fail(ErrorCode::not_pdf_or_damaged, "document has no pages");
  auto bytes = pdfium_save_copy(api, loaded->doc, FPDF_REMOVE_SECURITY);
  if (!bytes) return std::unexpected(bytes.error());
  VL_TRY(check_read_whole(*loaded));
  return PlainCopyResult{std::move(*bytes), static_cast<std::uint32_t>(count), is_protected};
}

Result<std::uint32_t> serve_verify_file(EngineState& state, const UnnamedFile& written,
                                        const std::optional<std::string>& password) {
  if (!state.library) return std::unexpected(state.library.error());
  const PdfiumApi& api = *state.library;
  if (auto ok = check_open_password(password); !ok) return std::unexpected(ok.error());
  // Read from the file where the library asks, as an opened document is.
  if (written.size() == 0 || written.size() > std::numeric_limits<decltype(FPDF_FILEACCESS::m_FileLen)>::max())
    return fail(ErrorCode::internal, "the new file does not open (error 0)");
  FPDF_FILEACCESS access{};
  access.m_FileLen = static_cast<decltype(access.m_FileLen)>(written.size());
  access.m_Param = const_cast<UnnamedFile*>(&written);
  access.m_GetBlock = [](void* param, unsigned long position, unsigned char* out, unsigned long size) -> int {
    return static_cast<const UnnamedFile*>(param)->read(position, std::span(out, size)) ? 1 : 0;
  };
  MemDocument file{api, api.FPDF_LoadCustomDocument(&access, password ? password->c_str() : "")};
  if (!file.doc)
    return fail(ErrorCode::internal,
                "the new file does not open (error " + std::to_string(api.FPDF_GetLastError()) + ")");
  const int count = api.FPDF_GetPageCount(file.doc);
  if (count <= 0) return fail(ErrorCode::internal, "the new file has no pages");
  for (int i = 0; i < count; ++i) {
    // A cancelled job stops between pages (10,000 pages took seconds).
    if (state.shared && running_request_stopped(*state.shared)) return std::unexpected(cancelled_error());
    FPDF_PAGE page = api.FPDF_LoadPage(file.doc, i);
    if (!page)
      return fail(ErrorCode::internal, "page " + std::to_string(i) + " of the new file does not load");
    api.FPDF_ClosePage(page);
  }
  return static_cast<std::uint32_t>(count);
}

Result<PageScan> serve_scan_pages(EngineState& state, std::uint32_t id, std::uint32_t from,
                                  std::uint32_t to) {
  auto entry = page_document(state, id);
  if (!entry) return std::unexpected(entry.error());
  OpenDocument& doc = **entry;
  const auto start = std::chrono::steady_clock::now();
  const std::uint32_t end = std::min(to, doc.page_count);
  PageScan scan;
  std::uint32_t p = from;
  // Slices of 60 ms keep renders for the visible pages flowing meanwhile.
  const auto stopped = [&] { return state.shared && running_request_stopped(*state.shared); };
  for (; p < end; ++p) {
    if (p != from && std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(60)) break;
    // A cancelled job stops here and inside a page's walk.
    if (stopped()) break;
    auto page = BorrowedPage::borrow(doc, p);
    scan.flags.push_back(page && scan_page_objects(*doc.api, page->get()) ? 1 : 0);
  }
  // Walking a page's objects reads every image it draws, and the library
  // keeps what it read: on ten 300 dpi scans, 84 MB held through the whole
  // recognition. The slice's images go now; each page image reads its own
  // again.
  doc.api->FPDF_EmptyDocumentCache(doc.pdf);
  // A page whose walk was stopped has no answer.
  if (stopped()) return std::unexpected(cancelled_error());
  scan.next = p;
  return scan;
}

Result<OcrPageImage> serve_render_for_ocr(EngineState& state, std::uint32_t id, std::uint32_t index) {
  auto entry = page_document(state, id);
  if (!entry) return std::unexpected(entry.error());
  OpenDocument& doc = **entry;
  const PdfiumApi& api = *doc.api;
  if (!doc.permissions.copy) return fail(ErrorCode::not_allowed, "the document does not allow copying");
  if (index >= doc.page_sizes.size())
    return std::unexpected(page_out_of_range(index, static_cast<std::uint32_t>(doc.page_sizes.size())));

  // 300 dpi, the longer side at most 6000 pixels and at most 24 million
  // pixels in all.
  const double w = doc.page_sizes[index].first;
  const double h = doc.page_sizes[index].second;
  const double longer = std::max(w, h);
  double dpi = 300;
  if (longer / 72 * 300 > 6000) dpi = 6000 / (longer / 72 * 300) * 300;
  const double pixels = (w * h / 5184) * dpi * dpi;
  if (pixels > 24'000'000) dpi *= std::sqrt(24'000'000 / pixels);
  const std::uint32_t width = ocr_side(w, dpi);
  const std::uint32_t height = ocr_side(h, dpi);
  if (width > 1u << 16 || height > 1u << 16)
    return fail(ErrorCode::internal, "bitmap: the page is too large to render");

  auto page_result = page_handle(doc, index);
  if (!page_result) return std::unexpected(page_result.error());
  FPDF_PAGE page = *page_result;
  const int bw = static_cast<int>(width), bh = static_cast<int>(height);
  // Drawn straight into the image's own pixels, white to begin with (a
  // library bitmap filled white and then copied cost two more passes).
  const std::size_t row_bytes = std::size_t{width} * 4;
  OcrPageImage image;
  image.pixels = new_pixel_buffer(row_bytes * height, 0xFF);
  FPDF_BITMAP bitmap =
      api.FPDFBitmap_CreateEx(bw, bh, FPDFBitmap_BGRA, image.pixels.data(), static_cast<int>(row_bytes));
  if (!bitmap)
    return fail(ErrorCode::internal, "bitmap: cannot create a " + std::to_string(bw) + "x" +
                                         std::to_string(bh) + " bitmap");
  struct BitmapGuard {
    const PdfiumApi& api;
    FPDF_BITMAP bitmap;
    ~BitmapGuard() { api.FPDFBitmap_Destroy(bitmap); }
  } guard{api, bitmap};
  api.FPDF_RenderPageBitmap(bitmap, page, 0, 0, bw, bh, 0, FPDF_REVERSE_BYTE_ORDER);
  // A cancelled job's page stops where it was; a part of it is no image.
  if (state.shared && running_request_stopped(*state.shared)) {
    api.FPDF_EmptyDocumentCache(doc.pdf);
    return std::unexpected(cancelled_error());
  }
  if (doc.form) api.FPDF_FFLDraw(doc.form, bitmap, page, 0, 0, bw, bh, 0, FPDF_REVERSE_BYTE_ORDER);
  // A scan is drawn once for the recognizer: its data and decoded pixels
  // (17 MB for a grey letter page at 300 dpi) need not stay in the cache.
  api.FPDF_EmptyDocumentCache(doc.pdf);

  double px[3], py[3];
  const int device[3][2] = {{0, 0}, {bw, 0}, {0, bh}};
  for (int i = 0; i < 3; ++i)
    if (!api.FPDF_DeviceToPage(page, 0, 0, bw, bh, 0, device[i][0], device[i][1], &px[i], &py[i]))
      return fail(ErrorCode::internal, "map: cannot map the page image to the page");
  image.dpi = dpi;
  image.width = width;
  image.height = height;
  image.a = (px[1] - px[0]) / width;
  image.b = (py[1] - py[0]) / width;
  image.c = (px[2] - px[0]) / height;
  image.d = (py[2] - py[0]) / height;
  image.e = px[0];
  image.f = py[0];
  return image;
}

}  // namespace vl
