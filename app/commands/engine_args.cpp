// Readers of the records render_page and search take as arguments.
#include "app/commands/engine_commands.hpp"
#include "app/dispatch/args.hpp"

namespace vl {

namespace {

// Turns degrees into quarter turns, so 270 becomes 3. A number above 65535 is refused as a wrong
// type, while one that fits, such as 45, gets the message naming the allowed angles.
std::expected<std::uint8_t, std::string> read_rotation(const Json& json) {
  auto number = read_u32(json);
  if (!number || *number > 0xFFFF) return std::unexpected(invalid_type_text(json, "u16"));
  switch (*number) {
    case 0: return 0;
    case 90: return 1;
    case 180: return 2;
    case 270: return 3;
    default:
      return std::unexpected("rotation must be 0, 90, 180 or 270, got " + std::to_string(*number));
  }
}

// The fields are read without a check after each one; failed() is asked once at the end, before
// the tile is handed out.
std::expected<Tile, std::string> read_tile(const Json& json) {
  RecordReader r(json);
  Tile tile;
  tile.x = r.u32("x");
  tile.y = r.u32("y");
  tile.width = r.u32("width");
  tile.height = r.u32("height");
  if (r.failed()) return std::unexpected(r.error());
  return tile;
}

}  // namespace

std::expected<RenderRequest, std::string> read_render_request(const Json& json) {
  RecordReader r(json);
  RenderRequest request;
  request.doc = r.u32("doc");
  request.page = r.u32("page");
  request.rotation = r.value("rotation", read_rotation);
  request.page_width = r.u32("page_width");
  request.page_height = r.u32("page_height");
  // tile, print and night may be absent: the tile then stays empty and both switches are false.
  // The other fields are required.
  request.tile = r.opt_value("tile", read_tile);
  request.print = r.opt_value("print", read_bool).value_or(false);
  request.night = r.opt_value("night", read_bool).value_or(false);
  if (r.failed()) return std::unexpected(r.error());
  return request;
}

// Both from and to are required, but their order is not checked here, nor is an empty text
// refused.
std::expected<SearchQuery, std::string> read_search_query(const Json& json) {
  RecordReader r(json);
  SearchQuery query;
  query.text = r.string("text");
  query.match_case = r.opt_value("match_case", read_bool).value_or(false);
  query.whole_word = r.opt_value("whole_word", read_bool).value_or(false);
  query.from = r.u32("from");
  query.to = r.u32("to");
  if (r.failed()) return std::unexpected(r.error());
  return query;
}

}  // namespace vl
