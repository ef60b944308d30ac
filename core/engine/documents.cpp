// Opening documents, the documents table and the document facts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>

#include "core/files/files.hpp"
#include "core/engine/engine_state.hpp"
#include "core/engine/shared.hpp"
#include "core/engine/text_rules.hpp"
#include "core/engine/utf.hpp"
#include "core/pdf/pdf.hpp"

namespace vl {

bool FileReader::still_same() {
  if (!changed && file && file->changed()) changed = true;
  return !changed;
}

LoadedFile::LoadedFile(LoadedFile&& other) noexcept
    : api(other.api),
      doc(std::exchange(other.doc, nullptr)),
      reader(std::move(other.reader)),
      recovered(std::move(other.recovered)) {}

LoadedFile::~LoadedFile() {
  if (doc) api->FPDF_CloseDocument(doc);
}

OpenDocument::~OpenDocument() {
  void* before = context ? api->FPDF_UseWorkContext(context) : nullptr;
  for (auto& [index, page] : pages) api->FPDF_ClosePage(page);
  if (form) api->FPDFDOC_ExitFormFillEnvironment(form);
  if (pdf) api->FPDF_CloseDocument(pdf);
  if (!context) return;
  api->FPDF_UseWorkContext(before == context ? nullptr : before);
  api->FPDF_DropWorkContext(context);
}

Result<void> check_read_whole(const LoadedFile& file) {
  // The file is looked at too: the library reads a file's structure and its
  // smaller streams at open, so a copy may read nothing more of it.
  if (file.reader && (file.reader->failed_reads != 0 || !file.reader->still_same()))
    return fail(ErrorCode::file_unreadable, file_changed_text);
  return {};
}

Result<OpenDocument*> document_entry(EngineState& state, std::uint32_t doc) {
  std::lock_guard guard(state.documents_lock);
  auto found = state.documents.find(doc);
  if (found == state.documents.end())
    return fail(ErrorCode::document_not_open, "document " + std::to_string(doc) + " is not open");
  return found->second.get();
}

Result<OpenDocument*> page_document(EngineState& state, std::uint32_t id) {
  auto entry = document_entry(state, id);
  if (!entry) return entry;
  OpenDocument& doc = **entry;
  if (doc.reader && (!doc.reader->still_same() || doc.reader->read_error != 0))
    return std::unexpected(page_damaged(doc, {}));
  return entry;
}

CommandError page_damaged(const OpenDocument& doc, std::string detail) {
  if (doc.reader && doc.reader->changed)
    return {ErrorCode::page_damaged,
            "the file changed on disk after it was opened; open it again to see it"};
  if (doc.reader && doc.reader->read_error != 0)
    return {ErrorCode::page_damaged, "the file could not be read: " + io_error_text(doc.reader->read_error)};
  return {ErrorCode::page_damaged, std::move(detail)};
}

CommandError page_out_of_range(std::uint32_t page, std::uint32_t count) {
  return {ErrorCode::page_out_of_range,
          "page " + std::to_string(page) + " of " + std::to_string(count)};
}

namespace {
std::string library_error_text(const PdfiumApi& api, const char* what) {
  return std::string(what) + " (library error " + std::to_string(api.FPDF_GetLastError()) + ")";
}
}  // namespace

Result<FPDF_PAGE> page_handle(OpenDocument& doc, std::uint32_t index) {
  for (std::size_t i = 0; i < doc.pages.size(); ++i) {
    if (doc.pages[i].first == index) {
      auto entry = doc.pages[i];
      doc.pages.erase(doc.pages.begin() + static_cast<std::ptrdiff_t>(i));
      doc.pages.push_back(entry);
      return entry.second;
    }
  }
  FPDF_PAGE page = doc.api->FPDF_LoadPage(doc.pdf, static_cast<int>(index));
  if (!page)
    return std::unexpected(page_damaged(
        doc, library_error_text(*doc.api, ("page " + std::to_string(index) +
                                           " could not be loaded").c_str())));
  if (doc.pages.size() >= loaded_pages_kept) {
    doc.api->FPDF_ClosePage(doc.pages.front().second);
    doc.pages.erase(doc.pages.begin());
  }
  doc.pages.emplace_back(index, page);
  return page;
}

Result<BorrowedPage> BorrowedPage::borrow(OpenDocument& doc, std::uint32_t index) {
  for (auto& [i, page] : doc.pages)
    if (i == index) return BorrowedPage(doc.api, page, false);
  FPDF_PAGE page = doc.api->FPDF_LoadPage(doc.pdf, static_cast<int>(index));
  if (!page) return std::unexpected(page_damaged(doc, "page could not be loaded"));
  return BorrowedPage(doc.api, page, true);
}

BorrowedPage::~BorrowedPage() {
  if (owned_ && page_) api_->FPDF_ClosePage(page_);
}

namespace {

int read_block(void* param, unsigned long position, unsigned char* buffer, unsigned long size) {
  auto* reader = static_cast<FileReader*>(param);
  // The file is looked at after the read: a write that landed before or
  // while the bytes were read has changed it by then, and those bytes must
  // not be used; a read that failed because the file was cut short is
  // recorded as that change.
  const bool read = !reader->changed && reader->file->read(buffer, size, position);
  if (!reader->still_same() || !read) {
    // The library takes what it could not read for absent and keeps it so:
    // from the first failed read on, its pages may come out blank without
    // reading anything, so the error stays the document's.
    if (!reader->changed && reader->read_error == 0) {
      const int error = reader->file->read_error();
      reader->read_error = error != 0 ? error : EIO;
    }
    ++reader->failed_reads;
    return 0;
  }
  return 1;
}

using FileLength = decltype(FPDF_FILEACCESS::m_FileLen);

}  // namespace

Result<std::unique_ptr<FileReader>> open_input_file(const std::string& path, std::uint64_t* length,
                                                    ErrorTexts texts) {
  // The viewer's open writes the number as "0x" and eight digits, the tools
  // as "(os error N)"; each has one form, never both.
  auto system_text = [texts](std::string_view context, int error) {
    return texts == ErrorTexts::viewer ? os_error_text(context, error) : io_error_text(error);
  };
  auto opened = open_regular_file(path);
  if (!opened) {
    const OpenFailure& failure = opened.error();
    switch (failure.step) {
      case OpenFailure::Step::name:
        return fail(ErrorCode::file_not_found, "open: the path contains a NUL character");
      case OpenFailure::Step::open:
        return fail(failure.not_found() ? ErrorCode::file_not_found : ErrorCode::file_unreadable,
                    system_text("open", failure.error));
      case OpenFailure::Step::metadata:
        return fail(ErrorCode::file_unreadable, system_text("metadata", failure.error));
      case OpenFailure::Step::kind:
        return fail(ErrorCode::file_unreadable, "not a regular file");
    }
  }
  auto reader = std::make_unique<FileReader>();
  reader->file = SparseFile::adopt(opened->fd, SparseFile::Appends::read_on);
  if (!reader->file) return fail(ErrorCode::file_unreadable, system_text("metadata", errno));
  *length = opened->size;
  reader->access.m_GetBlock = read_block;
  reader->access.m_Param = reader.get();
  return reader;
}

Result<void> check_open_password(const std::optional<std::string>& password) {
  // The library takes a zero-terminated text; a password cut at a NUL would
  // open with a different password than the one given.
  if (password && password->find('\0') != std::string::npos)
    return fail(ErrorCode::invalid_request, "password contains a NUL character");
  return {};
}

namespace {

CommandError load_failure(const PdfiumApi& api, bool tool_loader) {
  const unsigned long code = api.FPDF_GetLastError();
  switch (code) {
    case FPDF_ERR_FILE:
      return {ErrorCode::file_unreadable, "PDFium could not read the file"};
    case FPDF_ERR_FORMAT:
      if (!tool_loader) return {ErrorCode::not_pdf_or_damaged, "format error"};
      break;
    case FPDF_ERR_PASSWORD:
      return {ErrorCode::password_required, "password required"};
    case FPDF_ERR_SECURITY:
      return {ErrorCode::unsupported_security, "unsupported security handler"};
    default:
      break;
  }
  return {ErrorCode::not_pdf_or_damaged, "load error " + std::to_string(code)};
}

}  // namespace

namespace {

// Files whose cross-reference data the library cannot follow (a /Prev chain
// that loops, every offset zero, a section pointing into itself) can still
// be read by the object model, which mends them as other readers do. When
// the library finds no page, the object model's rewrite of the file, held in
// memory, is what it opens instead. Only for unencrypted files of at most
// 1 GiB (the largest file the editable copy takes), and only when the
// library's failure was about the file's contents.
constexpr std::uint64_t recovery_limit = std::uint64_t{1} << 30;

struct RecoveredCopy {
  FPDF_DOCUMENT doc = nullptr;
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
};

std::optional<RecoveredCopy> recovered_copy(const PdfiumApi& api, FileReader& reader,
                                            const CommandError& failure) {
  if (failure.code != ErrorCode::not_pdf_or_damaged) return std::nullopt;
  if (reader.length == 0 || reader.length > recovery_limit) return std::nullopt;
  std::vector<std::uint8_t> file;
  try {
    file.resize(static_cast<std::size_t>(reader.length));
  } catch (...) {
    return std::nullopt;
  }
  if (!reader.file->read(file.data(), file.size(), 0) || !reader.still_same()) return std::nullopt;
  auto store = pdf::parse_document(file);
  // An encrypted file the model reads without a password (an empty user
  // password) has its /Encrypt taken out of the trailer once decrypted:
  // its encryption says so, and its rewrite would be the file unprotected.
  if (!store || store->encryption || store->trailer.has("Encrypt") || store->page_list().empty()) return std::nullopt;
  file = {};
  // Every object on its own: one the library cannot read (a 100,000-digit
  // number) must not take the other members of an object stream with it.
  store->xref_form = pdf::XrefForm::table;
  auto written = pdf::write_document(*store);
  if (!written) return std::nullopt;
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(*written));
  FPDF_DOCUMENT doc = api.FPDF_LoadMemDocument64(bytes->data(), bytes->size(), "");
  if (!doc) return std::nullopt;
  if (api.FPDF_GetPageCount(doc) <= 0) {
    api.FPDF_CloseDocument(doc);
    return std::nullopt;
  }
  return RecoveredCopy{doc, std::move(bytes)};
}

}  // namespace

Result<LoadedFile> pdfium_load_file(const PdfiumApi& api, const std::string& path,
                                    const std::optional<std::string>& password, const StopCheck& stopped) {
  if (auto ok = check_open_password(password); !ok) return std::unexpected(ok.error());
  std::uint64_t length = 0;
  auto reader = open_input_file(path, &length, ErrorTexts::tools);
  if (!reader) return std::unexpected(reader.error());
  if (length == 0) return fail(ErrorCode::not_pdf_or_damaged, "empty file");
  if (length >= (1ull << 32) || length > std::numeric_limits<FileLength>::max())
    return fail(ErrorCode::too_large, "file too large for this operation");
  (*reader)->access.m_FileLen = static_cast<FileLength>(length);
  (*reader)->length = length;
  LoadedFile loaded;
  loaded.api = &api;
  loaded.reader = std::move(*reader);
  loaded.doc = api.FPDF_LoadCustomDocument(&loaded.reader->access,
                                           password ? password->c_str() : "");
  // A request stopped while the library opened the file (half a second for
  // a table of a million entries) goes no further: not on to mending the
  // file by reading it whole, which asks no stop.
  if (stopped && stopped()) return std::unexpected(cancelled_error());
  if (!loaded.doc || api.FPDF_GetPageCount(loaded.doc) <= 0) {
    // Rewritten while the library read it: the file is no longer the one
    // asked for, whatever the library made of it.
    if (!loaded.reader->still_same()) return fail(ErrorCode::file_unreadable, file_changed_text);
    const CommandError failure = loaded.doc ? CommandError{ErrorCode::not_pdf_or_damaged, "document has no pages"}
                                            : load_failure(api, true);
    auto copy = recovered_copy(api, *loaded.reader, failure);
    if (!copy) return std::unexpected(failure);
    if (loaded.doc) api.FPDF_CloseDocument(loaded.doc);
    loaded.doc = copy->doc;
    loaded.recovered = std::move(copy->bytes);
  }
  return loaded;
}

DocPermissions doc_permissions(const PdfiumApi& api, FPDF_DOCUMENT doc) {
  const int revision = api.FPDF_GetSecurityHandlerRevision(doc);
  if (revision < 0) return permissions_from(revision, 0);
  return permissions_from(revision, static_cast<std::uint32_t>(api.FPDF_GetDocPermissions(doc)));
}

namespace {

std::optional<std::u32string> read_meta_text(const PdfiumApi& api, FPDF_DOCUMENT doc,
                                             const char* tag) {
  const unsigned long needed = api.FPDF_GetMetaText(doc, tag, nullptr, 0);
  if (needed <= 2) return std::nullopt;
  std::vector<std::uint8_t> buffer(needed);
  if (api.FPDF_GetMetaText(doc, tag, buffer.data(), needed) != needed) return std::nullopt;
  std::size_t bytes = needed - 2;  // without the terminating NUL
  // Unpaired surrogates become U+FFFD rather than losing the whole entry.
  std::u32string out;
  for (std::size_t i = 0; i + 1 < bytes; i += 2) {
    const char32_t u = buffer[i] | (buffer[i + 1] << 8);
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes) {
      const char32_t low = buffer[i + 2] | (buffer[i + 3] << 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out.push_back(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    out.push_back(u >= 0xD800 && u <= 0xDFFF ? U'\uFFFD' : u);
  }
  return out;
}

std::optional<std::string> metadata_text(const PdfiumApi& api, FPDF_DOCUMENT doc,
                                         const char* tag) {
  auto raw = read_meta_text(api, doc, tag);
  std::optional<std::string> text;
  if (raw) text = utf::encode_utf8(*raw);
  std::string cleaned = clean_display_text(text);
  if (cleaned == "(untitled)") return std::nullopt;
  return cleaned;
}

std::string file_name_of(const std::string& path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const std::size_t slash = p.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  const std::string_view name =
      (last.empty() || last == "." || last == "..") ? std::string_view(path) : last;
  return utf::encode_utf8(utf::decode_utf8_lossy(name));
}

}  // namespace

Result<DocInfo> serve_open(EngineState& state, const std::string& path,
                           const std::optional<std::string>& password) {
  if (!state.library) return std::unexpected(state.library.error());
  const PdfiumApi& api = *state.library;
  if (auto ok = check_open_password(password); !ok) return std::unexpected(ok.error());

  std::uint64_t file_size = 0;
  auto reader = open_input_file(path, &file_size, ErrorTexts::viewer);
  if (!reader) return std::unexpected(reader.error());
  if (file_size == 0) return fail(ErrorCode::not_pdf_or_damaged, "empty file");
  const off_t end = ::lseek((*reader)->fd(), 0, SEEK_END);
  const std::uint64_t length = end < 0 ? 0 : static_cast<std::uint64_t>(end);
  if (length > std::numeric_limits<FileLength>::max())
    return fail(ErrorCode::too_large, "file too large for this operation");
  (*reader)->access.m_FileLen = static_cast<FileLength>(length);
  (*reader)->length = length;

  auto doc = std::make_unique<OpenDocument>();
  doc->api = &api;
  doc->opened_file = (*reader)->file->opened_as();
  doc->reader = std::move(*reader);
  doc->pdf = api.FPDF_LoadCustomDocument(&doc->reader->access,
                                         password ? password->c_str() : "");
  if (!doc->pdf || api.FPDF_GetPageCount(doc->pdf) <= 0) {
    const CommandError failure = doc->pdf ? CommandError{ErrorCode::not_pdf_or_damaged, "document has no pages"}
                                          : load_failure(api, false);
    auto copy = recovered_copy(api, *doc->reader, failure);
    if (!copy) return std::unexpected(failure);
    if (doc->pdf) api.FPDF_CloseDocument(doc->pdf);
    doc->pdf = copy->doc;
    doc->recovered = std::move(copy->bytes);
  }

  doc->form_info = std::make_unique<FPDF_FORMFILLINFO>();
  std::memset(doc->form_info.get(), 0, sizeof(FPDF_FORMFILLINFO));
  doc->form_info->version = 1;
  doc->form = api.FPDFDOC_InitFormFillEnvironment(doc->pdf, doc->form_info.get());
  if (doc->form && api.FPDF_GetFormType(doc->pdf) == FORMTYPE_NONE) {
    api.FPDFDOC_ExitFormFillEnvironment(doc->form);
    doc->form = nullptr;
  }

  // The permissions are the open document's: loading the file a second time
  // for them (with the same password) read an encrypted file's structure
  // and derived its key twice, and held two documents at the open's peak.
  doc->permissions = api.FPDF_GetSecurityHandlerRevision(doc->pdf) == -1 ? DocPermissions{true, true, true, true}
                                                                         : doc_permissions(api, doc->pdf);

  const int count = api.FPDF_GetPageCount(doc->pdf);
  if (count <= 0) return fail(ErrorCode::not_pdf_or_damaged, "document has no pages");
  doc->shown_as_read = api.FPDF_IsShownAsRead(doc->pdf) != 0;
  doc->page_count = static_cast<std::uint32_t>(count);

  doc->page_sizes.reserve(doc->page_count);
  std::pair<float, float> last{612.0f, 792.0f};
  for (int i = 0; i < count; ++i) {
    FS_SIZEF size{};
    if (api.FPDF_GetPageSizeByIndexF(doc->pdf, i, &size) && std::isfinite(size.width) &&
        std::isfinite(size.height) && size.width > 0 && size.height > 0)
      last = {size.width, size.height};
    doc->page_sizes.push_back(last);
  }

  DocInfo info;
  if (auto title = read_meta_text(api, doc->pdf, "Title")) {
    const std::u32string_view trimmed = utf::trim_white(*title);
    if (!trimmed.empty()) info.title = utf::encode_utf8(trimmed);
  }
  info.file_name = file_name_of(path);
  info.file_size = file_size;
  info.permissions = doc->permissions;
  const int signatures = api.FPDF_GetSignatureCount(doc->pdf);
  info.signatures = static_cast<std::uint32_t>(std::clamp(signatures, 0, 65535));
  info.page_count = doc->page_count;
  info.page_sizes = doc->page_sizes;
  doc->context = take_request_context();
  if (state.shared) state.shared->shown_files.add(doc->reader->file, path);
  std::lock_guard guard(state.documents_lock);
  info.doc_id = state.next_doc_id++;
  state.documents.emplace(info.doc_id, std::move(doc));
  return info;
}

Result<DocProperties> serve_properties(EngineState& state, std::uint32_t id) {
  auto entry = document_entry(state, id);
  if (!entry) return std::unexpected(entry.error());
  OpenDocument& doc = **entry;
  const PdfiumApi& api = *doc.api;
  DocProperties p;
  int version = 0;
  if (api.FPDF_GetFileVersion(doc.pdf, &version))
    p.version = std::to_string(version / 10) + "." + std::to_string(version % 10);
  p.is_protected = api.FPDF_GetSecurityHandlerRevision(doc.pdf) != -1;
  p.title = metadata_text(api, doc.pdf, "Title");
  p.author = metadata_text(api, doc.pdf, "Author");
  p.subject = metadata_text(api, doc.pdf, "Subject");
  p.keywords = metadata_text(api, doc.pdf, "Keywords");
  p.creator = metadata_text(api, doc.pdf, "Creator");
  p.producer = metadata_text(api, doc.pdf, "Producer");
  p.created = metadata_text(api, doc.pdf, "CreationDate");
  p.modified = metadata_text(api, doc.pdf, "ModDate");
  p.page_count = doc.page_count;
  return p;
}

Result<DocPermissions> serve_permissions(EngineState& state, std::uint32_t id) {
  auto entry = document_entry(state, id);
  if (!entry) return std::unexpected(entry.error());
  return (*entry)->permissions;
}

void serve_close(EngineState& state, std::uint32_t doc) {
  std::unique_ptr<OpenDocument> closing;
  {
    std::lock_guard guard(state.documents_lock);
    auto found = state.documents.find(doc);
    if (found != state.documents.end()) {
      closing = std::move(found->second);
      state.documents.erase(found);
    }
  }
  // Closed outside the table's lock: no other worker holds this document.
  closing.reset();
  std::lock_guard guard(state.cache_lock);
  state.cache.purge_document(doc);
}

}  // namespace vl
