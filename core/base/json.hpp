// The JSON value type of the program. Objects keep their insertion order, so
// records are written with their members in the order they are built.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vl {
using Json = nlohmann::ordered_json;

// Compact JSON text (indent < 0) or the pretty form with that indent. Text
// that is not valid UTF-8 (a file name, a system message) is written with
// U+FFFD in place of the bad bytes instead of failing.
std::string json_text(const Json& value, int indent = -1);

// Parses one JSON value, refusing what the lenient parser would let through
// and what the program must not guess about: a byte-order mark, a key given
// twice in one object, anything but white space after the value, and nesting
// deeper than max_depth. The error is the parser's own message.
std::expected<Json, std::string> parse_json_strict(std::string_view text, int max_depth = 256);
}  // namespace vl
