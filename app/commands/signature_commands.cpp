// check_signatures: every signature of an open document, checked against the
// certificate database's trust store and the revocation material the document
// carries (a check never goes online), the user's own signing IDs marked, and each box
// placed on the displayed page by the engine. The open-document check runs
// on the task under the paths lock; everything else on the blocking pool.
#include <unistd.h>

#include <algorithm>

#include "app/certstore/certstore.hpp"
#include "app/commands/commands.hpp"
#include "app/commands/engine_ask.hpp"
#include "app/commands/export_commands.hpp"
#include "app/commands/signature_commands.hpp"
#include "app/dispatch/args.hpp"
#include "app/state/app_state.hpp"
#include "core/engine/engine.hpp"
#include "core/files/files.hpp"
#include "core/files/sparse_file.hpp"
#include "core/revocation/revocation.hpp"
#include "core/runtime/task.hpp"

namespace vl {

namespace {

// The file at `path`, opened for the check, as a descriptor. With `shown`,
// the file an open document was read from: the file at the path must be
// that very file as the engine last found it, or the check would judge
// bytes the tab does not show.
Result<int> open_document(const std::string& path, const std::optional<FileIdentity>& shown) {
  auto opened = open_regular_file(path);
  if (!opened) {
    const OpenFailure& failure = opened.error();
    switch (failure.step) {
      case OpenFailure::Step::name: return fail(ErrorCode::file_unreadable, "open: the path contains a NUL character");
      case OpenFailure::Step::open: return fail(ErrorCode::file_unreadable, os_error_text("open", failure.error));
      case OpenFailure::Step::metadata:
        return fail(ErrorCode::file_unreadable, os_error_text("metadata", failure.error));
      case OpenFailure::Step::kind: return fail(ErrorCode::file_unreadable, "not a regular file");
    }
  }
  if (shown) {
    const std::optional<FileStamp> now = stamp_of_fd(opened->fd);
    if (!now || !now->same_file(*shown) || *now != *shown) {
      ::close(opened->fd);
      return fail(ErrorCode::file_unreadable, file_changed_text);
    }
  }
  return opened->fd;
}

ChainRevocation to_chain_revocation(RevocationStatus status) {
  switch (status) {
    case RevocationStatus::good: return ChainRevocation::good;
    case RevocationStatus::revoked: return ChainRevocation::revoked;
    case RevocationStatus::revoked_later: return ChainRevocation::revoked_later;
    case RevocationStatus::not_checked: break;
  }
  return ChainRevocation::not_checked;
}

std::vector<ChainRevocation> to_chain_revocations(const std::vector<RevocationStatus>& statuses) {
  std::vector<ChainRevocation> out;
  out.reserve(statuses.size());
  for (RevocationStatus s : statuses) out.push_back(to_chain_revocation(s));
  return out;
}

// The engine's view of one report's box; none for every failure.
std::optional<std::array<float, 4>> displayed_box(EngineShared* engine, std::uint32_t doc, std::uint32_t page,
                                                  const std::array<double, 4>& rect) {
  if (!engine) return std::nullopt;
  auto [sender, receiver] = make_reply_slot<std::optional<ViewRect>>();
  push_request(*engine, 0, EngineRequest(request::ViewRects{doc, page, rect, std::move(sender)}));
  Result<std::optional<ViewRect>> reply = receiver.wait();
  if (!reply || !*reply) return std::nullopt;
  return **reply;
}

// Whether the library shows the open document as the object model reads its
// file; a document closed meanwhile shows nothing, and its file is judged as
// it reads.
bool shown_as_read_by_library(EngineShared* engine, std::uint32_t doc) {
  if (!engine) return true;
  auto [sender, receiver] = make_reply_slot<bool>();
  push_request(*engine, 0, EngineRequest(request::ShownAsRead{doc, std::move(sender)}));
  Result<bool> reply = receiver.wait();
  return !reply || *reply;
}

// The engine's drawing of a signed revision, and of it with an update
// appended; none for every failure (no engine, a revision that does not
// open), which the check counts as a change.
DrawnAlike drawn_by_engine(std::shared_ptr<EngineShared> engine) {
  return [engine = std::move(engine)](std::shared_ptr<const Bytes> revision, Bytes update) -> std::optional<bool> {
    if (!engine) return std::nullopt;
    auto [sender, receiver] = make_reply_slot<bool>();
    push_request(*engine, 0, EngineRequest(request::DrawnAlike{std::move(revision), std::move(update), std::move(sender)}));
    Result<bool> reply = receiver.wait();
    if (!reply) return std::nullopt;
    return *reply;
  };
}

Task<Reply> check_signatures(CommandCall call) {
  ArgReader args(call);
  std::string path = args.string("path");
  std::uint32_t doc = args.u32("doc");
  if (args.failed()) co_return args.refusal();
  auto target = resolve_dest_locked(call.app(), exporting::OriginalDest{path}, "pdf");
  // The only refusal for an original: the path is no open document.
  if (!target) co_return CommandError{target.error().code, "only an open document can be checked"};
  // The file the document shown was read from. A document no longer open
  // shows nothing: its file is judged as it reads, and its boxes are not
  // placed.
  Result<FileIdentity> opened = co_await ask_engine<FileIdentity>(call.app(), 0, [&](ReplySender<FileIdentity> reply) {
    return EngineRequest(request::DocumentFile{doc, std::move(reply)});
  });
  std::optional<FileIdentity> shown;
  if (opened)
    shown = *opened;
  else if (opened.error().code != ErrorCode::document_not_open)
    co_return opened.error();
  std::string file = target->path.string();
  std::shared_ptr<EngineShared> engine = call.app().engine.engine;
  // The check stops once the tab that asked for it closes its document: no
  // one is left to read its answer. A document closed before the check
  // began is still checked (its boxes are not placed).
  std::optional<DocumentWatch> watch;
  if (shown && engine) watch.emplace(*engine, doc);
  const std::function<bool()> stopped = [&watch] { return watch && watch->gone(); };
  Result<std::vector<SignatureReport>> reports = co_await run_blocking(
      [&] { return check_signatures_work(file, engine, doc, shown, stopped); });
  if (!reports) co_return reports.error();
  co_return signature_reports_json(*reports);
}

}  // namespace

Result<std::vector<SignatureReport>> check_signatures_work(const std::string& path,
                                                           std::shared_ptr<EngineShared> engine, std::uint32_t doc,
                                                           const std::optional<FileIdentity>& shown,
                                                           const std::function<bool()>& stopped, CheckWork* work) {
  const auto stop = [&] { return stopped && stopped(); };
  const int fd = VL_TRY(open_document(path, shown));
  // A file whose form lists no signature field answers at once, read as
  // the viewer reads it: what that holds is bounded as the viewer's
  // reading is, so it takes no whole-file turn and keeps no save waiting.
  const FieldsListed listed = signature_fields_in_file(fd, stopped, work);
  if (stop() || listed == FieldsListed::none) {
    ::close(fd);
    if (stop()) return std::unexpected(cancelled_error());
    return std::vector<SignatureReport>{};
  }
  // Read as the viewer reads it: the view holds the file's structure, the
  // data of large streams left in the file.
  FileBytes file = VL_TRY(FileBytes::open(fd, stopped, work, true));
  if (stop()) return std::unexpected(cancelled_error());
  VerifyInputs inputs;
  TrustAndSigningIds stores = load_trust_and_signing_ids(unix_now());
  inputs.trust = std::move(stores.trust);
  // A database that cannot be opened marks nothing as the user's own; the
  // check goes on.
  std::vector<std::string> own;
  if (stores.signing_ids)
    for (const CertificateEntry& e : *stores.signing_ids) own.push_back(e.id);
  inputs.now = unix_now();
  // Anchors are loaded once for the whole file, not once per untrusted
  // signature.
  inputs.anchor_lookup = anchor_lookup_over(inputs.trust.anchors);
  inputs.revocation = [](const std::vector<Certificate>& chain, const std::vector<Bytes>& ocsps,
                         const std::vector<Bytes>& crls, std::int64_t time) {
    return to_chain_revocations(revocation_status(chain, ocsps, crls, time));
  };
  inputs.shown_otherwise = !shown_as_read_by_library(engine.get(), doc);
  inputs.drawn_alike = drawn_by_engine(engine);
  inputs.stopped = stopped;
  inputs.work = work;
  // Where the check must parse the file whole (a revision compared with
  // later ones, a file the viewer's reading cannot judge), which holds
  // memory by the file's size, it takes a whole-file turn, as exports do,
  // waited for only while the check is wanted. Read as the viewer reads,
  // it is bounded as the viewer is, and keeps no save waiting.
  std::optional<WholeFileTurn> turn;
  inputs.reading_whole = [&] {
    if (!engine) return true;
    turn.emplace(*engine, stopped);
    return turn->held();
  };
  auto verified = verify_signatures(file, inputs);
  if (stop()) return std::unexpected(cancelled_error());
  // A verdict on bytes that changed while they were read is no verdict.
  if (file.changed()) return fail(ErrorCode::file_unreadable, file_changed_text);
  if (!verified) return fail(ErrorCode::not_pdf_or_damaged, verified.error());
  std::vector<SignatureReport> reports = std::move(*verified);
  // What placing the boxes waits for (the engine) needs no whole file.
  file = FileBytes();
  turn.reset();
  for (SignatureReport& report : reports) {
    report.own = report.signer && std::find(own.begin(), own.end(), report.signer->thumbprint) != own.end();
    if (report.page && report.rect) report.display_rect = displayed_box(engine.get(), doc, *report.page, *report.rect);
  }
  return reports;
}

void register_signature_commands(CommandTable& table) { table.add_task("check_signatures", check_signatures); }

}  // namespace vl
