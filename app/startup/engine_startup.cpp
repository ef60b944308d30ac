#include "app/startup/engine_startup.hpp"

#include <cstdio>
#include <cstdlib>

#include "app/startup/startup.hpp"

namespace vl {

namespace {

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "vellora: %s\n", message.c_str());
  std::fflush(stderr);
  std::exit(exit_start_failed);
}

}  // namespace

void publish_startup_open(Result<DocInfo> answer, std::string path,
                          std::shared_ptr<Locked<std::vector<std::string>>> pending_paths,
                          WatchWriter<StartupState> slot) {
  StartupState state;
  if (answer) {
    state = StartupDocument{path, std::move(*answer)};
  } else if (answer.error().code == ErrorCode::password_required) {
    // Back in line before "absent" is visible, so whoever sees "absent"
    // finds the path waiting.
    auto pending = pending_paths->lock();
    pending->insert(pending->begin(), path);
    state = StartupAbsent{};
  } else {
    state = answer.error();
  }
  slot.set(std::move(state));
}

StartedApp start_before_window(std::span<const std::string> args,
                               std::chrono::steady_clock::time_point start,
                               std::optional<std::vector<std::filesystem::path>> library_dirs) {
  EngineConfig config;
  config.library_dirs = library_dirs ? std::move(*library_dirs) : engine_library_dirs();
  config.start = start;
  config.cache_budget = default_cache_budget;
  auto shared = std::make_shared<EngineShared>(start);
  if (auto started = start_engine_thread(shared, config); !started)
    fatal("failed to start the PDF engine thread: " + started.error().detail);
  timing_mark(*shared, "process_start");

  auto [writer, watch] = make_watch<StartupState>(StartupPending{});
  std::vector<std::filesystem::path> native = startup_native_paths(args, 1, current_dir_or_empty());
  StartedApp app;
  app.state = make_app_state({});
  // The page gets the paths as text; names that are not text keep their bytes
  // in the registry, so the page's text opens the very file.
  std::vector<std::string> paths;
  {
    auto registry = app.state->paths.lock();
    for (const auto& path : native) paths.push_back(registry->hand_out(path));
  }
  std::optional<std::string> first;
  std::string first_native;
  if (!paths.empty()) {
    first = std::move(paths.front());
    first_native = native.front().native();
    paths.erase(paths.begin());
  }
  *app.state->pending_paths->lock() = std::move(paths);
  app.engine = shared;
  if (!first) {
    writer.set(StartupAbsent{});
    app.unused_slot_writer = std::move(writer);
  } else {
    auto [sender, receiver] = make_reply_slot<DocInfo>();
    push_request(*shared, 0, request::Open{first_native, std::nullopt, std::move(sender)});
    // The answer is published from the task executor when it comes; no
    // thread waits for it.
    receiver.on_reply([path = *first, pending = app.state->pending_paths,
                       writer = std::move(writer)](Result<DocInfo> answer) mutable {
      publish_startup_open(std::move(answer), std::move(path), std::move(pending), std::move(writer));
    });
  }
  app.state->engine.engine = shared;
  app.state->startup = watch;
  return app;
}

}  // namespace vl
