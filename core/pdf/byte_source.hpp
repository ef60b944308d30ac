// A file's bytes where they are, read on request, and a PDF's structure held
// in memory while the data of its large streams stays there.
//
//   ByteSource   size and read(offset, out), which can fail
//   SparseImage  the source's bytes as one view, in anonymous memory where
//                pages never written cost nothing: every byte is read in
//                but for the middle of the data of large streams and of
//                long runs between objects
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
//     read in: whether the file ends cleanly depends on them.
// A reader that may still look at some of it (a string that happened to
// hold the keywords, a stream of structure, a file mended by scanning)
// calls restore() for it.
class SparseImage {
 public:
  struct Extent {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    // Bytes between objects rather than the data of a stream.
    bool between_objects = false;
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

 private:
  SparseImage(std::shared_ptr<const ByteSource> source, std::uint8_t* data, std::size_t size)
      : source_(std::move(source)), data_(data), size_(size) {}
  std::shared_ptr<const ByteSource> source_;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::vector<Extent> left_out_;
};

}  // namespace vl::pdf
