// The records the page engine exchanges with the commands: what a request asks
// for and what the engine answers. Their JSON forms are in json.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/files/sparse_file.hpp"

namespace vl {

// A rectangle in the view frame: points of the unrotated page, origin at the
// top-left corner, y growing downwards (x0, y0, x1, y1).
using ViewRect = std::array<float, 4>;

struct Tile {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Tile&) const = default;
};

struct RenderRequest {
  std::uint32_t doc = 0;
  std::uint32_t page = 0;
  std::uint8_t rotation = 0;  // quarter turns clockwise, 0 to 3
  std::uint32_t page_width = 0;
  std::uint32_t page_height = 0;
  std::optional<Tile> tile;
  bool print = false;
  bool night = false;
  bool operator==(const RenderRequest&) const = default;
};

// "VLR1", width, height, 0 (u32 little-endian each), then RGBA rows. The cache
// and every reply share one immutable buffer.
using RenderBitmap = std::shared_ptr<const std::vector<std::uint8_t>>;

struct DocPermissions {
  bool print = true;
  bool copy = true;
  bool organize = true;
  bool full = true;
  bool operator==(const DocPermissions&) const = default;
};

struct DocInfo {
  std::uint32_t doc_id = 0;
  std::uint32_t page_count = 0;
  std::vector<std::pair<float, float>> page_sizes;
  std::optional<std::string> title;
  std::string file_name;
  std::uint64_t file_size = 0;
  DocPermissions permissions;
  std::uint32_t signatures = 0;
};

struct DocProperties {
  std::optional<std::string> title, author, subject, keywords, creator, producer, created,
      modified, version;
  bool is_protected = false;
  std::uint32_t page_count = 0;
};

struct PageText {
  std::vector<std::uint32_t> codes;  // one code point per character slot, 0 for none
  std::vector<float> boxes;          // four numbers per slot, all 0 for no box
};

struct LinkTarget {
  enum class Kind { page, uri };
  Kind kind = Kind::page;
  std::uint32_t page = 0;
  std::optional<float> pdf_y;
  std::string uri;
  bool operator==(const LinkTarget&) const = default;
};

struct PageLink {
  ViewRect rect{};
  LinkTarget target;
};

struct OutlineNode {
  std::string title;
  std::optional<LinkTarget> target;
  std::vector<OutlineNode> children;
};

struct SearchQuery {
  std::string text;
  bool match_case = false;
  bool whole_word = false;
  std::uint32_t from = 0;
  std::uint32_t to = 0;
};

struct SearchHit {
  std::uint32_t page = 0;
  std::vector<ViewRect> rects;
};

struct SearchResult {
  std::vector<SearchHit> hits;
  std::uint32_t searched_to = 0;
  // Pages of the window that could not be searched (not loaded, or their
  // text not read): no hits there is no answer. In the JSON only when some.
  std::vector<std::uint32_t> unsearched;
};

struct TimingMark {
  std::string name;
  double ms = 0;
};

// An unprotected copy of a document file, saved by the page library.
struct PlainCopyResult {
  std::vector<std::uint8_t> bytes;
  std::uint32_t page_count = 0;
  bool is_protected = false;  // the file has a security handler
};

// Which file an open document was read from: as it was when opened, or as
// it was last found to be the same file (a touch moves its times on).
using FileIdentity = FileStamp;
// What every whole-document job answers ("file_unreadable") when the file it
// reads changed on disk after it was opened.
inline constexpr const char* file_changed_text = "the file changed on disk after it was opened; open it again";

// Scanned-page flags for a run of pages starting at the request's `from`.
struct PageScan {
  std::vector<std::uint8_t> flags;  // 1: needs text recognition
  std::uint32_t next = 0;           // the first page not scanned
};

// One page rendered for text recognition, with the map from its pixels
// (x right, y down, origin top-left) to page space:
// page x = a*x + c*y + e, page y = b*x + d*y + f.
struct OcrPageImage {
  std::vector<std::uint8_t> pixels;  // RGBA rows, no gap
  double dpi = 0;
  double a = 0, b = 0, c = 0, d = 0, e = 0, f = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The checked place of a new signature (reply of CheckSignatureBox): the box
// in the page's user space (smallest x, smallest y, largest x, largest y), the
// page index, the page's /Rotate in degrees (0, 90, 180 or 270) and the page
// count of the document as the engine has it open.
struct SignPlacement {
  std::array<double, 4> rect{};
  std::uint32_t page = 0;
  std::uint32_t rotation = 0;
  std::uint32_t page_count = 0;
  bool operator==(const SignPlacement&) const = default;
};

}  // namespace vl
