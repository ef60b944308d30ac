// The one application state object that the host hands to every command. It
// is built once at start-up and lives until the process ends.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/state/locked.hpp"
#include "app/state/path_registry.hpp"
#include "app/state/settings.hpp"
#include "core/engine/engine.hpp"
#include "core/files/sparse_file.hpp"
#include "core/runtime/jobs.hpp"
#include "core/runtime/watch.hpp"

namespace vl {

struct AppState {
  // The engine's queue and the render registry; its shared EngineShared is
  // set by start-up before any command runs.
  EngineClient engine;
  // The receiving end of the start-up slot (the first command-line document).
  // Until start-up sets it: settled as absent, with no writer.
  Watch<StartupState> startup = make_watch<StartupState>(StartupAbsent{}).second;
  // The stamp of the start-up document's file, taken just before its open
  // and set with `startup`, before any command runs: the page compares later
  // stamps with it. One taken when the page first asks can already be that of
  // a newer version (the page is up 2-3 s after the open on a loaded machine),
  // and that version would then never be shown.
  std::optional<VersionStamp> startup_stamp;

  // VLRA_TIMING_LOG taken as a path when set (an empty value counts as set).
  std::optional<std::string> timing_log;
  // Shared with the start-up open thread and the second-launch hand-off.
  std::shared_ptr<Locked<std::vector<std::string>>> pending_paths =
      std::make_shared<Locked<std::vector<std::string>>>();
  Locked<Settings> settings;
  Locked<PathRegistry> paths;
  std::shared_ptr<TaskRegistry> tasks = std::make_shared<TaskRegistry>();
  std::shared_ptr<PreparedSlot> prepared = std::make_shared<PreparedSlot>();
  Locked<bool> timing_log_written;

  // The window's own render of the start-up document's first page (its first
  // frame) while it runs. The page view asks for the same image and waits
  // for it, served from the render cache once that render is done. When the
  // page withdraws its request (it scrolled away) the window's render is
  // stopped too: a first page that takes seconds, or never ends, kept the
  // document's other pages waiting behind it. Stopped as soon as the page
  // showed its document instead, a first page of one second started again
  // for the page (visually ready 4.1-7.7 s against 3.9-5.1 s under load).
  struct FirstPageRender {
    RenderRequest request;
    std::uint64_t ticket = 0;               // the window's render
    std::optional<std::uint64_t> page_id;   // the page's request of the same image
  };
  Locked<std::optional<FirstPageRender>> first_page_render;
};

}  // namespace vl
