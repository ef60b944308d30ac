// A scripted HTTP server on 127.0.0.1 (ephemeral port) for tests of the HTTP
// client and its callers. Connections are served one after another; each
// request is recorded, then handed with its socket to the test's script.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vl::testing {

struct SeenRequest {
  std::string head;  // up to and including the blank line
  std::string body;
};

// One thread accepts, records and answers, while the test's thread reads the results through
// requests(). A script that does not return holds up later connections and the destructor.
class LoopbackServer {
 public:
  using Script = std::function<void(int fd, const SeenRequest& request, int index)>;

  explicit LoopbackServer(Script script) : script_(std::move(script)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(listen_fd_, 8);
    socklen_t len = sizeof(addr);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because serve() needs the listening socket. A client may connect as soon as
    // the constructor returns, since listen has already run.
    thread_ = std::thread([this] { serve(); });
  }

  // The flag is set before shutdown wakes a blocked accept, so the thread sees it. The socket is
  // closed only after the join, when the thread no longer uses it.
  ~LoopbackServer() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
  }

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<SeenRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  static void send_text(int fd, const std::string& text) {
    std::size_t sent = 0;
    // send may take only part of the text, so the loop goes on from what was accepted; an error
    // ends it silently.
    while (sent < text.size()) {
      const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

 private:
  static SeenRequest read_request(int fd) {
    SeenRequest request;
    std::string data;
    char buffer[4096];
    std::size_t head_end = std::string::npos;
    std::size_t length = 0;
    for (;;) {
      if (head_end == std::string::npos) {
        // The blank line can be split between two reads, so the whole data is searched again until
        // it is found.
        head_end = data.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          request.head = data.substr(0, head_end + 4);
          const std::size_t at = request.head.find("Content-Length: ");
          if (at != std::string::npos) length = std::stoul(request.head.substr(at + 16));
        }
      }
      // With a 100-byte head and Content-Length 5, reading stops at 105 bytes. Without that header
      // length stays 0 and the blank line ends the request.
      if (head_end != std::string::npos && data.size() >= head_end + 4 + length) break;
      const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    if (head_end != std::string::npos) request.body = data.substr(head_end + 4);
    return request;
  }

  void serve() {
    for (int index = 0;; ++index) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      if (stopping_) {
        ::close(fd);
        return;
      }
      const SeenRequest request = read_request(fd);
      {
        // The lock is released before the script runs, so requests() does not wait for a blocked
        // script.
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      script_(fd, request, index);
      ::close(fd);
    }
  }

  Script script_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<SeenRequest> requests_;
  std::thread thread_;
};

}  // namespace vl::testing
