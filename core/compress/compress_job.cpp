// The compression job: editable copy, compression, saving, and the prepared
// output kept only when it is clearly smaller.
#include "core/compress/compress.hpp"

namespace vl::compress {

namespace {

// A new file that saves less than 3 % is not worth offering.
inline constexpr double keep_ratio = 0.97;

// The new file holds at least every filtered stream's data as it stands
// (the writer copies it; protection adds to it, never takes away).
std::uint64_t written_size_floor(const pdf::ObjectStore& document, const FileBodies* bodies) {
  std::uint64_t floor = 0;
  for (const auto& [ref, value] : document.objects)
    if (const pdf::PdfStream* s = value.as_stream(); s && s->dict.has("Filter"))
      floor += stream_length(bodies, ref, *s);
  return floor;
}

}  // namespace

double target_dpi(CompressLevel level) {
  static constexpr double dpi[3] = {100, 150, 300};
  return dpi[static_cast<int>(level)];
}

int jpeg_quality(CompressLevel level) {
  static constexpr int quality[3] = {60, 75, 85};
  return quality[static_cast<int>(level)];
}

std::optional<CompressLevel> parse_level(std::string_view text) {
  if (text == "small") return CompressLevel::small;
  if (text == "balanced") return CompressLevel::balanced;
  if (text == "high") return CompressLevel::high;
  return std::nullopt;
}

bool worth_keeping(std::uint64_t before, std::uint64_t after) {
  return static_cast<double>(before) * keep_ratio >= static_cast<double>(after);
}

Json to_json(const CompressResult& r) {
  Json stats = Json::object();
  stats["images"] = r.stats.images;
  stats["images_reduced"] = r.stats.images_reduced;
  stats["streams_compressed"] = r.stats.streams_compressed;
  stats["duplicates_removed"] = r.stats.duplicates_removed;
  Json out = Json::object();
  out["before"] = r.before;
  out["after"] = r.after;
  out["smaller"] = r.smaller;
  out["stats"] = std::move(stats);
  out["signed"] = r.is_signed;
  out["protected"] = r.is_protected;
  return out;
}

Result<CompressResult> compress_job(EngineShared& engine, const std::shared_ptr<TaskRegistry>& tasks,
                                    PreparedSlot& prepared, std::uint64_t task, const std::string& path,
                                    const std::optional<std::string>& password, CompressLevel level) {
  auto guard = register_task(tasks, task);
  if (!guard) return std::unexpected(guard.error());
  TaskProgress& progress = guard->progress();
  progress.enter_stage(TaskStage::starting);

  auto copy = load_editable_copy(engine, path, password, progress);
  if (!copy) return std::unexpected(copy.error());
  if (auto ok = check_cancelled(progress); !ok) return std::unexpected(ok.error());

  CompressResult result;
  result.is_signed = is_signed_document(copy->document);
  auto stats = compress_document(copy->document, level, progress, copy->bodies.get());
  if (!stats) return std::unexpected(stats.error());
  result.stats = *stats;

  progress.enter_stage(TaskStage::saving);
  result.before = copy->file_size;
  // When the streams left as they are already take more than 97 % of the
  // file, no new file can be worth keeping: it is neither written nor
  // checked (on 162 MB of photographs already at their resolution, writing
  // and checking was 2 of the 3 s and the peak of the job's memory).
  // `after` is then the size no new file could go below.
  if (const std::uint64_t floor = written_size_floor(copy->document, copy->bodies.get()); !worth_keeping(result.before, floor)) {
    result.is_protected = copy->is_protected && password && !password->empty();
    *copy = EditableCopy{};
    if (auto ok = check_cancelled(progress); !ok) return std::unexpected(ok.error());
    result.after = floor;
    result.smaller = false;
    guard->release();
    return result;
  }
  auto saved = save_editable_copy(engine, std::move(*copy), password, progress);
  if (!saved) return std::unexpected(saved.error());
  if (auto ok = check_cancelled(progress); !ok) return std::unexpected(ok.error());

  result.after = saved->file->size();
  result.smaller = worth_keeping(result.before, result.after);
  result.is_protected = saved->encrypted;
  if (result.smaller) store_prepared(prepared, task, std::move(saved->file));
  guard->release();
  return result;
}

}  // namespace vl::compress
