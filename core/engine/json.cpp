#include "core/engine/json.hpp"
#include "core/engine/startup_slot.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace vl {

Json json_f32(float value) {
  if (!std::isfinite(value)) return nullptr;
  char buffer[64];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  *end = 0;
  // Stored as the double nearest to the short text, so the writer prints it
  // back as that text.
  const double shortest = std::strtod(buffer, nullptr);
  if (shortest == std::trunc(shortest) && std::fabs(shortest) < 9.0e15)
    return static_cast<std::int64_t>(shortest);
  return shortest;
}

namespace {
Json rect_json(const ViewRect& r) {
  return Json::array({json_f32(r[0]), json_f32(r[1]), json_f32(r[2]), json_f32(r[3])});
}
Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}
}  // namespace

Json to_json(const DocPermissions& p) {
  Json out = Json::object();
  out["print"] = p.print;
  out["copy"] = p.copy;
  out["organize"] = p.organize;
  out["full"] = p.full;
  return out;
}

Json to_json(const DocInfo& info) {
  Json out = Json::object();
  out["doc_id"] = info.doc_id;
  out["page_count"] = info.page_count;
  Json sizes = Json::array();
  for (auto [w, h] : info.page_sizes) sizes.push_back(Json::array({json_f32(w), json_f32(h)}));
  out["page_sizes"] = std::move(sizes);
  out["title"] = optional_text(info.title);
  out["file_name"] = info.file_name;
  out["file_size"] = info.file_size;
  out["permissions"] = to_json(info.permissions);
  out["signatures"] = info.signatures;
  return out;
}

Json to_json(const DocProperties& p) {
  Json out = Json::object();
  out["title"] = optional_text(p.title);
  out["author"] = optional_text(p.author);
  out["subject"] = optional_text(p.subject);
  out["keywords"] = optional_text(p.keywords);
  out["creator"] = optional_text(p.creator);
  out["producer"] = optional_text(p.producer);
  out["created"] = optional_text(p.created);
  out["modified"] = optional_text(p.modified);
  out["version"] = optional_text(p.version);
  out["protected"] = p.is_protected;
  out["page_count"] = p.page_count;
  return out;
}

Json to_json(const PageText& text) {
  Json out = Json::object();
  Json codes = Json::array();
  for (auto c : text.codes) codes.push_back(c);
  Json boxes = Json::array();
  for (float b : text.boxes) boxes.push_back(json_f32(b));
  out["codes"] = std::move(codes);
  out["boxes"] = std::move(boxes);
  return out;
}

Json to_json(const LinkTarget& target) {
  Json out = Json::object();
  if (target.kind == LinkTarget::Kind::page) {
    out["kind"] = "page";
    out["page"] = target.page;
    out["pdf_y"] = target.pdf_y ? json_f32(*target.pdf_y) : Json(nullptr);
  } else {
    out["kind"] = "uri";
    out["uri"] = target.uri;
  }
  return out;
}

Json to_json(const std::vector<PageLink>& links) {
  Json out = Json::array();
  for (const auto& link : links) {
    Json item = Json::object();
    item["rect"] = rect_json(link.rect);
    item["target"] = to_json(link.target);
    out.push_back(std::move(item));
  }
  return out;
}

Json to_json(const std::vector<OutlineNode>& outline) {
  Json out = Json::array();
  for (const auto& node : outline) {
    Json item = Json::object();
    item["title"] = node.title;
    item["target"] = node.target ? to_json(*node.target) : Json(nullptr);
    item["children"] = to_json(node.children);
    out.push_back(std::move(item));
  }
  return out;
}

Json to_json(const SearchResult& result) {
  Json out = Json::object();
  Json hits = Json::array();
  for (const auto& hit : result.hits) {
    Json item = Json::object();
    item["page"] = hit.page;
    Json rects = Json::array();
    for (const auto& r : hit.rects) rects.push_back(rect_json(r));
    item["rects"] = std::move(rects);
    hits.push_back(std::move(item));
  }
  out["hits"] = std::move(hits);
  out["searched_to"] = result.searched_to;
  return out;
}

namespace {

template <class T>
std::expected<T, std::string> read_unsigned(const Json& object, const char* key, bool required,
                                            T fallback, const char* what) {
  auto found = object.find(key);
  if (found == object.end()) {
    if (required) return std::unexpected(std::string("missing key ") + key + " in " + what);
    return fallback;
  }
  const Json& v = *found;
  bool ok = false;
  std::uint64_t n = 0;
  if (v.is_number_unsigned()) {
    n = v.get<std::uint64_t>();
    ok = true;
  } else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    n = static_cast<std::uint64_t>(v.get<std::int64_t>());
    ok = true;
  }
  if (!ok || n > std::numeric_limits<T>::max())
    return std::unexpected(std::string("invalid ") + key + " in " + what +
                           ": expected an unsigned integer");
  return static_cast<T>(n);
}

std::expected<bool, std::string> read_bool(const Json& object, const char* key, const char* what) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return false;
  if (!found->is_boolean())
    return std::unexpected(std::string("invalid ") + key + " in " + what + ": expected a boolean");
  return found->get<bool>();
}

}  // namespace

#define VL_TRY(var, expr)                                     \
  auto var##_r = (expr);                                      \
  if (!var##_r) return std::unexpected(var##_r.error());      \
  auto var = *var##_r

std::expected<RenderRequest, std::string> render_request_from_json(const Json& v) {
  constexpr const char* what = "request";
  if (!v.is_object()) return std::unexpected("invalid request: expected an object");
  RenderRequest r;
  VL_TRY(doc, read_unsigned<std::uint32_t>(v, "doc", true, 0, what));
  VL_TRY(page, read_unsigned<std::uint32_t>(v, "page", true, 0, what));
  VL_TRY(rotation, read_unsigned<std::uint16_t>(v, "rotation", true, 0, what));
  if (rotation != 0 && rotation != 90 && rotation != 180 && rotation != 270)
    return std::unexpected("rotation must be 0, 90, 180 or 270, got " + std::to_string(rotation));
  VL_TRY(width, read_unsigned<std::uint32_t>(v, "page_width", true, 0, what));
  VL_TRY(height, read_unsigned<std::uint32_t>(v, "page_height", true, 0, what));
  r.doc = doc;
  r.page = page;
  r.rotation = static_cast<std::uint8_t>(rotation / 90);
  r.page_width = width;
  r.page_height = height;
  if (auto t = v.find("tile"); t != v.end() && !t->is_null()) {
    if (!t->is_object()) return std::unexpected("invalid tile in request: expected an object");
    constexpr const char* tw = "tile";
    VL_TRY(x, read_unsigned<std::uint32_t>(*t, "x", true, 0, tw));
    VL_TRY(y, read_unsigned<std::uint32_t>(*t, "y", true, 0, tw));
    VL_TRY(tile_w, read_unsigned<std::uint32_t>(*t, "width", true, 0, tw));
    VL_TRY(tile_h, read_unsigned<std::uint32_t>(*t, "height", true, 0, tw));
    r.tile = Tile{x, y, tile_w, tile_h};
  }
  VL_TRY(print, read_bool(v, "print", what));
  VL_TRY(night, read_bool(v, "night", what));
  r.print = print;
  r.night = night;
  return r;
}

std::expected<SearchQuery, std::string> search_query_from_json(const Json& v) {
  constexpr const char* what = "query";
  if (!v.is_object()) return std::unexpected("invalid query: expected an object");
  SearchQuery q;
  auto text = v.find("text");
  if (text == v.end()) return std::unexpected("missing key text in query");
  if (!text->is_string()) return std::unexpected("invalid text in query: expected a string");
  q.text = text->get<std::string>();
  VL_TRY(match_case, read_bool(v, "match_case", what));
  VL_TRY(whole_word, read_bool(v, "whole_word", what));
  VL_TRY(from, read_unsigned<std::uint32_t>(v, "from", true, 0, what));
  VL_TRY(to, read_unsigned<std::uint32_t>(v, "to", true, 0, what));
  q.match_case = match_case;
  q.whole_word = whole_word;
  q.from = from;
  q.to = to;
  return q;
}

#undef VL_TRY

}  // namespace vl

namespace vl {

Json to_json(const StartupDocument& document) {
  Json out = Json::object();
  out["path"] = document.path;
  out["info"] = to_json(document.info);
  return out;
}

}  // namespace vl
