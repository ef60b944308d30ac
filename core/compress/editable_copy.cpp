// The editable copy: a plain copy of the document's file from the engine
// (written by the object model), parsed, and written back in the compact
// layout after the job's changes.
#include <sys/stat.h>

#include <cerrno>

#include "core/compress/compress.hpp"
#include "core/files/files.hpp"

namespace vl::compress {

namespace {

std::size_t count_pages(const pdf::ObjectStore& document) { return document.page_list().size(); }

}  // namespace

Result<EditableCopy> load_editable_copy(EngineShared& engine, const std::string& path,
                                        const std::optional<std::string>& password, const TaskProgress& progress) {
  struct stat info{};
  if (path.find('\0') != std::string::npos)
    return fail(ErrorCode::file_unreadable, "metadata: the path contains a NUL character");
  if (::stat(path.c_str(), &info) != 0) return fail(ErrorCode::file_unreadable, io_error_text(errno));
  const auto file_size = static_cast<std::uint64_t>(info.st_size);
  if (file_size > largest_input_file) return fail(ErrorCode::too_large, "file larger than 1 GB");
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  // Read from the file itself when it can be; the engine's copy otherwise.
  if (auto direct = VL_TRY(read_file_copy(path, &progress.cancelled))) {
    direct->folder = folder;
    return std::move(*direct);
  }

  VL_TRY(check_cancelled(progress));
  auto call = EngineCall<PlainCopyResult>::send(
      engine, 0, [&](auto sender) { return request::PlainCopy{path, password, std::move(sender)}; });
  Result<PlainCopyResult> reply = call.wait(engine, progress);
  if (!reply) return std::unexpected(reply.error());

  // The engine's plain copy is written by the object model: it reads as
  // the file holds it.
  EditableCopy copy;
  pdf::ParseOptions options;
  options.stopped = [&progress] { return progress.cancelled.load(std::memory_order_relaxed); };
  auto parsed = pdf::parse_document(reply->bytes, options);
  if (!parsed && parsed.error().code == ErrorCode::cancelled) return std::unexpected(parsed.error());
  if (!parsed) return fail(ErrorCode::not_pdf_or_damaged, "pdf: " + parsed.error().detail);
  copy.document = std::move(*parsed);
  std::vector<std::uint8_t>().swap(reply->bytes);
  if (copy.document.trailer.has("Encrypt")) return fail(ErrorCode::internal, "expected an unencrypted copy");
  if (count_pages(copy.document) != reply->page_count)
    return fail(ErrorCode::internal, "the copy's pages do not match");
  copy.file_size = file_size;
  copy.folder = folder;
  copy.page_count = reply->page_count;
  copy.is_protected = reply->is_protected;
  return copy;
}

bool is_signed_document(const pdf::ObjectStore& document) {
  for (const auto& [ref, value] : document.objects) {
    const pdf::PdfDict* dict = value.as_dict();
    if (!dict) continue;
    if (dict->has("ByteRange") && dict->has("Contents") && dict->has("Filter")) return true;
  }
  return false;
}

bool version_below(const std::string& version, const std::string& floor) {
  // Byte by byte; a proper prefix is the lower.
  return std::lexicographical_compare(version.begin(), version.end(), floor.begin(), floor.end(),
                                      [](char x, char y) {
                                        return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
                                      });
}

Result<SavedCopy> save_editable_copy(EngineShared& engine, EditableCopy copy,
                                     const std::optional<std::string>& password, const TaskProgress& progress) {
  const bool encrypted = copy.is_protected && password && !password->empty();
  // Bodies left in the file are read as the writer reaches them, one at a
  // time, straight into the new file's bytes: read back into the store
  // first, 10 scanned pages (84 MB of raw grey) were held twice at the save.
  std::shared_ptr<const FileBodies> bodies = std::move(copy.bodies);
  if (bodies && encrypted) {
    VL_TRY(bodies->fill(copy.document));
    bodies.reset();
  }
  if (encrypted) {
    auto ok = pdf::encrypt_document(copy.document, *password, *password, full_permission_word);
    if (!ok) return std::unexpected(ok.error());
  }
  if (version_below(copy.document.version, "1.5")) copy.document.version = "1.5";
  copy.document.xref_form = pdf::XrefForm::stream;
  // The compact layout makes object streams of its own: the input's that
  // are left (an earlier revision's, holding the objects a later save
  // replaced) are not carried over. Compression has pruned them already.
  if (!encrypted) copy.document.drop_input_object_streams();
  // Written into a file of no name as it is made, in pieces of 1 MiB (the
  // writer hands over a few bytes per object), through a sink that ends the
  // write at its next piece once the job is cancelled (a million objects
  // took seconds to write). Gathered in memory, a 200 MiB image was held
  // whole until the file was saved.
  auto made = UnnamedFile::create(copy.folder);
  if (!made) return std::unexpected(made.error());
  auto file = std::make_shared<UnnamedFile>(std::move(*made));
  constexpr std::size_t piece = std::size_t{1} << 20;
  struct FileSink : pdf::ByteSink {
    std::size_t piece = 0;
    UnnamedFile* file = nullptr;
    pdf::Bytes pending;
    const std::atomic<bool>* cancel = nullptr;
    Result<void> write(pdf::ByteView b) override {
      if (cancel->load(std::memory_order_relaxed)) return std::unexpected(cancelled_error());
      pending.insert(pending.end(), b.begin(), b.end());
      return pending.size() >= piece ? flush() : Result<void>{};
    }
    Result<void> flush() {
      auto ok = file->write(pending);
      pending.clear();
      return ok;
    }
  } sink;
  sink.piece = piece;
  sink.file = file.get();
  sink.cancel = &progress.cancelled;
  sink.pending.reserve(piece + (piece >> 2));
  // The compact layout keeps its object streams and cross-reference stream
  // as plain bytes, with no filter.
  Result<void> written =
      pdf::write_document_to(copy.document, sink, bodies.get(), pdf::StructureStreams::plain);
  if (written) written = sink.flush();
  if (!written) {
    if (written.error().code == ErrorCode::cancelled) return std::unexpected(written.error());
    // A body that no longer reads as the file was opened is the file's change.
    if (written.error().code == ErrorCode::file_unreadable) return std::unexpected(written.error());
    if (written.error().code == ErrorCode::write_failed) return std::unexpected(written.error());
    return std::unexpected(pdf::save_error_text(written.error()));
  }
  sink.pending = {};
  bodies.reset();
  const std::uint32_t expected_pages = copy.page_count;
  copy = EditableCopy{};  // the parsed copy is no longer needed while the engine checks

  VL_TRY(check_cancelled(progress));
  PreparedFile shared = std::move(file);
  auto call = EngineCall<std::uint32_t>::send(engine, 0, [&](auto sender) {
    return request::VerifyFile{shared, encrypted ? password : std::nullopt, std::move(sender)};
  });
  Result<std::uint32_t> pages = call.wait(engine, progress);
  if (!pages) return std::unexpected(pages.error());
  if (*pages != expected_pages)
    return fail(ErrorCode::internal, "the new file has " + std::to_string(*pages) + " pages, not " +
                                         std::to_string(expected_pages));
  return SavedCopy{std::move(shared), encrypted};
}

}  // namespace vl::compress
