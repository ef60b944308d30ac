// The front-end files built into the executable: brotli-compressed, looked
// up by their exact web path. The table itself is generated at build time.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vl::assets {

struct Asset {
  std::string_view path;          // "/index.html", "/assets/index-<hash>.js", ...
  std::string_view content_type;  // ready for a Content-Type header
  std::string_view brotli;        // the compressed bytes
  std::size_t size;               // length once decompressed
};

// Every embedded file, sorted by path.
std::span<const Asset> all_assets();

// The asset at exactly this path ("/" stands for "/index.html"); the query
// and fragment must already be removed. Null when there is none.
const Asset* find_asset(std::string_view path);

// The decompressed bytes, or nothing when the stream is damaged.
std::optional<std::string> decompress(const Asset& asset);

}  // namespace vl::assets
