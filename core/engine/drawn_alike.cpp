// The signature check's question to the page library (core/signatures): do a
// signed revision and the same revision with an update appended draw alike?
// The update writes the form's defaults of a later revision over the signed
// one; where the library builds a look from them, the pages differ.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/engine/engine_state.hpp"
#include "core/engine/shared.hpp"

namespace vl {

using Bytes = std::vector<std::uint8_t>;

namespace {

struct OwnedDocument {
  const PdfiumApi& api;
  FPDF_DOCUMENT doc = nullptr;
  ~OwnedDocument() {
    if (doc) api.FPDF_CloseDocument(doc);
  }
};

struct OwnedPage {
  const PdfiumApi& api;
  FPDF_PAGE page = nullptr;
  ~OwnedPage() {
    if (page) api.FPDF_ClosePage(page);
  }
};

// The revision followed by the update, read where the library asks.
struct Pieces {
  const Bytes* first;
  const Bytes* second;
  static int read(void* param, unsigned long position, unsigned char* out, unsigned long size) {
    const auto* p = static_cast<const Pieces*>(param);
    const std::uint64_t total = p->first->size() + p->second->size();
    if (position > total || size > total - position) return 0;
    for (const Bytes* piece : {p->first, p->second}) {
      if (size == 0) break;
      if (position >= piece->size()) {
        position -= piece->size();
        continue;
      }
      const std::size_t n = std::min<std::uint64_t>(size, piece->size() - position);
      std::memcpy(out, piece->data() + position, n);
      out += n;
      size -= n;
      position = 0;
    }
    return 1;
  }
};

// The page drawn, annotations included, into a white bitmap `scale` pixels
// a point; empty when it does not draw.
Bytes drawn(const PdfiumApi& api, FPDF_PAGE page, double scale) {
  const double w = api.FPDF_GetPageWidthF(page), h = api.FPDF_GetPageHeightF(page);
  if (!(w > 0) || !(h > 0)) return {};
  const int bw = std::max(1, static_cast<int>(std::lround(w * scale)));
  const int bh = std::max(1, static_cast<int>(std::lround(h * scale)));
  FPDF_BITMAP bitmap = api.FPDFBitmap_CreateEx(bw, bh, FPDFBitmap_BGRA, nullptr, 0);
  if (!bitmap) return {};
  api.FPDFBitmap_FillRect(bitmap, 0, 0, bw, bh, 0xFFFFFFFF);
  api.FPDF_RenderPageBitmap(bitmap, page, 0, 0, bw, bh, 0, FPDF_ANNOT);
  const auto* buffer = static_cast<const std::uint8_t*>(api.FPDFBitmap_GetBuffer(bitmap));
  const int stride = api.FPDFBitmap_GetStride(bitmap);
  Bytes out;
  if (buffer && stride >= bw * 4) {
    out.reserve(static_cast<std::size_t>(bw) * bh * 4);
    for (int y = 0; y < bh; ++y) {
      const std::uint8_t* row = buffer + static_cast<std::size_t>(y) * stride;
      out.insert(out.end(), row, row + static_cast<std::size_t>(bw) * 4);
    }
  }
  api.FPDFBitmap_Destroy(bitmap);
  return out;
}

}  // namespace

Result<bool> serve_drawn_alike(EngineState& state, const Bytes& revision, const Bytes& update) {
  if (!state.library) return std::unexpected(state.library.error());
  const PdfiumApi& api = *state.library;
  using Length = decltype(FPDF_FILEACCESS::m_FileLen);
  if (revision.empty() || revision.size() + update.size() > std::numeric_limits<Length>::max())
    return fail(ErrorCode::internal, "the signed revision does not open");
  // The check reads an encrypted file with the empty user password; so is
  // it drawn here.
  OwnedDocument then{api, api.FPDF_LoadMemDocument64(revision.data(), revision.size(), "")};
  Pieces pieces{&revision, &update};
  FPDF_FILEACCESS access{};
  access.m_FileLen = static_cast<Length>(revision.size() + update.size());
  access.m_Param = &pieces;
  access.m_GetBlock = &Pieces::read;
  OwnedDocument now{api, api.FPDF_LoadCustomDocument(&access, "")};
  if (!then.doc || !now.doc) return fail(ErrorCode::internal, "the signed revision does not open");
  const int count = api.FPDF_GetPageCount(then.doc);
  if (count != api.FPDF_GetPageCount(now.doc)) return false;
  for (int i = 0; i < count; ++i) {
    if (state.shared && running_request_stopped(*state.shared)) return std::unexpected(cancelled_error());
    OwnedPage a{api, api.FPDF_LoadPage(then.doc, i)};
    OwnedPage b{api, api.FPDF_LoadPage(now.doc, i)};
    if (!a.page || !b.page) {
      if (!a.page && !b.page) continue;
      return false;
    }
    // The form is read only for annotations: a page without any draws its
    // content alone, the same bytes in both.
    const int annots = api.FPDFPage_GetAnnotCount(a.page);
    if (annots != api.FPDFPage_GetAnnotCount(b.page)) return false;
    if (annots == 0) continue;
    // Two scales, so that a difference thinner than a pixel at one (a
    // border's colour, a size one point larger) shows at the other. The
    // longer side is kept within 2,000 pixels.
    const double longer = std::max<double>(api.FPDF_GetPageWidthF(a.page), api.FPDF_GetPageHeightF(a.page));
    const double base = longer > 1000 ? 1000 / longer : 1.0;
    for (const double scale : {base, base * 2}) {
      const Bytes x = drawn(api, a.page, scale);
      if (x.empty() || x != drawn(api, b.page, scale)) return false;
    }
  }
  return true;
}

}  // namespace vl
