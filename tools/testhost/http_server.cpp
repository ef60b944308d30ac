/*
 * Accepts loopback connections and gives each a detached thread that reads one request, passes it
 * to the handler, writes the reply and closes. bind has to succeed before serve runs, because
 * serve accepts on the socket that bind stores. The accepting loop and the connection threads
 * share an atomic count, raised before a thread starts and lowered when it ends, which caps how
 * many run at once. Requests that are malformed or over a limit are answered without reaching the
 * handler.
 */
#include "tools/testhost/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <thread>

namespace vl::testhost {

namespace {

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Loops because send may take just part of the data. MSG_NOSIGNAL turns a client that has gone
// into an error return; otherwise SIGPIPE could end the process. A send timeout also returns
// false.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(std::size_t(n));
  }
  return true;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

// Fills request as it goes, so after a false return its contents are partial and must not be used.
// "GET /a?x=1 HTTP/1.1" gives method "GET" and path "/a".
bool parse_request_head(std::string_view head, HttpRequest& request, std::size_t& content_length) {
  content_length = 0;
  std::size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = line.rfind(' ');
  // Equal positions mean the line has a single space, so the target or the version is missing.
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  request.method = std::string(line.substr(0, sp1));
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (request.method.empty() || target.empty() || target.front() != '/' ||
      (version != "HTTP/1.1" && version != "HTTP/1.0"))
    return false;
  for (char c : request.method)
    if (!token_char(c)) return false;
  request.path = std::string(target.substr(0, target.find_first_of("?#")));

  bool have_length = false;
  std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  while (!rest.empty()) {
    std::size_t end = rest.find("\r\n");
    std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    if (field.empty()) continue;
    std::size_t colon = field.find(':');
    // Rejects a line without a colon and one with an empty name. The token check below also
    // refuses a space before the colon, as in "Host : x".
    if (colon == 0 || colon == std::string_view::npos) return false;
    std::string_view name = field.substr(0, colon);
    for (char c : name)
      if (!token_char(c)) return false;
    std::string key = lower(name);
    std::string value(trim(field.substr(colon + 1)));
    if (key == "transfer-encoding") return false;  // bodies come with a length here
    if (key == "content-length") {
      // Fifteen digits at most keep the sum below 10^15, so it cannot overflow a 64-bit size_t. A
      // second Content-Length is refused even when it repeats the same value.
      if (have_length || value.empty() || value.size() > 15) return false;
      std::size_t n = 0;
      for (char c : value) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + std::size_t(c - '0');
      }
      have_length = true;
      content_length = n;
    }
    // Repeated fields are joined in order: "a" then "b" becomes "a, b". A doubled Host therefore
    // no longer equals the single value that Host::handle compares with.
    if (request.headers.count(key)) {
      request.headers[key] += ", " + value;
    } else {
      request.headers.emplace(std::move(key), std::move(value));
    }
  }
  return true;
}

std::string format_response_head(const shell::HttpReply& reply) {
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_phrase(reply.status) + "\r\n";
  if (!reply.content_type.empty()) out += "Content-Type: " + reply.content_type + "\r\n";
  // Taken from the payload even when the body is left out, so a HEAD reply announces the same
  // length as the matching GET.
  out += "Content-Length: " + std::to_string(reply.payload().size()) + "\r\n";
  out += "X-Content-Type-Options: nosniff\r\nConnection: close\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  return out;
}

std::string format_response(const shell::HttpReply& reply, bool head_only) {
  std::string out = format_response_head(reply);
  if (!head_only) out += reply.payload();
  return out;
}

int HttpServer::bind(int port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return -1;
  // SO_REUSEADDR lets a restarted host take a fixed port again while old connections linger in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(std::uint16_t(port));
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0)
    return -1;
  socklen_t len = sizeof addr;
  // With port 0 the system picks the port, so the real number has to be read back from the socket.
  if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  return ntohs(addr.sin_port);
}

void HttpServer::serve() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Other errors, such as running out of descriptors, can persist; the pause keeps the loop
      // from spinning until they clear.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (active_.load() >= limits_.max_connections) {
      send_all(fd, format_response({503, "text/plain", "busy", {}}, false));
      ::close(fd);
      continue;
    }
    ++active_;
    // An exception leaving a thread would terminate the process, so it is swallowed here; closing
    // the socket and lowering the count then happen on either path.
    std::thread([this, fd] {
      try {
        serve_connection(fd);
      } catch (...) {
      }
      ::close(fd);
      --active_;
    }).detach();
  }
}

void HttpServer::serve_connection(int fd) {
  // The timeout applies to each recv or send call, not to the request as a whole. An expired recv
  // returns -1 and is handled like a closed connection.
  timeval tv{limits_.read_timeout_s, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // A refusal is answered before the request was read to its end. Closing
  // with unread bytes makes the system reset the connection, and the client
  // then sees the reset, not the status: the rest is read and dropped first
  // (up to 1 MiB, or until the read times out).
  auto refuse = [fd](int status, std::string_view text) {
    send_all(fd, format_response({status, "text/plain; charset=utf-8", std::string(text), {}}, false));
    ::shutdown(fd, SHUT_WR);
    char rest[16384];
    for (std::size_t dropped = 0; dropped < (std::size_t{1} << 20);) {
      const ssize_t n = ::recv(fd, rest, sizeof rest, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      dropped += std::size_t(n);
    }
  };
  // With no line end in the data, find returns npos, which is larger than any limit, so an
  // unfinished request line also gets 414. With the default limit of 16384, a short request line
  // followed by 20,000 bytes of fields gets 431.
  auto too_large_head = [&](std::string_view data) {
    // A request line that alone passes the limit is a target too long (a
    // command name of 100,000 characters), else the header fields are.
    if (data.find("\r\n") > limits_.max_head) return refuse(414, "request target too long");
    refuse(431, "request head too large");
  };

  std::string data;
  std::size_t head_end;
  char chunk[16384];
  for (;;) {
    // Searches all the data again after each read, since the blank line may be split between two
    // chunks.
    head_end = data.find("\r\n\r\n");
    if (head_end != std::string::npos) break;
    if (data.size() > limits_.max_head) return too_large_head(data);
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.append(chunk, std::size_t(n));
  }
  // A read can carry the head past the limit and complete it at once: 16,000 bytes pass the check
  // in the loop, then a chunk puts the end at 20,000. This second check catches that.
  if (head_end > limits_.max_head) return too_large_head(std::string_view(data).substr(0, head_end));

  HttpRequest request;
  std::size_t length = 0;
  if (!parse_request_head(std::string_view(data).substr(0, head_end), request, length))
    return refuse(400, "malformed request");
  if (length > limits_.max_body) return refuse(413, "request body too large");
  // Reading the head may already have brought in part of the body. Bytes beyond the declared
  // length are dropped, as the connection carries one request.
  request.body = data.substr(head_end + 4);
  if (request.body.size() > length) request.body.resize(length);
  while (request.body.size() < length) {
    ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, length - request.body.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    request.body.append(chunk, std::size_t(n));
  }

  // A page closed with a request out (an event poll of an earlier test's
  // page) closes its connection: the peer's end of the stream is seen here.
  request.gone = [fd] {
    // The zero timeout makes this a check that never waits. It uses the raw descriptor, whose
    // number may be reused once the connection's thread closes it, hence the limit on when gone
    // may be called.
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  };
  // Has to be read before the request is moved into the handler.
  bool head_only = request.method == "HEAD";
  // Held by shared_ptr so that the responder can be copied and can outlive this call; a promise by
  // itself can only be moved.
  auto promise = std::make_shared<std::promise<shell::HttpReply>>();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto future = promise->get_future();
  handler_(std::move(request), [promise, answered](shell::HttpReply reply) {
    // Setting a promise twice throws, so the exchange lets the first answer through and ignores
    // later ones, even from another thread.
    if (!answered->exchange(true)) promise->set_value(std::move(reply));
  });
  // Blocks without a time limit until the responder is called, possibly from another thread. This
  // function keeps its own share of the promise, so dropping the responder unused does not end the
  // wait.
  shell::HttpReply reply = future.get();
  // The head, then the body straight from the reply's own buffer (a page
  // image is not copied into a response text).
  if (send_all(fd, format_response_head(reply)) && !head_only) send_all(fd, reply.payload());
}

}  // namespace vl::testhost
