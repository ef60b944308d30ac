// fuzz-deps: pdfium_static vl_signatures vl_cms vl_trust vl_x509 vl_pdf vl_der vl_base
// What the page library shows is what the signature check judged: a file
// (signed files and their mutations: updates appended, headers split,
// comments, object streams, high numbers) is opened and every page drawn;
// then every object the page library holds must be the object model's, or,
// where the page library shows its own reading, the check may call no
// signature unchanged. Either failure stops the run.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/pdfium_api/fpdf_api.h"
#include "core/signatures/signatures.hpp"
#include "pdfium/src/internal.hpp"
#include "pdfium/src/model.hpp"

namespace {

namespace pdf = vl::pdf;

// MuPDF's object against the model's value as the library builds it: the
// same kinds and values, a real at single precision, a reference only to an
// object the model holds, nulls and what lies deeper than 100 levels left
// out. A stream's /Length is the model's length of its data, put there by
// the library.
bool same(fz_context* c, pdf_obj* shown, const pdf::ObjectStore& store, const pdf::PdfValue& v, int depth) {
  if (depth > 100) return shown == nullptr || pdf_is_null(c, shown);
  if (v.as_ref()) {
    const pdf::ObjectRef ref = *v.as_ref();
    if (!store.find(ref) || ref.num > vl::kShownObjectLimit) return shown == nullptr || pdf_is_null(c, shown);
    return pdf_is_indirect(c, shown) && pdf_to_num(c, shown) == static_cast<int>(ref.num) &&
           pdf_to_gen(c, shown) == ref.gen;
  }
  if (shown && pdf_is_indirect(c, shown)) return false;
  switch (v.kind()) {
    case pdf::PdfKind::boolean: return pdf_is_bool(c, shown) && (pdf_to_bool(c, shown) != 0) == *v.as_bool();
    case pdf::PdfKind::integer: return pdf_is_int(c, shown) && pdf_to_int64(c, shown) == *v.as_int();
    case pdf::PdfKind::real:
      return pdf_is_real(c, shown) && pdf_to_real(c, shown) == static_cast<float>(*v.as_real());
    case pdf::PdfKind::name: return pdf_is_name(c, shown) && v.as_name()->bytes.c_str() == std::string(pdf_to_name(c, shown));
    case pdf::PdfKind::string: {
      const std::string& b = v.as_string()->bytes;
      return pdf_is_string(c, shown) && pdf_to_str_len(c, shown) == b.size() &&
             std::memcmp(pdf_to_str_buf(c, shown), b.data(), b.size()) == 0;
    }
    case pdf::PdfKind::array: {
      const pdf::PdfArray& a = *v.as_array();
      if (!pdf_is_array(c, shown) || pdf_array_len(c, shown) != static_cast<int>(a.size())) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!same(c, pdf_array_get(c, shown, static_cast<int>(i)), store, a[i], depth + 1)) return false;
      return true;
    }
    case pdf::PdfKind::dictionary:
    case pdf::PdfKind::stream: {
      if (!pdf_is_dict(c, shown)) return false;
      const bool is_stream = v.as_stream() != nullptr;
      for (const auto& [key, value] : v.dict_or_stream_dict()->entries()) {
        if (is_stream && key == "Length") continue;
        if (!same(c, pdf_dict_gets(c, shown, key.c_str()), store, value, depth + 1)) return false;
      }
      return true;
    }
    default: return shown == nullptr || pdf_is_null(c, shown);
  }
}

// Every object MuPDF has loaded is the model's object of that number.
bool holds_the_models_objects(vlpdf::Document* d) {
  fz_context* c = vlpdf::ctx();
  const pdf::ObjectStore& store = *d->shown;
  bool ok = true;
  fz_try(c) {
    const int len = pdf_xref_len(c, d->pdf);
    for (int num = 1; num < len && ok; ++num) {
      pdf_xref_entry* e = pdf_get_xref_entry_no_null(c, d->pdf, num);
      if (!e->obj || e->type != 'n') continue;
      auto it = store.objects.lower_bound(pdf::ObjectRef{static_cast<std::uint32_t>(num), 0});
      // Objects the library made itself (a page tree written anew) are
      // not the file's.
      if (it == store.objects.end() || it->first.num != static_cast<std::uint32_t>(num)) continue;
      ok = same(c, e->obj, store, it->second, 0);
    }
  }
  fz_catch(c) { ok = false; }
  return ok;
}

}  // namespace

extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool initialised = (FPDF_InitLibrary(), true);
  (void)initialised;
  FPDF_DOCUMENT doc = FPDF_LoadMemDocument64(data, size, "");
  if (!doc) return 0;
  const int pages = FPDF_GetPageCount(doc);
  for (int i = 0; i < pages && i < 8; ++i) {
    if (FPDF_PAGE page = FPDF_LoadPage(doc, i)) {
      if (FPDF_BITMAP bitmap = FPDFBitmap_CreateEx(16, 16, FPDFBitmap_BGRA, nullptr, 0)) {
        (void)FPDF_RenderPageBitmap_Start(bitmap, page, 0, 0, 16, 16, 0, FPDF_ANNOT, nullptr);
        FPDF_RenderPage_Close(page);
        FPDFBitmap_Destroy(bitmap);
      }
      if (FPDF_TEXTPAGE text = FPDFText_LoadPage(page)) {
        (void)FPDFText_CountChars(text);
        FPDFText_ClosePage(text);
      }
      FPDF_ClosePage(page);
    }
  }
  vlpdf::Document* d = vlpdf::doc_of(doc);
  if (d->shown) {
    if (!holds_the_models_objects(d)) __builtin_trap();
  } else {
    vl::VerifyInputs inputs;
    inputs.now = 1700000000;
    if (auto reports = vl::verify_signatures(vl::ByteView(data, size), inputs))
      for (const vl::SignatureReport& r : *reports)
        if (r.digest_ok && (r.changes == "none" || r.changes == "signatures_only")) __builtin_trap();
  }
  FPDF_CloseDocument(doc);
  return 0;
}
