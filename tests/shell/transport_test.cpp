// The GTK-free half of the shell: routes, the page's policy, shell commands
// and events, the second-launch message and socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <png.h>
#include <zlib.h>

#include <random>

#include "app/shell/pipeline.hpp"
#include "app/shell/second_launch.hpp"
#include "app/shell/transport.hpp"

namespace vl::shell {
namespace {

// Exercises the shell's logic through plain calls: route_request sorts a method and path,
// http_reply picks an encoding for bytes, and handle_shell_command runs a command against a
// FakeHost and an EventHub while a Call catches the answer. The hub is the shared state: listening
// decides which events are kept, and a poll takes what is queued or parks until an event, its
// timeout or a reset. The launch tests use real sockets in a temporary folder, with several
// SingleInstance objects in one process playing separate launches.
TEST(Transport, PolicyHasTheTenDirectivesInOrderAndOnlyTheGivenConnectOrigin) {
  EXPECT_EQ(content_security_policy("vellora://app"),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data: blob:; font-src 'self'; connect-src vellora://app; object-src 'none'; "
            "base-uri 'none'; form-action 'none'; frame-src 'none'");
}

TEST(Transport, RoutesByMethodAndPrefix) {
  // Kept in a variable because the table stores only its c_str() pointer. Every letter in it is
  // allowed, so its length alone must make the route not_found.
  const std::string long_name = "/ipc/" + std::string(100000, 'a');
  struct Case {
    const char* method;
    const char* path;
    RouteKind kind;
    const char* name;
  } cases[] = {
      {"GET", "/", RouteKind::asset, "/"},
      {"GET", "/assets/index-x.js", RouteKind::asset, "/assets/index-x.js"},
      {"HEAD", "/logo.png", RouteKind::asset, "/logo.png"},
      {"POST", "/index.html", RouteKind::bad_method, ""},
      {"POST", "/ipc/render_page", RouteKind::ipc, "render_page"},
      {"POST", "/shell/listen", RouteKind::shell, "listen"},
      {"POST", "/test/dialog", RouteKind::test, "dialog"},
      {"GET", "/ipc/get_settings", RouteKind::bad_method, ""},
      {"POST", "/ipc/", RouteKind::not_found, ""},
      {"POST", "/ipc/a/b", RouteKind::not_found, ""},
      {"POST", "/ipc/../index.html", RouteKind::not_found, ""},
      {"POST", "/ipc/get%5Fsettings", RouteKind::not_found, ""},
      {"POST", long_name.c_str(), RouteKind::not_found, ""},
  };
  for (const auto& c : cases) {
    Route route = route_request(c.method, c.path);
    EXPECT_EQ(route.kind, c.kind) << c.method << " " << c.path;
    // A refused request carries no name worth checking, so the name is compared only for routes
    // that lead somewhere.
    if (c.kind != RouteKind::bad_method && c.kind != RouteKind::not_found) {
      EXPECT_EQ(route.name, c.name);
    }
  }
}

// A page image in the engine's layout: "VLR1", width, height, 0, RGBA rows.
std::vector<std::uint8_t> page_image(std::uint32_t w, std::uint32_t h, bool photo, bool opaque = false) {
  // A 16-byte header, then four bytes a pixel. The cast to size_t comes first so that the product
  // is not formed in 32 bits, and the fill of 255 makes each pixel opaque white until changed
  // below.
  std::vector<std::uint8_t> out(16 + std::size_t(w) * h * 4, 255);
  std::memcpy(out.data(), "VLR1", 4);
  // Both sizes are written low byte first: a width of 1056 (0x420) becomes 20 04 00 00 in hex.
  for (int i = 0; i < 4; ++i) {
    out[4 + std::size_t(i)] = std::uint8_t(w >> (8 * i));
    out[8 + std::size_t(i)] = std::uint8_t(h >> (8 * i));
  }
  out[12] = 0;
  // The fixed seed gives the same noise on each run, which keeps the size limits in the tests
  // repeatable.
  std::mt19937 noise(11);
  for (std::size_t px = 0; px < std::size_t(w) * h; ++px) {
    std::uint8_t* p = out.data() + 16 + px * 4;
    if (photo) p[0] = std::uint8_t(noise()), p[1] = std::uint8_t(noise()), p[2] = std::uint8_t(noise());
    else if ((px / w) % 40 == 7) p[0] = p[1] = p[2] = 0;  // a line of text every 40 rows
    // Pixel 0 is always among these, so even a one-pixel image has a translucent pixel unless it
    // is asked to be opaque.
    if (!opaque && px % 97 == 0) p[3] = 128;  // the alpha byte is carried as it is
  }
  return out;
}

// Page images cross as PNG, read back here by libpng to the very pixels, text
// pages packed and photos stored; bytes that only look like one go as before.
TEST(Transport, PageImagesGoAsPngOfTheSamePixels) {
  // The engine's images are opaque and go without their alpha (colour type
  // 2); any other alpha is kept (type 6).
  struct Case {
    const char* name;
    std::uint32_t w, h;
    bool photo, opaque;
    std::size_t most;  // the largest PNG that shows the packing chosen
  } cases[] = {
      {"text page", 1056, 1367, false, false, 1056 * 1367 * 4 / 20},
      {"opaque text page", 1056, 1367, false, true, 1056 * 1367 * 4 / 20},
      {"photo", 700, 500, true, false, 700 * 500 * 4 + 700 * 500 * 4 / 50},
      {"opaque photo", 700, 500, true, true, 700 * 500 * 3 + 700 * 500 * 3 / 50},
      {"one pixel", 1, 1, false, false, 100},
      {"one opaque pixel", 1, 1, false, true, 100},
      {"one long row", 5000, 1, true, false, 5000 * 4 + 200},
  };
  for (const auto& c : cases) {
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(page_image(c.w, c.h, c.photo, c.opaque));
    HttpReply reply = http_reply(Reply::bytes(bytes));
    EXPECT_EQ(reply.status, 200) << c.name;
    ASSERT_EQ(reply.content_type, "image/png") << c.name;
    // The limits tell the encodings apart. The text page is 5,774,208 bytes of pixels and must fit
    // in 288,710, which needs real compression. The opaque photo may take 1,071,000 bytes, so its
    // 1,400,000 bytes of RGBA noise would not fit with the alpha left in.
    EXPECT_LE(reply.body.size(), c.most) << c.name;
    ASSERT_GT(reply.body.size(), 25u) << c.name;
    // Byte 25 follows the 8-byte signature, the chunk's length and type (8), width and height (8)
    // and the bit depth (1).
    EXPECT_EQ(int(std::uint8_t(reply.body[25])), c.opaque ? 2 : 6) << c.name << ": colour type in the header";
    png_image image{};
    // libpng's simplified reader needs a zeroed struct with its version set before the first call.
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&image, reply.body.data(), reply.body.size())) << c.name;
    EXPECT_EQ(image.width, c.w) << c.name;
    EXPECT_EQ(image.height, c.h) << c.name;
    // Set before the buffer is sized, because PNG_IMAGE_SIZE depends on the format. Asking for
    // RGBA also makes libpng fill in an alpha of 255 where the file has none, so opaque images
    // compare with their source too.
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> back(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, back.data(), 0, nullptr)) << c.name << image.message;
    EXPECT_TRUE(std::equal(back.begin(), back.end(), bytes->begin() + 16, bytes->end())) << c.name;
  }

  // A header that does not match its length, or another magic, is not an image.
  std::vector<std::uint8_t> short_one = page_image(600, 400, false);
  // The header still promises 600 x 400 x 4 + 16 = 960,016 bytes, one more than are left.
  short_one.pop_back();
  std::vector<std::uint8_t> other = page_image(600, 400, false);
  other[3] = '2';
  std::vector<std::uint8_t> empty = page_image(600, 400, false);
  // 600 is 0x258 and fits in the two low bytes, so clearing them makes the width 0.
  empty[4] = empty[5] = 0;  // width 0 with pixels after the header
  for (auto* b : {&short_one, &other, &empty}) {
    EXPECT_FALSE(page_image_png(*b).has_value());
    EXPECT_NE(http_reply(Reply::bytes(*b)).content_type, "image/png");
  }
}

// Other large bytes go packed when packing pays, and the page inflates them
// back to the very bytes; anything else goes as it is, shared and not copied.
TEST(Transport, LargeByteRepliesGoDeflatedWhenThatPays) {
  // The first 16 bytes stay 255 instead of the VLR1 magic, so this goes down the path for plain
  // bytes and not the PNG one.
  std::vector<std::uint8_t> page(16 + 1056 * 1367 * 4, 255);  // a white page with a few lines
  for (std::size_t row = 300; row < 1300; row += 40)
    for (std::size_t x = 100; x < 900; ++x) page[16 + (row * 1056 + x) * 4] = 0;
  std::mt19937 noise(7);
  // Random bytes do not shrink, so packing gains nothing here.
  std::vector<std::uint8_t> photo(600 * 1024);
  for (auto& b : photo) b = std::uint8_t(noise());
  // One byte under the threshold: these would pack very well, so only their size keeps them plain.
  std::vector<std::uint8_t> small(deflate_reply_above - 1, 255);

  auto shared = std::make_shared<const std::vector<std::uint8_t>>(page);
  HttpReply packed = http_reply(Reply::bytes(shared));
  EXPECT_EQ(packed.status, 200);
  EXPECT_EQ(packed.content_type, deflated_bytes_type);
  EXPECT_LT(packed.body.size(), page.size() / 20);
  std::vector<std::uint8_t> back(page.size());
  // Carries the buffer's capacity into uncompress and the inflated length out of it.
  uLongf size = uLongf(back.size());
  ASSERT_EQ(uncompress(back.data(), &size, reinterpret_cast<const Bytef*>(packed.body.data()), uLong(packed.body.size())),
            Z_OK);
  EXPECT_EQ(size, page.size());
  EXPECT_EQ(back, page);

  for (auto* bytes : {&photo, &small}) {
    auto data = std::make_shared<const std::vector<std::uint8_t>>(*bytes);
    HttpReply plain = http_reply(Reply::bytes(data));
    EXPECT_EQ(plain.content_type, "application/octet-stream");
    // Comparing shared pointers compares addresses, so an equal copy of the bytes would fail.
    EXPECT_EQ(plain.shared, data);  // the very buffer
  }
}

TEST(Transport, AssetsAreServedByExactPathWithThePolicy) {
  HttpReply index = asset_reply("/", "POLICY");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.content_type, "text/html; charset=utf-8");
  EXPECT_THAT(index.body, testing::HasSubstr("<html"));
  ASSERT_EQ(index.headers.size(), 1u);
  EXPECT_EQ(index.headers[0], (std::pair<std::string, std::string>{"Content-Security-Policy", "POLICY"}));
  EXPECT_EQ(asset_reply("/index.html", "P").body, index.body);
  // Paths are compared as they stand: no case folding, no trimming of a trailing slash, no
  // resolving of dots.
  EXPECT_EQ(asset_reply("/INDEX.HTML", "P").status, 404);
  EXPECT_EQ(asset_reply("/index.html/", "P").status, 404);
  EXPECT_EQ(asset_reply("/../index.html", "P").status, 404);
}

// Stands in for the window. A dialog is answered inside open_dialog itself, so dialog_answer must
// be set before the command runs. Timers are only stored, whatever their delay, and a test fires
// one by hand to play a timeout.
class FakeHost : public ShellHost {
 public:
  void set_title(const std::string& title) override { this->title = title; }
  void open_dialog(const OpenDialogOptions& options, std::function<void(Json)> answer) override {
    last = options;
    answer(dialog_answer);
  }
  void after(std::chrono::milliseconds delay, std::function<void()> fn) override {
    timers.push_back(std::move(fn));
  }
  std::string title;
  OpenDialogOptions last;
  Json dialog_answer;
  std::vector<std::function<void()>> timers;
};

// Catches the answer to one command and fails the test on a second one. The responder points back
// at this object, so it must stay in place while its poll is parked. json() reads the reply
// without checking for it, so call it only once an answer is known to be there.
struct Call {
  std::optional<HttpReply> reply;
  Responder responder() {
    return [this](HttpReply r) {
      EXPECT_FALSE(reply) << "answered twice";
      reply = std::move(r);
    };
  }
  Json json() const { return Json::parse(reply->body); }
};

TEST(ShellCommands, ListenPollAndEventsForListenedNamesOnly) {
  FakeHost host;
  EventHub events;
  Call listen;
  handle_shell_command("listen", R"({"event":"open-files"})", host, events, listen.responder());
  ASSERT_EQ(listen.reply->status, 200);
  std::uint64_t id = listen.json()["id"];

  events.emit("drag", Json{{"type", "over"}});  // nobody listens: dropped
  Call poll;
  handle_shell_command("poll_events", "{}", host, events, poll.responder());
  EXPECT_FALSE(poll.reply) << "an unlistened event must not answer the poll";
  // The parked poll has asked the host for its timeout.
  ASSERT_EQ(host.timers.size(), 1u);

  events.emit("open-files", nullptr);
  ASSERT_TRUE(poll.reply);
  EXPECT_EQ(poll.json(), Json::parse(R"([{"event":"open-files","payload":null}])"));
  host.timers[0]();  // the timeout of an answered poll does nothing

  // Queued while no poll waits, answered at once by the next poll.
  events.emit("open-files", nullptr);
  events.emit("open-files", nullptr);
  Call second;
  handle_shell_command("poll_events", "", host, events, second.responder());
  ASSERT_TRUE(second.reply);
  // Two events of the same name stay two; they are not merged.
  EXPECT_EQ(second.json().size(), 2u);

  Call unlisten;
  handle_shell_command("unlisten", Json{{"id", id}}.dump(), host, events, unlisten.responder());
  EXPECT_EQ(unlisten.json(), nullptr);
  events.emit("open-files", nullptr);
  Call third;
  handle_shell_command("poll_events", "{}", host, events, third.responder());
  EXPECT_FALSE(third.reply);
  // The last timer stored is the third poll's. Timing out answers with an empty list, not an
  // error.
  host.timers.back()();
  ASSERT_TRUE(third.reply);
  EXPECT_EQ(third.json(), Json::array());
}

TEST(ShellCommands, QueueIsBoundedAndResetReleasesPolls) {
  FakeHost host;
  EventHub events;
  events.listen("drag");
  for (int i = 0; i < 1000; ++i) events.emit("drag", i);
  Call poll;
  handle_shell_command("poll_events", "{}", host, events, poll.responder());
  Json batch = poll.json();
  ASSERT_EQ(batch.size(), EventHub::max_queued);
  // The newest event survives a full queue; any loss falls on earlier ones.
  EXPECT_EQ(batch.back()["payload"], 999);

  Call parked;
  handle_shell_command("poll_events", "{}", host, events, parked.responder());
  // Parked polls are answered with an empty list, so no request is left hanging, and the listeners
  // are forgotten.
  events.reset();
  ASSERT_TRUE(parked.reply);
  EXPECT_EQ(parked.json(), Json::array());
  events.emit("drag", 1);  // the listener went with the page
  Call after;
  handle_shell_command("poll_events", "{}", host, events, after.responder());
  EXPECT_FALSE(after.reply);
}

TEST(ShellCommands, APollWhosePageWentAwayTakesNoEvents) {
  FakeHost host;
  EventHub events;
  events.listen("open-files");
  bool closed = false;
  Call stale;
  // The last argument tells whether the poll's page has gone. The hub asks it again when needed:
  // below, parked() falls from 1 to 0 once the flag flips, with no call to the hub in between.
  handle_shell_command("poll_events", "{}", host, events, stale.responder(), shell_commands(),
                       [&closed] { return closed; });
  EXPECT_EQ(events.parked(), 1u);
  closed = true;  // the page that made it was closed
  EXPECT_EQ(events.parked(), 0u);

  // Raised while only the closed page's poll waits: that poll is released
  // empty, and the event waits for the live page's next poll.
  events.emit("open-files", 1);
  ASSERT_TRUE(stale.reply);
  EXPECT_EQ(stale.json(), Json::array());
  Call live;
  handle_shell_command("poll_events", "{}", host, events, live.responder(), shell_commands(), [] { return false; });
  ASSERT_TRUE(live.reply);
  EXPECT_EQ(live.json(), Json::parse(R"([{"event":"open-files","payload":1}])"));

  // Beside a live poll, a gone one still takes nothing.
  Call gone_again, waiting;
  // Made before the live poll, so the event has to pass over this one to reach the one that waits.
  handle_shell_command("poll_events", "{}", host, events, gone_again.responder(), shell_commands(), [] { return true; });
  handle_shell_command("poll_events", "{}", host, events, waiting.responder());
  events.emit("open-files", 2);
  EXPECT_EQ(gone_again.json(), Json::array());
  EXPECT_EQ(waiting.json(), Json::parse(R"([{"event":"open-files","payload":2}])"));
}

TEST(ShellCommands, TitleDialogAndRefusals) {
  FakeHost host;
  EventHub events;
  Call title;
  handle_shell_command("set_title", R"({"title":"a.pdf — Vellora"})", host, events, title.responder());
  EXPECT_EQ(host.title, "a.pdf — Vellora");

  host.dialog_answer = Json::array({"/x/a.pdf"});
  Call open;
  handle_shell_command("open_dialog",
                      R"({"multiple":true,"directory":false,"filters":[{"name":"PDF documents","extensions":["pdf","PDF"]}]})",
                      host, events, open.responder());
  EXPECT_EQ(open.json(), Json::array({"/x/a.pdf"}));
  EXPECT_TRUE(host.last.multiple);
  ASSERT_EQ(host.last.filters.size(), 1u);
  EXPECT_EQ(host.last.filters[0].extensions, (std::vector<std::string>{"pdf", "PDF"}));

  // Refusals are JSON strings with a non-200 status.
  const char* refused[][2] = {
      {"set_title", R"({"title":5})"},
      {"listen", "{}"},
      {"unlisten", R"({"id":-1})"},
      {"open_dialog", R"({"directory":true})"},
      {"open_dialog", R"({"filters":[{"name":"x"}]})"},
      {"close", "{}"},
      {"set_title", "[1]"},
      {"set_title", "{"},
  };
  // Wrong types, missing fields, a negative id, an unknown command and broken JSON all have to be
  // answered at once with 400; none may be left without a reply.
  for (auto& [name, body] : refused) {
    Call call;
    handle_shell_command(name, body, host, events, call.responder());
    ASSERT_TRUE(call.reply) << name << " " << body;
    EXPECT_EQ(call.reply->status, 400) << name << " " << body;
    EXPECT_TRUE(call.json().is_string()) << name << " " << body;
  }
}

TEST(SecondLaunch, MessageRoundTripsAndBadBytesAreRefused) {
  // The explicit length of 4 keeps the zero byte inside the argument. With the empty argument
  // after it, this shows that arguments are not split at terminators and need not be valid UTF-8.
  LaunchMessage message{{"/usr/bin/vellora", "a b.pdf", std::string("x\xff\0y", 4), ""}, "/home/u/docs"};
  std::string bytes = encode_launch(message);
  auto back = decode_launch(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->args, message.args);
  EXPECT_EQ(back->cwd, message.cwd);

  // Each shorter prefix is refused, the empty one too, and so is one byte too many: a message has
  // to fill its bytes exactly.
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) EXPECT_FALSE(decode_launch(bytes.substr(0, cut))) << cut;
  EXPECT_FALSE(decode_launch(bytes + "x"));
  std::string huge = bytes;
  huge[4] = '\xff';  // an argument count far beyond the cap
  huge[5] = '\xff';
  EXPECT_FALSE(decode_launch(huge));
}

TEST(SecondLaunch, LaterLaunchHandsItsArgumentsToTheRunningOne) {
  // mkdtemp writes the final name into this array, so it cannot be a string literal.
  char tmpl[] = "/tmp/vl-launch-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  // This subfolder does not exist yet; claiming the instance has to create it, with access for the
  // owner alone as checked below.
  std::string dir = std::string(tmpl) + "/com.orvane.vellora";

  SingleInstance first(dir);
  ASSERT_EQ(first.claim_or_hand_off({{"vellora"}, "/"}), SingleInstance::Outcome::primary) << first.note();
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::mutex mutex;
  std::condition_variable cv;
  std::vector<LaunchMessage> got;
  // The callback runs on the serving thread, so the mutex guards the list it shares with the test.
  first.serve([&](LaunchMessage message) {
    std::lock_guard lock(mutex);
    got.push_back(std::move(message));
    cv.notify_all();
  });

  for (const char* file : {"b.pdf", "c.pdf"}) {
    SingleInstance later(dir);
    EXPECT_EQ(later.claim_or_hand_off({{"vellora", file}, "/elsewhere"}), SingleInstance::Outcome::handed_off)
        << later.note();
  }
  std::unique_lock lock(mutex);
  // A launch can report handed_off before the callback has stored its message, hence the wait. The
  // predicate is tested before sleeping, so messages that arrived earlier are not missed, and the
  // time limit turns a lost one into a failure.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.size() == 2; }));
  EXPECT_EQ(got[0].args, (std::vector<std::string>{"vellora", "b.pdf"}));
  EXPECT_EQ(got[1].args[1], "c.pdf");
  EXPECT_EQ(got[0].cwd, "/elsewhere");
  // The serving thread keeps its socket open for the rest of the process; the
  // folder can go.
  std::filesystem::remove_all(tmpl);
}

TEST(SecondLaunch, ALeftoverSocketWithoutARunningInstanceIsTakenOver) {
  char tmpl[] = "/tmp/vl-launch-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  std::string dir = std::string(tmpl) + "/com.orvane.vellora";
  {
    SingleInstance crashed(dir);
    ASSERT_EQ(crashed.claim_or_hand_off({{"vellora"}, "/"}), SingleInstance::Outcome::primary);
  }  // the lock goes with it; the socket file stays behind
  // Makes sure there really is a leftover, or the next claim would prove nothing.
  EXPECT_TRUE(std::filesystem::exists(dir + "/instance.sock"));
  // The free lock decides who is primary; a socket file that is merely present does not count as a
  // running instance.
  SingleInstance next(dir);
  EXPECT_EQ(next.claim_or_hand_off({{"vellora"}, "/"}), SingleInstance::Outcome::primary) << next.note();
  std::filesystem::remove_all(tmpl);
}

TEST(SecondLaunch, ARunningInstanceThatDoesNotAnswerIsReportedNotDropped) {
  char tmpl[] = "/tmp/vl-launch-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  std::string dir = std::string(tmpl) + "/com.orvane.vellora";
  SingleInstance first(dir);
  ASSERT_EQ(first.claim_or_hand_off({{"vellora"}, "/"}), SingleInstance::Outcome::primary);
  ::unlink(first.socket_path().c_str());  // holds the lock but cannot be reached
  // The first instance is still in scope and keeps the lock, so this one can neither become
  // primary nor deliver its file. The outcome has to say so, with a note giving the reason.
  SingleInstance later(dir);
  EXPECT_EQ(later.claim_or_hand_off({{"vellora", "a.pdf"}, "/"}), SingleInstance::Outcome::unreachable);
  EXPECT_THAT(later.note(), testing::HasSubstr("cannot be reached"));
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace vl::shell
