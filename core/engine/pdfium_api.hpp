// The bound page library: one typed function pointer per bound name.
#pragma once

#include "core/engine/library_search.hpp"
#include "core/pdfium_api/fpdf_api.h"

namespace vl {

struct PdfiumApi {
#define VL_PDFIUM_FN(name) decltype(&::name) name = nullptr;
#include "core/engine/pdfium_names.inc"
#undef VL_PDFIUM_FN
};

inline PdfiumApi bind_pdfium_api(const BoundLibrary& library) {
  PdfiumApi api;
  std::size_t i = 0;
#define VL_PDFIUM_FN(name) api.name = reinterpret_cast<decltype(&::name)>(library.symbols.at(i++));
#include "core/engine/pdfium_names.inc"
#undef VL_PDFIUM_FN
  return api;
}

}  // namespace vl
