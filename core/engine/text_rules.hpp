// Pure text rules of the engine: the link gate, display-text cleaning and the
// permission table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/engine/records.hpp"

namespace vl {

// The one check a web or mail address passes before the system may open it:
// the cleaned address, or none.
std::optional<std::string> filter_link_uri(std::string_view text);

// Control characters to spaces, trimmed, at most 300 characters, "(untitled)"
// when nothing is left.
std::string clean_display_text(const std::optional<std::string>& text);

// The four flags from the security handler revision (-1 for none) and the
// permission word.
DocPermissions permissions_from(int revision, std::uint32_t permission_word);

}  // namespace vl
