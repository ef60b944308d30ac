/*
 * Settles by a file lock which process is the running instance and carries a later launch's
 * arguments to it over a Unix socket. claim_or_hand_off prepares the directory and tries the lock,
 * then either listens or connects and sends. serve works on the listening socket that the claim
 * left open, so it has to come after it. A frame on the wire is a 4-byte length and the encoded
 * message, answered with the single byte 'K'. Each end checks the other's user id before it sends
 * or reads a byte.
 */
#include "app/shell/second_launch.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "app/user_dirs/user_dirs.hpp"

namespace vl::shell {

namespace {

constexpr char magic[4] = {'V', 'L', 'S', 'L'};
constexpr std::size_t max_args = 4096;
// 40 tries with 25 ms after each give the lock's holder about one second to start listening.
constexpr int connect_tries = 40;
constexpr int connect_pause_ms = 25;
constexpr int hand_off_timeout_s = 10;

// Lowest byte first, whatever the host's own order: 258 (0x102) becomes 02 01 00 00.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += char((v >> (8 * i)) & 0xff);
}

bool get_u32(std::string_view& in, std::uint32_t& v) {
  if (in.size() < 4) return false;
  v = 0;
  // Through unsigned char, since a signed char of 0xff would widen to 0xffffffff and spoil the
  // higher bytes.
  for (int i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<unsigned char>(in[i])) << (8 * i);
  in.remove_prefix(4);
  return true;
}

bool get_text(std::string_view& in, std::string& out) {
  std::uint32_t len;
  // The length is held against the bytes left before anything is copied, so a false one fails
  // here.
  if (!get_u32(in, len) || len > in.size()) return false;
  out.assign(in.substr(0, len));
  in.remove_prefix(len);
  return true;
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return; SIGPIPE would end the process.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= std::size_t(n);
  }
  return true;
}

bool read_all(int fd, char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the peer closed before `size` bytes came, which is as much a failure as an error.
    if (n <= 0) return false;
    data += n;
    size -= std::size_t(n);
  }
  return true;
}

// The limit holds for each single send or recv; one that runs out returns an error, which
// write_all and read_all report as false.
void set_timeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

bool fill_address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // `>=` keeps room for the closing zero: a 108-byte sun_path takes at most 107 characters.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

std::string default_dir() {
  auto folder = app_folder(UserFolder::runtime);
  return folder ? folder->string() : std::string();
}

}  // namespace

// Magic, argument count, each argument as length and bytes, then the directory likewise. One
// argument "ab" with cwd "/" gives 4 + 4 + (4 + 2) + (4 + 1) = 19 bytes.
std::string encode_launch(const LaunchMessage& message) {
  std::string out(magic, 4);
  put_u32(out, std::uint32_t(message.args.size()));
  for (const auto& arg : message.args) {
    put_u32(out, std::uint32_t(arg.size()));
    out += arg;
  }
  put_u32(out, std::uint32_t(message.cwd.size()));
  out += message.cwd;
  return out;
}

std::optional<LaunchMessage> decode_launch(std::string_view in) {
  if (in.size() > max_launch_message || in.substr(0, 4) != std::string_view(magic, 4)) return std::nullopt;
  in.remove_prefix(4);
  std::uint32_t count;
  if (!get_u32(in, count) || count > max_args) return std::nullopt;
  LaunchMessage message;
  // The count was capped above, before this allocation: unchecked, four bytes could ask for
  // billions of strings.
  message.args.resize(count);
  for (auto& arg : message.args)
    if (!get_text(in, arg)) return std::nullopt;
  // Bytes left over after the directory make the whole message invalid.
  if (!get_text(in, message.cwd) || !in.empty()) return std::nullopt;
  return message;
}

SingleInstance::SingleInstance(std::string dir) : dir_(dir.empty() ? default_dir() : std::move(dir)) {
  if (!dir_.empty()) socket_path_ = dir_ + "/instance.sock";
}

SingleInstance::~SingleInstance() {
  // The serving thread owns the socket and the lock for the life of the
  // process; only a claim that never served lets go of them here.
  if (serving_) return;
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

bool SingleInstance::prepare_dir() {
  if (dir_.empty()) {
    auto folder = app_folder(UserFolder::runtime);
    note_ = "no runtime directory to meet other launches in: " + (folder ? std::string() : folder.error());
    return false;
  }
  if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) {
    note_ = "cannot create " + dir_ + ": " + std::strerror(errno);
    return false;
  }
  struct stat st{};
  // lstat does not follow links, so a symbolic link in the directory's place fails the S_ISDIR
  // test.
  if (::lstat(dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    note_ = dir_ + " is not a directory of this user";
    return false;
  }
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir_.c_str(), 0700) != 0) {
    note_ = "cannot restrict " + dir_;
    return false;
  }
  return true;
}

SingleInstance::Outcome SingleInstance::claim_or_hand_off(const LaunchMessage& message) {
  note_.clear();
  // Without a private meeting place every launch simply runs on its own.
  if (!prepare_dir()) return Outcome::primary;
  sockaddr_un addr;
  if (!fill_address(socket_path_, addr)) {
    note_ = "socket path too long: " + socket_path_;
    return Outcome::primary;
  }
  std::string lock_path = dir_ + "/instance.lock";
  // O_CLOEXEC matters for the lock too: a flock lasts while any copy of the descriptor is open, so
  // a program started from here could keep it after this process ends.
  lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd_ < 0) {
    note_ = "cannot open " + lock_path + ": " + std::strerror(errno);
    return Outcome::primary;
  }
  // The lock, held for the life of the process, decides who is running; the
  // socket alone could be a leftover of a crashed instance.
  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) {
    ::unlink(socket_path_.c_str());
    // bind fails on a path that exists, hence the unlink first. Only the lock's holder gets here,
    // so the socket removed is not one a running instance listens on.
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0) {
      note_ = "cannot listen on " + socket_path_ + ": " + std::strerror(errno);
      if (listen_fd_ >= 0) ::close(listen_fd_);
      // The process stays primary and keeps the lock, but serve finds no socket and returns at
      // once.
      listen_fd_ = -1;
    }
    return Outcome::primary;
  }
  ::close(lock_fd_);
  lock_fd_ = -1;
  return send_to_running(message) ? Outcome::handed_off : Outcome::unreachable;
}

bool SingleInstance::send_to_running(const LaunchMessage& message) {
  sockaddr_un addr;
  fill_address(socket_path_, addr);
  std::string payload = encode_launch(message);
  if (payload.size() > max_launch_message) {
    note_ = "the command line is too long to hand over";
    return false;
  }
  // The running instance may hold the lock but not listen yet.
  for (int attempt = 0; attempt < connect_tries; ++attempt) {
    // A new socket for each try, as the state of one whose connect failed is unspecified.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      set_timeouts(fd, hand_off_timeout_s);
      std::string frame;
      put_u32(frame, std::uint32_t(payload.size()));
      frame += payload;
      char ack = 0;
      // The 'K' says that the message was decoded, not that its files are open. Once connected, a
      // failure is final and is not tried again.
      bool ok = same_user(fd) && write_all(fd, frame.data(), frame.size()) && read_all(fd, &ack, 1) && ack == 'K';
      ::close(fd);
      if (!ok) note_ = "the running instance did not take the files";
      return ok;
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(connect_pause_ms));
  }
  note_ = "the running instance cannot be reached at " + socket_path_;
  return false;
}

void SingleInstance::serve(std::function<void(LaunchMessage)> on_launch) {
  if (listen_fd_ < 0) return;
  serving_ = true;
  int fd = listen_fd_;
  // The thread takes the descriptor by value and never touches this object; serving_ keeps the
  // destructor from closing it underneath.
  std::thread([fd, on_launch = std::move(on_launch)] {
    for (;;) {
      int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Errors such as running out of descriptors may last; the pause keeps the loop from
        // spinning on them.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      // One launch at a time, each bounded by the timeout and the size cap,
      // so a stuck or hostile peer cannot hold the others for long.
      set_timeouts(conn, hand_off_timeout_s);
      std::optional<LaunchMessage> message;
      if (same_user(conn)) {
        std::string header(4, '\0');
        std::uint32_t size = 0;
        std::string_view view;
        // The view is set only after read_all has filled the header, and the size is checked
        // before the payload is allocated.
        if (read_all(conn, header.data(), 4) && (view = header, get_u32(view, size)) && size <= max_launch_message) {
          std::string payload(size, '\0');
          if (read_all(conn, payload.data(), size)) message = decode_launch(payload);
        }
      }
      if (message) {
        // Acknowledged and closed before on_launch runs, so the other launch can end without
        // waiting for the callback.
        char ack = 'K';
        write_all(conn, &ack, 1);
      }
      ::close(conn);
      if (message) {
        // An exception that left the thread's function would end the whole program.
        try {
          on_launch(std::move(*message));
        } catch (...) {
        }
      }
    }
  }).detach();
}

}  // namespace vl::shell
