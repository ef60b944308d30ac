#include "app/commands/commands.hpp"
#include "app/commands/engine_commands.hpp"
#include "app/dispatch/args.hpp"
#include "app/state/app_state.hpp"

namespace vl {

namespace {

Reply take_pending_paths(const CommandCall& call) {
  std::vector<std::string> taken;
  std::swap(taken, *call.app().pending_paths->lock());
  return Json(std::move(taken));
}

// The stamp the interface compares: the file's last-write time in whole
// milliseconds (cut, not rounded; 0 before 1970) and its size, or null for
// anything that cannot be read or is a folder. While a document of the file
// is open, the engine's changed-file rule decides it: a touch leaves the
// stamp the file was opened with, a real change moves it (ShownFiles). Runs
// on the blocking pool: telling a touch from a change may read the file.
Task<Reply> file_stamp(CommandCall call) {
  ArgReader args(call);
  std::string text = args.string("path");
  if (args.failed()) co_return args.refusal();
  std::string path = call.app().paths.lock()->resolve(text).native();
  std::shared_ptr<EngineShared> engine = call.app().engine.engine;
  std::optional<VersionStamp> stamp = co_await run_blocking([&]() -> std::optional<VersionStamp> {
    if (engine) return engine->shown_files.stamp_at(path);
    return ShownFiles().stamp_at(path);
  });
  if (!stamp) co_return Json(nullptr);
  co_return to_json(*stamp);
}

Reply task_progress(const CommandCall& call) {
  ArgReader args(call);
  std::uint64_t task = args.u64("task");
  if (args.failed()) return args.refusal();
  auto progress = call.app().tasks->read_progress(task);
  if (!progress) return Json(nullptr);
  Json reply = Json::object();
  reply["stage"] = std::string(task_stage_text(static_cast<std::uint8_t>(progress->stage)));
  reply["done"] = progress->done;
  reply["total"] = progress->total;
  return reply;
}

Reply cancel_task(const CommandCall& call) {
  ArgReader args(call);
  std::uint64_t task = args.u64("task");
  if (args.failed()) return args.refusal();
  return Json(call.app().tasks->cancel_registered_task(task));
}

Reply discard_prepared(const CommandCall& call) {
  ArgReader args(call);
  std::uint64_t task = args.u64("task");
  if (args.failed()) return args.refusal();
  clear_prepared(*call.app().prepared, task);
  return Json(nullptr);
}

}  // namespace

void register_small_commands(CommandTable& table) {
  table.add_main("take_pending_paths", take_pending_paths);
  table.add_task("file_stamp", file_stamp);
  table.add_main("task_progress", task_progress);
  table.add_main("cancel_task", cancel_task);
  table.add_main("discard_prepared", discard_prepared);
}

}  // namespace vl
