#include "core/base/atomic_write.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <utility>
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

// A write past the file-size limit (ulimit -f) raises SIGXFSZ, whose default
// ends the process and leaves the temporary file behind; ignored, the write
// fails with EFBIG and is reported like any other.
void ignore_file_size_signal() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGXFSZ, SIG_IGN); });
}

constexpr std::string_view temporary_ending = ".vellora-tmp";
constexpr std::time_t stale_after_seconds = 24 * 60 * 60;

// ".<name>.<12 lower-case hex>.vellora-tmp", as create() makes them.
bool is_our_temporary_name(std::string_view name) {
  if (name.size() < 1 + 1 + 1 + 12 + temporary_ending.size() || name.front() != '.' ||
      !name.ends_with(temporary_ending))
    return false;
  const std::string_view rest = name.substr(0, name.size() - temporary_ending.size());
  const std::string_view digits = rest.substr(rest.size() - 12);
  if (rest[rest.size() - 13] != '.') return false;
  for (char c : digits)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

std::size_t remove_stale_temporaries(const fs::path& folder, std::time_t now) {
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  DIR* listing = ::fdopendir(dir);
  if (!listing) {
    ::close(dir);
    return 0;
  }
  std::size_t removed = 0;
  const uid_t me = ::geteuid();
  while (dirent* entry = ::readdir(listing)) {
    if (!is_our_temporary_name(entry->d_name)) continue;
    // Only our own regular files, never through a link; one still being
    // written holds its lock (an export of another instance) and stays.
    // The kind is read from the name before anything is opened: opening a
    // FIFO for reading releases a writer waiting on it, and a device may act
    // on being opened.
    struct stat named;
    if (::fstatat(dir, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode) ||
        named.st_uid != me || now - named.st_mtime <= stale_after_seconds)
      continue;
    const int fd = ::openat(dir, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) continue;
    struct stat info;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_dev == named.st_dev &&
        info.st_ino == named.st_ino && info.st_uid == me && now - info.st_mtime > stale_after_seconds &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // The name may have been replaced since it was opened: remove it only
      // while it still names the file that was checked.
      struct stat again;
      if (::fstatat(dir, entry->d_name, &again, AT_SYMLINK_NOFOLLOW) == 0 && again.st_dev == info.st_dev &&
          again.st_ino == info.st_ino && ::unlinkat(dir, entry->d_name, 0) == 0)
        ++removed;
    }
    ::close(fd);
  }
  ::closedir(listing);
  return removed;
}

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

Result<AtomicFile> AtomicFile::create(const fs::path& given, const AtomicWriteOptions& options) {
  fs::path target = resolve_target(given);
  fs::path name = target.filename();
  if (name.empty() || name == "." || name == "..") return fail(ErrorCode::invalid_request, "no file name");

  auto random = random_bytes(6);
  if (!random) return std::unexpected(random.error());
  AtomicFile file;
  file.folder_ = target.parent_path();
  if (file.folder_.empty()) file.folder_ = ".";
  file.temporary_ = "." + path_text(name) + "." + hex_lower(*random) + ".vellora-tmp";
  file.shown_ = path_text(given);
  file.target_ = std::move(target);
  file.new_file_mode_ = options.new_file_mode;
  file.done_ = true;  // nothing of ours to remove yet
  ignore_file_size_signal();
  // Left by a run that was killed before it could clean up.
  remove_stale_temporaries(file.folder_, std::time(nullptr));
  // O_PATH: a folder that may be written but not listed still takes the file.
  file.folder_fd_ = ::open(file.folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (file.folder_fd_ < 0) return fail(ErrorCode::write_failed, file.shown_ + ": " + io_error_text(errno));
  file.fd_ = ::openat(file.folder_fd_, file.temporary_.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (file.fd_ < 0) return fail(ErrorCode::write_failed, file.shown_ + ": " + io_error_text(errno));
  file.done_ = false;
  // Held until the file is closed: another write's clean-up leaves it alone.
  ::flock(file.fd_, LOCK_EX | LOCK_NB);
  return file;
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)),
      folder_(std::move(other.folder_)),
      folder_fd_(std::exchange(other.folder_fd_, -1)),
      temporary_(std::move(other.temporary_)),
      shown_(std::move(other.shown_)),
      new_file_mode_(other.new_file_mode_),
      fd_(std::exchange(other.fd_, -1)),
      done_(std::exchange(other.done_, true)) {}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!done_) ::unlinkat(folder_fd_, temporary_.c_str(), 0);
  if (folder_fd_ >= 0) ::close(folder_fd_);
}

CommandError AtomicFile::give_up(CommandError error) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!done_) ::unlinkat(folder_fd_, temporary_.c_str(), 0);
  done_ = true;
  return error;
}

Result<void> AtomicFile::write(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) return fail(ErrorCode::write_failed, "the file is closed");
  int err = 0;
  if (!write_all(fd_, bytes, err)) return std::unexpected(give_up({ErrorCode::write_failed, io_error_text(err)}));
  return {};
}

Result<void> AtomicFile::finish_data(bool replacing) {
  if (fd_ < 0) return fail(ErrorCode::write_failed, "the file is closed");
  struct stat old;
  if (replacing && ::stat(target_.c_str(), &old) == 0) {
    ::fchmod(fd_, old.st_mode & 07777);
    copy_user_xattrs(target_, fd_);
  } else {
    ::fchmod(fd_, new_file_mode_ ? *new_file_mode_ : (0666 & ~current_umask()));
  }
  if (::fsync(fd_) != 0)
    return std::unexpected(give_up({ErrorCode::write_failed, shown_ + ": " + io_error_text(errno)}));
  int closed = ::close(fd_);
  fd_ = -1;
  if (closed != 0)
    return std::unexpected(give_up({ErrorCode::write_failed, shown_ + ": " + io_error_text(errno)}));
  return {};
}

Result<void> AtomicFile::commit() {
  if (auto ok = finish_data(true); !ok) return ok;
  // The target by its path: a folder renamed meanwhile is not written into
  // under its new name.
  if (::renameat(folder_fd_, temporary_.c_str(), AT_FDCWD, target_.c_str()) != 0)
    return std::unexpected(give_up({ErrorCode::write_failed, shown_ + ": " + io_error_text(errno)}));
  done_ = true;
  sync_folder(folder_);
  return {};
}

namespace {

// Moves `from` to `to` unless something exists at `to`: EEXIST then. File
// systems without the no-replace rename get a hard link, which refuses an
// existing name the same way, and the temporary name is unlinked.
int rename_no_replace(int folder, const std::string& from, const fs::path& to) {
  if (::renameat2(folder, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return err;
  if (::linkat(folder, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) return errno;
  ::unlinkat(folder, from.c_str(), 0);
  return 0;
}

}  // namespace

Result<fs::path> AtomicFile::commit_new(const std::function<fs::path()>& next_name) {
  if (auto ok = finish_data(false); !ok) return std::unexpected(ok.error());
  fs::path at = target_;
  for (int attempt = 0;; ++attempt) {
    int err = rename_no_replace(folder_fd_, temporary_, at);
    if (err == 0) break;
    if (err != EEXIST || attempt == 64)
      return std::unexpected(give_up({ErrorCode::write_failed, path_text(at) + ": " + io_error_text(err)}));
    at = next_name();
  }
  done_ = true;
  sync_folder(folder_);
  return at;
}

Result<void> atomic_write(const fs::path& given, std::span<const std::uint8_t> bytes,
                          const AtomicWriteOptions& options) {
  auto file = AtomicFile::create(given, options);
  if (!file) return std::unexpected(file.error());
  if (auto ok = file->write(bytes); !ok) return ok;
  return file->commit();
}

// ---------------------------------------------------------------- UnnamedFile

namespace {

int open_unnamed(const fs::path& folder) {
  if (folder.empty()) return -1;
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  // A file system without unnamed files: a name of our own pattern, gone at
  // once.
  auto random = random_bytes(6);
  if (!random) return -1;
  const fs::path name = folder / (".prepared." + hex_lower(*random) + std::string(temporary_ending));
  fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

}  // namespace

Result<UnnamedFile> UnnamedFile::create(const fs::path& folder) {
  ignore_file_size_signal();
  UnnamedFile file;
  file.fd_ = open_unnamed(folder);
  if (file.fd_ < 0) {
    std::error_code ec;
    const fs::path system = fs::temp_directory_path(ec);
    if (!ec) file.fd_ = open_unnamed(system);
  }
  if (file.fd_ < 0) return fail(ErrorCode::write_failed, io_error_text(errno));
  return file;
}

UnnamedFile::UnnamedFile(UnnamedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)) {}

UnnamedFile::~UnnamedFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> UnnamedFile::write(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) return fail(ErrorCode::write_failed, "the file is closed");
  int err = 0;
  if (!write_all(fd_, bytes, err)) return fail(ErrorCode::write_failed, io_error_text(err));
  size_ += bytes.size();
  return {};
}

Result<void> AtomicFile::write(const UnnamedFile& from) {
  // Pieces of 1 MiB: what a save writes at a time elsewhere.
  std::vector<std::uint8_t> piece(std::min<std::uint64_t>(from.size(), std::uint64_t{1} << 20));
  for (std::uint64_t at = 0; at < from.size(); at += piece.size()) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), from.size() - at));
    if (!from.read(at, std::span(piece.data(), n)))
      return std::unexpected(give_up({ErrorCode::write_failed, "the new file could no longer be read"}));
    VL_TRY(write(std::span<const std::uint8_t>(piece.data(), n)));
  }
  return {};
}

bool UnnamedFile::read(std::uint64_t at, std::span<std::uint8_t> out) const {
  if (fd_ < 0 || at > size_ || out.size() > size_ - at) return false;
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace vl
