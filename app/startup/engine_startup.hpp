// Start-up up to the window: the page engine is started first, the first
// command-line document is queued for opening before anything else is built,
// and AppState is assembled. The window host calls this, then builds the
// shell and runs its event loop.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/state/app_state.hpp"
#include "core/runtime/watch.hpp"

namespace vl {

struct StartedApp {
  std::unique_ptr<AppState> state;
  // For the window's set-up hook ("window_created").
  std::shared_ptr<EngineShared> engine;
  // Kept while no document was given, so the start-up slot is never closed;
  // the host keeps StartedApp alive for the whole run.
  WatchWriter<StartupState> unused_slot_writer;
};

// Takes the command line as given to main (the program name first). A thread
// that cannot be started ends the process with a fatal message.
// `library_dirs` replaces the folders of the executable (tests).
StartedApp start_before_window(
    std::span<const std::string> args, std::chrono::steady_clock::time_point start,
    std::optional<std::vector<std::filesystem::path>> library_dirs = std::nullopt);

// Publishes the engine's answer to the start-up open (called from the reply
// slot's continuation). A document that needs a password goes back to the
// front of pending_paths, to be opened the ordinary way.
// The request the page view makes first for the start-up document: page 1 at
// fit width in a view `view_width` CSS pixels wide at `dpr` device pixels per
// CSS pixel, as a base image (the page view's own layout maths, repeated
// here). Null for a document without pages or a view too narrow to lay out.
std::optional<RenderRequest> first_page_request(const DocInfo& info, int view_width, double dpr, bool night);

// Once the start-up document is open, renders its first page as the page view
// will ask for it, so that the render cache holds the image when the page
// script starts. Called on the main thread when the web view first gets its
// size; returns at once.
void prepare_first_page(const StartedApp& app, int view_width, int scale);

void publish_startup_open(Result<DocInfo> answer, std::string path,
                          std::shared_ptr<Locked<std::vector<std::string>>> pending_paths,
                          WatchWriter<StartupState> slot);

}  // namespace vl
