// The one path a page request takes in either host (the GTK window and the
// test host): route, asset, the caller check, then the shell's own command
// table or the application command dispatcher, and one way of answering.
// A host only turns its request into a PageRequest and writes the HttpReply.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch/caller.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/dispatch/reply.hpp"
#include "app/shell/transport.hpp"

namespace vl::shell {

struct PageRequest {
  std::string method;
  std::string path;  // without query or fragment
  // None when the body was larger than the host takes.
  std::optional<std::string> body = std::string();
  // The host's finding that the request comes from its window "main".
  bool from_page = true;
  // Whether the page went away while the request waits (the test host's
  // closed connection); empty where the host cannot tell.
  Gone gone;
};

// The transport's answer for a command layer reply: 200 with JSON or bytes
// (the bytes shared, not copied), 400 with the CommandError object or the
// refusal string.
//
// A page image (render_page's VLR1 bytes) goes as a PNG (`page_image_png`),
// which the page decodes with the web view's image decoder, off the page's
// thread: WebKit hands a custom scheme's reply to the web process in 8 KiB
// pieces, one message each, 700 of them for one 5.7 MB page image (85 ms
// with the image already rendered, 250-330 ms under load), and the page's own
// inflating and copying of the pixels into a canvas took 60-330 ms more of
// its thread per page under load. Rows go unfiltered at level 1, where a page
// of text shrinks 40-90 times for 12-20 ms of packing, or stored when a
// sample shows packing does not pay (a photo).
//
// Other bytes of more than `deflate_reply_above` that deflate to half or less
// go as a zlib stream of type `deflated_bytes_type`, which the page inflates
// back to the same bytes (ui/src/client/command.ts).
inline constexpr std::size_t deflate_reply_above = 256 * 1024;
inline constexpr std::string_view deflated_bytes_type = "application/vnd.vellora.bytes+deflate";
// The PNG of a page image (8-bit RGB when every pixel is opaque, as the
// engine makes them, else RGBA; the rows unfiltered), or nothing for
// bytes that are not one.
std::optional<std::string> page_image_png(const std::vector<std::uint8_t>& data);
HttpReply http_reply(Reply reply);

class RequestPipeline {
 public:
  struct Config {
    const Dispatcher* dispatcher = nullptr;
    // The window as the commands see it (the caller of every command).
    std::shared_ptr<CallerWindow> window;
    ShellHost* host = nullptr;
    EventHub* events = nullptr;
    std::string csp;
    // Served under /test/; only the test host has any.
    const ShellCommandTable* test_commands = nullptr;
  };

  explicit RequestPipeline(Config config) : config_(std::move(config)) {}

  // Answers `respond` exactly once. Assets are answered on the calling
  // thread; commands run on the host's main thread (ShellHost::on_main).
  void handle(PageRequest request, Responder respond) const;

 private:
  Config config_;
};

}  // namespace vl::shell
