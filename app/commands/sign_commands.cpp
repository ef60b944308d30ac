// sign_document: signs an open document visibly with a certificate of the
// user's database. The task does the cheap checks (the file is an open
// document, the destination, the engine's check of the box); reading the
// file, the key, the network and the write run on the blocking pool.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/certstore/certstore.hpp"
#include "app/commands/commands.hpp"
#include "app/commands/engine_ask.hpp"
#include "app/commands/export_commands.hpp"
#include "app/dispatch/args.hpp"
#include "app/state/app_state.hpp"
#include "core/base/paths.hpp"
#include "core/files/files.hpp"
#include "core/sign/sign.hpp"
#include "core/signatures/signatures.hpp"

namespace vl {

namespace {

// Offsets of a cross-reference stream are 32 bits.
constexpr std::uint64_t kMaxSignedFileBytes = std::uint64_t{4} << 30;
constexpr std::size_t kSignOptionFields = 5;
constexpr std::string_view kSignOptionsType = "struct SignOptions";

std::expected<std::optional<std::string>, std::string> read_opt_text(const Json& v) {
  if (v.is_null()) return std::nullopt;
  if (v.is_string()) return v.get<std::string>();
  return std::unexpected(invalid_type_text(v, "a string"));
}

std::expected<std::int32_t, std::string> read_i32(const Json& v) {
  if (v.is_number_integer()) {
    const bool fits = v.is_number_unsigned() ? v.get<std::uint64_t>() <= INT32_MAX
                                             : v.get<std::int64_t>() >= INT32_MIN && v.get<std::int64_t>() <= INT32_MAX;
    if (fits) return static_cast<std::int32_t>(v.get<std::int64_t>());
    return std::unexpected("invalid value: " + describe_json(v) + ", expected i32");
  }
  return std::unexpected(invalid_type_text(v, "i32"));
}

// One field of SignOptions, by its place in the record.
std::optional<std::string> read_option(SignOptions& options, std::size_t field, const Json& v) {
  auto take = [](auto read, auto& into) -> std::optional<std::string> {
    if (!read) return read.error();
    into = std::move(*read);
    return std::nullopt;
  };
  switch (field) {
    case 0: return take(read_opt_text(v), options.reason);
    case 1: return take(read_opt_text(v), options.location);
    case 2: return take(read_opt_text(v), options.timestamp_url);
    case 3: return take(read_bool(v), options.ltv);
    default: return take(read_i32(v), options.utc_offset_minutes);
  }
}

constexpr std::string_view kSignOptionKeys[kSignOptionFields] = {"reason", "location", "timestamp_url", "ltv",
                                                                 "utc_offset_minutes"};

// An object with any of the keys (unknown keys ignored), or an array of at
// most five values in field order.
std::expected<SignOptions, std::string> read_sign_options(const Json& json) {
  SignOptions options;
  if (json.is_object()) {
    for (std::size_t i = 0; i < kSignOptionFields; ++i) {
      auto it = json.find(std::string(kSignOptionKeys[i]));
      if (it == json.end()) continue;
      if (auto error = read_option(options, i, *it)) return std::unexpected(*error);
    }
    return options;
  }
  if (json.is_array()) {
    if (json.size() > kSignOptionFields)
      return std::unexpected("invalid length " + std::to_string(json.size()) + ", expected " +
                             std::string(kSignOptionsType) + " with 5 elements");
    for (std::size_t i = 0; i < json.size(); ++i) {
      if (auto error = read_option(options, i, json[i])) return std::unexpected(*error);
    }
    return options;
  }
  return std::unexpected(invalid_type_text(json, kSignOptionsType));
}

std::expected<ViewRect, std::string> read_box(const Json& json) {
  if (!json.is_array()) return std::unexpected(invalid_type_text(json, "an array of length 4"));
  if (json.size() != 4)
    return std::unexpected("invalid length " + std::to_string(json.size()) + ", expected an array of length 4");
  ViewRect rect{};
  for (std::size_t i = 0; i < 4; ++i) {
    auto n = read_number(json[i]);
    if (!n) return std::unexpected(n.error());
    rect[i] = static_cast<float>(*n);
  }
  return rect;
}

// The file at `path`, opened, when it is the file the engine opened as the
// engine last found it, so the box checked there and the bytes signed here
// are of the same file.
Result<int> open_opened_file(const std::string& path, const FileIdentity& opened) {
  auto file = open_regular_file(path);
  if (!file) {
    const OpenFailure& failure = file.error();
    if (failure.step == OpenFailure::Step::kind) return fail(ErrorCode::file_unreadable, "not a regular file");
    if (failure.step == OpenFailure::Step::name)
      return fail(ErrorCode::file_unreadable, "open: the path contains a NUL character");
    return fail(ErrorCode::file_unreadable,
                os_error_text(failure.step == OpenFailure::Step::open ? "open" : "metadata", failure.error));
  }
  const int fd = file->fd;
  auto refuse = [fd](ErrorCode code, std::string text) {
    ::close(fd);
    return fail(code, std::move(text));
  };
  const std::optional<FileStamp> now = stamp_of_fd(fd);
  if (!now) return refuse(ErrorCode::file_unreadable, os_error_text("metadata", errno));
  if (!now->same_file(opened)) return refuse(ErrorCode::invalid_request, "the document is not open from this file");
  if (*now != opened) return refuse(ErrorCode::invalid_request, "the file has changed since it was opened");
  if (now->size >= kMaxSignedFileBytes) return refuse(ErrorCode::too_large, "the file is too large to sign");
  return fd;
}

struct SignWork {
  std::string path;  // the open document
  std::string cert;
  exporting::SaveTarget target;
  SignOptions options;
  SignPlacement placement;
  FileIdentity opened;
};

struct SignResult {
  std::filesystem::path path;
  std::vector<std::string> notes;
};

// Signed as the check reads a file: its structure in memory, its data read
// from the file when it is digested and again when it is written: a 900 MiB
// file is signed at a peak of 14.4 MiB in 5.2 s of CPU (pdfsig: 17.1 MiB,
// 16.6 s; bench/sign/sign.sh, load 36), where reading it whole took 928 MB.
// Long-term validation material is gathered before anything is written; its
// update is made over the file and the signature's update read the same way
// once they are written, in place of the file's reading: the same peak
// (14.6 MiB at 900 MiB, 1.4 s of CPU against 1.2 s without; load 4).
// The file is read before anything about the certificate is looked at, so
// an unreadable (or changed) file is what a call wrong in both is told.
Result<SignResult> sign_document_work(const SignWork& work) {
  const int fd = VL_TRY(open_opened_file(work.path, work.opened));
  FileBytes source = VL_TRY(FileBytes::open(fd));
  const std::optional<Bytes> thumbprint = parse_thumbprint(work.cert);
  if (!thumbprint || thumbprint->size() != 20) return fail(ErrorCode::invalid_request, "certificate");
  SignInputs inputs;
  inputs.chain = VL_TRY(signing_chain(*thumbprint));
  const StoreSigner signer{inputs.chain, *thumbprint};
  inputs.sign_digest = [&signer](ByteView digest) { return sign_digest(signer, digest); };
  inputs.trust = load_trust_store();
  inputs.now = unix_now();
  SignedUpdate signed_update = VL_TRY(sign_pdf_update(source, work.placement, work.options, inputs));
  AtomicFile out = VL_TRY(exporting::open_target(work.target));
  Result<void> wrote;
  const bool read = source.feed(source.view(), [&](ByteView piece) {
    if (wrote) wrote = out.write(piece);
  });
  if (!wrote) return std::unexpected(wrote.error());
  // The bytes written must be the bytes signed.
  if (!read || source.changed()) return fail(ErrorCode::invalid_request, "the file has changed since it was opened");
  VL_TRY(out.write(signed_update.update));
  VL_TRY(out.write(VL_TRY(validation_update(std::move(source), signed_update))));
  std::filesystem::path written = VL_TRY(exporting::commit_target(out, work.target));
  return SignResult{std::move(written), std::move(signed_update.notes)};
}

Json sign_result_json(const SignResult& result) {
  Json json = Json::object();
  json["path"] = path_text(result.path);
  json["notes"] = result.notes;
  return json;
}

Task<Reply> sign_document(CommandCall call) {
  ArgReader args(call);
  SignWork work;
  work.path = args.string("path");
  const std::uint32_t doc = args.u32("doc");
  const std::uint32_t page = args.u32("page");
  const ViewRect box = args.value("rect", read_box);
  work.cert = args.string("cert");
  work.options = args.value("options", read_sign_options);
  exporting::Dest dest = args.value("dest", read_dest_arg);
  if (args.failed()) co_return args.refusal();
  AppState& app = call.app();

  // Only an open document is signed; the registry gives back the bytes of a
  // name that is not valid UTF-8.
  auto source = resolve_dest_locked(app, exporting::OriginalDest{work.path}, "pdf");
  if (!source) co_return source.error();
  work.path = source->path.native();
  auto target = resolve_dest_locked(app, dest, "pdf");
  if (!target) co_return target.error();
  work.target = std::move(*target);

  Result<SignPlacement> placement = co_await ask_engine<SignPlacement>(app, 0, [&](ReplySender<SignPlacement> reply) {
    return EngineRequest(request::CheckSignatureBox{doc, page, box, std::move(reply)});
  });
  if (!placement) co_return placement.error();
  work.placement = *placement;
  // The document `doc` must be the file at `path` as it was opened.
  Result<FileIdentity> opened = co_await ask_engine<FileIdentity>(app, 0, [&](ReplySender<FileIdentity> reply) {
    return EngineRequest(request::DocumentFile{doc, std::move(reply)});
  });
  if (!opened) co_return opened.error();
  work.opened = *opened;

  // Named, not a temporary of the co_await expression (g++ 12).
  auto job = run_blocking([&work] { return sign_document_work(work); });
  Result<SignResult> result = co_await job;
  if (!result) co_return result.error();
  co_return sign_result_json(*result);
}

}  // namespace

void register_sign_commands(CommandTable& table) { table.add_task("sign_document", sign_document, true); }

}  // namespace vl
