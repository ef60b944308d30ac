#include "core/base/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/base/paths.hpp"
#include "core/base/random.hpp"
#include "core/base/text.hpp"

namespace vl {

namespace fs = std::filesystem;

namespace {

// The process umask without changing it (umask(2) can only be read by
// setting it, which would race with other threads creating files).
mode_t current_umask() {
  if (FILE* status = std::fopen("/proc/self/status", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, status)) {
      unsigned value;
      if (std::sscanf(line, "Umask: %o", &value) == 1) {
        std::fclose(status);
        return static_cast<mode_t>(value);
      }
    }
    std::fclose(status);
  }
  return 022;
}

// The file a target path names: a link is followed to what it points to.
fs::path resolve_target(const fs::path& target) {
  struct stat info;
  if (lstat(target.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
    if (char* resolved = realpath(target.c_str(), nullptr)) {
      fs::path path(resolved);
      std::free(resolved);
      return path;
    }
  }
  return target;
}

bool write_all(int fd, std::span<const std::uint8_t> bytes, int& err) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

void sync_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

void copy_user_xattrs(const fs::path& from, int to_fd) {
  ssize_t size = listxattr(from.c_str(), nullptr, 0);
  if (size <= 0) return;
  std::vector<char> names(static_cast<std::size_t>(size));
  size = listxattr(from.c_str(), names.data(), names.size());
  if (size <= 0) return;
  constexpr std::size_t cap = 65536;
  std::vector<char> value(cap);
  for (std::size_t at = 0; at < static_cast<std::size_t>(size);) {
    std::string name(names.data() + at);
    at += name.size() + 1;
    if (!name.starts_with("user.")) continue;
    ssize_t length = getxattr(from.c_str(), name.c_str(), value.data(), value.size());
    if (length < 0) continue;  // gone, or larger than the cap
    fsetxattr(to_fd, name.c_str(), value.data(), static_cast<std::size_t>(length), 0);
  }
}

Result<void> atomic_write(const fs::path& given, std::span<const std::uint8_t> bytes,
                          const AtomicWriteOptions& options) {
  fs::path target = resolve_target(given);
  fs::path name = target.filename();
  if (name.empty() || name == "." || name == "..") return fail(ErrorCode::invalid_request, "no file name");

  auto random = random_bytes(6);
  if (!random) return std::unexpected(random.error());
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  fs::path temporary = folder / ("." + path_text(name) + "." + hex_lower(*random) + ".vellora-tmp");
  std::string shown = path_text(given);

  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(ErrorCode::write_failed, shown + ": " + io_error_text(errno));

  auto give_up = [&](CommandError error) -> Result<void> {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    return std::unexpected(std::move(error));
  };

  int err = 0;
  if (!write_all(fd, bytes, err)) return give_up({ErrorCode::write_failed, io_error_text(err)});

  struct stat old;
  if (::stat(target.c_str(), &old) == 0) {
    ::fchmod(fd, old.st_mode & 07777);
    copy_user_xattrs(target, fd);
  } else {
    ::fchmod(fd, options.new_file_mode ? *options.new_file_mode : (0666 & ~current_umask()));
  }

  if (::fsync(fd) != 0) return give_up({ErrorCode::write_failed, shown + ": " + io_error_text(errno)});
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return give_up({ErrorCode::write_failed, shown + ": " + io_error_text(errno)});
  if (::rename(temporary.c_str(), target.c_str()) != 0)
    return give_up({ErrorCode::write_failed, shown + ": " + io_error_text(errno)});
  sync_folder(folder);
  return {};
}

}  // namespace vl
