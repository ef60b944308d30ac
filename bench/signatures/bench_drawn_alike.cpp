// The drawing the signature check asks of the engine when a later revision
// changed the form's defaults: FILE as the signed revision, and FILE with an
// update turning the form's /DA white, both opened and every page holding
// annotations drawn at two scales (serve_drawn_alike). Prints "alike" or
// "otherwise". Usage: bench_drawn_alike FILE (bench/signatures/drawn_alike.sh
// runs it beside mutool draw).
#include <cstdio>
#include <fstream>
#include <iterator>

#include "core/engine/engine_state.hpp"
#include "core/engine/pdfium_api.hpp"
#include "core/pdf/pdf.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::ifstream in(argv[1], std::ios::binary);
  const vl::pdf::Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto store = vl::pdf::parse_document(file);
  if (!store) return 1;
  const vl::pdf::PdfValue* root = store->trailer.get("Root");
  vl::pdf::PdfDict catalog = *store->object_dict(*root->as_ref());
  vl::pdf::PdfDict form = *store->resolve_dict(*catalog.get("AcroForm"));
  form.set("DA", vl::pdf::PdfValue::string("/Helv 0 Tf 1 g"));
  catalog.set("AcroForm", vl::pdf::PdfValue(form));
  vl::pdf::Bytes update;
  auto written = vl::pdf::write_incremental_update_after(file.size(), file.back(), update, *store,
                                                        {{*root->as_ref(), vl::pdf::PdfValue(catalog)}}, false,
                                                        vl::pdf::next_object_number(*store));
  if (!written) return 1;
  auto found = vl::find_pdfium({std::filesystem::path(argv[0]).parent_path()});
  if (!found) return 1;
  vl::PdfiumApi api = vl::bind_pdfium_api(*found);
  api.FPDF_InitLibrary();
  vl::EngineState state(api, 64ull << 20, [] { return std::uint64_t{0}; });
  auto alike = vl::serve_drawn_alike(state, file, update);
  if (!alike) return 1;
  std::puts(*alike ? "alike" : "otherwise");
  return 0;
}
