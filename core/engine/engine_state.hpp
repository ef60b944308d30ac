// The engine thread's own state: the bound library, the open documents and
// the render cache. Never seen by another thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/engine/pdfium_api.hpp"
#include "core/engine/records.hpp"
#include "core/engine/render_cache.hpp"

namespace vl {

// Page-space rectangle: left, bottom, right, top.
struct PageRectF {
  float left = 0, bottom = 0, right = 0, top = 0;
};

// An open input file handed to the library as its custom reader.
struct FileReader {
  FPDF_FILEACCESS access{};
  int fd = -1;
  FileReader() = default;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader();
};

// A document loaded for one operation (second load for permissions): closes
// the library's document, then the file.
struct LoadedFile {
  const PdfiumApi* api = nullptr;
  FPDF_DOCUMENT doc = nullptr;
  std::unique_ptr<FileReader> reader;
  LoadedFile() = default;
  LoadedFile(LoadedFile&& other) noexcept;
  LoadedFile& operator=(LoadedFile&&) = delete;
  ~LoadedFile();
};

struct OpenDocument {
  const PdfiumApi* api = nullptr;
  FPDF_DOCUMENT pdf = nullptr;
  std::unique_ptr<FileReader> reader;
  std::unique_ptr<FPDF_FORMFILLINFO> form_info;
  FPDF_FORMHANDLE form = nullptr;
  std::vector<std::pair<std::uint32_t, FPDF_PAGE>> pages;  // least recently used first
  std::vector<std::pair<float, float>> page_sizes;
  std::unordered_map<std::uint32_t, std::shared_ptr<const std::vector<PageRectF>>> object_rects;
  DocPermissions permissions;
  std::uint32_t page_count = 0;

  OpenDocument() = default;
  OpenDocument(const OpenDocument&) = delete;
  OpenDocument& operator=(const OpenDocument&) = delete;
  ~OpenDocument();
};

inline constexpr std::size_t loaded_pages_kept = 8;

struct EngineState {
  std::expected<PdfiumApi, CommandError> library;
  std::unordered_map<std::uint32_t, std::unique_ptr<OpenDocument>> documents;
  std::uint32_t next_doc_id = 1;
  RenderCache cache;
  std::function<std::uint64_t()> clock_ms;

  EngineState(std::expected<PdfiumApi, CommandError> lib, std::uint64_t budget,
              std::function<std::uint64_t()> clock)
      : library(std::move(lib)), cache(budget), clock_ms(std::move(clock)) {}
};

// Shared steps of the handlers.
Result<OpenDocument*> document_entry(EngineState& state, std::uint32_t doc);
CommandError page_out_of_range(std::uint32_t page, std::uint32_t count);
Result<FPDF_PAGE> page_handle(OpenDocument& doc, std::uint32_t index);

// A page for one step: the loaded one when the document holds it, otherwise
// loaded now and closed at the end of the step.
class BorrowedPage {
 public:
  static Result<BorrowedPage> borrow(OpenDocument& doc, std::uint32_t index);
  BorrowedPage(BorrowedPage&& other) noexcept
      : api_(other.api_), page_(std::exchange(other.page_, nullptr)), owned_(other.owned_) {}
  BorrowedPage& operator=(BorrowedPage&&) = delete;
  ~BorrowedPage();
  FPDF_PAGE get() const { return page_; }

 private:
  BorrowedPage(const PdfiumApi* api, FPDF_PAGE page, bool owned)
      : api_(api), page_(page), owned_(owned) {}
  const PdfiumApi* api_;
  FPDF_PAGE page_;
  bool owned_;
};

// Opening files for the library, with the safe forms of input files.
Result<std::unique_ptr<FileReader>> open_input_file(const std::string& path,
                                                    std::uint64_t* length);
// The loader of the tools: length from the metadata, 0 and 4 GiB or more refused.
Result<LoadedFile> pdfium_load_file(const PdfiumApi& api, const std::string& path,
                                    const std::optional<std::string>& password);
Result<void> check_open_password(const std::optional<std::string>& password);
DocPermissions doc_permissions(const PdfiumApi& api, FPDF_DOCUMENT doc);

// The view frame (16 device pixels per point) of a page of this size.
std::optional<ViewRect> page_rect_to_view(const PdfiumApi& api, FPDF_PAGE page,
                                          std::pair<float, float> size, double left,
                                          double bottom, double right, double top);
std::optional<float> page_y_to_view(const PdfiumApi& api, FPDF_PAGE page,
                                    std::pair<float, float> size, double x, double y);
Result<PageText> extract_page_text(const PdfiumApi& api, FPDF_PAGE page,
                                   std::pair<float, float> size);

// The handlers, one per request kind that has a reply.
Result<DocInfo> serve_open(EngineState& state, const std::string& path,
                           const std::optional<std::string>& password);
Result<DocProperties> serve_properties(EngineState& state, std::uint32_t doc);
Result<DocPermissions> serve_permissions(EngineState& state, std::uint32_t doc);
Result<RenderBitmap> serve_render(EngineState& state, const RenderRequest& request);
Result<PageText> serve_page_text(EngineState& state, std::uint32_t doc, std::uint32_t page);
Result<std::vector<PageLink>> serve_page_links(EngineState& state, std::uint32_t doc,
                                               std::uint32_t page);
Result<std::vector<OutlineNode>> serve_outline(EngineState& state, std::uint32_t doc);
Result<std::optional<float>> serve_dest_y(EngineState& state, std::uint32_t doc,
                                          std::uint32_t page, float pdf_y);
Result<SearchResult> serve_search(EngineState& state, std::uint32_t doc,
                                  const SearchQuery& query);
void serve_close(EngineState& state, std::uint32_t doc);
Result<SignPlacement> serve_check_signature_box(EngineState& state, std::uint32_t doc, std::uint32_t page,
                                                const ViewRect& rect);

// Image rectangles of a page in page space (for night rendering).
std::vector<PageRectF> walk_page_objects(const PdfiumApi& api, FPDF_PAGE page);

}  // namespace vl
