// The saving commands: export_pdf (pages of up to 64 files into one new PDF),
// inspect_hidden (counts of what cleaning would remove) and save_prepared (the
// kept output of a long job). Destinations resolve under the paths lock on
// the task; the engine assembles, cleans, protects and counts; writing runs
// on the blocking pool.
#include "app/commands/export_commands.hpp"

#include "app/dispatch/args.hpp"
#include "app/state/app_state.hpp"
#include "core/base/paths.hpp"
#include "core/export/export.hpp"

namespace vl {

namespace {

using exporting::Dest;

class RegistryPlaces : public exporting::SavePlaces {
 public:
  explicit RegistryPlaces(const PathRegistry& registry) : registry_(registry) {}
  std::optional<Place> chosen(std::uint64_t id) const override {
    const ChosenPlace* place = registry_.chosen(id);
    if (!place) return std::nullopt;
    return Place{place->path, place->folder};
  }
  bool was_opened(const std::filesystem::path& path) const override { return registry_.was_opened(path); }

 private:
  const PathRegistry& registry_;
};

// A record reader whose type error names the record ("struct ExportPage").
class TypedRecord : public RecordReader {
 public:
  TypedRecord(const Json& json, std::string_view record) : RecordReader(json.is_object() ? json : empty()) {
    if (!json.is_object()) set_error(invalid_type_text(json, record));
  }
  std::int32_t i32(std::string_view key, std::int32_t absent) {
    auto read = opt_value(key, [](const Json& v) -> std::expected<std::int32_t, std::string> {
      if (v.is_number_integer() && v.get<std::int64_t>() >= INT32_MIN && v.get<std::int64_t>() <= INT32_MAX &&
          !(v.is_number_unsigned() && v.get<std::uint64_t>() > INT32_MAX))
        return static_cast<std::int32_t>(v.get<std::int64_t>());
      if (v.is_number_integer()) return std::unexpected("invalid value: " + describe_json(v) + ", expected i32");
      return std::unexpected(invalid_type_text(v, "i32"));
    });
    return read.value_or(absent);
  }
  bool flag(std::string_view key) { return opt_value(key, read_bool).value_or(false); }

 private:
  static const Json& empty() {
    static const Json object = Json::object();
    return object;
  }
};

template <class T>
std::expected<T, std::string> failed_with(const RecordReader& r) {
  return std::unexpected(r.error());
}

std::expected<Dest, std::string> read_dest(const Json& json) {
  if (!json.is_object()) return std::unexpected(invalid_type_text(json, "internally tagged enum Dest"));
  auto kind = json.find("kind");
  if (kind == json.end()) return std::unexpected(std::string("missing field `kind`"));
  auto variant = read_choice(*kind, {"chosen", "original"});
  if (!variant) return std::unexpected(variant.error());
  RecordReader r(json);
  if (*variant == "chosen") {
    exporting::ChosenDest chosen;
    chosen.id = r.u64("id");
    chosen.name = r.opt_string("name");
    if (r.failed()) return failed_with<Dest>(r);
    return Dest(std::move(chosen));
  }
  exporting::OriginalDest original{r.string("path")};
  if (r.failed()) return failed_with<Dest>(r);
  return Dest(std::move(original));
}

std::expected<AssembleSource, std::string> read_source(const Json& json) {
  TypedRecord r(json, "struct ExportSource");
  AssembleSource source;
  source.path = r.string("path");
  source.password = r.opt_string("password");
  if (r.failed()) return failed_with<AssembleSource>(r);
  if (source.password && source.password->empty()) source.password.reset();
  return source;
}

std::expected<AssemblePage, std::string> read_page(const Json& json) {
  TypedRecord r(json, "struct ExportPage");
  AssemblePage page;
  page.source = r.u32("source");
  page.page = r.u32("page");
  page.turn = r.i32("turn", 0);
  if (r.failed()) return failed_with<AssemblePage>(r);
  return page;
}

template <class T, class Reader>
std::expected<std::vector<T>, std::string> read_list(const Json& json, Reader reader) {
  if (!json.is_array()) return std::unexpected(invalid_type_text(json, "a sequence"));
  std::vector<T> out;
  out.reserve(json.size());
  for (const Json& item : json) {
    auto value = reader(item);
    if (!value) return std::unexpected(value.error());
    out.push_back(std::move(*value));
  }
  return out;
}

std::expected<Security, std::string> read_security(const Json& json) {
  if (!json.is_object()) return std::unexpected(invalid_type_text(json, "internally tagged enum Security"));
  auto mode = json.find("mode");
  if (mode == json.end()) return std::unexpected(std::string("missing field `mode`"));
  auto variant = read_choice(*mode, {"keep", "remove", "set", "remove_open_password"});
  if (!variant) return std::unexpected(variant.error());
  Security security;
  if (*variant == "keep") security.mode = Security::Mode::keep;
  if (*variant == "remove") security.mode = Security::Mode::remove;
  if (*variant == "remove_open_password") security.mode = Security::Mode::remove_open_password;
  if (*variant == "set") {
    security.mode = Security::Mode::set;
    TypedRecord r(json, "struct variant Security::Set");
    security.password = r.string("password");
    if (r.failed()) return failed_with<Security>(r);
  }
  return security;
}

std::expected<Clean, std::string> read_clean(const Json& json) {
  TypedRecord r(json, "struct Clean");
  Clean clean;
  clean.metadata = r.flag("metadata");
  clean.scripts = r.flag("scripts");
  clean.attachments = r.flag("attachments");
  if (r.failed()) return failed_with<Clean>(r);
  return clean;
}

std::expected<AssembleJob, std::string> read_spec(const Json& json) {
  TypedRecord r(json, "struct ExportSpec");
  AssembleJob job;
  job.sources = r.value("sources", [](const Json& j) { return read_list<AssembleSource>(j, read_source); });
  job.pages = r.value("pages", [](const Json& j) { return read_list<AssemblePage>(j, read_page); });
  job.security = r.value("security", read_security);
  if (!r.failed() && json.contains("clean")) job.clean = r.value("clean", read_clean);
  if (r.failed()) return failed_with<AssembleJob>(r);
  return job;
}

Result<exporting::SaveTarget> resolve_locked(AppState& app, const Dest& dest, std::string_view extension) {
  auto registry = app.paths.lock();
  if (const auto* original = std::get_if<exporting::OriginalDest>(&dest)) {
    // The page names the document by text; the registry has its bytes.
    Dest named = exporting::OriginalDest{registry->resolve(original->path).string()};
    return exporting::resolve_dest(RegistryPlaces(*registry), named, extension);
  }
  return exporting::resolve_dest(RegistryPlaces(*registry), dest, extension);
}

Task<Reply> export_pdf(CommandCall call) {
  ArgReader args(call);
  AssembleJob job = args.value("spec", read_spec);
  Dest dest = args.value("dest", read_dest);
  if (args.failed()) co_return args.refusal();
  // Paths from the page are texts; the registry gives back the bytes of a
  // name that is not valid UTF-8.
  {
    auto registry = call.app().paths.lock();
    for (AssembleSource& source : job.sources) source.path = registry->resolve(source.path).string();
  }
  auto target = resolve_locked(call.app(), dest, "pdf");
  if (!target) co_return target.error();
  if (!call.app().engine.engine) co_return CommandError{ErrorCode::internal, "the engine is not running"};
  // The engine cleans and protects in the one save it writes into the
  // target's temporary file as the file is made: the whole file is never
  // held (a merge into 1.17 GB held all of it). The temporary file is made
  // and put in place on the blocking pool.
  Result<std::shared_ptr<AtomicFile>> opened = co_await run_blocking([&]() -> Result<std::shared_ptr<AtomicFile>> {
    auto file = exporting::open_target(*target);
    if (!file) return std::unexpected(file.error());
    return std::make_shared<AtomicFile>(std::move(*file));
  });
  if (!opened) co_return opened.error();
  std::shared_ptr<AtomicFile> file = std::move(*opened);
  job.output = file;
  Result<std::vector<std::uint8_t>> assembled = co_await request_assemble(*call.app().engine.engine, std::move(job));
  if (!assembled) co_return assembled.error();
  // Captures by reference only: an owning capture in a co_await expression
  // was destroyed twice by g++ 12.
  Result<std::filesystem::path> written = co_await run_blocking([&]() -> Result<std::filesystem::path> {
    return exporting::commit_target(*file, *target);
  });
  if (!written) co_return written.error();
  co_return saved_file_json(*written);
}

Json hidden_info_json(const exporting::HiddenInfo& info) {
  Json json = Json::object();
  json["info_entries"] = info.info_entries;
  json["xmp_streams"] = info.xmp_streams;
  json["private_data"] = info.private_data;
  json["scripts"] = info.scripts;
  json["auto_actions"] = info.auto_actions;
  json["attachments"] = info.attachments;
  return json;
}

Task<Reply> inspect_hidden(CommandCall call) {
  ArgReader args(call);
  std::string path = args.string("path");
  std::optional<std::string> password = args.opt_string("password");
  std::uint32_t page_count = args.u32("pageCount");
  if (args.failed()) co_return args.refusal();
  path = call.app().paths.lock()->resolve(path).string();
  std::shared_ptr<EngineShared> engine = call.app().engine.engine;
  if (!engine) co_return CommandError{ErrorCode::internal, "the engine is not running"};
  // Checked by the engine, but a count beyond its limit must not make the
  // list first.
  if (page_count > assemble_max_pages) co_return CommandError{ErrorCode::invalid_request, "no pages, or too many"};
  // The copy an unprotected export of every page would write, counted in the
  // engine where it would be cleaned: nothing is written.
  AssembleJob job;
  job.sources.push_back({path, password && !password->empty() ? password : std::nullopt});
  job.pages.reserve(page_count);
  for (std::uint32_t i = 0; i < page_count; ++i) job.pages.push_back({0, i, 0});
  job.security.mode = Security::Mode::remove;
  Result<exporting::HiddenInfo> info = co_await request_count_hidden(*engine, std::move(job));
  if (!info) co_return info.error();
  co_return hidden_info_json(*info);
}

Task<Reply> save_prepared(CommandCall call) {
  ArgReader args(call);
  std::uint64_t task = args.u64("task");
  Dest dest = args.value("dest", read_dest);
  if (args.failed()) co_return args.refusal();
  auto target = resolve_locked(call.app(), dest, "pdf");
  if (!target) co_return target.error();
  std::shared_ptr<PreparedSlot> slot = call.app().prepared;
  Result<std::filesystem::path> written = co_await run_blocking([&]() -> Result<std::filesystem::path> {
    auto file = slot->share(task);
    if (!file) return std::unexpected(file.error());
    // Copied from the job's file of no name into the target's temporary
    // file a piece at a time; a failed write leaves the output in the slot.
    AtomicFile out = VL_TRY(exporting::open_target(*target));
    VL_TRY(out.write(**file));
    auto path = exporting::commit_target(out, *target);
    if (!path) return path;
    file->reset();
    clear_prepared(*slot, task);
    return path;
  });
  if (!written) co_return written.error();
  co_return saved_file_json(*written);
}

}  // namespace

Json saved_file_json(const std::filesystem::path& path) {
  Json json = Json::object();
  json["path"] = path_text(path);
  return json;
}

std::expected<exporting::Dest, std::string> read_dest_arg(const Json& json) { return read_dest(json); }

Result<exporting::SaveTarget> resolve_dest_locked(AppState& app, const exporting::Dest& dest,
                                                  std::string_view extension) {
  return resolve_locked(app, dest, extension);
}

void register_export_commands(CommandTable& table) {
  table.add_task("export_pdf", export_pdf);
  table.add_task("inspect_hidden", inspect_hidden);
  table.add_task("save_prepared", save_prepared);
  register_image_commands(table);
}

}  // namespace vl
