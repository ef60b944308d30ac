// The HTTP client against scripted servers on 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/http/http.hpp"
#include "tests/http/loopback_server.hpp"

namespace vl {
namespace {

using testing::LoopbackServer;
using testing::SeenRequest;
using namespace std::chrono_literals;

// Folds success and failure into one string, so a single comparison checks either outcome: a body
// "ok" stays "ok", and a failure with error "x" becomes "ERROR x".
std::string text(const HttpResult& result) {
  return result ? std::string(result->begin(), result->end()) : "ERROR " + result.error();
}

// The span points into the caller's characters and copies nothing, so the string behind it must
// outlive its use; the tests keep it in a named variable.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A server that answers every request with the same bytes.
LoopbackServer::Script answer(std::string reply) {
  // The reply is captured by value because the script runs on the server's thread after answer()
  // has returned.
  return [reply](int fd, const SeenRequest&, int) { LoopbackServer::send_text(fd, reply); };
}

TEST(HttpAddress, ErrorsTable) {
  const std::string long_address = "http://" + std::string(300, 'a') + " /x";
  struct Case {
    std::string url;
    std::string error;
  } cases[] = {
      {"http://", "not a web address Vellora can use: http://"},
      {"ftp://example.org/x", "not a web address Vellora can use: ftp://example.org/x"},
      {"https://example.org/", "https://example.org/: only http:// addresses are supported for this"},
      {"http:// example.org/", "not a web address Vellora can use: http:// example.org/"},
      {"http://\texample.org/", "not a web address Vellora can use: http://\texample.org/"},
      {"http://exa\u00a0mple.org/", "not a web address Vellora can use: http://exa\u00a0mple.org/"},
      {"http://exa\u0085mple.org/", "not a web address Vellora can use: http://exa\u0085mple.org/"},
      {"http://user@example.org/", "not a web address Vellora can use: http://user@example.org/"},
      {"http:///path", "not a web address Vellora can use: http:///path"},
      {"http://[::1/", "not a web address Vellora can use: http://[::1/"},
      {"http://[::1]x/", "not a web address Vellora can use: http://[::1]x/"},
      {"http://host:65536/", "not a web address Vellora can use: http://host:65536/"},
      {"http://host:/", "not a web address Vellora can use: http://host:/"},
      {"http://host:+/", "not a web address Vellora can use: http://host:+/"},
      {"http://host:-1/", "not a web address Vellora can use: http://host:-1/"},
      {"http://host:8a/", "not a web address Vellora can use: http://host:8a/"},
      {"relative/path", "not a web address Vellora can use: relative/path"},
      {long_address, "not a web address Vellora can use: " + long_address},
  };
  for (const Case& c : cases) {
    const HttpResult result = http_request("GET", c.url);
    ASSERT_FALSE(result) << c.url;
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST(HttpRequest, HeadLinesAndBody) {
  LoopbackServer server(answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  const std::string port = std::to_string(server.port());
  // Scheme in capitals, a fragment that must not be sent, a port with "+".
  EXPECT_EQ(text(http_request("GET", "HTTP://127.0.0.1:+0" + port + "/p?q=1#frag")), "ok");
  const std::string post_body = "\x30\x03\x02\x01\x01";
  HttpBody body{"application/timestamp-query", bytes(post_body)};
  EXPECT_EQ(text(http_request("POST", server.url("/tsa"), body)), "ok");

  // The server stores a request before its script replies, so once both calls have their answers
  // both entries are present, in the order sent.
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  // For port 40000 the address said ":+040000" while Host carries ":40000", without the sign and
  // the leading zero. The query stays in the request line.
  EXPECT_EQ(seen[0].head,
            "GET /p?q=1 HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                "\r\nUser-Agent: Vellora\r\nAccept: */*\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(seen[1].head, "POST /tsa HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                              "\r\nUser-Agent: Vellora\r\nAccept: */*\r\nConnection: close\r\n"
                              "Content-Type: application/timestamp-query\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(seen[1].body, post_body);
}

TEST(HttpRequest, HostNameKeepsItsCaseAndEveryAddressIsTried) {
  // "localhost" may resolve to ::1 first; the server listens on 127.0.0.1 only.
  LoopbackServer server(answer("HTTP/1.1 200 OK\r\n\r\nhi"));
  const std::string port = std::to_string(server.port());
  EXPECT_EQ(text(http_request("GET", "http://LocalHost:" + port)), "hi");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].head.substr(0, seen[0].head.find("\r\nUser")), "GET / HTTP/1.1\r\nHost: LocalHost:" + port);
}

TEST(HttpRequest, Ipv6LiteralInBrackets) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  // The && chain stops at the first failing call, so bind is not tried on an invalid socket. Port
  // 0, left from the zeroed address, lets the kernel choose a free one.
  const bool have_v6 = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
                       ::listen(fd, 1) == 0;
  if (!have_v6) {
    // GTEST_SKIP returns from the test, so the socket has to be closed first.
    if (fd >= 0) ::close(fd);
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string port = std::to_string(ntohs(addr.sin6_port));
  std::string head;
  // http_request blocks this thread until it is answered, so accepting has to happen on another
  // one.
  std::thread peer([&] {
    const int c = ::accept(fd, nullptr, nullptr);
    char buffer[1024];
    const ssize_t n = ::recv(c, buffer, sizeof(buffer), 0);
    if (n > 0) head.assign(buffer, static_cast<std::size_t>(n));
    LoopbackServer::send_text(c, "HTTP/1.1 200 OK\r\n\r\nsix");
    ::close(c);
  });
  EXPECT_EQ(text(http_request("GET", "http://[::1]:" + port)), "six");
  // The peer thread writes head, so it may be read only after the join; the listener must also
  // stay open until accept is done.
  peer.join();
  ::close(fd);
  EXPECT_EQ(head.substr(0, head.find("\r\nUser")), "GET / HTTP/1.1\r\nHost: [::1]:" + port);
}

// Each reply is sent raw and the connection then closed, so the end of the stream can mark the end
// of the body. Chunk sizes are hexadecimal: "+A" takes the ten bytes "0123456789", while "10" asks
// for 16 when only 11 are left, which is damaged. A Content-Length of 10 trims a 12-byte body and
// refuses an 8-byte one; with the lengths "3" and "x" neither is applied and all eight bytes come
// back.
TEST(HttpAnswer, BodiesTable) {
  struct Case {
    std::string reply;
    std::string expected;  // the body, or "ERROR 127.0.0.1: ..."
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n", "abcd"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;x=y\r\nabcd\r\n0\r\nX-Trailer: 1\r\n\r\n", "abcd"},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding:  gzip, CHUNKED \r\n\r\n2\r\nab\r\n+A\r\n0123456789\r\n0\r\n",
       "ab0123456789"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\ng\r\nabcd\r\n0\r\n\r\n", "ERROR 127.0.0.1: damaged answer"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n", "ERROR 127.0.0.1: damaged answer"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabcd\r\n0\r\n\r\n", "ERROR 127.0.0.1: damaged answer"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789ab", "0123456789"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234567", "ERROR 127.0.0.1: the answer was cut off"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: x\r\n\r\n01234567", "01234567"},
      {"HTTP/1.1 200 OK\r\n\r\nall of it", "all of it"},
      {"HTTP/1.1 204 No Content \r\n\r\n", "ERROR 127.0.0.1: the server answered HTTP/1.1 204 No Content"},
      {"HTTP/1.1 404 Not Found\r\n\r\nnope", "ERROR 127.0.0.1: the server answered HTTP/1.1 404 Not Found"},
      {"garbage\r\n\r\n", "ERROR 127.0.0.1: the server answered garbage"},
      {"HTTP/1.1 200 OK\r\n", "ERROR 127.0.0.1: not an HTTP answer"},
      {"", "ERROR 127.0.0.1: not an HTTP answer"},
      {"HTTP/1.1 302 Found\r\n\r\n", "ERROR 127.0.0.1: redirect without an address"},
  };
  for (const Case& c : cases) {
    LoopbackServer server(answer(c.reply));
    EXPECT_EQ(text(http_request("GET", server.url())), c.expected) << c.reply;
  }
}

TEST(HttpAnswer, SizeLimits) {
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  {
    // The body limit is inclusive: kHttpMaxBody bytes pass and one more fails. No Content-Length
    // is sent, so the client can learn the size only by reading.
    LoopbackServer server(answer(head + std::string(kHttpMaxBody + 1, 'x')));
    EXPECT_EQ(text(http_request("GET", server.url())), "ERROR 127.0.0.1: the answer is too big");
  }
  {
    LoopbackServer server(answer(head + std::string(kHttpMaxBody, 'x')));
    const HttpResult result = http_request("GET", server.url());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->size(), kHttpMaxBody);
  }
  {
    // Over the limit of the answer as read, whatever Content-Length says.
    LoopbackServer server(answer("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n" + std::string(kHttpMaxAnswer, 'x')));
    // If only Content-Length counted, this would return five bytes. The head plus kHttpMaxAnswer
    // bytes exceed the limit by the length of the head.
    EXPECT_EQ(text(http_request("GET", server.url())), "ERROR 127.0.0.1: the answer is too big");
  }
}

TEST(HttpRedirects, StatusesTable) {
  for (int status : {301, 302, 307, 308}) {
    LoopbackServer server([status](int fd, const SeenRequest&, int index) {
      LoopbackServer::send_text(fd, index == 0 ? "HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: /next\r\n\r\n"
                                               : "HTTP/1.1 200 OK\r\n\r\ndone");
    });
    const std::string data = "payload";
    EXPECT_EQ(text(http_request("POST", server.url("/first"), HttpBody{"application/ocsp-request", bytes(data)})),
              "done");
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u) << status;
    // The path-only Location is resolved against the host and port of the first request, and for
    // these four statuses the method stays POST with its body.
    EXPECT_TRUE(seen[1].head.starts_with("POST /next HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port())))
        << seen[1].head;
    EXPECT_EQ(seen[1].body, "payload");
  }
}

TEST(HttpRedirects, SeeOtherAfterPostBecomesGetAndAbsoluteLocation) {
  LoopbackServer target(answer("HTTP/1.1 200 OK\r\n\r\nthere"));
  LoopbackServer server(answer("HTTP/1.1 303 See Other\r\nLocation: " + target.url("/abs") + "\r\n\r\n"));
  const std::string data = "payload";
  EXPECT_EQ(text(http_request("POST", server.url(), HttpBody{"application/ocsp-request", bytes(data)})), "there");
  const auto seen = target.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].head.starts_with("GET /abs HTTP/1.1\r\n"));
  // Once the POST has become a GET, neither Content-Type nor Content-Length may remain.
  EXPECT_EQ(seen[0].head.find("Content-"), std::string::npos);
  EXPECT_EQ(seen[0].body, "");
}

TEST(HttpRedirects, ThreeAreFollowedTheFourthFails) {
  for (int redirects : {3, 4}) {
    // With redirects at 3, connections 0 to 2 redirect and connection 3 answers "end", four
    // requests in all. With 4, connection 3 redirects as well and the client gives up.
    LoopbackServer server([redirects](int fd, const SeenRequest&, int index) {
      LoopbackServer::send_text(fd, index < redirects ? "HTTP/1.1 302 Found\r\nLocation: /again\r\n\r\n"
                                                      : "HTTP/1.1 200 OK\r\n\r\nend");
    });
    EXPECT_EQ(text(http_request("GET", server.url())),
              redirects == 3 ? "end" : "ERROR 127.0.0.1: too many redirects");
  }
}

TEST(HttpRedirects, LocationsThatAreNoAddress) {
  // The error names the redirect target and not the server that sent it. A bare "next" is not
  // resolved against the current path, unlike "/next" in the statuses table.
  LoopbackServer https(answer("HTTP/1.1 301 Moved\r\nLocation: https://example.org/x\r\n\r\n"));
  EXPECT_EQ(text(http_request("GET", https.url())), "ERROR https://example.org/x: only http:// addresses are supported for this");
  LoopbackServer relative(answer("HTTP/1.1 301 Moved\r\nLocation: next\r\n\r\n"));
  EXPECT_EQ(text(http_request("GET", relative.url())), "ERROR not a web address Vellora can use: next");
}

TEST(HttpConnection, ServerThatClosesAtOnce) {
  LoopbackServer server([](int, const SeenRequest&, int) {});
  EXPECT_EQ(text(http_request("GET", server.url())), "ERROR 127.0.0.1: not an HTTP answer");
}

TEST(HttpConnection, RefusedConnection) {
  std::uint16_t port;
  {
    // Leaving the block destroys the server and closes its listening socket, so the port that
    // worked a moment ago now refuses connections.
    LoopbackServer server([](int, const SeenRequest&, int) {});
    port = server.port();
  }
  const HttpResult result = http_request("GET", "http://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "127.0.0.1: could not connect (Connection refused)");
}

TEST(HttpConnection, ServerThatNeverAnswersTimesOut) {
  LoopbackServer server([](int fd, const SeenRequest&, int) {
    // The request has already been read, so this blocks until the client closes its end; then the
    // script returns and the server's destructor can join its thread.
    char c;
    (void)::recv(fd, &c, 1, 0);  // until the client gives up
  });
  HttpTimeouts timeouts;
  timeouts.io = 200ms;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(text(http_request("GET", server.url(), std::nullopt, 0, timeouts)),
            "ERROR 127.0.0.1: no answer (Connection timed out)");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(HttpConnection, TricklingServerHitsTheOverallDeadline) {
  LoopbackServer server([](int fd, const SeenRequest&, int) {
    // One byte every 50 ms: never idle long enough for the read time-out.
    for (int i = 0; i < 200; ++i) {
      // Sending fails once the client has hung up, which ends the script before the full 200 x 50
      // ms = 10 s. MSG_NOSIGNAL gives a plain failure in place of SIGPIPE.
      if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(50ms);
    }
  });
  HttpTimeouts timeouts;
  timeouts.io = 500ms;
  // The 50 ms gaps stay well under the 500 ms io limit, so this limit is the one that ends the
  // request.
  timeouts.overall = 1000ms;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(text(http_request("GET", server.url(), std::nullopt, 0, timeouts)),
            "ERROR 127.0.0.1: no answer (no complete answer within 1 seconds)");
  // Three seconds lies between the 1 s deadline and the 10 s the script could take, so passing
  // shows that the deadline cut the answer short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(HttpChunked, DecoderTable) {
  struct Case {
    std::string body;
    // nullopt stands for a refused body, which differs from "0\r\n", a valid body that decodes to
    // nothing.
    std::optional<std::string> decoded;
  } cases[] = {
      {"4\r\nabcd\r\n0\r\n", "abcd"},
      {" 4 ; ext\r\nabcdXY0\r\n", "abcd"},  // the two bytes after the data are not examined
      {"0\r\n", ""},
      {"", std::nullopt},
      {"4", std::nullopt},
      {"\r\n", std::nullopt},
      {"+\r\n", std::nullopt},
      {"-4\r\nabcd\r\n0\r\n", std::nullopt},
      {"4\r\nabcd", std::nullopt},
      {"10000000000000000\r\n", std::nullopt},
      {"\xff\r\n", std::nullopt},
      {"1400001\r\n", std::nullopt},  // over 20 MiB decoded
  };
  // Two sizes in the table sit just past a limit: hexadecimal 10000000000000000 is 2^64, one more
  // than 64 bits hold, and 1400001 is 20971521, one byte over 20 MiB.
  for (const Case& c : cases) {
    auto decoded = decode_chunked(bytes(c.body));
    if (c.decoded) {
      ASSERT_TRUE(decoded) << c.body;
      EXPECT_EQ(std::string(decoded->begin(), decoded->end()), *c.decoded);
    } else {
      EXPECT_FALSE(decoded) << c.body;
    }
  }
}

}  // namespace
}  // namespace vl
