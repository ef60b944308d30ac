#include "core/files/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace vl
