/*
 * Opens regular files and reads them by offset. open_regular_file examines the descriptor it
 * already holds, so kind and size belong to the opened file even if the path is replaced
 * meanwhile. read_regular_file checks that size, fills a buffer through read_exact_at and closes
 * the descriptor itself.
 */
#include "core/files/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vl {

std::expected<RegularFile, OpenFailure> open_regular_file(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::unexpected(OpenFailure{OpenFailure::Step::name});
  // O_NONBLOCK: opening a FIFO must never stop the caller; anything but a
  // regular file is refused right after.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(OpenFailure{OpenFailure::Step::open, errno});
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(OpenFailure{OpenFailure::Step::metadata, err});
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(OpenFailure{OpenFailure::Step::kind});
  }
  return RegularFile{fd, static_cast<std::uint64_t>(st.st_size)};
}

bool read_exact_at(int fd, std::uint8_t* out, std::size_t size, std::uint64_t at) {
  std::size_t done = 0;
  while (done < size) {
    // A short read goes on where it stopped: after 100 of 300 bytes, 200 are asked for at `at +
    // 100`. pread leaves the descriptor's file position alone.
    const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> read_regular_file(const std::string& path, std::uint64_t most) {
  auto file = open_regular_file(path);
  if (!file) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> out;
  // Checked before the buffer is made, so `most` bounds the allocation; exactly `most` bytes
  // passes.
  if (file->size <= most) {
    try {
      // Bytes appended after the fstat are not read.
      std::vector<std::uint8_t> bytes(static_cast<std::size_t>(file->size));
      if (read_exact_at(file->fd, bytes.data(), bytes.size(), 0)) out = std::move(bytes);
    } catch (...) {  // out of memory: nothing
    }
  }
  ::close(file->fd);
  return out;
}

}  // namespace vl
