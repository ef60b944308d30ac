// The test host as a test speaks to it: a child process on a free loopback
// port, plain HTTP over a socket.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "core/base/json.hpp"

namespace {

using testing::HasSubstr;
using vl::Json;

// An HTTP answer split into status, head and body. A status of 0 means that no usable answer came,
// for instance because the connection was refused.
struct Response {
  int status = 0;
  std::string head;
  std::string body;
  std::string header(const std::string& name) const {
    // The leading line break keeps a match at the start of a header line, so the name cannot be
    // found inside another value. The comparison is case-sensitive, and a missing header gives the
    // same empty string as an empty one.
    std::string needle = "\r\n" + name + ": ";
    auto at = head.find(needle);
    if (at == std::string::npos) return {};
    auto start = at + needle.size();
    // The last header has no line break after it, because head stops before the blank line. The
    // count then becomes huge and substr cuts it to the end of the string.
    return head.substr(start, head.find("\r\n", start) - start);
  }
  Json json() const { return Json::parse(body); }
};

// Runs one host process for the whole suite and talks to it through a new connection per request.
// Its listeners, pending paths, dialog answers and choice ids therefore outlast a test, which is
// why tests that listen also unlisten at their end.
class TestHost : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/vl-testhost-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir_ = tmpl;
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      // The child must drop its copy of the write end: while it held one, its own standard input
      // would never reach the end that TearDownTestSuite uses to stop it.
      close(in[1]);
      close(out[0]);
      // Points configuration and runtime files into the temporary directory, so the host starts
      // with default settings and leaves the user's own alone.
      setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
      setenv("XDG_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
      std::string exe = std::string(VL_BINARY_DIR) + "/tools/testhost/vellora-testhost";
      // Port 0 lets the system pick a free port, which the parent learns from the line the host
      // prints.
      execl(exe.c_str(), exe.c_str(), "--port", "0", static_cast<char*>(nullptr));
      // Reached when execl fails. _exit skips the exit handlers and stdio buffers copied from the
      // test process.
      _exit(127);
    }
    close(in[0]);
    // With the write end still open here, fgets would wait forever if the child died without
    // printing.
    close(out[1]);
    stdin_ = in[1];
    FILE* child_out = fdopen(out[0], "r");
    char line[256] = {};
    // Blocks until the host announces its address, so no test connects before there is a port to
    // use.
    ASSERT_TRUE(fgets(line, sizeof line, child_out)) << "the test host printed nothing";
    ASSERT_EQ(sscanf(line, "listening http://127.0.0.1:%d/", &port_), 1) << line;
  }

  static void TearDownTestSuite() {
    // Closing its standard input ends the host.
    close(stdin_);
    int status = 0;
    // Polls for up to 100 times 20 ms, about two seconds; waitpid answers 0 while the child still
    // runs.
    for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // If the loop already collected the child, this call answers -1 rather than 0, and the kill is
    // skipped.
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      ADD_FAILURE() << "the test host did not end when its input closed";
    }
    // Comes after the process has ended, since its configuration and runtime directories lie in
    // here.
    std::filesystem::remove_all(dir_);
  }

  static std::string host() { return "127.0.0.1:" + std::to_string(port_); }

  // Sends the text exactly as given, so malformed requests can be tested too. It reads until the
  // host closes the connection, and so works just for answers that end that way; a poll blocks
  // here until an event arrives.
  static Response raw(const std::string& request) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(std::uint16_t(port_));
    Response response;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      return response;
    }
    // The host may answer and close before it has read a very long request. MSG_NOSIGNAL turns the
    // resulting SIGPIPE, which would end the test process, into an error return.
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string data;
    char buf[65536];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) data.append(buf, std::size_t(n));
    close(fd);
    // Splits at the first blank line, so a binary body that contains the same four bytes stays
    // whole.
    auto split = data.find("\r\n\r\n");
    if (split == std::string::npos || data.size() < 12) return response;
    // The status follows "HTTP/1.1 ", which is 9 characters; with its three digits that makes the
    // 12 bytes required above.
    response.status = std::atoi(data.c_str() + 9);
    response.head = data.substr(0, split);
    response.body = data.substr(split + 4);
    return response;
  }

  static Response get(const std::string& path) {
    return raw("GET " + path + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  }

  // The extra text goes in between two headers unchanged, so each header line in it must bring its
  // own line break.
  static Response post(const std::string& path, const std::string& body, const std::string& extra = "") {
    return raw("POST " + path + " HTTP/1.1\r\nHost: " + host() + "\r\nContent-Type: application/json\r\n" + extra +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }

  // Static because the suite's set-up is static and googletest makes a new fixture object for each
  // test.
  static inline pid_t pid_ = -1;
  static inline int stdin_ = -1;
  static inline int port_ = 0;
  static inline std::string dir_;
};

TEST_F(TestHost, ServesTheEmbeddedPageUnderItsPolicy) {
  Response index = get("/");
  ASSERT_EQ(index.status, 200);
  EXPECT_EQ(index.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(index.body, HasSubstr("<title>Vellora</title>"));
  // Compares the whole policy, including the port picked at start, so any change to a directive
  // has to be repeated here.
  EXPECT_EQ(index.header("Content-Security-Policy"),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
            "font-src 'self'; connect-src http://127.0.0.1:" + std::to_string(port_) +
                "; object-src 'none'; base-uri 'none'; form-action 'none'; frame-src 'none'");
  // The query string plays no part in choosing the page, and "/" and "/index.html" are the same
  // one.
  EXPECT_EQ(get("/index.html?x=1").body, index.body);
  EXPECT_EQ(get("/theme-boot.js").status, 200);
  Response head = raw("HEAD /index.html HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
}

TEST_F(TestHost, RefusesWhatIsNotThePageOrItsCommands) {
  // Requests are written out in full because get and post cannot produce a missing Host, two
  // lengths or a bad version. The expected status tells the reasons apart: 400 for a malformed
  // request, 403 for a wrong host, 405 for a wrong method, 414 for a long path and 431 for large
  // headers.
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {"GET /nothing.js HTTP/1.1\r\nHost: " + host() + "\r\n\r\n", 404},
      {"GET /../etc/passwd HTTP/1.1\r\nHost: " + host() + "\r\n\r\n", 404},
      {"POST /index.html HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 0\r\n\r\n", 405},
      {"GET /ipc/get_settings HTTP/1.1\r\nHost: " + host() + "\r\n\r\n", 405},
      // A name that reached us through another host name (rebinding).
      {"GET / HTTP/1.1\r\nHost: attacker.example:80\r\n\r\n", 403},
      {"GET / HTTP/1.1\r\n\r\n", 403},
      {"NONSENSE\r\n\r\n", 400},
      {"GET / HTTP/9\r\nHost: " + host() + "\r\n\r\n", 400},
      {"POST /ipc/get_settings HTTP/1.1\r\nHost: " + host() + "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"POST /ipc/get_settings HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
      {"POST /ipc/get_settings HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 999999999999\r\n\r\n", 413},
      {"GET / HTTP/1.1\r\nHost: " + host() + "\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", 431},
      // Answered with a status, not a reset, though most of it is never read.
      {"POST /ipc/" + std::string(100000, 'a') + " HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 0\r\n\r\n",
       414},
      {"GET / HTTP/1.1\r\nHost: " + host() + "\r\nX-Big: " + std::string(200000, 'a') + "\r\n\r\n", 431},
  };
  // Shows just the first 80 characters on failure, as some requests are over 100,000 bytes long.
  for (const auto& c : cases) EXPECT_EQ(raw(c.request).status, c.status) << c.request.substr(0, 80);
}

TEST_F(TestHost, CommandsAnswerJsonAndRejectWithObjectsOrStrings) {
  Response settings = post("/ipc/get_settings", "{}");
  ASSERT_EQ(settings.status, 200);
  EXPECT_EQ(settings.header("Content-Type"), "application/json");
  EXPECT_EQ(settings.json()["theme"], "system");

  // Differs from the accepted command by one capital letter: command names are case-sensitive.
  Response unknown = post("/ipc/Get_settings", "{}");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_TRUE(unknown.json().is_string());

  Response bad_args = post("/ipc/file_stamp", "{}");
  EXPECT_EQ(bad_args.status, 400);
  EXPECT_THAT(bad_args.json().get<std::string>(), HasSubstr("path"));

  Response bad_kind = post("/ipc/choose_save_path", R"({"suggestedName":"a","kind":"PDF"})");
  EXPECT_EQ(bad_kind.status, 400);
  // Here the rejection is an object with a code, whereas the unknown command above was rejected
  // with a plain string.
  EXPECT_EQ(bad_kind.json(), Json::parse(R"({"code":"invalid_request","detail":"unknown file kind"})"));

  // Another page's script may not call in.
  Response foreign = post("/ipc/get_settings", "{}", "Origin: http://attacker.example\r\n");
  // The Host header and body are the same as in the accepted call at the top, so the Origin header
  // alone causes the refusal.
  EXPECT_EQ(foreign.status, 400);
  EXPECT_TRUE(foreign.json().is_string());
}

TEST_F(TestHost, DialogsAnswerFromTheQueueAndChoicesGetIds) {
  // Queues four answers, used up in order by the four calls below: a list of paths, one path, null
  // for a cancelled dialog, and a folder.
  ASSERT_EQ(post("/test/dialog", R"({"answers":[["/tmp/a.pdf","/tmp/b.pdf"],"/tmp/out.pdf",null,"/tmp"]})").status,
            200);
  Response open = post("/shell/open_dialog",
                       R"({"multiple":true,"directory":false,"filters":[{"name":"PDF documents","extensions":["pdf"]}]})");
  EXPECT_EQ(open.json(), Json::parse(R"(["/tmp/a.pdf","/tmp/b.pdf"])"));
  Response save = post("/ipc/choose_save_path", R"({"suggestedName":"x","kind":"pdf","near":null})");
  // The id counts choices over the host's lifetime, so 1 requires that no earlier test completed
  // one. The open dialog above returned bare paths and took no id.
  EXPECT_EQ(save.json(), Json::parse(R"({"id":1,"path":"/tmp/out.pdf","folder":false})"));
  Response cancelled = post("/ipc/choose_folder", "{}");
  EXPECT_EQ(cancelled.json(), nullptr);
  Response folder = post("/ipc/choose_folder", R"({"near":"/tmp/a.pdf"})");
  // The id is 2, not 3, since the cancelled dialog in between used none up.
  EXPECT_EQ(folder.json(), Json::parse(R"({"id":2,"path":"/tmp","folder":true})"));
  // Nothing queued: the user cancelled.
  EXPECT_EQ(post("/shell/open_dialog", R"({"multiple":false})").json(), nullptr);
}

TEST_F(TestHost, SecondLaunchAppendsPathsAndFiresOpenFiles) {
  Json listen = post("/shell/listen", R"({"event":"open-files"})").json();
  ASSERT_TRUE(listen["id"].is_number());
  post("/ipc/take_pending_paths", "{}");  // start from an empty list

  // Of the four arguments, "b.pdf" is resolved against the working directory, "-x" and the blank
  // one are skipped, and the absolute path stays as it is.
  ASSERT_EQ(post("/test/second_launch", R"({"args":["b.pdf","-x","  ","/abs/c.pdf"],"cwd":"/docs"})").status, 200);
  Response events = post("/shell/poll_events", "{}");
  // The event carries no paths; it tells the page to fetch them with take_pending_paths, which
  // also empties the list.
  EXPECT_EQ(events.json(), Json::parse(R"([{"event":"open-files","payload":null}])"));
  EXPECT_EQ(post("/ipc/take_pending_paths", "{}").json(), Json::parse(R"(["/docs/b.pdf","/abs/c.pdf"])"));
  EXPECT_EQ(post("/ipc/take_pending_paths", "{}").json(), Json::array());

  // Hands back the listen answer unchanged, as it holds the id. A listener left behind would
  // receive events meant for later tests.
  post("/shell/unlisten", listen.dump());
}

TEST_F(TestHost, InjectedEventsReachAWaitingPoll) {
  Json listen = post("/shell/listen", R"({"event":"drag"})").json();
  // The delay lets the poll below start waiting first. The "other" event has no listener, so it
  // must neither end that poll nor appear in its answer.
  std::thread inject([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    post("/test/event", R"({"event":"other","payload":1})");
    post("/test/event", R"({"event":"drag","payload":{"type":"drop","paths":["/a.pdf"],"position":{"x":1,"y":2}}})");
  });
  Response events = post("/shell/poll_events", "{}");
  // Joined before the check, because destroying a thread that is still joinable ends the program.
  inject.join();
  EXPECT_EQ(events.json(),
            Json::parse(R"([{"event":"drag","payload":{"type":"drop","paths":["/a.pdf"],"position":{"x":1,"y":2}}}])"));
  post("/shell/unlisten", listen.dump());
}

TEST_F(TestHost, AnEventGoesToTheLivePollNotToOneAClosedPageLeft) {
  Json listen = post("/shell/listen", R"({"event":"open-files"})").json();
  auto polls = [] { return post("/test/polls", "{}").json().get<int>(); };
  auto wait_for_polls = [&](int n) {
    // Waits up to 3000 times 10 ms, about 30 seconds, for the host's count of waiting polls, so
    // the test follows the host's state rather than a fixed delay.
    for (int i = 0; i < 3000 && polls() != n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return polls() == n;
  };
  // A page's poll, left at the host when the page closed.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(std::uint16_t(port_));
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Written by hand because raw would block until an answer came, while this test has to drop the
  // connection with the poll still open.
  const std::string request = "POST /shell/poll_events HTTP/1.1\r\nHost: " + host() +
                              "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  // Closing before the host has counted the poll would leave no abandoned poll to test.
  ASSERT_TRUE(wait_for_polls(1));
  close(fd);
  ASSERT_TRUE(wait_for_polls(0)) << "a poll of a closed connection still counts as waiting";

  ASSERT_EQ(post("/test/event", R"({"event":"open-files","payload":7})").status, 200);
  // The event was posted while no poll waited, so it must be kept for this one. Had the abandoned
  // poll taken it, this call would find nothing to return.
  EXPECT_EQ(post("/shell/poll_events", "{}").json(), Json::parse(R"([{"event":"open-files","payload":7}])"));
  post("/shell/unlisten", listen.dump());
}

// A one-page PDF made here, so the byte reply of render_page can be checked.
std::string write_pdf(const std::string& path) {
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] >>",
  };
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  std::size_t xref = out.size();
  // The 4 here and in /Size stands for three objects plus the free entry 0, so adding an object
  // means changing both.
  out += "xref\n0 4\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    out += line;
  }
  out += "trailer\n<< /Size 4 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(out.data(), 1, out.size(), f);
  std::fclose(f);
  return path;
}

TEST_F(TestHost, PageImagesTravelAsPng) {
  std::string pdf = write_pdf(dir_ + "/one.pdf");
  Response open = post("/ipc/open_document", Json{{"path", pdf}, {"password", nullptr}}.dump());
  ASSERT_EQ(open.status, 200) << open.body;
  std::uint32_t doc = open.json()["doc_id"];
  // Asks for 40 by 20 pixels, the same 2:1 shape as the 200 by 100 page, without tiling or
  // rotation.
  Json request = {{"doc", doc},         {"page", 0},       {"rotation", 0},   {"page_width", 40},
                  {"page_height", 20},  {"tile", nullptr}, {"night", false},  {"print", false}};
  Response image = post("/ipc/render_page",
                        Json{{"requestId", 7}, {"request", request}, {"priority", "visible"}}.dump());
  ASSERT_EQ(image.status, 200) << image.body;
  EXPECT_EQ(image.header("Content-Type"), "image/png");
  // The PNG signature takes 8 bytes and the IHDR chunk 25, so a longer body has something after
  // its header.
  ASSERT_GT(image.body.size(), 33u);
  EXPECT_EQ(image.body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // IHDR: width 40, height 20, 8-bit RGB (the engine's images are opaque).
  EXPECT_EQ(image.body.substr(12, 17), std::string("IHDR\0\0\0\x28\0\0\0\x14\x08\x02", 14) + std::string(3, '\0'));

  // Leaves the password out, which is accepted: the error is about the file, not the arguments.
  Response missing = post("/ipc/open_document", Json{{"path", dir_ + "/none.pdf"}}.dump());
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.json()["code"], "file_not_found");
}

TEST_F(TestHost, TimingMarksStartWithTheProcessAndTheWindow) {
  Response timing = post("/test/timing", "{}");
  ASSERT_EQ(timing.status, 200);
  ASSERT_GE(timing.json().size(), 2u);
  EXPECT_EQ(timing.json()[0]["name"], "process_start");
  bool window = false;
  // The window mark may stand anywhere in the list, unlike process_start, which must come first.
  for (const Json& mark : timing.json()) window = window || mark["name"] == "window_created";
  EXPECT_TRUE(window);
}

}  // namespace
