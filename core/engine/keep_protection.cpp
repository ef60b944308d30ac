// A copy saved with the source's own encryption must open with the source's
// password. When the library's save wrote other password entries than the
// source had, the source's encryption dictionary and identifier are given
// back to it in an appended update; the file key, derived from them, is then
// the one the objects were encrypted with.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "core/engine/engine_state.hpp"
#include "core/files/files.hpp"
#include "core/pdf/pdf.hpp"

namespace vl {

namespace {

using Bytes = std::vector<std::uint8_t>;

bool opens_with(const PdfiumApi& api, const Bytes& bytes, const std::optional<std::string>& password,
                std::uint32_t page_count) {
  FPDF_DOCUMENT doc = api.FPDF_LoadMemDocument64(bytes.data(), bytes.size(), password ? password->c_str() : "");
  if (!doc) return false;
  const int count = api.FPDF_GetPageCount(doc);
  api.FPDF_CloseDocument(doc);
  return count >= 0 && static_cast<std::uint32_t>(count) == page_count;
}

// The offset after the file's last "startxref".
std::optional<std::uint64_t> last_startxref(const Bytes& bytes) {
  static constexpr std::string_view keyword = "startxref";
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const std::size_t at = text.rfind(keyword);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t p = at + keyword.size();
  while (p < text.size() && (text[p] == ' ' || text[p] == '\r' || text[p] == '\n')) ++p;
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (; p < text.size() && text[p] >= '0' && text[p] <= '9' && digits < 19; ++p, ++digits)
    value = value * 10 + static_cast<std::uint64_t>(text[p] - '0');
  if (digits == 0) return std::nullopt;
  return value;
}

// The source's encryption dictionary and file identifier given to the saved
// copy in an update appended to it (its strings are never encrypted, so the
// dictionary goes in as the source wrote it; the values the save wrote can
// even differ in length, which rules out mending them in place).
bool put_back_source_entries(Bytes& saved, const pdf::ObjectStore& source) {
  auto index = pdf::read_xref_index(saved);
  if (!index) return false;
  const pdf::PdfValue* entry = index->trailer.get("Encrypt");
  const pdf::ObjectRef* ref = entry ? entry->as_ref() : nullptr;
  auto previous = last_startxref(saved);
  if (!ref || !previous) return false;
  pdf::PdfDict trailer;
  for (const char* key : {"Root", "Info", "Encrypt", "ID"})
    if (const pdf::PdfValue* v = index->trailer.get(key)) trailer.set(key, *v);
  // The first identifier enters the file key of revisions 2 to 4.
  if (const pdf::PdfValue* id = source.trailer.get("ID"); id && id->as_array()) trailer.set("ID", *id);
  std::int64_t size = index->trailer.get_int("Size").value_or(0);
  size = std::max<std::int64_t>(size, std::int64_t{ref->num} + 1);
  trailer.set("Size", pdf::PdfValue::integer(size));
  trailer.set("Prev", pdf::PdfValue::integer(static_cast<std::int64_t>(*previous)));

  auto append = [&](std::string_view text) { saved.insert(saved.end(), text.begin(), text.end()); };
  if (!saved.empty() && saved.back() != '\n') append("\n");
  const std::uint64_t object_at = saved.size();
  append(std::to_string(ref->num) + " " + std::to_string(ref->gen) + " obj\n");
  pdf::write_object(pdf::PdfValue(source.encryption->dictionary), saved);
  append("\nendobj\n");
  const std::uint64_t xref_at = saved.size();
  char line[40];
  std::snprintf(line, sizeof line, "%010llu %05u n \n", static_cast<unsigned long long>(object_at),
                static_cast<unsigned>(ref->gen));
  append("xref\n" + std::to_string(ref->num) + " 1\n" + line + "trailer\n");
  pdf::write_object(pdf::PdfValue(std::move(trailer)), saved);
  append("\nstartxref\n" + std::to_string(xref_at) + "\n%%EOF\n");
  return true;
}

}  // namespace

Result<Bytes> keep_source_protection(const PdfiumApi& api, Bytes saved, const std::string& source_path,
                                     const std::optional<std::string>& password, std::uint32_t page_count) {
  if (opens_with(api, saved, password, page_count)) return saved;
  const CommandError refused{ErrorCode::unsupported_security,
                             "this file's protection cannot be kept as it is; choose Remove or Set"};
  auto source_bytes = read_regular_file(source_path, (std::uint64_t{1} << 32) - 1);
  if (!source_bytes) return std::unexpected(refused);
  pdf::ParseOptions options;
  options.password = password;
  auto source = pdf::parse_document(*source_bytes, options);
  if (!source || !source->encryption) return std::unexpected(refused);
  if (!put_back_source_entries(saved, *source) || !opens_with(api, saved, password, page_count))
    return std::unexpected(refused);
  return saved;
}

}  // namespace vl
