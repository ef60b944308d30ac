// The Assemble request: the first source's document is loaded, the other
// sources' pages are imported into it, unwanted pages deleted, the rest moved
// into the requested order and turned, and the result saved into memory,
// cleaned and protected as the job asks in that one save, which goes into
// the job's temporary file as it is made (into memory when it has none). The
// CountHidden request builds the same pages under the same checks and counts
// what that save's cleaning would remove, saving nothing. No open document
// is touched, and nothing is put in place: the caller commits the file.
#include "core/engine/assemble.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "core/base/atomic_write.hpp"
#include "core/base/random.hpp"
#include "core/base/password.hpp"
#include "core/base/paths.hpp"
#include "core/base/text.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/engine_state.hpp"

namespace vl {

namespace {

using Bytes = std::vector<std::uint8_t>;
using Mode = Security::Mode;

std::uint64_t pair_key(std::uint32_t source, std::uint32_t page) {
  return (std::uint64_t{source} << 32) | page;
}

bool has_security_handler(const PdfiumApi& api, FPDF_DOCUMENT doc) {
  return api.FPDF_GetSecurityHandlerRevision(doc) >= 0;
}

std::uint32_t page_count_of(const PdfiumApi& api, FPDF_DOCUMENT doc) {
  const int count = api.FPDF_GetPageCount(doc);
  return count < 0 ? 0 : static_cast<std::uint32_t>(count);
}

// Where a save goes: into memory, or into the job's temporary file in
// pieces of 1 MiB (the library hands over a few bytes per object; a system
// call for each made a million-object save slow). A save whose request
// stopped fails at its next piece, so a cancel ends a long write at once.
struct SaveOut {
  FPDF_FILEWRITE write{};
  Bytes* bytes = nullptr;
  AtomicFile* file = nullptr;
  Bytes pending;
  const StopCheck* stopped = nullptr;
  std::optional<CommandError> error;  // the first failure, kept for the reply

  static constexpr std::size_t piece = std::size_t{1} << 20;

  bool flush() {
    if (pending.empty()) return true;
    auto ok = file->write(pending);
    pending.clear();
    if (!ok) error = ok.error();
    return ok.has_value();
  }
};

int append_block(FPDF_FILEWRITE* self, const void* data, unsigned long size) {
  auto* out = reinterpret_cast<SaveOut*>(self);
  if (out->error) return 0;
  if (out->stopped && *out->stopped && (*out->stopped)()) {
    out->error = cancelled_error();
    return 0;
  }
  const auto* from = static_cast<const std::uint8_t*>(data);
  try {
    Bytes& into = out->file ? out->pending : *out->bytes;
    if (size > 0) into.insert(into.end(), from, from + size);
  } catch (...) {
    out->error = CommandError{ErrorCode::internal, "out of memory"};
    return 0;  // out of memory: the save fails rather than the engine
  }
  if (out->file && out->pending.size() >= SaveOut::piece && !out->flush()) return 0;
  return 1;
}

Result<void> import_pages(const PdfiumApi& api, FPDF_DOCUMENT into, FPDF_DOCUMENT from,
                          const std::vector<int>& pages, int at) {
  if (pages.empty()) return {};
  if (!api.FPDF_ImportPagesByIndex(into, from, pages.data(), static_cast<unsigned long>(pages.size()), at))
    return fail(ErrorCode::page_damaged, "pages could not be copied");
  return {};
}

Result<void> move_pages(const PdfiumApi& api, FPDF_DOCUMENT doc, const std::vector<int>& order) {
  if (order.empty()) return {};
  if (!api.FPDF_MovePages(doc, order.data(), static_cast<unsigned long>(order.size()), 0))
    return fail(ErrorCode::internal, "pages could not be moved");
  return {};
}

// Whether the page turned; a turn of 0 leaves it alone.
bool rotate_page(const PdfiumApi& api, FPDF_DOCUMENT doc, std::uint32_t index, int turn) {
  if (turn == 0) return true;
  FPDF_PAGE page = api.FPDF_LoadPage(doc, static_cast<int>(index));
  if (!page) return false;
  const int rotation = std::clamp(api.FPDFPage_GetRotation(page), 0, 3);
  api.FPDFPage_SetRotation(page, (turn + rotation) & 3);
  api.FPDF_ClosePage(page);
  return true;
}

// Turns the pages the job takes from `source` in that source's own document,
// before they are copied: loading them in the assembled document would make
// the library copy every imported page into what it shows first. A page
// that does not load is answered once the pages stand in their output
// order, where a turn of the assembled document would have failed, by its
// output position: `failed` keeps the first.
void turn_pages_of(const PdfiumApi& api, FPDF_DOCUMENT doc, const AssembleJob& job, std::uint32_t source,
                   std::optional<std::uint32_t>& failed) {
  for (std::uint32_t k = 0; k < job.pages.size(); ++k) {
    const AssemblePage& entry = job.pages[k];
    if (entry.source == source && !rotate_page(api, doc, entry.page, entry.turn & 3) && (!failed || k < *failed))
      failed = k;
  }
}

// An owner password made here, used once and forgotten: the copy opens
// without a password and keeps the source's restrictions under it.
Result<std::string> one_time_owner_password() {
  auto random = random_bytes(24);
  if (!random) return std::unexpected(random.error());
  return hex_lower(*random);
}

// Into memory, the library hands the file over in pieces: growing the
// buffer piece by piece would copy what came before into fresh pages each
// time. Room never written costs no page. Into a file, nothing is held but
// the piece being gathered.
template <typename Save>
Result<Bytes> save_through(AtomicFile* file, std::size_t expected, const StopCheck& stopped, Save&& save) {
  Bytes bytes;
  SaveOut out;
  out.write.version = 1;
  out.write.WriteBlock = append_block;
  out.stopped = &stopped;
  if (file) {
    out.file = file;
    out.pending.reserve(SaveOut::piece + (SaveOut::piece >> 2));
  } else {
    out.bytes = &bytes;
    try {
      bytes.reserve(expected);
    } catch (...) {
    }
  }
  const bool saved = save(&out.write) && (!file || out.flush());
  if (!saved) {
    if (out.error) return std::unexpected(*out.error);
    if (stopped && stopped()) return std::unexpected(cancelled_error());
    return fail(ErrorCode::internal, "PDFium could not save the document");
  }
  if (!file && bytes.empty()) return fail(ErrorCode::internal, "PDFium could not save the document");
  return bytes;
}

}  // namespace

std::uint32_t source_permission_word(const PdfiumApi& api, FPDF_DOCUMENT doc) {
  if (!has_security_handler(api, doc)) return 3900;
  return static_cast<std::uint32_t>(api.FPDF_GetDocUserPermissions(doc));
}

namespace {

// A save the library refused, naming what it cannot write (an object a
// kept page draws that does not read), answered as that: "page_damaged"
// with the pages that draw it, which are pages of the output since the
// document's pages stand in the output's order when it is saved; any other
// failure as it stands.
CommandError save_failure(const PdfiumApi& api, FPDF_DOCUMENT doc, CommandError error) {
  if (error.code != ErrorCode::internal) return error;
  int page = -1;
  const unsigned long n = api.FPDF_GetSaveRefusal(doc, nullptr, 0, nullptr);
  if (n <= 1 || n > 4096) return error;
  std::string text(n, '\0');
  if (api.FPDF_GetSaveRefusal(doc, text.data(), n, &page) != n) return error;
  text.resize(n - 1);
  if (page < 0) return {ErrorCode::not_pdf_or_damaged, "pdf save: " + text};
  CommandError refusal{ErrorCode::page_damaged, "pdf save: " + text};
  refusal.page = static_cast<std::uint32_t>(page);
  unsigned long named = 0;
  FPDF_BOOL others_save = 0;
  std::vector<int> runs(2 * kNamedPageRuns);
  const unsigned long count = api.FPDF_GetSaveRefusalPages(doc, runs.data(), kNamedPageRuns, &named, &others_save);
  if (count == 0 || count > kNamedPageRuns) return refusal;
  std::vector<PageRun> pages;
  for (unsigned long i = 0; i < count; ++i) {
    if (runs[2 * i] < 0 || runs[2 * i + 1] < runs[2 * i]) return refusal;
    pages.push_back({static_cast<std::uint32_t>(runs[2 * i]), static_cast<std::uint32_t>(runs[2 * i + 1])});
  }
  refusal.pages = std::move(pages);
  refusal.pages_named = static_cast<std::uint32_t>(named);
  refusal.others_save = others_save != 0;
  return refusal;
}

}  // namespace

Result<Bytes> pdfium_save_copy(const PdfiumApi& api, FPDF_DOCUMENT doc, std::uint32_t flags,
                               std::size_t expected) {
  auto saved = save_through(nullptr, expected, StopCheck{},
                            [&](FPDF_FILEWRITE* write) { return api.FPDF_SaveAsCopy(doc, write, flags); });
  if (!saved) return std::unexpected(save_failure(api, doc, saved.error()));
  return saved;
}

namespace {

// A job's pages built in the first source's document, not yet saved. The
// other sources stay open until the copy is saved: the library copies their
// pages into what it would show only when something shows it, and a save
// never does. Declared before the first source, so that this one closes
// first.
struct Prepared {
  std::vector<LoadedFile> imported;
  LoadedFile base;
  DocPermissions base_rights;
  bool base_protected = false;
};

// Checks the job against the sources' rights and builds its pages: every
// refusal of the Assemble request is made here.
// Built into `out`, which the caller keeps until it has answered: closing
// the documents of a million objects takes about a second, which a cancel
// need not wait for.
Result<void> prepare_assembly(const PdfiumApi& api, const AssembleJob& job, const StopCheck& stopped,
                              std::optional<Prepared>& out) {
  if (job.sources.empty() || job.sources.size() > assemble_max_sources)
    return fail(ErrorCode::invalid_request, "between 1 and 64 source files");
  if (job.pages.empty() || job.pages.size() > assemble_max_pages)
    return fail(ErrorCode::invalid_request, "no pages, or too many");
  const Mode mode = job.security.mode;
  if (mode == Mode::set)
    if (auto ok = check_password(job.security.password); !ok) return std::unexpected(ok.error());
  {
    std::unordered_set<std::uint64_t> seen;
    seen.reserve(job.pages.size());
    for (const AssemblePage& entry : job.pages) {
      if (entry.source >= job.sources.size())
        return fail(ErrorCode::invalid_request, "page from an unknown source");
      if (!seen.insert(pair_key(entry.source, entry.page)).second)
        return fail(ErrorCode::invalid_request, "the same page twice");
    }
  }

  auto loaded_base = pdfium_load_file(api, job.sources[0].path, job.sources[0].password, stopped);
  if (!loaded_base) return std::unexpected(loaded_base.error());
  Prepared& prepared = out.emplace(std::vector<LoadedFile>{}, std::move(*loaded_base), DocPermissions{}, false);
  std::vector<LoadedFile>& imported = prepared.imported;
  imported.reserve(job.sources.size());
  FPDF_DOCUMENT doc = prepared.base.doc;
  const std::uint32_t base_count = page_count_of(api, doc);
  const DocPermissions base_rights = prepared.base_rights = doc_permissions(api, doc);
  const bool base_protected = prepared.base_protected = has_security_handler(api, doc);

  bool whole_base = job.pages.size() == base_count;
  for (std::size_t i = 0; whole_base && i < job.pages.size(); ++i) {
    const AssemblePage& entry = job.pages[i];
    whole_base = entry.source == 0 && entry.page == i && (entry.turn & 3) == 0;
  }
  if (!whole_base && !base_rights.organize)
    return fail(ErrorCode::not_allowed, "the document does not allow changing its pages");

  const bool cleaning = job.clean.any();
  if (mode == Mode::remove_open_password && cleaning)
    return fail(ErrorCode::invalid_request,
                "removing the password to open cannot be combined with cleaning");
  const bool changes_protection = mode != Mode::keep || cleaning;
  if (base_protected && changes_protection && !base_rights.full && mode != Mode::remove_open_password)
    return fail(ErrorCode::not_allowed, "the owner password is needed to change this document's protection");
  if (mode == Mode::keep && base_protected && cleaning)
    return fail(ErrorCode::invalid_request, "choose Remove or Set when cleaning a protected file");

  std::unordered_map<std::uint64_t, std::uint32_t> slots;
  slots.reserve(base_count + job.pages.size());
  for (std::uint32_t i = 0; i < base_count; ++i) slots.emplace(pair_key(0, i), i);
  std::map<std::uint32_t, std::vector<std::uint32_t>> by_source;
  for (const AssemblePage& entry : job.pages) {
    if (entry.source == 0) {
      if (entry.page >= base_count) return std::unexpected(page_out_of_range(entry.page, base_count));
    } else {
      by_source[entry.source].push_back(entry.page);
    }
  }
  std::optional<std::uint32_t> failed_turn;
  turn_pages_of(api, doc, job, 0, failed_turn);

  for (const auto& [index, wanted] : by_source) {
    if (stopped && stopped()) return std::unexpected(cancelled_error());
    const AssembleSource& source = job.sources[index];
    auto loaded = pdfium_load_file(api, source.path, source.password, stopped);
    if (!loaded) return std::unexpected(loaded.error());
    const DocPermissions rights = doc_permissions(api, loaded->doc);
    if (!rights.copy || !rights.organize)
      return fail(ErrorCode::not_allowed, file_name_string(source.path) + " does not allow copying its pages");
    const std::uint32_t count = page_count_of(api, loaded->doc);
    for (std::uint32_t page : wanted)
      if (page >= count) return std::unexpected(page_out_of_range(page, count));
    turn_pages_of(api, loaded->doc, job, index, failed_turn);
    const std::uint32_t n = page_count_of(api, doc);
    std::vector<int> list(wanted.begin(), wanted.end());
    if (auto ok = import_pages(api, doc, loaded->doc, list, static_cast<int>(n)); !ok) {
      VL_TRY(check_read_whole(*loaded));
      return std::unexpected(ok.error());
    }
    VL_TRY(check_read_whole(*loaded));
    if (page_count_of(api, doc) != n + wanted.size())
      return fail(ErrorCode::internal, "pages were not all copied");
    for (std::size_t k = 0; k < wanted.size(); ++k)
      slots[pair_key(index, wanted[k])] = n + static_cast<std::uint32_t>(k);
    imported.push_back(std::move(*loaded));
  }

  if (!whole_base) {
    std::vector<std::uint32_t> kept;
    kept.reserve(job.pages.size());
    for (const AssemblePage& entry : job.pages) kept.push_back(slots.at(pair_key(entry.source, entry.page)));
    std::vector<std::uint32_t> sorted = kept;
    std::sort(sorted.begin(), sorted.end());
    const std::uint32_t total = page_count_of(api, doc);
    std::vector<bool> keep(total, false);
    for (std::uint32_t k : sorted)
      if (k < total) keep[k] = true;
    for (std::uint32_t i = total; i-- > 0;) {
      if (keep[i]) continue;
      // The first deletion reads the file into the library's model, which a
      // stop ends; the rest are asked between pages.
      if (stopped && stopped()) return std::unexpected(cancelled_error());
      api.FPDFPage_Delete(doc, static_cast<int>(i));
    }
    if (stopped && stopped()) return std::unexpected(cancelled_error());
    std::vector<int> order;
    order.reserve(kept.size());
    bool in_order = true;
    for (std::size_t k = 0; k < kept.size(); ++k) {
      const auto at = std::lower_bound(sorted.begin(), sorted.end(), kept[k]) - sorted.begin();
      order.push_back(static_cast<int>(at));
      in_order = in_order && at == static_cast<std::ptrdiff_t>(k);
    }
    if (page_count_of(api, doc) != job.pages.size())
      return fail(ErrorCode::internal, "unexpected page count after deleting");
    if (!in_order)
      if (auto ok = move_pages(api, doc, order); !ok) return std::unexpected(ok.error());
  }
  if (failed_turn) return fail(ErrorCode::page_damaged, "page " + std::to_string(*failed_turn) + " could not be loaded");
  return {};
}

// A job that failed while a source changed on disk answers that (as
// compression and signing do), not what the library made of the bytes it
// could no longer read: a save then failed as "internal".
template <class T>
Result<T> changed_sources_first(const std::optional<Prepared>& prepared, Result<T> result) {
  if (result || result.error().code == ErrorCode::cancelled || !prepared) return result;
  VL_TRY(check_read_whole(prepared->base));
  for (const LoadedFile& file : prepared->imported) VL_TRY(check_read_whole(file));
  return result;
}

Result<Bytes> assemble_and_save(const PdfiumApi& api, const AssembleJob& job, const StopCheck& stopped,
                                std::optional<Prepared>& held) {
  VL_TRY(prepare_assembly(api, job, stopped, held));
  Prepared* prepared = &*held;
  if (stopped && stopped()) return std::unexpected(cancelled_error());
  const LoadedFile& base = prepared->base;
  const FPDF_DOCUMENT doc = base.doc;
  const Mode mode = job.security.mode;
  const bool cleaning = job.clean.any();
  const DocPermissions& base_rights = prepared->base_rights;
  const bool base_protected = prepared->base_protected;

  const std::uint32_t user_bits = source_permission_word(api, doc) & all_permission_bits;
  // Flag 2 writes the copy under the source's own handler, key and /ID.
  const bool keep_encryption = mode == Mode::keep && base_protected;
  // What is written comes from the sources: their sizes, and a little for
  // the new page tree and numbers, bound what a merge writes into memory (at
  // most 1 GiB is set aside; a larger file grows its buffer).
  std::uint64_t expected = base.reader ? base.reader->length : 0;
  for (const LoadedFile& file : prepared->imported)
    if (file.reader) expected += file.reader->length;
  expected = std::min<std::uint64_t>(expected + expected / 16 + (1u << 16), std::uint64_t{1} << 30);
  // Cleaning and new protection are made in the same save: the copy is
  // written once (cleaning or protecting the saved bytes wrote the file,
  // read it and wrote it again).
  const bool reprotect = mode == Mode::remove_open_password && base_protected && !base_rights.full;
  Result<Bytes> saved;
  if (cleaning || mode == Mode::set || reprotect) {
    FPDF_SAVE_FINISH finish{};
    finish.version = 1;
    finish.clean_metadata = job.clean.metadata;
    finish.clean_scripts = job.clean.scripts;
    finish.clean_attachments = job.clean.attachments;
    std::string owner;
    if (mode == Mode::set) {
      // Opens with the new password, which also gives every right.
      finish.user_password = job.security.password.c_str();
      finish.owner_password = job.security.password.c_str();
      finish.permissions = all_permission_bits;
    } else if (reprotect) {
      auto made = one_time_owner_password();
      if (!made) return std::unexpected(made.error());
      owner = std::move(*made);
      finish.user_password = "";
      finish.owner_password = owner.c_str();
      finish.permissions = user_bits;
    }
    saved = save_through(job.output.get(), static_cast<std::size_t>(expected), stopped,
                         [&](FPDF_FILEWRITE* write) { return api.FPDF_SaveAsCopyFinished(doc, write, &finish); });
  } else {
    const std::uint32_t flags = keep_encryption ? 2 : 3;
    saved = save_through(job.output.get(), static_cast<std::size_t>(expected), stopped,
                         [&](FPDF_FILEWRITE* write) { return api.FPDF_SaveAsCopy(doc, write, flags); });
  }
  if (!saved) return std::unexpected(save_failure(api, doc, saved.error()));
  VL_TRY(check_read_whole(base));
  return std::move(*saved);
}

}  // namespace

Result<Bytes> serve_assemble(EngineState& state, const AssembleJob& job, const StopCheck& stopped,
                             std::shared_ptr<void>* close_later) {
  if (!state.library) return std::unexpected(state.library.error());
  auto held = std::make_shared<std::optional<Prepared>>();
  if (close_later) *close_later = held;
  return changed_sources_first(*held, assemble_and_save(*state.library, job, stopped, *held));
}

Result<pdf::HiddenCounts> serve_count_hidden(EngineState& state, const AssembleJob& job, const StopCheck& stopped,
                                             std::shared_ptr<void>* close_later) {
  if (!state.library) return std::unexpected(state.library.error());
  const PdfiumApi& api = *state.library;
  // Refused as the copy it counts would be.
  auto held = std::make_shared<std::optional<Prepared>>();
  if (close_later) *close_later = held;
  VL_TRY(prepare_assembly(api, job, stopped, *held));
  Prepared* prepared = &**held;
  if (stopped && stopped()) return std::unexpected(cancelled_error());
  FPDF_HIDDEN_COUNTS counts{};
  counts.version = 1;
  if (!api.FPDF_CountHiddenContent(prepared->base.doc, &counts)) {
    if (stopped && stopped()) return std::unexpected(cancelled_error());
    VL_TRY(check_read_whole(prepared->base));
    return fail(ErrorCode::internal, "the document's hidden content could not be counted");
  }
  VL_TRY(check_read_whole(prepared->base));
  pdf::HiddenCounts out;
  out.info_entries = counts.info_entries;
  out.xmp_streams = counts.xmp_streams;
  out.private_data = counts.private_data;
  out.scripts = counts.scripts;
  out.auto_actions = counts.auto_actions;
  out.attachments = counts.attachments;
  return out;
}

ReplyReceiver<Bytes> request_assemble(EngineShared& shared, AssembleJob job) {
  auto [sender, receiver] = make_reply_slot<Bytes>();
  push_request(shared, 0,
               request::Assemble{std::make_unique<AssembleJob>(std::move(job)), std::move(sender)});
  return std::move(receiver);
}

ReplyReceiver<pdf::HiddenCounts> request_count_hidden(EngineShared& shared, AssembleJob job) {
  auto [sender, receiver] = make_reply_slot<pdf::HiddenCounts>();
  push_request(shared, 0,
               request::CountHidden{std::make_unique<AssembleJob>(std::move(job)), std::move(sender)});
  return std::move(receiver);
}

}  // namespace vl
