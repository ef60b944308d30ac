// A small HTTP/1.1 server for the test host: loopback only, one request per
// connection, bounded request sizes, a thread per connection (capped).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "app/shell/transport.hpp"

namespace vl::testhost {

struct HttpRequest {
  std::string method;
  std::string path;  // without query or fragment
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  // Whether the client closed the connection while the answer waits;
  // callable until the request is answered.
  shell::Gone gone;
};

struct HttpLimits {
  std::size_t max_head = 16 * 1024;
  std::size_t max_body = 64u << 20;
  int max_connections = 64;
  int read_timeout_s = 30;
};

// Parses the head of a request (up to and without the blank line). Fails on
// anything malformed; header names come out lower-case.
bool parse_request_head(std::string_view head, HttpRequest& request, std::size_t& content_length);

std::string format_response_head(const shell::HttpReply& reply);
std::string format_response(const shell::HttpReply& reply, bool head_only);

class HttpServer {
 public:
  // Called on the connection's thread; must answer through `respond` once.
  using Handler = std::function<void(HttpRequest, shell::Responder)>;

  HttpServer(Handler handler, HttpLimits limits = {}) : handler_(std::move(handler)), limits_(limits) {}

  // Binds 127.0.0.1:port (0 = any free port); returns the port or -1.
  int bind(int port);
  // Accepts until the process ends.
  void serve();

 private:
  void serve_connection(int fd);

  Handler handler_;
  HttpLimits limits_;
  int listen_fd_ = -1;
  std::atomic<int> active_{0};
};

}  // namespace vl::testhost
