// Links, the outline and destinations, each read afresh for every request
// and every walk bounded.
#include <cmath>
#include <unordered_set>
#include <vector>

#include "core/engine/engine_state.hpp"
#include "core/engine/text_rules.hpp"
#include "core/engine/utf.hpp"

namespace vl {

namespace {

// Counts links looked at, including those skipped, so a page full of unusable links also ends the
// walk.
constexpr int link_steps_limit = 2'000;
// Holds for the whole tree, not for one level.
constexpr int outline_node_limit = 20'000;
constexpr int outline_depth_limit = 32;

// Gives a page target, or nothing when the destination leads to no page of this document. A
// missing or unusable height does not spoil the target: the page is kept and pdf_y stays empty.
std::optional<LinkTarget> dest_target(const PdfiumApi& api, FPDF_DOCUMENT doc, FPDF_DEST dest,
                                      std::uint32_t page_count) {
  const int p = api.FPDFDest_GetDestPageIndex(doc, dest);
  if (p < 0 || static_cast<std::uint32_t>(p) >= page_count) return std::nullopt;
  FPDF_BOOL has_x = 0, has_y = 0, has_zoom = 0;
  FS_FLOAT x = 0, y = 0, zoom = 0;
  const bool location = api.FPDFDest_GetLocationInPage(dest, &has_x, &has_y, &has_zoom, &x, &y,
                                                       &zoom) != 0;
  unsigned long params_count = 0;
  FS_FLOAT params[4] = {0, 0, 0, 0};
  const unsigned long view = api.FPDFDest_GetView(dest, &params_count, params);
  std::optional<float> pdf_y;
  // For this view the height comes from the location call, because has_y tells a height left unset
  // from a real 0. The two views below carry a single parameter, the top edge; other views name no
  // height that is used here.
  if (view == PDFDEST_VIEW_XYZ && params_count == 3) {
    if (location && has_y) pdf_y = y;
  } else if ((view == PDFDEST_VIEW_FITH || view == PDFDEST_VIEW_FITBH) && params_count == 1) {
    pdf_y = params[0];
  }
  if (pdf_y && !std::isfinite(*pdf_y)) pdf_y.reset();
  LinkTarget target;
  target.kind = LinkTarget::Kind::page;
  target.page = static_cast<std::uint32_t>(p);
  target.pdf_y = pdf_y;
  return target;
}

// Only jumps within the document and URIs give a target. For other actions, or a URI that fails a
// check, the result is empty and the caller decides what remains.
std::optional<LinkTarget> action_target(const PdfiumApi& api, FPDF_DOCUMENT doc,
                                        FPDF_ACTION action, std::uint32_t page_count) {
  switch (api.FPDFAction_GetType(action)) {
    case PDFACTION_GOTO: {
      FPDF_DEST dest = api.FPDFAction_GetDest(doc, action);
      if (!dest) return std::nullopt;
      return dest_target(api, doc, dest, page_count);
    }
    case PDFACTION_URI: {
      // The first call only asks for the length, terminator included; the second must report the
      // same length, or the bytes are not used.
      const unsigned long n = api.FPDFAction_GetURIPath(doc, action, nullptr, 0);
      if (n == 0) return std::nullopt;
      std::string bytes(n, '\0');
      if (api.FPDFAction_GetURIPath(doc, action, bytes.data(), n) != n) return std::nullopt;
      if (bytes.back() != '\0') return std::nullopt;
      bytes.pop_back();
      // With the terminator removed, a zero byte left inside would make C string readers see a
      // shorter address than the one checked here.
      if (bytes.find('\0') != std::string::npos) return std::nullopt;
      if (!utf::decode_utf8(bytes)) return std::nullopt;
      auto uri = filter_link_uri(bytes);
      if (!uri) return std::nullopt;
      LinkTarget target;
      target.kind = LinkTarget::Kind::uri;
      target.uri = std::move(*uri);
      return target;
    }
    default:
      return std::nullopt;
  }
}

// The length is in bytes of UTF-16LE, not characters. "Hi" comes as 6 bytes, of which the last two
// are the terminator, leaving 4 to decode.
std::optional<std::string> bookmark_title(const PdfiumApi& api, FPDF_BOOKMARK bookmark) {
  const unsigned long n = api.FPDFBookmark_GetTitle(bookmark, nullptr, 0);
  if (n == 0) return std::nullopt;
  std::vector<std::uint8_t> buffer(n);
  if (api.FPDFBookmark_GetTitle(bookmark, buffer.data(), n) != n) return std::nullopt;
  std::size_t bytes = n;
  // Both bytes must be zero: a plain Latin letter also ends in one zero byte, its high half.
  if (bytes >= 2 && buffer[bytes - 1] == 0 && buffer[bytes - 2] == 0) bytes -= 2;
  auto text = utf::decode_utf16le(buffer.data(), bytes);
  if (!text) return std::nullopt;
  return utf::encode_utf8(*text);
}

// Passed by reference through the recursion, so that all levels draw on one budget and one visited
// set.
struct OutlineWalk {
  const PdfiumApi& api;
  FPDF_DOCUMENT doc;
  std::uint32_t page_count;
  int budget = outline_node_limit;
  // An entry met again (an outline that refers back to itself) is not
  // listed a second time, so a cycle ends instead of filling the budget.
  std::unordered_set<FPDF_BOOKMARK> visited;
};

// Siblings are followed by the loop and children by recursion, so a long flat list does not deepen
// the stack. When the budget runs out, each level returns what it has gathered, which gives a
// shortened outline instead of an error.
std::vector<OutlineNode> build_outline(OutlineWalk& walk, FPDF_BOOKMARK bookmark, int depth) {
  const PdfiumApi& api = walk.api;
  FPDF_DOCUMENT doc = walk.doc;
  const std::uint32_t page_count = walk.page_count;
  std::vector<OutlineNode> nodes;
  while (bookmark) {
    if (walk.budget == 0) break;
    // This ends the sibling chain rather than skipping one entry, since going on from a known
    // entry would repeat its successors.
    if (!walk.visited.insert(bookmark).second) break;
    --walk.budget;
    OutlineNode node;
    if (FPDF_DEST dest = api.FPDFBookmark_GetDest(doc, bookmark))
      node.target = dest_target(api, doc, dest, page_count);
    // The action is tried only when the destination gave no usable page. An entry with neither is
    // still listed, with its title and children.
    if (!node.target)
      if (FPDF_ACTION action = api.FPDFBookmark_GetAction(bookmark))
        node.target = action_target(api, doc, action, page_count);
    // Depth starts at 0, so entries at depth 31 are kept but their children are not read.
    if (depth + 1 < outline_depth_limit)
      node.children = build_outline(walk, api.FPDFBookmark_GetFirstChild(doc, bookmark), depth + 1);
    node.title = clean_display_text(bookmark_title(api, bookmark));
    nodes.push_back(std::move(node));
    bookmark = api.FPDFBookmark_GetNextSibling(doc, bookmark);
  }
  return nodes;
}

}  // namespace

// Links that cannot be placed or lead nowhere are left out one by one; only a failure to reach the
// document or page fails the request.
Result<std::vector<PageLink>> serve_page_links(EngineState& state, std::uint32_t id,
                                               std::uint32_t index) {
  auto entry = page_document(state, id);
  if (!entry) return std::unexpected(entry.error());
  OpenDocument& doc = **entry;
  const PdfiumApi& api = *doc.api;
  if (index >= doc.page_count) return std::unexpected(page_out_of_range(index, doc.page_count));
  auto page = page_handle(doc, index);
  if (!page) return std::unexpected(page.error());
  const auto size = doc.page_sizes[index];

  std::vector<PageLink> links;
  int position = 0;
  // The library moves position on with each call, so the continue statements below go to the next
  // link.
  for (int step = 0; step < link_steps_limit; ++step) {
    FPDF_LINK link = nullptr;
    if (!api.FPDFLink_Enumerate(*page, &position, &link) || !link) break;
    FS_RECTF rect{};
    if (!api.FPDFLink_GetAnnotRect(link, &rect)) continue;
    auto view = page_rect_to_view(api, *page, size, rect.left, rect.bottom, rect.right, rect.top);
    if (!view) continue;
    // Measured after conversion to view space: a link 0.4 wide and 12 high is dropped.
    if ((*view)[2] - (*view)[0] < 0.5f || (*view)[3] - (*view)[1] < 0.5f) continue;
    std::optional<LinkTarget> target;
    // The action comes first here, the reverse of the outline's order; a refused action still lets
    // the link's own destination be tried.
    if (FPDF_ACTION action = api.FPDFLink_GetAction(link))
      target = action_target(api, doc.pdf, action, doc.page_count);
    if (!target)
      if (FPDF_DEST dest = api.FPDFLink_GetDest(doc.pdf, link))
        target = dest_target(api, doc.pdf, dest, doc.page_count);
    if (!target) continue;
    links.push_back(PageLink{*view, std::move(*target)});
  }
  return links;
}

Result<std::vector<OutlineNode>> serve_outline(EngineState& state, std::uint32_t id) {
  auto entry = page_document(state, id);
  if (!entry) return std::unexpected(entry.error());
  OpenDocument& doc = **entry;
  OutlineWalk walk{*doc.api, doc.pdf, doc.page_count};
  // A null bookmark asks for the first top-level entry; without one the result is an empty list,
  // not an error.
  return build_outline(walk, doc.api->FPDFBookmark_GetFirstChild(doc.pdf, nullptr), 0);
}

// Converts a height in page space, the kind dest_target stores in pdf_y, to view space. The outer
// result carries request errors, the inner optional a height that has no view position.
Result<std::optional<float>> serve_dest_y(EngineState& state, std::uint32_t id,
                                          std::uint32_t index, float pdf_y) {
  auto entry = page_document(state, id);
  if (!entry) return std::unexpected(entry.error());
  OpenDocument& doc = **entry;
  if (index >= doc.page_count) return std::unexpected(page_out_of_range(index, doc.page_count));
  auto page = page_handle(doc, index);
  if (!page) return std::unexpected(page.error());
  return page_y_to_view(*doc.api, *page, doc.page_sizes[index], 0.0, pdf_y);
}

}  // namespace vl
