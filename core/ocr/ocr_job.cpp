// The recognition job: scanned pages found on the open document, rendered
// one ahead of the page being recognised, and their words written into an
// editable copy of the same file.
#include <cerrno>

#include "core/compress/compress.hpp"
#include "core/ocr/ocr.hpp"

namespace vl::ocr {

namespace {

using compress::EngineCall;

// The document's file as the engine last found it, the same file as opened
// (a touch that changed no byte it read moves the times on), or as opened
// when it has changed. Asked behind whatever the document's worker is
// serving, so a cancel ends the wait.
Result<FileIdentity> engine_file(EngineShared& engine, std::uint32_t doc, const TaskProgress& progress) {
  return EngineCall<FileIdentity>::send(engine, 0, [&](auto sender) {
           return request::DocumentFile{doc, std::move(sender)};
         }).wait(engine, progress);
}

// The open document must be the very file at `path`, unchanged since it was
// opened; otherwise pages would be recognised in one file and written into
// another. Checked before the copy is made, after the page check, after
// each page image and before the output is kept: the page check passes
// over a page it cannot read and a page image of a file cut short comes out
// blank, so a file that changed while the job ran (cut short, or rewritten
// in place at the same size) must not pass for one whose pages had no text.
// Whether it changed is the engine's reader's to say (core/files' rule); the
// file at the path must then stand as the engine found it.
class SameFile {
 public:
  static Result<SameFile> of_document(EngineShared& engine, std::uint32_t doc, const std::string& path,
                                      const TaskProgress& progress) {
    const FileIdentity opened = VL_TRY(engine_file(engine, doc, progress));
    auto now = stamp_at_path(path);
    if (!now) return fail(ErrorCode::file_unreadable, io_error_text(errno));
    if (!now->same_file(opened)) return fail(ErrorCode::invalid_request, "the document is not open from this file");
    SameFile same(engine, doc, path, progress);
    VL_TRY(same.check());
    return same;
  }

  Result<void> check() const {
    auto engine_found = engine_file(*engine_, doc_, *progress_);
    if (!engine_found) return std::unexpected(engine_found.error());
    auto now = stamp_at_path(path_);
    if (!now || *now != *engine_found) return fail(ErrorCode::file_unreadable, file_changed_text);
    return {};
  }
  // An engine's failure on the way (a page it could not read) told as the
  // changed file it came from, when it did.
  CommandError or_changed(CommandError error) const {
    if (error.code == ErrorCode::cancelled || error.code == ErrorCode::document_not_open) return error;
    if (auto same = check(); !same) return same.error();
    return error;
  }

 private:
  SameFile(EngineShared& engine, std::uint32_t doc, std::string path, const TaskProgress& progress)
      : engine_(&engine), doc_(doc), path_(std::move(path)), progress_(&progress) {}
  EngineShared* engine_;
  std::uint32_t doc_;
  std::string path_;
  const TaskProgress* progress_;
};

}  // namespace

Json to_json(const OcrResult& r) {
  Json out = Json::object();
  out["pages"] = r.pages;
  out["scanned_pages"] = r.scanned_pages;
  out["pages_with_new_text"] = r.pages_with_new_text;
  out["words"] = r.words;
  out["signed"] = r.is_signed;
  out["protected"] = r.is_protected;
  return out;
}

Result<OcrResult> ocr_job(EngineShared& engine, const std::shared_ptr<TaskRegistry>& tasks, PreparedSlot& prepared,
                          const OcrJobInput& input, const Recognizer& recognize,
                          const std::function<void()>& recognition_over) {
  auto guard = register_task(tasks, input.task);
  if (!guard) return std::unexpected(guard.error());
  TaskProgress& progress = guard->progress();
  progress.enter_stage(TaskStage::starting);

  auto same = SameFile::of_document(engine, input.doc, input.path, progress);
  if (!same) return std::unexpected(same.error());
  auto copy = compress::load_editable_copy(engine, input.path, input.password, progress);
  if (!copy) return std::unexpected(copy.error());
  VL_TRY(same->check());
  // A count that differs from the one the window knows is answered as the
  // window's sign of a changed file.
  if (copy->page_count != input.page_count)
    return fail(ErrorCode::invalid_request, "the file has changed since it was opened");

  OcrResult result;
  result.pages = input.page_count;
  result.is_signed = compress::is_signed_document(copy->document);

  progress.enter_stage(TaskStage::checking, input.page_count);
  std::vector<std::uint32_t> scanned;
  for (std::uint32_t first = 0; first < input.page_count;) {
    if (auto ok = check_cancelled(progress); !ok) return std::unexpected(ok.error());
    auto call = EngineCall<PageScan>::send(engine, 1, [&](auto sender) {
      return request::ScanPages{input.doc, first, input.page_count, std::move(sender)};
    });
    Result<PageScan> scan = call.wait(engine, progress);
    if (!scan) return std::unexpected(same->or_changed(scan.error()));
    if (scan->next <= first) return fail(ErrorCode::internal, "the page check made no progress");
    for (std::size_t i = 0; i < scan->flags.size(); ++i) {
      if (scan->flags[i]) scanned.push_back(first + static_cast<std::uint32_t>(i));
      progress.unit_done();
    }
    first = scan->next;
  }
  VL_TRY(same->check());
  result.scanned_pages = static_cast<std::uint32_t>(scanned.size());

  progress.enter_stage(TaskStage::recognizing, result.scanned_pages);
  std::vector<PageWords> pages;
  auto render = [&](std::uint32_t page) {
    return EngineCall<OcrPageImage>::send(engine, 2, [&](auto sender) {
      return request::RenderForOcr{input.doc, page, std::move(sender)};
    });
  };
  std::optional<EngineCall<OcrPageImage>> pending;
  // The page image asked for ahead is withdrawn on every way out.
  struct Withdraw {
    EngineShared& engine;
    std::optional<EngineCall<OcrPageImage>>& pending;
    ~Withdraw() {
      if (pending) pending->withdraw(engine);
    }
  } withdraw_pending{engine, pending};
  if (!scanned.empty()) pending = render(scanned.front());
  for (std::size_t i = 0; i < scanned.size(); ++i) {
    if (auto ok = check_cancelled(progress); !ok) return std::unexpected(ok.error());
    Result<OcrPageImage> image = pending->wait(engine, progress);
    pending.reset();
    if (!image) return std::unexpected(same->or_changed(image.error()));
    VL_TRY(same->check());
    // The engine renders the next page while this one is recognised.
    if (i + 1 < scanned.size()) pending = render(scanned[i + 1]);
    auto lines = recognize(*image, input.lang, progress);
    if (!lines) return std::unexpected(lines.error());
    std::vector<PlacedWord> words = place_words(*lines, *image);
    if (!words.empty()) pages.push_back(PageWords{scanned[i], std::move(words)});
    progress.unit_done();
  }
  if (recognition_over) recognition_over();
  if (auto ok = check_cancelled(progress); !ok) return std::unexpected(ok.error());
  VL_TRY(same->check());

  if (pages.empty()) {
    result.is_protected = input.password && !input.password->empty() && copy->is_protected;
    return result;
  }
  progress.enter_stage(TaskStage::saving);
  auto words = add_text_layer(copy->document, pages);
  if (!words) return std::unexpected(words.error());
  result.words = *words;
  result.pages_with_new_text = static_cast<std::uint32_t>(pages.size());
  pages.clear();
  auto saved = compress::save_editable_copy(engine, std::move(*copy), input.password, progress);
  if (!saved) return std::unexpected(saved.error());
  if (auto ok = check_cancelled(progress); !ok) return std::unexpected(ok.error());
  VL_TRY(same->check());
  result.is_protected = saved->encrypted;
  store_prepared(prepared, input.task, std::move(saved->file));
  guard->release();
  return result;
}

}  // namespace vl::ocr
