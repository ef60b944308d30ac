// Names the page library loses on its way through a save (an empty name, a
// name over 127 bytes) put back after assembly: the objects that hold them
// come from the source file read by the object model, under the numbers the
// save kept, with what they refer to that the save left out.
#include <cstdint>
#include <span>
#include <vector>

#include "core/engine/engine_state.hpp"
#include "core/files/files.hpp"
#include "core/pdf/pdf.hpp"

namespace vl {

namespace {

using Bytes = std::vector<std::uint8_t>;

// The whole file when the raw look finds a hint of such names (read in
// pieces until then); nothing otherwise.
std::optional<Bytes> source_with_lost_names(const std::string& path) {
  pdf::LostNameScan scan;
  return read_regular_file_if(
      path, std::uint64_t{1} << 30, [&](std::span<const std::uint8_t> piece) { scan.feed(piece.data(), piece.size()); },
      [&] { return scan.found(); });
}

const std::string* type_of(const pdf::PdfValue& value) {
  const pdf::PdfDict* dict = value.dict_or_stream_dict();
  return dict ? dict->get_name("Type") : nullptr;
}

// The saved object is the source's under the same number: same kind, same
// /Type.
bool same_object(const pdf::PdfValue& saved, const pdf::PdfValue& source) {
  if (saved.kind() != source.kind()) return false;
  const std::string* a = type_of(saved);
  const std::string* b = type_of(source);
  return (!a && !b) || (a && b && *a == *b);
}

}  // namespace

Bytes restore_lost_names(Bytes saved, const std::string& source_path, const std::optional<std::string>& password) {
  auto file = source_with_lost_names(source_path);
  if (!file) return saved;
  pdf::ParseOptions options;
  if (password && !password->empty()) options.password = *password;
  auto source = pdf::parse_document(*file, options);
  file.reset();
  if (!source) return saved;
  std::vector<pdf::ObjectRef> holders;
  for (const auto& [ref, value] : source->objects)
    if (pdf::holds_lost_name(value)) holders.push_back(ref);
  if (holders.empty()) return saved;
  auto store = pdf::parse_document(saved);
  if (!store || store->trailer.has("Encrypt")) return saved;

  std::vector<pdf::ObjectRef> missing;
  for (const pdf::ObjectRef ref : holders) {
    pdf::PdfValue* out = store->find(ref);
    const pdf::PdfValue* original = source->find(ref);
    if (!out || !original || !same_object(*out, *original)) continue;  // left out, or another object now
    if (const std::string* type = type_of(*original); type && *type == "Page") {
      // A page the assembly may have turned or moved: only its own
      // resources come back.
      const pdf::PdfValue* resources = original->as_dict()->get("Resources");
      if (!resources || !out->as_dict()) continue;
      out->as_dict()->set("Resources", *resources);
      pdf::collect_refs(*resources, missing);
    } else {
      *out = *original;
      pdf::collect_refs(*original, missing);
    }
  }
  // What the put-back objects refer to that the save left out (a glyph that
  // only the lost name reached), from the source under the same numbers.
  while (!missing.empty()) {
    const pdf::ObjectRef ref = missing.back();
    missing.pop_back();
    if (store->find(ref)) continue;
    const pdf::PdfValue* original = source->find(ref);
    if (!original) continue;
    store->set(ref, *original);
    pdf::collect_refs(*original, missing);
  }
  auto bytes = pdf::write_document(*store);
  if (!bytes) return saved;
  return std::move(*bytes);
}

}  // namespace vl
