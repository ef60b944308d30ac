// The connection half of the HTTP client: the address, the socket, the
// request bytes, reading until the peer closes, and redirects.
//
// Sockets are made with SOCK_CLOEXEC, every send uses MSG_NOSIGNAL (a peer
// that closes early must not raise SIGPIPE in the program), EINTR is retried,
// and every wait is bounded by both the per-operation time-out and the
// deadline of the whole call.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/base/text.hpp"
#include "core/http/http.hpp"
#include "core/http/internal.hpp"

namespace vl {

namespace {

using Clock = std::chrono::steady_clock;

// The parts of an address as the connection needs them: host without the square brackets of an
// IPv6 literal, since getaddrinfo takes it bare, and path with its query but without the fragment.
// host_value puts the brackets back.
struct Address {
  std::string host;
  std::uint16_t port = 80;
  std::string path;
};

// The whole address, however long: the error names what was given.
std::string address_error(std::string_view url) {
  return "not a web address Vellora can use: " + std::string(url);
}

// Only text is folded, so prefix must be given in lower case.
bool prefix_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Accepts 0 to 65535. An empty text fails, so an address with a colon but no port number after it
// is refused.
std::expected<std::uint16_t, std::string> parse_port(std::string_view text, std::string_view url) {
  auto value = http_detail::parse_unsigned(text, 65535);
  if (!value) return std::unexpected(address_error(url));
  return static_cast<std::uint16_t>(*value);
}

std::expected<Address, std::string> parse_address(std::string_view url) {
  if (url.size() <= 7) return std::unexpected(address_error(url));
  std::string_view rest;
  if (prefix_ignoring_case(url, "http://")) {
    rest = url.substr(7);
  } else if (url.size() > 8 && prefix_ignoring_case(url, "https://")) {
    return std::unexpected(std::string(url) + ": only http:// addresses are supported for this");
  } else {
    return std::unexpected(address_error(url));
  }
  // The path goes into the request line and the host into a header as they stand. Refusing white
  // space and control characters keeps a line break in the address from ending that line early and
  // adding headers. Redirect targets pass through here as well.
  if (valid_utf8(rest) != rest) return std::unexpected(address_error(url));
  for (std::size_t pos = 0; pos < rest.size();) {
    char32_t c;
    next_code_point(rest, pos, c);
    if (is_control_char(c) || is_unicode_space(c)) return std::unexpected(address_error(url));
  }

  Address address;
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  // An "@" would mean a user name in front of the host, which this client does not send.
  if (authority.empty() || authority.find('@') != std::string_view::npos) {
    return std::unexpected(address_error(url));
  }
  // Brackets mark a host that contains colons itself. For "[::1]:8080", close is 4, the host is
  // the 3 bytes from index 1, index 5 must be ":" and the port starts at index 6.
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(address_error(url));
    address.host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::unexpected(address_error(url));
      auto port = parse_port(authority.substr(close + 2), url);
      if (!port) return std::unexpected(port.error());
      address.port = *port;
    }
  } else {
    const std::size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos) {
      address.host = std::string(authority);
    } else {
      address.host = std::string(authority.substr(0, colon));
      auto port = parse_port(authority.substr(colon + 1), url);
      if (!port) return std::unexpected(port.error());
      address.port = *port;
    }
  }
  // The fragment is not sent to a server: "/a?b#c" becomes "/a?b". Without a "#", find gives npos
  // and the path stays whole.
  address.path = std::string(path.substr(0, path.find('#')));
  return address;
}

// Gives the Host header and also the base for redirects that name only a path. Host "::1" with
// port 8080 becomes "[::1]:8080"; port 80 is left out because it is the default for http.
std::string host_value(const Address& address) {
  std::string value = address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host;
  if (address.port != 80) value += ":" + std::to_string(address.port);
  return value;
}

// Owns one descriptor and closes it when destroyed. Copying is ruled out because two owners would
// close the same number twice; a moved-from object holds -1 and closes nothing.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Milliseconds to wait next: the operation's own limit or what is left of
// the call's deadline, whichever is shorter. Negative when the deadline passed.
long long wait_ms(std::chrono::milliseconds limit, Clock::time_point deadline) {
  // The cast cuts off fractions, so less than a millisecond left counts as 0, which wait_for takes
  // as time run out.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return std::min<long long>(limit.count(), left.count());
}

// Waits for `events`; 0 when ready, else an errno-like value (ETIMEDOUT when
// the time ran out, with `deadline_hit` telling which limit).
int wait_for(int fd, short events, std::chrono::milliseconds limit, Clock::time_point deadline,
             bool& deadline_hit) {
  for (;;) {
    // Worked out anew on each pass: after an interrupted poll the operation's limit starts again,
    // but the deadline stays fixed, so signals cannot stretch the call without end.
    const long long ms = wait_ms(limit, deadline);
    // poll must not get a negative time, which would make it wait forever.
    if (ms <= 0) {
      deadline_hit = true;
      return ETIMEDOUT;
    }
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(ms));
    // Also reached when poll reports an error or hang-up; the caller's next socket call then tells
    // what happened.
    if (rc > 0) return 0;
    if (rc == 0) {
      // A wait shorter than the limit was cut by the deadline: with a limit of 20000 ms and 5000
      // ms left, ms is 5000 and the deadline is to blame.
      deadline_hit = ms < limit.count();
      return ETIMEDOUT;
    }
    if (errno != EINTR) return errno;
  }
}

// The system's description of an errno value (thread-safe form).
std::string system_text(int err) {
  char buffer[256];
  // The returned pointer is used, not buffer, because the GNU strerror_r may point to a fixed text
  // and leave buffer untouched.
  return strerror_r(err, buffer, sizeof buffer);
}

std::string overall_text(const HttpTimeouts& timeouts) {
  return "no complete answer within " + std::to_string(timeouts.overall.count() / 1000) + " seconds";
}

// Tries the resolved addresses in the order given and keeps the first that connects. The connect
// is non-blocking so that wait_for can bound it. If none connects, the error gives the reason from
// the last address tried.
std::expected<Socket, std::string> connect_to(const Address& address, const HttpTimeouts& timeouts,
                                              Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port is already a number, so no service name needs looking up.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(address.port);
  const int rc = ::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    // For EAI_SYSTEM the real reason is in errno; the other codes have texts of their own.
    const std::string why = rc == EAI_SYSTEM ? system_text(errno) : ::gai_strerror(rc);
    return std::unexpected(address.host + ": the address could not be found (" + why + ")");
  }
  if (found == nullptr) return std::unexpected(address.host + ": the address could not be found");
  std::string last_failure;
  std::optional<Socket> connected;
  for (addrinfo* ai = found; ai != nullptr && !connected; ai = ai->ai_next) {
    // Lives for one pass of the loop, so a failed attempt closes its descriptor on continue or
    // break.
    Socket sock(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (sock.fd() < 0) {
      last_failure = system_text(errno);
      continue;
    }
    int err = 0;
    if (::connect(sock.fd(), ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      // An interrupted connect carries on in the background, so it is waited for like one in
      // progress and not started again.
      if (err == EINPROGRESS || err == EINTR) {
        bool deadline_hit = false;
        err = wait_for(sock.fd(), POLLOUT, timeouts.connect, deadline, deadline_hit);
        if (err == 0) {
          // A writable socket means the attempt has ended, not that it succeeded; SO_ERROR holds
          // the outcome, 0 for connected.
          socklen_t len = sizeof(err);
          if (::getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        }
        // The time-out can come from wait_for or from the system through SO_ERROR. When the call's
        // deadline was hit there is no time for further addresses, so the loop ends; otherwise the
        // next one is tried.
        if (err == ETIMEDOUT) {
          last_failure = deadline_hit ? overall_text(timeouts) : "connection timed out";
          if (deadline_hit) break;
          continue;
        }
      }
    }
    if (err != 0) {
      last_failure = system_text(err);
      continue;
    }
    const int flags = ::fcntl(sock.fd(), F_GETFL);
    ::fcntl(sock.fd(), F_SETFL, flags & ~O_NONBLOCK);
    // Moving leaves sock with -1, so its destructor does not close the connected descriptor. A
    // filled connected also ends the loop.
    connected.emplace(std::move(sock));
  }
  ::freeaddrinfo(found);
  if (!connected) return std::unexpected(address.host + ": could not connect (" + last_failure + ")");
  // The per-operation limits as socket options too; the polls below enforce
  // them and the call's deadline either way, so a failure here is harmless.
  timeval tv{static_cast<time_t>(timeouts.io.count() / 1000),
             static_cast<suseconds_t>((timeouts.io.count() % 1000) * 1000)};
  (void)::setsockopt(connected->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  (void)::setsockopt(connected->fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  // The explicit move is needed because Socket cannot be copied.
  return std::move(*connected);
}

// Each pass waits for room and sends what the system takes; sent marks where the next pass goes on
// after a partial send. Empty data succeeds at once.
std::expected<void, std::string> send_all(const Socket& sock, std::span<const std::uint8_t> data,
                                          const std::string& host, const HttpTimeouts& timeouts,
                                          Clock::time_point deadline) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    bool deadline_hit = false;
    int err = wait_for(sock.fd(), POLLOUT, timeouts.io, deadline, deadline_hit);
    if (err == 0) {
      // MSG_DONTWAIT keeps the waiting in wait_for: if the socket turns out not to be ready after
      // all, send gives EAGAIN and the loop polls again, still under the deadline.
      const ssize_t n = ::send(sock.fd(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      err = errno;
      if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) continue;
    }
    const std::string why = deadline_hit ? overall_text(timeouts) : system_text(err);
    return std::unexpected(host + ": could not send (" + why + ")");
  }
  return {};
}

// The end of the answer is the peer closing the connection, which the request asks for with
// "Connection: close". The io limit starts again with each wait, so a slow but steady answer is
// bounded by the deadline alone. Whether the answer is complete is for parse_http_answer to judge.
std::expected<std::vector<std::uint8_t>, std::string> read_all(const Socket& sock, const std::string& host,
                                                               const HttpTimeouts& timeouts,
                                                               Clock::time_point deadline) {
  std::vector<std::uint8_t> answer;
  for (;;) {
    bool deadline_hit = false;
    int err = wait_for(sock.fd(), POLLIN, timeouts.io, deadline, deadline_hit);
    if (err == 0) {
      const std::size_t before = answer.size();
      answer.resize(before + kHttpReadChunk);
      const ssize_t n = ::recv(sock.fd(), answer.data() + before, kHttpReadChunk, MSG_DONTWAIT);
      // Cuts the buffer back to the bytes received; on an error or at the end that is the size
      // before the call.
      answer.resize(before + (n > 0 ? static_cast<std::size_t>(n) : 0));
      if (n == 0) return answer;
      if (n > 0) {
        // Tested after the bytes are stored, so answer can exceed the limit by at most one read
        // chunk before it is given up.
        if (answer.size() > kHttpMaxAnswer) return std::unexpected(host + ": the answer is too big");
        continue;
      }
      err = errno;
      // A connection already shut down counts as the end of the answer, like a receive of 0 bytes.
      if (err == ESHUTDOWN) return answer;
      if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) continue;
    }
    const std::string why = deadline_hit ? overall_text(timeouts) : system_text(err);
    return std::unexpected(host + ": no answer (" + why + ")");
  }
}

// One connection: connect, send the request, read until the peer closes.
// The socket is closed on return, before any redirect is followed.
std::expected<std::vector<std::uint8_t>, std::string> exchange(const Address& address,
                                                               const std::string& host_header,
                                                               std::string_view method,
                                                               const std::optional<HttpBody>& body,
                                                               const HttpTimeouts& timeouts,
                                                               Clock::time_point deadline) {
  const std::string& host = address.host;
  auto sock = connect_to(address, timeouts, deadline);
  if (!sock) return std::unexpected(sock.error());

  std::string head;
  head.append(method).append(" ").append(address.path).append(" HTTP/1.1\r\n");
  head.append("Host: ").append(host_header).append("\r\n");
  head.append("User-Agent: Vellora\r\nAccept: */*\r\nConnection: close\r\n");
  // A body with no data still gets its two headers, with Content-Length 0; only the second send is
  // skipped.
  if (body) {
    head.append("Content-Type: ").append(body->content_type).append("\r\n");
    head.append("Content-Length: ").append(std::to_string(body->data.size())).append("\r\n");
  }
  head.append("\r\n");
  const std::span<const std::uint8_t> head_bytes(reinterpret_cast<const std::uint8_t*>(head.data()), head.size());
  if (auto sent = send_all(*sock, head_bytes, host, timeouts, deadline); !sent) {
    return std::unexpected(sent.error());
  }
  if (body && !body->data.empty()) {
    if (auto sent = send_all(*sock, body->data, host, timeouts, deadline); !sent) {
      return std::unexpected(sent.error());
    }
  }
  return read_all(*sock, host, timeouts, deadline);
}

// Performs one exchange and calls itself for a redirect, with depth one higher and the same
// deadline. The body is borrowed, so the caller's data must stay valid through the redirects too.
HttpResult request_once(std::string_view method, std::string_view url, std::optional<HttpBody> body,
                        std::uint32_t depth, const HttpTimeouts& timeouts, Clock::time_point deadline) {
  auto address = parse_address(url);
  if (!address) return std::unexpected(address.error());
  const std::string& host = address->host;
  const std::string host_header = host_value(*address);
  auto answer = exchange(*address, host_header, method, body, timeouts, deadline);
  if (!answer) return std::unexpected(answer.error());
  HttpAnswer judged = parse_http_answer(*answer);
  switch (judged.kind) {
    case HttpAnswer::Kind::Body:
      return std::move(judged.body);
    case HttpAnswer::Kind::Error:
      return std::unexpected(host + ": " + judged.error);
    case HttpAnswer::Kind::Redirect:
      break;
  }
  // Starting from depth 0, redirects are followed at depths 0, 1 and 2; one met at depth 3 is
  // refused, so a call makes at most four requests.
  if (depth >= kHttpMaxRedirects) return std::unexpected(host + ": too many redirects");
  const std::string next = judged.location.starts_with("/") ? "http://" + host_header + judged.location
                                                            : judged.location;
  // 303 asks for the result to be fetched with GET, so the body is dropped. The other redirect
  // codes, 301 and 302 included, repeat the method and body.
  if (judged.status == 303) return request_once("GET", next, std::nullopt, depth + 1, timeouts, deadline);
  return request_once(method, next, body, depth + 1, timeouts, deadline);
}

}  // namespace

HttpResult http_request(std::string_view method, std::string_view url, std::optional<HttpBody> body,
                        std::uint32_t depth, const HttpTimeouts& timeouts) {
  // The deadline is fixed once here, so redirects share the overall time and do not start it
  // again.
  return request_once(method, url, body, depth, timeouts, Clock::now() + timeouts.overall);
}

}  // namespace vl
