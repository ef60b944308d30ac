// The JSON value type of the program. Objects keep their insertion order, so
// records are written with their members in the order they are built.
#pragma once

#include <nlohmann/json.hpp>

namespace vl {
using Json = nlohmann::ordered_json;
}
