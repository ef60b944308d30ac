#include "app/shell/pipeline.hpp"

#include <zlib.h>

#include <algorithm>

namespace vl::shell {

namespace {
const std::pair<std::string, std::string> no_store{"Cache-Control", "no-store"};

HttpReply plain(int status, std::string text) { return {status, "text/plain; charset=utf-8", std::move(text), {}}; }

// Deflated at level 1, or nothing when that does not pay.
std::optional<std::string> deflate_fast(const std::uint8_t* data, std::size_t size) {
  if (size < deflate_reply_above) return std::nullopt;
  std::string out;
  // A sample from the middle first: a photo hardly shrinks (and costs as
  // much to pack as a page of text), a page of text shrinks 40-90 times.
  const std::size_t sample = 128 * 1024, from = size / 2 - sample / 2;
  uLongf room = compressBound(uLong(sample));
  out.resize(room);
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &room, data + from, uLong(sample), 1) != Z_OK ||
      room * 4 > sample)
    return std::nullopt;
  room = compressBound(uLong(size));
  out.resize(room);
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &room, data, uLong(size), 1) != Z_OK || room * 2 > size)
    return std::nullopt;
  out.resize(room);
  return out;
}
}  // namespace

HttpReply http_reply(Reply reply) {
  switch (reply.kind()) {
    case Reply::Kind::json:
      return {200, "application/json", reply.body(), {no_store}};
    case Reply::Kind::bytes: {
      const auto& data = reply.shared_data();
      if (data) {
        if (auto packed = deflate_fast(data->data(), data->size()))
          return {200, std::string(deflated_bytes_type), std::move(*packed), {no_store}};
      }
      HttpReply out{200, "application/octet-stream", {}, {no_store}};
      out.shared = data;
      return out;
    }
    case Reply::Kind::error:
    case Reply::Kind::refusal:
      break;
  }
  return {400, "application/json", reply.body(), {no_store}};
}

void RequestPipeline::handle(PageRequest request, Responder respond) const {
  Route route = route_request(request.method, request.path);
  switch (route.kind) {
    case RouteKind::asset: return respond(asset_reply(route.name, config_.csp));
    case RouteKind::bad_method: return respond(plain(405, "method not allowed"));
    case RouteKind::not_found: return respond(plain(404, "not found"));
    case RouteKind::test:
      if (!config_.test_commands) return respond(plain(404, "not found"));
      break;
    case RouteKind::ipc:
    case RouteKind::shell: break;
  }
  if (!request.from_page) return respond(shell_rejection("the caller is not the window \"main\""));
  if (!request.body) return respond(shell_rejection("the request body is too large"));

  config_.host->on_main([this, kind = route.kind, name = std::move(route.name),
                         body = std::move(*request.body), respond = std::move(respond)]() mutable {
    switch (kind) {
      case RouteKind::shell:
        return handle_shell_command(name, body, *config_.host, *config_.events, std::move(respond));
      case RouteKind::test: {
        if (!config_.test_commands->find(name)) return respond(shell_rejection("test command " + name + " not found"));
        return handle_shell_command(name, body, *config_.host, *config_.events, std::move(respond),
                                    *config_.test_commands);
      }
      default: break;
    }
    bool taken = config_.dispatcher &&
                 config_.dispatcher->dispatch(name, body, Caller{config_.window},
                                              [respond](Reply reply) { respond(http_reply(std::move(reply))); });
    if (!taken) respond(shell_rejection(not_found_text(name)));
  });
}

}  // namespace vl::shell
