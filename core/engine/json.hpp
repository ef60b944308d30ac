// JSON forms of the engine's records.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.hpp"
#include "core/engine/records.hpp"

namespace vl {

// The shortest decimal that reads back as the same 32-bit float, as a JSON
// number (null when not finite).
Json json_f32(float value);

Json to_json(const DocPermissions& p);
Json to_json(const DocInfo& info);
Json to_json(const DocProperties& p);
Json to_json(const PageText& text);
Json to_json(const LinkTarget& target);
Json to_json(const std::vector<PageLink>& links);
Json to_json(const std::vector<OutlineNode>& outline);
Json to_json(const SearchResult& result);

}  // namespace vl
