/*
 * Builds JSON objects from the engine's records, each overload filling its keys and handing nested
 * records to the overload for their own type. Coordinates and page sizes pass through json_f32, so
 * that they print as short decimals. A missing optional value is written as null with its key
 * kept, while an empty unsearched list in a search result leaves its key out.
 */
#include "core/engine/json.hpp"
#include "core/engine/startup_slot.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace vl {

// Widening the float directly would expose its binary error: 0.1f would print as
// 0.10000000149011612. Going through the text "0.1" gives the double that prints as 0.1.
Json json_f32(float value) {
  if (!std::isfinite(value)) return nullptr;
  char buffer[64];
  // to_chars writes no terminator, and strtod below needs one; the buffer is far longer than any
  // shortest float text, so there is room for it.
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  *end = 0;
  // Stored as the double nearest to the short text, so the writer prints it
  // back as that text.
  const double shortest = std::strtod(buffer, nullptr);
  // Whole values become integers, so 612.0f is written as 612, not 612.0. The bound lies below
  // 2^53, where a double still holds each integer exactly and the cast cannot overflow; 1e20f
  // stays a double.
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
  // A page's place in this array is its zero-based index.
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
  // The boxes stay one flat run of numbers; a value that is not finite becomes null and so keeps
  // the later ones in place.
  for (float b : text.boxes) boxes.push_back(json_f32(b));
  out["codes"] = std::move(codes);
  out["boxes"] = std::move(boxes);
  return out;
}

Json to_json(const LinkTarget& target) {
  Json out = Json::object();
  // The kind decides which other keys exist, so a reader must look at it first.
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
    // Recursion goes as deep as the tree does; build_outline stops at 32 levels.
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
  if (!result.unsearched.empty()) out["unsearched"] = result.unsearched;
  return out;
}


}  // namespace vl

namespace vl {

Json to_json(const StartupDocument& document) {
  Json out = Json::object();
  out["path"] = document.path;
  out["info"] = to_json(document.info);
  return out;
}

}  // namespace vl
