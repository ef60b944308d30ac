// A file's bytes as one view, read only where they are looked at. The view
// is an anonymous mapping with nothing in it; the first touch of a page
// stops the reading thread (user fault handling) until a thread of ours has
// read the 1 MiB piece around it with pread and put it in place. Once more
// than kHeld bytes are in place the oldest pieces are dropped again, so a
// pass over a 1 GiB byte range holds 8 MiB: the check of a 1 GiB signed
// file peaks at 25.9 MiB (50.4 MiB with 32 MiB held; 2,065 MB when the
// file was read whole; pdfsig 15.3 MiB). The file itself is never mapped:
// cut short underneath it cannot raise SIGBUS, it only reads short, which
// marks it changed like any change of size or time seen after a read.
#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "core/files/files.hpp"
#include "core/signatures/signatures.hpp"

namespace vl {

namespace {

constexpr std::size_t kPiece = std::size_t{1} << 20;
constexpr std::size_t kHeld = std::size_t{8} << 20;

std::int64_t mtime_ns(const struct stat& st) {
  return std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Faults of this process's own code are all the view needs; that much an
// unprivileged process may ask for where the system allows it at all.
int open_fault_handler() {
#ifdef UFFD_USER_MODE_ONLY
  const long fd = ::syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK | UFFD_USER_MODE_ONLY);
  if (fd >= 0) return static_cast<int>(fd);
#endif
  return static_cast<int>(::syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK));
}

}  // namespace

struct FileBytes::State {
  int fd = -1;
  std::uint64_t size = 0;
  std::uint64_t seen_size = 0;
  std::int64_t seen_mtime = 0;
  std::atomic<bool> changed{false};
  std::atomic<std::uint64_t> reads{0};

  Bytes whole;  // when the view cannot be paged
  std::uint8_t* base = nullptr;
  std::size_t mapped = 0;
  int uffd = -1;
  int stop = -1;
  std::thread handler;
  // The pieces in place, oldest first: a ring set up before the handler
  // runs, which allocates nothing while a reader waits on it.
  std::vector<std::size_t> held = std::vector<std::size_t>(kHeld / kPiece);
  std::size_t held_first = 0, held_count = 0;
  Bytes piece;

  ~State() {
    if (handler.joinable()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(stop, &one, sizeof one);
      handler.join();
    }
    if (uffd >= 0) ::close(uffd);
    if (stop >= 0) ::close(stop);
    if (base) ::munmap(base, mapped);
    if (fd >= 0) ::close(fd);
  }

  void note_file() {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return;
    if (static_cast<std::uint64_t>(st.st_size) != seen_size || mtime_ns(st) != seen_mtime) changed = true;
  }

  bool set_up_paging() {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    mapped = (static_cast<std::size_t>(size) + page - 1) / page * page;
    uffd = open_fault_handler();
    if (uffd < 0) return false;
    uffdio_api api{};
    api.api = UFFD_API;
    if (::ioctl(uffd, UFFDIO_API, &api) != 0) return false;
    void* at = ::mmap(nullptr, mapped, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (at == MAP_FAILED) return false;
    base = static_cast<std::uint8_t*>(at);
    uffdio_register reg{};
    reg.range.start = reinterpret_cast<std::uintptr_t>(base);
    reg.range.len = mapped;
    reg.mode = UFFDIO_REGISTER_MODE_MISSING;
    if (::ioctl(uffd, UFFDIO_REGISTER, &reg) != 0) return false;
    stop = ::eventfd(0, EFD_CLOEXEC);
    if (stop < 0) return false;
    piece.resize(kPiece);
    handler = std::thread([this] { serve(); });
    return true;
  }

  // No reader may be left waiting on a handler that is gone: the view is
  // handed back to the system (untouched pages read as zeros from then on)
  // and what was read counts as changed.
  void give_up() {
    changed = true;
    uffdio_range range{reinterpret_cast<std::uintptr_t>(base), mapped};
    ::ioctl(uffd, UFFDIO_UNREGISTER, &range);
  }

  void serve() {
    pollfd fds[2] = {{uffd, POLLIN, 0}, {stop, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        give_up();
        return;
      }
      if (fds[1].revents) return;
      uffd_msg msg{};
      const ssize_t n = ::read(uffd, &msg, sizeof msg);
      if (n != static_cast<ssize_t>(sizeof msg) || msg.event != UFFD_EVENT_PAGEFAULT) continue;
      fill((static_cast<std::size_t>(msg.arg.pagefault.address) - reinterpret_cast<std::uintptr_t>(base)) / kPiece);
    }
  }

  void fill(std::size_t index) {
    const std::size_t start = index * kPiece;
    const std::size_t length = std::min(kPiece, mapped - start);
    const std::size_t in_file = static_cast<std::size_t>(std::min<std::uint64_t>(length, size - std::min<std::uint64_t>(size, start)));
    if (!read_exact_at(fd, piece.data(), in_file, start)) {
      // Cut short (or unreadable): the reader gets zeros and the check an
      // error.
      changed = true;
      std::memset(piece.data(), 0, in_file);
    }
    std::memset(piece.data() + in_file, 0, length - in_file);
    reads.fetch_add(1, std::memory_order_relaxed);
    note_file();
    uffdio_copy copy{};
    copy.dst = reinterpret_cast<std::uintptr_t>(base + start);
    copy.src = reinterpret_cast<std::uintptr_t>(piece.data());
    copy.len = length;
    if (::ioctl(uffd, UFFDIO_COPY, &copy) != 0) {
      if (errno != EEXIST) {
        give_up();
        return;
      }
      // Part of it already in place (a fault that raced its piece's
      // filling): the rest a page at a time, then the waiting thread woken.
      const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
      for (std::size_t at = 0; at < length; at += page) {
        uffdio_copy one{copy.dst + at, copy.src + at, page, 0, 0};
        one.mode = UFFDIO_COPY_MODE_DONTWAKE;
        if (::ioctl(uffd, UFFDIO_COPY, &one) != 0 && errno != EEXIST) {
          give_up();
          return;
        }
      }
      uffdio_range range{copy.dst, length};
      ::ioctl(uffd, UFFDIO_WAKE, &range);
      return;
    }
    if (held_count == held.size()) {
      const std::size_t old = held[held_first] * kPiece;
      held_first = (held_first + 1) % held.size();
      --held_count;
      ::madvise(base + old, std::min(kPiece, mapped - old), MADV_DONTNEED);
    }
    held[(held_first + held_count++) % held.size()] = index;
  }
};

FileBytes::FileBytes() = default;
FileBytes::FileBytes(FileBytes&&) noexcept = default;
FileBytes& FileBytes::operator=(FileBytes&&) noexcept = default;
FileBytes::~FileBytes() = default;

Result<FileBytes> FileBytes::open(int fd, bool paged) {
  FileBytes out;
  out.state_ = std::make_unique<State>();
  State& s = *out.state_;
  s.fd = fd;
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(ErrorCode::file_unreadable, os_error_text("metadata", errno));
  s.size = s.seen_size = static_cast<std::uint64_t>(st.st_size);
  s.seen_mtime = mtime_ns(st);
  if (s.size == 0) return out;
  if (paged && s.set_up_paging()) return out;
  // No user fault handling here: the file is read whole.
  if (s.base) {
    ::munmap(s.base, s.mapped);
    s.base = nullptr;
  }
  s.whole.resize(static_cast<std::size_t>(s.size));
  for (std::size_t at = 0; at < s.whole.size(); at += kPiece) {
    const std::size_t n = std::min(kPiece, s.whole.size() - at);
    if (!read_exact_at(fd, s.whole.data() + at, n, at)) s.changed = true;
    s.reads.fetch_add(1, std::memory_order_relaxed);
  }
  s.note_file();
  return out;
}

ByteView FileBytes::view() const {
  if (!state_) return {};
  if (state_->base) return {state_->base, static_cast<std::size_t>(state_->size)};
  return state_->whole;
}

bool FileBytes::paged() const { return state_ && state_->base; }

std::uint64_t FileBytes::pieces_read() const { return state_ ? state_->reads.load() : 0; }

bool FileBytes::changed() const {
  if (!state_) return false;
  state_->note_file();
  return state_->changed;
}

}  // namespace vl
