// What the tests of the on-demand image share: a source that can stop
// reading, a store opened through the on-demand image, and an object's
// reading as one text.
#pragma once

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "core/pdf/byte_source.hpp"
#include "core/pdf/pdf.hpp"

namespace vl::pdf::test {

// A source that stops reading once told to (the file went away).
class FailingSource : public ByteSource {
 public:
  explicit FailingSource(Bytes data) : data_(std::move(data)) {}
  std::uint64_t size() const override { return data_.size(); }
  bool read(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    if (gone || offset > data_.size() || out.size() > data_.size() - offset) return false;
    std::memcpy(out.data(), data_.data() + offset, out.size());
    return true;
  }
  mutable std::atomic<bool> gone{false};

 private:
  Bytes data_;
};

struct Opened {
  std::shared_ptr<SparseImage> image;
  PdfResult<ObjectStore> store;
};

inline Opened open_on_demand(std::shared_ptr<const ByteSource> source) {
  auto image = SparseImage::on_demand(std::move(source));
  if (!image) return {nullptr, pdf_fail("no image")};
  auto shared = std::make_shared<SparseImage>(std::move(*image));
  return {shared, parse_sparse_image(shared)};
}

// An object as a text that holds all of it, a stream's data included
// wherever it is held.
inline std::string reading(const PdfValue* value) {
  if (!value) return "missing";
  Bytes out;
  const PdfStream* s = value->as_stream();
  write_object(s ? PdfValue(s->dict) : *value, out);
  std::string text(out.begin(), out.end());
  if (s) {
    auto data = s->read_data();
    text += data ? " data " + std::string(data->begin(), data->end()) : " unreadable data";
  }
  return text;
}

}  // namespace vl::pdf::test
