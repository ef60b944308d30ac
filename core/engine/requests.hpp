// The request vocabulary of the engine thread: one struct per kind, each with
// its payload and (for every kind but Close) the sending half of its reply.
// A new kind is a new struct here, an alternative of EngineRequest and a
// serve() overload on the engine thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/base/atomic_write.hpp"
#include "core/engine/assemble.hpp"
#include "core/engine/records.hpp"
#include "core/pdf/hidden.hpp"
#include "core/runtime/reply.hpp"

namespace vl {

namespace request {

struct Open {
  std::string path;
  std::optional<std::string> password;
  ReplySender<DocInfo> reply;
};

struct Properties {
  std::uint32_t doc = 0;
  ReplySender<DocProperties> reply;
};

struct Render {
  RenderRequest request;
  ReplySender<RenderBitmap> reply;
};

struct Close {
  std::uint32_t doc = 0;
};

struct PageText {
  std::uint32_t doc = 0;
  std::uint32_t page = 0;
  ReplySender<vl::PageText> reply;
};

struct PageLinks {
  std::uint32_t doc = 0;
  std::uint32_t page = 0;
  ReplySender<std::vector<PageLink>> reply;
};

struct Outline {
  std::uint32_t doc = 0;
  ReplySender<std::vector<OutlineNode>> reply;
};

struct DestY {
  std::uint32_t doc = 0;
  std::uint32_t page = 0;
  float pdf_y = 0;
  ReplySender<std::optional<float>> reply;
};

struct Search {
  std::uint32_t doc = 0;
  SearchQuery query;
  ReplySender<SearchResult> reply;
};

struct Permissions {
  std::uint32_t doc = 0;
  ReplySender<DocPermissions> reply;
};

struct PlainCopy {
  std::string path;
  std::optional<std::string> password;
  ReplySender<PlainCopyResult> reply;
};

// The engine drops its share of `file` before it replies, so the sender
// holds the only one when it reads the answer.
struct VerifyFile {
  std::shared_ptr<const UnnamedFile> file;
  std::optional<std::string> password;
  ReplySender<std::uint32_t> reply;
};

struct ScanPages {
  std::uint32_t doc = 0;
  std::uint32_t from = 0;
  std::uint32_t to = 0;  // exclusive
  ReplySender<PageScan> reply;
};

struct RenderForOcr {
  std::uint32_t doc = 0;
  std::uint32_t page = 0;
  ReplySender<OcrPageImage> reply;
};

struct DocumentFile {
  std::uint32_t doc = 0;
  ReplySender<FileIdentity> reply;
};

// Whether the library shows the document as the object model reads its
// file (OpenDocument::shown_as_read).
struct ShownAsRead {
  std::uint32_t doc = 0;
  ReplySender<bool> reply;
};

// A signed revision and the same revision with `update` appended, drawn
// (serve_drawn_alike). Sent by the signature check while it holds its
// whole-file turn, so it is no whole-file request of its own.
struct DrawnAlike {
  std::shared_ptr<const std::vector<std::uint8_t>> revision;
  std::vector<std::uint8_t> update;
  ReplySender<bool> reply;
};

// Boxed: a job of 64 sources and 100,000 pages should not widen every queue
// entry.
struct Assemble {
  std::unique_ptr<AssembleJob> job;
  ReplySender<std::vector<std::uint8_t>> reply;
};

// The hidden content a whole copy of the job's pages would be cleaned of,
// counted in the library's model of the document; nothing is written. Refused
// as an Assemble request of the same job would be.
struct CountHidden {
  std::unique_ptr<AssembleJob> job;
  ReplySender<pdf::HiddenCounts> reply;
};

// A signature box drawn in the view frame, checked against the page and
// mapped to the page's user space.
struct CheckSignatureBox {
  std::uint32_t doc = 0;
  std::uint32_t page = 0;
  ViewRect rect{};
  ReplySender<SignPlacement> reply;
};

// A signature's rectangle in the page's user space, mapped into the view
// frame for the signature report; no box when the mapping gives none.
struct ViewRects {
  std::uint32_t doc = 0;
  std::uint32_t page = 0;
  std::array<double, 4> rect{};
  ReplySender<std::optional<ViewRect>> reply;
};

}  // namespace request

using EngineRequest =
    std::variant<request::Open, request::Properties, request::Render, request::Close,
                 request::PageText, request::PageLinks, request::Outline, request::DestY,
                 request::Search, request::Permissions, request::Assemble, request::PlainCopy,
                 request::VerifyFile, request::ScanPages, request::RenderForOcr,
                 request::DocumentFile, request::CheckSignatureBox, request::ViewRects,
                 request::CountHidden, request::ShownAsRead, request::DrawnAlike>;

}  // namespace vl
