// Start-up up to the window: the page engine is started first, the first
// command-line document is queued for opening before anything else is built,
// and AppState is assembled. The window host calls this, then builds the
// shell and runs its event loop.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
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
  // The start-up document's file name when it wants a password, else empty;
  // written before the start-up slot settles, read after.
  std::shared_ptr<std::string> protected_name = std::make_shared<std::string>();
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
// here), and where the view puts that page: x, y, width and height in CSS
// pixels of the view's content, and the height of the whole content. Null for
// a document without pages or a view too narrow to lay out.
struct PagePlace {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const PagePlace&) const = default;
};
struct FirstPagePlan {
  RenderRequest request;
  double x = 0, y = 0, width = 0, height = 0;
  double content_height = 0;
  // Where the next pages go, as far down as the window's own drawing can be
  // scrolled by keys pressed before the page takes them (later_pages_reach).
  std::vector<PagePlace> later_pages;
};
inline constexpr double later_pages_reach = 40'000;
std::optional<FirstPagePlan> first_page_plan(const DocInfo& info, int view_width, double dpr, bool night);
std::optional<RenderRequest> first_page_request(const DocInfo& info, int view_width, double dpr, bool night);

// The first page's image (VLR1 header and RGBA pixels) and where it goes;
// for a start-up document that wants a password, no image and its file name.
struct FirstPageImage {
  FirstPagePlan plan;
  RenderBitmap image;
  std::string protected_name;
};
using FirstPageDone = std::function<void(std::optional<FirstPageImage>)>;

// Once the start-up document is open, renders its first page as the page view
// will ask for it, so that the render cache holds the image when the page
// script starts. Returns at once; `done` is called exactly once, from any
// thread, with the image, with the file name of a start-up document that
// wants a password, or with nothing when there is no start-up document or
// its page could not be rendered.
void prepare_first_page(const StartedApp& app, int view_width, int scale, FirstPageDone done);

// The first page made before the window exists, for the size the window is
// expected to have; handed over when the window has that size, or made again
// for the one it has.
class FirstPageAhead {
 public:
  void start(const StartedApp& app, int view_width, int scale);
  // `done` as for prepare_first_page.
  void take(const StartedApp& app, int view_width, int scale, FirstPageDone done);

 private:
  struct Shared {
    std::mutex mutex;
    bool arrived = false;
    std::optional<FirstPageImage> image;
    FirstPageDone waiting;
  };
  std::shared_ptr<Shared> shared_;
  int width_ = 0, scale_ = 0;
};

void publish_startup_open(Result<DocInfo> answer, std::string path,
                          std::shared_ptr<Locked<std::vector<std::string>>> pending_paths,
                          WatchWriter<StartupState> slot);

}  // namespace vl
