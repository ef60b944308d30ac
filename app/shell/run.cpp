// The program's start-up around the window: the steps that need no window
// come from app/startup (and the engine), then the second-launch hand-off,
// the command dispatcher, the set-up hook, the window and its event loop.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "app/commands/commands.hpp"
#include "app/shell/shell.hpp"
#include "app/startup/engine_startup.hpp"
#include "app/startup/startup.hpp"
#include "app/state/app_state.hpp"
#include "core/engine/pixels.hpp"

namespace vl {

void run(int argc, char** argv) {
  const auto start = std::chrono::steady_clock::now();
  shell::keep_gl_drivers_out();  // before any thread starts
  std::vector<std::string> args(argv, argv + argc);
  // The engine starts and the first document is queued before anything else.
  static StartedApp app = start_before_window(args, start);
  AppState* state = app.state.get();
  std::filesystem::path cwd = current_dir_or_empty();

  // A running instance takes our command line and we are done; one that
  // cannot be reached leaves us to open the files in a window of our own.
  static shell::SingleInstance instance;
  shell::LaunchMessage launch{args, cwd.string()};
  shell::SingleInstance::Outcome outcome = instance.claim_or_hand_off(launch);
  if (outcome == shell::SingleInstance::Outcome::handed_off) {
    // Our own engine thread is still running: end without tearing anything down.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  if (outcome == shell::SingleInstance::Outcome::unreachable)
    std::fprintf(stderr, "vellora: %s; opening the files in a new window instead\n", instance.note().c_str());
  else if (!instance.note().empty())
    std::fprintf(stderr, "vellora: later launches cannot hand over their files: %s\n", instance.note().c_str());

  // The first page is made while the toolkit starts, for the window's usual
  // size at one device pixel per CSS pixel (else made again at its own).
  // The settings come first: the page is drawn in night colours or not.
  setup_settings(*app.state, nullptr);
  static FirstPageAhead ahead;
  ahead.start(app, shell::default_window_width, 1);

  static CommandTable table = shell::host_commands();
  static Dispatcher dispatcher(*state, table);

  shell::ShellConfig config;
  config.state = state;
  config.dispatcher = &dispatcher;
  config.instance = outcome == shell::SingleInstance::Outcome::primary ? &instance : nullptr;
  config.on_window_created = [](shell::Window& window) {
    timing_mark(*app.engine, "window_created");
    window.apply_theme(app.state->settings.lock()->theme);
  };
  config.prepare_first_frame = [](int view_width, int scale, shell::FirstFrameDone done) {
    ahead.take(app, view_width, scale, [done = std::move(done)](std::optional<FirstPageImage> page) {
      if (page && !page->protected_name.empty()) {
        shell::FirstFrame frame;
        frame.protected_name = std::move(page->protected_name);
        return done(std::move(frame));
      }
      if (!page || !page->image) return done(std::nullopt);
      const auto& plan = page->plan;
      // The shell checks that the buffer holds the pixels it is told of.
      shell::FirstFrame frame{page->image, render_header_size, int(plan.request.page_width),
                              int(plan.request.page_height), plan.x, plan.y, plan.width, plan.height,
                              plan.content_height, {}};
      for (const PagePlace& p : plan.later_pages) frame.later_pages.push_back({p.x, p.y, p.width, p.height});
      frame.night = plan.request.night;
      done(std::move(frame));
    });
  };
  shell::run_window(std::move(config));
}

}  // namespace vl
