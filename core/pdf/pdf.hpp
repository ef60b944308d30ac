// The PDF object model: parse, edit and write PDF files without a rendering
// engine. Everything the document tools do to file bytes goes through here.
//
// API summary (namespace vl::pdf):
//   Values     PdfValue (null, boolean, integer, real, name, string, array,
//              dictionary, stream, reference); ObjectRef; PdfDict (insertion
//              ordered, with a key index once large; set() keeps an existing
//              key's place, remove() moves the last entry into the freed
//              slot); reals keep the text a file wrote them in, so re-saving
//              never rounds them; PdfStream (dict + raw data +
//              file position of the data); PdfString remembers literal/hex.
//              operator== is deep equality of values as the model holds
//              them (reals by value, strings with their literal/hex form):
//              page assembly merging fonts and form defaults, the duplicate
//              image finder, the lazy store's page root and the parser's /ID
//              use it. The signature check compares revisions by its own
//              rule (same_value in core/signatures/changes.cpp), which takes
//              operator== only for nulls, booleans, integers, names and
//              references.
//   Document   parse_document(bytes) -> ObjectStore: classic tables, xref
//              streams, object streams, /Prev chains, hybrid files, and a scan
//              for "N G obj" when the cross-reference data is damaged. Parse a
//              prefix of a file by passing the prefix (with
//              ParseOptions::require_clean_end a prefix that does not end
//              with a whole revision is refused). Encrypted files
//              (standard handler R2-R6) are decrypted with
//              ParseOptions::password (empty when none); a wrong or missing
//              password fails with "password_required". Damaged files are
//              mended where other readers mend them; `recovered` and
//              `repairs` (what, at which byte offset) say so. ObjectStore holds
//              version, header_comment, trailer, objects (ordered by ref),
//              startxref (offset of the last section: where the last
//              startxref pointed, or the section found near it when it
//              was a few bytes off), xref_form and ends_cleanly.
//              find / resolve (reference chains, 128 steps) / resolve_dict,
//              add / set / remove, max_object_number, page_list (page-tree
//              order), inherited (attribute up the Parent chain),
//              prune_unreachable. read_xref_index gives where each object
//              of a revision lies without parsing it; parse_document_objects
//              reads a chosen few.
//   Sources    ByteSource and SparseImage (byte_source.hpp): a file read
//              where needed; parse_sparse_image keeps the data of large
//              streams in the file (PdfStream::source), read by
//              decode_stream, read_in_left_out and the writers as they
//              reach it, and reads each object when first asked for where
//              the cross-reference data needs no mending (ObjectTable).
//   Streams    decode_stream(stream, limit): Flate (PNG/TIFF predictors), LZW,
//              ASCII85, ASCIIHex, RunLength. flate_compress.
//   Content    parse_content(bytes) -> operations (operands + operator), inline
//              images as one "BI" operation with dictionary and data.
//   Writers    write_object, format_real, write_indirect_object;
//              NewPdfWriter (new_pdf_start/reserve/write_new_object/add_object/
//              write_xref_and_trailer) over a ByteSink; write_incremental_update
//              (IncrementalOptions) with next_object_number /
//              checked_next_object_number, ends_with_xref_stream,
//              xref_subsections;
//              write_document (whole file: compact object streams + xref
//              stream, both deflated, or classic table), write_document_to (the same to a
//              ByteSink in pieces); find_bytes.
//   Security   encrypt_document (standard handler V5 R6, AES-256); random bytes
//              come from vl::random_bytes (core/base/random.hpp).
//   Errors     Result<T> / CommandError like the rest of the back end
//              (PdfResult and PdfError are the same types under older
//              names); parse_error_text / save_error_text give the texts a
//              command answers with.
//
// Nothing here throws on bad input; depths, reference chains and decoded
// sizes are bounded, so crafted files cannot crash or hang a caller.
// One fault of a caller throws: asking a stream for bytes() that were left
// in the file (StreamDataNotHeld).
#pragma once

#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/error.hpp"

namespace vl::pdf {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// ---------------------------------------------------------------- errors

// The module reports failures as the back end's one error record. A parse
// failure is "not_pdf_or_damaged" (or "password_required" /
// "unsupported_security"); the detail is a plain phrase without a prefix.
using PdfError = CommandError;

template <class T>
using PdfResult = Result<T>;

// A damaged or unreadable structure: "not_pdf_or_damaged" with the message.
inline std::unexpected<CommandError> pdf_fail(std::string message) {
  return fail(ErrorCode::not_pdf_or_damaged, std::move(message));
}

// The error as a command answers it after reading: the code (anything but a
// password or security code becomes "not_pdf_or_damaged") with
// "pdf: <detail>".
CommandError parse_error_text(const CommandError& error);
// The error as a command answers it after writing: "internal" with
// "pdf save: <detail>".
CommandError save_error_text(const CommandError& error);

// ---------------------------------------------------------------- values

struct ObjectRef {
  std::uint32_t num = 0;
  std::uint16_t gen = 0;

  friend auto operator<=>(const ObjectRef&, const ObjectRef&) = default;
};

struct ObjectRefHash {
  std::size_t operator()(const ObjectRef& r) const noexcept {
    return std::hash<std::uint64_t>()((std::uint64_t{r.num} << 16) | r.gen);
  }
};

struct PdfName {
  std::string bytes;  // without the slash, escapes resolved
  bool operator==(const PdfName&) const = default;
};

// A real number. `text` is what a parsed file said, written back unchanged so
// that re-saving never rounds a number (it also holds integers too large for
// 64 bits); numbers made in memory have no text and are written by
// format_real. Equal when the values are.
struct PdfReal {
  double value = 0;
  std::string text;
  bool operator==(const PdfReal& o) const { return value == o.value; }
};

struct PdfString {
  std::string bytes;
  bool hex = false;  // the form it was read in, which the writers keep
  bool operator==(const PdfString&) const = default;
};

class PdfValue;
class PdfStream;
class ByteSource;
class SparseImage;
using PdfArray = std::vector<PdfValue>;

class PdfDict {
 public:
  using Entry = std::pair<std::string, PdfValue>;

  PdfDict() = default;
  PdfDict(const PdfDict& other);
  PdfDict(PdfDict&&) noexcept;
  PdfDict& operator=(const PdfDict& other);
  PdfDict& operator=(PdfDict&&) noexcept;
  ~PdfDict();

  const PdfValue* get(std::string_view key) const;
  PdfValue* get(std::string_view key);
  bool has(std::string_view key) const { return get(key) != nullptr; }
  // Replaces in place when the key exists, else appends.
  void set(std::string key, PdfValue value);
  // Moves the last entry into the freed position; false when absent.
  bool remove(std::string_view key);
  // Room for `n` entries, for a reader that knows how many follow.
  void reserve(std::size_t n);

  std::size_t size() const;
  bool empty() const;
  const std::vector<Entry>& entries() const { return entries_; }
  // Values may be changed through the mutable forms. Keys changed or entries
  // added or removed through entries() are seen too: the key index is
  // rebuilt on the next lookup that may change the dictionary, and
  // lookups on a const dictionary search linearly until then.
  std::vector<Entry>& entries() {
    index_stale_ = true;
    return entries_;
  }
  std::vector<Entry>::const_iterator begin() const;
  std::vector<Entry>::const_iterator end() const;
  // Keys must not be changed through these iterators (values may).
  std::vector<Entry>::iterator begin();
  std::vector<Entry>::iterator end();

  // Convenience lookups that do not follow references.
  const PdfDict* get_dict(std::string_view key) const;
  const PdfArray* get_array(std::string_view key) const;
  std::optional<std::int64_t> get_int(std::string_view key) const;
  std::optional<double> get_number(std::string_view key) const;
  const std::string* get_name(std::string_view key) const;
  bool name_is(std::string_view key, std::string_view name) const;

  // Same entries in any order with equal values.
  bool operator==(const PdfDict& other) const;

 private:
  struct Index;
  struct IndexDeleter {
    void operator()(Index* index) const noexcept;
  };
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  // Position of a key, or npos.
  std::size_t find(std::string_view key) const;
  void reindex();

  std::vector<Entry> entries_;
  // Key positions, kept once a dictionary grows past a few dozen entries;
  // a linear search is faster below that (most dictionaries have under ten).
  std::unique_ptr<Index, IndexDeleter> index_;
  bool index_stale_ = false;
};

enum class PdfKind : std::uint8_t {
  null, boolean, integer, real, name, string, array, dictionary, stream, reference
};

class PdfValue {
 public:
  PdfValue() = default;  // null
  PdfValue(std::nullptr_t) {}
  PdfValue(PdfArray a) : v_(std::move(a)) {}
  PdfValue(PdfDict d) : v_(std::move(d)) {}
  PdfValue(PdfStream s);
  PdfValue(ObjectRef r) : v_(r) {}
  PdfValue(PdfName n) : v_(std::move(n)) {}
  PdfValue(PdfString s) : v_(std::move(s)) {}

  static PdfValue boolean(bool b) { PdfValue v; v.v_ = b; return v; }
  static PdfValue integer(std::int64_t i) { PdfValue v; v.v_ = i; return v; }
  static PdfValue real(double d) { PdfValue v; v.v_ = PdfReal{d, {}}; return v; }
  // A number as a file wrote it; `text` that is not PDF number syntax is
  // dropped and the value formatted instead.
  static PdfValue real(double d, std::string text);
  static PdfValue name(std::string bytes) { return PdfValue(PdfName{std::move(bytes)}); }
  static PdfValue string(std::string bytes, bool hex = false) {
    return PdfValue(PdfString{std::move(bytes), hex});
  }

  PdfKind kind() const { return static_cast<PdfKind>(v_.index()); }
  bool is_null() const { return kind() == PdfKind::null; }

  const bool* as_bool() const { return std::get_if<bool>(&v_); }
  const std::int64_t* as_int() const { return std::get_if<std::int64_t>(&v_); }
  const double* as_real() const {
    auto r = std::get_if<PdfReal>(&v_);
    return r ? &r->value : nullptr;
  }
  // The text a parsed real was read from; null for a real made in memory.
  const std::string* real_text() const {
    auto r = std::get_if<PdfReal>(&v_);
    return r && !r->text.empty() ? &r->text : nullptr;
  }
  // An integer or a real, widened.
  std::optional<double> as_number() const;
  const PdfName* as_name() const { return std::get_if<PdfName>(&v_); }
  bool is_name(std::string_view n) const {
    auto p = as_name();
    return p && p->bytes == n;
  }
  const PdfString* as_string() const { return std::get_if<PdfString>(&v_); }
  PdfString* as_string() { return std::get_if<PdfString>(&v_); }
  const PdfArray* as_array() const { return std::get_if<PdfArray>(&v_); }
  PdfArray* as_array() { return std::get_if<PdfArray>(&v_); }
  const PdfDict* as_dict() const { return std::get_if<PdfDict>(&v_); }
  PdfDict* as_dict() { return std::get_if<PdfDict>(&v_); }
  const PdfStream* as_stream() const;
  PdfStream* as_stream();
  const ObjectRef* as_ref() const { return std::get_if<ObjectRef>(&v_); }
  // The dictionary itself, or a stream's dictionary.
  const PdfDict* dict_or_stream_dict() const;
  PdfDict* dict_or_stream_dict();

  bool operator==(const PdfValue& other) const;

 private:
  // Streams are boxed so that the common small values stay small.
  struct StreamBox {
    std::unique_ptr<PdfStream> p;
    StreamBox() = default;
    explicit StreamBox(PdfStream s);
    StreamBox(const StreamBox& o);
    StreamBox(StreamBox&&) noexcept;
    StreamBox& operator=(const StreamBox& o);
    StreamBox& operator=(StreamBox&&) noexcept;
    ~StreamBox();
    bool operator==(const StreamBox& o) const;
  };
  std::variant<std::monostate, bool, std::int64_t, PdfReal, PdfName, PdfString, PdfArray, PdfDict,
               StreamBox, ObjectRef>
      v_;
};

class PdfStream {
 public:
  PdfDict dict;
  Bytes data;  // raw, still encoded by its filters
  // Where the data began in the parsed file; none for streams made in memory
  // or taken out of an object stream.
  std::optional<std::uint64_t> data_offset;
  // Compression may deflate this stream; the writers never do.
  bool may_compress = false;
  // Bytes of data at data_offset that were not read; `data` is then empty.
  // With `source`, they are still there, `left_out` bytes at
  // `source_offset` (from the source's first byte), and are read when they
  // are needed (read_data, decode_stream, the writers, read_in_left_out);
  // without it (ParseOptions::leave_out_data_over) the store is for
  // looking at, and a writer refuses the stream.
  std::uint64_t left_out = 0;
  std::shared_ptr<const ByteSource> source;
  std::uint64_t source_offset = 0;
  // The data as a view into a buffer held by `shared_owner` (the file a
  // store was read from, ParseOptions::share_data_of), when `data` is
  // empty: copying the stream from store to store copies no bytes. Read
  // the data through bytes(); own_data() makes it the stream's own before
  // it is changed.
  std::shared_ptr<const void> shared_owner;
  ByteView shared_data;
  // For data left out of a document being protected anew (AES-256): the
  // file key, with which the writer encrypts the data a piece at a time as
  // it copies it (a random IV first, padded to whole blocks). Encrypting it
  // whole read a 200 MiB image into memory.
  std::shared_ptr<const std::array<std::uint8_t, 32>> encrypt_on_write;

  PdfStream() = default;
  PdfStream(PdfDict d, Bytes b) : dict(std::move(d)), data(std::move(b)) {}

  // The data is in memory (not left out): bytes() may be read.
  bool held() const { return left_out == 0; }
  // The length of the raw data, held or not.
  std::uint64_t data_size() const { return held() ? bytes().size() : left_out; }
  // The raw data, wherever it is held in memory. Throws StreamDataNotHeld
  // for a stream whose data was left out: nothing may take the bytes that
  // were not read for the stream's.
  ByteView bytes() const {
    if (!held()) throw_not_held();
    return shared_owner ? shared_data : ByteView(data);
  }
  // The raw data, read from the source when it was left there; fails when
  // the source no longer reads or there is none.
  Result<Bytes> read_data() const;
  // Makes the data the stream's own before it is changed; throws
  // StreamDataNotHeld for data left out (read_in_left_out reads it first).
  void own_data() {
    if (!held()) throw_not_held();
    if (!shared_owner) return;
    data.assign(shared_data.begin(), shared_data.end());
    shared_owner.reset();
    shared_data = {};
  }

  // Streams left out are equal when they are the same bytes of the file.
  bool operator==(const PdfStream& o) const {
    if (!(dict == o.dict) || data_offset != o.data_offset || left_out != o.left_out) return false;
    if (!held()) return source == o.source && source_offset == o.source_offset;
    return std::ranges::equal(bytes(), o.bytes());
  }

 private:
  [[noreturn]] static void throw_not_held();
};

// A stream's data was asked for where only what was read is at hand: a
// fault of the caller, never of the input.
class StreamDataNotHeld : public std::logic_error {
 public:
  StreamDataNotHeld() : std::logic_error("stream data left in the file was read as held") {}
};

inline void PdfDict::reserve(std::size_t n) { entries_.reserve(n); }
inline std::size_t PdfDict::size() const { return entries_.size(); }
inline bool PdfDict::empty() const { return entries_.empty(); }
inline std::vector<PdfDict::Entry>::const_iterator PdfDict::begin() const { return entries_.begin(); }
inline std::vector<PdfDict::Entry>::const_iterator PdfDict::end() const { return entries_.end(); }
inline std::vector<PdfDict::Entry>::iterator PdfDict::begin() { return entries_.begin(); }
inline std::vector<PdfDict::Entry>::iterator PdfDict::end() { return entries_.end(); }

// A stream made in memory, with Length set to the data size.
PdfStream make_stream(PdfDict dict, Bytes data);

// ---------------------------------------------------------------- document

enum class XrefForm : std::uint8_t { table, stream };

class LazyObjects;

// The objects of a store by reference, in order, as a map holds them; or,
// for a store read lazily (parse_sparse_image where the cross-reference
// data reads as it stands), the objects the file lists, each read from the
// file the first time anything asks for it. Reading every object at open
// took 1.17 s and 112 MB for a 100 MB file the viewer opened in 0.07 s.
//
// The const members read lazily and may be used by several threads at once:
// an object is read once, and what they hand out stays where it is until
// the table changes. Any non-const member first reads every object into the
// table's own map (once; a store being changed belongs to one owner), so
// that nothing shared is ever changed. Looking at every object (iterating,
// size()) reads every object; find and lower_bound read only what they
// reach. A copy shares the objects read so far.
class ObjectTable {
 public:
  using Map = std::map<ObjectRef, PdfValue>;
  using value_type = Map::value_type;
  using iterator = Map::iterator;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = ObjectTable::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;

    const_iterator() = default;
    const_iterator(Map::const_iterator it) : it_(it) {}
    const_iterator(Map::iterator it) : it_(it) {}
    reference operator*() const { return lazy_ ? *entry_ : *it_; }
    pointer operator->() const { return &**this; }
    const_iterator& operator++();
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++*this;
      return was;
    }
    bool operator==(const const_iterator& o) const { return lazy_ ? at_ == o.at_ : it_ == o.it_; }

   private:
    friend class ObjectTable;
    const_iterator(const LazyObjects* lazy, std::size_t at, const value_type* entry)
        : lazy_(lazy), at_(at), entry_(entry) {}
    Map::const_iterator it_{};
    const LazyObjects* lazy_ = nullptr;
    std::size_t at_ = 0;  // the slot
    const value_type* entry_ = nullptr;
  };

  ObjectTable() = default;
  explicit ObjectTable(std::shared_ptr<LazyObjects> lazy) : lazy_(std::move(lazy)) {}

  const_iterator begin() const;
  const_iterator end() const;
  const_iterator find(ObjectRef ref) const;
  const_iterator lower_bound(ObjectRef ref) const;
  std::size_t count(ObjectRef ref) const { return find(ref) == end() ? 0 : 1; }
  bool contains(ObjectRef ref) const { return count(ref) != 0; }
  std::size_t size() const;
  bool empty() const { return begin() == end(); }
  // The highest number of an object; 0 when there is none. A lazy table
  // judges the object by its dictionary without reading the rest (an
  // object that then does not read counts).
  std::uint32_t max_number() const;
  // Whether the file lists `ref` as an object, without reading it: true for
  // an object of a lazy table that turns out not to read (it is then
  // missing, as find says).
  bool listed(ObjectRef ref) const;
  // Whether a lazy table lists `ref` and reading it failed (read now where
  // it was not); false for a table of its own.
  bool did_not_read(ObjectRef ref) const;
  // Each object listed so, in order, without reading any.
  void for_each_listed(const std::function<void(ObjectRef)>& visit) const;
  // A few entries of object `ref`'s dictionary, for a walk that needs the
  // same few keys of many objects (the page tree): an object of a lazy
  // table not yet read is lexed past the other keys and not kept (building
  // 20,000 page dictionaries whole was most of opening such a file); one
  // read already, or of a table of its own, answers from its values.
  // `missing` where find(ref) finds nothing for certain; `unsure` wherever
  // the whole read might answer otherwise than `kept` (a stream, not a
  // dictionary, a member of an object stream, a generation other than the
  // file's, bytes to mend, restore or decrypt): the caller then reads the
  // object whole. Nothing read this way is kept, mended or noted.
  struct Glance {
    enum class State : std::uint8_t { unsure, missing, dictionary };
    State state = State::unsure;
    PdfDict kept;  // the entries named, as the whole read has them
  };
  Glance glance(ObjectRef ref, std::span<const std::string_view> keys) const;
  // The same glance, its values one a key in the order of `keys` (empty
  // where the dictionary has no such key), for a caller reading a few keys
  // of many objects: for the page sizes, a dictionary made and searched for
  // each page's boxes cost 0.7 % of the first page of a 20,000-page file.
  // `values` has a place for each key; they are left as they stand unless
  // the answer is `dictionary`.
  Glance::State glance_values(ObjectRef ref, std::span<const std::string_view> keys,
                              std::span<std::optional<PdfValue>> values) const;
  // The page list a lazy read found at open for the trailer's `root` (the
  // objects cannot have changed since: a change makes the table its own);
  // null otherwise.
  const std::vector<ObjectRef>* pages_found_at_open(const PdfValue& root) const;
  // What the page list reads of a page dictionary (/Type /Page), taken
  // from the glance at it when a lazy read walked the tree at open, so
  // that no page is read a second time for its size: /Parent, and the
  // boxes, /Rotate and /UserUnit where each is written plainly (a box an
  // array of at least four numbers, each number as a float; /Rotate an
  // integer that fits 32 bits, or a real). None for any other page, or
  // one written otherwise: the caller then glances at it.
  struct PageEntries {
    enum : std::uint8_t { parent = 1, media = 2, crop = 4, rotate = 8, rotate_real = 16, unit = 32 };
    std::uint8_t has = 0;
    ObjectRef parent_ref;
    std::array<float, 4> media_box{}, crop_box{};  // as written, not ordered
    std::int32_t rotate_int = 0;
    float rotate_as_real = 0, user_unit = 0;
  };
  std::optional<PageEntries> page_entries(ObjectRef ref) const;
  // Whether the object of `ref` has been read into memory (for a lazy table:
  // read whole since open); for tests of what a walk leaves unread.
  bool holds(ObjectRef ref) const;
  // Read lazily, and not yet made the table's own.
  bool lazy() const { return lazy_ != nullptr; }
  // What a lazy table has read so far: the bytes of the file's objects it
  // lexed (an object up to where the next begins; an object stream whole,
  // each time it is read) and of object streams decoded (each time one is
  // decoded), and the bytes object streams hold now (decoded data, member
  // tables, storage kept for the next). For tests bounding the work of an
  // open, or of a read of every object, by the size of the file.
  struct Work {
    std::uint64_t bytes_lexed = 0;
    std::uint64_t bytes_decoded = 0;
    // Cross-reference entries the reading parser still holds beside the
    // table's own slots (each entry is wanted once).
    std::size_t entries_beside_slots = 0;
    std::uint64_t bytes_kept = 0;
    // Object streams opened (each header read into a member table), values
    // built from members, and the bytes of the member tables kept (a few a
    // member, outside bytes_kept's bound, as the slots are).
    std::uint64_t tables_built = 0;
    std::uint64_t values_built = 0;
    std::uint64_t bytes_in_tables = 0;
  };
  Work work() const;
  // What was mended while objects were read lazily (an object that did not
  // read, taken as missing), as ObjectStore::repairs says it.
  std::vector<std::pair<std::uint64_t, std::string>> late_repairs() const;

  iterator begin() { return own().begin(); }
  iterator end() { return own().end(); }
  iterator find(ObjectRef ref) { return own().find(ref); }
  iterator lower_bound(ObjectRef ref) { return own().lower_bound(ref); }
  template <class... A>
  std::pair<iterator, bool> emplace(A&&... a) {
    return own().emplace(std::forward<A>(a)...);
  }
  template <class... A>
  iterator emplace_hint(const_iterator hint, A&&... a) {
    Map& m = own();
    return m.emplace_hint(hint.lazy_ ? m.end() : hint.it_, std::forward<A>(a)...);
  }
  std::size_t erase(ObjectRef ref) { return own().erase(ref); }
  iterator erase(iterator it) { return own().erase(it); }
  PdfValue& operator[](ObjectRef ref) { return own()[ref]; }
  void clear() {
    lazy_.reset();
    map_.clear();
  }
  // Every object read into the table's own map (what the non-const members
  // do first).
  Map& own();

 private:
  Map map_;
  std::shared_ptr<LazyObjects> lazy_;
};

class ObjectStore {
 public:
  std::string version = "1.7";
  // The comment line after the header (with its '%'), usually binary bytes.
  std::string header_comment;
  PdfDict trailer;
  ObjectTable objects;
  // The offset of the file's last cross-reference section: what the last
  // "startxref" pointed to, or, when that named no section, the section
  // found within a small window of it.
  std::uint64_t startxref = 0;
  // Where the file's own offsets count from: 0, or the header's position in
  // a file with bytes before its header whose sections count from there.
  // Every offset of the store (startxref, stream data) counts from it too;
  // an update appended to the file writes its offsets in the same base.
  std::uint64_t offset_base = 0;
  // The form of the file's last cross-reference section; the writer uses it.
  XrefForm xref_form = XrefForm::table;
  // Set when the file was mended while reading: the cross-reference data was
  // damaged or incomplete and objects were found by scanning the file, or
  // damaged syntax was read past. `repairs` says what, and where.
  bool recovered = false;
  struct Repair {
    std::uint64_t offset = 0;  // byte offset in the file where it was mended
    std::string what;
  };
  std::vector<Repair> repairs;
  // Numbers of the objects the file lists that did not read and were taken
  // as null, in order (a whole parse; a lazy table knows its own).
  std::vector<std::uint32_t> unreadable;
  // Every object the file's cross-reference data names as an object stream,
  // in any revision, the entries a later revision replaced included (a
  // whole parse of cross-reference streams; empty otherwise).
  std::unordered_set<std::uint32_t> input_containers;
  // The file ends with a whole revision as it stands: its last "startxref"
  // names a section that reads without mending, "%%EOF" follows with only
  // white space and comments after it, and no object had to be found by
  // scanning (a /Prev that named no section, mended by taking the revision
  // just before it, does not count against it). False
  // for objects appended without a cross-reference section, or a last
  // section that had to be mended or searched for.
  bool ends_cleanly = false;
  // Set when the file was encrypted (standard security handler). Its strings
  // and streams are decrypted in the store, and the Encrypt entry and object
  // are gone, so the store writes out unencrypted.
  struct Encryption {
    int revision = 0;
    std::int32_t permissions = 0;  // the P value
    bool owner = false;            // opened with the owner password
    // The trailer's Encrypt entry as the file had it (a reference, as a
    // rule), for an update that carries encrypted objects.
    PdfValue encrypt_entry;
    // The encryption dictionary itself as the file wrote it (its strings are
    // never encrypted), so that a copy can keep the same protection.
    PdfDict dictionary;
  };
  std::optional<Encryption> encryption;

  const PdfValue* find(ObjectRef ref) const;
  PdfValue* find(ObjectRef ref);
  // Whether `ref` is an object the file lists that the model could not read
  // (found as null): a copy that keeps what uses it would write a null in
  // its place.
  bool cannot_read(ObjectRef ref) const;
  // Follows references to the end of a chain; null when an object is missing
  // or the chain is longer than max_steps.
  const PdfValue* resolve(const PdfValue& value, unsigned max_steps = 128) const;
  // The non-const lookups make the objects the store's own first (see
  // ObjectTable).
  PdfValue* resolve(PdfValue& value, unsigned max_steps = 128);
  // The dictionary a value resolves to (a stream's dictionary too), or null.
  const PdfDict* resolve_dict(const PdfValue& value) const;
  PdfDict* resolve_dict(PdfValue& value);
  const PdfDict* object_dict(ObjectRef ref) const;
  PdfDict* object_dict(ObjectRef ref);

  // Adds under the next object number (highest in use plus one), generation 0.
  ObjectRef add(PdfValue value);
  void set(ObjectRef ref, PdfValue value) { objects[ref] = std::move(value); }
  bool remove(ObjectRef ref) { return objects.erase(ref) > 0; }
  std::uint32_t max_object_number() const;

  const PdfDict* catalog() const;
  // Pages in page-tree order, by reference, counted as the rendering engine
  // counts them: a page listed twice appears twice, trees of any depth are
  // followed, each node is walked once (a cycle is cut, a subtree listed
  // twice is listed once); the list stops at 2^21.
  // parse_document turns kids written as direct dictionaries into objects;
  // in a store built in memory such kids are skipped.
  std::vector<ObjectRef> page_list() const;
  // Looks a key up on the page, then up its Parent chain (64 dictionaries).
  const PdfValue* inherited(const PdfDict& page, std::string_view key) const;
  // Drops every object that cannot be reached from the trailer; returns how
  // many were dropped.
  std::size_t prune_unreachable();
  // Drops the input's object streams that are still among the objects: a
  // stream named in `input_containers` (an earlier revision's, every member
  // since replaced, so no entry kept names it) or typed /ObjStm, where the
  // trailer cannot reach it. Their data is old objects the document no
  // longer holds (a title changed away). A stream the document reaches is
  // content whatever its /Type, and stays. Reached as prune_unreachable
  // reaches; returns how many were dropped.
  std::size_t drop_input_object_streams();
};

// Appends every reference held in `value`, at any depth (without following
// them); walks with a stack of its own, so no nesting ends it early.
void collect_refs(const PdfValue& value, std::vector<ObjectRef>& out);

struct ParseOptions {
  // Upper bound on decoded object and cross-reference stream data.
  std::size_t stream_limit = 256u << 20;
  // For encrypted files: tried as user, then as owner password. Without one,
  // the empty password is tried.
  std::optional<std::string> password;
  // For a revision that must stand on its own (a signed prefix): the data
  // must end with "startxref", its offset and "%%EOF" (white space after it
  // allowed), and the cross-reference data must be intact; no scan repairs
  // (a section found near a startxref a few bytes off is taken).
  bool require_clean_end = false;
  // Above zero: the data of a stream longer than this is not read (its
  // place and length are kept in PdfStream::left_out), save for object and
  // cross-reference streams. For a reader that needs a file's structure,
  // not its images and page content.
  std::size_t leave_out_data_over = 0;
  // The owner of the bytes parsed, for a store that may hold on to them:
  // stream data is then left in those bytes (PdfStream::shared_data) rather
  // than copied, save for object and cross-reference streams and the
  // streams of an encrypted file. Reading the ten sources of a 2,000-page
  // merge copied 3 MB of content into the stores, and the merge copied it
  // again into the written document.
  std::shared_ptr<const void> share_data_of;
  // The bytes parsed are this image's view (see the parse below): a stream
  // whose data reaches into what the image left out keeps it in the
  // image's source; the data of object and cross-reference streams, and
  // all data of an encrypted file, is read in instead.
  SparseImage* image = nullptr;
  // Asked now and then while objects are read: true stops the parse, which
  // then fails with "cancelled" (a million objects take seconds to read).
  std::function<bool()> stopped;
};

PdfResult<ObjectStore> parse_document(ByteView bytes, const ParseOptions& options = {});
// The failure of a file whose trailer names an encryption dictionary that
// does not read as one: damage, never a file to read as plain.
inline constexpr std::string_view unreadable_encryption_text = "encryption dictionary cannot be read";
// A store of `image`'s source holding its structure in memory and the data
// of large streams in the source. Where a parse may have looked into what
// was left out (a structure stream, a string holding the keywords, a file
// mended by scanning), that is read in and the image parsed again; the
// store's other streams are views into the image, which `image` owns (it
// must outlive nothing: the store holds it), or copies where the store
// reads the image on demand and gives back what it read (SparseImage).
//
// Where the cross-reference data reads as it stands (no section to mend or
// search for, each object's header where the data puts it, the catalog
// and page tree as they are), the store is read lazily (see ObjectTable):
// at open only the cross-reference data, the trailer, the encryption and
// the page tree are read, and each other object when first asked for
// (strings and small stream data of an encrypted file decrypted then; its
// large stream data stays in the file, decrypted as it is read). An object
// that does not read then is missing, noted in its table's late_repairs();
// the whole parse would have looked for it by a scan of the file. A file
// whose data must be mended is parsed whole, as parse_document reads it.
PdfResult<ObjectStore> parse_sparse_image(std::shared_ptr<SparseImage> image, ParseOptions options = {});
namespace detail {
// ObjectStore::page_list, taking each object's /Type and /Kids from what
// `known` glanced at, else from ObjectTable::glance.
std::vector<ObjectRef> page_list_by(const ObjectStore& store,
                                    const std::unordered_map<ObjectRef, ObjectTable::Glance, ObjectRefHash>* known);
// The lazy store of parse_sparse_image; none where the file is parsed whole.
PdfResult<std::optional<ObjectStore>> read_lazily(std::shared_ptr<SparseImage> image, const ParseOptions& options);
}  // namespace detail
// Reads the data of every stream of `store` left in its source into the
// stream (for a writer that changes every stream's data: encryption).
PdfResult<void> read_in_left_out(ObjectStore& store);

// Where a file's cross-reference data puts an object in use.
struct ObjectLocation {
  bool in_object_stream = false;
  // The byte offset of the object, or the number of its object stream.
  std::uint64_t offset = 0;
  // The generation, or the index in the object stream, as the entry says.
  std::uint32_t index = 0;

  bool operator==(const ObjectLocation&) const = default;
};

// The cross-reference data of a file alone (its newest entry for each
// object), read without parsing any object but cross-reference streams.
struct XrefIndex {
  PdfDict trailer;  // the newest section's, as the file wrote it
  std::unordered_map<std::uint32_t, ObjectLocation> objects;
  std::vector<std::uint64_t> starts;  // sorted offsets of the objects in the file
  std::uint64_t size = 0;             // of the data read
  std::uint64_t offset_base = 0;      // as ObjectStore::offset_base

  // Where parse_document stops reading an object that begins at `offset`:
  // the next object's start, else the end of the data.
  std::uint64_t read_limit(std::uint64_t offset) const;
};

// Fails where parse_document would have to mend the cross-reference data or
// scan the file (and, with require_clean_end, where it would refuse the
// data); never scans.
PdfResult<XrefIndex> read_xref_index(ByteView bytes, const ParseOptions& options = {});

// parse_document reading only the objects numbered in `only` (and the
// object streams that hold them), for a few objects of a revision. Meant
// for require_clean_end: the catalog is not checked and page kids are not
// made objects.
PdfResult<ObjectStore> parse_document_objects(ByteView bytes, const std::unordered_set<std::uint32_t>& only,
                                              const ParseOptions& options = {});

// Parses one value (no indirect objects, no streams) from text; for tests
// and small helpers.
PdfResult<PdfValue> parse_value(ByteView text);

// ---------------------------------------------------------------- streams

// Decodes the stream through all its filters. Fails on unsupported filters,
// corrupt data or output beyond `limit` bytes.
PdfResult<Bytes> decode_stream(const PdfStream& stream, std::size_t limit);
// The same, the decoded data written into `room`'s storage where it fits.
PdfResult<Bytes> decode_stream(const PdfStream& stream, std::size_t limit, Bytes room);
// A stream's decoded data read from its start as far as its reader needs,
// a piece at a time, so that a member near the start of an object stream
// that decodes to 150 MiB costs what lies before it: Flate alone (no
// predictor) and unfiltered data are decoded as they are read, any other
// chain whole at the first read (what it yields is decode_stream's). A
// decoding that fails after some data keeps that data, as decode_stream
// does; one that goes past `limit` fails there. Data decoded as it is read
// may run on to `reach` instead: the reader holds only a window of it.
class StreamDecoder {
 public:
  StreamDecoder(PdfStream stream, std::size_t limit) : StreamDecoder(std::move(stream), limit, limit) {}
  StreamDecoder(PdfStream stream, std::size_t limit, std::uint64_t reach);
  StreamDecoder(StreamDecoder&&) noexcept;
  StreamDecoder& operator=(StreamDecoder&&) noexcept;
  ~StreamDecoder();
  // Appends up to `n` more decoded bytes to `out`, fewer only at the end.
  PdfResult<void> read(Bytes& out, std::size_t n);
  // Reads past `n` more decoded bytes, holding none of them.
  PdfResult<void> skip(std::size_t n);
  // Decoded bytes read (or skipped) so far.
  std::uint64_t position() const;
  bool done() const;
  // What it holds itself: the raw data, the inflater's state and window,
  // data decoded whole.
  std::size_t held() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};
// zlib stream (header and checksum) at the given level.
PdfResult<Bytes> flate_compress(ByteView data, int level = 9);

// ---------------------------------------------------------------- content

struct ContentOp {
  std::string op;                 // operator keyword; "BI" for an inline image
  std::vector<PdfValue> operands;
  PdfDict image_dict;             // inline images only
  Bytes image_data;               // inline images only
};

// Fails when any part is not operands followed by operators.
PdfResult<std::vector<ContentOp>> parse_content(ByteView content);

// The operations of content one at a time, for walks that must not hold them
// all (50 MB of path operators parsed whole took 2.6 GB). Each operation
// hands over its first `kept_operands` operands and how many it had; the
// rest are read and checked exactly as parse_content reads them, and
// dropped without being built. Inline image data is handed over only when
// `keep_inline_data` is set.
//
// With `more_follows`, `content` is the start of what the reader has so far:
// an operation that could run on past its end is not read, and `consumed`
// says where it begins (feed it again with more after it); an error that
// more content could mend is reported the same way. A visitor answers false
// to stop.
struct ContentReadOptions {
  std::size_t kept_operands = static_cast<std::size_t>(-1);
  bool keep_inline_data = true;
  bool more_follows = false;
};
struct ContentRead {
  std::size_t consumed = 0;
  bool stopped = false;
};
using ContentVisitor = std::function<bool(ContentOp& op, std::size_t operand_count)>;
PdfResult<ContentRead> read_content_ops(ByteView content, const ContentReadOptions& options,
                                        const ContentVisitor& visit);

// ---------------------------------------------------------------- writers

// The digits of hexadecimal strings: new files and rewritten copies use
// upper case, the incremental updates that signing appends lower case (the
// signature code's own texts ask for it). Readers take either.
enum class HexCase : std::uint8_t { upper, lower };

void write_object(const PdfValue& value, Bytes& out, HexCase hex = HexCase::upper);
std::string format_real(double value);
Bytes write_indirect_object(const PdfValue& value, HexCase hex = HexCase::upper);

// First occurrence of pattern in haystack; an empty pattern is found at 0.
std::optional<std::size_t> find_bytes(ByteView haystack, ByteView pattern);

// New file, front to back, with a classic table.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes every byte or fails with "write_failed".
  virtual Result<void> write(ByteView bytes) = 0;
};

class VectorSink : public ByteSink {
 public:
  Bytes bytes;
  Result<void> write(ByteView b) override {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return {};
  }
};

struct NewPdfWriter {
  std::vector<std::optional<std::uint64_t>> offsets;
  ByteSink* sink = nullptr;
  std::uint64_t position = 0;
};

Result<NewPdfWriter> new_pdf_start(ByteSink& sink);
std::uint32_t new_pdf_reserve(NewPdfWriter& writer);
Result<void> write_new_object(NewPdfWriter& writer, std::uint32_t num, const PdfValue& value);
Result<ObjectRef> new_pdf_add_object(NewPdfWriter& writer, const PdfValue& value);
Result<void> write_xref_and_trailer(NewPdfWriter& writer, std::uint32_t root, std::uint32_t info);
Result<void> new_pdf_write_bytes(NewPdfWriter& writer, ByteView bytes);

// Incremental update.
enum class XrefKind : std::uint8_t { table, stream, unknown };

// The first number for new objects: above every number in use and the
// trailer's Size. Never more than 2^31 (the parser drops numbers above
// 2^31 - 1), so adding to it cannot wrap; write_incremental_update refuses
// numbers above 2^31 - 1.
std::uint32_t next_object_number(const ObjectStore& store);
// The same, refused ("too_large", "no object numbers left") when `count` new
// objects plus the cross-reference stream would not fit below 2^31.
Result<std::uint32_t> checked_next_object_number(const ObjectStore& store, std::uint32_t count = 1);
XrefKind ends_with_xref_stream(ByteView file, std::uint64_t offset);

struct RawBody {
  Bytes bytes;            // the complete object body in PDF syntax
  std::uint64_t gap = 0;  // handed back unchanged
};

struct AppendedObject {
  ObjectRef ref;
  std::variant<PdfValue, RawBody> content;
};

struct XrefEntry {
  std::uint32_t num = 0;
  std::uint16_t gen = 0;
  std::uint64_t offset = 0;
};

struct XrefSubsection {
  std::uint32_t first = 0;
  std::vector<XrefEntry> entries;
};

std::vector<XrefSubsection> xref_subsections(std::vector<XrefEntry> entries);

struct IncrementalResult {
  bool raw_written = false;
  std::uint64_t raw_offset = 0;  // where the last raw body begins in the file
  std::uint64_t raw_gap = 0;
};

struct IncrementalOptions {
  // The caller encrypted the appended objects with the file's key: the
  // update's trailer then names the original encryption dictionary. Without
  // it, a store read from an encrypted file is refused, since plain objects
  // appended to it would be read as garbage.
  bool objects_encrypted = false;
};

// Appends to `file`. Fails (leaving `file` as it was) when an offset does not
// fit the cross-reference form (4 bytes in a stream, 10 digits in a table),
// when object numbers run out (`next_free` or an entry above 2^31 - 1, or an
// entry not below `next_free`), or for an encrypted original (see
// IncrementalOptions).
PdfResult<IncrementalResult> write_incremental_update(Bytes& file, const ObjectStore& original,
                                                      std::vector<AppendedObject> entries,
                                                      bool xref_stream, std::uint32_t next_free,
                                                      const IncrementalOptions& options = {});
// The same update for a file of `file_size` bytes that is not in memory
// (its last byte `last_byte`): `update` receives only the bytes to append;
// IncrementalResult::raw_offset counts from the file's first byte.
PdfResult<IncrementalResult> write_incremental_update_after(std::uint64_t file_size, std::uint8_t last_byte,
                                                            Bytes& update, const ObjectStore& original,
                                                            std::vector<AppendedObject> entries, bool xref_stream,
                                                            std::uint32_t next_free,
                                                            const IncrementalOptions& options = {});

// Whole file from a store. With xref_form stream and no Encrypt entry, objects
// go into object streams of at most 100; otherwise every object is written at
// top level, followed by a table or a cross-reference stream. Object and
// cross-reference streams are deflated (the latter with the PNG Up
// predictor) unless asked to stay plain; strings keep the form they were
// read in.
PdfResult<Bytes> write_document(const ObjectStore& store);
// The same file handed to `sink` in pieces as it is written (large stream
// data as its own piece, straight from the store), never held whole; the
// sink's error ends the write. With `source`, stream data held elsewhere
// comes from there, as for write_document.
class StreamDataSource;
enum class StructureStreams { deflated, plain };
PdfResult<void> write_document_to(const ObjectStore& store, ByteSink& sink,
                                  const StreamDataSource* source = nullptr,
                                  StructureStreams structure = StructureStreams::deflated);

// Stream data a store holds elsewhere (a stream with empty `data` read from
// a file whose body was left there), read a piece at a time as the writer
// reaches it, so that no body is in memory whole (appended whole, a 200 MiB
// image was held twice at a compression's save).
class StreamDataSource {
 public:
  virtual ~StreamDataSource() = default;
  // The length of the stream's data when it is held elsewhere; none when the
  // stream's own `data` is what is written.
  virtual std::optional<std::uint64_t> length_elsewhere(ObjectRef ref, const PdfStream& stream) const = 0;
  // Reads exactly out.size() bytes of that data, from `at` on.
  virtual Result<void> read_data(ObjectRef ref, const PdfStream& stream, std::uint64_t at,
                                 std::span<std::uint8_t> out) const = 0;
};
// write_document with stream data from `source`; its error ends the write.
PdfResult<Bytes> write_document(const ObjectStore& store, const StreamDataSource& source);

// ---------------------------------------------------------------- assembly

// One page of an assembled document: a page of `source` (null for the base
// document itself), turned to `rotate` quarter turns (-1 keeps its own).
struct AssembledPage {
  std::shared_ptr<const ObjectStore> source;
  ObjectRef page;
  int rotate = -1;
};

// The base document with the pages listed, in that order, as one level under
// its page-tree root (a page listed twice is a copy of its own; what a page
// inherits is made its own). The base's pages not listed are dropped with
// every way back to them: outline targets (an item without kids goes),
// named destinations, links, the opening action, structure elements and
// parent-tree entries, form fields none of whose widgets is listed on a kept
// page. Once a store loses pages, each page kept from it keeps in its
// resources only the names its content uses (following the forms, tiling
// patterns, Type 3 glyphs, soft-mask groups and annotation appearances it
// draws); a resources dictionary stays whole where content cannot be read.
// Pages of other stores come with what they reach (references to that
// store's other pages become null) and bring their fields into the form
// (a top-level name in use becomes "name+1", "name+2", ...). Only what the
// trailer's /Root and /Info reach is kept, numbered from 1 in the order
// reached; the trailer keeps /Root, /Info and /ID. The store comes out
// unencrypted. A stop `stopped` asks for ends the work with "cancelled".
// An object its document lists but cannot read is written as null where no
// kept page draws it (through its content, resources, annotations'
// appearances or group, not through a parent, a page, an action or a
// /Length); where one does, the assembly is refused with "page_damaged"
// naming every page that draws such an object (indices in `pages`, see
// `name_pages`), unless `refuse_unreadable` is false (counting what a copy
// would hold, where nothing is written).
PdfResult<ObjectStore> assemble_pages(const ObjectStore& base, const std::vector<AssembledPage>& pages,
                                      const std::function<bool()>& stopped = {}, bool refuse_unreadable = true);

// Encrypts an unencrypted store as its source was: the same handler,
// dictionary and file key (derived from `password` and the first /ID
// string), with `id` as its /ID.
PdfResult<void> encrypt_as_source(ObjectStore& store, const ObjectStore::Encryption& encryption,
                                  const PdfValue* id, const std::optional<std::string>& password);

// ---------------------------------------------------------------- security

// Standard security handler, V 5, R 6, AES-256, in place.
Result<void> encrypt_document(ObjectStore& store, std::string_view user_password,
                              std::string_view owner_password, std::uint32_t permissions);

}  // namespace vl::pdf
