// Reading a whole file into an ObjectStore: cross-reference tables and
// streams, /Prev chains, hybrid files, object streams, and a scan for
// "N G obj" when the cross-reference data cannot be used.
#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <libdeflate.h>
#include <limits>
#include <memory>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/base/error.hpp"
#include "core/pdf/byte_source.hpp"
#include "core/pdf/decrypt.hpp"
#include "core/pdf/doc_parser.hpp"
#include "core/pdf/lexer.hpp"
#include "core/pdf/pdf.hpp"

namespace vl::pdf {

using detail::is_digit;
using detail::is_space;
using detail::Lexer;
using detail::Tok;
using detail::Token;

namespace detail {

namespace {

constexpr unsigned max_sections = 4096;

bool starts_with(ByteView d, std::size_t pos, std::string_view word) {
  return pos <= d.size() && d.size() - pos >= word.size() &&
         std::memcmp(d.data() + pos, word.data(), word.size()) == 0;
}

std::optional<std::size_t> find_from(ByteView d, std::size_t from, std::string_view word) {
  if (from >= d.size()) return std::nullopt;
  auto it = std::search(d.begin() + static_cast<std::ptrdiff_t>(from), d.end(), word.begin(), word.end());
  if (it == d.end()) return std::nullopt;
  return static_cast<std::size_t>(it - d.begin());
}

std::optional<std::size_t> find_last(ByteView d, std::string_view word) {
  if (d.size() < word.size()) return std::nullopt;
  for (std::size_t i = d.size() - word.size() + 1; i-- > 0;)
    if (d[i] == static_cast<std::uint8_t>(word[0]) && std::memcmp(d.data() + i, word.data(), word.size()) == 0)
      return i;
  return std::nullopt;
}

// True when a cross-reference table or stream begins at `at`.
bool names_section(ByteView d, std::uint64_t at) {
  if (at >= d.size()) return false;
  std::size_t p = static_cast<std::size_t>(at);
  while (p < d.size() && is_space(d[p])) ++p;
  if (starts_with(d, p, "xref")) return true;
  // An object header right here (the lexer would read past a comment).
  if (p >= d.size() || !is_digit(d[p])) return false;
  Lexer lexer(d, p);
  std::uint32_t num;
  std::uint16_t gen;
  return detail::read_object_header(lexer, num, gen);
}
}  // namespace

// Where a file's offsets count from. Writers that put bytes before the
// header (a mail gateway's line, a 656-byte wrapper) mostly count from the
// header, as the other readers take them: the last startxref decides.
std::uint64_t offset_base(ByteView d) {
  auto header = find_from(d.first(std::min<std::size_t>(d.size(), 1024 + 5)), 0, "%PDF-");
  if (!header || *header == 0) return 0;
  auto sx = find_last(d, "startxref");
  if (!sx) return 0;
  Lexer lexer(d, *sx + 9);
  Token t = lexer.next();
  if (t.kind != Tok::integer || t.integer < 0) return 0;
  const auto stated = static_cast<std::uint64_t>(t.integer);
  if (names_section(d, stated) || !names_section(d, stated + *header)) return 0;
  return *header;
}

namespace {

// Bytes at the start of the file read in for its header (on demand).
constexpr std::size_t kHeadRead = 4096;
// Bytes at its end read in for the last startxref and trailer (on demand).
constexpr std::size_t kTailRead = 64u << 10;
// A cross-reference table read on demand is lexed in a window of this
// size, moved on when the lexer comes this near its end. A window of 2 MiB
// (the pieces the table was read into the image by) took the same CPU on
// the million objects' first page (218.8 / 218.2 ms, medians of 15 pairs)
// and 1.6 MB more at its peak.
constexpr std::size_t kTableWindow = std::size_t{256} << 10;
constexpr std::size_t kTableAhead = 4096;
// Bytes read in at a cross-reference stream for its dictionary.
constexpr std::size_t kSectionHead = 16u << 10;

// Whether the header's reading (below) stays within the first `n` bytes.
bool header_within(ByteView d, std::size_t n) {
  d = d.first(std::min(d.size(), n));
  auto header = find_from(d, 0, "%PDF-");
  if (!header) return false;
  std::size_t p = *header + 5;
  while (p < d.size() && p - *header < 13 && (is_digit(d[p]) || d[p] == '.')) ++p;
  while (p < d.size() && d[p] != '\r' && d[p] != '\n') ++p;
  while (p < d.size() && (d[p] == '\r' || d[p] == '\n')) ++p;
  return p + 64 < d.size();
}

}  // namespace

void DocParser::read_header() {
  if (on_demand()) {
    ensure(0, kHeadRead);
    if (!header_within(data_, kHeadRead)) ensure_all();
  }
  // The header belongs in the first 1 KB; later, or missing, the file is
  // read anyway (its offsets are checked like any others).
  auto header = find_from(data_, 0, "%PDF-");
  if (!header) {
    note(0, "no header");
    return;
  }
  header_found_ = true;
  if (*header >= 1024) note(*header, "header after the first 1 KB");
  std::size_t p = *header + 5;
  std::string version;
  while (p < data_.size() && version.size() < 8 && (is_digit(data_[p]) || data_[p] == '.'))
    version.push_back(static_cast<char>(data_[p++]));
  if (!version.empty()) store_.version = version;
  // The comment line after the header marks the file as binary; keep it.
  while (p < data_.size() && data_[p] != '\r' && data_[p] != '\n') ++p;
  while (p < data_.size() && (data_[p] == '\r' || data_[p] == '\n')) ++p;
  if (p < data_.size() && data_[p] == '%') {
    std::size_t e = p;
    bool binary = false;
    while (e < data_.size() && e - p < 64 && data_[e] != '\r' && data_[e] != '\n') {
      if (data_[e] >= 128) binary = true;
      ++e;
    }
    if (binary) store_.header_comment.assign(reinterpret_cast<const char*>(data_.data()) + p, e - p);
  }
}

std::optional<std::pair<std::size_t, std::size_t>> DocParser::stream_extent(std::size_t start,
                                                                            const PdfDict& dict,
                                                                            std::size_t limit) {
  // The data starts after the end of line that follows "stream" (spaces
  // and tabs before it are skipped). CR LF is one end of line, as every
  // other reader takes it, whatever Length says: reading from the byte after
  // the CR instead wrote an LF before the data and cut its last byte where
  // Length counted one more byte, or the data itself ended in an LF.
  const std::size_t keyword_end = start;
  ensure(start, start + 64);
  while (start < data_.size() && (data_[start] == ' ' || data_[start] == '\t')) ++start;
  if (on_demand() && start >= keyword_end + 64) {
    ensure_all();
    for (start = keyword_end; start < data_.size() && (data_[start] == ' ' || data_[start] == '\t');) ++start;
  }
  if (start < data_.size() && data_[start] == '\r') {
    ++start;
    if (start < data_.size() && data_[start] == '\n') ++start;
    else note(keyword_end, "stream data begins after a bare CR");
  } else if (start < data_.size() && data_[start] == '\n') {
    ++start;
  }
  if (start > data_.size()) return std::nullopt;
  limit = std::clamp(limit, start, data_.size());

  std::optional<std::int64_t> length;
  if (auto v = dict.get("Length")) {
    if (auto i = v->as_int()) length = *i;
    else if (auto r = v->as_ref()) length = resolve_length(*r);
  }
  const bool length_fits = length && *length >= 0 && static_cast<std::uint64_t>(*length) <= data_.size() - start;
  if (length_fits) {
    // Data followed by "endstream", after white space and comments (a
    // "% note" line before the keyword is no data: qpdf, poppler and the
    // viewer read by the Length there, and the data may itself hold the
    // bytes "endstream"). Taken wherever the next object begins: every
    // other reader does, and a reading that depends on nothing but these
    // bytes reads the same whatever was read before it.
    const std::size_t end = start + static_cast<std::size_t>(*length);
    // White space and comments between the data and "endstream" that the
    // image left out (with the data's middle, or as a run) are read from
    // the source a piece at a time, never through the view's zeros, and
    // are a run from then on: 64 MiB of white space there was held whole
    // to find the keyword.
    if (options_.image && end < limit && options_.image->leaves_out(image_offset(end), image_offset(limit))) {
      const auto p = past_left_out_runs(end, limit, nullptr, true);
      if (p && *p + 9 <= data_.size() && !options_.image->leaves_out(image_offset(*p), image_offset(*p + 9)) &&
          starts_with(data_, *p, "endstream")) {
        if (*p + 9 < data_.size() && detail::is_regular(data_[*p + 9]))
          note(*p, "endstream runs into other bytes; data taken by Length");
        options_.image->mark_between(image_offset(end), image_offset(*p));
        return std::make_pair(start, end);
      }
    }
    // (Where the image left out some of these bytes, the object is read
    // again with them read in: read_direct and parse_sparse_image.)
    // On demand, the few bytes where "endstream" should be are read in
    // (more where white space runs on): 4 KiB at each of 10,000 object
    // streams read on ahead of the store's reading, 1.5 KiB at a time.
    ensure(end, end + 64);
    std::size_t p = Lexer(data_, end).space_end(end);
    for (std::size_t ahead : {std::size_t{4096}, data_.size()}) {
      if (!on_demand() || p + 9 < end + 64) break;
      if (ahead == data_.size()) ensure_all();
      else ensure(end, end + ahead);
      p = Lexer(data_, end).space_end(end);
      if (p + 9 < end + ahead) break;
    }
    if (starts_with(data_, p, "endstream")) {
      // "endstream" running into other bytes ("endstream\xff\xffobj"):
      // the data is still what Length says, as the viewer reads it; qpdf
      // takes the keyword as missing and reads on to "endobj".
      if (p + 9 < data_.size() && detail::is_regular(data_[p + 9]))
        note(p, "endstream runs into other bytes; data taken by Length");
      return std::make_pair(start, end);
    }
  }
  // The keyword written twice ("stream stream", a writer's or an editor's
  // slip): where the data after the second ends where Length says, the
  // first is a stray word and the data is that. Taking the data from the
  // first kept the second word and cut the data's end; encrypted, it was
  // decrypted from the wrong block and its garbage saved as content.
  ensure(start, start + 64);
  if (length_fits && starts_with(data_, start, "stream")) {
    std::size_t again = start + 6;
    while (again < data_.size() && (data_[again] == ' ' || data_[again] == '\t')) ++again;
    if (again < data_.size() && (data_[again] == '\r' || data_[again] == '\n')) {
      again += data_[again] == '\r' && again + 1 < data_.size() && data_[again + 1] == '\n' ? 2 : 1;
      if (static_cast<std::uint64_t>(*length) <= data_.size() - again) {
        const std::size_t end = again + static_cast<std::size_t>(*length);
        ensure(end, end + 64);
        if (starts_with(data_, Lexer(data_, end).space_end(end), "endstream")) {
          note(keyword_end, "stream keyword written twice; data taken after the second");
          return std::make_pair(again, end);
        }
      }
    }
  }
  // Length missing or wrong: the data runs to "endstream", less one end of
  // line, where that comes before the next object. The keyword's places are
  // listed once, so that many broken streams do not make the search
  // quadratic.
  if (!endstream_listed_) {
    ensure_all();
    endstream_listed_ = true;
    std::size_t p = 0;
    while (auto f = find_from(data_, p, "endstream")) {
      endstream_at_.push_back(*f);
      p = *f + 9;
    }
  }
  auto found = std::lower_bound(endstream_at_.begin(), endstream_at_.end(), start);
  if (found != endstream_at_.end()) {
    std::size_t end = *found;
    if (end > start && data_[end - 1] == '\n') --end;
    if (end > start && data_[end - 1] == '\r') --end;
    // AES data is whole blocks of 16 bytes: an end-of-line byte that
    // completes the last block is the data's own (a writer may put
    // "endstream" right after it; one stream in 128 then ends in CR or LF,
    // and was lost where qpdf reads it).
    if ((end - start) % 16 != 0 && end < *found && trailer_.has("Encrypt"))
      if (const detail::Decryptor* crypt = early_decryptor(); crypt && crypt->aes_streams())
        for (std::size_t whole = end + 1; whole <= *found; ++whole)
          if ((whole - start) % 16 == 0) {
            end = whole;
            break;
          }
    if (end <= limit) {
      note(keyword_end, dict.has("Length") ? "stream Length wrong; data ends at endstream"
                                           : "stream without Length; data ends at endstream");
      return std::make_pair(start, end);
    }
  }
  // No "endstream" before the next object (misspelled, or missing): a
  // Length that ends before it holds, else the data ends at "endobj".
  if (length_fits && start + static_cast<std::size_t>(*length) <= limit) {
    note(keyword_end, "stream without endstream; data taken by Length");
    return std::make_pair(start, start + static_cast<std::size_t>(*length));
  }
  if (limit < data_.size()) {
    ensure(start, limit);
    if (auto e = find_last(data_.subspan(start, limit - start), "endobj")) {
      std::size_t end = start + *e;
      while (end > start && is_space(data_[end - 1])) --end;
      note(keyword_end, "stream without endstream; data ends at endobj");
      return std::make_pair(start, end);
    }
  }
  return std::nullopt;
}

std::optional<std::int64_t> DocParser::resolve_length(ObjectRef ref) {
  // A plain integer object in the file itself, or a member of an object
  // stream (pdfTeX and others keep lengths there); an object stream whose
  // own length needs another object stream is not followed, so a crafted
  // file cannot recurse.
  const std::optional<XrefSlot> slot = this->slot(ref.num);
  if (slot && slot->type == 2) return length_in_object_stream(ref.num, *slot);
  std::optional<std::size_t> offset;
  if (slot && slot->type == 1) offset = slot->field2;
  else if (scanned_) {
    auto s = scan_offsets_.find(ref.num);
    if (s != scan_offsets_.end()) offset = s->second.first;
  }
  if (!offset || *offset >= data_.size()) return std::nullopt;
  if (!resolving_lengths_.insert(ref.num).second) return std::nullopt;
  ensure(*offset, *offset + 4096);
  Lexer lexer(data_, *offset);
  std::uint32_t num;
  std::uint16_t gen;
  std::optional<std::int64_t> result;
  for (int pass = 0; pass < 2; ++pass) {
    lexer.seek(*offset);
    result.reset();
    if (detail::read_object_header(lexer, num, gen) && num == ref.num) {
      Token t = lexer.next();
      if (t.kind == Tok::integer) result = t.integer;
    }
    // Read past what was read in: read again with the rest read in.
    if (!on_demand() || lexer.pos() < *offset + 4096 || lexer.pos() >= data_.size()) break;
    ensure_all();
  }
  resolving_lengths_.erase(ref.num);
  return result;
}

std::optional<std::int64_t> DocParser::length_in_object_stream(std::uint32_t num, const XrefSlot& slot) {
  if (reading_length_stream_ || slot.field2 > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  const auto stream_num = static_cast<std::uint32_t>(slot.field2);
  LengthStream& ls = length_streams_[stream_num];
  if (ls.failed) return std::nullopt;
  if (!ls.window) {
    // Read forward as far as the lengths asked for: only the integers are
    // kept, each where it is asked for (eight streams of 150 MiB, each
    // holding one content stream's length, were kept whole while the file
    // was open).
    const std::optional<XrefSlot> at = this->slot(stream_num);
    if (at && at->type == 1) {
      reading_length_stream_ = true;
      const std::size_t leave_out = std::exchange(options_.leave_out_data_over, 0);
      const std::size_t repairs = store_.repairs.size();
      const bool recovered = store_.recovered;
      auto object = read_object_at(at->field2, stream_num);
      // The stream is read again, and noted then, as an object stream.
      store_.repairs.resize(repairs);
      store_.recovered = recovered;
      options_.leave_out_data_over = leave_out;
      reading_length_stream_ = false;
      if (object && object->second.as_stream()) {
        if (const detail::Decryptor* crypt = early_decryptor()) crypt->decrypt_object(object->first, object->second);
        else if (trailer_.has("Encrypt")) object = pdf_fail("object stream not decrypted");
      } else {
        object = pdf_fail("no object stream");
      }
      if (object) {
        PdfStream& stream = *object->second.as_stream();
        // Raw data past 64 KiB of a plain file is read from the file again
        // as it is decoded, as the lazy store reads its object streams: it
        // stays with the member table.
        constexpr std::size_t kHeldRawMost = std::size_t{64} << 10;
        if (options_.image && !trailer_.has("Encrypt") && stream.data_offset && !stream.shared_owner &&
            stream.data.size() > kHeldRawMost) {
          stream.left_out = stream.data.size();
          stream.source = options_.image->source();
          stream.source_offset = image_offset(static_cast<std::size_t>(*stream.data_offset));
          Bytes().swap(stream.data);
        }
        auto opened = MemberWindow::open(std::move(stream), options_.stream_limit, options_.stopped);
        if (!opened && opened.error().code == ErrorCode::cancelled) stopped_ = true;
        if (opened && *opened) {
          ++tables_built_;
          bytes_decoded_ += (*opened)->decoded();
          ls.window = std::move(**opened);
        }
      }
    }
    if (!ls.window) {
      ls.failed = true;
      return std::nullopt;
    }
  }
  MemberWindow& w = *ls.window;
  // The entry's index, where it names this object; else the first member
  // of that number.
  std::optional<std::size_t> k;
  if (slot.field3 < w.items().size() && w.items()[slot.field3].second == num) {
    k = slot.field3;
  } else {
    if (!ls.first_of) {
      ls.first_of = std::make_unique<std::unordered_map<std::uint32_t, std::size_t>>();
      for (std::size_t j = w.items().size(); j-- > 0;) (*ls.first_of)[w.items()[j].second] = j;
    }
    if (auto found = ls.first_of->find(num); found != ls.first_of->end()) k = found->second;
  }
  std::optional<std::int64_t> result;
  if (k && !ls.firsts.empty()) {
    result = ls.firsts[*k];
  } else if (k) {
    if (w.reads_back(*k)) {
      read_lengths_on(ls);
      if (!ls.firsts.empty()) result = ls.firsts[*k];
    } else {
      result = first_integer(ls, *k);
    }
  }
  if (ls.window) held_.hold(ls, ls.window->held());
  held_.settle();
  return result;
}

std::optional<std::int64_t> DocParser::first_integer(LengthStream& ls, std::size_t k) {
  MemberWindow& w = *ls.window;
  const std::uint64_t before = w.decoded();
  auto member = w.member(k, options_.stopped, true);
  bytes_decoded_ += w.decoded() - before;
  if (!member && member.error().code == ErrorCode::cancelled) stopped_ = true;
  if (!member || !*member) return std::nullopt;
  Lexer lexer((*member)->data.first((*member)->end), (*member)->start);
  const Token t = lexer.next();
  if (t.kind != Tok::integer) return std::nullopt;
  return t.integer;
}

void DocParser::read_lengths_on(LengthStream& ls) {
  MemberWindow& w = *ls.window;
  std::vector<std::optional<std::int64_t>> firsts(w.items().size());
  // In the order the members stand, so that the data is decoded once.
  for (std::size_t at = 0; at < firsts.size(); ++at) {
    const std::size_t k = w.item_by_start(at);
    firsts[k] = first_integer(ls, k);
    // Stopped: read again, whole, if the parse goes on.
    if (stopped_) return;
  }
  ls.firsts = std::move(firsts);
  // Nothing more is read from its data.
  ls.window->release();
}

const detail::Decryptor* DocParser::early_decryptor() {
  if (decryptor_) return &*decryptor_;
  if (!early_decryptor_tried_) {
    early_decryptor_tried_ = true;
    if (auto dict = encryption_dictionary()) {
      auto id = direct_value(trailer_.get("ID") ? *trailer_.get("ID") : PdfValue());
      const PdfArray* ids = id.as_array();
      const PdfString* first = ids && !ids->empty() ? (*ids)[0].as_string() : nullptr;
      auto opened = detail::Decryptor::open(*dict, first ? first->bytes : std::string(), options_.password);
      if (opened) early_decryptor_ = std::move(*opened);
    }
  }
  return early_decryptor_ ? &*early_decryptor_ : nullptr;
}

PdfValue DocParser::direct_value(const PdfValue& value, unsigned depth) {
  if (depth > 16) return PdfValue();
  if (const ObjectRef* ref = value.as_ref()) {
    if (!resolving_values_.insert(ref->num).second) return PdfValue();
    PdfValue out;
    if (const PdfValue* held = store_.find(*ref)) {
      out = *held;
    } else {
      std::optional<std::uint64_t> at;
      const std::optional<XrefSlot> slot = this->slot(ref->num);
      if (slot && slot->type == 1 && slot->field3 == ref->gen) at = slot->field2;
      else if (auto s = scan_offsets_.find(ref->num); scanned_ && s != scan_offsets_.end() && s->second.second == ref->gen)
        at = s->second.first;
      if (at) {
        const std::size_t repairs = store_.repairs.size();
        const bool recovered = store_.recovered;
        auto object = read_object_at(*at, ref->num);
        // Read again in its place, and noted there, when it is an object.
        store_.repairs.resize(std::min(store_.repairs.size(), repairs));
        store_.recovered = recovered;
        if (object && !object->second.as_stream()) out = std::move(object->second);
      }
    }
    out = out.as_stream() ? PdfValue() : direct_value(out, depth + 1);
    resolving_values_.erase(ref->num);
    return out;
  }
  if (const PdfArray* a = value.as_array()) {
    PdfArray out;
    out.reserve(a->size());
    for (const PdfValue& v : *a) out.push_back(direct_value(v, depth + 1));
    return PdfValue(std::move(out));
  }
  if (const PdfDict* d = value.as_dict()) {
    PdfDict out;
    out.reserve(d->size());
    for (const auto& [key, v] : *d) out.set(key, direct_value(v, depth + 1));
    return PdfValue(std::move(out));
  }
  return value;
}

std::optional<PdfDict> DocParser::encryption_dictionary() {
  const PdfValue* entry = trailer_.get("Encrypt");
  if (!entry) return std::nullopt;
  PdfValue dict = direct_value(*entry);
  if (!dict.as_dict()) return std::nullopt;
  return std::move(*dict.as_dict());
}

PdfResult<std::pair<ObjectRef, PdfValue>> DocParser::read_object_at(
    std::uint64_t offset, std::optional<std::uint32_t> expected) {
  if (offset >= data_.size()) return pdf_fail("object offset beyond the end of the file");
  const bool failed_before = std::exchange(image_failed_, false);
  auto read = read_object_in_image(offset, expected);
  if (image_failed_) read = pdf_fail("the file could no longer be read");
  image_failed_ = image_failed_ || failed_before;
  return read;
}

// A run the image left out between objects reads as zeros, which the
// lexer takes as white space, or as a comment's text inside one. Where the
// lexer met such runs only while skipping white space and comments, and
// the source's bytes of each are white space and comments that leave the
// lexer as the zeros do (in a comment or not), the reading stands: the run
// is checked a piece of 1 MiB at a time and never held. Otherwise (a token
// there, a string running into it) the caller reads it in. A 24 MiB
// comment between an object lacking "endobj" and the next was read in
// whole to read the object.
bool DocParser::left_out_runs_read_as_space(std::size_t offset, std::size_t to, std::size_t limit) const {
  const SparseImage& image = *options_.image;
  const std::uint64_t base = image_offset(0);
  std::vector<SparseImage::Extent> runs;
  const auto& left_out = image.left_out();
  for (auto it = std::upper_bound(left_out.begin(), left_out.end(), base + offset,
                                  [](std::uint64_t at, const SparseImage::Extent& e) { return at < e.end(); });
       it != left_out.end() && it->offset < base + to; ++it) {
    if (!it->between_objects || it->unread || it->offset < base + offset || it->end() > base + to) return false;
    runs.push_back(*it);
  }
  if (runs.empty()) return false;
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  std::vector<std::uint8_t> piece;
  // In a comment, or in white space: one byte on.
  auto step = [](bool& comment, std::uint8_t c) {
    if (comment) comment = c != '\n' && c != '\r';
    else if (c == '%') comment = true;
    else return is_space(c);
    return true;
  };
  Lexer lexer(data_.subspan(0, limit), offset);
  std::size_t gap = offset;  // where the last token ended
  std::size_t k = 0;
  while (k < runs.size()) {
    const Token t = lexer.next();
    const std::size_t gap_end = t.start;
    bool comment = false;
    std::size_t at = gap;
    for (; k < runs.size() && runs[k].offset - base < gap_end; ++k) {
      const std::size_t a = static_cast<std::size_t>(runs[k].offset - base);
      const std::size_t b = static_cast<std::size_t>(runs[k].end() - base);
      if (a < gap || b > gap_end) return false;
      for (; at < a; ++at) step(comment, data_[at]);
      const bool before = comment;
      for (std::uint64_t p = runs[k].offset; p < runs[k].end(); p += kPiece) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, runs[k].end() - p));
        piece.resize(n);
        if (!image.source()->read(p, piece)) return false;
        for (std::uint8_t c : piece)
          if (!step(comment, c)) return false;
      }
      if (comment != before) return false;
      at = b;
    }
    if (t.kind == Tok::eof || lexer.pos() >= to) break;
    gap = lexer.pos();
  }
  return k == runs.size();
}

std::size_t DocParser::first_left_out_run(std::size_t offset, std::size_t limit) const {
  if (!options_.image) return limit;
  const std::uint64_t base = image_offset(0);
  const auto& left_out = options_.image->left_out();
  for (auto it = std::upper_bound(left_out.begin(), left_out.end(), base + offset,
                                  [](std::uint64_t at, const SparseImage::Extent& e) { return at < e.end(); });
       it != left_out.end() && it->offset < base + limit; ++it)
    if (it->between_objects && !it->unread) return static_cast<std::size_t>(std::max(it->offset - base, std::uint64_t{offset}));
  return limit;
}

std::optional<std::size_t> DocParser::past_left_out_runs(std::size_t from, std::size_t limit, bool* in_run,
                                                         bool data_too) const {
  const SparseImage& image = *options_.image;
  const std::uint64_t base = image_offset(0);
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  std::vector<std::uint8_t> piece;
  bool comment = false;
  auto step = [&](std::uint8_t c) {
    if (comment) comment = c != '\n' && c != '\r';
    else if (c == '%') comment = true;
    else return is_space(c);
    return true;
  };
  std::size_t at = from;
  const auto& left_out = image.left_out();
  for (auto it = std::upper_bound(left_out.begin(), left_out.end(), base + from,
                                  [](std::uint64_t p, const SparseImage::Extent& e) { return p < e.end(); });
       it != left_out.end() && it->offset < base + limit; ++it) {
    if ((!it->between_objects && !data_too) || it->unread) return std::nullopt;
    const std::size_t a = static_cast<std::size_t>(std::max(it->offset, base + from) - base);
    const std::size_t b = static_cast<std::size_t>(std::min(it->end(), base + limit) - base);
    for (; at < a; ++at)
      if (!step(data_[at])) return at;
    for (std::uint64_t p = base + a; p < base + b; p += kPiece) {
      piece.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, base + b - p)));
      if (!image.source()->read(p, piece)) return std::nullopt;
      for (std::size_t i = 0; i < piece.size(); ++i) {
        if (step(piece[i])) continue;
        if (!in_run) return std::nullopt;
        *in_run = true;
        return static_cast<std::size_t>(p - base) + i;
      }
    }
    at = b;
  }
  for (; at < limit; ++at)
    if (!step(data_[at])) return at;
  return limit;
}

namespace {

// The runs an image left out between objects inside an object's text,
// read from the file a piece at a time when the lexer reaches each, never
// through the view's zeros (detail::LeftOutRuns).
class ImageRuns final : public detail::LeftOutRuns {
 public:
  // `base`: where the parser's data begins in the image; `size`: its size.
  ImageRuns(const SparseImage& image, std::uint64_t base, std::size_t size) : image_(image), base_(base), size_(size) {}

 protected:
  bool read_run(std::size_t k, detail::RunReading& out) override {
    using detail::is_regular;
    const std::size_t from = runs[k].first, to = runs[k].second;
    // With a few bytes each side, so that a word running into the run is
    // seen whole: no word that structures the file is longer than 9.
    constexpr std::size_t kSide = 16;
    const std::size_t a = from > kSide ? from - kSide : 0, b = std::min(size_, to + kSide);
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    std::vector<std::uint8_t> piece;
    bool comment_out = false, comment_in = true, escape = false;
    out.space_or_comment = out.space_only = out.all_regular = true;
    // The word being read: where it began and its first bytes.
    std::size_t word_at = 0, word_size = 0;
    char word[10];
    const auto word_ends = [&](std::size_t end) {
      if (word_size == 0) return;
      const std::string_view w(word, std::min<std::size_t>(word_size, sizeof word));
      if (word_size < sizeof word && end > from && word_at < to &&
          (w == "obj" || w == "endobj" || w == "stream" || w == "endstream" || w == "xref" || w == "trailer" ||
           w == "startxref"))
        out.structure_word = true;
      word_size = 0;
    };
    for (std::size_t p = a; p < b; p += kPiece) {
      piece.resize(std::min(kPiece, b - p));
      if (!image_.source()->read(base_ + p, piece)) return false;
      for (std::size_t i = 0; i < piece.size(); ++i) {
        const std::uint8_t c = piece[i];
        const std::size_t at = p + i;
        if (is_regular(c)) {
          if (word_size == 0) word_at = at;
          if (word_size < sizeof word) word[word_size] = static_cast<char>(c);
          ++word_size;
        } else {
          word_ends(at);
        }
        if (at < from || at >= to) continue;
        if (at == from) out.first_regular = is_regular(c);
        if (at + 1 == to) out.last_regular = is_regular(c);
        const bool space = is_space(c);
        out.space_only = out.space_only && space;
        out.all_regular = out.all_regular && is_regular(c);
        const bool eol = c == '\n' || c == '\r';
        if (comment_out) comment_out = !eol;
        else if (c == '%') comment_out = true;
        else if (!space) out.space_or_comment = false;
        if (comment_in) comment_in = !eol;
        else if (c == '%') comment_in = true;
        if (escape) {
          escape = false;
        } else if (c == '\\') {
          escape = true;
        } else if (c == '(') {
          ++out.balance;
        } else if (c == ')') {
          out.lowest = std::min(out.lowest, --out.balance);
        }
      }
    }
    word_ends(b);
    out.ends_in_comment_from_out = comment_out;
    out.ends_in_comment_from_in = comment_in;
    out.open_escape = escape;
    return true;
  }

 private:
  const SparseImage& image_;
  std::uint64_t base_;
  std::size_t size_;
};

}  // namespace

PdfResult<std::pair<ObjectRef, PdfValue>> DocParser::read_object_in_image(
    std::uint64_t offset, std::optional<std::uint32_t> expected) {
  // An object's text ends where the next known object begins; without this
  // bound, many unterminated objects would each be read to the end of file.
  std::size_t limit = data_.size();
  const std::size_t next = bounds_.first_after(static_cast<std::size_t>(offset));
  if (next != bounds_.size()) limit = bounds_[next];
  Lexer lexer(data_.subspan(0, limit), static_cast<std::size_t>(offset));
  std::vector<std::size_t> stray, bad_hex;
  std::uint32_t num;
  std::uint16_t gen;
  PdfResult<PdfValue> read;
  Token t;
  bool header = false;
  // An object whose value ends before a run the image left out between
  // objects (one without "endobj", or with it past the run): the value is
  // read in the bytes before the run, and what follows it from the
  // source, a piece at a time, never through the view's zeros there (which
  // become resident as they are read: 512 MiB of comment lines after an
  // object without "endobj" took as much to draw its page).
  bool read_before_run = false;
  const std::size_t cut = first_left_out_run(static_cast<std::size_t>(offset), limit);
  if (cut < limit && Lexer(data_.subspan(0, cut)).space_end(static_cast<std::size_t>(offset)) >= cut) {
    // Nothing but white space and comments before the run (an offset
    // pointing at the run before the header): the object is read from
    // its first token after it.
    if (const auto token = past_left_out_runs(static_cast<std::size_t>(offset), limit)) {
      lexer.seek(*token);
      lexer.forgive(stray, bad_hex, true);
      header = detail::read_object_header(lexer, num, gen);
      if (header) read = lexer.read_value();
      if (header && read) t = lexer.next();
      const std::uint64_t from = image_offset(*token), to = image_offset(lexer.pos());
      read_before_run = !options_.image->leaves_out(from, to);
    }
  } else if (cut < limit) {
    Lexer part(data_.subspan(0, cut), static_cast<std::size_t>(offset));
    part.forgive(stray, bad_hex, true);
    header = detail::read_object_header(part, num, gen);
    if (header) read = part.read_value();
    // A value that ends before the run (a container cut there may go on
    // past it). An integer may be a reference's first half: it stands as
    // read where the first token after it cannot begin a generation (a
    // /Length object's value before 512 MiB of white space read all of it
    // as the view's zeros).
    const bool integer = read && read->as_int();
    const auto may_be_generation = [](std::uint8_t c) { return is_digit(c) || c == '+' || c == '-'; };
    if (header && read && part.pos() < cut) {
      bool in_run = false;
      const auto token = past_left_out_runs(part.pos(), limit, &in_run);
      if (token && !in_run && !(integer && *token < limit && may_be_generation(data_[*token]))) {
        lexer.seek(*token);
        lexer.forgive(stray, bad_hex, true);
        t = lexer.next();
        read_before_run = true;
      } else if (token) {
        // Bytes that are not white space in the run (junk before
        // "endobj"): all that is read of them is whether they begin with
        // "stream", from the source; any other first token ends the
        // object as it would read in the view.
        std::uint8_t word[7] = {};
        const std::uint64_t at = image_offset(*token);
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof word, data_.size() - *token));
        if (options_.image->source()->read(at, std::span(word, n)) && !(integer && n > 0 && may_be_generation(word[0])) &&
            !(n >= 6 && std::memcmp(word, "stream", 6) == 0 && (n == 6 || !detail::is_regular(word[6])))) {
          t = Token{};
          t.kind = Tok::keyword;
          t.start = *token;
          read_before_run = true;
        }
      }
    }
  }
  // Runs the image left out between objects inside the object (white
  // space or comments between its tokens, the middle of a string that
  // never closes) are read across from the file, never through the view's
  // zeros, which become resident as they are read: 12 MiB of white space
  // inside an array was held whole to read the array. Where the lexer
  // cannot read across one, it is read in as before; where it keeps bytes
  // of one (a string never closed keeps its first bytes), those are.
  // A reading before a run that read something past is not trusted: the
  // data's end there may have ended a string or a container that goes on
  // in the run ("(endobj" and a run of white space before its ")").
  if (read_before_run && (!stray.empty() || !bad_hex.empty())) read_before_run = false;
  // A shorter run is read in, as the bound allows it: read across, a run a
  // string holds whole was read from the file twice (to find the string's
  // end, then in), and a 1 MiB one cost a file of 2 MiB half its reads more.
  constexpr std::uint64_t kReadAcrossFrom = std::uint64_t{2} << 20;
  bool across = options_.image != nullptr;
  for (int round = 0; !read_before_run; ++round) {
    lexer = Lexer(data_.subspan(0, limit), static_cast<std::size_t>(offset));
    stray.clear();
    bad_hex.clear();
    lexer.forgive(stray, bad_hex, true);
    std::optional<ImageRuns> runs;
    if (across) {
      runs.emplace(*options_.image, image_offset(0), data_.size());
      const std::uint64_t base = image_offset(0);
      const auto& left_out = options_.image->left_out();
      for (auto it = std::upper_bound(left_out.begin(), left_out.end(), base + offset,
                                      [](std::uint64_t at, const SparseImage::Extent& e) { return at < e.end(); });
           it != left_out.end() && it->offset < base + limit; ++it)
        if (it->between_objects && !it->unread && it->offset >= base + offset && it->end() <= base + limit &&
            it->length >= kReadAcrossFrom)
          runs->runs.emplace_back(static_cast<std::size_t>(it->offset - base), static_cast<std::size_t>(it->end() - base));
      lexer.read_across(&*runs);
    }
    header = detail::read_object_header(lexer, num, gen);
    if (header) read = lexer.read_value();
    if (header && read) t = lexer.next();
    if (!options_.image) break;
    if (lexer.cut_short()) {
      across = runs->wanted && round < 4;
      if (across && !options_.image->restore(image_offset(runs->wanted->first), image_offset(runs->wanted->second)))
        return pdf_fail("the file could no longer be read");
      continue;
    }
    // An object that runs into bytes the image left out between objects (a
    // string holding "endobj", an object without it) is read again with
    // them read in.
    const std::uint64_t from = image_offset(static_cast<std::size_t>(offset)), to = image_offset(lexer.pos());
    if (!options_.image->leaves_out(from, to)) break;
    if (runs && !runs->runs.empty()) {
      // Read across them, where every bytes left out it met were a run.
      bool only_runs = true;
      const auto& left_out = options_.image->left_out();
      for (auto it = std::upper_bound(left_out.begin(), left_out.end(), from,
                                      [](std::uint64_t at, const SparseImage::Extent& e) { return at < e.end(); });
           it != left_out.end() && it->offset < to; ++it)
        only_runs = only_runs && it->between_objects && !it->unread && it->offset >= from;
      if (only_runs) break;
    }
    if (left_out_runs_read_as_space(static_cast<std::size_t>(offset), lexer.pos(), limit)) break;
    if (!options_.image->restore(from, to)) return pdf_fail("the file could no longer be read");
  }
  if (!header) return pdf_fail("no object header");
  if (expected && num != *expected) return pdf_fail("object number does not match");
  auto value = VL_TRY(std::move(read));
  const std::size_t notes_before = store_.repairs.size();
  for (std::size_t at : stray) note(at, "token that cannot stand there read past");
  for (std::size_t at : bad_hex) note(at, "byte that is no hexadecimal digit skipped in a string");
  const std::size_t lexer_notes = store_.repairs.size() - notes_before;
  if (t.kind == Tok::keyword && t.text == "stream") {
    auto dict = value.as_dict();
    if (!dict) return pdf_fail("stream without a dictionary");
    auto extent = stream_extent(lexer.pos(), *dict, limit);
    if (!extent) return pdf_fail("stream data without end");
    PdfStream stream;
    stream.dict = std::move(*dict);
    const std::size_t length = extent->second - extent->first;
    // Held whole where it may be read as structure: a section's stream and
    // an object stream are decoded here, whatever is done with them later.
    const bool structure = stream.dict.name_is("Type", "XRef") || stream.dict.name_is("Type", "ObjStm") ||
                           is_structure(num, offset, stream.dict);
    const std::uint64_t in_image = options_.image ? image_offset(extent->first) : 0;
    if (options_.image && options_.image->leaves_out(in_image, in_image + length)) {
      // Data the image left in the file stays there, but for what is read
      // as structure or decrypted whole here (see decrypt_as_read_).
      if (structure || read_whole_ || (!decrypt_as_read_ && (decryptor_ || trailer_.has("Encrypt")))) {
        if (!options_.image->restore(in_image, in_image + length)) return pdf_fail("the file could no longer be read");
      } else {
        stream.left_out = length;
        stream.source = options_.image->source();
        stream.source_offset = in_image;
      }
    }
    if (stream.source) {
      // left in the source
    } else if (options_.leave_out_data_over > 0 && length > options_.leave_out_data_over && !structure &&
               !decryptor_ && !trailer_.has("Encrypt")) {
      // Left out; never in an encrypted file, whose data is decrypted once
      // read (data left out there was read as held, and the check refused
      // an encrypted signed file).
      stream.left_out = length;
    } else if (options_.share_data_of && !decryptor_ && !structure) {
      stream.shared_owner = options_.share_data_of;
      stream.shared_data = data_.subspan(extent->first, length);
    } else {
      if (extent->second > limit && (copied_past_bounds_ += length) > std::max(data_.size(), most_copied_past_bounds))
        overlapping_ = true;
      stream.data.assign(data_.begin() + static_cast<std::ptrdiff_t>(extent->first),
                         data_.begin() + static_cast<std::ptrdiff_t>(extent->second));
    }
    stream.data_offset = extent->first;
    lexer_notes_ = lexer_notes;
    return std::make_pair(ObjectRef{num, gen}, PdfValue(std::move(stream)));
  }
  // "endobj" is expected here, but its absence is tolerated; a value the
  // end of the file cuts off ("34 0 obj 4" and nothing after) may be a
  // reference cut short, which the viewer and qpdf read as null: named.
  if (t.kind == Tok::eof && limit == data_.size())
    note(offset, "object " + std::to_string(num) + " runs to the end of the file");
  lexer_notes_ = lexer_notes;
  return std::make_pair(ObjectRef{num, gen}, std::move(value));
}

namespace {

// A table entry in the form writers use, "oooooooooo ggggg n" and then
// white space, read straight from its bytes as the lexer reads its three
// tokens; false, the lexer past white space alone, for any other form (which
// the lexer then reads). Lexing three tokens an entry was over a quarter of
// the instructions of a million objects' first page (callgrind: 2.65 G ->
// 1.92 G).
bool read_plain_entry(ByteView d, Lexer& lexer, std::int64_t& offset, std::int64_t& gen, bool& in_use) {
  lexer.skip_space();
  const std::size_t at = lexer.pos();
  if (d.size() < 19 || at > d.size() - 19) return false;
  const std::uint8_t* b = d.data() + at;
  std::int64_t o = 0, g = 0;
  std::size_t k = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // The first eight digits at once: each byte 0x30-0x39 (its high half
    // 3, and still 3 with 6 added), then pairs, quads and the eight
    // combined by multiplication. Digit by digit, the 15 digits of an entry
    // were 180 instructions.
    std::uint64_t v;
    std::memcpy(&v, b, 8);
    constexpr std::uint64_t kHigh = 0xF0F0F0F0F0F0F0F0u, kThrees = 0x3030303030303030u;
    if ((v & kHigh) != kThrees || ((v + 0x0606060606060606u) & kHigh) != kThrees) return false;
    v -= kThrees;
    v = (v * 10 + (v >> 8)) & 0x00FF00FF00FF00FFu;
    v = (v * 100 + (v >> 16)) & 0x0000FFFF0000FFFFu;
    v = v * 10000 + (v >> 32);
    o = static_cast<std::int64_t>(v & 0xFFFFFFFFu);
    k = 8;
  }
  for (; k < 10; ++k) {
    if (!detail::is_digit(b[k])) return false;
    o = o * 10 + (b[k] - '0');
  }
  for (std::size_t k = 11; k < 16; ++k) {
    if (!detail::is_digit(b[k])) return false;
    g = g * 10 + (b[k] - '0');
  }
  if (b[10] != ' ' || b[16] != ' ' || (b[17] != 'n' && b[17] != 'f') || !detail::is_space(b[18])) return false;
  offset = o;
  gen = g;
  in_use = b[17] == 'n';
  lexer.seek(at + 18);
  return true;
}

}  // namespace

bool DocParser::read_table_section(std::size_t offset, PdfDict& trailer) {
  // On demand, the table is lexed in a window of its own, read from the
  // source ahead of the lexer, and never read into the image: no object
  // lies in it, and an image that kept it held the 20 MB table of a million
  // objects to the end (a fifth of that file's first page's peak). A reader
  // that later reaches those bytes (a search of a damaged file) reads them
  // into the image as it reads any other. A token that runs out of the
  // window (a long comment, a trailer of more than the window) has the
  // section read again with the whole file read in.
  const bool windowed = on_demand();
  std::vector<std::uint8_t> window;
  // Where the lexer's view begins in data_: the window's place, or data_.
  std::size_t base = windowed ? offset : 0;
  ByteView view = windowed ? ByteView() : data_;
  Lexer lexer(view, windowed ? 0 : offset);
  auto pos = [&] { return base + lexer.pos(); };
  // Whether the lexer ran to the window's end before the file's: what it
  // read there may be a token cut short.
  auto ran_out = [&] { return windowed && pos() >= base + view.size() && base + view.size() < data_.size(); };
  const bool was_damaged = damaged_;
  bool crossed = false, unreadable = false;
  // Moves the window to the lexer's place when it comes within
  // kTableAhead of its end; with `whole`, wherever it is, so that what
  // follows has the whole window.
  auto refill = [&](bool whole) {
    const std::size_t at = pos(), end = base + view.size();
    if (!windowed || crossed || unreadable || end >= data_.size() || (!whole && at + kTableAhead <= end)) return;
    if (at >= end && at != offset) {
      crossed = true;
      return;
    }
    const std::size_t n = std::min(kTableWindow, data_.size() - at);
    if (window.size() < n) window.resize(n);
    if (!options_.image->source()->read(image_offset(at), std::span(window.data(), n))) {
      image_failed_ = unreadable = true;
      return;
    }
    base = at;
    view = ByteView(window.data(), n);
    lexer = Lexer(view, 0);
  };
  auto reach = [&] { refill(false); };
  auto read_again = [&] {
    damaged_ = was_damaged;
    ensure_all();
    // (A file that no longer reads, or an open stopped, fails the section.)
    return !on_demand() && read_table_section(offset, trailer);
  };
  // A section that does not read as one: read again whole where the lexer
  // ran out of the window.
  auto fail = [&] { return !unreadable && ran_out() ? read_again() : false; };
  reach();
  if (unreadable) return false;
  Token t = lexer.next();
  if (t.kind != Tok::keyword || t.text != "xref") return false;
  std::vector<std::pair<std::uint32_t, XrefSlot>, HugePages<std::pair<std::uint32_t, XrefSlot>>> entries;
  for (;;) {
    reach();
    if (unreadable) return false;
    if (crossed) return read_again();
    Token first = lexer.next();
    if (first.kind == Tok::keyword && first.text == "trailer") break;
    Token count = lexer.next();
    if (first.kind != Tok::integer || count.kind != Tok::integer || first.integer < 0 ||
        count.integer < 0 || first.integer > std::numeric_limits<std::uint32_t>::max() ||
        count.integer > static_cast<std::int64_t>(data_.size()))
      return fail();
    // Room for the subsection's entries that the bytes left can hold, at 20
    // bytes an entry: grown by doubling alone, a table of a million entries
    // copied 24 MiB more and took a tenth of the open. A count larger than
    // the file holds reserves no more than the bytes left allow; many small
    // subsections still grow the room geometrically.
    const std::size_t wanted =
        entries.size() +
        std::min<std::size_t>(static_cast<std::size_t>(count.integer), (data_.size() - pos()) / 20);
    if (wanted > entries.capacity()) entries.reserve(std::max(wanted, 2 * entries.capacity()));
    for (std::int64_t i = 0; i < count.integer; ++i) {
      // A table of a million entries takes about a second to read.
      if (stopping()) return false;
      reach();
      if (unreadable) return false;
      if (crossed) return read_again();
      std::int64_t at = 0, gen = 0;
      bool in_use = false;
      if (!read_plain_entry(view, lexer, at, gen, in_use)) {
        Token off = lexer.next();
        Token g = lexer.next();
        Token kind = lexer.next();
        if (off.kind != Tok::integer || g.kind != Tok::integer || kind.kind != Tok::keyword ||
            (kind.text != "n" && kind.text != "f"))
          return fail();
        at = off.integer;
        gen = g.integer;
        in_use = kind.text == "n";
      }
      std::int64_t n = first.integer + i;
      if (n > std::numeric_limits<std::uint32_t>::max()) return false;
      XrefSlot slot;
      if (in_use) {
        // An in-use entry must point into the file (some writers put 0 for
        // every offset); such entries are found again by the scan.
        if (at <= 0 || static_cast<std::uint64_t>(at) >= data_.size() || gen < 0 || gen > 65535) {
          damaged_ = true;
          continue;
        }
        slot.type = 1;
        slot.field2 = static_cast<std::uint64_t>(at);
        slot.field3 = static_cast<std::uint32_t>(gen);
      }
      entries.emplace_back(static_cast<std::uint32_t>(n), slot);
    }
  }
  // The table's entries, but for a little at each end (where an object
  // running on without its end would be read into the section), are set
  // aside: the objects read around them leave them unread.
  if (windowed)
    options_.image->set_aside(image_offset(offset + kTableAhead), image_offset(pos() - std::min(pos(), kTableAhead)));
  // The trailer is lexed in a window that begins with it.
  refill(true);
  if (unreadable) return false;
  if (crossed) return read_again();
  std::vector<std::size_t> bad_hex;
  lexer.bad_hex_digits = &bad_hex;
  auto dict = lexer.read_value();
  if (ran_out()) return read_again();
  if (!dict || !dict->as_dict()) return false;
  for (std::size_t at : bad_hex) note(base + at, "byte that is no hexadecimal digit skipped in a string");
  trailer = std::move(*dict->as_dict());
  // In a hybrid file the table's own entries take precedence over its
  // XRefStm stream's: the stream only fills in what the table leaves free
  // (the objects in object streams, listed as free for readers of the table
  // alone). So the table's objects in use come first, then the stream, then
  // the table's free entries. A later revision whose trailer still names an
  // earlier revision's XRefStm would otherwise have its own objects hidden
  // by their older versions.
  {
    std::uint32_t highest = 0;
    std::size_t in_use = 0;
    for (const auto& [num, slot] : entries) {
      if (slot.type == 0) continue;
      highest = std::max(highest, num);
      ++in_use;
    }
    // Entries in use alone: free ones take no room in the array.
    if (in_use != 0) slots_.expect(highest, std::min(in_use, entry_budget_));
  }
  auto add_entries = [&](bool in_use) {
    for (const auto& [num, slot] : entries) {
      if ((slot.type != 0) != in_use) continue;
      if (!add_slot(num, slot)) {
        note(offset, "cross-reference table declares more objects than the file holds");
        return false;
      }
    }
    return true;
  };
  if (!add_entries(true)) return true;
  if (auto xs = trailer.get_int("XRefStm"); xs && *xs >= 0) {
    PdfDict ignored;
    if (static_cast<std::uint64_t>(*xs) >= data_.size() ||
        !read_stream_section(static_cast<std::size_t>(*xs), ignored))
      damaged_ = true;
  }
  add_entries(false);
  return true;
}

bool DocParser::read_stream_section(std::size_t offset, PdfDict& trailer) {
  // Its dictionary read in (the object is read again with more where it
  // runs further: read_object_at), its data as the dictionary says.
  ensure(offset, offset + kSectionHead);
  auto object = read_object_at(offset, std::nullopt);
  if (!object) return false;
  auto stream = object->second.as_stream();
  if (!stream || !stream->dict.name_is("Type", "XRef")) return false;
  const PdfArray* w = stream->dict.get_array("W");
  if (!w || w->size() < 3) return false;
  std::size_t widths[3];
  for (int i = 0; i < 3; ++i) {
    auto v = (*w)[static_cast<std::size_t>(i)].as_int();
    if (!v || *v < 0 || *v > 8) return false;
    widths[i] = static_cast<std::size_t>(*v);
  }
  std::size_t entry_size = widths[0] + widths[1] + widths[2];
  if (entry_size == 0) return false;
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
  if (auto index = stream->dict.get_array("Index")) {
    for (std::size_t i = 0; i + 1 < index->size(); i += 2) {
      auto a = (*index)[i].as_int();
      auto b = (*index)[i + 1].as_int();
      if (!a || !b) return false;
      ranges.emplace_back(*a, *b);
    }
  } else {
    ranges.emplace_back(0, stream->dict.get_int("Size").value_or(0));
  }
  // Inflated into room for the entries declared, at most what the raw data
  // can inflate to (1,032 bytes a byte) and the limit, its 2 MiB pages
  // huge: grown by doubling from four times the raw data, a million
  // entries' 7 MB were copied into fresh small pages at each doubling: the
  // first page of a million objects in object streams took 7,340 page
  // faults, now 6,240 (50,000 pages in such streams 16,120 -> 15,020).
  Bytes room;
  {
    const std::uint64_t most = std::min<std::uint64_t>(
        options_.stream_limit, std::min<std::uint64_t>(stream->data_size(), std::uint64_t{1} << 40) * 1032 + 1024);
    std::uint64_t declared = 0;
    for (const auto& [first, count] : ranges)
      if (count > 0) declared = std::min(most, declared + std::min<std::uint64_t>(count, most) * entry_size);
    room.reserve(static_cast<std::size_t>(declared));
    detail::advise_huge_pages(room.data(), room.capacity());
  }
  auto decoded = decode_stream(*stream, options_.stream_limit, std::move(room));
  if (!decoded) return false;
  const Bytes& d = *decoded;
  std::size_t pos = 0;
  // Fields read through a pointer, widths held in locals and the common
  // widths read whole: read a byte at a time through the vector and a
  // captured position, the fields of a million entries were 76 M
  // instructions (callgrind).
  const std::uint8_t* const bytes = d.data();
  const std::size_t w0 = widths[0], w1 = widths[1], w2 = widths[2];
  auto big_endian = [](const std::uint8_t* p, std::size_t width) -> std::uint64_t {
    switch (width) {
      case 0: return 0;
      case 1: return p[0];
      case 2: return std::uint64_t{p[0]} << 8 | p[1];
      case 3: return std::uint64_t{p[0]} << 16 | std::uint64_t{p[1]} << 8 | p[2];
      case 4: return std::uint64_t{p[0]} << 24 | std::uint64_t{p[1]} << 16 | std::uint64_t{p[2]} << 8 | p[3];
      default: {
        std::uint64_t v = 0;
        for (std::size_t k = 0; k < width; ++k) v = (v << 8) | p[k];
        return v;
      }
    }
  };
  {
    // Room at once for the entries in use, found by a pass over the types:
    // free entries are not counted, as a few KB of deflate can declare
    // millions of them. Grown entry by entry, opening a million objects in
    // object streams took 1.09 x the CPU (7 pairs).
    std::size_t at = 0, in_use = 0;
    std::uint32_t highest = 0;
    for (auto [first, count] : ranges) {
      if (first < 0 || count < 0 || first > std::numeric_limits<std::uint32_t>::max()) break;
      for (std::int64_t i = 0; i < count && at + entry_size <= d.size(); ++i, at += entry_size) {
        const std::int64_t n = first + i;
        if (n > std::numeric_limits<std::uint32_t>::max()) break;
        const std::uint64_t type = w0 == 0 ? 1 : big_endian(bytes + at, w0);
        if (type != 1 && type != 2) continue;
        ++in_use;
        highest = std::max(highest, static_cast<std::uint32_t>(n));
      }
    }
    if (in_use != 0) slots_.expect(highest, std::min(in_use, entry_budget_));
  }
  for (auto [first, count] : ranges) {
    if (first < 0 || count < 0) return false;
    for (std::int64_t i = 0; i < count; ++i) {
      if (stopping()) return false;
      if (pos + entry_size > d.size()) goto done;
      std::int64_t n = first + i;
      if (n > std::numeric_limits<std::uint32_t>::max()) goto done;
      const std::uint8_t* const e = bytes + pos;
      pos += entry_size;
      const std::uint64_t type = w0 == 0 ? 1 : big_endian(e, w0);
      const std::uint64_t f2 = big_endian(e + w0, w1);
      const std::uint64_t f3 = big_endian(e + w0 + w1, w2);
      XrefSlot slot;
      if (type == 1) {
        if (f2 == 0 || f2 >= data_.size() || f3 > 65535) {
          damaged_ = true;  // points at no object; the scan finds it
          if (!add_slot(static_cast<std::uint32_t>(n), XrefSlot{.type = 3})) goto over;
          continue;
        }
        slot = {.field2 = f2, .field3 = static_cast<std::uint32_t>(f3), .type = 1};
      } else if (type == 2 && f2 <= std::numeric_limits<std::uint32_t>::max()) {
        slot = {.field2 = f2, .field3 = static_cast<std::uint32_t>(std::min<std::uint64_t>(f3, UINT32_MAX)), .type = 2};
      }
      if (!add_slot(static_cast<std::uint32_t>(n), slot)) goto over;
    }
  }
done:
  section_streams_.push_back(space_end_read(offset));
  trailer = stream->dict;
  return true;
over:
  note(offset, "cross-reference stream declares more objects than the file holds");
  damaged_ = true;
  section_streams_.push_back(space_end_read(offset));
  trailer = stream->dict;
  return true;
}

bool DocParser::add_slot(std::uint32_t num, XrefSlot slot) {
  if (slot.type == 0) {
    add_free(num);
    return true;
  }
  if (entry_budget_ == 0) return false;
  --entry_budget_;
  // Every container any entry names, kept or replaced: a save leaves out an
  // earlier revision's object stream whose members were all replaced.
  if (slot.type == 2 && slot.field2 != last_named_container_ && slot.field2 <= UINT32_MAX) {
    last_named_container_ = slot.field2;
    store_.input_containers.insert(static_cast<std::uint32_t>(slot.field2));
  }
  if (slot.type == 3 || is_free(num)) return true;  // type 3: counted, not kept
  // The entry kept names its object stream (an older one that a newer
  // entry replaced names none, as qpdf reads it).
  if (slot.type == 2 && slot.field2 != last_container_ && !slots_.count(num)) {
    last_container_ = slot.field2;
    containers_.insert(static_cast<std::uint32_t>(slot.field2));
  }
  slots_.add(num, slot);
  return true;
}

bool DocParser::is_free(std::uint32_t num) const {
  // Past every run, as most entries in use are: the search for each of a
  // million entries was 40 M instructions (callgrind).
  if (num >= free_end_) return false;
  auto it = free_.upper_bound(num);
  if (it == free_.begin()) return false;
  --it;
  return num < it->second;
}

void DocParser::add_free(std::uint32_t num) {
  // Runs only grow and join: the highest end stays past every run.
  free_end_ = std::max(free_end_, std::uint64_t{num} + 1);
  // Entries come in ascending runs: extending the last run is the usual case.
  if (last_free_ != free_.end() && last_free_->second == num) {
    auto next = std::next(last_free_);
    if ((next == free_.end() || next->first > num) && !slots_.count(num)) {
      ++last_free_->second;
      if (next != free_.end() && next->first == last_free_->second) {
        last_free_->second = next->second;
        free_.erase(next);
      }
      return;
    }
  }
  if (slots_.count(num) || is_free(num)) return;
  auto next = free_.upper_bound(num);
  if (next != free_.begin() && std::prev(next)->second == num) {
    last_free_ = std::prev(next);
    ++last_free_->second;
  } else {
    last_free_ = free_.emplace_hint(next, num, std::uint64_t{num} + 1);
  }
  if (next != free_.end() && next->first == last_free_->second) {
    last_free_->second = next->second;
    free_.erase(next);
  }
}

void DocParser::note(std::uint64_t offset, std::string what) {
  store_.recovered = true;
  // A badly damaged file could note something at every object; the first
  // thousand say enough.
  if (store_.repairs.size() < 1000) store_.repairs.push_back({offset, std::move(what)});
}

std::optional<std::uint64_t> DocParser::revision_before(std::uint64_t section) const {
  ensure_all();
  // The startxref that ends the revision before this section's.
  auto sx = find_last(data_.first(static_cast<std::size_t>(std::min<std::uint64_t>(section, data_.size()))),
                      "startxref");
  if (!sx) return std::nullopt;
  Lexer lexer(data_, *sx + 9);
  Token t = lexer.next();
  if (t.kind != Tok::integer || t.integer < 0 || static_cast<std::uint64_t>(t.integer) >= *sx) return std::nullopt;
  return static_cast<std::uint64_t>(t.integer);
}

bool DocParser::read_sections(std::uint64_t offset) {
  std::unordered_set<std::uint64_t> seen;
  bool first = true;
  prev_mended_ = 0;
  // Each offset with the section whose /Prev named it.
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> pending{{offset, std::nullopt}};
  while (!pending.empty()) {
    if (stopping()) return !first;
    auto [at, named_by] = pending.back();
    pending.pop_back();
    // A complete revision whose /Prev names no section (a time-stamping
    // update that wrote /Prev 0): the revision just before it in the file
    // is taken, as the chain would have named it.
    if (named_by && at < data_.size() && !seen.count(at) && !names_section_read(at)) {
      if (auto before = revision_before(*named_by); before && !seen.count(*before) && names_section(data_, *before)) {
        note(*named_by, "/Prev " + std::to_string(at) + " names no section; the revision before, at " +
                            std::to_string(*before) + ", is taken");
        ++prev_mended_;
        at = *before;
      }
    }
    if (at >= data_.size() || !seen.insert(at).second || seen.size() > max_sections) {
      if (first) return false;
      // A /Prev chain that loops or leaves the file: the older sections are
      // lost, so the scan fills in what they held.
      note(at, at >= data_.size() ? "previous cross-reference section beyond the end of the file"
                                  : "cross-reference sections loop");
      damaged_ = true;
      continue;
    }
    const std::size_t p = space_end_read(static_cast<std::size_t>(at));
    ensure(p, p + 64);
    PdfDict trailer;
    bool table = starts_with(data_, p, "xref");
    bool ok = table ? read_table_section(p, trailer) : read_stream_section(p, trailer);
    if (!ok) {
      if (first) return false;
      note(p, "damaged cross-reference section");
      damaged_ = true;
      continue;
    }
    if (first) {
      store_.xref_form = table ? XrefForm::table : XrefForm::stream;
      trailer_ = trailer;
      have_trailer_ = true;
      first = false;
    }
    // Older sections are read after newer ones, so earlier entries win.
    if (auto prev = trailer.get_int("Prev"); prev && *prev >= 0)
      pending.emplace_back(static_cast<std::uint64_t>(*prev), static_cast<std::uint64_t>(p));
  }
  return true;
}

std::optional<std::vector<std::pair<std::size_t, std::uint32_t>>> DocParser::member_table(ByteView d,
                                                                                          const PdfDict& dict) {
  return member_table(d, dict, d.size());
}

bool DocParser::names_members(const PdfDict& dict) {
  const auto n = dict.get_int("N"), first = dict.get_int("First");
  return n && first && *n >= 0 && *first >= 0;
}

std::optional<std::vector<std::pair<std::size_t, std::uint32_t>>> DocParser::member_table(ByteView d,
                                                                                          const PdfDict& dict,
                                                                                          std::uint64_t total) {
  if (!names_members(dict)) return std::nullopt;
  const auto n = dict.get_int("N"), first = dict.get_int("First");
  if (static_cast<std::uint64_t>(*first) > d.size()) return std::nullopt;
  const ByteView head = d.subspan(0, static_cast<std::size_t>(*first));
  std::vector<std::pair<std::size_t, std::uint32_t>> items;  // offset, number
  // A pair takes four bytes at least ("1 0 ").
  items.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(*n), head.size() / 4 + 1)));
  // The header is plain integers apart from spaces, mostly: those are read
  // here, anything else by the lexer from where it stands. Lexed whole, the
  // headers of 10,000 streams of 100 members were 14 % of the instructions
  // of their file's first page, read here 7 %; through pointers held in
  // locals, not the span and the captured position (each reloaded for
  // every digit), 279 M -> 248 M instructions (callgrind). Eight digits
  // read at once took it to 235 M: not worth the bit tricks.
  std::size_t at = 0;
  const std::uint8_t* const bytes = head.data();
  const std::uint8_t* const stop = bytes + head.size();
  // The next token's value where it is an integer.
  auto next = [&]() -> std::optional<std::int64_t> {
    const std::uint8_t* p = bytes + at;
    while (p < stop && is_space(*p)) ++p;
    const std::uint8_t* const begin = p;
    const std::uint8_t* const most = stop - p > 18 ? p + 18 : stop;
    std::int64_t value = 0;
    for (unsigned digit; p < most && (digit = static_cast<unsigned>(*p) - '0') <= 9; ++p) value = value * 10 + digit;
    if (p > begin && (p == stop || is_space(*p))) {
      at = static_cast<std::size_t>(p - bytes);
      return value;
    }
    at = static_cast<std::size_t>(begin - bytes);
    Lexer lexer(head, at);
    const Token t = lexer.next();
    at = lexer.pos();
    if (t.kind != Tok::integer) return std::nullopt;
    return t.integer;
  };
  for (std::int64_t i = 0; i < *n; ++i) {
    const auto num = next();
    const auto off = next();
    if (!num || !off || *num < 0 || *num > std::numeric_limits<std::uint32_t>::max() || *off < 0 ||
        static_cast<std::uint64_t>(*off) > total - static_cast<std::uint64_t>(*first))
      break;
    items.emplace_back(static_cast<std::size_t>(*first + *off), static_cast<std::uint32_t>(*num));
  }
  return items;
}

std::optional<PdfValue> DocParser::read_member(std::uint32_t stream_num, std::uint64_t noted_at, ByteView d,
                                               std::size_t start, std::size_t end, std::uint32_t num) {
  Lexer lexer(d.subspan(0, end), start);
  std::vector<std::size_t> stray, bad_hex;
  lexer.forgive(stray, bad_hex, true);
  auto value = lexer.read_value();
  if (!stray.empty())
    note(noted_at, "object " + std::to_string(num) + " in object stream " + std::to_string(stream_num) +
                       ": token that cannot stand there read past");
  if (!bad_hex.empty())
    note(noted_at, "object " + std::to_string(num) + " in object stream " + std::to_string(stream_num) +
                       ": byte that is no hexadecimal digit skipped in a string");
  if (!value) {
    if (unreadable_.insert(num).second)
      note(noted_at, "object " + std::to_string(num) + " in object stream " + std::to_string(stream_num) +
                         " unreadable (" + value.error().detail + "); taken as null");
    return std::nullopt;
  }
  return std::move(*value);
}

PdfResult<std::optional<MemberWindow>> MemberWindow::open(PdfStream stream, std::size_t limit,
                                                          const std::function<bool()>& stopped) {
  MemberWindow w;
  const std::optional<std::int64_t> first = stream.dict.get_int("First");
  const PdfDict dict = stream.dict;
  w.stream_ = std::move(stream);
  w.limit_ = limit;
  w.decoder_.emplace(w.stream_, limit, w.decoding_reach());
  const std::uint64_t head = first && *first > 0 ? static_cast<std::uint64_t>(*first) : 0;
  if (head > limit) return pdf_fail("object stream header larger than allowed");
  VL_TRY(w.reach(head, 0, stopped));
  auto table = DocParser::member_table(w.window_, dict, w.done() ? w.position() : std::numeric_limits<std::uint64_t>::max());
  if (!table) return std::optional<MemberWindow>();
  // A start past 4 GiB lies past what any stream within the limit decodes
  // to: the list ends there, as it ends at the first past the data's end.
  w.items_.reserve(table->size());
  for (const auto& [start, num] : *table) {
    if (start > std::numeric_limits<std::uint32_t>::max()) break;
    w.items_.emplace_back(static_cast<std::uint32_t>(start), num);
  }
  table.reset();
  w.items_.shrink_to_fit();
  const bool in_order = std::is_sorted(w.items_.begin(), w.items_.end(),
                                       [](const auto& a, const auto& b) { return a.first < b.first; });
  if (!in_order) {
    w.reach_.reserve(w.items_.size());
    w.sorted_.reserve(w.items_.size());
    std::uint32_t most = 0;
    for (std::size_t k = 0; k < w.items_.size(); ++k) {
      most = std::max(most, w.items_[k].first);
      w.reach_.push_back(most);
      w.sorted_.emplace_back(w.items_[k].first, static_cast<std::uint32_t>(k));
    }
    std::sort(w.sorted_.begin(), w.sorted_.end());
  }
  return std::optional<MemberWindow>(std::move(w));
}

namespace {

// Deflating and inflating spans: libdeflate at its fastest level, raw
// deflate (the spans are our own bytes, checked by their size).
libdeflate_compressor* span_packer() {
  struct Free {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
  };
  thread_local std::unique_ptr<libdeflate_compressor, Free> packer(libdeflate_alloc_compressor(1));
  return packer.get();
}

libdeflate_decompressor* span_unpacker() {
  struct Free {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
  };
  thread_local std::unique_ptr<libdeflate_decompressor, Free> unpacker(libdeflate_alloc_decompressor());
  return unpacker.get();
}

}  // namespace

void MemberWindow::keep(const std::uint8_t* data, std::size_t n) {
  while (keeping_ && n > 0) {
    const std::size_t take = std::min(n, span_ - tail_.size());
    tail_.insert(tail_.end(), data, data + take);
    data += take;
    n -= take;
    if (tail_.size() < span_) continue;
    libdeflate_compressor* packer = span_packer();
    Bytes packed(packer ? libdeflate_deflate_compress_bound(packer, span_) : 0);
    const std::size_t size = packer ? libdeflate_deflate_compress(packer, tail_.data(), span_, packed.data(), packed.size()) : 0;
    spans_bytes_ += size + sizeof(Bytes);
    if (size == 0 || held() > kSpansMost) {
      // Too large to keep: reads back decode from the start again.
      keeping_ = false;
      spans_full_ = true;
      std::vector<Bytes>().swap(spans_);
      Bytes().swap(tail_);
      spans_bytes_ = 0;
      return;
    }
    packed.resize(size);
    packed.shrink_to_fit();
    spans_.push_back(std::move(packed));
    tail_.clear();
  }
}

PdfResult<void> MemberWindow::pull(std::size_t n) {
  restart();
  const std::uint64_t at = position();
  if (at < spans_end()) {
    // The rest of the span `at` lies in.
    const std::size_t i = static_cast<std::size_t>(at / span_);
    thread_local Bytes unpacked;
    unpacked.resize(span_);
    std::size_t got = 0;
    libdeflate_decompressor* unpacker = span_unpacker();
    if (!unpacker || libdeflate_deflate_decompress(unpacker, spans_[i].data(), spans_[i].size(), unpacked.data(),
                                                   span_, &got) != LIBDEFLATE_SUCCESS ||
        got != span_)
      return pdf_fail("object stream data could not be read again");
    decoded_ += span_;
    const std::size_t skip = static_cast<std::size_t>(at - std::uint64_t{i} * span_);
    window_.insert(window_.end(), unpacked.begin() + static_cast<std::ptrdiff_t>(skip), unpacked.end());
    return {};
  }
  if (at < made_) {
    // Kept, not yet deflated.
    const std::size_t skip = static_cast<std::size_t>(at - spans_end());
    window_.insert(window_.end(), tail_.begin() + static_cast<std::ptrdiff_t>(skip), tail_.end());
    return {};
  }
  if (made_all()) return {};
  const std::size_t before = window_.size();
  VL_TRY(decoder_->read(window_, n));
  const std::size_t got = window_.size() - before;
  made_ += got;
  decoded_ += got;
  keep(window_.data() + before, got);
  return {};
}

void MemberWindow::release() {
  reached_ = reached();
  decoder_.reset();
  made_ = 0;
  from_ = 0;
  Bytes().swap(window_);
  Bytes().swap(compact_);
  keeping_ = false;
  std::vector<Bytes>().swap(spans_);
  Bytes().swap(tail_);
  spans_bytes_ = 0;
  released_ = true;
}

void MemberWindow::restart() {
  if (!released_) return;
  released_ = false;
  decoder_.emplace(stream_, limit_, decoding_reach());
}

PdfResult<void> MemberWindow::move_to(std::uint64_t at, const std::function<bool()>& stopped) {
  constexpr std::size_t kMost = std::size_t{1} << 20;
  restart();
  window_.clear();
  if (window_.capacity() > (std::size_t{256} << 10)) window_.shrink_to_fit();
  if (at < spans_end()) {
    from_ = static_cast<std::size_t>(at / span_ * span_);
    return {};
  }
  if (keeping_ && at <= made_) {
    from_ = static_cast<std::size_t>(spans_end());
    return {};
  }
  if (at < made_) {
    // Behind the decoder and not kept: decoded again from the start,
    // keeping spans this time (where they were not found too large).
    if (!stream_.held() && !stream_.source) return pdf_fail("object stream data could not be read again");
    decoder_.emplace(stream_, limit_, decoding_reach());
    reached_ = reached();
    made_ = 0;
    const std::uint64_t most = items_.empty() ? 0 : sorted_.empty() ? items_.back().first : sorted_.back().first;
    if (most <= kWholeMost) {
      // Small: held whole from the start from now on.
      hold_whole_ = true;
      from_ = 0;
      return {};
    }
    if (!spans_full_) {
      keeping_ = true;
      const std::uint64_t member = most / std::max<std::size_t>(items_.size(), 1);
      span_ = static_cast<std::size_t>(std::clamp<std::uint64_t>(std::bit_ceil(4 * member + 1), 1 << 10, 64 << 10));
    }
  }
  // On past what lies before `at`, holding none of it but the spans.
  thread_local Bytes passed;
  while (made_ < at && !made_all()) {
    if (stopped && stopped()) return std::unexpected(cancelled_error());
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kMost, at - made_));
    const std::uint64_t before = decoder_->position();
    if (keeping_) {
      passed.clear();
      VL_TRY(decoder_->read(passed, n));
      keep(passed.data(), passed.size());
    } else {
      VL_TRY(decoder_->skip(n));
    }
    made_ += decoder_->position() - before;
    decoded_ += decoder_->position() - before;
  }
  if (at < spans_end()) from_ = static_cast<std::size_t>(at / span_ * span_);
  else if (keeping_) from_ = static_cast<std::size_t>(spans_end());
  else from_ = static_cast<std::size_t>(made_);
  return {};
}

PdfResult<void> MemberWindow::reach(std::uint64_t pos, std::size_t keep_from, const std::function<bool()>& stopped) {
  // Decoded in pieces of 64 KiB at least (a small stream at once, its
  // decoder then let go) and 1 MiB at most, asking between them whether to
  // stop.
  constexpr std::size_t kLeast = std::size_t{64} << 10, kMost = std::size_t{1} << 20;
  restart();
  if (keep_from < from_) went_back_ = true;
  if (keep_from < from_ || (keep_from > position() && !hold_whole_)) {
    VL_TRY(move_to(keep_from, stopped));
  } else if ((decoder_ || keeping_) && !hold_whole_ && keep_from >= from_ + kLeast) {
    // What lies before is let go once it is worth moving the rest (not
    // where the window holds all the data, the raw data let go).
    const std::size_t drop = std::min(window_.size(), keep_from - from_);
    window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(drop));
    from_ += drop;
    // Storage a long member or the header grew is given back.
    if (window_.capacity() > 4 * std::max(window_.size(), kLeast)) window_.shrink_to_fit();
  }
  while (position() < pos && !done()) {
    if (stopped && stopped()) return std::unexpected(cancelled_error());
    const std::uint64_t before = position();
    const std::size_t n = static_cast<std::size_t>(std::clamp<std::uint64_t>(pos - before, kLeast, kMost));
    VL_TRY(pull(n));
  }
  if (decoder_ && decoder_->done()) {
    // The raw data stays, for decoding again after release().
    if (from_ == 0 && position() == made_) {
      // The window holds all the data: the spans are not needed any more.
      decoder_.reset();
      keeping_ = false;
      std::vector<Bytes>().swap(spans_);
      Bytes().swap(tail_);
      spans_bytes_ = 0;
    } else if (keeping_) {
      // The spans hold all the data.
      decoder_.reset();
    }
  }
  return {};
}

bool MemberWindow::reads_whole(std::size_t start, bool token_alone) const {
  const ByteView view(window_);
  Lexer lexer(view, start - from_);
  if (token_alone) {
    lexer.next();
    return lexer.pos() < view.size();
  }
  std::vector<std::size_t> stray, bad_hex;
  lexer.forgive(stray, bad_hex);
  const auto value = lexer.read_value();
  // A token or value cut by the window's end, or a dictionary ended at a
  // stray "endobj" (more data may carry it on), reads otherwise with more.
  if (!value || !stray.empty() || lexer.pos() >= view.size()) return false;
  if (!value->as_int()) return true;
  // An integer stands alone unless "G R" follows it.
  Lexer after(view, lexer.pos());
  const Token t = after.next();
  if (after.pos() >= view.size()) return false;
  if (t.kind != Tok::integer) return true;
  after.next();
  return after.pos() < view.size();
}

PdfResult<std::optional<MemberWindow::Member>> MemberWindow::member(std::size_t k,
                                                                    const std::function<bool()>& stopped,
                                                                    bool token_alone) {
  if (k >= items_.size()) return std::optional<Member>();
  const std::size_t start = items_[k].first;
  // Item k stands where the data reaches every item up to it. Where items
  // stand out of order that is told by how far the data reaches, learnt
  // once by decoding on to the greatest start, holding none of it: held
  // from the member to the farthest item listed before it, a header listed
  // backwards held the whole data for each member.
  const bool out_of_order = !sorted_.empty();
  if (out_of_order && !looked_ahead_) {
    const std::uint64_t most = sorted_.back().first;
    if (reached() < most && !made_all()) VL_TRY(move_to(most, stopped));
    looked_ahead_ = true;
  }
  if (out_of_order && reach_of(k) > reached()) return std::optional<Member>();
  VL_TRY(reach(out_of_order ? start : reach_of(k), start, stopped));
  if (position() < start) return std::optional<Member>();
  auto member_to = [&](std::uint64_t end) {
    const std::size_t e = static_cast<std::size_t>(std::min<std::uint64_t>(end, position()));
    return std::optional<Member>(Member{ByteView(window_).first(e - from_), start - from_, e - from_});
  };
  // First as far as the next member begins (a span or two where they are
  // read back), 64 KiB at most, then 4 KiB past the start and four times
  // more each time: a long member whose value ends early (an integer before
  // padding) is held as far as its value, not to the next member.
  constexpr std::uint64_t kFirstMost = std::uint64_t{64} << 10;
  const std::size_t after = first_past(start);
  const std::uint64_t next_at = after < items_.size() ? in_order(after).first : 0;
  for (std::uint64_t step = after < items_.size() ? std::min(next_at - start + 1, kFirstMost) : std::uint64_t{4} << 10;;
       step = std::max<std::uint64_t>(step * 4, std::uint64_t{4} << 10)) {
    // The data before a member is passed over, not held, however long; a
    // member is held up to the limit, and one longer reads as nothing
    // (its reader notes it, and takes it as null).
    if (position() > start + limit_) return std::optional<Member>(Member{ByteView(), 0, 0});
    const std::uint64_t want = start + std::min<std::uint64_t>(step, std::uint64_t{limit_} + 1);
    VL_TRY(reach(want, start, stopped));
    // The next member's start before that, where that member stands.
    for (std::size_t at = first_past(start); at < items_.size();) {
      const auto [next, m] = in_order(at);
      if (next >= position()) break;
      if (reach_of(m) <= (out_of_order ? reached() : position())) return member_to(next);
      ++at;  // listed after one past the data's end: no member
    }
    if (done()) return member_to(position());
    if (reads_whole(start, token_alone)) return member_to(position());
    // The last member an integer, white space running on after it to the
    // end (a length kept in a stream padded to 150 MiB): that space is
    // passed over, not held, to see whether "G R" follows.
    const bool last = first_past(start) == items_.size();
    if (last) {
      auto passed = VL_TRY(pass_space(start, stopped));
      if (passed) return passed;
    }
  }
}

PdfResult<std::optional<MemberWindow::Member>> MemberWindow::pass_space(std::size_t start,
                                                                        const std::function<bool()>& stopped) {
  const ByteView view(window_);
  Lexer lexer(view, start - from_);
  std::vector<std::size_t> stray, bad_hex;
  lexer.forgive(stray, bad_hex);
  const auto value = lexer.read_value();
  if (!value || !stray.empty() || !value->as_int()) return std::optional<Member>();
  for (std::size_t p = lexer.pos(); p < view.size(); ++p)
    if (!is_space(view[p])) return std::optional<Member>();
  // The value and one space stand for it and the space after it: a run of
  // white space between tokens reads as one space.
  compact_.assign(view.begin() + static_cast<std::ptrdiff_t>(start - from_),
                  view.begin() + static_cast<std::ptrdiff_t>(lexer.pos()));
  compact_.push_back(' ');
  constexpr std::size_t kPiece = std::size_t{1} << 20, kAfter = 256;
  from_ = static_cast<std::size_t>(position());
  window_.clear();
  while (!done()) {
    if (stopped && stopped()) return std::unexpected(cancelled_error());
    VL_TRY(pull(kPiece));
    const auto first = std::find_if(window_.begin(), window_.end(), [](std::uint8_t c) { return !is_space(c); });
    from_ += static_cast<std::size_t>(first - window_.begin());
    window_.erase(window_.begin(), first);
    if (!window_.empty()) break;
  }
  while (window_.size() < kAfter && !done()) {
    VL_TRY(pull(kAfter));
  }
  compact_.insert(compact_.end(), window_.begin(),
                  window_.begin() + static_cast<std::ptrdiff_t>(std::min(kAfter, window_.size())));
  const bool whole = done() && window_.size() <= kAfter;
  Lexer again(ByteView(compact_), 0);
  const auto read = again.read_value();
  bool sure = whole;
  if (!sure && read && again.pos() < compact_.size()) {
    Lexer after(ByteView(compact_), again.pos());
    const Token t = after.next();
    sure = after.pos() < compact_.size() && (t.kind != Tok::integer || (after.next(), after.pos() < compact_.size()));
  }
  // Still not told (more white space between the next two tokens): read
  // with the window from the start.
  if (!sure) return std::optional<Member>();
  return std::optional<Member>(Member{ByteView(compact_), 0, compact_.size()});
}

std::size_t MemberWindow::held() const {
  return sizeof(MemberWindow) + window_.capacity() + compact_.capacity() + (decoder_ ? decoder_->held() : 0) +
         spans_bytes_ + spans_.capacity() * sizeof(Bytes) + tail_.capacity();
}

void DocParser::extract_members(std::uint32_t stream_num, const PdfStream& stream,
                                const std::unordered_set<std::uint32_t>& only) {
  // Decoded only as far as the members taken end, as the lazily read store
  // reads them: a stream padded to 150 MiB past a length it holds is not
  // decoded whole for it.
  auto opened = MemberWindow::open(stream, options_.stream_limit, options_.stopped);
  if (!opened && opened.error().code == ErrorCode::cancelled) stopped_ = true;
  if (!opened || !*opened) {
    damaged_ = true;
    return;
  }
  ++tables_built_;
  MemberWindow& w = **opened;
  struct Count {
    std::uint64_t& into;
    const MemberWindow& w;
    ~Count() { into += w.decoded(); }
  } count{bytes_decoded_, w};
  const auto& items = w.items();
  // In the order the members stand in the data, whatever order the header
  // lists them in, so that the window only moves forward: taken in the
  // header's order, a header listing them backwards read each member from
  // spans, or decoded the stream again from the start for each.
  // A number the header lists more than once, where the entry's index names
  // none of them: the header index of the member taken for it, so that the
  // first in the header's order that reads is the one kept.
  std::unordered_map<std::uint32_t, std::size_t> first_listed;
  for (std::size_t at = 0; at < items.size(); ++at) {
    const std::size_t index = w.item_by_start(at);
    const std::uint32_t num = items[index].second;
    if (!only.count(num)) continue;
    const ObjectRef ref{num, 0};
    const XrefSlot* slot = slots_.find(num);
    // A stream holding the number twice: the member the entry names, as
    // qpdf and poppler take it (the first is taken only where the entry's
    // index names no member of that number).
    const std::uint32_t named = slot ? slot->field3 : 0;
    const bool by_entry = named < items.size() && items[named].second == num;
    auto held = store_.objects.lower_bound(ref);
    if (held != store_.objects.end() && held->first == ref) {
      const auto taken = by_entry ? first_listed.end() : first_listed.find(num);
      if (taken == first_listed.end() || taken->second < index) continue;
    }
    if (!slot || slot->type != 2 || slot->field2 != stream_num) continue;
    if (named != index && by_entry) continue;
    auto member = w.member(index, options_.stopped);
    if (!member) {
      if (member.error().code == ErrorCode::cancelled) stopped_ = true;
      damaged_ = true;
      return;
    }
    // Past the data's end, or listed after one that is: the header's list
    // ends before it.
    if (!*member) continue;
    auto value = read_member(stream_num, stream.data_offset.value_or(0), (*member)->data, (*member)->start,
                             (*member)->end, num);
    if (!value) {
      damaged_ = true;
      continue;
    }
    if (!by_entry) first_listed[num] = index;
    if (auto was = store_.objects.find(ref); was != store_.objects.end()) was->second = std::move(*value);
    else store_.objects.emplace(ref, std::move(*value));
  }
}

void DocParser::extract_object_stream(std::uint32_t stream_num, const PdfStream& stream,
                                      const std::unordered_set<std::uint32_t>* only) {
  if (only) return extract_members(stream_num, stream, *only);
  auto decoded = decode_stream(stream, options_.stream_limit);
  if (!decoded) {
    damaged_ = true;
    return;
  }
  bytes_decoded_ += decoded->size();
  ByteView d = *decoded;
  auto table = member_table(d, stream.dict);
  if (!table) {
    damaged_ = true;
    return;
  }
  const std::vector<std::pair<std::size_t, std::uint32_t>>& items = *table;
  std::vector<std::size_t> starts;
  for (auto& it : items) starts.push_back(it.first);
  std::sort(starts.begin(), starts.end());
  for (std::size_t index = 0; index < items.size(); ++index) {
    const auto [start, num] = items[index];
    if (only && !only->count(num)) continue;
    ObjectRef ref{num, 0};
    auto held = store_.objects.lower_bound(ref);
    const bool present = held != store_.objects.end() && held->first.num == num;
    if (!only) {
      // Scanning: the last definition in the file wins, whether it stands
      // directly in the file or in an object stream; what the
      // cross-reference data placed stays.
      if (taken_from_streams_.count(num)) continue;
      auto direct = scan_offsets_.find(num);
      if (direct != scan_offsets_.end() && (!scan_stream_at_ || direct->second.first > *scan_stream_at_)) continue;
      if (present && !scanned_objects_.count(num)) continue;
    } else {
      if (present && held->first == ref) continue;
      const XrefSlot* slot = slots_.find(num);
      if (!slot || slot->type != 2 || slot->field2 != stream_num) continue;
      // A stream holding the number twice: the member the entry names, as
      // qpdf and poppler take it (the first is taken only where the entry's
      // index names no member of that number).
      const std::uint32_t named = slot->field3;
      if (named != index && named < items.size() && items[named].second == num) continue;
    }
    auto next = std::upper_bound(starts.begin(), starts.end(), start);
    std::size_t end = next == starts.end() ? d.size() : *next;
    auto value = read_member(stream_num, stream.data_offset.value_or(0), d, start, end, num);
    if (!value) {
      damaged_ = true;  // an older definition read by the scan stays
      continue;
    }
    // Used as an object stream where the scan took a member from it.
    if (!only) structure_.insert(stream_num);
    if (!only) {
      while (held != store_.objects.end() && held->first.num == num) held = store_.objects.erase(held);
      taken_from_streams_.insert(num);
    }
    store_.objects.emplace(ref, std::move(*value));
  }
}

void DocParser::load_object_streams(const std::map<std::uint32_t, std::vector<std::uint32_t>>& wanted) {
  for (const auto& [stream_num, members] : wanted) {
    if (stopping()) break;
    const XrefSlot* slot = slots_.find(stream_num);
    const PdfStream* stream = nullptr;
    PdfValue holder;
    // The object stream itself was loaded as an ordinary object.
    for (auto it = store_.objects.lower_bound(ObjectRef{stream_num, 0});
         it != store_.objects.end() && it->first.num == stream_num; ++it) {
      stream = it->second.as_stream();
      if (stream) break;
    }
    // One without /Type /ObjStm whose data was left out is read again whole.
    if (stream && stream->left_out) stream = nullptr;
    if (!stream && slot && slot->type == 1) {
      const std::size_t leave_out = std::exchange(options_.leave_out_data_over, 0);
      const bool whole = std::exchange(read_whole_, true);
      auto object = read_object_at(slot->field2, stream_num);
      options_.leave_out_data_over = leave_out;
      read_whole_ = whole;
      if (object) {
        holder = std::move(object->second);
        stream = holder.as_stream();
      }
    }
    if (!stream) {
      damaged_ = true;
      continue;
    }
    std::unordered_set<std::uint32_t> only(members.begin(), members.end());
    extract_object_stream(stream_num, *stream, &only);
  }
}

std::map<std::uint32_t, std::vector<std::uint32_t>> DocParser::load_top_level() {
  std::vector<std::uint32_t> nums;
  nums.reserve(slots_.size());
  bounds_.clear();
  bool stop = false;
  slots_.for_each([&](std::uint32_t num, const XrefSlot& slot) {
    if (stop || (stop = stopping())) return;
    nums.push_back(num);
    if (slot.type == 1 && slot.field2 < data_.size()) bounds_.push_back(static_cast<std::size_t>(slot.field2));
  });
  if (stop) return {};
  bounds_.sort();
  std::sort(nums.begin(), nums.end());
  std::map<std::uint32_t, std::vector<std::uint32_t>> in_streams;
  for (std::uint32_t num : nums) {
    if (stopping()) break;
    if (only_ && !only_->count(num)) continue;
    const XrefSlot& slot = *slots_.find(num);
    if (slot.type == 2) {
      in_streams[static_cast<std::uint32_t>(slot.field2)].push_back(num);
      continue;
    }
    if (slot.field2 < data_.size()) {
      const std::size_t next = bounds_.first_after(static_cast<std::size_t>(slot.field2));
      unasked_bytes_ += (next == bounds_.size() ? data_.size() : bounds_[next]) - slot.field2;
    }
    auto object = read_object_at(slot.field2, num);
    if (!object) {
      damaged_ = true;
      continue;
    }
    // The generation in the file is what the object is known by.
    store_.objects.emplace_hint(store_.objects.end(), object->first, std::move(object->second));
  }
  return in_streams;
}

void DocParser::add_scanned_objects(bool respect_free) {
  if (!scanned_) note(0, "objects found by scanning the file");
  scan();
  bounds_.assign(scan_starts_.begin(), scan_starts_.end());
  for (auto& [num, at] : scan_offsets_) {
    if (encrypt_ref_ && encrypt_ref_->num == num) continue;
    bool present = false;
    for (auto it = store_.objects.lower_bound(ObjectRef{num, 0});
         it != store_.objects.end() && it->first.num == num; ++it)
      present = true;
    if (present) continue;
    if (respect_free && is_free(num)) continue;  // deleted by a later revision
    auto object = read_object_at(at.first, num);
    if (!object) {
      // Left out, so read as null, as the viewer reads it (qpdf reads on
      // with keys of its own making).
      if (unreadable_.insert(num).second)
        note(at.first, "object " + std::to_string(num) + " unreadable (" + object.error().detail + "); taken as null");
      continue;
    }
    if (decryptor_) decryptor_->decrypt_object(object->first, object->second);
    store_.objects.emplace(object->first, std::move(object->second));
    scanned_objects_.insert(num);
  }
}

void DocParser::extract_scanned_object_streams() {
  // Later in the file is newer: the object streams are taken from the last
  // one back, and a member replaces what the scan found of its number
  // earlier in the file (an update that rewrote an object into a new object
  // stream), never what the cross-reference data placed.
  std::vector<std::tuple<std::uint64_t, std::uint32_t, PdfStream>> object_streams;
  for (auto& [ref, value] : store_.objects)
    if (auto s = value.as_stream(); s && s->dict.name_is("Type", "ObjStm"))
      object_streams.emplace_back(s->data_offset.value_or(0), ref.num, *s);
  std::stable_sort(object_streams.begin(), object_streams.end(),
                   [](const auto& a, const auto& b) { return std::get<0>(a) > std::get<0>(b); });
  for (auto& [at, num, stream] : object_streams) {
    scan_stream_at_ = at;
    extract_object_stream(num, stream, nullptr);
  }
  scan_stream_at_.reset();
}

PdfResult<std::pair<ObjectRef, PdfValue>> DocParser::read_structure_object_at(std::uint64_t offset,
                                                                             std::uint32_t num) {
  const std::size_t leave_out = std::exchange(options_.leave_out_data_over, 0);
  const bool whole = std::exchange(read_whole_, true);
  auto object = read_object_at(offset, num);
  options_.leave_out_data_over = leave_out;
  read_whole_ = whole;
  return object;
}

PdfResult<void> DocParser::read_in(PdfStream& stream) const {
  if (stream.source) {
    stream.data = VL_TRY(stream.read_data());
  } else {
    const std::uint64_t at = stream.data_offset.value_or(data_.size());
    if (at > data_.size() || stream.left_out > data_.size() - at) return pdf_fail("stream data left out could not be read");
    stream.data.assign(data_.begin() + static_cast<std::ptrdiff_t>(at),
                       data_.begin() + static_cast<std::ptrdiff_t>(at + stream.left_out));
  }
  stream.left_out = 0;
  stream.source.reset();
  stream.source_offset = 0;
  return {};
}

PdfResult<void> DocParser::set_up_decryption() {
  if (!trailer_.has("Encrypt")) return {};
  // A copy: the trailer changes below.
  const PdfValue entry = *trailer_.get("Encrypt");
  if (auto r = entry.as_ref()) {
    encrypt_ref_ = *r;
    auto v = store_.find(*r);
    if (const XrefSlot* slot = slots_.find(r->num); !v && slot && slot->type == 1) {
      auto object = read_object_at(slot->field2, r->num);
      if (object) v = &store_.objects.emplace(object->first, std::move(object->second)).first->second;
    }
    if (!v && scanned_) {
      auto at = scan_offsets_.find(r->num);
      if (at != scan_offsets_.end()) {
        auto object = read_object_at(at->second.first, r->num);
        if (object) v = &store_.objects.emplace(object->first, std::move(object->second)).first->second;
      }
    }
  }
  // Every value in the dictionary (/CF, its filters, /Length, /O, /U...) and
  // the trailer's /ID may be references: read through them before anything
  // is decrypted, and keep them direct, so that the decryptor and every
  // writer that keeps the protection use the values the file means.
  // Reading only direct values decrypted an AES file whose /CF was an
  // object as RC4.
  std::optional<PdfDict> dict = encryption_dictionary();
  if (!dict) {
    // An encryption dictionary that is there but does not read as one is
    // damage the file cannot be read past: read as it stands, its pages
    // showed blank and every save wrote its ciphertext as content.
    const XrefSlot* slot = encrypt_ref_ ? slots_.find(encrypt_ref_->num) : nullptr;
    if ((slot && slot->type != 0) || (encrypt_ref_ && scanned_ && scan_offsets_.contains(encrypt_ref_->num)) ||
        (!encrypt_ref_ && !entry.is_null()))
      return pdf_fail(std::string(unreadable_encryption_text));
    // A reference to no object is null, no encryption dictionary: read the
    // file as it stands, as other readers do.
    note(0, "encryption dictionary missing; read as unencrypted");
    encrypt_ref_.reset();
    trailer_.remove("Encrypt");
    return {};
  }
  std::string first_id;
  if (const PdfValue* id_entry = trailer_.get("ID")) {
    PdfValue id = direct_value(*id_entry);
    if (auto ids = id.as_array(); ids && !ids->empty() && (*ids)[0].as_string()) first_id = (*ids)[0].as_string()->bytes;
    if (id_entry->as_ref() || id != *id_entry) trailer_.set("ID", std::move(id));
  }
  decryptor_ = VL_TRY(detail::Decryptor::open(*dict, first_id, options_.password));
  for (auto& [ref, value] : store_.objects) {
    if (encrypt_ref_ && ref == *encrypt_ref_) continue;
    // A cross-reference stream is never encrypted (an object stream is, and
    // is decrypted here before its objects are taken out).
    if (const PdfStream* s = value.as_stream(); s && !structure_.count(ref.num) && !containers_.count(ref.num) &&
                                                is_structure(ref.num, object_offset(ref.num), s->dict))
      continue;
    // Data left out before the file was known to be encrypted (an object
    // read before the trailer that names /Encrypt) is read in first: it is
    // decrypted once read. Decrypting it as it stood threw out of the
    // signature check on a damaged encrypted file.
    if (PdfStream* stream = value.as_stream(); stream && !stream->held()) VL_TRY(read_in(*stream));
    decryptor_->decrypt_object(ref, value);
  }
  store_.encryption = decryptor_->info();
  store_.encryption->encrypt_entry = entry;
  store_.encryption->dictionary = std::move(*dict);
  if (encrypt_ref_) store_.objects.erase(*encrypt_ref_);
  trailer_.remove("Encrypt");
  return {};
}

std::optional<std::pair<std::size_t, std::size_t>> DocParser::next_object_header(std::size_t pos,
                                                                                   std::size_t end) const {
  const ByteView data = data_.subspan(0, std::min(end, data_.size()));
  while (auto found = find_from(data, pos, "obj")) {
    std::size_t at = *found;
    pos = at + 3;
    if (at + 3 < data_.size() && detail::is_regular(data_[at + 3]) && data_[at + 3] != '<' &&
        data_[at + 3] != '[')
      continue;  // "objects" and the like
    // Walk back over "N G ".
    std::size_t p = at;
    auto skip_space_back = [&] {
      std::size_t q = p;
      while (q > 0 && is_space(data_[q - 1])) --q;
      bool moved = q != p;
      p = q;
      return moved;
    };
    auto digits_back = [&] {
      std::size_t q = p;
      while (q > 0 && is_digit(data_[q - 1]) && p - q < 10) --q;
      bool any = q != p;
      p = q;
      return any;
    };
    if (!skip_space_back() || !digits_back()) continue;
    if (!skip_space_back() || !digits_back()) continue;
    if (p > 0 && detail::is_regular(data_[p - 1])) continue;
    // A header behind a '%' on its line is in a comment ("%1 0 obj" after
    // damaged bytes): no reader takes it.
    bool commented = false;
    for (std::size_t q = p; q > 0 && p - q < 256 && data_[q - 1] != '\n' && data_[q - 1] != '\r' && !commented; --q)
      commented = data_[q - 1] == '%';
    if (commented) continue;
    return std::make_pair(p, pos);
  }
  return std::nullopt;
}

void DocParser::scan() {
  if (scanned_) return;
  ensure_all();
  scanned_ = true;
  std::size_t pos = 0;
  while (auto header = next_object_header(pos, data_.size())) {
    if (stopping()) break;
    pos = header->second;
    Lexer lexer(data_, header->first);
    std::uint32_t num;
    std::uint16_t gen;
    if (!detail::read_object_header(lexer, num, gen)) continue;
    auto [held, added] = scan_offsets_.try_emplace(num, header->first, gen);
    if (!added) {
      // The last header of a number is the object, as the viewer's repair
      // takes it; one of another generation before it is gone (qpdf keeps
      // both).
      if (held->second.second != gen)
        note(held->second.first, "object " + std::to_string(num) + " " + std::to_string(held->second.second) +
                                     " replaced by " + std::to_string(num) + " " + std::to_string(gen) + " at " +
                                     std::to_string(header->first));
      held->second = {header->first, gen};
    }
    scan_starts_.push_back(header->first);  // in file order, so sorted
  }
  pos = 0;
  while (auto found = find_from(data_, pos, "trailer")) {
    scan_trailers_.push_back(*found + 7);
    pos = *found + 7;
  }
}

void DocParser::recover_trailer() {
  ensure_all();
  // The last revision's trailer: the trailer dictionary or cross-reference
  // stream dictionary nearest the end of the file that names a catalog, so
  // that a rebuild reads the newest catalog (with the newest form and its
  // signature fields), else any catalog object. Only the last few of each
  // are tried: each attempt may read far into the file.
  //
  // Whatever dictionary read on the way names /Encrypt (the damaged trailer
  // itself, a newer one without /Root) makes the file protected: the
  // trailer taken gets that /Encrypt and its /ID. A stray name after a
  // trailer's "<<" cost the dictionary its /Root, and the catalog taken in
  // its place opened the file as plain, its ciphertext saved as content.
  std::optional<PdfValue> encrypt, id;
  auto look_for_encryption = [&](const PdfDict& dict) {
    const PdfValue* entry = dict.get("Encrypt");
    if (encrypt || !entry || entry->is_null()) return;
    encrypt = *entry;
    if (const PdfValue* i = dict.get("ID")) id = *i;
  };
  if (have_trailer_) look_for_encryption(trailer_);
  auto take = [&](PdfDict dict) {
    trailer_ = std::move(dict);
    have_trailer_ = true;
    if (!encrypt || trailer_.has("Encrypt")) return;
    note(0, "/Encrypt of a trailer without /Root kept");
    trailer_.set("Encrypt", std::move(*encrypt));
    if (id && !trailer_.has("ID")) trailer_.set("ID", std::move(*id));
  };
  auto trailer_at = scan_trailers_.rbegin();
  auto object_at = scan_starts_.rbegin();
  int trailer_attempts = 0, stream_attempts = 0;
  while ((trailer_at != scan_trailers_.rend() && trailer_attempts < 64) ||
         (object_at != scan_starts_.rend() && stream_attempts < 64)) {
    const bool trailer_next = trailer_at != scan_trailers_.rend() && trailer_attempts < 64 &&
                              (object_at == scan_starts_.rend() || stream_attempts >= 64 || *trailer_at > *object_at);
    if (trailer_next) {
      ++trailer_attempts;
      Lexer lexer(data_, *trailer_at++);
      auto dict = lexer.read_value();
      if (!dict || !dict->as_dict()) continue;
      look_for_encryption(*dict->as_dict());
      if (dict->as_dict()->has("Root")) {
        take(std::move(*dict->as_dict()));
        return;
      }
      continue;
    }
    // A cross-reference stream whose data is damaged still has a dictionary.
    Lexer lexer(data_, *object_at++);
    std::uint32_t num;
    std::uint16_t gen;
    if (!detail::read_object_header(lexer, num, gen)) continue;
    auto dict = lexer.read_value();
    if (!dict || !dict->as_dict() || !dict->as_dict()->name_is("Type", "XRef")) continue;
    ++stream_attempts;
    look_for_encryption(*dict->as_dict());
    if (dict->as_dict()->has("Root")) {
      structure_.insert(num);
      take(std::move(*dict->as_dict()));
      return;
    }
  }
  for (auto& [ref, value] : store_.objects) {
    auto d = value.as_dict();
    if (d && d->name_is("Type", "Catalog")) {
      PdfDict dict;
      dict.set("Root", PdfValue(ref));
      take(std::move(dict));
      return;
    }
  }
  // No catalog: the trailer read, if any, stays as it was.
}

bool DocParser::is_structure(std::uint32_t num, std::optional<std::uint64_t> offset, const PdfDict& dict) const {
  if (structure_.count(num)) return true;
  // Named by an entry as the stream holding it: one that cannot list a
  // member is an object of the document, and its members name none.
  if (containers_.count(num) && names_members(dict)) return true;
  if (!offset || section_streams_.empty()) return false;
  // The object at `offset` has been read, so the bytes up to its header
  // are in.
  std::size_t at = static_cast<std::size_t>(std::min<std::uint64_t>(*offset, data_.size()));
  while (at < data_.size() && is_space(data_[at])) ++at;
  return std::find(section_streams_.begin(), section_streams_.end(), at) != section_streams_.end();
}

std::uint64_t DocParser::object_offset(std::uint32_t num) const {
  const XrefSlot* slot = slots_.find(num);
  if (slot && slot->type == 2 && slot->field2 <= UINT32_MAX) slot = slots_.find(static_cast<std::uint32_t>(slot->field2));
  if (slot && slot->type == 1) return slot->field2;
  if (auto s = scan_offsets_.find(num); s != scan_offsets_.end()) return s->second.first;
  return 0;
}

bool DocParser::mend_generation(PdfValue& value, std::string_view where, std::uint64_t at) {
  const ObjectRef* ref = value.as_ref();
  if (!ref || store_.find(*ref)) return false;
  auto it = store_.objects.lower_bound(ObjectRef{ref->num, 0});
  if (it == store_.objects.end() || it->first.num != ref->num) return false;
  auto next = std::next(it);
  if (next != store_.objects.end() && next->first.num == ref->num) return false;  // which one is meant?
  note(at, std::string(where) + " " + std::to_string(ref->num) + " " + std::to_string(ref->gen) + " R names object " +
              std::to_string(it->first.num) + " " + std::to_string(it->first.gen) + "; taken as it");
  value = PdfValue(it->first);
  return true;
}

bool DocParser::catalog_usable() const {
  auto root = trailer_.get("Root");
  const PdfDict* catalog = root ? store_.resolve_dict(*root) : nullptr;
  if (!catalog) return false;
  auto pages = catalog->get("Pages");
  return pages && store_.resolve_dict(*pages);
}

// Page-tree kids written as direct dictionaries become objects of their own,
// so that every page has a reference (other readers count such kids as
// pages). With `mend_kids`, kids naming another generation are taken as the
// object (mend_generation); the result tells whether any kid named one.
bool DocParser::hoist_direct_pages(bool mend_kids) {
  auto root = store_.trailer.get("Root");
  const PdfDict* catalog = root ? store_.resolve_dict(*root) : nullptr;
  const PdfValue* pages = catalog ? catalog->get("Pages") : nullptr;
  if (!pages || !pages->as_ref()) return false;
  std::vector<ObjectRef> pending{*pages->as_ref()};
  std::unordered_set<ObjectRef, ObjectRefHash> seen;
  std::size_t hoisted = 0;
  bool other_generation = false;
  while (!pending.empty() && hoisted < 100000) {
    ObjectRef ref = pending.back();
    pending.pop_back();
    if (!seen.insert(ref).second) continue;
    PdfDict* node = store_.object_dict(ref);
    PdfValue* kids_value = node ? node->get("Kids") : nullptr;
    PdfArray* kids = kids_value ? kids_value->as_array() : nullptr;
    if (!kids) continue;
    for (PdfValue& kid : *kids) {
      if (const ObjectRef* r = kid.as_ref(); r && !store_.find(*r)) {
        const auto held = store_.objects.lower_bound(ObjectRef{r->num, 0});
        other_generation = other_generation || (held != store_.objects.end() && held->first.num == r->num);
        if (mend_kids) mend_generation(kid, "page tree kid", object_offset(ref.num));
      }
      if (auto r = kid.as_ref()) {
        pending.push_back(*r);
      } else if (kid.as_dict() && store_.max_object_number() < 0x7FFFFFFFu) {
        PdfDict page = std::move(*kid.as_dict());
        if (!page.has("Parent")) page.set("Parent", PdfValue(ref));
        ObjectRef added = store_.add(PdfValue(std::move(page)));
        kid = PdfValue(added);
        pending.push_back(added);
        ++hoisted;
        note(object_offset(ref.num), "page written inside its parent made an object");
      }
    }
  }
  return other_generation;
}

PdfResult<ObjectStore> DocParser::run() {
  auto result = parse();
  if (stopped_) return std::unexpected(cancelled_error());
  if (overlapping_) return pdf_fail("stream data overlapping past the size of the file");
  // Bytes without a header that do not read as PDF either.
  if (!result && !header_found_ && result.error().code == ErrorCode::not_pdf_or_damaged)
    return pdf_fail("not a PDF file");
  return result;
}

std::size_t DocParser::space_end_read(std::size_t p) const {
  for (;;) {
    const std::size_t ready = std::min(data_.size(), p + 4096);
    ensure(p, ready);
    while (p < ready && is_space(data_[p])) ++p;
    if (p < ready || p == data_.size()) return p;
  }
}

bool DocParser::names_section_read(std::uint64_t at) const {
  if (at >= data_.size()) return false;
  const std::size_t p = space_end_read(static_cast<std::size_t>(at));
  ensure(p, p + 4096);
  const bool names = names_section(data_, p);
  if (!on_demand()) return names;
  // A header that ran past what was read in is read again with the rest.
  Lexer lexer(data_, p);
  std::uint32_t num;
  std::uint16_t gen;
  detail::read_object_header(lexer, num, gen);
  if (lexer.pos() < p + 4096 || lexer.pos() >= data_.size()) return names;
  ensure_all();
  return names_section(data_, p);
}

PdfResult<bool> DocParser::read_structure() {
  if (data_.empty()) return pdf_fail("empty file");
  entry_budget_ = data_.size() + 65536;
  read_header();
  if (!header_found_ && options_.require_clean_end) return pdf_fail("not a PDF file");

  bool sections_ok = false;
  bool clean_end = false;
  std::size_t notes_before = store_.repairs.size();
  std::optional<std::size_t> last_startxref;
  if (on_demand()) {
    // The tail read in; the file read whole when its last startxref is not
    // there (bytes after it, a file without one).
    const std::size_t tail = data_.size() - std::min(data_.size(), kTailRead);
    ensure(tail, data_.size());
    if (auto sx = find_last(data_.subspan(tail), "startxref")) last_startxref = tail + *sx;
    else ensure_all();
  }
  if (!last_startxref) last_startxref = find_last(data_, "startxref");
  if (auto sx = last_startxref) {
    Lexer lexer(data_, *sx + 9);
    Token t = lexer.next();
    if (t.kind == Tok::integer && t.integer >= 0) {
      std::size_t p = lexer.pos();
      while (p < data_.size() && is_space(data_[p])) ++p;
      if (starts_with(data_, p, "%%EOF")) {
        // Comments (a second "%%EOF" too) are white space here.
        p += 5;
        while (p < data_.size()) {
          if (is_space(data_[p])) {
            ++p;
          } else if (data_[p] == '%') {
            while (p < data_.size() && data_[p] != '\r' && data_[p] != '\n') ++p;
          } else {
            break;
          }
        }
        clean_end = p == data_.size();
      }
      store_.startxref = static_cast<std::uint64_t>(t.integer);
      sections_ok = read_sections(store_.startxref);
      if (!sections_ok) {
        if (auto near = section_near(store_.startxref, *sx, notes_before)) {
          // Only the pointer was wrong: the section itself is read as it
          // stands, so the file still ends with a whole revision.
          ++notes_before;
          store_.repairs.insert(store_.repairs.begin() + static_cast<std::ptrdiff_t>(notes_before - 1),
                                ObjectStore::Repair{*sx, "startxref " + std::to_string(store_.startxref) +
                                                             " names no section; the one at " +
                                                             std::to_string(*near) + " is taken"});
          store_.recovered = true;
          store_.startxref = *near;
          sections_ok = true;
        }
      }
    }
  }
  if (image_failed_) return pdf_fail("the file could no longer be read");
  if (options_.require_clean_end && !clean_end)
    return pdf_fail("the data does not end with a cross-reference section");
  // Anything mended while reading the sections (the header is read before)
  // means the file's last revision is not whole as it stands.
  ends_cleanly_ = clean_end && sections_ok && store_.repairs.size() == notes_before + prev_mended_;
  return sections_ok;
}

void DocParser::reset_sections() {
  slots_.clear();
  structure_.clear();
  containers_.clear();
  last_container_ = std::numeric_limits<std::uint64_t>::max();
  store_.input_containers.clear();
  last_named_container_ = std::numeric_limits<std::uint64_t>::max();
  section_streams_.clear();
  free_.clear();
  free_end_ = 0;
  last_free_ = free_.end();
  entry_budget_ = data_.size() + 65536;
  damaged_ = false;
  have_trailer_ = false;
  trailer_ = PdfDict();
}

std::optional<std::uint64_t> DocParser::section_near(std::uint64_t stated, std::uint64_t keyword,
                                                     std::size_t notes_before) {
  // A startxref a few bytes off (a writer that miscounted its own output,
  // or line ends changed in transit) still names its section: look for a
  // table or a cross-reference stream within a small window of the stated
  // offset, before the whole file is scanned. A section lies before its
  // startxref, and the newest one lies last, so the candidates are tried
  // from the one nearest before the keyword back: in a small file the
  // window may also hold older revisions' sections.
  constexpr std::uint64_t window = 1024;
  if (stated >= data_.size() + window) return std::nullopt;
  ensure_all();
  const std::size_t from = static_cast<std::size_t>(stated > window ? stated - window : 0);
  const std::size_t to = static_cast<std::size_t>(std::min<std::uint64_t>({stated + window, data_.size(), keyword}));
  std::vector<std::size_t> candidates;
  for (std::size_t p = from; p < to; ++p) {
    if (p > 0 && !is_space(data_[p - 1]) && !detail::is_delim(data_[p - 1])) continue;
    if (starts_with(data_, p, "xref") && (p + 4 >= data_.size() || !detail::is_regular(data_[p + 4]))) {
      candidates.push_back(p);
    } else if (is_digit(data_[p])) {
      Lexer lexer(data_, p);
      std::uint32_t num;
      std::uint16_t gen;
      // Only object headers whose dictionary says /XRef are worth reading.
      if (detail::read_object_header(lexer, num, gen)) {
        const std::size_t head = std::min(data_.size() - lexer.pos(), std::size_t{512});
        if (find_from(data_.subspan(0, lexer.pos() + head), lexer.pos(), "/XRef")) candidates.push_back(p);
      }
    }
  }
  std::reverse(candidates.begin(), candidates.end());
  // Only the section that ends the file's last revision is taken: no object
  // may stand between it and the startxref keyword but its own (a stream
  // section). Objects appended after an older section, with a damaged or
  // missing section of their own, are what a scan must find instead.
  std::optional<std::size_t> last_header;
  for (std::size_t pos = from; auto header = next_object_header(pos, static_cast<std::size_t>(keyword));) {
    last_header = header->first;
    pos = header->second;
  }
  if (last_header) std::erase_if(candidates, [&](std::size_t at) { return at < *last_header; });
  auto forget_attempt = [&] {
    reset_sections();
    store_.repairs.resize(std::min(store_.repairs.size(), notes_before));
  };
  // Every other reader rebuilds a file whose startxref names no section,
  // taking the last header of each number. The section found is taken only
  // where that reading agrees with it: no object it places in the file has
  // a later header of its number (an object written again further on but
  // listed nowhere is what the others show).
  auto agrees_with_rebuild = [&] {
    std::unordered_map<std::uint32_t, std::size_t> last;
    for (std::size_t pos = 0; auto header = next_object_header(pos, data_.size());) {
      pos = header->second;
      Lexer lexer(data_, header->first);
      std::uint32_t num;
      std::uint16_t gen;
      if (detail::read_object_header(lexer, num, gen)) last[num] = header->first;
    }
    bool agrees = true;
    slots_.for_each([&](std::uint32_t num, const XrefSlot& slot) {
      if (!agrees || slot.type != 1) return;
      std::size_t p = static_cast<std::size_t>(slot.field2);
      while (p < data_.size() && is_space(data_[p])) ++p;
      if (auto l = last.find(num); l != last.end() && l->second > p) agrees = false;
    });
    return agrees;
  };
  for (std::size_t at : candidates) {
    if (at == stated) continue;  // already tried
    forget_attempt();
    if (read_sections(at) && agrees_with_rebuild()) return at;
  }
  forget_attempt();
  return std::nullopt;
}

PdfResult<XrefIndex> DocParser::index() {
  const bool sections_ok = VL_TRY(read_structure());
  // Anything that would make the parser mend or scan is refused: the index
  // stands only for files that read as their cross-reference data says.
  if (!sections_ok || damaged_ || store_.recovered || !have_trailer_ || !trailer_.has("Root"))
    return pdf_fail("damaged cross-reference data");
  XrefIndex out;
  out.trailer = trailer_;
  out.size = data_.size();
  slots_.for_each([&](std::uint32_t num, const XrefSlot& slot) {
    if (slot.type == 1) {
      out.objects.emplace(num, ObjectLocation{false, slot.field2, slot.field3});
      if (slot.field2 < data_.size()) out.starts.push_back(slot.field2);
    } else if (slot.type == 2) {
      out.objects.emplace(num, ObjectLocation{true, slot.field2, slot.field3});
    }
  });
  std::sort(out.starts.begin(), out.starts.end());
  return out;
}

PdfResult<ObjectStore> DocParser::parse() {
  const bool sections_ok = VL_TRY(read_structure());
  std::map<std::uint32_t, std::vector<std::uint32_t>> in_streams;
  if (sections_ok) {
    in_streams = load_top_level();
  } else {
    note(store_.startxref, "cross-reference data unusable");
    damaged_ = true;
    slots_.clear();
    structure_.clear();
    containers_.clear();
    last_container_ = std::numeric_limits<std::uint64_t>::max();
    store_.input_containers.clear();
    last_named_container_ = std::numeric_limits<std::uint64_t>::max();
    section_streams_.clear();
    free_.clear();
    free_end_ = 0;
    last_free_ = free_.end();
  }
  const bool scanning = damaged_ || !have_trailer_ || !trailer_.has("Root");
  if (scanning && options_.require_clean_end) return pdf_fail("damaged cross-reference data");
  if (scanning) {
    // Fill in what the cross-reference data did not deliver (an object the
    // damaged data lists as free included, as below).
    add_scanned_objects(false);
    if (!have_trailer_ || !trailer_.has("Root")) recover_trailer();
    if (!have_trailer_) {
      // The catalog may sit in an object stream (never in an encrypted
      // file without a trailer: that cannot be read at all).
      extract_scanned_object_streams();
      recover_trailer();
    }
  }
  if (!have_trailer_) return pdf_fail("no trailer found");
  // Object streams are decrypted before their objects are taken out.
  VL_TRY(set_up_decryption());
  load_object_streams(in_streams);
  if (!scanning && damaged_ && options_.require_clean_end) return pdf_fail("damaged object streams");
  // Damaged cross-reference data is not trusted to say an object was
  // deleted either: an object it lists as free that the file holds is
  // taken, as the viewer's repair and poppler's take it (a page image listed
  // free by a broken table was shown and then not saved).
  if (!scanning && damaged_) add_scanned_objects(false);
  if (damaged_ || scanning) extract_scanned_object_streams();
  if (!only_) {
    if (PdfValue* root = trailer_.get("Root")) {
      mend_generation(*root, "/Root", store_.startxref);
      if (PdfDict* catalog = store_.resolve_dict(*root))
        if (PdfValue* pages = catalog->get("Pages"))
          mend_generation(*pages, "/Pages", root->as_ref() ? object_offset(root->as_ref()->num) : 0);
    }
  }
  // Cross-reference data that reads cleanly but lacks the catalog or the
  // page tree (offsets that point at the wrong objects, sections lost to a
  // loop): merge what a scan finds.
  if (!only_ && !catalog_usable()) {
    if (options_.require_clean_end) return pdf_fail("no document catalog");
    if (!scanned_) {
      add_scanned_objects();
      extract_scanned_object_streams();
    }
    // Free entries that hid the catalog were wrong.
    if (!catalog_usable()) {
      add_scanned_objects(false);
      extract_scanned_object_streams();
    }
    // The trailer names the wrong object: take a catalog that has pages.
    if (!catalog_usable()) {
      for (const auto& [ref, value] : store_.objects) {
        auto d = value.as_dict();
        auto pages = d && d->name_is("Type", "Catalog") ? d->get("Pages") : nullptr;
        if (pages && store_.resolve_dict(*pages)) {
          note(0, "document catalog found by scanning");
          trailer_.set("Root", PdfValue(ref));
          break;
        }
      }
    }
  }

  // Cross-reference and object streams are file structure, not content.
  // Object 0 heads the free list and cannot be an object; numbers from 2^31
  // up are dropped too, so that numbering new objects cannot run out.
  for (auto it = store_.objects.begin(); it != store_.objects.end();) {
    const PdfStream* stream = it->second.as_stream();
    if ((stream && is_structure(it->first.num, object_offset(it->first.num), stream->dict)) ||
        it->first.num == 0 || it->first.num > 0x7FFFFFFFu)
      it = store_.objects.erase(it);
    else
      ++it;
  }
  for (const char* key : {"Prev", "XRefStm", "Type", "W", "Index", "Length", "Filter",
                          "DecodeParms", "DL", "F", "FFilter", "FDecodeParms"})
    trailer_.remove(key);
  store_.trailer = std::move(trailer_);
  store_.ends_cleanly = ends_cleanly_ && !scanned_;
  for (const std::uint32_t num : unreadable_) {
    const auto held = store_.objects.lower_bound(ObjectRef{num, 0});
    if (held == store_.objects.end() || held->first.num != num) store_.unreadable.push_back(num);
  }
  std::sort(store_.unreadable.begin(), store_.unreadable.end());
  if (only_) return std::move(store_);
  auto root = store_.trailer.get("Root");
  if (!root || !store_.resolve_dict(*root)) return pdf_fail("no document catalog");
  // A kid naming a generation the file does not hold for its number is a
  // reference to no object, null, as qpdf and poppler read it: taken as the
  // object, `/Kids [8 65535 R 8 0 R ...]` showed page 8 twice and lost the
  // last page to /Count. Only a tree in which that leaves no page at all
  // (every kid named so, a writer's slip: /Kids [5 1 R] for "5 0 obj") is
  // read as the page library reads it without the model, each kid as its
  // object, so that what the window shows is what a save keeps.
  if (hoist_direct_pages(false)) {
    const std::vector<ObjectRef> pages = store_.page_list();
    if (std::none_of(pages.begin(), pages.end(), [&](ObjectRef r) { return store_.object_dict(r); }))
      hoist_direct_pages(true);
  }
  return std::move(store_);
}

}  // namespace detail

using detail::DocParser;
using detail::find_from;
using detail::offset_base;

PdfResult<ObjectStore> parse_document(ByteView bytes, const ParseOptions& options) {
  const std::uint64_t base = offset_base(bytes);
  DocParser parser(bytes.subspan(static_cast<std::size_t>(base)), options);
  auto parsed = parser.run();
  if (parsed) parsed->offset_base = base;
  return parsed;
}

PdfResult<ObjectStore> parse_document_objects(ByteView bytes, const std::unordered_set<std::uint32_t>& only,
                                              const ParseOptions& options) {
  const std::uint64_t base = offset_base(bytes);
  DocParser parser(bytes.subspan(static_cast<std::size_t>(base)), options, &only);
  auto parsed = parser.run();
  if (parsed) parsed->offset_base = base;
  return parsed;
}

PdfResult<XrefIndex> read_xref_index(ByteView bytes, const ParseOptions& options) {
  const std::uint64_t base = offset_base(bytes);
  DocParser parser(bytes.subspan(static_cast<std::size_t>(base)), options);
  auto index = parser.index();
  if (index) index->offset_base = base;
  if (!index && bytes.size() > 0 && index.error().code == ErrorCode::not_pdf_or_damaged &&
      !find_from(bytes, 0, "%PDF-"))
    return pdf_fail("not a PDF file");
  return index;
}

std::uint64_t XrefIndex::read_limit(std::uint64_t offset) const {
  auto next = std::upper_bound(starts.begin(), starts.end(), offset);
  return next == starts.end() ? size : *next;
}

PdfResult<PdfValue> parse_value(ByteView text) {
  Lexer lexer(text);
  auto v = lexer.read_value();
  if (!v) return v;
  lexer.skip_space();
  if (!lexer.at_end()) return pdf_fail("trailing data after value");
  return v;
}

}  // namespace vl::pdf
