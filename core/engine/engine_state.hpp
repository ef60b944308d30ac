// The engine's own state: the bound library, the open documents and the
// render cache, shared by its workers only. A document is used by the one
// worker that serves a request of it (the queue sees to that); the table of
// documents and the cache are shared under their locks.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/atomic_write.hpp"
#include "core/base/error.hpp"
#include "core/engine/assemble.hpp"
#include "core/engine/pdfium_api.hpp"
#include "core/engine/records.hpp"
#include "core/engine/render_cache.hpp"
#include "core/files/sparse_file.hpp"
#include "core/pdf/hidden.hpp"

namespace vl {

// Page-space rectangle: left, bottom, right, top.
struct PageRectF {
  float left = 0, bottom = 0, right = 0, top = 0;
};

// Whether the request being served should stop (cancelled, or its caller
// gone); empty: never.
using StopCheck = std::function<bool()>;

// An open input file handed to the library as its custom reader: the one
// place the engine reads a document's file, through core/files' SparseFile.
// It reads only while the file on disk is still the one opened (SparseFile's
// rule): a file truncated or rewritten in place since would hand the library
// other bytes at the old offsets, and its pages came out blank (or a whole
// copy came out with other bytes). A touch that changed no byte read, and an
// append (an incremental update by another program), are read on.
struct FileReader {
  FPDF_FILEACCESS access{};
  std::shared_ptr<SparseFile> file;  // shared with the stamp of its path (ShownFiles)
  std::uint64_t length = 0;  // the length the library was given
  bool changed = false;      // no longer the file opened (sticky)
  unsigned long failed_reads = 0;
  // The system's error of the first read that failed while the file was
  // still the one opened (a disk that fails); 0 for none. Sticky, as
  // `changed` is.
  int read_error = 0;
  int fd() const { return file ? file->fd() : -1; }
  // Looks at the file now; false (and `changed` set) once it is not the
  // file opened.
  bool still_same();
  FileReader() = default;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
};

// A document loaded for one operation (a tool's job): closes
// the library's document, then the file.
struct LoadedFile {
  const PdfiumApi* api = nullptr;
  FPDF_DOCUMENT doc = nullptr;
  std::unique_ptr<FileReader> reader;
  // The object model's rewrite of the file, when the library is reading
  // that instead (recovered_copy); it outlives the document.
  std::shared_ptr<const std::vector<std::uint8_t>> recovered;
  LoadedFile() = default;
  LoadedFile(LoadedFile&& other) noexcept;
  LoadedFile& operator=(LoadedFile&&) = delete;
  ~LoadedFile();
};

struct OpenDocument {
  const PdfiumApi* api = nullptr;
  FPDF_DOCUMENT pdf = nullptr;
  std::unique_ptr<FileReader> reader;
  std::shared_ptr<const std::vector<std::uint8_t>> recovered;  // as in LoadedFile
  std::unique_ptr<FPDF_FORMFILLINFO> form_info;
  FPDF_FORMHANDLE form = nullptr;
  std::vector<std::pair<std::uint32_t, FPDF_PAGE>> pages;  // least recently used first
  std::vector<std::pair<float, float>> page_sizes;
  std::unordered_map<std::uint32_t, std::shared_ptr<const std::vector<PageRectF>>> object_rects;
  DocPermissions permissions;
  std::uint32_t page_count = 0;
  FileIdentity opened_file;  // the file as it was when opened
  // The library shows the file as the object model reads it (its objects
  // and page list); the signature check is told when it does not.
  bool shown_as_read = false;
  // The library's work context the document lives in (null: the shared
  // one); every request of the document is served in it, and it goes with
  // the document.
  void* context = nullptr;

  OpenDocument() = default;
  OpenDocument(const OpenDocument&) = delete;
  OpenDocument& operator=(const OpenDocument&) = delete;
  ~OpenDocument();
};

inline constexpr std::size_t loaded_pages_kept = 8;

struct EngineShared;

struct EngineState {
  std::expected<PdfiumApi, CommandError> library;
  EngineShared* shared = nullptr;  // for closes queued behind a long render
  std::mutex documents_lock;        // documents and next_doc_id
  std::unordered_map<std::uint32_t, std::unique_ptr<OpenDocument>> documents;
  std::uint32_t next_doc_id = 1;
  std::mutex cache_lock;
  RenderCache cache;
  std::function<std::uint64_t()> clock_ms;

  EngineState(std::expected<PdfiumApi, CommandError> lib, std::uint64_t budget,
              std::function<std::uint64_t()> clock)
      : library(std::move(lib)), cache(budget), clock_ms(std::move(clock)) {}
};

// The work context the calling worker serves a request without a document
// in (an open, an assembly); an open that keeps its document takes it.
void* take_request_context();

// Shared steps of the handlers.
Result<OpenDocument*> document_entry(EngineState& state, std::uint32_t doc);
// The document of a request about its pages (images, text, links, search).
// Once its file is no longer the one opened (looked at now), or a read of it
// failed, every such request answers that error: the library still holds the
// objects of pages it loaded, takes what it failed to read for absent, and
// the cache holds images, and any of these would otherwise answer a page
// whose bytes cannot be read as they were as a blank page.
Result<OpenDocument*> page_document(EngineState& state, std::uint32_t doc);
CommandError page_out_of_range(std::uint32_t page, std::uint32_t count);
// The page error for a page the library could not read: the file's own
// story when it changed on disk since it was opened or a read of it failed,
// else `detail`.
CommandError page_damaged(const OpenDocument& doc, std::string detail);
// Whole-document copies (assembly, the plain copy of the long jobs) read the
// file as they go. A read that failed on the way (the file cut short or
// rewritten since it was loaded) left objects out of the copy, which must
// not pass for complete: "file_unreadable" with the changed-file text.
Result<void> check_read_whole(const LoadedFile& file);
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

// Opening files for the library, with the safe forms of input files. The
// system's error texts: the viewer's open ("open: <message> (0x00000002)")
// or the tools' loader ("<message> (os error 2)").
enum class ErrorTexts { viewer, tools };
Result<std::unique_ptr<FileReader>> open_input_file(const std::string& path, std::uint64_t* length,
                                                    ErrorTexts texts);
// The loader of the tools: length from the metadata, 0 and 4 GiB or more
// refused. A load that `stopped` says to stop after answers "cancelled"
// (and is not mended).
Result<LoadedFile> pdfium_load_file(const PdfiumApi& api, const std::string& path,
                                    const std::optional<std::string>& password, const StopCheck& stopped = {});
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
// A job with an output is written into it as the library makes the file and
// answers no bytes; a stopped one answers "cancelled" and leaves its output
// to be dropped. With `close_later`, the documents the job opened are handed
// there to be closed once the reply is sent (closing a million objects takes
// about a second).
Result<std::vector<std::uint8_t>> serve_assemble(EngineState& state, const AssembleJob& job,
                                                 const StopCheck& stopped = {},
                                                 std::shared_ptr<void>* close_later = nullptr);
Result<pdf::HiddenCounts> serve_count_hidden(EngineState& state, const AssembleJob& job,
                                             const StopCheck& stopped = {},
                                             std::shared_ptr<void>* close_later = nullptr);

// Assembly's use of the library: the permission bits a user without owner
// rights has (3900, all of them, without encryption), and a whole-file save
// into memory (flags 2 keep the encryption, 3 drop it), with room for
// `expected` bytes made first.
std::uint32_t source_permission_word(const PdfiumApi& api, FPDF_DOCUMENT doc);
Result<std::vector<std::uint8_t>> pdfium_save_copy(const PdfiumApi& api, FPDF_DOCUMENT doc,
                                                   std::uint32_t flags, std::size_t expected = 0);
Result<PlainCopyResult> serve_plain_copy(EngineState& state, const std::string& path,
                                         const std::optional<std::string>& password);
Result<std::uint32_t> serve_verify_file(EngineState& state, const UnnamedFile& file,
                                        const std::optional<std::string>& password);
Result<PageScan> serve_scan_pages(EngineState& state, std::uint32_t doc, std::uint32_t from,
                                  std::uint32_t to);
Result<OcrPageImage> serve_render_for_ocr(EngineState& state, std::uint32_t doc,
                                          std::uint32_t page);
Result<FileIdentity> serve_document_file(EngineState& state, std::uint32_t doc);
Result<bool> serve_shown_as_read(EngineState& state, std::uint32_t doc);
// Whether every page of `revision` draws as the same page of `revision`
// followed by `update` (core/signatures' DrawnAlike); an error where either
// does not open.
Result<bool> serve_drawn_alike(EngineState& state, const std::vector<std::uint8_t>& revision,
                               const std::vector<std::uint8_t>& update);
// True when the page looks like a scan that needs text recognition: an image
// covers a fifth of it and it has fewer than ten letters or digits of text.
bool scan_page_objects(const PdfiumApi& api, FPDF_PAGE page);
Result<SignPlacement> serve_check_signature_box(EngineState& state, std::uint32_t doc, std::uint32_t page,
                                                const ViewRect& rect);
Result<std::optional<ViewRect>> serve_view_rects(EngineState& state, std::uint32_t doc, std::uint32_t page,
                                                 const std::array<double, 4>& rect);

// Image rectangles of a page in page space (for night rendering).
std::vector<PageRectF> walk_page_objects(const PdfiumApi& api, FPDF_PAGE page);

}  // namespace vl
