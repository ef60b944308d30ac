// fuzz-deps: vl_pdf vl_base
// What a document's store holds beside its objects, after reading any
// input: lazily (the page list, then every object and each stream's data)
// and whole, as the signature check parses a file. Both stay within the
// one bound (HeldBytes) whatever the input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "core/pdf/byte_source.hpp"
#include "core/pdf/doc_parser.hpp"
#include "core/pdf/held_bytes.hpp"
#include "core/pdf/pdf.hpp"

namespace {

class Source : public vl::pdf::ByteSource {
 public:
  Source(const std::uint8_t* data, std::size_t size) : bytes_(data, data + size) {}
  std::uint64_t size() const override { return bytes_.size(); }
  bool read(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    if (offset > bytes_.size() || out.size() > bytes_.size() - offset) return false;
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
    return true;
  }

 private:
  vl::pdf::Bytes bytes_;
};

void within_bound(std::uint64_t held) {
  if (held > vl::pdf::detail::HeldBytes::kBound) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vl::pdf;
  ParseOptions options;
  options.stream_limit = 64u << 20;
  if (auto image = SparseImage::on_demand(std::make_shared<Source>(data, size))) {
    if (auto store = parse_sparse_image(std::make_shared<SparseImage>(std::move(*image)), options)) {
      const ObjectStore& read = *store;
      within_bound(read.objects.work().bytes_kept);
      for (ObjectRef page : read.page_list()) {
        (void)read.object_dict(page);
        within_bound(read.objects.work().bytes_kept);
      }
      for (const auto& [ref, value] : read.objects) {
        if (const PdfStream* s = value.as_stream()) (void)decode_stream(*s, 1 << 20);
        within_bound(read.objects.work().bytes_kept);
      }
    }
  }
  // The whole parse as the signature check runs it.
  options.leave_out_data_over = 4096;
  detail::DocParser whole(ByteView(data, size), options);
  (void)whole.run();
  within_bound(whole.held().held());
  return 0;
}
