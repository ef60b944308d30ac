#include <sys/stat.h>

#include "app/commands/commands.hpp"
#include "app/dispatch/args.hpp"
#include "app/state/app_state.hpp"

namespace vl {

namespace {

Reply take_pending_paths(const CommandCall& call) {
  std::vector<std::string> taken;
  std::swap(taken, *call.app().pending_paths->lock());
  return Json(std::move(taken));
}

// Last-write time in whole milliseconds (cut, not rounded; 0 before 1970)
// and size, or null for anything that cannot be read or is a folder.
Reply file_stamp(const CommandCall& call) {
  ArgReader args(call);
  std::string text = args.string("path");
  if (args.failed()) return args.refusal();
  std::string path = call.app().paths.lock()->resolve(text).native();
  struct stat info;
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode))
    return Json(nullptr);
  std::uint64_t modified_ms = 0;
  if (info.st_mtim.tv_sec >= 0)
    modified_ms = static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1000 +
                  static_cast<std::uint64_t>(info.st_mtim.tv_nsec) / 1000000;
  Json stamp = Json::object();
  stamp["modified_ms"] = modified_ms;
  stamp["size"] = static_cast<std::uint64_t>(info.st_size);
  return stamp;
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
  table.add_main("file_stamp", file_stamp);
  table.add_main("task_progress", task_progress);
  table.add_main("cancel_task", cancel_task);
  table.add_main("discard_prepared", discard_prepared);
}

}  // namespace vl
