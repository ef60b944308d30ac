// A copy saved with the source's own encryption must open with the source's
// password. When the library's save wrote other password entries than the
// source had, the source's entries are put back in place (same lengths, so
// no offset moves); the file key, derived from them, the /P value and the
// first file identifier, is then the one the objects were encrypted with.
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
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

std::optional<Bytes> read_file(const std::string& path) {
  auto opened = open_regular_file(path);
  if (!opened) return std::nullopt;
  Bytes bytes;
  if (opened->size < (1ull << 32)) {
    bytes.resize(static_cast<std::size_t>(opened->size));
    std::size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::pread(opened->fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got != bytes.size()) bytes.clear();
  }
  ::close(opened->fd);
  if (bytes.empty()) return std::nullopt;
  return bytes;
}

bool is_hex(std::uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Puts `value` into the hexadecimal string after `/key` in bytes [from, to),
// when that string holds exactly as many bytes. False when there is none.
bool replace_hex_entry(Bytes& bytes, std::size_t from, std::size_t to, std::string_view key, const std::string& value) {
  static constexpr char digits[] = "0123456789ABCDEF";
  const std::string wanted = "/" + std::string(key);
  for (std::size_t at = from; at + wanted.size() < to; ++at) {
    if (std::memcmp(bytes.data() + at, wanted.data(), wanted.size()) != 0) continue;
    std::size_t p = at + wanted.size();
    while (p < to && (bytes[p] == ' ' || bytes[p] == '\n' || bytes[p] == '\r' || bytes[p] == '\t')) ++p;
    if (p >= to || bytes[p] != '<') continue;  // another key that begins the same way, or not hex
    const std::size_t start = p + 1;
    std::size_t end = start;
    while (end < to && is_hex(bytes[end])) ++end;
    if (end >= to || bytes[end] != '>' || end - start != value.size() * 2) return false;
    for (std::size_t i = 0; i < value.size(); ++i) {
      const auto b = static_cast<std::uint8_t>(value[i]);
      bytes[start + 2 * i] = static_cast<std::uint8_t>(digits[b >> 4]);
      bytes[start + 2 * i + 1] = static_cast<std::uint8_t>(digits[b & 15]);
    }
    return true;
  }
  return false;
}

// The source's encryption dictionary and first identifier put into the
// saved copy; false when the copy's layout does not allow it.
bool put_back_source_entries(Bytes& saved, const pdf::ObjectStore& source) {
  auto index = pdf::read_xref_index(saved);
  if (!index) return false;
  const pdf::PdfValue* entry = index->trailer.get("Encrypt");
  const pdf::ObjectRef* ref = entry ? entry->as_ref() : nullptr;
  if (!ref) return false;
  auto found = index->objects.find(ref->num);
  if (found == index->objects.end() || found->second.in_object_stream) return false;
  const std::size_t from = static_cast<std::size_t>(found->second.offset);
  const std::size_t to = static_cast<std::size_t>(std::min<std::uint64_t>(index->read_limit(from), saved.size()));
  const pdf::PdfDict& dictionary = source.encryption->dictionary;
  bool changed = false;
  for (const char* key : {"O", "U", "OE", "UE", "Perms"}) {
    const pdf::PdfValue* value = dictionary.get(key);
    if (!value || !value->as_string()) continue;
    if (!replace_hex_entry(saved, from, to, key, value->as_string()->bytes)) {
      if (std::string_view(key) == "O" || std::string_view(key) == "U") return false;
      continue;
    }
    changed = true;
  }
  // The first identifier enters the file key of revisions 2 to 4.
  const pdf::PdfArray* id = source.trailer.get_array("ID");
  if (id && !id->empty() && (*id)[0].as_string()) {
    const std::size_t tail = static_cast<std::size_t>(std::min<std::uint64_t>(saved.size(), index->size));
    const std::size_t trailer_at = saved.size() > 4096 && tail > 4096 ? tail - 4096 : 0;
    changed = replace_hex_entry(saved, trailer_at, saved.size(), "ID", (*id)[0].as_string()->bytes) || changed;
  }
  return changed;
}

}  // namespace

Result<Bytes> keep_source_protection(const PdfiumApi& api, Bytes saved, const std::string& source_path,
                                     const std::optional<std::string>& password, std::uint32_t page_count) {
  if (opens_with(api, saved, password, page_count)) return saved;
  const CommandError refused{ErrorCode::unsupported_security,
                             "this file's protection cannot be kept as it is; choose Remove or Set"};
  auto source_bytes = read_file(source_path);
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
