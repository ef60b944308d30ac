// fuzz-deps: pdfium_static vl_signatures vl_cms vl_trust vl_x509 vl_pdf vl_der vl_base
// What the page library shows is what the signature check judged: a file
// (signed files and their mutations: updates appended, headers split,
// comments, object streams, high numbers) is opened and every page drawn;
// then every object the page library holds must be the object model's, or,
// where the page library shows its own reading, the check may call no
// signature unchanged. Either failure stops the run. Names and keys are
// compared byte for byte, and so is the trailer MuPDF is given; every
// number MuPDF holds (its integer or its float) against the model's, both
// ways.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/pdfium_api/fpdf_api.h"
#include "core/signatures/signatures.hpp"
#include "pdfium/src/internal.hpp"
#include "pdfium/src/model.hpp"

namespace {

namespace pdf = vl::pdf;

constexpr int kDepthLimit = 100;

bool holdable(const std::string& name) { return name.find('\0') == std::string::npos; }

// Whether the library gives MuPDF nothing for this value: a null, what lies
// deeper than 100 levels, a reference to no object the model lists (or past
// what MuPDF numbers), and a name MuPDF's C strings cannot hold.
bool shown_as_null(const pdf::ObjectStore& store, const pdf::PdfValue& v, int depth) {
  if (depth > kDepthLimit) return true;
  switch (v.kind()) {
    case pdf::PdfKind::boolean:
    case pdf::PdfKind::integer:
    case pdf::PdfKind::real:
    case pdf::PdfKind::string:
    case pdf::PdfKind::array:
    case pdf::PdfKind::dictionary:
    case pdf::PdfKind::stream: return false;
    case pdf::PdfKind::name: return !holdable(v.as_name()->bytes);
    case pdf::PdfKind::reference:
      return !store.objects.listed(*v.as_ref()) || v.as_ref()->num > vl::kShownObjectLimit;
    default: return true;
  }
}

// A number MuPDF holds against the model's, both ways. MuPDF's integer,
// written out, is the model's exact decimal, and MuPDF's float is what the
// model's real gives. The model's exact decimal (the one the signature
// check compares: equal decimals are one unchanged number) rounded as a
// reader rounds it gives MuPDF's float, and its kind is MuPDF's: an
// integer never stands for a real, nor a real for an integer.
bool same_number(fz_context* c, pdf_obj* shown, const pdf::PdfValue& v) {
  const std::optional<vl::ExactNumber> exact = vl::exact_number(v);
  if (!exact) return false;
  if (const std::int64_t* integer = v.as_int())
    return pdf_is_int(c, shown) && !pdf_is_real(c, shown) && pdf_to_int64(c, shown) == *integer &&
           std::to_string(pdf_to_int64(c, shown)) == exact->decimal;
  if (!pdf_is_real(c, shown) || pdf_is_int(c, shown)) return false;
  const float held = pdf_to_real(c, shown);
  if (held != static_cast<float>(*v.as_real())) return false;
  double read = 0;
  const std::string& decimal = exact->decimal;
  const auto done = std::from_chars(decimal.data(), decimal.data() + decimal.size(), read);
  if (done.ec == std::errc::result_out_of_range)
    read = decimal[0] == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  else if (done.ec != std::errc() || done.ptr != decimal.data() + decimal.size())
    return false;
  return static_cast<float>(read) == held;
}

// MuPDF's object against the model's value as the library builds it: the
// same kinds and values, names and keys byte for byte (a key MuPDF holds is
// one the model holds by that very name, and every key of the model's that
// the library gives is there), a real at single precision, a reference only
// to an object the model lists, what the library gives as null left out.
// `skip` names the keys the library sets itself (a stream's /Length is the
// model's length of its data; the trailer's /Size is its table's).
bool same(fz_context* c, pdf_obj* shown, const pdf::ObjectStore& store, const pdf::PdfValue& v, int depth,
          std::initializer_list<std::string_view> skip = {}) {
  if (shown_as_null(store, v, depth)) return shown == nullptr || pdf_is_null(c, shown);
  if (const pdf::ObjectRef* ref = v.as_ref())
    return pdf_is_indirect(c, shown) && pdf_to_num(c, shown) == static_cast<int>(ref->num) &&
           pdf_to_gen(c, shown) == ref->gen;
  if (!shown || pdf_is_indirect(c, shown)) return false;
  switch (v.kind()) {
    case pdf::PdfKind::boolean: return pdf_is_bool(c, shown) && (pdf_to_bool(c, shown) != 0) == *v.as_bool();
    case pdf::PdfKind::integer:
    case pdf::PdfKind::real: return same_number(c, shown, v);
    case pdf::PdfKind::name: return pdf_is_name(c, shown) && std::string(pdf_to_name(c, shown)) == v.as_name()->bytes;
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
      const pdf::PdfDict& d = *v.dict_or_stream_dict();
      std::initializer_list<std::string_view> length = {"Length"};
      if (v.as_stream()) skip = length;
      auto skipped = [&](std::string_view key) {
        for (std::string_view k : skip)
          if (k == key) return true;
        return false;
      };
      for (const auto& [key, value] : d.entries()) {
        if (skipped(key) || !holdable(key) || shown_as_null(store, value, depth + 1)) continue;
        if (!same(c, pdf_dict_gets(c, shown, key.c_str()), store, value, depth + 1)) return false;
      }
      const int n = pdf_dict_len(c, shown);
      for (int i = 0; i < n; ++i) {
        const char* key = pdf_to_name(c, pdf_dict_get_key(c, shown, i));
        if (skipped(key)) continue;
        const pdf::PdfValue* model = d.get(key);
        if (!model || shown_as_null(store, *model, depth + 1)) return false;
      }
      return true;
    }
    default: return false;
  }
}

// The trailer, and every object the model lists, built by the library when
// MuPDF asks for it, against the model's object of that number.
bool gives_the_models_objects(vlpdf::Document* d) {
  fz_context* c = vlpdf::ctx();
  const pdf::ObjectStore& store = *d->shown;
  bool ok = true;
  fz_try(c) {
    ok = same(c, pdf_trailer(c, d->pdf), store, pdf::PdfValue(store.trailer), 0, {"Size"});
    const int len = pdf_xref_len(c, d->pdf);
    for (int num = 1; num < len && ok; ++num) {
      if (pdf_get_xref_entry_no_null(c, d->pdf, num)->type != 'n') continue;
      auto it = store.objects.lower_bound(pdf::ObjectRef{static_cast<std::uint32_t>(num), 0});
      if (it == store.objects.end() || it->first.num != static_cast<std::uint32_t>(num)) continue;
      pdf_obj* obj = pdf_load_object(c, d->pdf, num);
      ok = same(c, obj, store, it->second, 0);
      pdf_drop_obj(c, obj);
    }
  }
  fz_catch(c) { ok = false; }
  return ok;
}

// Once pages are drawn, every object MuPDF holds still has the model's
// values (MuPDF may have added keys of its own, such as an appearance it
// made: only the model's keys are looked up).
bool holds_the_models_values(fz_context* c, pdf_obj* shown, const pdf::ObjectStore& store, const pdf::PdfValue& v,
                             int depth) {
  if (shown_as_null(store, v, depth) || v.as_ref()) return same(c, shown, store, v, depth);
  if (const pdf::PdfArray* a = v.as_array()) {
    if (!pdf_is_array(c, shown) || pdf_array_len(c, shown) != static_cast<int>(a->size())) return false;
    for (std::size_t i = 0; i < a->size(); ++i)
      if (!holds_the_models_values(c, pdf_array_get(c, shown, static_cast<int>(i)), store, (*a)[i], depth + 1))
        return false;
    return true;
  }
  if (const pdf::PdfDict* d = v.dict_or_stream_dict()) {
    if (!pdf_is_dict(c, shown) || pdf_is_indirect(c, shown)) return false;
    for (const auto& [key, value] : d->entries()) {
      if ((v.as_stream() && key == "Length") || !holdable(key) || shown_as_null(store, value, depth + 1)) continue;
      if (!holds_the_models_values(c, pdf_dict_gets(c, shown, key.c_str()), store, value, depth + 1)) return false;
    }
    return true;
  }
  return same(c, shown, store, v, depth);
}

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
      ok = holds_the_models_values(c, e->obj, store, it->second, 0);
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
  vlpdf::Document* d = vlpdf::doc_of(doc);
  if (d->shown && !gives_the_models_objects(d)) __builtin_trap();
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
  if (d->shown && !holds_the_models_objects(d)) __builtin_trap();
  // Where MuPDF reads the file itself, the check's own rules call no
  // signature unchanged; where its walk of the model's pages listed others,
  // the check command is told so (FPDF_IsShownAsRead) and must call none.
  if (!FPDF_IsShownAsRead(doc)) {
    vl::VerifyInputs inputs;
    inputs.now = 1700000000;
    inputs.shown_otherwise = d->shown != nullptr;
    if (auto reports = vl::verify_signatures(vl::ByteView(data, size), inputs))
      for (const vl::SignatureReport& r : *reports)
        if (r.digest_ok && (r.changes == "none" || r.changes == "signatures_only")) __builtin_trap();
  }
  FPDF_CloseDocument(doc);
  return 0;
}
