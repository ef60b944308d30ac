#include "core/files/sparse_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace vl {

namespace {

// Pieces of this size are read and remembered at a time.
constexpr std::size_t kPiece = std::size_t{1} << 20;
// Reads remembered at most (48 bytes each): a 1 GiB file read in MuPDF's
// 64 KiB blocks is 16,384.
constexpr std::size_t kMostPieces = std::size_t{1} << 18;

std::int64_t ns_of(const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

FileStamp stamp_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size), ns_of(st.st_mtim), ns_of(st.st_ctim)};
}

constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;

std::uint64_t mix(std::uint64_t h, std::uint64_t w) {
  h ^= w * 0xFF51AFD7ED558CCDull;
  h = (h << 29) | (h >> 35);
  return h * kMul;
}

}  // namespace

std::optional<FileStamp> stamp_of_fd(int fd) {
  struct stat st{};
  if (fd < 0 || ::fstat(fd, &st) != 0) return std::nullopt;
  return stamp_of(st);
}

std::optional<FileStamp> stamp_at_path(const std::string& path) {
  struct stat st{};
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return stamp_of(st);
}

std::uint64_t bytes_digest(const std::uint8_t* data, std::size_t size) {
  // Four lanes, so that the multiplications overlap: 9 GB/s here, well
  // beyond what pread hands over from the page cache.
  std::uint64_t lane[4] = {kMul, kMul ^ 1, kMul ^ 2, kMul ^ 3};
  std::size_t i = 0;
  for (; i + 32 <= size; i += 32) {
    for (int k = 0; k < 4; ++k) {
      std::uint64_t w;
      std::memcpy(&w, data + i + 8 * k, 8);
      lane[k] = mix(lane[k], w);
    }
  }
  std::uint64_t h = mix(mix(lane[0], lane[1]), mix(lane[2], lane[3])) ^ size;
  for (; i < size; ++i) h = mix(h, data[i]);
  h ^= h >> 31;
  return h * kMul;
}

// ---------------------------------------------------------------- SparseFile

SparseFile::SparseFile(int fd, const FileStamp& stamp, Appends appends)
    : fd_(fd), opened_(stamp), appends_(appends), seen_(stamp) {}

SparseFile::~SparseFile() { ::close(fd_); }

std::unique_ptr<SparseFile> SparseFile::adopt(int fd, Appends appends) {
  auto stamp = stamp_of_fd(fd);
  if (!stamp) {
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<SparseFile>(new SparseFile(fd, *stamp, appends));
}

std::expected<std::unique_ptr<SparseFile>, OpenFailure> SparseFile::open(const std::string& path, Appends appends) {
  auto opened = open_regular_file(path);
  if (!opened) return std::unexpected(opened.error());
  const int fd = opened->fd;
  auto file = adopt(fd, appends);
  if (!file) return std::unexpected(OpenFailure{OpenFailure::Step::metadata, errno});
  return file;
}

FileStamp SparseFile::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

std::uint64_t SparseFile::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

int SparseFile::read_error() const {
  std::lock_guard lock(mutex_);
  return read_error_;
}

bool SparseFile::read(std::uint8_t* out, std::size_t size, std::uint64_t at) {
  {
    std::lock_guard lock(mutex_);
    if (changed_) return false;
  }
  errno = 0;
  const bool ok = read_exact_at(fd_, out, size, at);
  const int error = ok ? 0 : errno;
  // Remembered in pieces of at most kPiece, so that comparing them again
  // never needs more memory than that.
  std::vector<std::pair<std::uint64_t, Piece>> read;
  if (ok) {
    read.reserve(size / kPiece + 1);
    for (std::size_t done = 0; done < size; done += kPiece) {
      const std::size_t n = std::min(kPiece, size - done);
      read.push_back({at + done, Piece{n, bytes_digest(out + done, n)}});
    }
  }
  std::lock_guard lock(mutex_);
  ++reads_;
  if (!ok) read_error_ = error;
  for (const auto& [offset, piece] : read) {
    if (too_many_) break;
    auto [it, added] = pieces_.try_emplace(offset, piece);
    if (!added) {
      // Read before: the same bytes must come back.
      if (it->second.size == piece.size && it->second.digest != piece.digest) changed_ = true;
      if (piece.size > it->second.size) it->second = piece;
    } else if (pieces_.size() > kMostPieces) {
      too_many_ = true;
      pieces_ = {};
    }
  }
  return settle_locked() && ok;
}

bool SparseFile::read_unremembered(std::uint8_t* out, std::size_t size, std::uint64_t at) {
  {
    std::lock_guard lock(mutex_);
    if (changed_) return false;
  }
  errno = 0;
  const bool ok = read_exact_at(fd_, out, size, at);
  const int error = ok ? 0 : errno;
  std::lock_guard lock(mutex_);
  ++reads_;
  if (!ok) read_error_ = error;
  return settle_locked() && ok;
}

bool SparseFile::changed() {
  std::lock_guard lock(mutex_);
  return !settle_locked();
}

// True while the file is the one opened.
bool SparseFile::settle_locked() {
  if (changed_) return false;
  const auto now = stamp_of_fd(fd_);
  if (!now) return true;  // cannot tell; the reads decide
  if (now->size < opened_.size || (now->size > opened_.size && appends_ == Appends::change)) {
    changed_ = true;
    return false;
  }
  if (*now == seen_) return true;
  // Other times (or a size grown by an append): the same file only if what
  // was read reads the same. The stamp is the one taken before the bytes
  // are compared, so a write during the comparison is looked at again.
  if (too_many_ || !read_same_locked()) {
    changed_ = true;
    return false;
  }
  seen_ = *now;
  return true;
}

bool SparseFile::read_same_locked() {
  std::vector<std::uint8_t> buffer;
  for (const auto& [at, piece] : pieces_) {
    try {
      buffer.resize(static_cast<std::size_t>(piece.size));
    } catch (...) {
      return false;
    }
    if (!read_exact_at(fd_, buffer.data(), buffer.size(), at)) return false;
    if (bytes_digest(buffer.data(), buffer.size()) != piece.digest) return false;
  }
  return true;
}

// ---------------------------------------------------------------- ShownFiles

namespace {

std::uint64_t ms_of(std::int64_t ns) { return ns < 0 ? 0 : static_cast<std::uint64_t>(ns) / 1'000'000; }

VersionStamp written_stamp(const FileStamp& s) { return {ms_of(s.modified_ns), s.size}; }

}  // namespace

ShownFiles::Found ShownFiles::find_locked(const FileStamp& now, const std::string& path) {
  std::erase_if(versions_, [](Version& v) {
    std::erase_if(v.files, [](const std::weak_ptr<SparseFile>& f) { return f.expired(); });
    return v.files.empty();
  });
  Found found;
  for (auto it = versions_.rbegin(); it != versions_.rend(); ++it) {
    const bool same_file = it->device == now.device && it->inode == now.inode;
    if (same_file && !found.answer) {
      found.answer = it->answer;
      found.size = it->size;
      for (const auto& weak : it->files)
        if (auto file = weak.lock()) found.files.push_back(std::move(file));
    } else if (same_file || it->path == path) {
      found.earlier.push_back(it->answer);
    }
  }
  return found;
}

bool ShownFiles::same_version(const Found& found, const FileStamp& now) {
  if (!found.answer || now.size != found.size || found.files.empty()) return false;
  for (const auto& file : found.files)
    if (file->changed()) return false;
  return true;
}

VersionStamp ShownFiles::changed_stamp(const FileStamp& now, const std::vector<VersionStamp>& earlier) {
  VersionStamp stamp{std::max(ms_of(now.modified_ns), ms_of(now.changed_ns)), now.size};
  // A change within the millisecond of the version before still moves it.
  while (std::find(earlier.begin(), earlier.end(), stamp) != earlier.end()) ++stamp.modified_ms;
  return stamp;
}

void ShownFiles::add(const std::shared_ptr<SparseFile>& file, const std::string& path) {
  const FileStamp opened = file->opened_as();
  Found found;
  {
    std::lock_guard lock(mutex_);
    found = find_locked(opened, path);
  }
  // Looked at outside the lock: changed() may read the file again.
  const bool joins = same_version(found, opened);
  std::vector<VersionStamp> earlier = std::move(found.earlier);
  if (found.answer) earlier.push_back(*found.answer);
  std::lock_guard lock(mutex_);
  if (joins) {
    for (auto it = versions_.rbegin(); it != versions_.rend(); ++it) {
      if (it->device == opened.device && it->inode == opened.inode) {
        it->files.push_back(file);
        return;
      }
    }
  }
  // The first version seen of this file answers its last-write time; one
  // after a change (of this file, or of the file this path named) must not
  // answer a stamp the version before answered.
  const VersionStamp answer = earlier.empty() ? written_stamp(opened) : changed_stamp(opened, earlier);
  versions_.push_back(Version{opened.device, opened.inode, path, opened.size, answer, {file}});
}

std::optional<VersionStamp> ShownFiles::stamp_at(const std::string& path) {
  struct stat st{};
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
    return std::nullopt;
  const FileStamp now = stamp_of(st);
  Found found;
  {
    std::lock_guard lock(mutex_);
    found = find_locked(now, path);
  }
  if (same_version(found, now)) return *found.answer;
  if (!found.answer && found.earlier.empty()) return written_stamp(now);
  if (found.answer) found.earlier.push_back(*found.answer);
  return changed_stamp(now, found.earlier);
}

// ---------------------------------------------------------------- FileImage

namespace {

// The file as the image reads it: the first pass remembers what it read
// (the changed-file rule compares those bytes), later reads do not.
class FileSource : public pdf::ByteSource {
 public:
  FileSource(SparseFile& file, bool remember) : file_(&file), remember_(remember) {}
  std::uint64_t size() const override { return file_->size(); }
  bool read(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    return remember_ ? file_->read(out.data(), out.size(), offset)
                     : file_->read_unremembered(out.data(), out.size(), offset);
  }

 private:
  SparseFile* file_;
  bool remember_;
};

}  // namespace

std::optional<FileImage> FileImage::read(SparseFile& file, std::uint64_t smallest_left_out,
                                        const std::function<bool()>& stopped) {
  const FileSource scan(file, true);
  auto image = pdf::SparseImage::read(std::make_shared<FileSource>(file, false), smallest_left_out, &scan, stopped);
  if (!image) return std::nullopt;
  return FileImage(std::move(*image));
}

}  // namespace vl
