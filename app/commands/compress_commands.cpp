// compress_pdf: the compression job on the blocking pool; its output waits in
// the prepared slot until save_prepared or discard_prepared.
#include "app/commands/commands.hpp"
#include "app/dispatch/args.hpp"
#include "app/state/app_state.hpp"
#include "core/compress/compress.hpp"

namespace vl {

namespace {

Task<Reply> compress_pdf(CommandCall call) {
  ArgReader args(call);
  std::uint64_t task = args.u64("task");
  std::string path = args.string("path");
  std::optional<std::string> password = args.opt_string("password");
  std::string level_text = args.choice("level", {"small", "balanced", "high"});
  if (args.failed()) co_return args.refusal();
  path = call.app().paths.lock()->resolve(path).native();
  const compress::CompressLevel level = *compress::parse_level(level_text);
  AppState& app = call.app();
  std::shared_ptr<EngineShared> engine = app.engine.engine;
  if (!engine) co_return CommandError{ErrorCode::internal, "the engine is not running"};
  std::shared_ptr<TaskRegistry> tasks = app.tasks;
  std::shared_ptr<PreparedSlot> prepared = app.prepared;
  // Named, not a temporary of the co_await expression: g++ 12 destroys
  // such temporaries twice when they own memory.
  auto job = run_blocking([=]() {
    return compress::compress_job(*engine, tasks, *prepared, task, path, password, level);
  });
  Result<compress::CompressResult> result = co_await job;
  if (!result) co_return result.error();
  co_return compress::to_json(*result);
}

}  // namespace

void register_compress_commands(CommandTable& table) { table.add_task("compress_pdf", compress_pdf); }

}  // namespace vl
