// A file's bytes where they are, read on request, and a PDF's structure held
// in memory while the data of its large streams stays there.
//
//   ByteSource   size and read(offset, out), which can fail
//   SparseImage  the source's bytes as one view, in anonymous memory where
//                pages never written cost nothing: every byte is read in
//                but for the middle of the data of large streams and of
//                long runs between objects; or, made on_demand(), only
//                what its readers ask for
//
// A store parsed from an image (parse_sparse_image) keeps
// each stream whose data was left out as a reference into the source
// (PdfStream::left_out, source, source_offset): it is read when its bytes
// are needed (decode_stream, read_in_left_out) and copied in pieces by the
// writer as it writes. A one-page export of a 200 MiB file read it whole
// into memory first (213 MiB at the peak).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace vl::pdf {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::uint64_t size() const = 0;
  // Reads exactly out.size() bytes from `offset`; false when they cannot
  // all be read (the file went away, was cut short or changed).
  virtual bool read(std::uint64_t offset, std::span<std::uint8_t> out) const = 0;
};

// Every byte of the image is the source's, or lies in one of left_out()
// (zero there). What is left out is found by keywords, and is the middle
// only (4 KiB kept at each end) of
//   - the data of a stream ("stream" and an end of line, "endstream"), so
//     that a reader checking for "endstream" near where /Length says finds
//     the file's bytes, and never data in which an object header ("N G
//     obj") or a cross-reference keyword appears, so that no object or
//     section is hidden in what is left out (unless read() is asked to
//     skip large data by its /Length, unsearched);
//   - the bytes between objects: after "endobj", "%%EOF" or the header, up
//     to the next keyword ("obj", "xref", "trailer", "stream", "%%EOF",
//     "%PDF-"), where a file keeps comments, white space and bytes nothing
//     refers to. No parse that follows the cross-reference data reads them;
//     a parse that reads an object running into them reads them in first
//     (ParseOptions::image). Bytes after the last keyword of the file are
//     read in: whether the file ends cleanly depends on them;
//   - the bytes of an object's text after its header, or after its
//     stream's "endstream", up to the next keyword: its value lies in the
//     first 4 KiB kept, and a reader that finds it running on into them
//     reads them in. White space, comments or junk between a value and
//     "endobj" are read from the source, a piece at a time.
// A reader that may still look at some of it (a string that happened to
// hold the keywords, a stream of structure, a file mended by scanning)
// calls restore() for it.
//
// An image made on_demand() begins with every byte not yet read (an extent
// marked `unread`): a reader reads in what it is about to look at, the
// structure read its header, tail and cross-reference streams
// (read_unread), the lazy store each object (read_in: its bytes but the
// data of a large stream, by the first pass's rules over that object
// alone), and a reader that searches the whole file reads in the rest
// (read_rest: the image read() would have made). A cross-reference table
// is read through a window of the parser's own and its rows set aside
// (set_aside): unread, and left so by the objects read around them. A
// one-page file of a million objects (72.7 MB) read all of it before its
// first page; then, with its table read in, 20 MB of it.
//
// What an image holds is counted in pieces of 2 MiB of the view: a piece
// holds from the first byte read into it until given back. give_back()
// gives back the pieces used longest ago while more than hold_at_most()
// bytes are held (8 MiB unless set): their memory goes back to the system
// and their bytes read as never read, read in again from the source when
// next wanted (a source that no longer reads them as it did fails that
// read, as any first read). The lazy store of an image on demand gives
// back after each object it reads: the first page of 50,000 pages of a
// page, its content and 18 annotations each (184 MB, every page
// dictionary read at open for the page sizes) held 181 MB of the file
// for as long as it was open.
//
// One rule for threads: an image is changed (bytes read in or given back,
// its extents) by one caller at a time, and its extents are asked about by
// that caller alone; a store reading it lazily does all of it under its
// own lock (LazyObjects::mutex_). Bytes read in do not change while they
// are held, so that views into them (stream data shared with the image)
// are read without a lock; an image whose pieces are given back hands out
// no view (the lazy store copies the stream data it reads from one).
class SparseImage {
 public:
  struct Extent {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    // Bytes between objects, or after an object's value, rather than the
    // data of a stream.
    bool between_objects = false;
    // Bytes never read nor searched (an image on demand). Unread and
    // between objects: bytes set aside (set_aside).
    bool unread = false;
    std::uint64_t end() const { return offset + length; }
  };

  // Data shorter than `smallest_left_out` is read in. The first pass, which
  // reads every byte once to find the streams, reads through `scan` when
  // given (a reader that remembers what it read), the rest through
  // `source`. Nothing when the memory cannot be had, the source does not
  // read as large as it says, or `stopped` (asked between pieces of 1 MiB)
  // says so. With `skip_by_length`, the first pass takes the end of a
  // stream's data of 64 KiB or more from its dictionary's direct /Length
  // where "endstream" is found there, and neither reads nor searches that
  // data: such data is left out even when it holds an object header or
  // "xref", which a parse that mends the file, or reads an object running
  // into it, reads in (parse_sparse_image). For a reader that reads the
  // file's bytes as it needs them; one that judges or copies every byte
  // scans them all.
  static std::optional<SparseImage> read(std::shared_ptr<const ByteSource> source,
                                         std::uint64_t smallest_left_out = 64u << 10,
                                         const ByteSource* scan = nullptr,
                                         const std::function<bool()>& stopped = {}, bool skip_by_length = false);
  // An image of `source` with nothing read in; none when the memory cannot
  // be had.
  static std::optional<SparseImage> on_demand(std::shared_ptr<const ByteSource> source);
  SparseImage(SparseImage&&) noexcept;
  SparseImage& operator=(SparseImage&&) noexcept;
  ~SparseImage();

  std::span<const std::uint8_t> view() const { return {data_, size_}; }
  const std::shared_ptr<const ByteSource>& source() const { return source_; }
  // What is not in the view, in file order.
  const std::vector<Extent>& left_out() const { return left_out_; }
  // Whether any of [from, to) is left out.
  bool leaves_out(std::uint64_t from, std::uint64_t to) const;
  // Reads what is left out of [from, to) into the view; false when the
  // source no longer reads.
  bool restore(std::uint64_t from, std::uint64_t to);
  bool restore_all() { return restore(0, size_); }
  // Marks what is left out of [from, to), but what was never read, as a
  // run between objects: bytes a reader has read from the source as white
  // space and comments (between a stream's data and "endstream").
  void mark_between(std::uint64_t from, std::uint64_t to);

  // Whether some bytes were never read in (an image on demand).
  bool has_unread() const { return unread_ != 0; }
  // Whether some of [from, to) was never read in.
  bool unread_in(std::uint64_t from, std::uint64_t to) const;
  // Reads in the bytes of [from, to) never read, as they are; false when
  // the source no longer reads.
  bool read_unread(std::uint64_t from, std::uint64_t to);
  // Reads in the bytes of [from, to) never read, where [from, to) holds
  // whole objects from the one beginning at `from`: but for the data of a
  // large stream and long runs between objects, which are left out as
  // read() leaves them (with skip_by_length), and what was set aside,
  // which stays unread. False when the source no longer reads.
  bool read_in(std::uint64_t from, std::uint64_t to);
  // Reads in every byte never read but what read() would leave out (with
  // skip_by_length): for a reader that searches the whole file. False when
  // the source no longer reads or `stopped` says so.
  bool read_rest(const std::function<bool()>& stopped = {});
  // Marks the bytes of the whole pages of [from, to) never read as holding
  // no object (a cross-reference table, read through a window of its own),
  // so that read_in, reading the objects around them, leaves them unread.
  // Every other read takes them as it takes any unread byte: read_unread,
  // read_rest and restore read them in, and unread_in and leaves_out count
  // them.
  void set_aside(std::uint64_t from, std::uint64_t to);
  // Asks that the whole 2 MiB stretches of [from, to) take huge pages when
  // first touched (where the image is aligned to them).
  void use_huge_pages(std::uint64_t from, std::uint64_t to);
  // The bytes read into the view so far, all ways counted.
  std::uint64_t bytes_read_in() const { return read_in_; }

  // The memory the pages read into hold now, and the most they held at
  // once.
  std::uint64_t bytes_held() const { return held_; }
  std::uint64_t peak_bytes_held() const { return held_peak_; }
  std::uint64_t hold_at_most() const { return hold_most_; }
  void hold_at_most(std::uint64_t bytes) { hold_most_ = bytes; }
  // The pieces of [from, to) held are the ones used last.
  void used(std::uint64_t from, std::uint64_t to);
  // Whether the piece holding `offset` was given back since it was first
  // read into: read in again, it holds what its readers ask for alone, in
  // small pages.
  bool given_back(std::uint64_t offset) const {
    const std::uint64_t k = offset / kHeldPiece;
    return k < pieces_.size() && pieces_[k].given_back;
  }
  // Gives back the pieces used longest ago while more than hold_at_most()
  // is held. No view into what is given back may be held by anyone.
  void give_back();

 private:
  SparseImage(std::shared_ptr<const ByteSource> source, std::uint8_t* data, std::size_t size)
      : source_(std::move(source)), data_(data), size_(size) {}
  std::shared_ptr<const ByteSource> source_;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::vector<Extent> left_out_;
  std::uint64_t unread_ = 0;   // bytes in unread extents
  std::uint64_t read_in_ = 0;  // bytes read into the view
  // Per piece of kHeldPiece bytes (the 2 MiB of a huge page): when it was
  // last used (a count of uses; 0 while it holds nothing), the bytes of
  // the pages read into it, and whether it was ever given back; and the
  // bytes all pieces hold.
  static constexpr std::uint64_t kHeldPiece = std::uint64_t{2} << 20;
  struct Piece {
    std::uint64_t last_used = 0;
    std::uint32_t held = 0;
    bool given_back = false;
  };
  std::vector<Piece> pieces_;
  std::uint64_t uses_ = 0;
  std::uint64_t held_ = 0;
  std::uint64_t held_peak_ = 0;
  std::uint64_t hold_most_ = std::uint64_t{8} << 20;
  void hold(std::uint64_t from, std::uint64_t to);
  void give_back_piece(std::size_t k);

  // Reads what was never read of [from, to) but what lies in `keep_out`
  // (sorted extents of the first pass over at least that range), which
  // takes the place of the unread there; what was set aside too unless
  // `leave_set_aside`. False (the unread kept as it was) when the source no
  // longer reads.
  bool settle(std::uint64_t from, std::uint64_t to, const std::vector<Extent>& keep_out,
              bool leave_set_aside = false);
  bool read_view(std::uint64_t from, std::uint64_t to);
};

}  // namespace vl::pdf
