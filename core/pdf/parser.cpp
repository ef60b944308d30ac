// Reading a whole file into an ObjectStore: cross-reference tables and
// streams, /Prev chains, hybrid files, object streams, and a scan for
// "N G obj" when the cross-reference data cannot be used.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <limits>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/base/error.hpp"
#include "core/pdf/byte_source.hpp"
#include "core/pdf/decrypt.hpp"
#include "core/pdf/lexer.hpp"
#include "core/pdf/pdf.hpp"

namespace vl::pdf {

using detail::is_digit;
using detail::is_space;
using detail::Lexer;
using detail::Tok;
using detail::Token;

namespace {

constexpr unsigned max_sections = 4096;

// 16 bytes: a million of them in some files.
struct XrefSlot {
  std::uint64_t field2 = 0;  // offset, or object stream number
  std::uint32_t field3 = 0;  // generation, or index in the object stream
  std::uint8_t type = 0;     // 0 free, 1 in file, 2 in object stream
};

// The entries in use, by number: in an array indexed by number while the
// numbers stay dense (most writers number objects 1..n without gaps), in a
// map for numbers past that. A map of every entry, a node each, was 48 MiB
// and a fifth of the time of opening a file of a million objects (its first
// page, 7 pairs: 0.76 x the CPU and 0.82 x the peak, 220 -> 180 MiB).
class SlotTable {
 public:
  const XrefSlot* find(std::uint32_t num) const {
    if (num < dense_.size()) return dense_[num].type != 0 ? &dense_[num] : nullptr;
    auto at = sparse_.find(num);
    return at == sparse_.end() ? nullptr : &at->second;
  }
  bool count(std::uint32_t num) const { return find(num) != nullptr; }
  // Room at once for `coming` entries numbered up to `highest`, where the
  // array would take them: grown entry by entry, the array was copied and
  // cleared again at each step, a tenth of opening a million objects.
  void expect(std::uint32_t highest, std::size_t coming) {
    if (highest >= dense_.size() && highest < 2 * (size_ + coming) + 4096) grow(highest);
  }
  // The first slot given for a number stays; `slot` is in use (type 1 or 2).
  void add(std::uint32_t num, const XrefSlot& slot) {
    if (num >= dense_.size() && num < 2 * size_ + 4096) grow(num);
    if (num < dense_.size()) {
      if (dense_[num].type != 0) return;
      dense_[num] = slot;
    } else if (!sparse_.try_emplace(num, slot).second) {
      return;
    }
    ++size_;
  }
  std::size_t size() const { return size_; }
  void clear() {
    std::vector<XrefSlot>().swap(dense_);
    sparse_.clear();
    size_ = 0;
  }
  // Every entry, the dense numbers in order first.
  template <typename Visit>
  void for_each(Visit&& visit) const {
    for (std::size_t num = 0; num < dense_.size(); ++num)
      if (dense_[num].type != 0) visit(static_cast<std::uint32_t>(num), dense_[num]);
    for (const auto& [num, slot] : sparse_) visit(num, slot);
  }

 private:
  // The array is at most about twice the entries held and 4,096 more, so a
  // number near 2^32 costs a node, not an array of its size.
  void grow(std::uint32_t num) {
    dense_.resize(std::max<std::size_t>(std::size_t{num} + 1, 2 * dense_.size()));
    for (auto it = sparse_.begin(); it != sparse_.end();) {
      if (it->first < dense_.size()) {
        dense_[it->first] = it->second;
        it = sparse_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::vector<XrefSlot> dense_;
  std::unordered_map<std::uint32_t, XrefSlot> sparse_;
  std::size_t size_ = 0;
};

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

class DocParser {
  // The lazy reading of a store uses the parser's own reading of each object.
  friend class ::vl::pdf::LazyObjects;

 public:
  DocParser(ByteView data, const ParseOptions& options,
            const std::unordered_set<std::uint32_t>* only = nullptr)
      : data_(data), options_(options), only_(only) {}

  PdfResult<ObjectStore> run();
  PdfResult<XrefIndex> index();

 private:
  void read_header();
  bool read_sections(std::uint64_t offset);
  std::optional<std::uint64_t> revision_before(std::uint64_t section) const;
  // A section near a startxref that names none; none when no candidate
  // within the window reads. Leaves the sections of the one found read.
  // Notes made by the attempts that failed are dropped (back to
  // `notes_before`).
  std::optional<std::uint64_t> section_near(std::uint64_t stated, std::uint64_t keyword, std::size_t notes_before);
  void reset_sections();
  bool read_table_section(std::size_t offset, PdfDict& trailer);
  bool read_stream_section(std::size_t offset, PdfDict& trailer);
  // Newer sections are read first, so the first entry for a number wins.
  // Returns false when the file cannot hold the entries declared so far.
  bool add_slot(std::uint32_t num, XrefSlot slot);
  bool is_free(std::uint32_t num) const;
  void add_free(std::uint32_t num);
  void note(std::uint64_t offset, std::string what);
  // Whether the caller asked the parse to stop, asked every 4,096 objects
  // (a few milliseconds of reading), or it copied too much overlapping
  // stream data; once true, stays true.
  bool stopping() {
    if (stopped_ || overlapping_) return true;
    if (!options_.stopped || (++stop_polls_ & 4095) != 0) return false;
    return stopped_ = options_.stopped();
  }

  // Reads an indirect object at offset; the header must name `num` when
  // given. Streams get their data.
  PdfResult<std::pair<ObjectRef, PdfValue>> read_object_at(std::uint64_t offset,
                                                            std::optional<std::uint32_t> num);
  std::optional<std::pair<std::size_t, std::size_t>> stream_extent(std::size_t start,
                                                                   const PdfDict& dict,
                                                                   std::size_t limit);
  std::optional<std::int64_t> resolve_length(ObjectRef ref);
  std::optional<std::int64_t> length_in_object_stream(std::uint32_t num, const XrefSlot& slot);
  // A decryptor for the object streams that hold stream lengths, made from
  // the trailer before the objects are decrypted; null when there is none.
  const detail::Decryptor* early_decryptor();
  // The value with every reference in it replaced by what it names (null
  // for a missing object or a stream), to a small depth: the values the
  // decryptor and the writers use may each be references.
  PdfValue direct_value(const PdfValue& value, unsigned depth = 0);
  std::optional<PdfDict> encryption_dictionary();
  // Reads every object stored directly in the file; returns the members of
  // each object stream.
  std::map<std::uint32_t, std::vector<std::uint32_t>> load_top_level();
  void add_scanned_objects(bool respect_free = true);
  void extract_scanned_object_streams();
  PdfResult<void> set_up_decryption();
  // The data of a stream left out, read into the stream.
  PdfResult<void> read_in(PdfStream& stream) const;
  void load_object_streams(const std::map<std::uint32_t, std::vector<std::uint32_t>>& wanted);
  void extract_object_stream(std::uint32_t stream_num, const PdfStream& stream,
                             const std::unordered_set<std::uint32_t>* only);
  // The members an object stream's header lists (at most /N pairs of
  // number and offset, up to the first that does not read), each with where
  // it begins in the decoded data `d`; none when /N or /First is unusable.
  static std::optional<std::vector<std::pair<std::size_t, std::uint32_t>>> member_table(ByteView d,
                                                                                        const PdfDict& dict);
  // Member `num` of object stream `stream_num`, read from [start, end) of
  // its decoded data; what it skipped is noted at `noted_at`, and so is a
  // member that does not read (once).
  std::optional<PdfValue> read_member(std::uint32_t stream_num, std::uint64_t noted_at, ByteView d,
                                      std::size_t start, std::size_t end, std::uint32_t num);
  void scan();
  // The start of the first "N G obj" header whose keyword lies in
  // [pos, end), with where to search on; none when there is none.
  std::optional<std::pair<std::size_t, std::size_t>> next_object_header(std::size_t pos, std::size_t end) const;
  void recover_trailer();
  bool catalog_usable() const;
  void hoist_direct_pages();
  // A reference to the page tree (/Root, /Pages, a kid) whose generation
  // names no object, where the file holds that number under one other
  // generation, is taken as that object, as the viewer takes it (a common
  // writer slip: /Kids [5 1 R] for "5 0 obj"). Noted at `at`, the place of
  // the object (or section) that holds the reference.
  bool mend_generation(PdfValue& value, std::string_view where, std::uint64_t at);
  // Where the object of that number stands in the file (its object stream's
  // place for a member), as the cross-reference data or the scan found it;
  // 0 when neither knows it.
  std::uint64_t object_offset(std::uint32_t num) const;
  PdfResult<ObjectStore> parse();
  // The header, the end of the data and the cross-reference sections: what
  // every parse starts with. False when the parse cannot go on.
  PdfResult<bool> read_structure();

  ByteView data_;
  ParseOptions options_;
  // Data left out of options_.image is read in (an object stream read as
  // one).
  bool read_whole_ = false;
  // Where a position of data_ lies in options_.image's view.
  std::uint64_t image_offset(std::size_t at) const {
    return static_cast<std::uint64_t>(data_.data() - options_.image->view().data()) + at;
  }
  // Only these objects are read (and the object streams holding them).
  const std::unordered_set<std::uint32_t>* only_ = nullptr;
  ObjectStore store_;
  SlotTable slots_;
  // Free entries as runs [first, end); a run of frees costs one node, so a
  // section declaring billions of free numbers stays small.
  std::map<std::uint32_t, std::uint64_t> free_;
  std::map<std::uint32_t, std::uint64_t>::iterator last_free_ = free_.end();
  // Entries that name an object cost one each. An object needs at least a
  // byte of the file, so a section declaring more than the file can hold is
  // damaged (a 65 KB file once declared 2^31 entries).
  std::size_t entry_budget_ = 0;
  // Stream data copied that runs past the next known object start, in
  // total. A whole parse fails once this passes the file's size and 64 MiB
  // (2,000 streams whose Lengths all end before one "endstream" would each
  // copy the rest of the file); it never shortens a stream, so that a
  // stream read lazily, in whatever order, reads as the whole parse reads
  // it.
  static constexpr std::size_t most_copied_past_bounds = 64u << 20;
  std::size_t copied_past_bounds_ = 0;
  bool overlapping_ = false;
  bool header_found_ = false;
  PdfDict trailer_;
  bool have_trailer_ = false;
  bool damaged_ = false;
  bool scanned_ = false;
  bool stopped_ = false;
  std::uint32_t stop_polls_ = 0;
  bool ends_cleanly_ = false;
  // /Prev entries mended by taking the revision before (read_sections).
  std::size_t prev_mended_ = 0;
  // Objects the scan read directly from the file, and those it took from
  // object streams; the file position of the object stream being taken.
  std::unordered_set<std::uint32_t> scanned_objects_;
  std::unordered_set<std::uint32_t> taken_from_streams_;
  std::unordered_set<std::uint32_t> unreadable_;  // noted as such by the scan
  std::optional<std::uint64_t> scan_stream_at_;
  // Scan results: object number to (offset, generation) of the last
  // occurrence; trailers in file order.
  std::unordered_map<std::uint32_t, std::pair<std::size_t, std::uint16_t>> scan_offsets_;
  std::vector<std::size_t> scan_trailers_;
  std::vector<std::size_t> scan_starts_;
  std::unordered_set<std::uint32_t> resolving_lengths_;
  std::unordered_set<std::uint32_t> resolving_values_;
  // Object streams decoded for the lengths they hold: the data, where the
  // objects begin, and each member's number and offset.
  struct LengthStream {
    Bytes data;
    std::size_t first = 0;
    std::vector<std::pair<std::int64_t, std::size_t>> members;
  };
  std::unordered_map<std::uint32_t, LengthStream> length_streams_;
  bool reading_length_stream_ = false;
  std::optional<detail::Decryptor> early_decryptor_;
  bool early_decryptor_tried_ = false;
  std::vector<std::size_t> bounds_;  // sorted offsets of the objects being read
  std::vector<std::size_t> endstream_at_;
  bool endstream_listed_ = false;
  std::optional<detail::Decryptor> decryptor_;
  std::optional<ObjectRef> encrypt_ref_;
  // Stream data the image left in the file stays there once the file is
  // known to be encrypted, decrypted as it is read (detail::DecryptedSource):
  // for objects a lazy store reads after open.
  bool decrypt_as_read_ = false;
};

void DocParser::read_header() {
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
  while (start < data_.size() && (data_[start] == ' ' || data_[start] == '\t')) ++start;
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
    // (Where the image left out some of these bytes, the object is read
    // again with them read in: read_direct and parse_sparse_image.)
    const std::size_t p = Lexer(data_, end).space_end(end);
    if (starts_with(data_, p, "endstream")) {
      // "endstream" running into other bytes ("endstream\xff\xffobj"):
      // the data is still what Length says, as the viewer reads it; qpdf
      // takes the keyword as missing and reads on to "endobj".
      if (p + 9 < data_.size() && detail::is_regular(data_[p + 9]))
        note(p, "endstream runs into other bytes; data taken by Length");
      return std::make_pair(start, end);
    }
  }
  // Length missing or wrong: the data runs to "endstream", less one end of
  // line, where that comes before the next object. The keyword's places are
  // listed once, so that many broken streams do not make the search
  // quadratic.
  if (!endstream_listed_) {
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
  const XrefSlot* slot = slots_.find(ref.num);
  if (slot && slot->type == 2) return length_in_object_stream(ref.num, *slot);
  std::optional<std::size_t> offset;
  if (slot && slot->type == 1) offset = slot->field2;
  else if (scanned_) {
    auto s = scan_offsets_.find(ref.num);
    if (s != scan_offsets_.end()) offset = s->second.first;
  }
  if (!offset || *offset >= data_.size()) return std::nullopt;
  if (!resolving_lengths_.insert(ref.num).second) return std::nullopt;
  Lexer lexer(data_, *offset);
  std::uint32_t num;
  std::uint16_t gen;
  std::optional<std::int64_t> result;
  if (detail::read_object_header(lexer, num, gen) && num == ref.num) {
    Token t = lexer.next();
    if (t.kind == Tok::integer) result = t.integer;
  }
  resolving_lengths_.erase(ref.num);
  return result;
}

std::optional<std::int64_t> DocParser::length_in_object_stream(std::uint32_t num, const XrefSlot& slot) {
  if (reading_length_stream_ || slot.field2 > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  const auto stream_num = static_cast<std::uint32_t>(slot.field2);
  auto held = length_streams_.find(stream_num);
  if (held == length_streams_.end()) {
    // Decoded once for every length it holds; an unreadable one is
    // remembered as empty.
    LengthStream entry;
    const XrefSlot* at = slots_.find(stream_num);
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
      if (object && object->second.as_stream() && object->second.as_stream()->dict.name_is("Type", "ObjStm")) {
        if (const detail::Decryptor* crypt = early_decryptor()) crypt->decrypt_object(object->first, object->second);
        else if (trailer_.has("Encrypt")) object = pdf_fail("object stream not decrypted");
      } else {
        object = pdf_fail("no object stream");
      }
      if (object) {
        const PdfStream& stream = *object->second.as_stream();
        auto decoded = decode_stream(stream, options_.stream_limit);
        auto n = stream.dict.get_int("N");
        auto first = stream.dict.get_int("First");
        if (decoded && n && first && *n >= 0 && *first >= 0 && static_cast<std::uint64_t>(*first) <= decoded->size()) {
          entry.data = std::move(*decoded);
          entry.first = static_cast<std::size_t>(*first);
          Lexer header(ByteView(entry.data).first(entry.first));
          for (std::int64_t i = 0; i < *n; ++i) {
            Token member = header.next();
            Token off = header.next();
            if (member.kind != Tok::integer || off.kind != Tok::integer || member.integer < 0 || off.integer < 0 ||
                static_cast<std::uint64_t>(off.integer) >= entry.data.size() - entry.first)
              break;
            entry.members.emplace_back(member.integer, static_cast<std::size_t>(off.integer));
          }
        }
      }
    }
    held = length_streams_.emplace(stream_num, std::move(entry)).first;
  }
  const LengthStream& ls = held->second;
  // The entry's index, where it names this object; else the member of that
  // number.
  std::optional<std::size_t> offset;
  if (slot.field3 < ls.members.size() && ls.members[slot.field3].first == num) offset = ls.members[slot.field3].second;
  for (std::size_t i = 0; !offset && i < ls.members.size(); ++i)
    if (ls.members[i].first == num) offset = ls.members[i].second;
  if (!offset) return std::nullopt;
  Lexer lexer(ByteView(ls.data), ls.first + *offset);
  Token t = lexer.next();
  if (t.kind != Tok::integer) return std::nullopt;
  return t.integer;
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
      const XrefSlot* slot = slots_.find(ref->num);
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
  // An object's text ends where the next known object begins; without this
  // bound, many unterminated objects would each be read to the end of file.
  std::size_t limit = data_.size();
  auto next = std::upper_bound(bounds_.begin(), bounds_.end(), static_cast<std::size_t>(offset));
  if (next != bounds_.end()) limit = *next;
  Lexer lexer(data_.subspan(0, limit), static_cast<std::size_t>(offset));
  std::vector<std::size_t> stray, bad_hex;
  std::uint32_t num;
  std::uint16_t gen;
  PdfResult<PdfValue> read;
  Token t;
  bool header = false;
  for (;;) {
    lexer.seek(static_cast<std::size_t>(offset));
    stray.clear();
    bad_hex.clear();
    lexer.stray_tokens = &stray;
    lexer.bad_hex_digits = &bad_hex;
    header = detail::read_object_header(lexer, num, gen);
    if (header) read = lexer.read_value();
    if (header && read) t = lexer.next();
    // An object that runs into bytes the image left out between objects (a
    // string holding "endobj", an object without it) is read again with
    // them read in.
    if (!options_.image) break;
    const std::uint64_t from = image_offset(static_cast<std::size_t>(offset)), to = image_offset(lexer.pos());
    if (!options_.image->leaves_out(from, to)) break;
    if (!options_.image->restore(from, to)) return pdf_fail("the file could no longer be read");
  }
  if (!header) return pdf_fail("no object header");
  if (expected && num != *expected) return pdf_fail("object number does not match");
  auto value = VL_TRY(std::move(read));
  for (std::size_t at : stray) note(at, "token that cannot stand there read past");
  for (std::size_t at : bad_hex) note(at, "byte that is no hexadecimal digit skipped in a string");
  if (t.kind == Tok::keyword && t.text == "stream") {
    auto dict = value.as_dict();
    if (!dict) return pdf_fail("stream without a dictionary");
    auto extent = stream_extent(lexer.pos(), *dict, limit);
    if (!extent) return pdf_fail("stream data without end");
    PdfStream stream;
    stream.dict = std::move(*dict);
    const std::size_t length = extent->second - extent->first;
    const bool structure = stream.dict.name_is("Type", "XRef") || stream.dict.name_is("Type", "ObjStm");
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
    return std::make_pair(ObjectRef{num, gen}, PdfValue(std::move(stream)));
  }
  // "endobj" is expected here, but its absence is tolerated; a value the
  // end of the file cuts off ("34 0 obj 4" and nothing after) may be a
  // reference cut short, which the viewer and qpdf read as null: named.
  if (t.kind == Tok::eof && limit == data_.size())
    note(offset, "object " + std::to_string(num) + " runs to the end of the file");
  return std::make_pair(ObjectRef{num, gen}, std::move(value));
}

bool DocParser::read_table_section(std::size_t offset, PdfDict& trailer) {
  Lexer lexer(data_, offset);
  Token t = lexer.next();
  if (t.kind != Tok::keyword || t.text != "xref") return false;
  std::vector<std::pair<std::uint32_t, XrefSlot>> entries;
  for (;;) {
    Token first = lexer.next();
    if (first.kind == Tok::keyword && first.text == "trailer") break;
    Token count = lexer.next();
    if (first.kind != Tok::integer || count.kind != Tok::integer || first.integer < 0 ||
        count.integer < 0 || first.integer > std::numeric_limits<std::uint32_t>::max() ||
        count.integer > static_cast<std::int64_t>(data_.size()))
      return false;
    // Room for the subsection's entries that the bytes left can hold, at 20
    // bytes an entry: grown by doubling alone, a table of a million entries
    // copied 24 MiB more and took a tenth of the open. A count larger than
    // the file holds reserves no more than the bytes left allow; many small
    // subsections still grow the room geometrically.
    const std::size_t wanted =
        entries.size() +
        std::min<std::size_t>(static_cast<std::size_t>(count.integer), (data_.size() - lexer.pos()) / 20);
    if (wanted > entries.capacity()) entries.reserve(std::max(wanted, 2 * entries.capacity()));
    for (std::int64_t i = 0; i < count.integer; ++i) {
      // A table of a million entries takes about a second to read.
      if (stopping()) return false;
      Token off = lexer.next();
      Token gen = lexer.next();
      Token kind = lexer.next();
      if (off.kind != Tok::integer || gen.kind != Tok::integer || kind.kind != Tok::keyword ||
          (kind.text != "n" && kind.text != "f"))
        return false;
      std::int64_t n = first.integer + i;
      if (n > std::numeric_limits<std::uint32_t>::max()) return false;
      XrefSlot slot;
      if (kind.text == "n") {
        // An in-use entry must point into the file (some writers put 0 for
        // every offset); such entries are found again by the scan.
        if (off.integer <= 0 || static_cast<std::uint64_t>(off.integer) >= data_.size() ||
            gen.integer < 0 || gen.integer > 65535) {
          damaged_ = true;
          continue;
        }
        slot.type = 1;
        slot.field2 = static_cast<std::uint64_t>(off.integer);
        slot.field3 = static_cast<std::uint32_t>(gen.integer);
      }
      entries.emplace_back(static_cast<std::uint32_t>(n), slot);
    }
  }
  std::vector<std::size_t> bad_hex;
  lexer.bad_hex_digits = &bad_hex;
  auto dict = lexer.read_value();
  if (!dict || !dict->as_dict()) return false;
  for (std::size_t at : bad_hex) note(at, "byte that is no hexadecimal digit skipped in a string");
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
  auto object = read_object_at(offset, std::nullopt);
  if (!object) return false;
  auto stream = object->second.as_stream();
  if (!stream || !stream->dict.name_is("Type", "XRef")) return false;
  auto decoded = decode_stream(*stream, options_.stream_limit);
  if (!decoded) return false;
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
  const Bytes& d = *decoded;
  std::size_t pos = 0;
  auto field = [&](std::size_t width, std::uint64_t fallback) {
    if (width == 0) return fallback;
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < width; ++k) v = (v << 8) | d[pos++];
    return v;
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
        std::uint64_t type = widths[0] == 0 ? 1 : 0;
        for (std::size_t k = 0; k < widths[0]; ++k) type = (type << 8) | d[at + k];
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
      std::uint64_t type = field(widths[0], 1);
      std::uint64_t f2 = field(widths[1], 0);
      std::uint64_t f3 = field(widths[2], 0);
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
  trailer = stream->dict;
  return true;
over:
  note(offset, "cross-reference stream declares more objects than the file holds");
  damaged_ = true;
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
  if (slot.type == 3 || is_free(num)) return true;  // type 3: counted, not kept
  slots_.add(num, slot);
  return true;
}

bool DocParser::is_free(std::uint32_t num) const {
  auto it = free_.upper_bound(num);
  if (it == free_.begin()) return false;
  --it;
  return num < it->second;
}

void DocParser::add_free(std::uint32_t num) {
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
    if (named_by && at < data_.size() && !seen.count(at) && !names_section(data_, at)) {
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
    std::size_t p = static_cast<std::size_t>(at);
    while (p < data_.size() && is_space(data_[p])) ++p;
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
  auto n = dict.get_int("N");
  auto first = dict.get_int("First");
  if (!n || !first || *n < 0 || *first < 0 || static_cast<std::uint64_t>(*first) > d.size()) return std::nullopt;
  Lexer header(d.subspan(0, static_cast<std::size_t>(*first)));
  std::vector<std::pair<std::size_t, std::uint32_t>> items;  // offset, number
  for (std::int64_t i = 0; i < *n; ++i) {
    Token num = header.next();
    Token off = header.next();
    if (num.kind != Tok::integer || off.kind != Tok::integer || num.integer < 0 ||
        num.integer > std::numeric_limits<std::uint32_t>::max() || off.integer < 0 ||
        static_cast<std::uint64_t>(off.integer) > d.size() - static_cast<std::size_t>(*first))
      break;
    items.emplace_back(static_cast<std::size_t>(*first + off.integer),
                       static_cast<std::uint32_t>(num.integer));
  }
  return items;
}

std::optional<PdfValue> DocParser::read_member(std::uint32_t stream_num, std::uint64_t noted_at, ByteView d,
                                               std::size_t start, std::size_t end, std::uint32_t num) {
  Lexer lexer(d.subspan(0, end), start);
  std::vector<std::size_t> stray, bad_hex;
  lexer.stray_tokens = &stray;
  lexer.bad_hex_digits = &bad_hex;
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

void DocParser::extract_object_stream(std::uint32_t stream_num, const PdfStream& stream,
                                      const std::unordered_set<std::uint32_t>* only) {
  auto decoded = decode_stream(stream, options_.stream_limit);
  if (!decoded) {
    damaged_ = true;
    return;
  }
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
  std::sort(bounds_.begin(), bounds_.end());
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
  bounds_ = scan_starts_;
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
    // Nothing to decrypt with: read the file as it stands, as other readers
    // do.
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
  // The last revision's trailer: the trailer dictionary or cross-reference
  // stream dictionary nearest the end of the file that names a catalog, so
  // that a rebuild reads the newest catalog (with the newest form and its
  // signature fields), else any catalog object. Only the last few of each
  // are tried: each attempt may read far into the file.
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
      if (dict && dict->as_dict() && dict->as_dict()->has("Root")) {
        trailer_ = std::move(*dict->as_dict());
        have_trailer_ = true;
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
    if (dict->as_dict()->has("Root")) {
      trailer_ = std::move(*dict->as_dict());
      have_trailer_ = true;
      return;
    }
  }
  for (auto& [ref, value] : store_.objects) {
    auto d = value.as_dict();
    if (d && d->name_is("Type", "Catalog")) {
      trailer_ = PdfDict();
      trailer_.set("Root", PdfValue(ref));
      have_trailer_ = true;
      return;
    }
  }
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
// pages).
void DocParser::hoist_direct_pages() {
  auto root = store_.trailer.get("Root");
  const PdfDict* catalog = root ? store_.resolve_dict(*root) : nullptr;
  const PdfValue* pages = catalog ? catalog->get("Pages") : nullptr;
  if (!pages || !pages->as_ref()) return;
  std::vector<ObjectRef> pending{*pages->as_ref()};
  std::unordered_set<ObjectRef, ObjectRefHash> seen;
  std::size_t hoisted = 0;
  while (!pending.empty() && hoisted < 100000) {
    ObjectRef ref = pending.back();
    pending.pop_back();
    if (!seen.insert(ref).second) continue;
    PdfDict* node = store_.object_dict(ref);
    PdfValue* kids_value = node ? node->get("Kids") : nullptr;
    PdfArray* kids = kids_value ? kids_value->as_array() : nullptr;
    if (!kids) continue;
    for (PdfValue& kid : *kids) {
      mend_generation(kid, "page tree kid", object_offset(ref.num));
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

PdfResult<bool> DocParser::read_structure() {
  if (data_.empty()) return pdf_fail("empty file");
  entry_budget_ = data_.size() + 65536;
  read_header();
  if (!header_found_ && options_.require_clean_end) return pdf_fail("not a PDF file");

  bool sections_ok = false;
  bool clean_end = false;
  std::size_t notes_before = store_.repairs.size();
  if (auto sx = find_last(data_, "startxref")) {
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
  if (options_.require_clean_end && !clean_end)
    return pdf_fail("the data does not end with a cross-reference section");
  // Anything mended while reading the sections (the header is read before)
  // means the file's last revision is not whole as it stands.
  ends_cleanly_ = clean_end && sections_ok && store_.repairs.size() == notes_before + prev_mended_;
  return sections_ok;
}

void DocParser::reset_sections() {
  slots_.clear();
  free_.clear();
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
    free_.clear();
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
    auto s = it->second.as_stream();
    if ((s && (s->dict.name_is("Type", "XRef") || s->dict.name_is("Type", "ObjStm"))) ||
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
  hoist_direct_pages();
  return std::move(store_);
}

}  // namespace

namespace {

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

}  // namespace

// ---------------------------------------------------------------- lazy reading

// The objects of a file whose cross-reference data reads as it stands, each
// read the first time it is asked for, by the parser that read the
// structure (held, with its state, under the lock). A slot per object the
// data lists holds an atomic pointer to the object once read, so that a
// lookup of an object already read takes no lock: the page library asks
// for objects from several workers, and a lock per lookup showed on the
// first page of a 20,000-page file.
class LazyObjects {
 public:
  using Entry = ObjectTable::value_type;
  struct Slot {
    std::uint32_t num = 0;
    std::uint16_t gen = 0;  // the header's, or 0 in an object stream
    bool in_stream = false;
    // The offset; for a member of an object stream, the stream's number
    // and above it the member's place there (stream_of, index_of), in one
    // field: a slot a listed object, a million of them in some files.
    std::uint64_t where = 0;
    // Null until read; missing() for an object that does not read (or is
    // file structure: a cross-reference or object stream).
    mutable std::atomic<const Entry*> entry{nullptr};
  };

  // A store reading `image` lazily; none where the whole parse must decide
  // (cross-reference data to mend, a header that does not name its object
  // where the data says, a catalog or page tree the parse would have to
  // mend or hoist), and the error where the whole parse would fail the same
  // way (a wrong password, cancelled).
  static PdfResult<std::optional<ObjectStore>> open(std::shared_ptr<SparseImage> image, ParseOptions options);

  std::size_t size() const { return count_; }
  // The first slot numbered `num` or higher.
  std::size_t slot_of(std::uint32_t num) const {
    // Numbers are distinct and at least 1, so object `num` stands at slot
    // num - 1 or before; at it exactly where the numbers run without gaps,
    // as in most files.
    if (num != 0 && count_ != 0) {
      const std::size_t guess = std::min<std::size_t>(num - 1, count_ - 1);
      if (slots_[guess].num == num) return guess;
    }
    const Slot* begin = slots_.get();
    const Slot* at = std::lower_bound(begin, begin + count_, num,
                                      [](const Slot& s, std::uint32_t n) { return s.num < n; });
    return static_cast<std::size_t>(at - begin);
  }
  const Slot& slot(std::size_t i) const { return slots_[i]; }
  // The object of slot `i`, read now where it was not; null when missing.
  const Entry* entry(std::size_t i) const {
    const Entry* e = slots_[i].entry.load(std::memory_order_acquire);
    if (!e) e = read(i);
    return e == missing() ? nullptr : e;
  }
  bool known_missing(std::size_t i) const { return slots_[i].entry.load(std::memory_order_acquire) == missing(); }
  // Whether slot `i` is an object of the document, judged by its
  // dictionary alone (a cross-reference or object stream is not): the
  // highest number is asked at open, and reading the object there read a
  // whole image of an encrypted file to decrypt it.
  bool is_object(std::size_t i) const {
    if (const Entry* e = slots_[i].entry.load(std::memory_order_acquire)) return e != missing();
    if (slots_[i].in_stream) return true;
    std::lock_guard lock(mutex_);
    const DocParser& p = *parser_;
    const std::size_t limit = limit_of(slots_[i].where);
    work_.bytes_lexed += limit - std::min<std::size_t>(limit, slots_[i].where);
    Lexer lexer(p.data_.subspan(0, limit), static_cast<std::size_t>(slots_[i].where));
    std::uint32_t num;
    std::uint16_t gen;
    if (!detail::read_object_header(lexer, num, gen)) return false;
    auto value = lexer.read_value();
    const PdfDict* dict = value ? value->as_dict() : nullptr;
    return !dict || !(dict->name_is("Type", "XRef") || dict->name_is("Type", "ObjStm"));
  }
  // The keys of the page tree. A glance at an object keeps where their
  // values begin (a few bytes an object), so that the next glance at it
  // reads those values alone: the page list and then the page sizes each
  // lexing every page dictionary whole was most of opening a 20,000-page
  // file.
  static constexpr std::string_view kTreeKeys[] = {"Type",     "Kids",    "Count",  "Parent",
                                                    "MediaBox", "CropBox", "Rotate", "UserUnit"};
  static constexpr std::uint32_t kNoValue = std::numeric_limits<std::uint32_t>::max();
  static constexpr std::size_t kNoStart = std::numeric_limits<std::size_t>::max();
  using TreeStarts = std::array<std::uint32_t, std::size(kTreeKeys)>;

  // The page list found at open, for the trailer's /Root then.
  PdfValue pages_root_;
  std::vector<ObjectRef> pages_;

  // ObjectTable::glance for slot `i`, whose number the caller matched.
  ObjectTable::Glance glance(std::size_t i, ObjectRef ref, std::span<const std::string_view> keys) const;
  // ObjectTable::glance_values for slot `i`: read straight into `values`
  // where the object was glanced at before for page-tree keys alone.
  ObjectTable::Glance::State glance_values(std::size_t i, ObjectRef ref, std::span<const std::string_view> keys,
                                           std::span<std::optional<PdfValue>> values) const;
  bool holds(std::size_t i) const {
    const Entry* e = slots_[i].entry.load(std::memory_order_acquire);
    return e && e != missing();
  }
  std::vector<std::pair<std::uint64_t, std::string>> notes() const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::uint64_t, std::string>> out;
    for (const ObjectStore::Repair& r : parser_->store_.repairs) out.emplace_back(r.offset, r.what);
    return out;
  }

 private:
  static const Entry* missing() {
    static const Entry none{ObjectRef{}, PdfValue()};
    return &none;
  }
  const Entry* read(std::size_t i) const;
  void read_direct(std::size_t i) const;
  void read_member(std::size_t i) const;

  // An object stream, read the first time one of its members is asked
  // for. Its header says where each member begins; a member is read alone
  // from there when asked, never the whole stream's members at once (5,000
  // pages in object streams built 100,000 values, 130 MiB, before page 1).
  // A stream that does not read is remembered as such: its members are
  // missing without another try (a 1 MiB array named as the stream of 2,000
  // kids was read again per kid, for minutes).
  struct Container {
    bool failed = false;
    bool header_read = false;
    std::uint64_t noted_at = 0;  // where notes about its members go
    // (start in the decoded data, number) per member, in header order, and
    // the starts sorted: a member ends where the next one begins.
    std::vector<std::pair<std::size_t, std::uint32_t>> items;
    std::vector<std::size_t> starts;
    // Each number's first place among the items, made when an entry's
    // index first names no member of its number: a search of all items for
    // each such entry is quadratic in a stream of a million members.
    std::unordered_map<std::uint32_t, std::size_t> first_of;
    // The decoded data while it is kept (kept_ bounds what all hold), and
    // its place in the order of use.
    std::optional<Bytes> data;
    std::list<std::uint32_t>::iterator used;
  };
  // The decoded object streams kept at once; a stream is decoded again
  // when one of its members is asked for after it was given up. 5,000
  // pages of 18 annotations written by qpdf stand in 951 streams, 14.4 MiB
  // decoded: kept all, the first page took 63 MiB at its peak and 2.0 x
  // mutool's CPU (fresh pages for every stream); at 2 MiB, 45 MiB and
  // 1.4 x, each stream decoded twice (for the page list, then the sizes).
  static constexpr std::size_t kKeptDecoded = std::size_t{2} << 20;
  // Streams are given up only while all decoding stays within this many
  // times the data of the streams met, each counted once: members read in
  // an order that goes back and forth between streams larger than what is
  // kept (a save reading every object of two such streams, their numbers
  // interleaved) would otherwise decode a stream per member.
  static constexpr std::uint64_t kDecodedAgain = 4;
  // Object stream `stream_num` with its data decoded; failed when it does
  // not read. Under the lock.
  Container& container(std::uint32_t stream_num) const;
  // Where slot `i`'s member lies in its stream's decoded data; none when
  // the header lists it nowhere (past /N, say).
  static std::optional<std::pair<std::size_t, std::size_t>> member_extent(Container& c, const Slot& s);
  static constexpr std::uint64_t kNowhere = std::numeric_limits<std::uint64_t>::max();
  static std::uint32_t stream_of(const Slot& s) { return static_cast<std::uint32_t>(s.where); }
  static std::uint32_t index_of(const Slot& s) { return static_cast<std::uint32_t>(s.where >> 32); }
  // ObjectTable::glance for a member of an object stream.
  ObjectTable::Glance glance_member(std::size_t i, ObjectRef ref, std::span<const std::string_view> keys) const;
  void hold(std::size_t i, ObjectRef ref, PdfValue value) const {
    values_.emplace_back(ref, std::move(value));
    slots_[i].entry.store(&values_.back(), std::memory_order_release);
  }
  void drop(std::size_t i) const { slots_[i].entry.store(missing(), std::memory_order_release); }
  // Where the parser stops reading an object at `offset`. Objects are
  // mostly asked for in the order they stand in the file (the headers at
  // open, then the pages), so the bound after the one found last is tried
  // before a search. Called at open or under the lock.
  std::size_t limit_of(std::uint64_t offset) const {
    const std::vector<std::size_t>& b = parser_->bounds_;
    const std::size_t at = static_cast<std::size_t>(offset);
    std::size_t next = next_bound_;
    if (!(next < b.size() && at < b[next] && (next == 0 || b[next - 1] <= at)))
      next = static_cast<std::size_t>(std::upper_bound(b.begin(), b.end(), at) - b.begin());
    next_bound_ = next + 1;
    return next == b.size() ? parser_->data_.size() : b[next];
  }

  std::shared_ptr<SparseImage> image_;
  std::uint64_t base_ = 0;
  std::unique_ptr<Slot[]> slots_;
  std::size_t count_ = 0;
  mutable std::mutex mutex_;
  // Guarded by mutex_: the parser and its state, the objects read (a deque,
  // so that what was handed out stays where it is), the object streams
  // met and the bytes of decoded data they keep.
  std::unique_ptr<DocParser> parser_;
  mutable std::deque<Entry> values_;
  mutable std::unordered_map<std::uint32_t, Container> containers_;
  mutable std::size_t kept_ = 0;
  // The data of every stream met, once each; and all decoded so far.
  mutable std::uint64_t met_ = 0;
  mutable std::uint64_t decoded_ = 0;
  // The streams keeping their data, used longest ago first: a search for
  // the oldest among all streams met made 10,000 streams take 13 s.
  mutable std::list<std::uint32_t> by_use_;
  mutable ObjectTable::Work work_;

 public:
  ObjectTable::Work work() const {
    std::lock_guard lock(mutex_);
    return work_;
  }

 private:
  // The bound limit_of tries first.
  mutable std::size_t next_bound_ = 0;
  // Where the page-tree keys' values of each slot glanced at begin, from
  // the object's start: one record a slot, made at the first glance that
  // keeps one. A value never begins at its object's start (the header is
  // there), so a record whose first offset is 0 is a slot not glanced at.
  // Zeroed by calloc, which takes fresh pages from the kernel already
  // zero: a map with a node a slot cost opening a 20,000-page file 250
  // more page faults, 0.9 MiB more at its peak and 6 % more CPU.
  struct FreeRecords {
    void operator()(TreeStarts* p) const { std::free(p); }
  };
  mutable std::unique_ptr<TreeStarts[], FreeRecords> glanced_;
  const TreeStarts* glanced(std::size_t i) const {
    return glanced_ && glanced_[i][0] != 0 ? &glanced_[i] : nullptr;
  }
  void keep_glanced(std::size_t i, const TreeStarts& where) const {
    if (!glanced_) glanced_.reset(static_cast<TreeStarts*>(std::calloc(count_, sizeof(TreeStarts))));
    if (glanced_) glanced_[i] = where;
  }
  // Where each of `keys` stands in kTreeKeys; false when one is not a
  // page-tree key.
  using TreeIndex = std::array<std::size_t, std::size(kTreeKeys)>;
  static bool tree_keys(std::span<const std::string_view> keys, TreeIndex& index) {
    if (keys.size() > index.size()) return false;
    for (std::size_t k = 0; k < keys.size(); ++k) {
      index[k] = detail::index_of(kTreeKeys, keys[k]);
      if (index[k] == std::size(kTreeKeys)) return false;
    }
    return true;
  }
  // The values of `count` keys of an object at `where` glanced at before,
  // each read alone from where it began, as it read inside the object;
  // `put(k, value)` for each key the object has. False where one does not
  // read. Under the lock.
  template <typename Put>
  bool read_known(const TreeStarts& known, const TreeIndex& index, std::size_t count, std::uint64_t where,
                  std::size_t limit, Put&& put) const {
    const ByteView data = parser_->data_.subspan(0, limit);
    for (std::size_t k = 0; k < count; ++k) {
      const std::uint32_t at = known[index[k]];
      if (at == kNoValue) continue;
      Lexer lexer(data, static_cast<std::size_t>(where) + at);
      auto value = lexer.read_value_from(lexer.next(), 499);
      if (!value) return false;
      put(k, std::move(*value));
    }
    return true;
  }
};

const LazyObjects::Entry* LazyObjects::read(std::size_t i) const {
  std::lock_guard lock(mutex_);
  if (const Entry* e = slots_[i].entry.load(std::memory_order_acquire)) return e;
  const Slot& s = slots_[i];
  if (s.in_stream) {
    read_member(i);
  } else {
    read_direct(i);
  }
  if (!s.entry.load(std::memory_order_relaxed)) drop(i);
  return s.entry.load(std::memory_order_relaxed);
}

void LazyObjects::read_direct(std::size_t i) const {
  DocParser& p = *parser_;
  const Slot& s = slots_[i];
  const std::size_t notes = p.store_.repairs.size();
  work_.bytes_lexed += limit_of(s.where) - std::min<std::size_t>(limit_of(s.where), s.where);
  auto object = p.read_object_at(s.where, s.num);
  if (image_) {
    // Bytes of the object the image left out, but for the data of the
    // stream it is (which stays in the file), are read in and the object
    // read again, as the whole parse reads again what it looked into; so
    // is an object that had to be mended (a wrong /Length), which may have
    // looked anywhere.
    // Bytes between objects past the object's end are left where they are:
    // what its text runs into read_object_at has read in already.
    const std::uint64_t from = base_ + s.where, to = base_ + limit_of(s.where);
    if (image_->leaves_out(from, to)) {
      const bool mended = p.store_.repairs.size() != notes;
      const PdfStream* stream = object ? object->second.as_stream() : nullptr;
      const bool data_in_file = stream && stream->source && stream->left_out && !mended;
      bool inside = true;
      for (const SparseImage::Extent& gap : image_->left_out()) {
        if (!inside || gap.end() <= from || gap.offset >= to) continue;
        if (gap.between_objects && !mended) continue;
        inside = data_in_file && gap.offset >= stream->source_offset &&
                 gap.end() <= stream->source_offset + stream->left_out;
      }
      if (!inside) {
        if (!image_->restore(from, to)) {
          p.note(s.where, "object " + std::to_string(s.num) + " could no longer be read; taken as missing");
          return;
        }
        p.store_.repairs.resize(notes);
        object = p.read_object_at(s.where, s.num);
      }
    }
  }
  if (!object) {
    // What the whole parse reads as damaged (and then looks for by a scan)
    // is missing here, noted as such.
    p.note(s.where, "object " + std::to_string(s.num) + " unreadable (" + object.error().detail + "); taken as null");
    return;
  }
  if (const PdfStream* st = object->second.as_stream();
      st && (st->dict.name_is("Type", "XRef") || st->dict.name_is("Type", "ObjStm")))
    return;
  if (p.decryptor_) p.decryptor_->decrypt_object(object->first, object->second);
  hold(i, object->first, std::move(object->second));
}

namespace {

// The entries of `value` named in `keys`, where it is a plain dictionary.
ObjectTable::Glance glance_at(const PdfValue& value, std::span<const std::string_view> keys) {
  ObjectTable::Glance g;
  const PdfDict* dict = value.as_dict();
  if (!dict) return g;
  g.state = ObjectTable::Glance::State::dictionary;
  for (std::string_view key : keys)
    if (const PdfValue* v = dict->get(key)) g.kept.set(std::string(key), *v);
  return g;
}

// A glance's kept entries, one a key in the order of `keys`.
void spread(ObjectTable::Glance& g, std::span<const std::string_view> keys, std::span<std::optional<PdfValue>> values) {
  if (g.state != ObjectTable::Glance::State::dictionary) return;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    PdfValue* v = g.kept.get(keys[k]);
    values[k] = v ? std::optional<PdfValue>(std::move(*v)) : std::nullopt;
  }
}

bool holds_string(const PdfValue& value) {
  if (value.as_string()) return true;
  if (const PdfArray* a = value.as_array())
    return std::any_of(a->begin(), a->end(), [](const PdfValue& v) { return holds_string(v); });
  if (const PdfDict* d = value.as_dict())
    return std::any_of(d->begin(), d->end(), [](const PdfDict::Entry& e) { return holds_string(e.second); });
  return false;
}

}  // namespace

ObjectTable::Glance LazyObjects::glance(std::size_t i, ObjectRef ref, std::span<const std::string_view> keys) const {
  using State = ObjectTable::Glance::State;
  ObjectTable::Glance unsure;
  const Slot& s = slots_[i];
  auto answer_read = [&](const Entry* e) {
    if (e == missing()) return ObjectTable::Glance{State::missing, {}};
    if (e->first != ref) return unsure;
    return glance_at(e->second, keys);
  };
  if (const Entry* e = s.entry.load(std::memory_order_acquire)) return answer_read(e);
  if (s.in_stream && ref.gen == 0) return glance_member(i, ref, keys);
  if (s.in_stream || s.gen != ref.gen) return unsure;
  std::lock_guard lock(mutex_);
  if (const Entry* e = s.entry.load(std::memory_order_relaxed)) return answer_read(e);
  const DocParser& p = *parser_;
  // What read_direct reads, and the same way, up to the first thing it
  // would do otherwise than take the dictionary as it stands: restore
  // bytes the image left out, note a word or byte it skipped, take stream
  // data, note an object running to the end of the file, decrypt a
  // string.
  const std::size_t limit = limit_of(s.where);
  if (s.where >= p.data_.size() || (image_ && image_->leaves_out(base_ + s.where, base_ + limit))) return unsure;
  work_.bytes_lexed += limit - s.where;
  // Keys of the page tree only: where their values begin is kept.
  TreeIndex tree_index{};
  const bool tree = tree_keys(keys, tree_index);
  PdfDict kept;
  if (const TreeStarts* known = tree ? glanced(i) : nullptr) {
    // Glanced at before, and read then as it stands: its values read alone
    // as they read inside it.
    kept.reserve(keys.size());
    const bool read = read_known(*known, tree_index, keys.size(), s.where, limit, [&](std::size_t k, PdfValue v) {
      kept.set(std::string(keys[k]), std::move(v));
    });
    if (!read) return unsure;
  } else {
    Lexer lexer(p.data_.subspan(0, limit), static_cast<std::size_t>(s.where));
    std::vector<std::size_t> stray, bad_hex;
    lexer.stray_tokens = &stray;
    lexer.bad_hex_digits = &bad_hex;
    std::uint32_t num;
    std::uint16_t gen;
    if (!detail::read_object_header(lexer, num, gen) || num != s.num || gen != ref.gen) return unsure;
    std::array<std::size_t, std::size(kTreeKeys)> starts;
    starts.fill(kNoStart);
    auto dict = tree ? lexer.read_dict_keeping(lexer.next(), keys, 500, kTreeKeys, starts)
                     : lexer.read_dict_keeping(lexer.next(), keys, 500);
    if (!dict || !stray.empty() || !bad_hex.empty()) return unsure;
    const Token after = lexer.next();
    if (after.kind == Tok::eof || (after.kind == Tok::keyword && after.text == "stream")) return unsure;
    if (tree) {
      TreeStarts where;
      bool fits = true;
      for (std::size_t k = 0; k < starts.size(); ++k) {
        fits = fits && (starts[k] == kNoStart || starts[k] - s.where < kNoValue);
        where[k] = starts[k] == kNoStart || !fits ? kNoValue : static_cast<std::uint32_t>(starts[k] - s.where);
      }
      if (fits) keep_glanced(i, where);
    }
    kept = std::move(*dict);
  }
  if (p.decryptor_)
    for (const PdfDict::Entry& e : kept)
      if (holds_string(e.second)) return unsure;
  return ObjectTable::Glance{State::dictionary, std::move(kept)};
}

ObjectTable::Glance::State LazyObjects::glance_values(std::size_t i, ObjectRef ref,
                                                      std::span<const std::string_view> keys,
                                                      std::span<std::optional<PdfValue>> values) const {
  using State = ObjectTable::Glance::State;
  const Slot& s = slots_[i];
  TreeIndex tree_index{};
  if (!s.entry.load(std::memory_order_acquire) && !s.in_stream && s.gen == ref.gen && tree_keys(keys, tree_index)) {
    std::unique_lock lock(mutex_);
    const TreeStarts* known = s.entry.load(std::memory_order_relaxed) ? nullptr : glanced(i);
    const std::size_t limit = known ? limit_of(s.where) : 0;
    if (known && s.where < parser_->data_.size() &&
        !(image_ && image_->leaves_out(base_ + s.where, base_ + limit))) {
      for (std::size_t k = 0; k < keys.size(); ++k) values[k].reset();
      const bool read = read_known(*known, tree_index, keys.size(), s.where, limit,
                                   [&](std::size_t k, PdfValue v) { values[k] = std::move(v); });
      if (!read) return State::unsure;
      if (parser_->decryptor_)
        for (std::size_t k = 0; k < keys.size(); ++k)
          if (values[k] && holds_string(*values[k])) return State::unsure;
      return State::dictionary;
    }
  }
  ObjectTable::Glance g = glance(i, ref, keys);
  spread(g, keys, values);
  return g.state;
}

LazyObjects::Container& LazyObjects::container(std::uint32_t stream_num) const {
  DocParser& p = *parser_;
  Container& c = containers_[stream_num];
  if (c.data) by_use_.splice(by_use_.end(), by_use_, c.used);
  if (c.failed || c.data) return c;
  const bool first_time = !c.header_read;
  auto give_up = [&](std::uint64_t at, std::string what) -> Container& {
    c.failed = true;
    c.items.clear();
    c.starts.clear();
    p.note(at, std::move(what));
    return c;
  };
  const XrefSlot* slot = p.slots_.find(stream_num);
  if (!slot || slot->type != 1)
    return give_up(0, "object stream " + std::to_string(stream_num) + " unreadable; its objects taken as null");
  const std::uint64_t at = slot->field2;
  // What does not begin as a dictionary is no stream, and is not built to
  // find that out: a 1 MiB array named as the stream took 0.6 s to build.
  if (at < p.data_.size() && !(image_ && image_->leaves_out(base_ + at, base_ + at + 64))) {
    Lexer lexer(p.data_.subspan(0, limit_of(at)), static_cast<std::size_t>(at));
    std::uint32_t num;
    std::uint16_t gen;
    if (detail::read_object_header(lexer, num, gen) && lexer.next().kind != Tok::dict_open)
      return give_up(at, "object stream " + std::to_string(stream_num) + " unreadable; its objects taken as null");
  }
  // An object stream is structure: read whole, as the whole parse reads it.
  if (image_ && !image_->restore(base_ + at, base_ + limit_of(at)))
    return give_up(at, "object stream " + std::to_string(stream_num) + " could no longer be read");
  const std::size_t leave_out = std::exchange(p.options_.leave_out_data_over, 0);
  const bool whole = std::exchange(p.read_whole_, true);
  work_.bytes_lexed += limit_of(at) - std::min<std::size_t>(limit_of(at), at);
  auto object = p.read_object_at(at, stream_num);
  p.options_.leave_out_data_over = leave_out;
  p.read_whole_ = whole;
  PdfStream* stream = object ? object->second.as_stream() : nullptr;
  if (stream && p.decryptor_) p.decryptor_->decrypt_object(object->first, object->second);
  std::optional<Bytes> decoded;
  if (stream)
    if (auto d = decode_stream(*stream, p.options_.stream_limit)) decoded = std::move(*d);
  std::optional<std::vector<std::pair<std::size_t, std::uint32_t>>> table;
  if (decoded && first_time) table = DocParser::member_table(*decoded, stream->dict);
  if (!decoded || (first_time && !table))
    return give_up(at, "object stream " + std::to_string(stream_num) + " unreadable; its objects taken as null");
  if (first_time) {
    c.header_read = true;
    c.noted_at = stream->data_offset.value_or(0);
    c.items = std::move(*table);
    c.starts.reserve(c.items.size());
    for (const auto& item : c.items) c.starts.push_back(item.first);
    std::sort(c.starts.begin(), c.starts.end());
  }
  if (first_time) met_ += decoded->size();
  decoded_ += decoded->size();
  // The streams used longest ago give up their data, this one never.
  while (kept_ + decoded->size() > kKeptDecoded && !by_use_.empty() && decoded_ <= kDecodedAgain * met_) {
    Container& oldest = containers_[by_use_.front()];
    by_use_.pop_front();
    kept_ -= oldest.data->size();
    oldest.data.reset();
  }
  c.data = std::move(*decoded);
  kept_ += c.data->size();
  work_.bytes_decoded += c.data->size();
  c.used = by_use_.insert(by_use_.end(), stream_num);
  return c;
}

std::optional<std::pair<std::size_t, std::size_t>> LazyObjects::member_extent(Container& c, const Slot& s) {
  // A stream holding the number twice: the member the entry names, as the
  // whole parse takes it (the first only where the entry's index names no
  // member of that number).
  const std::pair<std::size_t, std::uint32_t>* item = nullptr;
  const std::uint32_t index = index_of(s);
  if (index < c.items.size() && c.items[index].second == s.num) item = &c.items[index];
  if (!item) {
    if (c.first_of.empty())
      for (std::size_t k = c.items.size(); k-- > 0;) c.first_of[c.items[k].second] = k;
    if (auto at = c.first_of.find(s.num); at != c.first_of.end()) item = &c.items[at->second];
  }
  if (!item || !c.data) return std::nullopt;
  auto next = std::upper_bound(c.starts.begin(), c.starts.end(), item->first);
  return std::make_pair(item->first, next == c.starts.end() ? c.data->size() : *next);
}

void LazyObjects::read_member(std::size_t i) const {
  const Slot& s = slots_[i];
  if (s.where == kNowhere) return;
  const std::uint32_t stream_num = stream_of(s);
  Container& c = container(stream_num);
  if (c.failed) return;
  const auto extent = member_extent(c, s);
  if (!extent) return;
  auto value = parser_->read_member(stream_num, c.noted_at, *c.data, extent->first, extent->second, s.num);
  if (value) hold(i, ObjectRef{s.num, 0}, std::move(*value));
}

ObjectTable::Glance LazyObjects::glance_member(std::size_t i, ObjectRef ref,
                                               std::span<const std::string_view> keys) const {
  ObjectTable::Glance unsure;
  const Slot& s = slots_[i];
  std::lock_guard lock(mutex_);
  if (const Entry* e = s.entry.load(std::memory_order_relaxed)) {
    if (e == missing()) return ObjectTable::Glance{ObjectTable::Glance::State::missing, {}};
    return e->first == ref ? glance_at(e->second, keys) : unsure;
  }
  if (s.where == kNowhere) return unsure;
  Container& c = container(stream_of(s));
  // What does not read as it stands is read whole, and noted then.
  if (c.failed) return unsure;
  const auto extent = member_extent(c, s);
  if (!extent) return unsure;
  Lexer lexer(ByteView(*c.data).first(extent->second), extent->first);
  std::vector<std::size_t> stray, bad_hex;
  lexer.stray_tokens = &stray;
  lexer.bad_hex_digits = &bad_hex;
  const Token first = lexer.next();
  if (first.kind != Tok::dict_open) return unsure;
  auto dict = lexer.read_dict_keeping(first, keys, 500);
  if (!dict || !stray.empty() || !bad_hex.empty()) return unsure;
  return ObjectTable::Glance{ObjectTable::Glance::State::dictionary, std::move(*dict)};
}

PdfResult<std::optional<ObjectStore>> LazyObjects::open(std::shared_ptr<SparseImage> image, ParseOptions options) {
  if (!image || options.require_clean_end) return std::nullopt;
  options.image = image.get();
  options.share_data_of = image;
  const ByteView view = image->view();
  const std::uint64_t base = offset_base(view);
  auto lazy = std::make_shared<LazyObjects>();
  lazy->image_ = image;
  lazy->base_ = base;
  lazy->parser_ = std::make_unique<DocParser>(view.subspan(static_cast<std::size_t>(base)), options);
  DocParser& p = *lazy->parser_;
  auto sections = p.read_structure();
  if (p.stopped_) return std::unexpected(cancelled_error());
  if (!sections || !*sections || p.damaged_ || p.store_.recovered || !p.have_trailer_ || !p.trailer_.has("Root"))
    return std::nullopt;

  std::optional<std::uint32_t> encrypt_num;
  if (const PdfValue* e = p.trailer_.get("Encrypt"); e && e->as_ref()) encrypt_num = e->as_ref()->num;
  std::vector<std::uint32_t> nums;
  nums.reserve(p.slots_.size());
  // Room for every offset at once: grown by doubling, a million of them
  // cost 7 % of the open's CPU (0.76 s against 0.70 s, 9 pairs).
  p.bounds_.reserve(p.slots_.size());
  p.slots_.for_each([&](std::uint32_t num, const XrefSlot& slot) {
    if (slot.type == 1 && slot.field2 < p.data_.size()) p.bounds_.push_back(static_cast<std::size_t>(slot.field2));
    if ((slot.type == 1 || slot.type == 2) && num != 0 && num <= 0x7FFFFFFFu && num != encrypt_num) nums.push_back(num);
  });
  std::sort(p.bounds_.begin(), p.bounds_.end());
  std::sort(nums.begin(), nums.end());
  lazy->count_ = nums.size();
  lazy->slots_ = std::make_unique<Slot[]>(nums.size());
  for (std::size_t i = 0; i < nums.size(); ++i) {
    if ((i & 4095) == 0 && options.stopped && options.stopped()) return std::unexpected(cancelled_error());
    Slot& s = lazy->slots_[i];
    const XrefSlot& x = *p.slots_.find(nums[i]);
    s.num = nums[i];
    s.where = x.field2;
    if (x.type == 2) {
      s.in_stream = true;
      // A stream numbered past what a number can be holds nothing, as the
      // whole parse finds.
      s.where = x.field2 > std::numeric_limits<std::uint32_t>::max()
                    ? kNowhere
                    : x.field2 | static_cast<std::uint64_t>(x.field3) << 32;
      continue;
    }
    // Each object must begin where the data says, with its own number, in
    // bytes the image holds: the whole parse mends a file where one does
    // not (its generation is the header's, as the whole parse keys it).
    const std::size_t limit = lazy->limit_of(x.field2);
    Lexer lexer(p.data_.subspan(0, limit), static_cast<std::size_t>(x.field2));
    std::uint32_t num;
    std::uint16_t gen;
    if (!detail::read_object_header(lexer, num, gen) || num != s.num ||
        image->leaves_out(base + x.field2, base + lexer.pos()))
      return std::nullopt;
    s.gen = gen;
  }

  auto decrypting = p.set_up_decryption();
  if (!decrypting) return std::unexpected(decrypting.error());
  p.decrypt_as_read_ = p.decryptor_.has_value();
  if (p.store_.recovered) return std::nullopt;
  p.store_.objects.clear();
  for (const char* key : {"Prev", "XRefStm", "Type", "W", "Index", "Length", "Filter", "DecodeParms", "DL", "F",
                          "FFilter", "FDecodeParms"})
    p.trailer_.remove(key);

  ObjectStore store;
  store.version = p.store_.version;
  store.header_comment = p.store_.header_comment;
  store.trailer = p.trailer_;
  store.startxref = p.store_.startxref;
  store.offset_base = base;
  store.xref_form = p.store_.xref_form;
  store.ends_cleanly = p.ends_cleanly_;
  store.encryption = std::move(p.store_.encryption);
  p.store_.encryption.reset();
  // Objects read later ask no one whether to stop: a worker reading one
  // for a page is not the save that was stopped.
  p.options_.stopped = nullptr;
  store.objects = ObjectTable(lazy);

  // The catalog and page tree as the whole parse would take them without
  // mending: the catalog with its page tree, every kid an object of its own
  // generation.
  const ObjectStore& read = store;
  const PdfValue* root = read.trailer.get("Root");
  const PdfDict* catalog = root && root->as_ref() ? read.object_dict(*root->as_ref()) : nullptr;
  const PdfValue* pages = catalog ? catalog->get("Pages") : nullptr;
  if (!pages || !pages->as_ref() || !read.object_dict(*pages->as_ref())) return std::nullopt;
  // Each kid is glanced at for its /Kids alone: read whole, 20,000 page
  // dictionaries were most of the time and memory of opening such a file.
  // What each kid's glance said is kept until the page list is made from it
  // below, so that the list reads no page again.
  static constexpr std::string_view kids_key[] = {"Type", "Kids"};
  std::unordered_map<ObjectRef, ObjectTable::Glance, ObjectRefHash> glanced_kids;
  std::vector<ObjectRef> pending{*pages->as_ref()};
  std::unordered_set<ObjectRef, ObjectRefHash> seen;
  // The walk asks whether to stop every 256 kids: a kid may cost the read
  // of an object stream.
  std::size_t walked = 0;
  auto stop_asked = [&] { return (++walked & 255) == 0 && options.stopped && options.stopped(); };
  while (!pending.empty()) {
    if (stop_asked()) return std::unexpected(cancelled_error());
    const ObjectRef ref = pending.back();
    pending.pop_back();
    if (!seen.insert(ref).second) continue;
    const auto known = glanced_kids.find(ref);
    const PdfDict* node = known != glanced_kids.end() && known->second.state == ObjectTable::Glance::State::dictionary
                              ? &known->second.kept
                              : read.object_dict(ref);
    const PdfArray* kids = node ? node->get_array("Kids") : nullptr;
    if (!kids) continue;
    for (const PdfValue& kid : *kids) {
      if (stop_asked()) return std::unexpected(cancelled_error());
      if (kid.as_dict()) return std::nullopt;
      const ObjectRef* r = kid.as_ref();
      if (!r) continue;
      auto at = glanced_kids.find(*r);
      if (at == glanced_kids.end()) at = glanced_kids.emplace(*r, read.objects.glance(*r, kids_key)).first;
      const ObjectTable::Glance& g = at->second;
      if (g.state == ObjectTable::Glance::State::missing) continue;
      if (g.state == ObjectTable::Glance::State::dictionary) {
        // A kid without an array of kids has nothing to walk.
        if (g.kept.get_array("Kids")) pending.push_back(*r);
        continue;
      }
      if (!read.find(*r)) {
        const std::size_t i = lazy->slot_of(r->num);
        if (i < lazy->count_ && lazy->slot(i).num == r->num && lazy->entry(i)) return std::nullopt;
        continue;
      }
      pending.push_back(*r);
    }
  }
  lazy->pages_root_ = *root;
  lazy->pages_ = detail::page_list_by(read, &glanced_kids);
  return std::optional<ObjectStore>(std::move(store));
}

// ---------------------------------------------------------------- the table

ObjectTable::const_iterator& ObjectTable::const_iterator::operator++() {
  if (!lazy_) {
    ++it_;
    return *this;
  }
  entry_ = nullptr;
  while (++at_ < lazy_->size())
    if ((entry_ = lazy_->entry(at_))) break;
  return *this;
}

ObjectTable::const_iterator ObjectTable::begin() const {
  if (!lazy_) return map_.begin();
  for (std::size_t i = 0; i < lazy_->size(); ++i)
    if (const value_type* e = lazy_->entry(i)) return const_iterator(lazy_.get(), i, e);
  return end();
}

ObjectTable::const_iterator ObjectTable::end() const {
  if (!lazy_) return map_.end();
  return const_iterator(lazy_.get(), lazy_->size(), nullptr);
}

ObjectTable::const_iterator ObjectTable::find(ObjectRef ref) const {
  if (!lazy_) return map_.find(ref);
  const std::size_t i = lazy_->slot_of(ref.num);
  if (i < lazy_->size() && lazy_->slot(i).num == ref.num)
    if (const value_type* e = lazy_->entry(i); e && e->first == ref) return const_iterator(lazy_.get(), i, e);
  return end();
}

ObjectTable::const_iterator ObjectTable::lower_bound(ObjectRef ref) const {
  if (!lazy_) return map_.lower_bound(ref);
  for (std::size_t i = lazy_->slot_of(ref.num); i < lazy_->size(); ++i)
    if (const value_type* e = lazy_->entry(i); e && !(e->first < ref)) return const_iterator(lazy_.get(), i, e);
  return end();
}

std::size_t ObjectTable::size() const {
  if (!lazy_) return map_.size();
  std::size_t n = 0;
  for (std::size_t i = 0; i < lazy_->size(); ++i) n += lazy_->entry(i) != nullptr;
  return n;
}

std::uint32_t ObjectTable::max_number() const {
  if (!lazy_) return map_.empty() ? 0 : map_.rbegin()->first.num;
  for (std::size_t i = lazy_->size(); i-- > 0;)
    if (lazy_->is_object(i)) return lazy_->slot(i).num;
  return 0;
}

bool ObjectTable::listed(ObjectRef ref) const {
  if (!lazy_) return map_.count(ref) != 0;
  const std::size_t i = lazy_->slot_of(ref.num);
  if (i >= lazy_->size() || lazy_->known_missing(i)) return false;
  const LazyObjects::Slot& s = lazy_->slot(i);
  return s.num == ref.num && s.gen == ref.gen;
}

bool ObjectTable::did_not_read(ObjectRef ref) const {
  if (!lazy_) return false;
  const std::size_t i = lazy_->slot_of(ref.num);
  if (i >= lazy_->size() || lazy_->slot(i).num != ref.num || lazy_->slot(i).gen != ref.gen) return false;
  return lazy_->entry(i) == nullptr && lazy_->known_missing(i);
}

void ObjectTable::for_each_listed(const std::function<void(ObjectRef)>& visit) const {
  if (!lazy_) {
    for (const auto& [ref, value] : map_) visit(ref);
    return;
  }
  for (std::size_t i = 0; i < lazy_->size(); ++i)
    if (!lazy_->known_missing(i)) visit(ObjectRef{lazy_->slot(i).num, lazy_->slot(i).gen});
}

ObjectTable::Glance ObjectTable::glance(ObjectRef ref, std::span<const std::string_view> keys) const {
  if (!lazy_) {
    auto it = map_.find(ref);
    return it == map_.end() ? Glance{Glance::State::missing, {}} : glance_at(it->second, keys);
  }
  const std::size_t i = lazy_->slot_of(ref.num);
  if (i >= lazy_->size() || lazy_->slot(i).num != ref.num) return Glance{Glance::State::missing, {}};
  return lazy_->glance(i, ref, keys);
}

ObjectTable::Glance::State ObjectTable::glance_values(ObjectRef ref, std::span<const std::string_view> keys,
                                                     std::span<std::optional<PdfValue>> values) const {
  if (lazy_) {
    const std::size_t i = lazy_->slot_of(ref.num);
    if (i >= lazy_->size() || lazy_->slot(i).num != ref.num) return Glance::State::missing;
    return lazy_->glance_values(i, ref, keys, values);
  }
  Glance g = glance(ref, keys);
  spread(g, keys, values);
  return g.state;
}

const std::vector<ObjectRef>* ObjectTable::pages_found_at_open(const PdfValue& root) const {
  return lazy_ && lazy_->pages_root_ == root ? &lazy_->pages_ : nullptr;
}

bool ObjectTable::holds(ObjectRef ref) const {
  if (!lazy_) return map_.count(ref) != 0;
  const std::size_t i = lazy_->slot_of(ref.num);
  return i < lazy_->size() && lazy_->slot(i).num == ref.num && lazy_->holds(i) &&
         lazy_->entry(i)->first == ref;
}

ObjectTable::Work ObjectTable::work() const { return lazy_ ? lazy_->work() : Work{}; }

std::vector<std::pair<std::uint64_t, std::string>> ObjectTable::late_repairs() const {
  return lazy_ ? lazy_->notes() : std::vector<std::pair<std::uint64_t, std::string>>{};
}

ObjectTable::Map& ObjectTable::own() {
  if (!lazy_) return map_;
  // Copied: another table may share what was read.
  Map held;
  for (std::size_t i = 0; i < lazy_->size(); ++i)
    if (const value_type* e = lazy_->entry(i)) held.emplace_hint(held.end(), e->first, e->second);
  map_ = std::move(held);
  lazy_.reset();
  return map_;
}

namespace detail {

PdfResult<std::optional<ObjectStore>> read_lazily(std::shared_ptr<SparseImage> image, const ParseOptions& options) {
  return LazyObjects::open(std::move(image), options);
}

}  // namespace detail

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
