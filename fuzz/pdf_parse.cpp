// fuzz-deps: vl_pdf vl_base
// Whole-file parsing, then everything later work does with a parsed file:
// page walk, stream decoding, content parsing, page assembly, pruning and
// writing back.
#include <cstddef>
#include <cstdint>

#include "core/pdf/pdf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vl::pdf;
  ByteView bytes(data, size);
  ParseOptions options;
  options.stream_limit = 1 << 20;
  options.require_clean_end = size % 2 == 1;  // both modes, chosen by the input
  auto store = parse_document(bytes, options);
  (void)parse_content(bytes);
  if (!store) return 0;
  for (ObjectRef page : store->page_list()) {
    if (auto dict = store->object_dict(page)) (void)store->inherited(*dict, "Resources");
  }
  for (const auto& [ref, value] : store->objects) {
    (void)store->resolve(value);
    if (auto s = value.as_stream()) {
      auto decoded = decode_stream(*s, 1 << 20);
      if (decoded) (void)parse_content(*decoded);
    }
  }
  (void)write_document(*store);
  {
    // Every other page, the last one turned and listed twice.
    std::vector<AssembledPage> pages;
    const std::vector<ObjectRef> list = store->page_list();
    for (std::size_t i = 0; i < list.size(); i += 2) pages.push_back({nullptr, list[i], -1});
    if (!list.empty()) pages.push_back({nullptr, list.back(), 1});
    if (auto assembled = assemble_pages(*store, pages)) (void)write_document(*assembled);
  }
  store->xref_form = store->xref_form == XrefForm::table ? XrefForm::stream : XrefForm::table;
  store->prune_unreachable();
  if (auto written = write_document(*store)) (void)parse_document(*written, options);
  return 0;
}
