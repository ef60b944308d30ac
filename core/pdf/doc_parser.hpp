// The whole-file parser's reading of a file's structure and of one object
// at a time: parse_document fills a store with it, and the lazily read store
// (object_store.cpp) reads each object through it when first asked for.
// Private to the module.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <cstdlib>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/pdf/byte_source.hpp"
#include "core/pdf/decrypt.hpp"
#include "core/pdf/held_bytes.hpp"
#include "core/pdf/pdf.hpp"

namespace vl::pdf::detail {

// An allocator for the arrays sized by a file's object count (a million
// entries is 16-24 MB): a block of 2 MiB or more has the 2 MiB pages
// wholly inside it marked for huge pages before anything touches them, as
// the page library does for MuPDF's table. Above the heap's mmap threshold
// such a block is a mapping of its own, so no huge page holds anything
// else. In small pages, the faults on these arrays' fresh pages were a
// sixth of opening a file of a million objects: with the entries, the
// array by number, the offsets, the numbers and the lazy slots so given,
// its first page takes 0.61 x the CPU (9 pairs; a million objects in
// object streams 0.88 x), the peak the same.
// Marks the 2 MiB pages wholly inside a block of 2 MiB or more for huge
// pages, before anything touches them.
inline void advise_huge_pages(const void* block, std::size_t bytes) {
  constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t first = (start + huge - 1) & ~(huge - 1);
  const std::uintptr_t end = (start + bytes) & ~(huge - 1);
  if (bytes >= huge && end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

template <typename T>
struct HugePages {
  using value_type = T;
  HugePages() = default;
  template <typename U>
  HugePages(const HugePages<U>&) {}
  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    void* block = std::malloc(bytes);
    if (!block) throw std::bad_alloc();
    advise_huge_pages(block, bytes);
    return static_cast<T*>(block);
  }
  void deallocate(T* p, std::size_t) { std::free(p); }
  template <typename U>
  bool operator==(const HugePages<U>&) const {
    return true;
  }
};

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
    std::vector<XrefSlot, HugePages<XrefSlot>>().swap(dense_);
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
  std::vector<XrefSlot, HugePages<XrefSlot>> dense_;
  std::unordered_map<std::uint32_t, XrefSlot> sparse_;
  std::size_t size_ = 0;
};

// Sorted offsets of objects in a file's data: 4 bytes each where the data
// is under 4 GiB (all but a few files), 8 above. At 8 bytes each, a
// million objects' offsets were 3.8 MiB more at the peak of the first page.
class Offsets {
 public:
  explicit Offsets(std::size_t data_size) : wide_(data_size > std::numeric_limits<std::uint32_t>::max()) {}
  std::size_t size() const { return wide_ ? wide_at_.size() : at_.size(); }
  std::size_t operator[](std::size_t i) const { return wide_ ? wide_at_[i] : at_[i]; }
  void clear() {
    at_.clear();
    wide_at_.clear();
  }
  void reserve(std::size_t n) { wide_ ? wide_at_.reserve(n) : at_.reserve(n); }
  // `at` lies in the data.
  void push_back(std::size_t at) {
    if (wide_) wide_at_.push_back(at);
    else at_.push_back(static_cast<std::uint32_t>(at));
  }
  template <typename It>
  void assign(It first, It last) {
    clear();
    reserve(static_cast<std::size_t>(std::distance(first, last)));
    for (; first != last; ++first) push_back(*first);
  }
  // Most writers place objects in the order of their numbers, and the
  // offsets come in that order: a check first, as sorting a million
  // offsets already in order was 4 % of the instructions of such a file's
  // first page (callgrind: 2.76 G -> 2.65 G).
  void sort() {
    if (wide_) {
      if (!std::is_sorted(wide_at_.begin(), wide_at_.end())) std::sort(wide_at_.begin(), wide_at_.end());
    } else if (!std::is_sorted(at_.begin(), at_.end())) {
      std::sort(at_.begin(), at_.end());
    }
  }
  // The index of the first offset past `at`; size() where none is.
  std::size_t first_after(std::size_t at) const {
    if (wide_) return static_cast<std::size_t>(std::upper_bound(wide_at_.begin(), wide_at_.end(), at) - wide_at_.begin());
    if (at >= std::numeric_limits<std::uint32_t>::max()) return at_.size();
    return static_cast<std::size_t>(std::upper_bound(at_.begin(), at_.end(), static_cast<std::uint32_t>(at)) -
                                    at_.begin());
  }

 private:
  bool wide_;
  std::vector<std::uint32_t, HugePages<std::uint32_t>> at_;
  std::vector<std::size_t, HugePages<std::size_t>> wide_at_;
};

// Where a file's offsets count from (0, or the header's place where the
// file's offsets count from there).
std::uint64_t offset_base(ByteView d);

// An object stream's members read from its decoded data only as far as
// each one ends: the data is decoded forward and a window of it held from
// the member last read, so that a member near the start of a stream that
// decodes to 150 MiB costs what lies before it, and members read in the
// order they stand decode the stream once. A member reads as it would from
// the whole data: from its start up to where the next member begins (or
// the data ends), or up to where its value is seen to end before that; the
// members the header lists count up to the first one that begins past the
// data's end, as in the whole reading.
//
// Members asked for in another order (a page's objects, a form's fields)
// are read from spans: once a read goes back before the window, the data
// is decoded once more from the start and kept, as it passes, in spans
// deflated each on its own, and every later read inflates only the spans
// its member lies in. A span is about four members long (1 to 64 KiB); the
// decoder is let go once the spans hold all of it. Where reads that go
// back have inflated twice the data (small members each costing the 1 KiB
// span they sit in, or spans too large to keep and each read decoding from
// the start), reads_back() says so and the reader reads the rest of the
// stream's members on in one pass; so reading every member in any order
// inflates a few times the data.
//
// A header that lists members out of place (a member stands only where the
// data reaches every member listed before it) has the data decoded on to
// the greatest start once, holding none of it, so that a member read holds
// only itself, not the data up to the farthest member listed before it.
class MemberWindow {
 public:
  // The object stream `stream` (decrypted) with its header read; an error
  // where its data does not decode as far as /First, none where /N or
  // /First is unusable.
  static PdfResult<std::optional<MemberWindow>> open(PdfStream stream, std::size_t limit,
                                                     const std::function<bool()>& stopped);
  // (start in the decoded data, number) per member the header lists, in
  // header order; some may lie past the data's end (member() says so).
  // Eight bytes a member: a stream of 65,542 members kept 40 a member
  // (with two tables of the starts in order) and was given up after every
  // read, above the store's bound, to be decoded again from the start.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>>& items() const { return items_; }
  // Item `k`'s bytes: `data` holds the decoded data from some place before
  // `start` up to `end`, the member read from `start` up to `end`.
  struct Member {
    ByteView data;
    std::size_t start = 0, end = 0;
  };
  // Item `k`'s member; none where the data ends before it (or an earlier
  // item) begins. Valid until the next call. An error where the data
  // stops decoding or `stopped` says to stop.
  // With `token_alone`, as far as its first token ends (a length: the
  // integer without what may follow it).
  PdfResult<std::optional<Member>> member(std::size_t k, const std::function<bool()>& stopped,
                                          bool token_alone = false);
  // Whether item `k` lies behind the window where reads that went back
  // have inflated twice the data already (beside its first decoding and
  // the one that kept spans): the reader then reads the stream's members
  // on in one pass, which costs the data once, instead.
  // A window whose decoding was given up (release) counts the same way:
  // each read after it decodes from the start again, so a stream evicted
  // between reads (two streams read by turns, a length taken from one while
  // members of another are read) costs the data a few times at most.
  bool reads_back(std::size_t k) const {
    const std::uint64_t at = items_[k].first;
    if (decoded_ <= 4 * reached()) return false;
    return released_ || (went_back_ && !hold_whole_ && at < from_);
  }
  // The decoding given up (window, decoder, spans), the member table and
  // what the reads so far learnt kept: the next read decodes again from
  // the start. The table is a few bytes a member, like the store's slots;
  // given up with the decoding, a stream of 240,000 members whose table
  // alone passed the bound was opened again, its header read and its data
  // decoded from the start, for every member.
  void release();
  // The bytes kept while the window is: the member table (and its sorted
  // copies) and the raw data where it is held (64 KiB at most where the
  // file can be read again).
  std::size_t table_bytes() const {
    return items_.capacity() * sizeof items_[0] + reach_.capacity() * sizeof reach_[0] +
           sorted_.capacity() * sizeof sorted_[0] + stream_.data.capacity();
  }
  // The item `at`-th by where it begins.
  std::size_t item_by_start(std::size_t at) const { return in_order(at).second; }
  // The bytes its decoding holds (window, decoder, spans); what release()
  // gives up.
  std::size_t held() const;
  // Decoded bytes produced so far, each time they were inflated (from the
  // raw data or from a span).
  std::uint64_t decoded() const { return decoded_; }

 private:
  MemberWindow() = default;
  // Decodes on to `pos` (or the end), holding the data from `keep_from`.
  PdfResult<void> reach(std::uint64_t pos, std::size_t keep_from, const std::function<bool()>& stopped);
  // Up to `n` more bytes appended to the window: from the spans, the data
  // not yet in one, or the decoder.
  PdfResult<void> pull(std::size_t n);
  // The window emptied to begin at or before `at`, where the spans or the
  // decoder can fill it from.
  PdfResult<void> move_to(std::uint64_t at, const std::function<bool()>& stopped);
  // Bytes the decoder made at `made_` kept in spans (while they are kept).
  void keep(const std::uint8_t* data, std::size_t n);
  // The window's end in the decoded data.
  std::uint64_t position() const { return from_ + window_.size(); }
  // How far the data is known to reach: the farthest the decoder made.
  std::uint64_t reached() const { return std::max(reached_, made_); }
  // The window reaches the data's end.
  bool done() const { return made_all() && position() == made_; }
  bool made_all() const { return !released_ && (!decoder_ || decoder_->done()); }
  // After release(): a decoder from the start, the window empty there.
  void restart();
  // How far the data is decoded, holding only a window: to the last start
  // a header can give and a member of the limit past it. The limit bounds
  // what is held, not where a member stands: with the decoding stopped at
  // it, 20 pages whose dictionaries stood past 256 MiB of padding opened
  // as 18 where other readers count 20.
  std::uint64_t decoding_reach() const {
    return std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + limit_ + 1;
  }
  // The greatest start among items 0..k.
  std::size_t reach_of(std::size_t k) const { return reach_.empty() ? items_[k].first : reach_[k]; }
  // The `at`-th item by start: (start, item).
  std::pair<std::size_t, std::size_t> in_order(std::size_t at) const {
    return sorted_.empty() ? std::pair<std::size_t, std::size_t>(items_[at].first, at)
                           : std::pair<std::size_t, std::size_t>(sorted_[at].first, sorted_[at].second);
  }
  // How many items begin at or before `start`.
  std::size_t first_past(std::size_t start) const {
    const auto past = [](std::size_t s, const auto& item) { return s < item.first; };
    return sorted_.empty() ? static_cast<std::size_t>(std::upper_bound(items_.begin(), items_.end(), start, past) - items_.begin())
                           : static_cast<std::size_t>(std::upper_bound(sorted_.begin(), sorted_.end(), start, past) - sorted_.begin());
  }
  // Whether a value read from `start` within the window as it is (which
  // stops before the member's end) is the value read with more data.
  bool reads_whole(std::size_t start, bool token_alone) const;
  // The last member, an integer with only white space after it in the
  // window: that space passed over in the decoding and the member read from
  // compact_ (the integer, one space, what follows); none where that does
  // not tell.
  PdfResult<std::optional<Member>> pass_space(std::size_t start, const std::function<bool()>& stopped);
  Bytes compact_;

  PdfStream stream_;  // the raw data, for decoding again from the start
  std::size_t limit_ = 0;
  std::optional<StreamDecoder> decoder_;
  std::uint64_t made_ = 0;  // decoded bytes the decoder made
  Bytes window_;
  std::size_t from_ = 0;  // where window_ begins in the decoded data
  std::uint64_t decoded_ = 0;
  std::uint64_t reached_ = 0;  // reached() before the decoder last began again
  // A read went back before the window; the data was decoded on to the
  // greatest start (where items stand out of order).
  bool went_back_ = false, looked_ahead_ = false;
  // The decoding was given up and begins again from the start when next
  // needed.
  bool released_ = false;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> items_;
  // Where items stand out of order: the greatest start among items 0..k
  // (item k stands only where the data reaches it), and the starts sorted
  // with their items. Empty where the header lists them in order.
  std::vector<std::uint32_t> reach_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sorted_;
  // The spans: span_ bytes of decoded data each (the last, tail_, not yet
  // deflated), kept from the start while keeping_; their deflated bytes in
  // all. Once all it holds would pass kSpansMost they are given up, and a
  // read back decodes from the start again (as without spans), or has the
  // lazy store read the stream's members on (reads_back).
  static constexpr std::size_t kSpansMost = HeldBytes::kBound - (std::size_t{256} << 10);
  // A stream whose members all begin within this is held whole instead,
  // once read back.
  static constexpr std::size_t kWholeMost = std::size_t{256} << 10;
  bool keeping_ = false, spans_full_ = false, hold_whole_ = false;
  std::size_t span_ = 0, spans_bytes_ = 0;
  std::vector<Bytes> spans_;
  Bytes tail_;
  std::uint64_t spans_end() const { return std::uint64_t{spans_.size()} * span_; }
};

class DocParser {
 public:
  DocParser(ByteView data, const ParseOptions& options,
            const std::unordered_set<std::uint32_t>* only = nullptr)
      : data_(data), options_(options), only_(only), bounds_(data.size()) {}

  PdfResult<ObjectStore> run();
  PdfResult<XrefIndex> index();

  // What the lazily read store (object_store.cpp) reads through: the
  // structure once at open, then one object at a time, under its lock.
  //
  // The header, the end of the data and the cross-reference sections: what
  // every parse starts with. False when the parse cannot go on.
  PdfResult<bool> read_structure();
  PdfResult<void> set_up_decryption();
  // Reads an indirect object at offset; the header must name `num` when
  // given. Streams get their data.
  PdfResult<std::pair<ObjectRef, PdfValue>> read_object_at(std::uint64_t offset,
                                                            std::optional<std::uint32_t> num);
  // The same, a stream's data read in whole whatever its size: an object
  // stream is structure, read as the whole parse reads it.
  PdfResult<std::pair<ObjectRef, PdfValue>> read_structure_object_at(std::uint64_t offset, std::uint32_t num);
  void note(std::uint64_t offset, std::string what);
  // Whether stream `num`, standing at `offset` in the file (a member: its
  // number alone counts) with dictionary `dict`, is file structure rather
  // than content: the cross-reference stream of a section read, the object
  // stream an entry places objects in where its dictionary lets it be one
  // (names_members), or, in a file mended by scanning, an object stream the
  // scan took members from and the cross-reference stream it took the
  // trailer from. Any other stream is content, whatever its /Type says, as
  // other readers draw it: a form calling itself /ObjStm was dropped from
  // the page and left out of the signature check alike, and a page's
  // content an entry named as its object stream lost the page its text
  // (qpdf, poppler and MuPDF show it, the member taken as null).
  bool is_structure(std::uint32_t num, std::optional<std::uint64_t> offset, const PdfDict& dict) const;
  // Whether a stream of dictionary `dict` can be an object stream: /N and
  // /First are integers from 0 up, which member_table needs to read any
  // member (qpdf refuses the stream on the same keys, not on its /Type).
  static bool names_members(const PdfDict& dict);
  // The members an object stream's header lists (at most /N pairs of
  // number and offset, up to the first that does not read), each with where
  // it begins in the decoded data `d`; none when /N or /First is unusable.
  static std::optional<std::vector<std::pair<std::size_t, std::uint32_t>>> member_table(ByteView d,
                                                                                        const PdfDict& dict);
  // The same from the data's first bytes (at least /First of them), where
  // the data runs to `total` bytes (or is not yet known to end: the
  // greatest value).
  static std::optional<std::vector<std::pair<std::size_t, std::uint32_t>>> member_table(ByteView d,
                                                                                        const PdfDict& dict,
                                                                                        std::uint64_t total);
  // Member `num` of object stream `stream_num`, read from [start, end) of
  // its decoded data; what it skipped is noted at `noted_at`, and so is a
  // member that does not read (once).
  std::optional<PdfValue> read_member(std::uint32_t stream_num, std::uint64_t noted_at, ByteView d,
                                      std::size_t start, std::size_t end, std::uint32_t num);
  // From here on objects are read one at a time for whoever asks: stream
  // data left in the file stays there (decrypted as it is read), and no
  // one is asked whether to stop (a worker reading an object for a page is
  // not the open that was stopped).
  void serve_later_reads() {
    decrypt_as_read_ = decryptor_.has_value();
    options_.stopped = nullptr;
  }
  ByteView data() const { return data_; }
  const ParseOptions& options() const { return options_; }
  ObjectStore& store() { return store_; }
  const ObjectStore& store() const { return store_; }
  const SlotTable& slots() const { return slots_; }
  // The entry for `num`: from the section readers' table while the
  // structure is read, then from the store that took the entries over.
  std::optional<XrefSlot> slot(std::uint32_t num) const {
    if (const XrefSlot* s = slots_.find(num)) return *s;
    if (slots_elsewhere_) return slots_elsewhere_(num);
    return std::nullopt;
  }
  // A store that holds every entry in use in slots of its own (the lazy
  // store's, which say all an entry does) takes them over: `lookup`
  // answers for them from then on, and the table keeps only the entries
  // `keep` names (those the store leaves out). Held twice, a million
  // objects' entries were 16 MiB of the peak of showing their first page.
  template <typename Keep>
  void hand_over_slots(std::function<std::optional<XrefSlot>(std::uint32_t)> lookup, Keep&& keep) {
    SlotTable kept;
    slots_.for_each([&](std::uint32_t num, const XrefSlot& slot) {
      if (keep(num)) kept.add(num, slot);
    });
    slots_ = std::move(kept);
    slots_elsewhere_ = std::move(lookup);
  }
  // The sorted offsets of the objects being read: where reading one stops.
  Offsets& bounds() { return bounds_; }
  const Offsets& bounds() const { return bounds_; }
  PdfDict& trailer() { return trailer_; }
  bool has_trailer() const { return have_trailer_; }
  bool damaged() const { return damaged_; }
  bool cancelled() const { return stopped_; }
  // What the parser and the store reading through it hold beside their
  // objects, under one bound.
  HeldBytes& held() { return held_; }
  bool ends_cleanly() const { return ends_cleanly_; }
  // Bytes of object streams it decoded, each time one was decoded; for
  // tests bounding a parse's work by the streams' size.
  std::uint64_t bytes_decoded() const { return bytes_decoded_; }
  // Object streams whose headers it read into member tables, each time;
  // and the bytes of the tables its lengths are read through.
  std::uint64_t tables_built() const { return tables_built_; }
  std::size_t length_table_bytes() const {
    std::size_t bytes = 0;
    for (const auto& [num, ls] : length_streams_)
      bytes += (ls.window ? ls.window->table_bytes() : 0) + ls.firsts.capacity() * sizeof ls.firsts[0] +
               (ls.first_of ? ls.first_of->size() * (sizeof(std::pair<std::uint32_t, std::size_t>) + 2 * sizeof(void*)) : 0);
    return bytes;
  }
  const std::optional<Decryptor>& decryptor() const { return decryptor_; }
  // The notes the lexer made reading the object read last (the last of
  // the repairs, where the repairs were not full): what was read past in
  // its own text, which reading it again with every byte read in would
  // read past alike.
  std::size_t lexer_notes() const { return lexer_notes_; }

 private:
  void read_header();
  PdfResult<std::pair<ObjectRef, PdfValue>> read_object_in_image(std::uint64_t offset,
                                                                  std::optional<std::uint32_t> expected);
  // Whether the lexer, reading [offset, to) of data_.subspan(0, limit),
  // met the image's runs left out there only where it skips white space
  // and comments, and the source's bytes of each read as such too.
  bool left_out_runs_read_as_space(std::size_t offset, std::size_t to, std::size_t limit) const;
  // Where the first token after `from` begins (or `limit`), white space
  // and comments read where the view holds them and from the source where
  // the image left runs between objects out, which the view's zeros there
  // are never read for; none where the source does not read, or a run
  // holds a token or is something else left out.
  // With `in_run`, a token in a run is where its first byte is (and
  // *in_run set) rather than none; with `data_too`, the data of streams
  // left out is read as runs are.
  std::optional<std::size_t> past_left_out_runs(std::size_t from, std::size_t limit, bool* in_run = nullptr,
                                                bool data_too = false) const;
  // Where the image leaves the first run between objects out in
  // [offset, limit), or `limit`.
  std::size_t first_left_out_run(std::size_t offset, std::size_t limit) const;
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
  // Whether the caller asked the parse to stop, asked every 4,096 objects
  // or 1 MiB of them (a few milliseconds of reading; a decoding asks after
  // every piece on its own), or it copied too much overlapping stream data;
  // once true, stays true.
  bool stopping() {
    if (stopped_ || overlapping_) return true;
    if (!options_.stopped || ((++stop_polls_ & 4095) != 0 && unasked_bytes_ < kAskAfterBytes)) return false;
    unasked_bytes_ = 0;
    return stopped_ = options_.stopped();
  }
  static constexpr std::uint64_t kAskAfterBytes = std::uint64_t{1} << 20;
  std::uint64_t unasked_bytes_ = 0;

  std::optional<std::pair<std::size_t, std::size_t>> stream_extent(std::size_t start,
                                                                   const PdfDict& dict,
                                                                   std::size_t limit);
  std::optional<std::int64_t> resolve_length(ObjectRef ref);
  std::optional<std::int64_t> length_in_object_stream(std::uint32_t num, const XrefSlot& slot);
  // A decryptor for the object streams that hold stream lengths, made from
  // the trailer before the objects are decrypted; null when there is none.
  const Decryptor* early_decryptor();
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
  // The data of a stream left out, read into the stream.
  PdfResult<void> read_in(PdfStream& stream) const;
  void load_object_streams(const std::map<std::uint32_t, std::vector<std::uint32_t>>& wanted);
  void extract_object_stream(std::uint32_t stream_num, const PdfStream& stream,
                             const std::unordered_set<std::uint32_t>* only);
  // The members `only` names that the cross-reference data places in the
  // stream.
  void extract_members(std::uint32_t stream_num, const PdfStream& stream,
                       const std::unordered_set<std::uint32_t>& only);
  void scan();
  // The start of the first "N G obj" header whose keyword lies in
  // [pos, end), with where to search on; none when there is none.
  std::optional<std::pair<std::size_t, std::size_t>> next_object_header(std::size_t pos, std::size_t end) const;
  void recover_trailer();
  bool catalog_usable() const;
  bool hoist_direct_pages(bool mend_kids);
  // A reference to the page tree (/Root, /Pages, a kid of a tree that shows
  // no page otherwise) whose generation names no object, where the file
  // holds that number under one other generation, is taken as that object,
  // as the viewer takes it (a common writer slip: /Kids [5 1 R] for
  // "5 0 obj"). Noted at `at`, the place of the object (or section) that
  // holds the reference.
  bool mend_generation(PdfValue& value, std::string_view where, std::uint64_t at);
  // Where the object of that number stands in the file (its object stream's
  // place for a member), as the cross-reference data or the scan found it;
  // 0 when neither knows it.
  std::uint64_t object_offset(std::uint32_t num) const;
  PdfResult<ObjectStore> parse();

  ByteView data_;
  ParseOptions options_;
  // Data left out of options_.image is read in (an object stream read as
  // one).
  bool read_whole_ = false;
  // Where a position of data_ lies in options_.image's view.
  std::uint64_t image_offset(std::size_t at) const {
    return static_cast<std::uint64_t>(data_.data() - options_.image->view().data()) + at;
  }
  // An image read on demand (SparseImage::on_demand) holds only what its
  // readers read in: the structure read reads in the bytes it is about to
  // look at (ensure), and a search of the whole file reads in the rest
  // first (ensure_all). A read that fails leaves `image_failed_` set: what
  // was read from those bytes is no reading of the file.
  bool on_demand() const { return options_.image && options_.image->has_unread(); }
  void ensure(std::size_t from, std::size_t to) const {
    if (on_demand() && !options_.image->read_unread(image_offset(from), image_offset(std::min(to, data_.size()))))
      image_failed_ = true;
  }
  void ensure_all() const {
    if (!on_demand() || stopped_) return;
    bool asked = false;
    if (!options_.image->read_rest([&] { return asked = options_.stopped && options_.stopped(); })) {
      if (asked) stopped_ = true;
      else image_failed_ = true;
    }
  }
  // The first byte at or after `p` that is no white space, read in as far
  // as that.
  std::size_t space_end_read(std::size_t p) const;
  // Whether a cross-reference section begins at `at` (read in as needed).
  bool names_section_read(std::uint64_t at) const;
  mutable bool image_failed_ = false;
  std::size_t lexer_notes_ = 0;
  // Only these objects are read (and the object streams holding them).
  const std::unordered_set<std::uint32_t>* only_ = nullptr;
  ObjectStore store_;
  SlotTable slots_;
  // Answers for the entries handed over (hand_over_slots); none before.
  std::function<std::optional<XrefSlot>(std::uint32_t)> slots_elsewhere_;
  // Free entries as runs [first, end); a run of frees costs one node, so a
  // section declaring billions of free numbers stays small.
  std::map<std::uint32_t, std::uint64_t> free_;
  std::map<std::uint32_t, std::uint64_t>::iterator last_free_ = free_.end();
  // At or past every run's end (is_free's quick answer).
  std::uint64_t free_end_ = 0;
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
  mutable bool stopped_ = false;
  std::uint32_t stop_polls_ = 0;
  bool ends_cleanly_ = false;
  std::uint64_t bytes_decoded_ = 0;
  // /Prev entries mended by taking the revision before (read_sections).
  std::size_t prev_mended_ = 0;
  // Objects the scan read directly from the file, and those it took from
  // object streams; the file position of the object stream being taken.
  std::unordered_set<std::uint32_t> scanned_objects_;
  std::unordered_set<std::uint32_t> taken_from_streams_;
  std::unordered_set<std::uint32_t> unreadable_;  // noted as such by the scan
  // The structure is_structure names by number: the object streams the
  // scan used and the cross-reference stream it took the trailer from;
  // every stream an entry names as its object stream (the one named last,
  // kept aside, as entries come in runs of one stream), structure where its
  // dictionary says it can be. Where the cross-reference streams of the
  // sections read begin.
  std::unordered_set<std::uint32_t> structure_;
  std::unordered_set<std::uint32_t> containers_;
  std::uint64_t last_container_ = std::numeric_limits<std::uint64_t>::max();
  // The one named last in ObjectStore::input_containers, for the same runs.
  std::uint64_t last_named_container_ = std::numeric_limits<std::uint64_t>::max();
  std::vector<std::uint64_t> section_streams_;
  std::optional<std::uint64_t> scan_stream_at_;
  // Scan results: object number to (offset, generation) of the last
  // occurrence; trailers in file order.
  std::unordered_map<std::uint32_t, std::pair<std::size_t, std::uint16_t>> scan_offsets_;
  std::vector<std::size_t> scan_trailers_;
  std::vector<std::size_t> scan_starts_;
  std::unordered_set<std::uint32_t> resolving_lengths_;
  std::unordered_set<std::uint32_t> resolving_values_;
  HeldBytes held_;
  // The object streams lengths are read from, each with its member table
  // kept and its decoding counted in held_ (given up oldest first). Once
  // reads that go back, or decode again after the decoding was given up,
  // have cost a few times the data (MemberWindow::reads_back), the first
  // token of every member is read in one pass and kept: 20,000 pages whose
  // lengths stood in one object stream in reverse page order decoded it
  // from the start for each, 447 s of an export. One stream that does not
  // read is failed.
  struct LengthStream : HeldBytes::Holder {
    std::optional<MemberWindow> window;
    bool failed = false;
    // By item, once read in one pass: the member's first token where it is
    // an integer.
    std::vector<std::optional<std::int64_t>> firsts;
    // Each number's first item, made when an entry's index names no member
    // of its number.
    std::unique_ptr<std::unordered_map<std::uint32_t, std::size_t>> first_of;
    void give_up() override {
      if (window) window->release();
    }
  };
  std::unordered_map<std::uint32_t, LengthStream> length_streams_;
  // The first token of member `k` of `ls`'s window where it is an integer.
  std::optional<std::int64_t> first_integer(LengthStream& ls, std::size_t k);
  void read_lengths_on(LengthStream& ls);
  std::uint64_t tables_built_ = 0;
  bool reading_length_stream_ = false;
  std::optional<Decryptor> early_decryptor_;
  bool early_decryptor_tried_ = false;
  Offsets bounds_;  // sorted offsets of the objects being read
  std::vector<std::size_t> endstream_at_;
  bool endstream_listed_ = false;
  std::optional<Decryptor> decryptor_;
  std::optional<ObjectRef> encrypt_ref_;
  // Stream data the image left in the file stays there once the file is
  // known to be encrypted, decrypted as it is read (detail::DecryptedSource):
  // for objects a lazy store reads after open.
  bool decrypt_as_read_ = false;
};

}  // namespace vl::pdf::detail
