// Incremental updates: new and changed objects appended after the original
// bytes, with a cross-reference section of the same kind as the file's last.
#include <algorithm>

#include "core/pdf/lexer.hpp"
#include "core/pdf/pdf.hpp"
#include "core/pdf/write_util.hpp"

namespace vl::pdf {

namespace {

// Appends an update to a PDF: the given objects, then a cross-reference table or stream listing
// just those, then a trailer whose /Prev leads back to the older section. ends_with_xref_stream
// tells which kind of section a file has at an offset, and next_object_number gives the first
// unused number; write_update takes both facts as arguments. The two public writers share
// write_update and differ in whether the buffer holds the original bytes or just the update.
// Offsets are recorded as each object is appended, so the section has to be written after all of
// them.
bool is_xref_space(std::uint8_t c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

bool all_digits(std::string_view word) {
  return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Writes the low `bytes` bytes, highest first: 258 in 2 bytes gives 01 02. Higher bytes are
// dropped, so callers check the range beforehand.
void put_be(Bytes& out, std::uint64_t value, int bytes) {
  for (int k = bytes - 1; k >= 0; --k) out.push_back(static_cast<std::uint8_t>(value >> (8 * k)));
}

// The largest offset that fits the 4-byte field declared in the stream's /W.
constexpr std::uint64_t max_stream_offset = 0xFFFFFFFFull;
// The largest offset that fits the ten decimal digits of a table entry.
constexpr std::uint64_t max_table_offset = 9999999999ull;

}  // namespace

constexpr std::uint64_t max_object_num = 0x7FFFFFFFull;

// /Size should be one more than the highest number, but the objects are checked too in case it is
// too low: /Size 10 with an object 14 gives 15. A negative /Size counts as 0. The result is capped
// at max_object_num + 1, which fits 32 bits and which the checks below refuse as "no numbers
// left".
std::uint32_t next_object_number(const ObjectStore& store) {
  std::uint64_t size = 0;
  if (auto s = store.trailer.get_int("Size")) size = *s < 0 ? 0 : static_cast<std::uint64_t>(*s);
  std::uint64_t from_objects = store.objects.empty() ? 0 : std::uint64_t{store.max_object_number()} + 1;
  std::uint64_t result = std::max(size, from_objects);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(result, max_object_num + 1));
}

// With next 12 and count 3 the objects take 12 to 14 and the stream 15, so next + count itself
// must be a valid number. The sum is made in 64 bits so that it cannot wrap.
Result<std::uint32_t> checked_next_object_number(const ObjectStore& store, std::uint32_t count) {
  std::uint32_t next = next_object_number(store);
  // `count` objects, then the cross-reference stream's own number.
  if (std::uint64_t{next} + count > max_object_num) return fail(ErrorCode::too_large, "no object numbers left");
  return next;
}

// Looks at the bytes at `offset` without parsing them: "xref" means a table, "N G obj" with /XRef
// close behind means a stream. Anything else, an offset beyond the file included, is unknown.
XrefKind ends_with_xref_stream(ByteView file, std::uint64_t offset) {
  if (offset > file.size()) return XrefKind::unknown;
  std::size_t p = static_cast<std::size_t>(offset);
  while (p < file.size() && is_xref_space(file[p])) ++p;
  if (file.size() - p >= 4 && std::equal(file.begin() + static_cast<std::ptrdiff_t>(p),
                                         file.begin() + static_cast<std::ptrdiff_t>(p + 4), "xref"))
    return XrefKind::table;
  // The search stops after 512 bytes, so a wrong offset costs little; a /XRef further on than that
  // gives unknown.
  ByteView window = file.subspan(p, std::min<std::size_t>(512, file.size() - p));
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < window.size() && words.size() < 3) {
    while (i < window.size() && is_xref_space(window[i])) ++i;
    std::size_t start = i;
    while (i < window.size() && !is_xref_space(window[i])) ++i;
    if (i > start)
      words.emplace_back(reinterpret_cast<const char*>(window.data()) + start, i - start);
  }
  // The third word need only begin with "obj", because the dictionary may follow without a blank,
  // as in "obj<<".
  if (words.size() < 3 || !all_digits(words[0]) || !all_digits(words[1]) || !words[2].starts_with("obj"))
    return XrefKind::unknown;
  return find_bytes(window, as_bytes("/XRef")) ? XrefKind::stream : XrefKind::unknown;
}

// Groups entries into runs of consecutive numbers: 7, 3, 4 become one subsection from 3 with two
// entries and one from 7 with one.
std::vector<XrefSubsection> xref_subsections(std::vector<XrefEntry> entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const XrefEntry& a, const XrefEntry& b) { return a.num < b.num; });
  std::vector<XrefSubsection> out;
  for (const auto& e : entries) {
    // A repeated number also begins a new subsection, since it is not the previous one plus 1. The
    // test for the largest 32-bit number keeps that sum from wrapping to 0. A subsection gets its
    // first entry right below, so back() on its entries is valid.
    if (out.empty() || out.back().entries.back().num + 1 != e.num || out.back().entries.back().num == 0xFFFFFFFFu)
      out.push_back({e.num, {}});
    out.back().entries.push_back(e);
  }
  return out;
}

namespace {

// `file` holds the bytes from `file_at` on (all of them, or none of the
// original when it is held elsewhere); positions count from the original's
// first byte.
PdfResult<IncrementalResult> write_update(Bytes& file, std::uint64_t file_at, bool ends_with_newline,
                                          const ObjectStore& original, std::vector<AppendedObject> entries,
                                          bool xref_stream, std::uint32_t next_free,
                                          const IncrementalOptions& options) {
  // Nothing is encrypted here: bodies go out as given, so for an encrypted file the caller must
  // state that they are encrypted already.
  if (original.encryption && !options.objects_encrypted)
    return fail(ErrorCode::not_allowed, "the file is encrypted; an update would have to be encrypted too");
  if (next_free == 0 || next_free > max_object_num) return fail(ErrorCode::too_large, "no object numbers left");
  // Number 0 is reserved for the head of the free list, and next_free must stay above every entry
  // because /Size, and the stream's own number, are taken from it.
  for (const auto& entry : entries)
    if (entry.ref.num == 0 || entry.ref.num >= next_free)
      return fail(ErrorCode::internal, "object number outside the numbers in use");
  // The length to cut back to when the update is refused halfway, so that the caller's buffer ends
  // as it came.
  const std::size_t kept = file.size();
  const std::uint64_t original_size = file_at + kept;
  // A position in the whole document even if the buffer holds just the update: with file_at 1000
  // and 40 bytes written it is 1040.
  auto position = [&] { return file_at + file.size(); };
  const std::uint64_t limit = xref_stream ? max_stream_offset : max_table_offset;
  auto refuse = [&]() -> PdfResult<IncrementalResult> {
    file.resize(kept);
    return pdf_fail(xref_stream ? "file too large for a cross-reference stream (4 GiB or more)"
                                : "file too large for a cross-reference table");
  };
  // The old section's offset goes into /Prev, so it is held to the same limit as the new ones.
  if (original.startxref > limit) return refuse();

  IncrementalResult result;
  // Offsets in the file's own base (its header, when bytes precede it and
  // its sections count from there); `result` keeps positions in `file`.
  const std::uint64_t base = original.offset_base;
  // With base no larger than the original size, position() - base below cannot wrap.
  if (base > original_size) return fail(ErrorCode::internal, "offset base beyond the file");
  if (!ends_with_newline) file.push_back('\n');
  std::stable_sort(entries.begin(), entries.end(), [](const AppendedObject& a, const AppendedObject& b) {
    return a.ref < b.ref;
  });
  std::vector<XrefEntry> xref;
  xref.reserve(entries.size() + 1);
  for (auto& entry : entries) {
    // Checked before each object, as the offset grows with every body. With base 100, an object at
    // position 1140 is recorded at 1040.
    if (position() - base > limit) return refuse();
    xref.push_back({entry.ref.num, entry.ref.gen, position() - base});
    append_int(file, entry.ref.num);
    file.push_back(' ');
    append_int(file, entry.ref.gen);
    append(file, " obj\n");
    // A raw body is copied byte for byte, and its place and gap are reported to the caller; any
    // other value is serialized here.
    if (auto raw = std::get_if<RawBody>(&entry.content)) {
      result.raw_written = true;
      result.raw_offset = position();
      result.raw_gap = raw->gap;
      file.insert(file.end(), raw->bytes.begin(), raw->bytes.end());
    } else {
      Bytes body = write_indirect_object(std::get<PdfValue>(entry.content), HexCase::lower);
      file.insert(file.end(), body.begin(), body.end());
    }
    append(file, "\nendobj\n");
  }

  PdfDict trailer;
  // The new trailer is the one readers start from, so it must again name the catalog, the
  // information dictionary and the ID; a key the original lacks is left out.
  for (const char* key : {"Root", "Info", "ID"})
    if (auto v = original.trailer.get(key)) trailer.set(key, *v);
  if (original.encryption && options.objects_encrypted && !original.encryption->encrypt_entry.is_null())
    trailer.set("Encrypt", original.encryption->encrypt_entry);
  const auto prev = PdfValue::integer(static_cast<std::int64_t>(original.startxref));

  // Taken before the section's first byte is written, as startxref must point exactly there.
  std::uint64_t section = position() - base;
  if (section > limit) return refuse();
  if (xref_stream) {
    // The stream is an object too and lists itself, under next_free and at the section's own
    // offset.
    xref.push_back({next_free, 0, section});
    auto subsections = xref_subsections(std::move(xref));
    Bytes data;
    PdfArray index;
    for (const auto& sub : subsections) {
      // /Index holds pairs of first number and count: objects 3, 4 and 7 give [3 2 7 1].
      index.push_back(PdfValue::integer(sub.first));
      index.push_back(PdfValue::integer(static_cast<std::int64_t>(sub.entries.size())));
      for (const auto& e : sub.entries) {
        // Each row is 7 bytes: type 1 (in use, not compressed), offset, generation. Offset 1040
        // with generation 0 gives 01 00000410 0000. The offsets were checked against the limit, so
        // the mask cuts nothing off.
        data.push_back(1);
        put_be(data, e.offset & 0xFFFFFFFFu, 4);
        put_be(data, e.gen, 2);
      }
    }
    trailer.set("Type", PdfValue::name("XRef"));
    // One more than next_free, because the stream itself uses that number; the table below uses no
    // number and writes next_free.
    trailer.set("Size", PdfValue::integer(std::int64_t{next_free} + 1));
    trailer.set("Prev", prev);
    trailer.set("W", PdfValue(PdfArray{PdfValue::integer(1), PdfValue::integer(4), PdfValue::integer(2)}));
    trailer.set("Index", PdfValue(std::move(index)));
    trailer.set("Length", PdfValue::integer(static_cast<std::int64_t>(data.size())));
    append_int(file, next_free);
    append(file, " 0 obj\n");
    // The trailer serves as the stream's dictionary, which is why /Length had to be set before it
    // is written.
    write_object(PdfValue(std::move(trailer)), file, HexCase::lower);
    append(file, "\nstream\n");
    file.insert(file.end(), data.begin(), data.end());
    append(file, "\nendstream\nendobj\n");
  } else {
    append(file, "xref\n");
    for (const auto& sub : xref_subsections(std::move(xref))) {
      append_int(file, sub.first);
      file.push_back(' ');
      append_int(file, sub.entries.size());
      file.push_back('\n');
      for (const auto& e : sub.entries) {
        // Each entry must be exactly 20 bytes, since readers may find one by multiplication: 10
        // digits, a blank, 5 digits and " n \n", as in "0000001040 00000 n ".
        append_padded(file, e.offset, 10);
        file.push_back(' ');
        append_padded(file, e.gen, 5);
        append(file, " n \n");
      }
    }
    trailer.set("Size", PdfValue::integer(next_free));
    trailer.set("Prev", prev);
    append(file, "trailer\n");
    write_object(PdfValue(std::move(trailer)), file, HexCase::lower);
  }
  append(file, "\nstartxref\n");
  append_int(file, section);
  append(file, "\n%%EOF\n");
  return result;
}

}  // namespace

// Appends to the original bytes in `file`. When an error is returned, the buffer has its former
// content.
PdfResult<IncrementalResult> write_incremental_update(Bytes& file, const ObjectStore& original,
                                                      std::vector<AppendedObject> entries,
                                                      bool xref_stream, std::uint32_t next_free,
                                                      const IncrementalOptions& options) {
  const bool newline = !file.empty() && file.back() == '\n';
  return write_update(file, 0, newline, original, std::move(entries), xref_stream, next_free, options);
}

PdfResult<IncrementalResult> write_incremental_update_after(std::uint64_t file_size, std::uint8_t last_byte,
                                                            Bytes& update, const ObjectStore& original,
                                                            std::vector<AppendedObject> entries, bool xref_stream,
                                                            std::uint32_t next_free,
                                                            const IncrementalOptions& options) {
  // Starting from an empty buffer makes the update begin at file_size; a refusal leaves it empty.
  update.clear();
  // The caller passes the last byte because the original is not in the buffer. For an empty file
  // that byte means nothing and is ignored.
  return write_update(update, file_size, file_size > 0 && last_byte == '\n', original, std::move(entries),
                      xref_stream, next_free, options);
}

}  // namespace vl::pdf
