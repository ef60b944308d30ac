#include "app/shell/pipeline.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "core/engine/pixels.hpp"
#include "core/export/photo.hpp"

namespace vl::shell {

namespace {
const std::pair<std::string, std::string> no_store{"Cache-Control", "no-store"};

HttpReply plain(int status, std::string text) { return {status, "text/plain; charset=utf-8", std::move(text), {}}; }

// Whether level 1 pays on these bytes, judged from a sample of the middle: a
// photo hardly shrinks (and costs as much to pack as a page of text), a page
// of text shrinks 40-90 times.
bool packs_well(const std::uint8_t* data, std::size_t size) {
  const std::size_t sample = std::min<std::size_t>(size, 128 * 1024), from = size / 2 - sample / 2;
  uLongf room = compressBound(uLong(sample));
  std::vector<Bytef> out(room);
  return compress2(out.data(), &room, data + from, uLong(sample), 1) == Z_OK && room * 4 <= sample;
}

// Deflated at level 1, or nothing when that does not pay.
std::optional<std::string> deflate_fast(const std::uint8_t* data, std::size_t size) {
  if (size < deflate_reply_above || !packs_well(data, size)) return std::nullopt;
  std::string out;
  uLongf room = compressBound(uLong(size));
  out.resize(room);
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &room, data, uLong(size), 1) != Z_OK || room * 2 > size)
    return std::nullopt;
  out.resize(room);
  return out;
}

// Whether every pixel's alpha byte is 255: the pixels ANDed together a
// whole pixel at a time (a loop the compiler makes wide, 1-2 ms for a 5.8 MB
// page image), then the fourth byte of the result read.
bool all_opaque(std::span<const std::uint8_t> rgba) {
  std::uint32_t all = 0xFFFFFFFFu;
  for (std::size_t i = 0; i + 4 <= rgba.size(); i += 4) {
    std::uint32_t v;
    std::memcpy(&v, rgba.data() + i, 4);
    all &= v;
  }
  std::uint8_t bytes[4];
  std::memcpy(bytes, &all, 4);
  return bytes[3] == 255;
}

std::uint32_t read_le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
}  // namespace

std::optional<std::string> page_image_png(const std::vector<std::uint8_t>& data) {
  if (data.size() < render_header_size || std::memcmp(data.data(), "VLR1", 4) != 0) return std::nullopt;
  const std::uint32_t width = read_le32(data.data() + 4), height = read_le32(data.data() + 8);
  const std::uint64_t row = std::uint64_t(width) * 4;
  if (width == 0 || height == 0 || width > (1u << 29) || render_header_size + row * height != data.size())
    return std::nullopt;
  const std::span<const std::uint8_t> pixels(data.data() + render_header_size, data.size() - render_header_size);
  // Stored (level 0) when packing does not pay: the image then costs no more
  // to carry than its raw bytes did.
  const int level = pixels.size() >= deflate_reply_above && !packs_well(pixels.data(), pixels.size()) ? 0 : 1;
  // The engine's images are opaque: their alpha is left out, a quarter less
  // to pack here and to unpack in the web view, whose decoder then knows the
  // image is opaque. An image with any other alpha keeps it.
  const bool opaque = all_opaque(pixels);
  std::string out;
  const exporting::PngOptions options{opaque ? exporting::PngChannels::rgb : exporting::PngChannels::rgba, opaque,
                                      level, exporting::PngRowFilter::none, {}};
  if (!exporting::write_png(pixels, width, height, options, out)) return std::nullopt;
  return out;
}

HttpReply http_reply(Reply reply) {
  switch (reply.kind()) {
    case Reply::Kind::json:
      return {200, "application/json", reply.body(), {no_store}};
    case Reply::Kind::bytes: {
      const auto& data = reply.shared_data();
      if (data) {
        if (auto png = page_image_png(*data)) return {200, "image/png", std::move(*png), {no_store}};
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
                         body = std::move(*request.body), respond = std::move(respond),
                         gone = std::move(request.gone)]() mutable {
    switch (kind) {
      case RouteKind::shell:
        return handle_shell_command(name, body, *config_.host, *config_.events, std::move(respond),
                                    shell_commands(), std::move(gone));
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
