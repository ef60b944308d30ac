// A document's file read where it is needed, and the one rule for when it
// has changed since it was opened.
//
//   FileStamp    which file, its size and both its times (fstat)
//   SparseFile   pread of any range, each read remembered by a digest of
//                its bytes; changed() applies the rule below
//   FileImage    a PDF file's bytes as one view in memory, with the data of
//                large streams left in the file (read back on request)
//   ShownFiles   the files open for showing, and the stamp the user
//                interface compares for a path while one of them is open
//
// The rule: a file cut shorter, or grown where appends are not read on, has
// changed. Otherwise a file whose times differ from those last seen (a sync
// or backup tool touching it, or a rewrite in place that put the
// modification time back: the change time moves with every write and every
// touch) has changed only when the bytes read so far read differently now.
// Nothing is mapped: a file cut short underneath reads short, it never
// stops the process.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/files/files.hpp"
#include "core/pdf/byte_source.hpp"

namespace vl {

struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;  // the inode's change time
  bool operator==(const FileStamp&) const = default;
  bool same_file(const FileStamp& o) const { return device == o.device && inode == o.inode; }
};

std::optional<FileStamp> stamp_of_fd(int fd);
std::optional<FileStamp> stamp_at_path(const std::string& path);

// A fast 64-bit digest of bytes, for telling whether bytes read again are
// the bytes read before (not a cryptographic hash).
std::uint64_t bytes_digest(const std::uint8_t* data, std::size_t size);

class SparseFile {
 public:
  enum class Appends : std::uint8_t {
    change,   // a file grown since it was opened has changed
    read_on,  // an append (another program's incremental update) is read on
  };

  // Takes `fd` (a regular file) over; nothing (and `fd` closed) when it
  // cannot be stat'ed.
  static std::unique_ptr<SparseFile> adopt(int fd, Appends appends = Appends::change);
  // open_regular_file's safe open, then adopt.
  static std::expected<std::unique_ptr<SparseFile>, OpenFailure> open(const std::string& path,
                                                                     Appends appends = Appends::change);
  ~SparseFile();
  SparseFile(const SparseFile&) = delete;
  SparseFile& operator=(const SparseFile&) = delete;

  int fd() const { return fd_; }
  std::uint64_t size() const { return opened_.size; }
  const FileStamp& opened_as() const { return opened_; }
  // The stamp the file was last found to be the same file with (times move
  // on after a touch that changed no byte read).
  FileStamp seen() const;

  // Reads exactly [at, at + size) into `out`. False when the read fails or
  // ends early, or when the file is no longer the one opened (changed()
  // then stays true). Safe to call from several threads.
  bool read(std::uint8_t* out, std::size_t size, std::uint64_t at);
  // Reads without remembering the bytes (a pass whose bytes are remembered
  // by another read of the same range).
  bool read_unremembered(std::uint8_t* out, std::size_t size, std::uint64_t at);
  // Whether the file is no longer the one opened, by the rule above, looked
  // at now. Once true, always true.
  bool changed();
  // Reads made so far.
  std::uint64_t reads() const;
  // The system's error of the last read that failed (0 when it ended early:
  // the file is shorter than it was).
  int read_error() const;

 private:
  SparseFile(int fd, const FileStamp& stamp, Appends appends);
  bool settle_locked();
  bool read_same_locked();

  struct Piece {
    std::uint64_t size = 0;
    std::uint64_t digest = 0;
  };
  const int fd_;
  const FileStamp opened_;
  const Appends appends_;
  mutable std::mutex mutex_;
  FileStamp seen_;
  bool changed_ = false;
  // What was read, by offset; past the cap, a change of times counts as a
  // change (there is no longer a full record to compare).
  std::unordered_map<std::uint64_t, Piece> pieces_;
  bool too_many_ = false;
  std::uint64_t reads_ = 0;
  int read_error_ = 0;
};

// What the user interface compares to notice that a file changed under it:
// a time in whole milliseconds since 1970 (cut; 0 before) and the size.
struct VersionStamp {
  std::uint64_t modified_ms = 0;
  std::uint64_t size = 0;
  bool operator==(const VersionStamp&) const = default;
};

// The files open for showing (the documents of the viewer), and what the
// stamp of a path is while one of them is open: the stamp it was opened with
// for as long as the file is the one opened by the rule above and has its
// size, whatever its times say (a touch changes nothing); another stamp as
// soon as it is not. A file never opened, or opened again after a change,
// answers its last-write time; a file found changed answers the later of its
// two times (the change time moves with every write and cannot be put back,
// so a rewrite that put the modification time back still moves the stamp).
// Safe to call from several threads; changed() may read the file again, so
// callers keep it off a thread that must not wait on a disk.
class ShownFiles {
 public:
  // `file` was opened for showing from `path`; held weakly, forgotten when
  // it closes.
  void add(const std::shared_ptr<SparseFile>& file, const std::string& path);
  // The stamp of the file at `path` (links followed); nothing when it cannot
  // be read or is a folder.
  std::optional<VersionStamp> stamp_at(const std::string& path);

 private:
  // The files opened from one version of a file, all answering one stamp.
  struct Version {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::string path;
    std::uint64_t size = 0;  // as opened
    VersionStamp answer;
    std::vector<std::weak_ptr<SparseFile>> files;
  };
  struct Found {
    // The latest version of this very file, its files held while looked at.
    std::optional<VersionStamp> answer;
    std::uint64_t size = 0;
    std::vector<std::shared_ptr<SparseFile>> files;
    // Stamps answered for earlier versions of this file or of this path.
    std::vector<VersionStamp> earlier;
  };
  Found find_locked(const FileStamp& now, const std::string& path);
  static bool same_version(const Found& found, const FileStamp& now);
  static VersionStamp changed_stamp(const FileStamp& now, const std::vector<VersionStamp>& earlier);

  std::mutex mutex_;
  std::vector<Version> versions_;  // oldest first
};

// A PDF file's bytes as one view the size of the file, with the data of
// large streams and the bytes between objects left in the file
// (pdf::SparseImage over the file: every read of the first pass is
// remembered for the changed-file rule).
class FileImage {
 public:
  using Extent = pdf::SparseImage::Extent;

  // Data shorter than `smallest_left_out` is read in. Nothing when the
  // memory cannot be had, the file does not read as large as opened, or
  // `stopped` (asked between pieces of 1 MiB) says so.
  static std::optional<FileImage> read(SparseFile& file, std::uint64_t smallest_left_out = 64u << 10,
                                       const std::function<bool()>& stopped = {});

  std::span<const std::uint8_t> view() const { return image_.view(); }
  // What is not in the view, in file order.
  const std::vector<Extent>& left_out() const { return image_.left_out(); }
  // Reads what is left out of [from, to) into the view; false when the file
  // no longer reads.
  bool restore(std::uint64_t from, std::uint64_t to) { return image_.restore(from, to); }
  bool restore_all() { return image_.restore_all(); }
  // For a parse that reads in what an object runs into
  // (pdf::ParseOptions::image).
  pdf::SparseImage& sparse() { return image_; }

 private:
  explicit FileImage(pdf::SparseImage image) : image_(std::move(image)) {}
  pdf::SparseImage image_;
};

}  // namespace vl
