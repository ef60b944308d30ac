#include "app/startup/engine_startup.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include "app/startup/startup.hpp"
#include "core/engine/client.hpp"
#include "core/runtime/task.hpp"

namespace vl {

namespace {

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "vellora: %s\n", message.c_str());
  std::fflush(stderr);
  std::exit(exit_start_failed);
}

// What the page view's layout uses (ui/src/viewer/layout.ts, render-math.ts).
constexpr double css_px_per_pt = 96.0 / 72.0;
constexpr double side_margin = 16;
constexpr double top_margin = 12, bottom_margin = 12, page_gap = 12;
constexpr double min_zoom = 0.1, max_zoom = 16;
constexpr double content_height_cap = 30'000'000;
constexpr double page_side_cap = 190'000;
constexpr double base_image_max_pixels = 4'000'000;
constexpr double image_side_limit = 8192;
// The page view's vertical scroll bar, always shown (ui/src/styles/view.css).
constexpr int scroll_bar_width = 12;

// A page size as the page reads it from the JSON of DocInfo: the double
// nearest to the float's shortest text.
double as_page_reads(float value) {
  char text[64];
  auto end = std::to_chars(text, text + sizeof text, value).ptr;
  double out = 0;
  std::from_chars(text, end, out);
  return out;
}

// JavaScript's Math.round: halves go up.
double js_round(double v) { return std::floor(v + 0.5); }

}  // namespace

std::optional<FirstPagePlan> first_page_plan(const DocInfo& info, int view_width, double dpr, bool night) {
  if (info.page_sizes.empty() || view_width <= scroll_bar_width || !(dpr > 0)) return std::nullopt;
  const double vw = view_width - scroll_bar_width;
  const double w = as_page_reads(info.page_sizes[0].first);
  const double h = as_page_reads(info.page_sizes[0].second);
  if (!(w > 0) || !(h > 0)) return std::nullopt;
  // maxZoomFor
  double sum = 0, largest = 0;
  for (auto [pw, ph] : info.page_sizes) {
    sum += as_page_reads(ph);
    largest = std::max({largest, as_page_reads(pw), as_page_reads(ph)});
  }
  double limit = max_zoom;
  if (sum > 0) {
    const double height_limit =
        (content_height_cap - top_margin - bottom_margin - page_gap * double(info.page_sizes.size() - 1)) /
        (sum * css_px_per_pt);
    const double side_limit = largest > 0 ? page_side_cap / (largest * css_px_per_pt * std::max(dpr, 0.5)) : max_zoom;
    limit = std::max(min_zoom, std::min({max_zoom, height_limit, side_limit}));
  }
  // fitWidthZoom, clampZoom
  double zoom = std::max(1.0, vw - 2 * side_margin) / (w * css_px_per_pt);
  zoom = std::min(std::max(zoom, min_zoom), limit);
  // layoutPages
  const double scale = zoom * css_px_per_pt;
  const auto device_px = [&](double side) { return std::max(1.0, js_round(side * scale * dpr)); };
  const double px_w = device_px(w);
  const double px_h = device_px(h);
  double widest = 0, content = top_margin;
  for (auto [pw, ph] : info.page_sizes) {
    widest = std::max(widest, device_px(as_page_reads(pw)) / dpr);
    content += device_px(as_page_reads(ph)) / dpr + page_gap;
  }
  const double layout_width = std::max(vw, widest + 2 * side_margin);
  const auto snap = [dpr](double v) { return js_round(v * dpr) / dpr; };
  std::vector<PagePlace> later;
  for (double running = top_margin + px_h / dpr + page_gap; later.size() + 1 < info.page_sizes.size();) {
    if (running >= later_pages_reach) break;
    auto [pw, ph] = info.page_sizes[later.size() + 1];
    const double page_w = device_px(as_page_reads(pw)) / dpr, page_h = device_px(as_page_reads(ph)) / dpr;
    later.push_back({snap(std::max(side_margin, (layout_width - page_w) / 2)), snap(running), page_w, page_h});
    running += page_h + page_gap;
  }
  // baseImageSize
  const double factor = std::min({1.0, std::sqrt(base_image_max_pixels / (px_w * px_h)), image_side_limit / px_w,
                                  image_side_limit / px_h});
  FirstPagePlan plan;
  RenderRequest& request = plan.request;
  request.doc = info.doc_id;
  request.page = 0;
  request.rotation = 0;
  request.page_width = std::uint32_t(factor >= 1 ? px_w : std::max(1.0, std::floor(px_w * factor)));
  request.page_height = std::uint32_t(factor >= 1 ? px_h : std::max(1.0, std::floor(px_h * factor)));
  request.night = night;
  plan.width = px_w / dpr;
  plan.height = px_h / dpr;
  plan.x = snap(std::max(side_margin, (layout_width - plan.width) / 2));
  plan.y = snap(top_margin);
  plan.content_height = content;
  plan.later_pages = std::move(later);
  return plan;
}

std::optional<RenderRequest> first_page_request(const DocInfo& info, int view_width, double dpr, bool night) {
  auto plan = first_page_plan(info, view_width, dpr, night);
  if (!plan) return std::nullopt;
  return plan->request;
}

void prepare_first_page(const StartedApp& app, int view_width, int scale, FirstPageDone done) {
  if (!app.state || !app.engine) {
    if (done) done(std::nullopt);
    return;
  }
  const bool night = app.state->settings.lock()->night;
  std::shared_ptr<EngineShared> engine = app.engine;
  AppState* app_state = app.state.get();  // lives as long as the process
  Watch<StartupState> slot = app.state->startup;
  // Waits on the task executor, never on the main thread.
  spawn([](Watch<StartupState> slot, std::shared_ptr<EngineShared> engine, AppState* app_state, int view_width,
           int scale, bool night, std::shared_ptr<const std::string> protected_name,
           FirstPageDone done) -> Task<void> {
    // Whatever way this ends, the caller hears of it once.
    struct Answer {
      FirstPageDone done;
      std::optional<FirstPageImage> image;
      ~Answer() {
        if (done) done(std::move(image));
      }
    };
    auto answer = std::make_shared<Answer>();
    answer->done = std::move(done);
    std::optional<StartupState> state = co_await slot.wait_until(startup_settled);
    if (state && std::holds_alternative<StartupAbsent>(*state) && !protected_name->empty()) {
      answer->image = FirstPageImage{{}, {}, *protected_name};
      co_return;
    }
    auto* document = state ? std::get_if<StartupDocument>(&*state) : nullptr;
    if (!document) co_return;
    std::optional<FirstPagePlan> plan = first_page_plan(document->info, view_width, double(scale), night);
    if (!plan) co_return;
    auto [sender, receiver] = make_reply_slot<RenderBitmap>();
    std::uint64_t ticket = 0;
    {
      // Recorded with the push, so that the page's request finds it.
      auto running = app_state->first_page_render.lock();
      ticket = push_request(*engine, std::uint8_t(RenderPriority::visible),
                            request::Render{plan->request, std::move(sender)});
      *running = AppState::FirstPageRender{plan->request, ticket, std::nullopt};
    }
    // The image also stays in the render cache, where the page view's own
    // first request finds it.
    receiver.on_reply([engine, app_state, ticket, plan = *plan, answer](Result<RenderBitmap> image) {
      {
        auto running = app_state->first_page_render.lock();
        if (*running && (*running)->ticket == ticket) running->reset();
      }
      if (!image) return;
      timing_mark(*engine, "first_page_prepared");
      answer->image = FirstPageImage{plan, std::move(*image)};
    });
  }(std::move(slot), std::move(engine), app_state, view_width, scale, night, app.protected_name, std::move(done)));
}

void FirstPageAhead::start(const StartedApp& app, int view_width, int scale) {
  shared_ = std::make_shared<Shared>();
  width_ = view_width;
  scale_ = scale;
  prepare_first_page(app, view_width, scale, [shared = shared_](std::optional<FirstPageImage> image) {
    std::unique_lock lock(shared->mutex);
    if (FirstPageDone waiting = std::exchange(shared->waiting, nullptr)) {
      lock.unlock();
      waiting(std::move(image));
      return;
    }
    shared->arrived = true;
    shared->image = std::move(image);
  });
}

void FirstPageAhead::take(const StartedApp& app, int view_width, int scale, FirstPageDone done) {
  if (!shared_ || view_width != width_ || scale != scale_) return prepare_first_page(app, view_width, scale, std::move(done));
  std::unique_lock lock(shared_->mutex);
  if (!shared_->arrived) {
    shared_->waiting = std::move(done);
    return;
  }
  std::optional<FirstPageImage> image = std::move(shared_->image);
  shared_->arrived = false;
  lock.unlock();
  done(std::move(image));
}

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
  // First of all marks: the engine thread marks its own start as soon as it runs.
  timing_mark(*shared, "process_start");
  if (auto started = start_engine_thread(shared, config); !started)
    fatal("failed to start the PDF engine thread: " + started.error().detail);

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
    // Before the open, so that a change racing it is seen as one (a version
    // opened after a change only reloads once more); one stat, before the
    // window's main loop exists.
    app.state->startup_stamp = shared->shown_files.stamp_at(first_native);
    auto [sender, receiver] = make_reply_slot<DocInfo>();
    push_request(*shared, 0, request::Open{first_native, std::nullopt, std::move(sender)});
    // The answer is published from the task executor when it comes; no
    // thread waits for it.
    // VL_TEST_SLOW_STARTUP_MS holds the answer back that long: the real-window
    // tests play a start-up document that opens slower than the window's
    // start-up cover lasts, as on a busy machine.
    const char* slow = std::getenv("VL_TEST_SLOW_STARTUP_MS");
    const long slow_ms = slow ? std::strtol(slow, nullptr, 10) : 0;
    receiver.on_reply([path = *first, pending = app.state->pending_paths, writer = std::move(writer), slow_ms,
                       protected_name = app.protected_name](Result<DocInfo> answer) mutable {
      // The window's first frame asks for the password at once.
      if (!answer && answer.error().code == ErrorCode::password_required)
        *protected_name = std::filesystem::path(path).filename().string();
      if (slow_ms <= 0)
        return publish_startup_open(std::move(answer), std::move(path), std::move(pending), std::move(writer));
      std::thread([=, answer = std::move(answer), writer = std::move(writer)]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(slow_ms, 600000L)));
        publish_startup_open(std::move(answer), std::move(path), std::move(pending), std::move(writer));
      }).detach();
    });
  }
  app.state->engine.engine = shared;
  app.state->startup = watch;
  return app;
}

}  // namespace vl
