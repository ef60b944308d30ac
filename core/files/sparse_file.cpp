#include "core/files/sparse_file.hpp"

#include <sys/mman.h>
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

bool SparseFile::read(std::uint8_t* out, std::size_t size, std::uint64_t at) {
  {
    std::lock_guard lock(mutex_);
    if (changed_) return false;
  }
  const bool ok = read_exact_at(fd_, out, size, at);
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
  const bool ok = read_exact_at(fd_, out, size, at);
  std::lock_guard lock(mutex_);
  ++reads_;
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

// ---------------------------------------------------------------- FileImage

namespace {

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

const std::uint8_t* find(const std::uint8_t* from, const std::uint8_t* to, std::string_view word) {
  if (from >= to) return nullptr;
  return static_cast<const std::uint8_t*>(::memmem(from, static_cast<std::size_t>(to - from), word.data(), word.size()));
}

// "obj" at `at` is an object header: digits, white space, digits, white
// space, the keyword and no regular character after it. `lo` is the first
// byte that may be looked at.
bool object_header_at(const std::uint8_t* lo, const std::uint8_t* at, const std::uint8_t* hi) {
  if (at + 3 < hi && is_regular(at[3])) return false;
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
  if (!digits() || !spaces() || !digits()) return false;
  return true;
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

}  // namespace

FileImage::FileImage(FileImage&& o) noexcept
    : file_(o.file_), data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)),
      left_out_(std::move(o.left_out_)) {}

FileImage& FileImage::operator=(FileImage&& o) noexcept {
  if (this != &o) {
    if (data_) ::munmap(data_, size_);
    file_ = o.file_;
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    left_out_ = std::move(o.left_out_);
  }
  return *this;
}

FileImage::~FileImage() {
  if (data_) ::munmap(data_, size_);
}

std::optional<FileImage> FileImage::read(SparseFile& file, std::uint64_t smallest_left_out) {
  const std::uint64_t size = file.size();
  if (size == 0) return FileImage(file, nullptr, 0);
  void* at = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (at == MAP_FAILED) return std::nullopt;
  FileImage image(file, static_cast<std::uint8_t*>(at), static_cast<std::size_t>(size));

  // First pass: the whole file in pieces, each remembered, for where the
  // data of streams lies.
  std::vector<std::uint8_t> window(kPiece);
  std::uint64_t next = 0;  // where the search goes on
  bool inside = false, hides = false;
  std::uint64_t data_start = 0;
  while (next < size) {
    const std::uint64_t start = next > kBehind ? next - kBehind : 0;
    const std::uint64_t end = std::min<std::uint64_t>(size, start + kPiece);
    if (!file.read(window.data(), static_cast<std::size_t>(end - start), start)) return std::nullopt;
    const std::uint8_t* lo = window.data();
    const std::uint8_t* hi = lo + (end - start);
    auto at_offset = [&](std::uint64_t offset) { return lo + (offset - start); };
    auto offset_of = [&](const std::uint8_t* p) { return start + static_cast<std::uint64_t>(p - lo); };
    const bool last = end == size;
    for (;;) {
      if (!inside) {
        const std::uint8_t* q = find(at_offset(next), hi, "stream");
        if (!q) {
          next = last ? size : std::max(next, end - 8);
          break;
        }
        if (q + 8 > hi && !last) {
          next = offset_of(q);
          break;
        }
        next = offset_of(q) + 1;
        if (q > lo ? is_regular(q[-1]) : start != 0) continue;
        if (q + 6 >= hi || (q[6] != '\n' && q[6] != '\r')) continue;
        const std::uint64_t eol = (q[6] == '\r' && q + 7 < hi && q[7] == '\n') ? 2 : 1;
        inside = true;
        hides = false;
        data_start = offset_of(q) + 6 + eol;
        next = data_start;
        continue;
      }
      const std::uint8_t* e = find(at_offset(next), hi, "endstream");
      const std::uint8_t* to = e ? e : (last ? hi : std::max(at_offset(next), hi - 24));
      if (!hides && hides_structure(lo, at_offset(next), to, hi)) hides = true;
      if (!e) {
        next = last ? size : offset_of(to);
        break;
      }
      const std::uint64_t data_end = offset_of(e);
      const std::uint64_t from = (data_start + kMargin + kPage - 1) / kPage * kPage;
      const std::uint64_t until = data_end > kMargin ? (data_end - kMargin) / kPage * kPage : 0;
      if (!hides && until > from && until - from >= smallest_left_out) image.left_out_.push_back({from, until - from});
      inside = false;
      next = data_end + 9;
    }
  }

  // Second pass: all but what is left out, into the view.
  std::uint64_t at_byte = 0;
  auto read_in = [&](std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t p = from; p < to; p += kPiece) {
      const std::uint64_t n = std::min<std::uint64_t>(kPiece, to - p);
      if (!file.read_unremembered(image.data_ + p, static_cast<std::size_t>(n), p)) return false;
    }
    return true;
  };
  for (const Extent& gap : image.left_out_) {
    if (!read_in(at_byte, gap.offset)) return std::nullopt;
    at_byte = gap.end();
  }
  if (!read_in(at_byte, size)) return std::nullopt;
  return image;
}

bool FileImage::restore(std::uint64_t from, std::uint64_t to) {
  to = std::min<std::uint64_t>(to, size_);
  std::vector<Extent> kept;
  bool ok = true;
  for (const Extent& gap : left_out_) {
    const std::uint64_t a = std::max(from, gap.offset), b = std::min(to, gap.end());
    if (a >= b || !ok) {
      kept.push_back(gap);
      continue;
    }
    for (std::uint64_t p = a; p < b && ok; p += kPiece) {
      const std::uint64_t n = std::min<std::uint64_t>(kPiece, b - p);
      ok = file_->read_unremembered(data_ + p, static_cast<std::size_t>(n), p);
    }
    if (!ok) {
      kept.push_back(gap);
      continue;
    }
    if (gap.offset < a) kept.push_back({gap.offset, a - gap.offset});
    if (b < gap.end()) kept.push_back({b, gap.end() - b});
  }
  left_out_ = std::move(kept);
  return ok;
}

}  // namespace vl
