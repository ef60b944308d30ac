// The lazily read store: the objects of a file whose cross-reference data
// reads as it stands, each read the first time it is asked for, and the
// ObjectTable that hands them out (or holds a store's objects of its own).
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <deque>
#include <functional>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <span>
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

using detail::DocParser;
using detail::Lexer;
using detail::offset_base;
using detail::Tok;
using detail::Token;
using detail::XrefSlot;

namespace {
constexpr std::string_view kPdfHeader = "%PDF-";
CommandError unreadable_file() { return {ErrorCode::file_unreadable, "the file could no longer be read"}; }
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
  // What a slot says of its object, as read from where it is kept.
  struct Slot {
    std::uint32_t num = 0;
    std::uint16_t gen = 0;  // the header's, or 0 in an object stream
    bool in_stream = false;
    // The offset; for a member of an object stream, the stream's number
    // and above it the member's place there (stream_of, index_of).
    std::uint64_t where = 0;
    // Null until read; missing() for an object that does not read (or is
    // file structure: a cross-reference or object stream).
    std::atomic<const Entry*>& entry;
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
    // Numbers are distinct and at least 1: where they run 1..count without
    // gaps (most files) object `num` stands at slot num - 1.
    if (nums_.empty()) return num == 0 ? 0 : std::min<std::size_t>(num - 1, count_);
    if (num != 0) {
      const std::size_t guess = std::min<std::size_t>(num - 1, count_ - 1);
      if (nums_[guess] == num) return guess;
    }
    return static_cast<std::size_t>(std::lower_bound(nums_.begin(), nums_.end(), num) - nums_.begin());
  }
  Slot slot(std::size_t i) const {
    const Kept& k = slots_[i];
    const std::uint32_t num = nums_.empty() ? static_cast<std::uint32_t>(i + 1) : nums_[i];
    if (!(k.at & kMember)) return {num, static_cast<std::uint16_t>(k.at >> kGenShift), false, k.at & kOffsets, k.entry};
    return {num, 0, true, k.at == kNowhere ? kNowhere : k.at & ~kMember, k.entry};
  }
  // The cross-reference entry of object `num` as its slot says it (the
  // parser's lookups after open: a stream's /Length, an object stream's
  // place); none where no slot has that number.
  std::optional<XrefSlot> entry_of(std::uint32_t num) const {
    const std::size_t i = slot_of(num);
    if (i >= count_) return std::nullopt;
    const Slot s = slot(i);
    if (s.num != num) return std::nullopt;
    if (!s.in_stream) return XrefSlot{.field2 = s.where, .field3 = s.gen, .type = 1};
    // A stream numbered past what a number can be, as the entry said it.
    if (s.where == kNowhere) return XrefSlot{.field2 = std::uint64_t{1} << 32, .type = 2};
    return XrefSlot{.field2 = stream_of(s), .field3 = index_of(s), .type = 2};
  }
  // The object of slot `i`, read now where it was not; null when missing.
  const Entry* entry(std::size_t i) const {
    const Entry* e = slots_[i].entry.load(std::memory_order_acquire);
    if (!e) e = read(i);
    return e == missing() ? nullptr : e;
  }
  bool known_missing(std::size_t i) const { return slots_[i].entry.load(std::memory_order_acquire) == missing(); }
  // Whether slot `i` is an object of the document (a cross-reference or
  // object stream the cross-reference data names is not), judged by its
  // dictionary alone where that reads cleanly: the highest number is asked
  // at open, and reading the object there read a whole image of an
  // encrypted file to decrypt it.
  bool is_object(std::size_t i) const {
    if (const Entry* e = slots_[i].entry.load(std::memory_order_acquire)) return e != missing();
    const Slot s = slot(i);
    {
      Reading reading(*this);
      if (s.in_stream) return stream_lists(s);
      if (const std::optional<bool> judged = judged_by_dictionary(s)) return *judged;
    }
    // Any other object as the store reads it, which is as the whole parse
    // reads it: a structure dictionary left unterminated before its stream,
    // read by the lexer alone, was taken for an object of the document.
    return entry(i) != nullptr;
  }
  // Whether a member's object stream lists it, by the stream's header
  // alone (its members are not read): a number the cross-reference data
  // names as a member of a stream that holds no such member, or of no
  // stream, is no object, as the whole parse and other readers take it
  // (a free number). Taken as one, object 9,000,000 so listed made the
  // highest number one the page library cannot hold, and every save
  // failed. Under the lock.
  bool stream_lists(const Slot& s) const {
    if (s.where == kNowhere) return false;
    Container& c = container(stream_of(s));
    if (c.failed || !c.window) return false;
    const bool listed = member_index(c, s).has_value();
    counted(c);
    return listed;
  }
  // Whether an object read directly is of the document, judged by where it
  // stands and by its dictionary reading cleanly; nothing where that does
  // not read cleanly. Under the lock.
  std::optional<bool> judged_by_dictionary(const Slot& s) const {
    const DocParser& p = *parser_;
    if (!read_in(s.where)) return false;
    const std::size_t limit = limit_of(s.where);
    work_.bytes_lexed += limit - std::min<std::size_t>(limit, s.where);
    Lexer lexer(p.data().subspan(0, limit), static_cast<std::size_t>(s.where));
    std::uint32_t num;
    std::uint16_t gen;
    if (!detail::read_object_header(lexer, num, gen)) return false;
    // Its dictionary glanced at where it reads cleanly, building only the
    // entries is_structure looks at (/N and /First, two integers): read
    // whole, the dictionaries of 10,000 object streams numbered above every
    // member (as writers number them) took 84 M instructions of the first
    // page of a million objects in object streams, 12 % (72 K building one
    // key alone; callgrind).
    {
      static constexpr std::string_view kMembers[] = {"N", "First"};
      std::vector<std::size_t> stray, bad_hex;
      Lexer glance = lexer;
      glance.forgive(stray, bad_hex);
      const auto dict = glance.read_dict_keeping(glance.next(), kMembers, 500);
      if (dict && stray.empty() && bad_hex.empty()) {
        // A stream the cross-reference data names as structure is none.
        const Token after = glance.next();
        if (after.kind != Tok::eof)
          return !(after.kind == Tok::keyword && after.text == "stream" && p.is_structure(s.num, s.where, *dict));
      }
    }
    return std::nullopt;
  }
  // The page list found at open, for the trailer's /Root then.
  PdfValue pages_root_;
  std::vector<ObjectRef> pages_;
  // What the page list reads of each page glanced at in that walk
  // (ObjectTable::page_entries). The walk's glance reads these keys' values
  // where it would have lexed past them, and the page sizes then read no
  // page again: reading them again from where the glance had found them was
  // 81 of 517 million instructions of the first page of a 20,000-page file
  // (callgrind), and keeping the text of a member's values aside for it 299
  // of 4,000 million of 50,000 pages in object streams. A record a page,
  // sorted by reference, and the numbers of the entries it has in
  // page_numbers_ from `first` (a box four, /Rotate and /UserUnit one each,
  // in that order; an integer /Rotate by its bits): 36 bytes for a page with
  // a parent and a media box, where the entries whole took 64 and put the
  // first page of the 20,000-page file 0.3 MiB above the build before.
  struct PageRecord {
    std::uint32_t num = 0, parent_num = 0, first = 0;
    std::uint16_t gen = 0, parent_gen = 0;
    std::uint8_t has = 0;
  };
  std::vector<PageRecord> page_records_;
  std::vector<float> page_numbers_;
  void keep_page_entries(ObjectRef ref, const ObjectTable::PageEntries& e) {
    using Entries = ObjectTable::PageEntries;
    if (page_numbers_.size() > std::numeric_limits<std::uint32_t>::max() - 16) return;
    page_records_.push_back(PageRecord{ref.num, e.parent_ref.num, static_cast<std::uint32_t>(page_numbers_.size()),
                                       ref.gen, e.parent_ref.gen, e.has});
    if (e.has & Entries::media) page_numbers_.insert(page_numbers_.end(), e.media_box.begin(), e.media_box.end());
    if (e.has & Entries::crop) page_numbers_.insert(page_numbers_.end(), e.crop_box.begin(), e.crop_box.end());
    if (e.has & Entries::rotate)
      page_numbers_.push_back(e.has & Entries::rotate_real ? e.rotate_as_real : std::bit_cast<float>(e.rotate_int));
    if (e.has & Entries::unit) page_numbers_.push_back(e.user_unit);
  }
  std::optional<ObjectTable::PageEntries> page_entries(ObjectRef ref) const {
    using Entries = ObjectTable::PageEntries;
    const auto at = std::lower_bound(page_records_.begin(), page_records_.end(), ref,
                                     [](const PageRecord& r, ObjectRef x) { return ObjectRef{r.num, r.gen} < x; });
    if (at == page_records_.end() || at->num != ref.num || at->gen != ref.gen) return std::nullopt;
    Entries e;
    e.has = at->has;
    e.parent_ref = ObjectRef{at->parent_num, at->parent_gen};
    const float* n = page_numbers_.data() + at->first;
    if (e.has & Entries::media) {
      std::copy_n(n, 4, e.media_box.begin());
      n += 4;
    }
    if (e.has & Entries::crop) {
      std::copy_n(n, 4, e.crop_box.begin());
      n += 4;
    }
    if (e.has & Entries::rotate) {
      if (e.has & Entries::rotate_real)
        e.rotate_as_real = *n++;
      else
        e.rotate_int = std::bit_cast<std::int32_t>(*n++);
    }
    if (e.has & Entries::unit) e.user_unit = *n;
    return e;
  }

  // ObjectTable::glance for slot `i`, whose number the caller matched.
  ObjectTable::Glance glance(std::size_t i, ObjectRef ref, std::span<const std::string_view> keys) const;
  // ObjectTable::glance_values for slot `i`.
  ObjectTable::Glance::State glance_values(std::size_t i, ObjectRef ref, std::span<const std::string_view> keys,
                                           std::span<std::optional<PdfValue>> values) const;
  bool holds(std::size_t i) const {
    const Entry* e = slots_[i].entry.load(std::memory_order_acquire);
    return e && e != missing();
  }
  std::vector<std::pair<std::uint64_t, std::string>> notes() const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::uint64_t, std::string>> out;
    for (const ObjectStore::Repair& r : parser_->store().repairs) out.emplace_back(r.offset, r.what);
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
  // pages in object streams built 100,000 values, 130 MiB, before page 1),
  // and the stream is decoded only as far as the members asked for end
  // (detail::MemberWindow). A stream that does not read is remembered as
  // such: its members are missing without another try (a 1 MiB array named
  // as the stream of 2,000 kids was read again per kid, for minutes).
  struct Container : detail::HeldBytes::Holder {
    bool failed = false;
    // Its members were read on in one pass (read_stream_on): once, as what
    // that leaves unread (members that do not read) is read alone.
    bool read_on = false;
    std::uint64_t noted_at = 0;  // where notes about its members go
    // The member table, kept once read, and the decoding with its window,
    // counted in the parser's HeldBytes, which gives the oldest up
    // (MemberWindow::release).
    std::optional<detail::MemberWindow> window;
    // Each number's first place among the items, made when an entry's
    // index first names no member of its number: a search of all items for
    // each such entry is quadratic in a stream of a million members. Kept
    // with the table.
    std::unique_ptr<std::unordered_map<std::uint32_t, std::size_t>> first_of;
    void give_up() override {
      if (window) window->release();
    }
    std::size_t held_bytes() const { return window ? window->held() : 0; }
    std::size_t table_bytes() const {
      return (window ? window->table_bytes() : 0) +
             (first_of ? first_of->size() * (sizeof(std::pair<std::uint32_t, std::size_t>) + 2 * sizeof(void*)) : 0);
    }
  };
  // While the open runs: asked while a stream decodes.
  std::function<bool()> stopped_;
  // Object stream `stream_num` with its data decoded; failed when it does
  // not read. Under the lock.
  Container& container(std::uint32_t stream_num) const;
  // Slot `i`'s member in its stream's decoded data; none when the header
  // lists it nowhere (past /N, say) or the stream does not read as far.
  // Valid until the stream is next used. Under the lock.
  std::optional<detail::MemberWindow::Member> member_bytes(Container& c, const Slot& s) const;
  // Where the member `s` names stands among its stream's items; none when the
  // header lists it nowhere. `c` has its window. Under the lock.
  std::optional<std::size_t> member_index(Container& c, const Slot& s) const;
  // Every member of the stream `c` not yet read, read in the order they
  // stand, where reads that go back have cost twice the data
  // (MemberWindow::reads_back): where members are asked for out of order
  // in a stream too large to keep in spans, each would decode it from the
  // start again (65,542 members, a save of page 1 past 14 minutes), and
  // small members each cost the span they sit in. A long member is held as
  // far as its value ends (padding is passed over). Under the lock.
  void read_stream_on(Container& c, std::uint32_t stream_num) const;
  // Counts what `c` holds now, and gives up the oldest streams (`c` too,
  // once it is done with, where it alone is above the bound).
  void counted(Container& c) const {
    detail::HeldBytes& held = parser_->held();
    if (c.window) held.hold(c, c.held_bytes());
    else held.release(c);
    held.settle();
  }
  static constexpr std::uint64_t kNowhere = std::numeric_limits<std::uint64_t>::max();
  static std::uint32_t stream_of(const Slot& s) { return static_cast<std::uint32_t>(s.where); }
  static std::uint32_t index_of(const Slot& s) { return static_cast<std::uint32_t>(s.where >> 32); }
  // ObjectTable::glance for a member of an object stream.
  ObjectTable::Glance glance_member(std::size_t i, ObjectRef ref, std::span<const std::string_view> keys) const;
  // What a glance reads of a member's dictionary, where it reads as it
  // stands.
  static ObjectTable::Glance glance_in(const detail::MemberWindow::Member& member,
                                       std::span<const std::string_view> keys);
  void hold(std::size_t i, ObjectRef ref, PdfValue value) const {
    ++work_.values_built;
    values_.emplace_back(ref, std::move(value));
    slots_[i].entry.store(&values_.back(), std::memory_order_release);
  }
  void drop(std::size_t i) const { slots_[i].entry.store(missing(), std::memory_order_release); }
  // Where the parser stops reading an object at `offset`. Objects are
  // mostly asked for in the order they stand in the file (the headers at
  // open, then the pages), so the bound after the one found last is tried
  // before a search. Called at open or under the lock.
  std::size_t limit_of(std::uint64_t offset) const {
    const auto& b = parser_->bounds();
    const std::size_t at = static_cast<std::size_t>(offset);
    std::size_t next = next_bound_;
    if (!(next < b.size() && at < b[next] && (next == 0 || b[next - 1] <= at)))
      next = b.first_after(at);
    next_bound_ = next + 1;
    return next == b.size() ? parser_->data().size() : b[next];
  }
  // Reads the bytes of the object at `offset` into an image on demand
  // where some were never read, with the objects that follow it within
  // kReadAhead: one read for the many small objects a page tree keeps
  // together (20,000 page dictionaries read in one by one took 40,000
  // reads and 1.5 x the CPU of the first page). False when the file no
  // longer reads. Under the lock (or at open).
  static constexpr std::size_t kReadAhead = std::size_t{64} << 10;
  bool read_in(std::uint64_t offset) const {
    if (!image_ || !image_->has_unread()) return true;
    const auto& b = parser_->bounds();
    const std::size_t at = static_cast<std::size_t>(offset);
    const std::size_t next = b.first_after(at);
    std::size_t to = next == b.size() ? parser_->data().size() : b[next];
    image_->used(base_ + offset, base_ + to);
    if (!image_->unread_in(base_ + offset, base_ + to)) return true;
    // A stretch of 2 MiB holding small objects alone is read in whole at
    // the first read into it (see small_stretches_).
    const std::uint64_t stretch = (base_ + offset) / kStretch;
    std::size_t from = at;
    if (!image_->given_back(base_ + offset)) {
      if (stretch < small_stretches_.size() && small_stretches_[stretch]) {
        if (!image_->read_unread(stretch * kStretch, (stretch + 1) * kStretch)) return false;
        // An object running on into the next stretch.
        if (!image_->unread_in(base_ + offset, base_ + to)) return true;
      }
    } else {
      // Given back since, from the first object of the kReadAhead-aligned
      // block that holds it: objects read again in the opposite order (the
      // highest number's judge reads the dictionaries of 10,000 object
      // streams from the last) read a block at a time, not 1.5 KB.
      const std::uint64_t block = (base_ + offset) / kReadAhead * kReadAhead;
      const std::size_t first = block > base_ ? b.first_after(static_cast<std::size_t>(block - base_ - 1)) : b.size();
      if (first < b.size() && b[first] <= at) from = b[first];
    }
    const std::size_t ahead = b.first_after(from + kReadAhead);
    if (ahead != 0) to = std::max(to, b[ahead - 1]);
    return image_->read_in(base_ + from, base_ + to);
  }
  static constexpr std::uint64_t kStretch = std::uint64_t{2} << 20;
  // Whether each stretch of 2 MiB of the image holds small objects alone
  // (and bytes between them): none of 64 KiB or more, which could hold
  // data SparseImage::read_in leaves out. Such stretches are given huge
  // pages and read in whole at the first read into one; the others keep
  // small pages, so that data left out never becomes resident. Read in
  // 64 KiB at a time in small pages, the first page of 20,000 (6 MB, all
  // structure) took 1.22 x the CPU of the image read whole and 50,000
  // pages in object streams 1.10 x (7-9 pairs); so, 1.06 x and 0.98 x,
  // the first page of a million small objects still at 127.6 MiB (huge
  // pages asked for the whole image: 129.9 MiB). Made at open.
  std::vector<bool> small_stretches_;
  void find_small_stretches() {
    if (!image_ || !image_->has_unread()) return;
    const auto& b = parser_->bounds();
    const std::uint64_t size = image_->view().size();
    small_stretches_.assign(static_cast<std::size_t>((size + kStretch - 1) / kStretch), true);
    constexpr std::uint64_t kSmall = std::uint64_t{64} << 10;
    std::uint64_t last = 0;
    for (std::size_t k = 0; k <= b.size(); ++k) {
      const std::uint64_t end = k < b.size() ? base_ + b[k] : size;
      if (end - last >= kSmall)
        for (std::uint64_t st = last / kStretch; st * kStretch < end && st < small_stretches_.size(); ++st)
          small_stretches_[static_cast<std::size_t>(st)] = false;
      last = std::max(last, end);
    }
    for (std::size_t st = 0; st < small_stretches_.size(); ++st)
      if (small_stretches_[st]) image_->use_huge_pages(st * kStretch, (st + 1) * kStretch);
  }
  // Whether the object at each offset the cross-reference data gives
  // begins with a header naming the number of the slot listed there
  // (setting its generation), read through `buffer` from the image's
  // source in offset order. The error when stopped or the file does not
  // read.
  PdfResult<bool> headers_name_their_slots(std::span<const std::uint64_t> not_slots, std::size_t direct,
                                               const std::function<bool()>& stopped);

  // The steps of open(). Each answers true to go on, false where the whole
  // parse reads the file, or the error that fails the open.
  //   read_head            the header, and the whole file where bytes come
  //                        before it
  //   make_slots           a slot for each entry of the cross-reference
  //                        data, each header checked against its slot
  //   hand_reads_to_slots  decryption set up, and the parser's reads of
  //                        objects answered by the slots
  //   store_of             the store over the slots
  //   walk_page_tree       the catalog and page tree as the whole parse
  //                        takes them unmended, each kid glanced at once
  static PdfResult<void> read_head(SparseImage& image, const ParseOptions& options);
  PdfResult<bool> make_slots(std::optional<std::uint32_t> encrypt_num, const std::function<bool()>& stopped);
  PdfResult<bool> hand_reads_to_slots(std::optional<std::uint32_t> encrypt_num);
  static ObjectStore store_of(const std::shared_ptr<LazyObjects>& lazy);
  PdfResult<bool> walk_page_tree(const ObjectStore& read, const std::function<bool()>& stopped);
  // Whether the entry of `num` is a slot's (the encryption dictionary is
  // the parser's own).
  static bool listed(std::uint32_t num, std::optional<std::uint32_t> encrypt_num) {
    return num != 0 && num <= 0x7FFFFFFFu && num != encrypt_num;
  }

  std::shared_ptr<SparseImage> image_;
  std::uint64_t base_ = 0;
  // An image read on demand gives back what it holds past its bound after
  // each read (SparseImage::give_back), once nothing read from its view is
  // looked at any more: the lock is held from before the read until then,
  // and no stream data is shared with such an image. A read that searches
  // the whole file reads all of it in: given back once (the places of
  // "endstream", listed once for every stream whose /Length is wrong), and
  // kept from the second on, as the whole parse keeps it, since such a
  // read may come again for each object (a stream's data beginning or
  // ending past a long run of white space: given back every time, 500 of
  // them in a 25 MB file took 16 s, against 0.6 s).
  mutable bool gives_back_ = false;
  mutable int whole_reads_ = 0;
  struct Reading {
    explicit Reading(const LazyObjects& l) : lock(l.mutex_), lazy(l), had_unread(l.image_ && l.image_->has_unread()) {}
    ~Reading() {
      if (!lazy.gives_back_) return;
      if (had_unread && !lazy.image_->has_unread() && ++lazy.whole_reads_ > 1) lazy.gives_back_ = false;
      else lazy.image_->give_back();
    }
    std::lock_guard<std::mutex> lock;
    const LazyObjects& lazy;
    const bool had_unread;
  };
  // A slot as kept, 16 bytes (a million of them in some files; 24 with the
  // number in each, 7.6 MiB more at the peak of such a file's first page):
  // the offset with the header's generation above it, or, marked
  // kMember, the member's stream and place as Slot::where has them, its
  // place at most kLastIndex (a larger one names no member either, and is
  // looked for by number as it was). The numbers are kept apart, and only
  // where they do not run 1..count.
  struct Kept {
    std::uint64_t at = 0;
    mutable std::atomic<const Entry*> entry{nullptr};
    Kept() = default;
    explicit Kept(std::uint64_t at) : at(at) {}
    // Copied only while the slots are made at open, before any is read.
    Kept(const Kept& o) : at(o.at), entry(o.entry.load(std::memory_order_relaxed)) {}
    Kept& operator=(const Kept& o) {
      at = o.at;
      entry.store(o.entry.load(std::memory_order_relaxed), std::memory_order_relaxed);
      return *this;
    }
  };
  static_assert(sizeof(Kept) == 16);
  static constexpr std::uint64_t kMember = std::uint64_t{1} << 63;
  static constexpr int kGenShift = 47;
  static constexpr std::uint64_t kOffsets = (std::uint64_t{1} << kGenShift) - 1;
  static constexpr std::uint64_t kLastIndex = (std::uint64_t{1} << 31) - 2;
  static std::uint64_t kept_direct(std::uint64_t offset, std::uint16_t gen) {
    return offset | static_cast<std::uint64_t>(gen) << kGenShift;
  }
  static std::uint64_t kept_member(std::uint64_t where) {
    if (where == kNowhere) return kNowhere;
    return kMember | std::min(where >> 32, kLastIndex) << 32 | (where & 0xFFFFFFFFu);
  }
  std::vector<Kept, detail::HugePages<Kept>> slots_;
  // Each slot's number, where they do not run 1..count; empty where they do.
  std::vector<std::uint32_t, detail::HugePages<std::uint32_t>> nums_;
  std::size_t count_ = 0;
  mutable std::mutex mutex_;
  // Guarded by mutex_: the parser and its state, the objects read (a deque,
  // so that what was handed out stays where it is), the object streams
  // met and the bytes of decoded data they keep.
  std::unique_ptr<DocParser> parser_;
  mutable std::deque<Entry> values_;
  mutable std::unordered_map<std::uint32_t, Container> containers_;
  mutable ObjectTable::Work work_;
  // Set by read_direct where the object's bytes could not be read in; the
  // slots whose last read failed so.
  mutable bool not_read_in_ = false;
  // Set where a decoding was stopped at the open's asking.
  mutable bool stop_seen_ = false;
  mutable std::unordered_set<std::size_t> not_read_in_slots_;

 public:
  // Whether the last read of slot `i` could not read its bytes in.
  bool failed_to_read_in(std::size_t i) const {
    std::lock_guard lock(mutex_);
    return not_read_in_slots_.count(i) != 0;
  }

 private:

 public:
  ObjectTable::Work work() const {
    std::lock_guard lock(mutex_);
    ObjectTable::Work work = work_;
    work.entries_beside_slots = parser_->slots().size();
    work.bytes_kept = parser_->held().held();
    // Lengths the parser took from object streams.
    work.bytes_decoded += parser_->bytes_decoded();
    work.tables_built += parser_->tables_built();
    work.bytes_in_tables = parser_->length_table_bytes();
    for (const auto& [num, c] : containers_) work.bytes_in_tables += c.table_bytes();
    return work;
  }

 private:
  // The bound limit_of tries first.
  mutable std::size_t next_bound_ = 0;
};

const LazyObjects::Entry* LazyObjects::read(std::size_t i) const {
  Reading reading(*this);
  if (const Entry* e = slots_[i].entry.load(std::memory_order_acquire)) return e;
  const Slot s = slot(i);
  if (s.in_stream) {
    read_member(i);
  } else {
    read_direct(i);
  }
  // An object whose bytes could not be read in is missing this time only,
  // a read that failed (did_not_read): the file may read again (a save
  // after the reader came back).
  if (std::exchange(not_read_in_, false)) {
    not_read_in_slots_.insert(i);
  } else {
    if (!not_read_in_slots_.empty()) not_read_in_slots_.erase(i);
    if (!s.entry.load(std::memory_order_relaxed)) drop(i);
  }
  return s.entry.load(std::memory_order_relaxed);
}

void LazyObjects::read_direct(std::size_t i) const {
  DocParser& p = *parser_;
  const Slot s = slot(i);
  const std::size_t notes = p.store().repairs.size();
  if (!read_in(s.where)) {
    p.note(s.where, "object " + std::to_string(s.num) + " could no longer be read; taken as missing");
    not_read_in_ = true;
    return;
  }
  work_.bytes_lexed += limit_of(s.where) - std::min<std::size_t>(limit_of(s.where), s.where);
  auto object = p.read_object_at(s.where, s.num);
  const std::size_t lexer_notes = object ? p.lexer_notes() : 0;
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
      // The lexer's own notes mend nothing outside the object's text,
      // which read_object_at read as the whole parse reads it.
      const bool mended = p.store().repairs.size() - notes > lexer_notes;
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
        p.store().repairs.resize(notes);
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
  if (const PdfStream* stream = object->second.as_stream(); stream && p.is_structure(s.num, s.where, stream->dict))
    return;
  if (p.decryptor()) p.decryptor()->decrypt_object(object->first, object->second);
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

// What ObjectTable::page_entries keeps of a page whose glance kept
// `kept`; none where the page list must read it otherwise (the rules of
// the page list's own reading of a page's keys).
std::optional<ObjectTable::PageEntries> page_entries_of(const PdfDict& kept) {
  using Entries = ObjectTable::PageEntries;
  const PdfValue* type = kept.get("Type");
  if (!type || !type->is_name("Page")) return std::nullopt;
  auto number = [](const PdfValue& v, float& f) {
    if (const std::int64_t* i = v.as_int()) {
      f = static_cast<float>(*i);
      return true;
    }
    if (const double* r = v.as_real()) {
      f = static_cast<float>(*r);
      return true;
    }
    return false;
  };
  auto box = [&](const PdfValue& v, std::array<float, 4>& out) {
    const PdfArray* a = v.as_array();
    if (!a || a->size() < 4) return false;
    for (std::size_t k = 0; k < 4; ++k)
      if (!number((*a)[k], out[k])) return false;
    return true;
  };
  Entries e;
  if (const PdfValue* v = kept.get("Parent")) {
    if (!v->as_ref()) return std::nullopt;
    e.parent_ref = *v->as_ref();
    e.has |= Entries::parent;
  }
  if (const PdfValue* v = kept.get("MediaBox")) {
    if (!box(*v, e.media_box)) return std::nullopt;
    e.has |= Entries::media;
  }
  if (const PdfValue* v = kept.get("CropBox")) {
    if (!box(*v, e.crop_box)) return std::nullopt;
    e.has |= Entries::crop;
  }
  if (const PdfValue* v = kept.get("Rotate")) {
    if (const std::int64_t* i = v->as_int()) {
      if (*i < std::numeric_limits<std::int32_t>::min() || *i > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
      e.rotate_int = static_cast<std::int32_t>(*i);
      e.has |= Entries::rotate;
    } else if (!number(*v, e.rotate_as_real)) {
      return std::nullopt;
    } else {
      e.has |= Entries::rotate | Entries::rotate_real;
    }
  }
  if (const PdfValue* v = kept.get("UserUnit")) {
    if (!number(*v, e.user_unit)) return std::nullopt;
    e.has |= Entries::unit;
  }
  return e;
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
  const Slot s = slot(i);
  auto answer_read = [&](const Entry* e) {
    if (e == missing()) return ObjectTable::Glance{State::missing, {}};
    if (e->first != ref) return unsure;
    return glance_at(e->second, keys);
  };
  if (const Entry* e = s.entry.load(std::memory_order_acquire)) return answer_read(e);
  if (s.in_stream && ref.gen == 0) return glance_member(i, ref, keys);
  if (s.in_stream || s.gen != ref.gen) return unsure;
  Reading reading(*this);
  if (const Entry* e = s.entry.load(std::memory_order_relaxed)) return answer_read(e);
  const DocParser& p = *parser_;
  if (!read_in(s.where)) return unsure;
  // What read_direct reads, and the same way, up to the first thing it
  // would do otherwise than take the dictionary as it stands: restore
  // bytes the image left out, note a word or byte it skipped, take stream
  // data, note an object running to the end of the file, decrypt a
  // string.
  const std::size_t limit = limit_of(s.where);
  if (s.where >= p.data().size() || (image_ && image_->leaves_out(base_ + s.where, base_ + limit))) return unsure;
  work_.bytes_lexed += limit - s.where;
  Lexer lexer(p.data().subspan(0, limit), static_cast<std::size_t>(s.where));
  std::vector<std::size_t> stray, bad_hex;
  lexer.forgive(stray, bad_hex);
  std::uint32_t num;
  std::uint16_t gen;
  if (!detail::read_object_header(lexer, num, gen) || num != s.num || gen != ref.gen) return unsure;
  auto dict = lexer.read_dict_keeping(lexer.next(), keys, 500);
  if (!dict || !stray.empty() || !bad_hex.empty()) return unsure;
  const Token after = lexer.next();
  if (after.kind == Tok::eof || (after.kind == Tok::keyword && after.text == "stream")) return unsure;
  PdfDict kept = std::move(*dict);
  if (p.decryptor())
    for (const PdfDict::Entry& e : kept)
      if (holds_string(e.second)) return unsure;
  return ObjectTable::Glance{State::dictionary, std::move(kept)};
}

ObjectTable::Glance::State LazyObjects::glance_values(std::size_t i, ObjectRef ref,
                                                      std::span<const std::string_view> keys,
                                                      std::span<std::optional<PdfValue>> values) const {
  ObjectTable::Glance g = glance(i, ref, keys);
  spread(g, keys, values);
  return g.state;
}

LazyObjects::Container& LazyObjects::container(std::uint32_t stream_num) const {
  DocParser& p = *parser_;
  Container& c = containers_[stream_num];
  if (c.failed || c.window || stop_seen_) return c;
  auto give_up = [&](std::uint64_t at, std::string what) -> Container& {
    c.failed = true;
    p.note(at, std::move(what));
    return c;
  };
  const std::optional<XrefSlot> slot = p.slot(stream_num);
  if (!slot || slot->type != 1)
    return give_up(0, "object stream " + std::to_string(stream_num) + " unreadable; its objects taken as null");
  const std::uint64_t at = slot->field2;
  if (at < p.data().size() && !read_in(at))
    return give_up(at, "object stream " + std::to_string(stream_num) + " could no longer be read");
  // What does not begin as a dictionary is no stream, and is not built to
  // find that out: a 1 MiB array named as the stream took 0.6 s to build.
  if (at < p.data().size() && !(image_ && image_->leaves_out(base_ + at, base_ + at + 64))) {
    Lexer lexer(p.data().subspan(0, limit_of(at)), static_cast<std::size_t>(at));
    std::uint32_t num;
    std::uint16_t gen;
    if (detail::read_object_header(lexer, num, gen) && lexer.next().kind != Tok::dict_open)
      return give_up(at, "object stream " + std::to_string(stream_num) + " unreadable; its objects taken as null");
  }
  // An object stream is structure: its text and data read whole, as the
  // whole parse reads them (the parser reads its data in). A run between
  // its value and "endobj" is read from the source a piece at a time, as
  // for any object (read_direct): restored with the stream, 512 MiB of
  // white space there was held whole to read one member.
  work_.bytes_lexed += limit_of(at) - std::min<std::size_t>(limit_of(at), at);
  const std::size_t notes = p.store().repairs.size();
  auto object = p.read_structure_object_at(at, stream_num);
  if (image_) {
    const std::uint64_t from = base_ + at, to = base_ + limit_of(at);
    const bool mended = p.store().repairs.size() != notes;
    bool elsewhere = false;
    for (const SparseImage::Extent& gap : image_->left_out())
      if (gap.end() > from && gap.offset < to && (mended || !gap.between_objects)) elsewhere = true;
    if (elsewhere) {
      if (!image_->restore(from, to))
        return give_up(at, "object stream " + std::to_string(stream_num) + " could no longer be read");
      p.store().repairs.resize(notes);
      object = p.read_structure_object_at(at, stream_num);
    }
  }
  PdfStream* stream = object ? object->second.as_stream() : nullptr;
  // Raw data past 64 KiB is read from the file again as it is decoded, a
  // piece at a time: held, a stream of 1.4 MB raw with 65,542 members was
  // above the store's bound beside its table, given up after every member
  // read and decoded again from the start for the next.
  constexpr std::size_t kHeldRawMost = std::size_t{64} << 10;
  if (stream && image_ && stream->data_offset && !stream->shared_owner && stream->data.size() > kHeldRawMost) {
    stream->left_out = stream->data.size();
    stream->source = image_->source();
    stream->source_offset = base_ + *stream->data_offset;
    Bytes().swap(stream->data);
  }
  if (stream && p.decryptor()) p.decryptor()->decrypt_object(object->first, object->second);
  if (!stream)
    return give_up(at, "object stream " + std::to_string(stream_num) + " unreadable; its objects taken as null");
  const std::uint64_t noted_at = stream->data_offset.value_or(0);
  auto opened = detail::MemberWindow::open(std::move(*stream), p.options().stream_limit, stopped_);
  if (!opened && opened.error().code == ErrorCode::cancelled) {
    stop_seen_ = true;
    return c;
  }
  if (!opened || !*opened)
    return give_up(at, "object stream " + std::to_string(stream_num) + " unreadable; its objects taken as null");
  c.noted_at = noted_at;
  c.window = std::move(**opened);
  ++work_.tables_built;
  work_.bytes_decoded += c.window->decoded();
  return c;
}

std::optional<std::size_t> LazyObjects::member_index(Container& c, const Slot& s) const {
  // A stream holding the number twice: the member the entry names, as the
  // whole parse takes it (the first only where the entry's index names no
  // member of that number).
  const auto& items = c.window->items();
  const std::uint32_t index = index_of(s);
  if (index < items.size() && items[index].second == s.num) return index;
  if (!c.first_of) {
    c.first_of = std::make_unique<std::unordered_map<std::uint32_t, std::size_t>>();
    for (std::size_t j = items.size(); j-- > 0;) (*c.first_of)[items[j].second] = j;
  }
  if (auto at = c.first_of->find(s.num); at != c.first_of->end()) return at->second;
  return std::nullopt;
}

std::optional<detail::MemberWindow::Member> LazyObjects::member_bytes(Container& c, const Slot& s) const {
  // An open told to stop reads nothing more (the store is not kept).
  if (!c.window || stop_seen_) return std::nullopt;
  const std::optional<std::size_t> k = member_index(c, s);
  if (!k) return std::nullopt;
  const std::uint64_t before = c.window->decoded();
  auto member = c.window->member(*k, stopped_);
  work_.bytes_decoded += c.window->decoded() - before;
  if (!member) {
    // Stopped: the open fails; otherwise the data stopped decoding before
    // the member, which then does not read.
    if (member.error().code == ErrorCode::cancelled) stop_seen_ = true;
    return std::nullopt;
  }
  return *member;
}

void LazyObjects::read_member(std::size_t i) const {
  const Slot s = slot(i);
  if (s.where == kNowhere) return;
  const std::uint32_t stream_num = stream_of(s);
  Container& c = container(stream_num);
  if (c.failed) return;
  if (c.window && !stop_seen_) {
    const std::optional<std::size_t> k = member_index(c, s);
    if (k && !c.read_on && c.window->reads_back(*k)) {
      read_stream_on(c, stream_num);
      if (holds(i)) {
        counted(c);
        return;
      }
    }
  }
  const auto member = member_bytes(c, s);
  if (member) {
    auto value = parser_->read_member(stream_num, c.noted_at, member->data, member->start, member->end, s.num);
    if (value) hold(i, ObjectRef{s.num, 0}, std::move(*value));
  }
  counted(c);
}

void LazyObjects::read_stream_on(Container& c, std::uint32_t stream_num) const {
  c.read_on = true;
  const auto& items = c.window->items();
  for (std::size_t at = 0; at < items.size() && c.window && !stop_seen_; ++at) {
    const std::size_t k = c.window->item_by_start(at);
    const std::uint32_t num = items[k].second;
    const std::size_t j = slot_of(num);
    if (j >= count_) continue;
    const Slot s = slot(j);
    if (s.num != num || !s.in_stream || s.where == kNowhere || stream_of(s) != stream_num ||
        s.entry.load(std::memory_order_acquire))
      continue;
    if (member_index(c, s) != k) continue;
    const auto member = member_bytes(c, s);
    if (!member) continue;
    auto value = parser_->read_member(stream_num, c.noted_at, member->data, member->start, member->end, num);
    if (value) hold(j, ObjectRef{num, 0}, std::move(*value));
  }
}

ObjectTable::Glance LazyObjects::glance_member(std::size_t i, ObjectRef ref,
                                               std::span<const std::string_view> keys) const {
  ObjectTable::Glance unsure;
  const Slot s = slot(i);
  Reading reading(*this);
  if (const Entry* e = s.entry.load(std::memory_order_relaxed)) {
    if (e == missing()) return ObjectTable::Glance{ObjectTable::Glance::State::missing, {}};
    return e->first == ref ? glance_at(e->second, keys) : unsure;
  }
  if (s.where == kNowhere) return unsure;
  Container& c = container(stream_of(s));
  // What does not read as it stands is read whole, and noted then.
  if (c.failed) return unsure;
  if (c.window && !c.read_on && !stop_seen_) {
    // Where reads back have cost enough, the stream's members are read on
    // as for a read, and the glance answered from the member read.
    const std::optional<std::size_t> k = member_index(c, s);
    if (k && c.window->reads_back(*k)) {
      read_stream_on(c, stream_of(s));
      counted(c);
      if (const Entry* e = s.entry.load(std::memory_order_acquire)) {
        if (e == missing()) return ObjectTable::Glance{ObjectTable::Glance::State::missing, {}};
        return e->first == ref ? glance_at(e->second, keys) : unsure;
      }
    }
  }
  const auto member = member_bytes(c, s);
  ObjectTable::Glance g = member ? glance_in(*member, keys) : unsure;
  counted(c);
  return g;
}

ObjectTable::Glance LazyObjects::glance_in(const detail::MemberWindow::Member& member,
                                           std::span<const std::string_view> keys) {
  ObjectTable::Glance unsure;
  Lexer lexer(member.data.first(member.end), member.start);
  std::vector<std::size_t> stray, bad_hex;
  lexer.forgive(stray, bad_hex);
  const Token first = lexer.next();
  if (first.kind != Tok::dict_open) return unsure;
  auto dict = lexer.read_dict_keeping(first, keys, 500);
  if (!dict || !stray.empty() || !bad_hex.empty()) return unsure;
  return ObjectTable::Glance{ObjectTable::Glance::State::dictionary, std::move(*dict)};
}

PdfResult<bool> LazyObjects::headers_name_their_slots(std::span<const std::uint64_t> not_slots,
                                                          std::size_t direct,
                                                          const std::function<bool()>& stopped) {
  // The headers are read from the source in pieces of up to 1 MiB, each
  // ending kHeaderMost past the last object beginning in it, into one
  // buffer: read from an image on demand they would make every page of it
  // resident (a file of a million small objects is most of it headers).
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  constexpr std::size_t kHeaderMost = 256;
  const DocParser& p = *parser_;
  const auto& b = p.bounds();
  const std::size_t size = p.data().size();
  const bool from_view = !image_ || !image_->has_unread();
  const ByteSource* source = image_ ? image_->source().get() : nullptr;
  std::vector<std::uint8_t> buffer;
  std::size_t buffer_from = 0, buffer_to = 0;
  auto fill = [&](std::size_t from, std::size_t to) {
    buffer.resize(to - from);
    if (!source->read(base_ + from, std::span(buffer.data(), buffer.size()))) return false;
    buffer_from = from;
    buffer_to = to;
    return true;
  };
  std::size_t named = 0;
  for (std::size_t k = 0; k < b.size(); ++k) {
    if ((k & 4095) == 0 && stopped && stopped()) return std::unexpected(cancelled_error());
    const std::size_t at = b[k];
    if (k > 0 && b[k - 1] == at) return false;  // two objects at one place
    const std::size_t limit = k + 1 < b.size() ? b[k + 1] : size;
    std::uint32_t num = 0;
    std::uint16_t gen = 0;
    bool header = false;
    if (from_view) {
      Lexer lexer(p.data().subspan(0, limit), at);
      header = detail::read_object_header(lexer, num, gen) &&
               !(image_ && image_->leaves_out(base_ + at, base_ + lexer.pos()));
    } else {
      for (int tries = 0;; ++tries) {
        if (at < buffer_from || std::min(limit, at + kHeaderMost) > buffer_to) {
          std::size_t to = std::min(size, at + kPiece);
          if (tries == 0) {
            // Up to kHeaderMost past the last object that begins in it.
            const std::size_t last = std::max(k, b.first_after(to > kHeaderMost ? to - kHeaderMost : 0));
            if (last != k) to = std::min(to, std::max(b[last - 1], at) + kHeaderMost);
            to = std::min(size, std::max(to, at + kHeaderMost));
          } else {
            to = std::min(to, limit);
          }
          if (!fill(at, to)) return std::unexpected(unreadable_file());
        }
        const std::size_t end = std::min(limit, buffer_to);
        Lexer lexer(ByteView(buffer.data(), end - buffer_from), at - buffer_from);
        header = detail::read_object_header(lexer, num, gen);
        // A header not told within the bytes at hand (white space or a
        // comment running on) is read again from a piece of its own.
        if (lexer.pos() + buffer_from < end || end == limit) break;
        if (tries > 0) return false;
        buffer_to = 0;
      }
    }
    if (!header) {
      if (std::binary_search(not_slots.begin(), not_slots.end(), static_cast<std::uint64_t>(at))) continue;
      return false;
    }
    const std::size_t i = slot_of(num);
    if (i < count_ && slot(i).num == num && !slot(i).in_stream && slot(i).where == at) {
      slots_[i].at = kept_direct(at, gen);
      ++named;
    } else if (!std::binary_search(not_slots.begin(), not_slots.end(), static_cast<std::uint64_t>(at))) {
      return false;
    }
  }
  return named == direct;
}

// The header read in; offset_base looks further (the last startxref and
// the section it names) only where bytes come before the header, and the
// file is then read in as read() reads it.
PdfResult<void> LazyObjects::read_head(SparseImage& image, const ParseOptions& options) {
  if (!image.has_unread()) return {};
  constexpr std::size_t kHead = 1024 + 5;
  if (!image.read_unread(0, kHead)) return std::unexpected(unreadable_file());
  const ByteView head = image.view().first(std::min(image.view().size(), kHead));
  const auto header = std::search(head.begin(), head.end(), kPdfHeader.begin(), kPdfHeader.end());
  bool stopped = false;
  auto stop_asked = [&] { return stopped = options.stopped && options.stopped(); };
  if (header != head.end() && header != head.begin() && !image.read_rest(stop_asked))
    return std::unexpected(stopped ? cancelled_error() : unreadable_file());
  return {};
}

PdfResult<bool> LazyObjects::make_slots(std::optional<std::uint32_t> encrypt_num,
                                        const std::function<bool()>& stopped) {
  DocParser& p = *parser_;
  // Slots made straight from the entries, which come in number order where
  // the numbers run without gaps (as in most files); a sorted copy of the
  // numbers made first, the slots then value-initialized and overwritten
  // from it, was another pass over a million entries and 4 MiB more while
  // the open ran.
  // Offsets past what a slot keeps (128 TiB) are left to the whole parse.
  if (p.data().size() > kOffsets) return false;
  slots_.reserve(p.slots().size());
  // Room for every offset at once: grown by doubling, a million of them
  // cost 7 % of the open's CPU (0.76 s against 0.70 s, 9 pairs).
  p.bounds().reserve(p.slots().size());
  auto& nums = nums_;
  bool gaps = false, in_order = true;
  // The offsets of objects given no slot, whose headers are not checked.
  std::vector<std::uint64_t> not_slots;
  std::size_t direct = 0;  // slots of objects outside object streams
  p.slots().for_each([&](std::uint32_t num, const XrefSlot& x) {
    if (x.type == 1 && x.field2 < p.data().size()) p.bounds().push_back(static_cast<std::size_t>(x.field2));
    if ((x.type != 1 && x.type != 2) || !listed(num, encrypt_num)) {
      if (x.type == 1) not_slots.push_back(x.field2);
      return;
    }
    direct += x.type == 1;
    const std::size_t i = slots_.size();
    if (!gaps && num != i + 1) {
      // The first gap: the numbers so far ran 1..i.
      gaps = true;
      nums.reserve(p.slots().size());
      for (std::size_t k = 1; k <= i; ++k) nums.push_back(static_cast<std::uint32_t>(k));
    }
    in_order = in_order && (!gaps || i == 0 || nums[i - 1] < num);
    if (gaps) nums.push_back(num);
    // A stream numbered past what a number can be holds nothing, as the
    // whole parse finds.
    slots_.emplace_back(x.type == 1 ? kept_direct(x.field2, 0)
                        : x.field2 > std::numeric_limits<std::uint32_t>::max()
                            ? kNowhere
                            : kept_member(x.field2 | static_cast<std::uint64_t>(x.field3) << 32));
  });
  p.bounds().sort();
  if (!in_order) {
    // Numbers past the array by number come unordered (few: an update's).
    std::vector<std::pair<std::uint32_t, std::uint64_t>> by_number;
    by_number.reserve(nums.size());
    for (std::size_t i = 0; i < nums.size(); ++i) by_number.emplace_back(nums[i], slots_[i].at);
    std::sort(by_number.begin(), by_number.end());
    for (std::size_t i = 0; i < nums.size(); ++i) {
      nums[i] = by_number[i].first;
      slots_[i].at = by_number[i].second;
    }
  }
  std::sort(not_slots.begin(), not_slots.end());
  count_ = slots_.size();
  find_small_stretches();
  // Each object must begin where the data says, with its own number: the
  // whole parse mends a file where one does not (its generation is the
  // header's, as the whole parse keys it).
  return headers_name_their_slots(not_slots, direct, stopped);
}

PdfResult<bool> LazyObjects::hand_reads_to_slots(std::optional<std::uint32_t> encrypt_num) {
  DocParser& p = *parser_;
  auto decrypting = p.set_up_decryption();
  if (!decrypting) return std::unexpected(decrypting.error());
  p.serve_later_reads();
  if (p.store().recovered) return false;
  // From here the slots answer for every entry they hold.
  p.hand_over_slots([this](std::uint32_t num) { return entry_of(num); },
                    [&](std::uint32_t num) { return !listed(num, encrypt_num); });
  p.store().objects.clear();
  for (const char* key : {"Prev", "XRefStm", "Type", "W", "Index", "Length", "Filter", "DecodeParms", "DL", "F",
                          "FFilter", "FDecodeParms"})
    p.trailer().remove(key);
  return true;
}

ObjectStore LazyObjects::store_of(const std::shared_ptr<LazyObjects>& lazy) {
  DocParser& p = *lazy->parser_;
  ObjectStore store;
  store.version = p.store().version;
  store.header_comment = p.store().header_comment;
  store.trailer = p.trailer();
  store.startxref = p.store().startxref;
  store.offset_base = lazy->base_;
  store.xref_form = p.store().xref_form;
  store.ends_cleanly = p.ends_cleanly();
  store.encryption = std::move(p.store().encryption);
  p.store().encryption.reset();
  store.objects = ObjectTable(lazy);
  return store;
}

PdfResult<bool> LazyObjects::walk_page_tree(const ObjectStore& read, const std::function<bool()>& stopped) {
  // The catalog and page tree as the whole parse would take them without
  // mending: the catalog with its page tree, every kid an object of its own
  // generation.
  const PdfValue* root = read.trailer.get("Root");
  const PdfDict* catalog = root && root->as_ref() ? read.object_dict(*root->as_ref()) : nullptr;
  const PdfValue* pages = catalog ? catalog->get("Pages") : nullptr;
  if (!pages || !pages->as_ref() || !read.object_dict(*pages->as_ref())) return false;
  // Room for the pages the root counts, a hint only (no page is an object
  // but a listed one): grown by doubling, the records of 50,000 pages held
  // a third more than they take at the first page's peak (heaptrack).
  // Reserved, not touched: a /Count that lies makes no memory resident.
  const std::optional<std::int64_t> count = read.object_dict(*pages->as_ref())->get_int("Count");
  if (count && *count > 0) {
    const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(*count, count_));
    page_records_.reserve(room);
    page_numbers_.reserve(4 * room);
  }
  // Each kid is glanced at for its /Kids and what the page sizes read:
  // read whole, 20,000 page dictionaries were most of the time and memory
  // of opening such a file. What each kid's glance said is kept until the
  // page list is made from it below, so that the list reads no page again;
  // a page's sizes are kept apart in page_records_, its glance keeping
  // /Type alone.
  static constexpr std::string_view kids_key[] = {"Type",    "Kids",   "Parent",  "MediaBox",
                                                  "CropBox", "Rotate", "UserUnit"};
  std::unordered_map<ObjectRef, ObjectTable::Glance, ObjectRefHash> glanced_kids;
  std::vector<ObjectRef> pending{*pages->as_ref()};
  std::unordered_set<ObjectRef, ObjectRefHash> seen;
  // The walk asks whether to stop at every kid, and the decoding of an
  // object stream for one after every piece it decodes (MemberWindow): a
  // kid may cost the read of a stream of any size, and 48 kids once took
  // 26 s.
  auto stop_asked = [&] { return stop_seen_ || (stopped && stopped()); };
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
      if (kid.as_dict()) return false;
      const ObjectRef* r = kid.as_ref();
      if (!r) continue;
      auto at = glanced_kids.find(*r);
      if (at == glanced_kids.end()) {
        at = glanced_kids.emplace(*r, read.objects.glance(*r, kids_key)).first;
        ObjectTable::Glance& fresh = at->second;
        if (fresh.state == ObjectTable::Glance::State::dictionary) {
          if (auto entries = page_entries_of(fresh.kept)) keep_page_entries(*r, *entries);
          // What places the kid in the tree alone is kept: a page (no
          // /Kids, not /Type /Pages) as an empty dictionary, which the page
          // list takes for a page, and a node's /Type and /Kids made anew
          // (five searches of each page's entries to remove the others cost
          // 13 million instructions of 20,000 pages).
          PdfDict placed;
          if (fresh.kept.has("Kids") || fresh.kept.name_is("Type", "Pages"))
            for (std::string_view key : std::span(kids_key).first(2))
              if (PdfValue* v = fresh.kept.get(key)) placed.set(std::string(key), std::move(*v));
          fresh.kept = std::move(placed);
        }
      }
      const ObjectTable::Glance& g = at->second;
      if (g.state == ObjectTable::Glance::State::missing) continue;
      if (g.state == ObjectTable::Glance::State::dictionary) {
        // A kid without an array of kids has nothing to walk.
        if (g.kept.get_array("Kids")) pending.push_back(*r);
        continue;
      }
      if (!read.find(*r)) {
        const std::size_t i = slot_of(r->num);
        if (i < count_ && slot(i).num == r->num && entry(i)) return false;
        continue;
      }
      pending.push_back(*r);
    }
  }
  // Kids mostly come in number order: sorted already, they cost a pass.
  auto by_ref = [](const PageRecord& a, const PageRecord& b) {
    return ObjectRef{a.num, a.gen} < ObjectRef{b.num, b.gen};
  };
  if (!std::is_sorted(page_records_.begin(), page_records_.end(), by_ref))
    std::sort(page_records_.begin(), page_records_.end(), by_ref);
  pages_root_ = *root;
  pages_ = detail::page_list_by(read, &glanced_kids);
  if (stop_asked()) return std::unexpected(cancelled_error());
  return true;
}

PdfResult<std::optional<ObjectStore>> LazyObjects::open(std::shared_ptr<SparseImage> image, ParseOptions options) {
  if (!image || options.require_clean_end) return std::nullopt;
  options.image = image.get();
  const bool gives_back = image->has_unread();
  if (!gives_back) options.share_data_of = image;
  if (auto head = read_head(*image, options); !head) return std::unexpected(head.error());
  const ByteView view = image->view();
  const std::uint64_t base = offset_base(view);
  auto lazy = std::make_shared<LazyObjects>();
  lazy->image_ = image;
  lazy->base_ = base;
  lazy->stopped_ = options.stopped;
  lazy->gives_back_ = gives_back;
  lazy->parser_ = std::make_unique<DocParser>(view.subspan(static_cast<std::size_t>(base)), options);
  DocParser& p = *lazy->parser_;
  auto sections = p.read_structure();
  if (p.cancelled()) return std::unexpected(cancelled_error());
  if (!sections || !*sections || p.damaged() || p.store().recovered || !p.has_trailer() || !p.trailer().has("Root"))
    return std::nullopt;

  std::optional<std::uint32_t> encrypt_num;
  if (const PdfValue* e = p.trailer().get("Encrypt"); e && e->as_ref()) encrypt_num = e->as_ref()->num;
  // Each step goes on (true), leaves the file to the whole parse (false)
  // or fails the open.
  PdfResult<bool> step = lazy->make_slots(encrypt_num, options.stopped);
  if (step && *step) step = lazy->hand_reads_to_slots(encrypt_num);
  ObjectStore store;
  if (step && *step) {
    store = store_of(lazy);
    step = lazy->walk_page_tree(store, options.stopped);
  }
  if (!step) return std::unexpected(step.error());
  if (!*step) return std::nullopt;
  // Later reads are a worker's for a page, not the open's.
  lazy->stopped_ = nullptr;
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
  return lazy_->entry(i) == nullptr && (lazy_->known_missing(i) || lazy_->failed_to_read_in(i));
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

std::optional<ObjectTable::PageEntries> ObjectTable::page_entries(ObjectRef ref) const {
  if (!lazy_) return std::nullopt;
  return lazy_->page_entries(ref);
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

}  // namespace vl::pdf
