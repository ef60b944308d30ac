#include "app/startup/engine_startup.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/startup/startup.hpp"

namespace vl {

namespace {

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "vellora: %s\n", message.c_str());
  std::fflush(stderr);
  std::exit(101);
}

}  // namespace

void startup_open_main(ReplyReceiver<DocInfo> reply, std::string path,
                       std::shared_ptr<Locked<std::vector<std::string>>> pending_paths,
                       WatchWriter<StartupState> slot) {
  Result<DocInfo> answer = reply.wait();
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
  std::vector<std::string> paths = startup_paths(args, 1, current_dir_or_empty());
  std::optional<std::string> first;
  if (!paths.empty()) {
    first = std::move(paths.front());
    paths.erase(paths.begin());
  }
  StartedApp app;
  app.state = make_app_state(std::move(paths));
  app.engine = shared;
  if (!first) {
    writer.set(StartupAbsent{});
    app.unused_slot_writer = std::move(writer);
  } else {
    auto [sender, receiver] = make_reply_slot<DocInfo>();
    push_request(*shared, 0, request::Open{*first, std::nullopt, std::move(sender)});
    try {
      std::thread opener([receiver = std::move(receiver), path = *first,
                          pending = app.state->pending_paths,
                          writer = std::move(writer)]() mutable {
        pthread_setname_np(pthread_self(), "startup-open");
        startup_open_main(std::move(receiver), std::move(path), std::move(pending),
                          std::move(writer));
      });
      opener.detach();
    } catch (const std::system_error& e) {
      fatal(std::string("failed to start a thread: ") + e.what());
    }
  }
  app.state->engine.engine = shared;
  app.state->startup = watch;
  return app;
}

}  // namespace vl
