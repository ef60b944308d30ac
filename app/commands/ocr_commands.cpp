// ocr_pdf and ocr_languages: recognition jobs on the blocking pool with
// Tesseract as the recognizer; the output waits in the prepared slot.
#include "app/commands/commands.hpp"
#include "app/dispatch/args.hpp"
#include "app/ocrengine/ocrengine.hpp"
#include "app/state/app_state.hpp"
#include "core/ocr/ocr.hpp"

namespace vl {

namespace {

Task<Reply> ocr_pdf(CommandCall call) {
  ArgReader args(call);
  ocr::OcrJobInput input;
  input.task = args.u64("task");
  input.doc = args.u32("doc");
  input.page_count = args.u32("pageCount");
  input.path = args.string("path");
  input.password = args.opt_string("password");
  input.lang = args.string("lang");
  if (args.failed()) co_return args.refusal();
  input.path = call.app().paths.lock()->resolve(input.path).native();
  AppState& app = call.app();
  std::shared_ptr<EngineShared> engine = app.engine.engine;
  if (!engine) co_return CommandError{ErrorCode::internal, "the engine is not running"};
  std::shared_ptr<TaskRegistry> tasks = app.tasks;
  std::shared_ptr<PreparedSlot> prepared = app.prepared;
  // Named, not a temporary of the co_await expression: g++ 12 destroys
  // such temporaries twice when they own memory.
  auto job = run_blocking([=]() {
    return ocr::ocr_job(*engine, tasks, *prepared, input, ocrengine::ocr_recognize,
                        ocrengine::release_idle_recognizers);
  });
  Result<ocr::OcrResult> result = co_await job;
  if (!result) co_return result.error();
  co_return ocr::to_json(*result);
}

Task<Reply> ocr_languages(CommandCall call) {
  auto job = run_blocking([] { return ocrengine::ocr_list_languages(); });
  Result<std::vector<ocrengine::OcrLanguage>> list = co_await job;
  if (!list) co_return list.error();
  Json languages = Json::array();
  for (const auto& l : *list) languages.push_back(Json{{"tag", l.tag}, {"name", l.name}});
  Json out = Json::object();
  out["available"] = true;
  out["languages"] = std::move(languages);
  co_return out;
}

}  // namespace

void register_ocr_commands(CommandTable& table) {
  table.add_task("ocr_pdf", ocr_pdf);
  table.add_task("ocr_languages", ocr_languages);
}

}  // namespace vl
