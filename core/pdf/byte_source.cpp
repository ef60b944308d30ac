// The sparse image of a PDF's bytes and streams whose data stays in their
// source.
#include "core/pdf/byte_source.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>

#include "core/pdf/lexer.hpp"
#include "core/pdf/pdf.hpp"

namespace vl::pdf {

namespace {

// Pieces of this size are read at a time.
constexpr std::size_t kPiece = std::size_t{1} << 20;

constexpr std::uint64_t kPage = 4096;
// Bytes kept at each end of a stream's data: a reader that checks for
// "endstream" a little before or after where a /Length says finds the
// file's bytes there.
constexpr std::uint64_t kMargin = 4096;
// Bytes read again before where the search goes on, so that a keyword or
// an object header across two pieces is seen whole.
constexpr std::uint64_t kBehind = 64;

bool is_space(std::uint8_t c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == 0; }
bool is_delimiter(std::uint8_t c) {
  return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' ||
         c == '/' || c == '%';
}
bool is_regular(std::uint8_t c) { return !is_space(c) && !is_delimiter(c); }
bool is_digit(std::uint8_t c) { return c >= '0' && c <= '9'; }

// The first `word` in [from, to). Found by its rarest letter with memchr
// ('j' of "obj", 'x' of "xref", 'm' of "stream"), then compared whole:
// memmem took half of opening a 100 MB file of images, where these letters
// come once in 256 bytes and memchr runs ten times as fast.
const std::uint8_t* find(const std::uint8_t* from, const std::uint8_t* to, std::string_view word) {
  if (from >= to || static_cast<std::size_t>(to - from) < word.size()) return nullptr;
  std::size_t key = 0;
  for (std::size_t i = 1; i < word.size(); ++i)
    if (word[i] == 'j' || word[i] == 'x' || word[i] == 'm') key = i;
  const std::uint8_t* last = to - word.size();  // the last place the word may start
  for (const std::uint8_t* p = from + key;;) {
    p = static_cast<const std::uint8_t*>(
        std::memchr(p, static_cast<unsigned char>(word[key]), static_cast<std::size_t>(last + key + 1 - p)));
    if (!p) return nullptr;
    const std::uint8_t* start = p - key;
    if (std::memcmp(start, word.data(), word.size()) == 0) return start;
    if (++p > last + key) return nullptr;
  }
}

// Where the object header whose "obj" is at `at` begins (digits, white
// space, digits, white space, the keyword and no regular character after
// it); null when it is none. `lo` is the first byte that may be looked at.
const std::uint8_t* object_header_start(const std::uint8_t* lo, const std::uint8_t* at, const std::uint8_t* hi) {
  if (at + 3 < hi && is_regular(at[3])) return nullptr;
  const std::uint8_t* p = at;
  auto spaces = [&] {
    const std::uint8_t* start = p;
    while (p > lo && is_space(p[-1])) --p;
    return p != start;
  };
  auto digits = [&] {
    const std::uint8_t* start = p;
    while (p > lo && is_digit(p[-1])) --p;
    return p != start;
  };
  spaces();
  if (!digits() || !spaces() || !digits()) return nullptr;
  return p;
}

bool object_header_at(const std::uint8_t* lo, const std::uint8_t* at, const std::uint8_t* hi) {
  return object_header_start(lo, at, hi) != nullptr;
}

bool word_at(const std::uint8_t* lo, const std::uint8_t* at, std::string_view word) {
  return at - lo >= static_cast<std::ptrdiff_t>(word.size()) &&
         std::memcmp(at - word.size(), word.data(), word.size()) == 0;
}

// The keywords that end the bytes between objects (besides "stream", which
// the search for stream data finds).
constexpr std::string_view kMarks[] = {"obj", "xref", "trailer", "%%EOF", "%PDF-"};
constexpr std::size_t kMarkCount = std::size(kMarks);

// The bytes between objects, as the first pass meets the keywords: each
// keyword ends what was open; "endobj", "%%EOF" and the header open it
// again, an object header or a section keeps it shut, and a word that only
// contains a keyword ("/Subj", a comment's "streamline") splits it.
class Between {
 public:
  Between(std::vector<SparseImage::Extent>& out, std::uint64_t smallest, std::uint64_t from)
      : out_(&out), smallest_(smallest), from_(from) {}

  // A keyword from `at` to `after`; whether the bytes after it lie between
  // objects (none: as before it).
  void mark(std::uint64_t at, std::uint64_t after, std::optional<bool> opens) {
    const bool was_open = open_;
    if (open_) {
      const std::uint64_t from = (from_ + kMargin + kPage - 1) / kPage * kPage;
      const std::uint64_t until = at > kMargin ? (at - kMargin) / kPage * kPage : 0;
      if (until > from && until - from >= smallest_) out_->push_back({from, until - from, true});
    }
    open_ = opens.value_or(was_open);
    from_ = after;
  }
  // Whether the bytes being searched lie between objects, and since where.
  bool open() const { return open_; }
  std::uint64_t from() const { return from_; }
  // The range searched ends at `at`, where an object or a section begins:
  // the bytes since the last keyword, or since the data of a stream ending
  // at `data_end`, end there whether or not "endobj" came first (an object
  // without it, then a run of white space). A reader that lexes into them
  // checks them against the source or reads them in (read_object_at).
  void end_range(std::uint64_t at, std::uint64_t data_end) {
    open_ = true;
    from_ = std::max(from_, data_end);
    mark(at, at, std::nullopt);
  }

 private:
  std::vector<SparseImage::Extent>* out_;
  std::uint64_t smallest_;
  bool open_ = true;  // bytes before the header are no object's either
  std::uint64_t from_ = 0;
};

// Whether `at` lies in a comment: a '%' comes after the last end of line
// before it, looking back no further than `lo`; `unseen` where neither
// comes there.
bool in_comment(const std::uint8_t* lo, const std::uint8_t* at, bool unseen) {
  for (const std::uint8_t* p = at; p > lo;) {
    const std::uint8_t c = *--p;
    if (c == '%') return true;
    if (c == '\n' || c == '\r') return false;
  }
  return unseen;
}

// The data of a stream may hold no object header and no cross-reference
// section ("xref" and white space: a table, or "startxref").
bool hides_structure(const std::uint8_t* lo, const std::uint8_t* from, const std::uint8_t* to,
                     const std::uint8_t* hi) {
  for (const std::uint8_t* p = from; (p = find(p, to, "obj")); ++p)
    if (object_header_at(lo, p, hi)) return true;
  for (const std::uint8_t* p = from; (p = find(p, to, "xref")); ++p)
    if (p + 4 < hi && is_space(p[4])) return true;
  return false;
}

// Stream data at least this long is skipped by its /Length; shorter data
// is searched, which costs no read of its end and no lexing of its
// dictionary (the 20,000 small content streams of a 20,000-page file). At
// 64 KiB rather than a window's 1 MiB, a 100 MB file of 400 images of
// 256 KiB opened in 0.73 x the CPU (medians of 15 pairs): data inside the
// window read already is still not searched.
constexpr std::uint64_t kSkipFrom = std::uint64_t{64} << 10;

// Where the data of a stream that begins at `data_start` ends (the offset of
// its "endstream"), taken from the /Length of the dictionary in [header,
// keyword): the bytes of the window from the object's header to its
// "stream" keyword, which must be that header, one dictionary and white
// space, lexed as the parser lexes them, and a direct integer /Length of at
// least kSkipFrom. "endstream" must follow, after an optional end of line,
// in the bytes `scan` reads there, inside the file. Nothing otherwise: the
// data is then searched.
std::optional<std::uint64_t> end_by_length(const std::uint8_t* header, const std::uint8_t* keyword,
                                           std::uint64_t data_start, const ByteSource& scan, std::uint64_t size) {
  detail::Lexer lexer(ByteView(header, static_cast<std::size_t>(keyword - header)));
  std::vector<std::size_t> stray, bad_hex;
  lexer.forgive(stray, bad_hex);
  std::uint32_t num = 0;
  std::uint16_t gen = 0;
  if (!detail::read_object_header(lexer, num, gen)) return std::nullopt;
  detail::Token first = lexer.next();
  if (first.kind != detail::Tok::dict_open) return std::nullopt;
  auto dict = lexer.read_value_from(std::move(first), 500);
  lexer.skip_space();
  if (!dict || !lexer.at_end() || !stray.empty() || !bad_hex.empty() || !dict->as_dict()) return std::nullopt;
  const PdfValue* length = dict->as_dict()->get("Length");
  const std::int64_t* n = length ? length->as_int() : nullptr;
  if (!n || *n < 0 || static_cast<std::uint64_t>(*n) < kSkipFrom || data_start > size ||
      static_cast<std::uint64_t>(*n) > size - data_start)
    return std::nullopt;
  const std::uint64_t at = data_start + static_cast<std::uint64_t>(*n);
  std::uint8_t tail[11];  // an end of line and "endstream"
  const std::size_t got = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof tail, size - at));
  if (!scan.read(at, std::span(tail, got))) return std::nullopt;
  const std::size_t eol = got >= 2 && tail[0] == '\r' && tail[1] == '\n' ? 2
                          : got >= 1 && (tail[0] == '\r' || tail[0] == '\n') ? 1
                                                                            : 0;
  if (got < eol + 9 || std::memcmp(tail + eol, "endstream", 9) != 0) return std::nullopt;
  return at + eol;
}

}  // namespace

SparseImage::SparseImage(SparseImage&& o) noexcept
    : source_(std::move(o.source_)), data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)),
      left_out_(std::move(o.left_out_)), unread_(std::exchange(o.unread_, 0)), read_in_(o.read_in_),
      pieces_(std::move(o.pieces_)), uses_(o.uses_), held_(std::exchange(o.held_, 0)), held_peak_(o.held_peak_),
      hold_most_(o.hold_most_) {}

SparseImage& SparseImage::operator=(SparseImage&& o) noexcept {
  if (this != &o) {
    if (data_) ::munmap(data_, size_);
    source_ = std::move(o.source_);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    left_out_ = std::move(o.left_out_);
    unread_ = std::exchange(o.unread_, 0);
    read_in_ = o.read_in_;
    pieces_ = std::move(o.pieces_);
    uses_ = o.uses_;
    held_ = std::exchange(o.held_, 0);
    held_peak_ = o.held_peak_;
    hold_most_ = o.hold_most_;
  }
  return *this;
}

SparseImage::~SparseImage() {
  if (data_) ::munmap(data_, size_);
}

namespace {

// Asks for huge pages where the image will hold every byte of an aligned
// 2 MiB stretch, in place of a fault per 4 KiB page read in: 2.6 % off the
// first page of a 20,000-page file (6 MB, all structure). A stretch holding
// data left out keeps small pages, so that what is left out never becomes
// resident.
constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;

void ask_huge_pages(std::uint8_t* data, std::size_t size, const std::vector<SparseImage::Extent>& left_out) {
  const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(data);
  std::uintptr_t from = (begin + kHuge - 1) / kHuge * kHuge;
  const std::uintptr_t end = begin + size;
  auto next_gap = left_out.begin();
  std::uintptr_t run = 0;  // where the run of stretches to ask for begins
  auto ask = [&](std::uintptr_t to) {
    if (run && to > run) ::madvise(reinterpret_cast<void*>(run), to - run, MADV_HUGEPAGE);
    run = 0;
  };
  for (; from + kHuge <= end; from += kHuge) {
    const std::uint64_t lo = from - begin, hi = lo + kHuge;
    while (next_gap != left_out.end() && next_gap->end() <= lo) ++next_gap;
    if (next_gap != left_out.end() && next_gap->offset < hi) {
      ask(from);
      continue;
    }
    if (!run) run = from;
  }
  ask(from);
}

}  // namespace

namespace {

// The first pass over [from, range_end) of a file of `size` bytes, through
// `scan`, where `from` is 0 or where an object begins and `range_end` is
// the file's end or where an object or a section begins: what read() leaves
// out there, in file order (see read()). None when stopped or `scan` does
// not read.
std::optional<std::vector<SparseImage::Extent>> first_pass(const ByteSource& scan_source, std::uint64_t size,
                                                           std::uint64_t from, std::uint64_t range_end,
                                                           std::uint64_t smallest_left_out,
                                                           const std::function<bool()>& stopped, bool skip_by_length) {
  const ByteSource* scan = &scan_source;
  std::vector<SparseImage::Extent> out;
  if (from >= range_end) return out;
  // The first window begins a little before `from`, so that a header there
  // is seen whole and after the window's first byte.
  const std::uint64_t first_start = from > kBehind ? from - kBehind : 0;
  std::vector<std::uint8_t> window(static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, range_end - first_start)));
  std::uint64_t next = from;  // where the search goes on
  bool inside = false, hides = false;
  std::uint64_t data_start = 0, data_ended = 0;
  // Whether the last keyword met was an object's header (its text, and
  // then its stream's data, follow).
  bool in_object = false;
  // Where the last object header the search met begins, until a stream's
  // data begins after it.
  std::optional<std::uint64_t> header_at;
  // The scan of a 120 MB file takes about a second: a stop is asked at
  // every piece.
  Between between(out, smallest_left_out, from);
  while (next < range_end) {
    if (stopped && stopped()) return std::nullopt;
    const std::uint64_t start = next > kBehind ? next - kBehind : 0;
    const std::uint64_t end = std::min<std::uint64_t>(range_end, start + window.size());
    if (!scan->read(start, std::span(window.data(), static_cast<std::size_t>(end - start)))) return std::nullopt;
    const std::uint8_t* lo = window.data();
    const std::uint8_t* hi = lo + (end - start);
    auto at_offset = [&](std::uint64_t offset) { return lo + (offset - start); };
    auto offset_of = [&](const std::uint8_t* p) { return start + static_cast<std::uint64_t>(p - lo); };
    const bool last = end == range_end;
    // The next place of each keyword in this window (null: none begins
    // before searched[k]), searched again only once passed, so that a
    // window of many objects is searched once per keyword; and only as far
    // as the bytes asked about, so that a window holding a stream's data is
    // not searched through for each keyword (the first megabyte of a 100 MB
    // image, five times, was an eighth of opening that file).
    const std::uint8_t* marks[kMarkCount] = {};
    const std::uint8_t* searched[kMarkCount] = {};
    // The keywords that begin in [from, to), outside the data of streams.
    auto track = [&](const std::uint8_t* from, const std::uint8_t* to) {
      for (;;) {
        std::size_t which = kMarkCount;
        for (std::size_t k = 0; k < kMarkCount; ++k) {
          if (marks[k] && marks[k] < from) marks[k] = searched[k] = nullptr;
          if (!marks[k] && (!searched[k] || searched[k] < to)) {
            const std::uint8_t* begin = searched[k] && searched[k] > from ? searched[k] : from;
            // Ends past `to` by the keyword's length less one: a keyword
            // that begins before `to` is found whole.
            const std::uint8_t* end = to + std::min<std::size_t>(static_cast<std::size_t>(hi - to), kMarks[k].size() - 1);
            marks[k] = find(begin, end, kMarks[k]);
            if (!marks[k]) searched[k] = to;
          }
          if (marks[k] && marks[k] < to && (which == kMarkCount || marks[k] < marks[which])) which = k;
        }
        if (which == kMarkCount) return;
        const std::uint8_t* p = marks[which];
        const std::string_view word = kMarks[which];
        const std::uint8_t* after = p + word.size();
        const bool ends_word = after >= hi || !is_regular(*after);
        std::uint64_t at = offset_of(p);
        std::optional<bool> opens;
        if (word == "obj") {
          if (ends_word && word_at(lo, p, "end")) {
            at -= 3;
            opens = true;
          } else if (const std::uint8_t* header = object_header_start(lo, p, hi)) {
            at = offset_of(header);
            opens = false;
          }
        } else if (word == "xref") {
          if (word_at(lo, p, "start")) at -= 5;
          if (at != offset_of(p) || (after < hi && is_space(*after))) opens = false;
        } else if (word == "trailer") {
          if (ends_word) opens = false;
        } else {
          opens = true;  // "%%EOF", the header
        }
        // A word that only holds a keyword, a section or header a comment
        // names, and between objects "endobj" or "%%EOF" again, are text:
        // 300 MB of 64-byte comment lines saying "objects" were cut into
        // pieces too short to leave out, and read in whole. (A line begun
        // before the window, in a run begun before it, is taken as the
        // comment the run's lines are: the run stays open.)
        const bool run_before = between.from() < start;
        const std::uint64_t run_from = run_before ? start : between.from();
        if (!opens || (between.open() && *opens) ||
            (!*opens && in_comment(at_offset(run_from), at_offset(at), between.open() && run_before))) {
          from = p + 1;
          continue;
        }
        const bool header = word == "obj" && opens == false;
        // What follows an object's value up to the next keyword ("endobj",
        // or a header or a section where it lacks one) is left out as the
        // bytes between objects are: a reader takes the value from the
        // bytes before and checks the rest from the source, a piece at a
        // time. 64 MiB of white space before a page's "endobj" drew its
        // page at 3.5 x mutool's peak, binary junk there at 6.6 x.
        if (in_object) between.end_range(at, data_ended);
        in_object = header;
        if (header) header_at = at;
        between.mark(at, offset_of(after), opens);
        from = p + 1;
      }
    };
    for (;;) {
      if (!inside) {
        const std::uint8_t* q = find(at_offset(next), hi, "stream");
        if (!q) {
          const std::uint64_t until = last ? range_end : std::max(next, end - 8);
          track(at_offset(next), at_offset(until));
          next = until;
          break;
        }
        if (q + 8 > hi && !last) {
          track(at_offset(next), q);
          next = offset_of(q);
          break;
        }
        track(at_offset(next), q);
        next = offset_of(q) + 1;
        // Stream data follows a dictionary in an object, not a run between
        // objects or a comment: "stream" there is a word of its text.
        const bool starts_data = !(q > lo ? is_regular(q[-1]) : start != 0) && q + 6 < hi &&
                                 (q[6] == '\n' || q[6] == '\r');
        if (!starts_data || between.open()) continue;
        {
          const bool run_before = between.from() < start;
          if (in_comment(at_offset(run_before ? start : between.from()), q, false)) continue;
        }
        // So is what lies between the dictionary and "stream".
        if (in_object) between.end_range(offset_of(q), data_ended);
        between.mark(offset_of(q), offset_of(q) + 6, false);
        const std::uint64_t eol = (q[6] == '\r' && q + 7 < hi && q[7] == '\n') ? 2 : 1;
        inside = true;
        hides = false;
        data_start = offset_of(q) + 6 + eol;
        next = data_start;
        // The header and dictionary must lie in this window after its
        // first byte (a header there may have begun before it).
        const std::optional<std::uint64_t> header = std::exchange(header_at, std::nullopt);
        if (skip_by_length && header && *header > start) {
          if (const auto data_end = end_by_length(at_offset(*header), q, data_start, *scan, size)) {
            // The search goes on at "endstream", which ends the data where
            // the search of it would have.
            next = *data_end;
            if (next >= end) break;
          }
        }
        continue;
      }
      const std::uint8_t* e = find(at_offset(next), hi, "endstream");
      const std::uint8_t* to = e ? e : (last ? hi : std::max(at_offset(next), hi - 24));
      if (!hides && hides_structure(lo, at_offset(next), to, hi)) hides = true;
      if (!e) {
        next = last ? range_end : offset_of(to);
        break;
      }
      const std::uint64_t data_end = offset_of(e);
      const std::uint64_t from = (data_start + kMargin + kPage - 1) / kPage * kPage;
      const std::uint64_t until = data_end > kMargin ? (data_end - kMargin) / kPage * kPage : 0;
      if (!hides && until > from && until - from >= smallest_left_out) out.push_back({from, until - from});
      inside = false;
      next = data_end + 9;
      data_ended = next;
    }
  }
  // A range that ends before the file ends where an object or a section
  // begins, which ends the bytes between objects as its keyword would: a
  // 900 MiB comment after a page's dictionary, read in to the next object,
  // was read whole with that object.
  if (range_end < size && !inside) between.end_range(range_end, data_ended);
  return out;
}

}  // namespace

std::optional<SparseImage> SparseImage::read(std::shared_ptr<const ByteSource> source,
                                             std::uint64_t smallest_left_out, const ByteSource* scan,
                                             const std::function<bool()>& stopped, bool skip_by_length) {
  if (!source) return std::nullopt;
  if (!scan) scan = source.get();
  const std::uint64_t size = source->size();
  auto image = on_demand(std::move(source));
  if (!image || size == 0) return image;
  // First pass: the whole file in pieces, each remembered, for where the
  // data of streams and the bytes between objects lie.
  auto left_out = first_pass(*scan, size, 0, size, smallest_left_out, stopped, skip_by_length);
  if (!left_out) return std::nullopt;
  ask_huge_pages(image->data_, image->size_, *left_out);
  // Second pass: all but what is left out, into the view (asked to stop at
  // each piece).
  std::uint64_t at_byte = 0;
  for (std::size_t i = 0; i <= left_out->size(); ++i) {
    const std::uint64_t to = i < left_out->size() ? (*left_out)[i].offset : size;
    for (std::uint64_t p = at_byte; p < to; p += kPiece) {
      if (stopped && stopped()) return std::nullopt;
      if (!image->read_view(p, std::min<std::uint64_t>(to, p + kPiece))) return std::nullopt;
    }
    if (i < left_out->size()) at_byte = (*left_out)[i].end();
  }
  image->left_out_ = std::move(*left_out);
  image->unread_ = 0;
  return image;
}

std::optional<SparseImage> SparseImage::on_demand(std::shared_ptr<const ByteSource> source) {
  if (!source) return std::nullopt;
  const std::uint64_t size = source->size();
  if (size == 0) return SparseImage(std::move(source), nullptr, 0);
  // An image of 2 MiB or more begins at a 2 MiB boundary, so that its
  // stretches can be huge pages (ask_huge_pages): the room around it is
  // given back at once.
  const bool aligned = size >= kHuge;
  const std::size_t mapped = static_cast<std::size_t>(size) + (aligned ? kHuge : 0);
  void* at = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (at == MAP_FAILED) return std::nullopt;
  if (aligned) {
    const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(at);
    const std::uintptr_t begin = (first + kHuge - 1) / kHuge * kHuge;
    const std::uintptr_t end = (begin + static_cast<std::size_t>(size) + kPage - 1) / kPage * kPage;
    if (begin > first) ::munmap(at, begin - first);
    if (first + mapped > end) ::munmap(reinterpret_cast<void*>(end), first + mapped - end);
    at = reinterpret_cast<void*>(begin);
  }
  SparseImage image(std::move(source), static_cast<std::uint8_t*>(at), static_cast<std::size_t>(size));
  image.left_out_.push_back({0, size, false, true});
  image.unread_ = size;
  return image;
}

void SparseImage::use_huge_pages(std::uint64_t from, std::uint64_t to) {
  to = std::min<std::uint64_t>(to, size_);
  const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(data_);
  if (!data_ || begin % kHuge != 0 || from >= to) return;
  const std::uintptr_t a = (begin + from + kHuge - 1) / kHuge * kHuge, b = (begin + to) / kHuge * kHuge;
  if (b > a) ::madvise(reinterpret_cast<void*>(a), b - a, MADV_HUGEPAGE);
}

bool SparseImage::read_view(std::uint64_t from, std::uint64_t to) {
  // Huge pages for the whole 2 MiB stretches read in on demand (a read()
  // image asks for its own first): the cross-reference table of a million
  // objects, when it was read in as it was lexed (20 MB), faulted in 4 KiB
  // pages was a fifth of the first page's CPU.
  if (unread_ != 0 && to - from >= kHuge) use_huge_pages(from, to);
  for (std::uint64_t p = from; p < to; p += kPiece) {
    const std::uint64_t n = std::min<std::uint64_t>(kPiece, to - p);
    if (!source_->read(p, std::span(data_ + p, static_cast<std::size_t>(n)))) return false;
    read_in_ += n;
    hold(p, p + n);
  }
  return true;
}

namespace {

bool set_aside_extent(const SparseImage::Extent& e) { return e.unread && e.between_objects; }

}  // namespace

void SparseImage::hold(std::uint64_t from, std::uint64_t to) {
  if (from >= to) return;
  if (pieces_.empty()) pieces_.resize(static_cast<std::size_t>((size_ + kHeldPiece - 1) / kHeldPiece));
  ++uses_;
  // Counted by the pages touched, whole: what the read made resident.
  from = from / kPage * kPage;
  to = (to + kPage - 1) / kPage * kPage;
  for (std::uint64_t k = from / kHeldPiece; k * kHeldPiece < to; ++k) {
    Piece& piece = pieces_[static_cast<std::size_t>(k)];
    const std::uint64_t room = std::min(kHeldPiece, (size_ + kPage - 1) / kPage * kPage - k * kHeldPiece);
    const std::uint64_t a = std::max(from, k * kHeldPiece), b = std::min(to, (k + 1) * kHeldPiece);
    const std::uint64_t now = std::min<std::uint64_t>(room, piece.held + (b - a));
    held_ += now - piece.held;
    piece.held = static_cast<std::uint32_t>(now);
    piece.last_used = uses_;
  }
  held_peak_ = std::max(held_peak_, held_);
}

void SparseImage::used(std::uint64_t from, std::uint64_t to) {
  to = std::min<std::uint64_t>(to, size_);
  if (from >= to || pieces_.empty()) return;
  ++uses_;
  for (std::uint64_t k = from / kHeldPiece; k * kHeldPiece < to; ++k)
    if (pieces_[k].held != 0) pieces_[k].last_used = uses_;
}

void SparseImage::give_back() {
  while (held_ > hold_most_) {
    // The piece used longest ago: a search of every piece, one a 2 MiB of
    // the file, for each piece given back.
    std::size_t oldest = pieces_.size();
    for (std::size_t k = 0; k < pieces_.size(); ++k)
      if (pieces_[k].held != 0 && (oldest == pieces_.size() || pieces_[k].last_used < pieces_[oldest].last_used))
        oldest = k;
    if (oldest == pieces_.size()) return;
    give_back_piece(oldest);
  }
}

void SparseImage::give_back_piece(std::size_t k) {
  const std::uint64_t from = k * kHeldPiece, to = std::min(size_, from + kHeldPiece);
  // In whole pages: the view's last page is mapped whole. Read in again,
  // the piece holds what is asked for alone: in a huge page, any byte read
  // into it would make all 2 MiB resident again.
  const std::uint64_t mapped_to = (to + kPage - 1) / kPage * kPage;
  ::madvise(data_ + from, static_cast<std::size_t>(mapped_to - from), MADV_DONTNEED);
  if (from % kHuge == 0 && mapped_to - from == kHuge) ::madvise(data_ + from, kHuge, MADV_NOHUGEPAGE);
  held_ -= pieces_[k].held;
  pieces_[k] = Piece{0, 0, true};
  // [from, to) reads as never read but for what was set aside there,
  // which stays so; what the first pass left out there (the data of large
  // streams, runs between objects) is found again when read in again.
  std::vector<Extent> out;
  out.reserve(left_out_.size() + 3);
  auto first = std::upper_bound(left_out_.begin(), left_out_.end(), from,
                                [](std::uint64_t at, const Extent& e) { return at < e.end(); });
  out.insert(out.end(), left_out_.begin(), first);
  std::uint64_t at = from;
  std::optional<Extent> tail;
  auto it = first;
  for (; it != left_out_.end() && it->offset < to; ++it) {
    const Extent& e = *it;
    if (e.offset < from) out.push_back({e.offset, from - e.offset, e.between_objects, e.unread});
    if (set_aside_extent(e)) {
      const std::uint64_t a = std::max(from, e.offset), b = std::min(to, e.end());
      if (a > at) out.push_back({at, a - at, false, true});
      out.push_back({a, b - a, true, true});
      at = b;
    }
    if (e.end() > to) tail = Extent{to, e.end() - to, e.between_objects, e.unread};
  }
  if (at < to) out.push_back({at, to - at, false, true});
  if (tail) out.push_back(*tail);
  out.insert(out.end(), it, left_out_.end());
  // Runs of bytes never read made one, and the bytes never read counted
  // again.
  left_out_.clear();
  unread_ = 0;
  for (const Extent& e : out) {
    const bool plain = e.unread && !e.between_objects;
    if (plain && !left_out_.empty() && left_out_.back().unread && !left_out_.back().between_objects &&
        left_out_.back().end() == e.offset)
      left_out_.back().length += e.length;
    else
      left_out_.push_back(e);
    if (e.unread) unread_ += e.length;
  }
}

bool SparseImage::settle(std::uint64_t from, std::uint64_t to, const std::vector<Extent>& keep_out,
                         bool leave_set_aside) {
  to = std::min<std::uint64_t>(to, size_);
  if (from >= to || unread_ == 0) return true;
  // The extents that may meet [from, to): from the first ending after
  // `from` to the first beginning at or after `to`.
  auto first = std::upper_bound(left_out_.begin(), left_out_.end(), from,
                                [](std::uint64_t at, const Extent& e) { return at < e.end(); });
  auto last = first;
  while (last != left_out_.end() && last->offset < to) ++last;
  auto to_read = [&](const Extent& e) { return e.unread && !(leave_set_aside && set_aside_extent(e)); };
  bool any = false;
  for (auto it = first; it != last && !any; ++it) any = to_read(*it);
  if (!any) return true;
  std::vector<Extent> replaced;
  auto kept = keep_out.begin();
  bool ok = true;
  for (auto it = first; it != last; ++it) {
    const Extent& gap = *it;
    const std::uint64_t a = std::max(from, gap.offset), b = std::min(to, gap.end());
    if (!to_read(gap) || !ok) {
      replaced.push_back(gap);
      continue;
    }
    // [a, b) is read but for what the first pass keeps out there.
    std::vector<Extent> out;
    std::uint64_t at = a;
    while (kept != keep_out.end() && kept->end() <= a) ++kept;
    for (auto k = kept; k != keep_out.end() && k->offset < b && ok; ++k) {
      const std::uint64_t ka = std::max(a, k->offset), kb = std::min(b, k->end());
      if (ka >= kb) continue;
      ok = read_view(at, ka);
      out.push_back({ka, kb - ka, k->between_objects});
      at = kb;
    }
    ok = ok && read_view(at, b);
    if (!ok) {
      replaced.push_back(gap);
      continue;
    }
    if (gap.offset < a) replaced.push_back({gap.offset, a - gap.offset, gap.between_objects, true});
    replaced.insert(replaced.end(), out.begin(), out.end());
    if (b < gap.end()) replaced.push_back({b, gap.end() - b, gap.between_objects, true});
    unread_ -= b - a;
  }
  const auto at = left_out_.erase(first, last);
  left_out_.insert(at, replaced.begin(), replaced.end());
  return ok;
}

bool SparseImage::read_unread(std::uint64_t from, std::uint64_t to) { return settle(from, to, {}); }

bool SparseImage::read_in(std::uint64_t from, std::uint64_t to) {
  to = std::min<std::uint64_t>(to, size_);
  if (from >= to || unread_ == 0) return true;
  // The stretches of [from, to) between what was set aside, each of which
  // the first pass reads and searches on its own; none when nothing but
  // what was set aside is unread there.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> parts;
  bool any = false;
  std::uint64_t at = from;
  auto it = std::upper_bound(left_out_.begin(), left_out_.end(), from,
                             [](std::uint64_t p, const Extent& e) { return p < e.end(); });
  for (; it != left_out_.end() && it->offset < to; ++it) {
    if (!set_aside_extent(*it)) {
      any = any || it->unread;
      continue;
    }
    if (it->offset > at) parts.emplace_back(at, it->offset);
    at = std::max(at, it->end());
  }
  if (!any) return true;
  if (at < to) parts.emplace_back(at, to);
  std::vector<Extent> keep_out;
  for (const auto& [a, b] : parts) {
    // Shorter than what the first pass could leave out with its margins:
    // read as it is.
    if (b - a < kSkipFrom + 4 * kMargin) continue;
    auto found = first_pass(*source_, size_, a, b, kSkipFrom, {}, true);
    if (!found) return false;
    keep_out.insert(keep_out.end(), found->begin(), found->end());
  }
  return settle(from, to, keep_out, true);
}

void SparseImage::set_aside(std::uint64_t from, std::uint64_t to) {
  from = (from + kPage - 1) / kPage * kPage;
  to = std::min<std::uint64_t>(to, size_) / kPage * kPage;
  if (from >= to || unread_ == 0) return;
  std::vector<Extent> marked;
  for (const Extent& gap : left_out_) {
    const std::uint64_t a = std::max(from, gap.offset), b = std::min(to, gap.end());
    if (a >= b || !gap.unread || gap.between_objects) {
      marked.push_back(gap);
      continue;
    }
    if (gap.offset < a) marked.push_back({gap.offset, a - gap.offset, false, true});
    marked.push_back({a, b - a, true, true});
    if (b < gap.end()) marked.push_back({b, gap.end() - b, false, true});
  }
  left_out_ = std::move(marked);
}

bool SparseImage::read_rest(const std::function<bool()>& stopped) {
  if (unread_ == 0) return true;
  auto keep_out = first_pass(*source_, size_, 0, size_, kSkipFrom, stopped, true);
  if (!keep_out) return false;
  return settle(0, size_, *keep_out);
}

bool SparseImage::restore(std::uint64_t from, std::uint64_t to) {
  to = std::min<std::uint64_t>(to, size_);
  std::vector<Extent> kept;
  bool ok = true;
  for (const Extent& gap : left_out_) {
    const std::uint64_t a = std::max(from, gap.offset), b = std::min(to, gap.end());
    if (a >= b || !ok) {
      kept.push_back(gap);
      continue;
    }
    ok = read_view(a, b);
    if (!ok) {
      kept.push_back(gap);
      continue;
    }
    if (gap.unread) unread_ -= b - a;
    if (gap.offset < a) kept.push_back({gap.offset, a - gap.offset, gap.between_objects, gap.unread});
    if (b < gap.end()) kept.push_back({b, gap.end() - b, gap.between_objects, gap.unread});
  }
  left_out_ = std::move(kept);
  return ok;
}

void SparseImage::mark_between(std::uint64_t from, std::uint64_t to) {
  std::vector<Extent> marked;
  marked.reserve(left_out_.size() + 2);
  for (const Extent& gap : left_out_) {
    const std::uint64_t a = std::max(from, gap.offset), b = std::min(to, gap.end());
    if (a >= b || gap.unread || gap.between_objects) {
      marked.push_back(gap);
      continue;
    }
    if (gap.offset < a) marked.push_back({gap.offset, a - gap.offset, false});
    marked.push_back({a, b - a, true});
    if (b < gap.end()) marked.push_back({b, gap.end() - b, false});
  }
  left_out_ = std::move(marked);
}

bool SparseImage::unread_in(std::uint64_t from, std::uint64_t to) const {
  if (unread_ == 0 || from >= to) return false;
  auto it = std::upper_bound(left_out_.begin(), left_out_.end(), from,
                             [](std::uint64_t at, const Extent& e) { return at < e.end(); });
  for (; it != left_out_.end() && it->offset < to; ++it)
    if (it->unread) return true;
  return false;
}

bool SparseImage::leaves_out(std::uint64_t from, std::uint64_t to) const {
  // The first extent ending after `from` decides.
  auto it = std::upper_bound(left_out_.begin(), left_out_.end(), from,
                             [](std::uint64_t at, const Extent& e) { return at < e.end(); });
  return it != left_out_.end() && it->offset < to && from < to;
}

// ---------------------------------------------------------------- streams

void PdfStream::throw_not_held() { throw StreamDataNotHeld(); }

Result<Bytes> PdfStream::read_data() const {
  if (held()) return Bytes(bytes().begin(), bytes().end());
  if (!source) return pdf_fail("stream data was not read");
  Bytes out;
  try {
    out.resize(static_cast<std::size_t>(left_out));
  } catch (const std::bad_alloc&) {
    return fail(ErrorCode::too_large, "stream data does not fit in memory");
  }
  if (!source->read(source_offset, out)) return fail(ErrorCode::file_unreadable, "the file could no longer be read");
  return out;
}

PdfResult<void> read_in_left_out(ObjectStore& store) {
  for (auto& [ref, value] : store.objects) {
    PdfStream* s = value.as_stream();
    if (!s || s->held()) continue;
    s->data = VL_TRY(s->read_data());
    s->left_out = 0;
    s->source.reset();
    s->source_offset = 0;
  }
  return {};
}

namespace {

// Rounds of parsing and reading in; each round reads in at least one range,
// and an image still not settled after these is read in whole.
constexpr int kMostRounds = 8;

// The extents, in the source, of the data each stream of `store` left there.
std::vector<SparseImage::Extent> data_left_out(const ObjectStore& store) {
  std::vector<SparseImage::Extent> out;
  for (const auto& [ref, value] : store.objects) {
    const PdfStream* s = value.as_stream();
    if (s && !s->held() && s->source) out.push_back({s->source_offset, s->left_out});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.offset < b.offset; });
  return out;
}

bool inside_any(const std::vector<SparseImage::Extent>& sorted, const SparseImage::Extent& e) {
  auto after = std::upper_bound(sorted.begin(), sorted.end(), e.offset,
                                [](std::uint64_t at, const SparseImage::Extent& x) { return at < x.offset; });
  if (after == sorted.begin()) return false;
  const SparseImage::Extent& x = *std::prev(after);
  return x.offset <= e.offset && e.end() <= x.end();
}

CommandError unreadable() { return {ErrorCode::file_unreadable, "the file could no longer be read"}; }

}  // namespace

PdfResult<ObjectStore> parse_sparse_image(std::shared_ptr<SparseImage> image, ParseOptions options) {
  if (!image) return pdf_fail("no file");
  if (auto lazy = detail::read_lazily(image, options); !lazy || *lazy) {
    if (!lazy) return std::unexpected(lazy.error());
    return std::move(**lazy);
  }
  // The whole parse may look anywhere: what an image on demand never read
  // is read in first, as read() would have.
  if (image->has_unread()) {
    bool stopped = false;
    auto stop_asked = [&] { return stopped = options.stopped && options.stopped(); };
    if (!image->read_rest(stop_asked)) return std::unexpected(stopped ? cancelled_error() : unreadable());
  }
  options.image = image.get();
  options.share_data_of = image;
  for (int round = 0;; ++round) {
    auto parsed = parse_document(image->view(), options);
    if (!parsed && parsed.error().code == ErrorCode::cancelled) return parsed;
    if (image->left_out().empty()) return parsed;
    // A parse that fails, or mends the file by scanning it, may have read
    // anything; so may one that never settles.
    if (!parsed || parsed->recovered || !parsed->repairs.empty() || round + 1 == kMostRounds) {
      if (!image->restore_all()) return std::unexpected(unreadable());
      continue;
    }
    // What is left out must be the data of streams the parse left there.
    const std::vector<SparseImage::Extent> covered = data_left_out(*parsed);
    bool read_in = false;
    const std::vector<SparseImage::Extent> gaps = image->left_out();
    for (const SparseImage::Extent& gap : gaps) {
      // Bytes between objects are not read by a parse that found every
      // object where the cross-reference data says; one it read into was
      // read in as it was read.
      if (gap.between_objects || inside_any(covered, gap)) continue;
      if (!image->restore(gap.offset, gap.end())) return std::unexpected(unreadable());
      read_in = true;
    }
    if (!read_in) return parsed;
  }
}

}  // namespace vl::pdf
