// GTK/WebKit half of the shell: the window "main", the vellora:// scheme that
// serves the page and carries its commands, drag and drop, dialogs.

#include <EGL/egl.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "app/shell/shell.hpp"
#include "app/shell/first_frame.hpp"
#include "app/shell/password_dialog.hpp"
#include "app/shell/print.hpp"
#include "app/identity/identity.hpp"
#include "app/state/app_state.hpp"
#include "core/base/paths.hpp"
#include "app/startup/startup.hpp"
#include "app/user_dirs/user_dirs.hpp"
#include "app/state/settings.hpp"
#include "app/assets/assets.hpp"

namespace vl::shell {

namespace {

constexpr const char* page_uri = "vellora://app/index.html";
constexpr std::string_view page_prefix = "vellora://app/";
constexpr std::size_t max_body = 64u << 20;
// The event that hands a close request of the window to the page.
constexpr std::string_view close_event = "close-requested";
// The first frame: how long the window waits for the start-up document's
// first page before making the web view anyway (opening and rendering it take
// 20-80 ms), how long the cover stays after the page has drawn, and at most.
constexpr std::chrono::milliseconds first_frame_wait{300};
constexpr std::chrono::milliseconds cover_linger{150};
constexpr std::chrono::milliseconds cover_limit{10000};

// What start-up builds off the main thread before any window exists.
struct ShellContext {
  std::string csp;
  std::string data_dir;
  std::string cache_dir;
};

bool build_context(ShellContext& context) {
  if (!assets::find_asset("/index.html")) {
    std::fprintf(stderr, "vellora: the embedded front end has no index.html\n");
    return false;
  }
  context.csp = content_security_policy(app_origin);
  auto data = app_folder(UserFolder::data);
  auto cache = app_folder(UserFolder::cache);
  if (data && cache) {
    context.data_dir = (*data / "webview").string();
    context.cache_dir = (*cache / "webview").string();
  } else {
    // Never a shared folder: the page's storage then lives only as long as the run.
    std::fprintf(stderr, "vellora: %s; the page's storage is not kept\n",
                 (data ? cache.error() : data.error()).c_str());
  }
  return true;
}

using MainJob = std::move_only_function<void()>;

void on_main_thread(MainJob fn) {
  auto* boxed = new MainJob(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<MainJob*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<MainJob*>(data); });
}

// One request of the page waiting for its answer. The answer may come from
// any thread; the request is finished on the main thread. An answer that never
// comes (the responder dropped) still finishes the request.
class PendingRequest {
 public:
  explicit PendingRequest(WebKitURISchemeRequest* request)
      : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}
  ~PendingRequest() {
    if (!answered_) finish({500, "application/json", "\"the request was dropped unanswered\"", {}});
    WebKitURISchemeRequest* request = request_;
    on_main_thread([request] { g_object_unref(request); });
  }

  void finish(HttpReply reply) {
    {
      std::lock_guard lock(mutex_);
      if (answered_) return;
      answered_ = true;
    }
    WebKitURISchemeRequest* request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request_));
    on_main_thread([request, reply = std::move(reply)]() mutable { send(request, std::move(reply)); });
  }

  static void send(WebKitURISchemeRequest* request, HttpReply reply) {
    GBytes* bytes = nullptr;
    if (reply.shared) {
      // A page image goes out in the render cache's own buffer; the GBytes
      // holds a reference until WebKit has read it.
      auto* held = new SharedBytes(std::move(reply.shared));
      bytes = g_bytes_new_with_free_func((*held)->data(), (*held)->size(),
                                         [](gpointer p) { delete static_cast<SharedBytes*>(p); }, held);
    } else {
      auto* text = new std::string(std::move(reply.body));
      bytes = g_bytes_new_with_free_func(text->data(), text->size(),
                                         [](gpointer p) { delete static_cast<std::string*>(p); }, text);
    }
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, guint(reply.status), nullptr);
    if (!reply.content_type.empty()) webkit_uri_scheme_response_set_content_type(response, reply.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : reply.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    // With headers of our own, WebKit takes the type from them, not from the
    // response's content type; nosniff then refuses anything untyped.
    if (!reply.content_type.empty()) soup_message_headers_append(headers, "Content-Type", reply.content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
    g_object_unref(request);
  }

 private:
  WebKitURISchemeRequest* request_;
  std::mutex mutex_;
  bool answered_ = false;
};

std::optional<std::string> read_body(WebKitURISchemeRequest* request) {
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  std::string body;
  if (!stream) return body;
  char chunk[65536];
  bool ok = true;
  for (;;) {
    gssize n = g_input_stream_read(stream, chunk, sizeof chunk, nullptr, nullptr);
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    body.append(chunk, std::size_t(n));
    if (body.size() > max_body) {
      ok = false;
      break;
    }
  }
  g_object_unref(stream);
  if (!ok) return std::nullopt;
  return body;
}

// "*.[pP][dD][fF]" for "pdf": a file named "x.Pdf" is a PDF all the same.
std::string any_case_pattern(const std::string& extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    if (g_ascii_isalpha(c)) {
      pattern += '[';
      pattern += g_ascii_tolower(c);
      pattern += g_ascii_toupper(c);
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      continue;  // never a pattern of the caller's own
    } else {
      pattern += c;
    }
  }
  return pattern;
}

void add_filter(GtkFileChooser* chooser, const FileFilter& filter) {
  GtkFileFilter* f = gtk_file_filter_new();
  gtk_file_filter_set_name(f, filter.name.c_str());
  for (const auto& ext : filter.extensions) gtk_file_filter_add_pattern(f, any_case_pattern(ext).c_str());
  gtk_file_chooser_add_filter(chooser, f);  // takes the floating reference
}

std::optional<std::string> chooser_path(GtkFileChooser* chooser) {
  char* path = gtk_file_chooser_get_filename(chooser);
  if (!path) return std::nullopt;
  std::string result = path;
  g_free(path);
  return result;
}

// Runs a native chooser without blocking the main loop and hands the result on.
using ChooserDone = std::move_only_function<void(GtkFileChooser*, bool)>;

void run_chooser(GtkFileChooserNative* native, ChooserDone done) {
  auto* boxed = new ChooserDone(std::move(done));
  g_signal_connect(native, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     auto* fn = static_cast<ChooserDone*>(data);
                     (*fn)(GTK_FILE_CHOOSER(dialog), response == GTK_RESPONSE_ACCEPT);
                     delete fn;
                     g_object_unref(dialog);
                   }),
                   boxed);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

class MainWindow final : public Window, public ShellHost {
 public:
  MainWindow(ShellConfig config, ShellContext context) : config_(std::move(config)), context_(std::move(context)) {}

  // Creates the window, runs the set-up hook and starts taking launches.
  void start();

  // Window
  bool set_fullscreen(bool on) override;
  void apply_theme(std::string_view theme) override;
  void present() override;
  void emit(std::string_view event, Json payload) override { events_.emit(event, std::move(payload)); }
  void show_save_dialog(SaveDialogRequest request, DialogAnswer answer) override;
  void show_folder_dialog(std::optional<std::string> start_folder, DialogAnswer answer) override;

  // ShellHost
  void set_title(const std::string& title) override { gtk_window_set_title(window_, title.c_str()); }
  void open_dialog(const OpenDialogOptions& options, std::function<void(Json)> answer) override;
  void after(std::chrono::milliseconds delay, std::function<void()> fn) override;
  Json scroll_key_taken(bool scrolled) override;
  void frame_painted(std::uint64_t id) override;

 private:
  void create_window();
  void create_view();
  // The first frame: asked for when the window first gets its size, drawn
  // until the page shows as much; the web view is made once it is on screen.
  void on_cover_sized(int width, int scale);
  void on_cover_drawn();
  void first_frame_ready(std::optional<FirstFrameImage> image);
  void create_view_soon();
  void page_shown(bool whole) override;
  // Whether the cover shows the first page's image (which the page then
  // shows only once it has drawn that page too).
  bool cover_shows_page() const;
  // The page asked to print (print.hpp).
  void print(WebKitPrintOperation* op);
  void handle_scheme(WebKitURISchemeRequest* request);
  bool from_our_page(WebKitURISchemeRequest* request);
  bool decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void set_background(const GdkRGBA& color);
  void apply_theme_now(std::string_view theme);
  // A path for the page, as text; see PathRegistry::hand_out.
  std::string hand_out(const std::string& path) {
    return config_.state ? config_.state->paths.lock()->hand_out(path) : path_text(path);
  }

  // The title bar's close button or Alt+F4. A page that listens is asked:
  // it keeps the window open while the user keeps unsaved work, and closes it
  // itself (window.close(), the view's "close") otherwise. A page that is not
  // running yet, or whose process has gone, does not hold the window.
  gboolean on_close_request() {
    if (!view_ || !events_.listens(close_event)) return FALSE;
    events_.emit(close_event, nullptr);
    return TRUE;
  }

  // Keys GTK keeps for itself that the page's key map binds.
  gboolean on_key_press(GdkEventKey* event);
  // Until the page shows its first screen it cannot take keys: they are
  // kept, in order, and handed to it then. Keys that scroll the view scroll
  // the cover's drawing meanwhile, by the amounts the page will scroll by.
  gboolean hold_key(GdkEventKey* event);
  void scroll_cover();
  // The cover stays until the page has scrolled by every press it shows
  // (see page_shown): the presses handed to the page, one entry per report
  // to come, and a report come, or the page's word that it shows its first
  // screen whole.
  void cover_keys_handed(std::size_t presses);
  void cover_keys_reported(bool scrolled);
  enum class CoverCheck { report, shown, whole };
  void lift_cover_when_keys_taken(CoverCheck why);
  void replay_held_keys();
  void drop_held_keys();
  // Scroll keys on a busy machine. WebKit gives the page one key at a time,
  // the next only once the page has drawn the refresh the previous one
  // caused: on two loaded cores a key every 100-500 ms, so the 40 presses of
  // a held Page Down sent in 2 s reached the page over 9 s and the view
  // showed their place 7-34 s after the last press. While a scroll key given
  // to the page is not yet reported back (scroll_key_taken), later ones are
  // held here, and the report's answer hands all of them over: the page
  // scrolls by them in one refresh. When the page did not scroll for the key
  // (a field, a menu or a dialog took it), the held keys go to it as key
  // events, in order.
  gboolean on_scroll_key(GdkEventKey* event);
  void give_held_scroll_keys();
  void lift_cover();
  // A mark in the timing log (VLRA_TIMING_LOG).
  void mark(std::string_view name);
  void mark_once(std::string_view name) {
    if (std::find(marked_.begin(), marked_.end(), name) != marked_.end()) return;
    marked_.emplace_back(name);
    mark(name);
  }

  // Drag and drop of files from outside: handled here so that WebKit never
  // navigates to a dropped file; in-page drags stay WebKit's.
  bool outside_file_drag(GdkDragContext* context);
  gboolean on_drag_motion(GdkDragContext* context, gint x, gint y, guint time);
  void on_drag_leave(GdkDragContext* context);
  gboolean on_drag_drop(GdkDragContext* context, gint x, gint y, guint time);
  void on_drag_data(GdkDragContext* context, gint x, gint y, GtkSelectionData* data, guint time);
  void emit_drag(const char* type, gint x, gint y, const std::vector<std::string>* paths);

  ShellConfig config_;
  ShellContext context_;
  std::unique_ptr<RequestPipeline> pipeline_;
  // The commands hold the window through this; it lives as long as the process.
  std::shared_ptr<CallerWindow> self_{std::shared_ptr<CallerWindow>(), this};
  EventHub events_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* overlay_ = nullptr;
  GtkWidget* cover_ = nullptr;  // null once the page has drawn
  std::optional<FirstFrameImage> first_frame_;
  int first_frame_width_ = 0;  // the window width the first frame was made for
  bool first_frame_asked_ = false;
  bool first_frame_settled_ = false;
  bool view_coming_ = false;
  bool page_ready_ = false;  // the page takes keys
  bool page_whole_ = false;  // and shows its first screen whole
  std::vector<GdkEvent*> held_keys_;
  std::vector<GdkEvent*> held_scroll_keys_;
  int scroll_keys_out_ = 0;  // given to the page and not reported back
  unsigned scroll_key_reports_ = 0;
  double cover_scroll_ = 0;  // CSS pixels, as the page's scroll top
  int prompt_typed_ = 0;     // characters typed before the page took keys
  std::vector<std::string> marked_;  // marks made once
  // The scroll key presses the cover's drawing has moved by, in order.
  std::vector<std::pair<unsigned, unsigned>> cover_keys_;  // key value, modifiers
  // Scroll key presses handed to the page while the cover shows, one entry
  // per report to come (scroll_key_taken), and how many it has taken.
  std::deque<std::size_t> cover_handed_;
  std::size_t cover_taken_ = 0;
  // Once the page has scrolled by every press, the answer to its report asks
  // it to say when it has painted the view (frame_painted): the number asked
  // for, 0 while none is.
  bool cover_wants_paint_ = false;
  std::uint64_t cover_paint_ = 0;
  std::uint64_t paint_asks_ = 0;
  bool dark_ = false;
  GdkRGBA background_{232 / 255.0, 234 / 255.0, 237 / 255.0, 1.0};
  GtkCssProvider* background_css_ = nullptr;
  bool dragging_ = false;
  bool dropping_ = false;
  gint drag_x_ = 0, drag_y_ = 0;
};

void MainWindow::create_window() {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, std::string(product_name).c_str());
  gtk_window_set_default_size(window_, default_window_width, default_window_height);
  GdkGeometry hints{};
  hints.min_width = 480;
  hints.min_height = 360;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_role(window_, "main");
  gtk_window_set_icon_name(window_, std::string(app_id).c_str());
  set_background(GdkRGBA{232 / 255.0, 234 / 255.0, 237 / 255.0, 1.0});

  // The window appears before the web view exists: making the web view takes
  // about 0.4 s (its graphics set-up and processes), the window's first frame
  // a few milliseconds. Until the page has drawn, a cover above the view shows
  // the bars and the first page as the page will show them.
  overlay_ = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(window_), overlay_);
  cover_ = gtk_drawing_area_new();
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), cover_);
  g_signal_connect(cover_, "size-allocate", G_CALLBACK(+[](GtkWidget* widget, GdkRectangle* area, gpointer self) {
                     static_cast<MainWindow*>(self)->on_cover_sized(area->width, gtk_widget_get_scale_factor(widget));
                   }),
                   this);
  g_signal_connect(cover_, "draw", G_CALLBACK(+[](GtkWidget* widget, cairo_t* cr, gpointer self) -> gboolean {
                     auto* window = static_cast<MainWindow*>(self);
                     const int width = gtk_widget_get_allocated_width(widget);
                     // A window resized meanwhile shows the page elsewhere: the bars alone
                     // then. The password prompt sits in the middle of any size.
                     const bool prompt = window->first_frame_ && !window->first_frame_->frame.protected_name.empty();
                     const bool fits = window->first_frame_ && (prompt || width == window->first_frame_width_);
                     paint_first_frame(cr, width, gtk_widget_get_allocated_height(widget),
                                       fits ? &*window->first_frame_ : nullptr, window->dark_,
                                       fits ? window->cover_scroll_ : 0, window->prompt_typed_);
                     if (prompt) window->mark_once("window_password_prompt");
                     window->on_cover_drawn();
                     return TRUE;
                   }),
                   this);
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { std::_Exit(0); }), nullptr);
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     return static_cast<MainWindow*>(self)->on_close_request();
                   }),
                   this);
  // Connected handlers run before the window's own key handling.
  g_signal_connect(window_, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* event, gpointer self) {
                     auto* window = static_cast<MainWindow*>(self);
                     if (!window->page_ready_) return window->hold_key(event);
                     // Keys pressed while the cover waits for the page move it as before.
                     if (window->cover_ && scroll_key_name(event->keyval, event->state) && window->view_ &&
                         gtk_widget_has_focus(GTK_WIDGET(window->view_))) {
                       window->cover_keys_.emplace_back(event->keyval, event->state);
                       window->scroll_cover();
                     }
                     return window->on_key_press(event);
                   }),
                   this);
  g_signal_connect(window_, "key-release-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* event, gpointer self) {
                     auto* window = static_cast<MainWindow*>(self);
                     return window->page_ready_ ? FALSE : window->hold_key(event);
                   }),
                   this);
}

gboolean MainWindow::hold_key(GdkEventKey* event) {
  // A key held down repeats about 30 times a second; a start-up of a few
  // seconds keeps a few hundred events at most.
  constexpr std::size_t most = 4096;
  if (held_keys_.size() >= most) return TRUE;
  held_keys_.push_back(gdk_event_copy(reinterpret_cast<GdkEvent*>(event)));
  // What is typed for a protected start-up document's prompt shows in the
  // window's drawing of it; the keys go to the page's own prompt.
  if (event->type == GDK_KEY_PRESS) {
    const int typed = prompt_typed(event->keyval, event->state, prompt_typed_);
    if (typed != prompt_typed_) {
      prompt_typed_ = typed;
      if (cover_ && first_frame_ && !first_frame_->frame.protected_name.empty()) gtk_widget_queue_draw(cover_);
    }
  }
  if (event->type == GDK_KEY_PRESS && scroll_key_name(event->keyval, event->state)) {
    cover_keys_.emplace_back(event->keyval, event->state);
    scroll_cover();
  }
  return TRUE;
}

// From every press so far, so that keys pressed before the first page was
// there move the drawing as they will move the page.
void MainWindow::scroll_cover() {
  if (!cover_ || !first_frame_ || gtk_widget_get_allocated_width(cover_) != first_frame_width_) return;
  const int view_height = first_frame_view_height(gtk_widget_get_allocated_height(cover_));
  double scroll = 0;
  for (const auto& [keyval, modifiers] : cover_keys_) {
    if (auto to = key_scroll(keyval, modifiers, scroll, view_height, first_frame_->frame.content_height)) scroll = *to;
  }
  if (scroll != cover_scroll_) {
    cover_scroll_ = scroll;
    gtk_widget_queue_draw(cover_);
  }
}

void MainWindow::replay_held_keys() {
  std::vector<GdkEvent*> keys = std::move(held_keys_);
  held_keys_.clear();
  for (GdkEvent* key : keys) {
    // The view has the focus first, so that scroll keys go the way of
    // on_scroll_key and their reports count for the cover.
    if (view_ && !gtk_widget_has_focus(GTK_WIDGET(view_))) gtk_widget_grab_focus(GTK_WIDGET(view_));
    if (view_ && !(key->type == GDK_KEY_PRESS && on_key_press(&key->key))) gtk_widget_event(GTK_WIDGET(view_), key);
    gdk_event_free(key);
  }
}

void MainWindow::drop_held_keys() {
  for (GdkEvent* key : held_keys_) gdk_event_free(key);
  held_keys_.clear();
  page_ready_ = true;
  lift_cover();
}

void MainWindow::on_cover_sized(int width, int scale) {
  if (first_frame_asked_ || width <= 1) return;
  first_frame_asked_ = true;
  first_frame_width_ = width;
  if (!config_.prepare_first_frame) return first_frame_ready(std::nullopt);
  config_.prepare_first_frame(width, scale, [this](std::optional<FirstFrame> frame) {
    std::optional<FirstFrameImage> image = frame ? first_frame_image(std::move(*frame)) : std::nullopt;
    on_main_thread([this, image = std::move(image)]() mutable { first_frame_ready(std::move(image)); });
  });
  // A start-up document that takes long to open does not hold the window back.
  after(first_frame_wait, [this] { create_view_soon(); });
}

void MainWindow::first_frame_ready(std::optional<FirstFrameImage> image) {
  first_frame_settled_ = true;
  // A page that already shows its own frame is not covered by an image that
  // came after it: the cover is on its way out.
  if (!cover_ || page_ready_) return;
  first_frame_ = std::move(image);
  gtk_widget_queue_draw(cover_);
  scroll_cover();
}

void MainWindow::on_cover_drawn() {
  if (first_frame_settled_) create_view_soon();
}

void MainWindow::create_view_soon() {
  if (view_coming_) return;
  view_coming_ = true;
  // After the frame just drawn has reached the screen.
  g_idle_add(
      [](gpointer self) -> gboolean {
        gdk_display_flush(gdk_display_get_default());
        static_cast<MainWindow*>(self)->create_view();
        return G_SOURCE_REMOVE;
      },
      this);
}

void MainWindow::page_shown(bool whole) {
  on_main_thread([this, whole] {
    if (whole) page_whole_ = true;
    if (!page_ready_) {
      page_ready_ = true;
      mark("window_page_ready");  // on this thread: in order with "window_cover_limit"
      // The page shows its document from when it asks for the first page's
      // image: a page of nested forms took 11 s to draw (and then failed),
      // and keys held until it drew were never handed over, the toolbar and
      // tabs hidden under the cover all that time.
      replay_held_keys();
      // The page has drawn its view at the top; the cover shows it where the
      // held keys put it. On two loaded cores the page took the first key
      // 0.2-1 s after drawing and the rest (one batch) 0.4-2 s later: a cover
      // gone meanwhile showed the presses undone, the view back at its top.
      // It stays until the page has scrolled by every press it shows; a page
      // that never says so does not keep it for good.
      after(cover_limit * 3, [this] { lift_cover(); });
    }
    lift_cover_when_keys_taken(whole ? CoverCheck::whole : CoverCheck::shown);
  });
}

bool MainWindow::cover_shows_page() const {
  return cover_ && first_frame_ && first_frame_->frame.protected_name.empty() && !first_frame_->rgb.empty() &&
         gtk_widget_get_allocated_width(cover_) == first_frame_width_;
}

void MainWindow::lift_cover_when_keys_taken(CoverCheck why) {
  if (!cover_ || !page_ready_ || cover_taken_ < cover_keys_.size()) return;
  // The first page the cover draws stays until the page has drawn it too
  // (it asks for the image before it has it): the page's own sheet, blank
  // for the moments the image still takes, would show between the two.
  if (!page_whole_ && cover_shows_page()) return;
  // The page's frame reaches the window a moment after the page has drawn it.
  if (cover_keys_.empty() || !view_) return after(cover_linger, [this] { lift_cover(); });
  // The page reports its first screen whole on the display frame after it
  // has drawn it: with every press taken before, that frame shows them.
  if (why == CoverCheck::whole) return after(cover_linger, [this] { lift_cover(); });
  // The page reports a press as soon as it has moved its view, before that
  // view is painted: on two busy cores the frame came seconds later, and a
  // cover gone at the report (or at the web view's next draw, which may be
  // the cover's own) showed the presses undone. So the answer to the report
  // asks the page to say when it has painted (see scroll_key_taken).
  if (why == CoverCheck::report) cover_wants_paint_ = true;
}

void MainWindow::frame_painted(std::uint64_t id) {
  if (!cover_ || id == 0 || id != cover_paint_) return;
  cover_paint_ = 0;
  // The page's word comes once its frame is painted; the linger covers the
  // window's own drawing of that frame.
  after(cover_linger, [this] { lift_cover(); });
}

void MainWindow::cover_keys_handed(std::size_t presses) {
  if (cover_ && page_ready_) cover_handed_.push_back(presses);
}

void MainWindow::cover_keys_reported(bool scrolled) {
  if (cover_handed_.empty()) return;
  cover_taken_ += cover_handed_.front();
  cover_handed_.pop_front();
  // Keys the page did not scroll by (a field or a dialog took them): its own view is what counts.
  if (!scrolled) cover_taken_ = cover_keys_.size();
  lift_cover_when_keys_taken(CoverCheck::report);
}

void MainWindow::mark(std::string_view name) {
  if (config_.state && config_.state->engine.engine) timing_mark(*config_.state->engine.engine, name);
}

void MainWindow::lift_cover() {
  cover_wants_paint_ = false;
  cover_paint_ = 0;
  if (cover_) gtk_widget_destroy(std::exchange(cover_, nullptr));
  first_frame_.reset();
  cover_keys_.clear();
  cover_handed_.clear();
}

void MainWindow::create_view() {
  // Keep the page's data (the theme key in local storage) across runs.
  WebKitWebsiteDataManager* data =
      context_.data_dir.empty()
          ? webkit_website_data_manager_new_ephemeral()
          : webkit_website_data_manager_new("base-data-directory", context_.data_dir.c_str(), "base-cache-directory",
                                            context_.cache_dir.c_str(), nullptr);
  WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(
      web, std::string(app_scheme).c_str(),
      [](WebKitURISchemeRequest* request, gpointer self) { static_cast<MainWindow*>(self)->handle_scheme(request); },
      this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(app_scheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(app_scheme).c_str());

  WebKitSettings* settings = webkit_settings_new();
  // Chosen by measurement (bench/viewer/visual_ready.sh): with compositing off the window
  // settles about 0.55 s after launch instead of 1.9 s with WebKit's default.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
#ifdef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#else
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(web);
  // The policy handler goes in before the first load; everything else can
  // wait until the web process is on its way.
  g_signal_connect(view_, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer self) -> gboolean {
                     return static_cast<MainWindow*>(self)->decide_policy(decision, type);
                   }),
                   this);
  webkit_web_view_load_uri(view_, page_uri);

  g_signal_connect(view_, "print", G_CALLBACK(+[](WebKitWebView*, WebKitPrintOperation* op, gpointer self) -> gboolean {
                     static_cast<MainWindow*>(self)->print(op);
                     return TRUE;
                   }),
                   this);
  // The page closes the window once nothing unsaved holds it (see on_close_request).
  g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                     gtk_widget_destroy(GTK_WIDGET(static_cast<MainWindow*>(self)->window_));
                   }),
                   this);
  // A page whose process has gone answers no close request, and takes no
  // keys held for it.
  g_signal_connect(view_, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
                     auto* window = static_cast<MainWindow*>(self);
                     window->events_.reset();
                     window->drop_held_keys();
                     window->scroll_keys_out_ = 0;
                     window->give_held_scroll_keys();
                   }),
                   this);
  // No new windows: the page has exactly one.
  g_signal_connect(view_, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                   nullptr);
  // The page draws its own tooltips from the `title` attributes, following
  // what is on screen; WebKit's would stay put until the pointer moves, over
  // whatever replaced the element they name, so they are never shown.
  g_signal_connect(view_, "query-tooltip",
                   G_CALLBACK(+[](GtkWidget* widget, gint, gint, gboolean, GtkTooltip*, gpointer) -> gboolean {
                     g_signal_stop_emission_by_name(widget, "query-tooltip");
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     // A new page instance starts with no listeners; answers
                     // parked for the old one go nowhere.
                     if (event != WEBKIT_LOAD_COMMITTED) return;
                     auto* window = static_cast<MainWindow*>(self);
                     window->events_.reset();
                     window->scroll_keys_out_ = 0;  // nor report the keys it was given
                   }),
                   this);
  g_signal_connect(view_, "drag-motion",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext* c, gint x, gint y, guint t, gpointer self) -> gboolean {
                     return static_cast<MainWindow*>(self)->on_drag_motion(c, x, y, t);
                   }),
                   this);
  g_signal_connect(view_, "drag-leave", G_CALLBACK(+[](GtkWidget*, GdkDragContext* c, guint, gpointer self) {
                     static_cast<MainWindow*>(self)->on_drag_leave(c);
                   }),
                   this);
  g_signal_connect(view_, "drag-drop",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext* c, gint x, gint y, guint t, gpointer self) -> gboolean {
                     return static_cast<MainWindow*>(self)->on_drag_drop(c, x, y, t);
                   }),
                   this);
  g_signal_connect(view_, "drag-data-received",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext* c, gint x, gint y, GtkSelectionData* d, guint,
                                  guint t, gpointer self) { static_cast<MainWindow*>(self)->on_drag_data(c, x, y, d, t); }),
                   this);

  webkit_web_view_set_background_color(view_, &background_);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), GTK_WIDGET(view_));
  if (cover_) gtk_overlay_reorder_overlay(GTK_OVERLAY(overlay_), cover_, -1);
  gtk_widget_show(GTK_WIDGET(view_));
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  // A page that takes long to draw (its process slow to start on a busy
  // machine, a document slow to open) does not leave the cover up; the keys
  // stay held until the page can act on them, as a page without its document
  // would drop them. A cover the keys have scrolled stays until the page has
  // taken them: gone, it showed them undone, the page's view at its top, for
  // as long as the page still took to draw (2-36 s on two busy cores at
  // load 30-50).
  after(cover_limit, [this] {
    if (page_ready_ || !cover_) return;
    // Nor does it lift a cover that asks for a password: the page's own
    // prompt takes the keys typed into it when it comes.
    if (first_frame_ && (cover_scroll_ != 0 || !first_frame_->frame.protected_name.empty()))
      return mark("window_cover_kept");
    mark("window_cover_limit");
    lift_cover();
  });
}

void MainWindow::print(WebKitPrintOperation* op) {
  // A print that went wrong after the user chose to print is said on the page.
  print_page(view_, op, window_, [this](const std::string& reason) {
    events_.emit("print-failed", Json{{"reason", reason}});
  });
}

void MainWindow::start() {
  pipeline_ = std::make_unique<RequestPipeline>(RequestPipeline::Config{
      config_.dispatcher, self_, this, &events_, context_.csp, nullptr});
  create_window();
  // The certificate database asks for its password from a blocking-pool
  // thread; the dialog runs here, owned by the window.
  set_password_prompt([this](PasswordRequest request, PasswordAnswer answer) {
    on_main_thread([this, request = std::move(request), answer = std::move(answer)]() mutable {
      ask_password(window_, request, std::move(answer));
    });
  });
  if (config_.on_window_created) config_.on_window_created(*this);
  gtk_widget_show_all(GTK_WIDGET(window_));
  if (config_.instance) {
    config_.instance->serve([this](LaunchMessage message) {
      on_main_thread([this, message = std::move(message)] {
        if (config_.state) single_instance_open_files(*config_.state, message, *this);
      });
    });
  }
}

namespace {

// A report that never comes (a page that stopped listening) must not keep
// keys: after this long they go to the page as key events.
constexpr std::chrono::milliseconds scroll_report_wait{3000};

}  // namespace

gboolean MainWindow::on_scroll_key(GdkEventKey* event) {
  if (!view_ || !gtk_widget_has_focus(GTK_WIDGET(view_))) return FALSE;
  if (scroll_keys_out_ == 0 && held_scroll_keys_.empty()) {
    scroll_keys_out_ = 1;
    cover_keys_handed(1);
    return FALSE;  // to the web view, as any key
  }
  held_scroll_keys_.push_back(gdk_event_copy(reinterpret_cast<GdkEvent*>(event)));
  if (held_scroll_keys_.size() == 1) {
    after(scroll_report_wait, [this, reports = scroll_key_reports_] {
      if (reports != scroll_key_reports_) return;
      scroll_keys_out_ = 0;
      give_held_scroll_keys();
    });
  }
  return TRUE;
}

void MainWindow::give_held_scroll_keys() {
  std::vector<GdkEvent*> keys = std::exchange(held_scroll_keys_, {});
  for (GdkEvent* key : keys) {
    if (view_) {
      ++scroll_keys_out_;
      cover_keys_handed(1);
      gtk_widget_event(GTK_WIDGET(view_), key);
    }
    gdk_event_free(key);
  }
}

Json MainWindow::scroll_key_taken(bool scrolled) {
  cover_keys_reported(scrolled);
  ++scroll_key_reports_;
  if (scroll_keys_out_ > 0) --scroll_keys_out_;
  Json keys = Json::array();
  if (scroll_keys_out_ == 0 && !held_scroll_keys_.empty()) {
    if (!scrolled) {
      give_held_scroll_keys();
    } else {
      for (GdkEvent* key : std::exchange(held_scroll_keys_, {})) {
        Json item = Json::object();
        item["key"] = std::string(*scroll_key_name(key->key.keyval, key->key.state));
        item["shift"] = (key->key.state & GDK_SHIFT_MASK) != 0;
        keys.push_back(std::move(item));
        gdk_event_free(key);
      }
      scroll_keys_out_ = 1;  // the page reports the batch as one
      cover_keys_handed(keys.size());
    }
  }
  Json painted = nullptr;
  if (std::exchange(cover_wants_paint_, false) && cover_ && keys.empty()) {
    cover_paint_ = ++paint_asks_;
    painted = cover_paint_;
  }
  Json reply = Json::object();
  reply["keys"] = std::move(keys);
  reply["painted"] = std::move(painted);
  return reply;
}

gboolean MainWindow::on_key_press(GdkEventKey* event) {
  if (scroll_key_name(event->keyval, event->state)) return on_scroll_key(event);
  // Other keys come after the scroll keys held before them.
  if (!held_scroll_keys_.empty()) give_held_scroll_keys();
  // Ctrl+Tab and Ctrl+Shift+Tab move the focus in GTK; the page cycles its
  // tabs with them. Shift+Tab arrives as ISO_Left_Tab, which the page never
  // sees as "Tab": both go to the page as Tab (Shift kept in the state).
  const bool ctrl = (event->state & GDK_CONTROL_MASK) != 0;
  const bool tab =
      event->keyval == GDK_KEY_Tab || event->keyval == GDK_KEY_ISO_Left_Tab || event->keyval == GDK_KEY_KP_Tab;
  if (!ctrl || !tab || !view_) return FALSE;
  GdkEvent* copy = gdk_event_copy(reinterpret_cast<GdkEvent*>(event));
  copy->key.keyval = GDK_KEY_Tab;
  if (!gtk_widget_has_focus(GTK_WIDGET(view_))) gtk_widget_grab_focus(GTK_WIDGET(view_));
  gtk_widget_event(GTK_WIDGET(view_), copy);
  gdk_event_free(copy);
  return TRUE;
}

bool MainWindow::from_our_page(WebKitURISchemeRequest* request) {
  if (webkit_uri_scheme_request_get_web_view(request) != view_) return false;
  const char* page = webkit_web_view_get_uri(view_);
  if (!page || !std::string_view(page).starts_with(page_prefix)) return false;
  // Requests the page makes itself carry its origin; anything else is not the page.
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  return origin == nullptr || std::string_view(origin) == app_origin;
}

void MainWindow::handle_scheme(WebKitURISchemeRequest* request) {
  auto pending = std::make_shared<PendingRequest>(request);
  Responder respond = [pending](HttpReply reply) { pending->finish(std::move(reply)); };
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!uri || !std::string_view(uri).starts_with(page_prefix))
    return respond({404, "text/plain; charset=utf-8", "not found", {}});
  PageRequest page;
  page.path = webkit_uri_scheme_request_get_path(request);
  if (auto cut = page.path.find_first_of("?#"); cut != std::string::npos) page.path.resize(cut);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  page.method = method ? method : "GET";
  if (page.method == "POST") {
    page.from_page = from_our_page(request);
    if (page.from_page) page.body = read_body(request);
  }
  pipeline_->handle(std::move(page), std::move(respond));
}

bool MainWindow::decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return true;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* target = webkit_navigation_action_get_request(action);
    const char* uri = target ? webkit_uri_request_get_uri(target) : nullptr;
    // The page never leaves its own origin; links go out through open_url.
    if (!uri || !std::string_view(uri).starts_with(page_prefix)) {
      webkit_policy_decision_ignore(decision);
      return true;
    }
  }
  return false;
}

void MainWindow::set_background(const GdkRGBA& color) {
  char css[128];
  std::snprintf(css, sizeof css, "window { background-color: rgba(%d,%d,%d,%g); }", int(color.red * 255 + 0.5),
                int(color.green * 255 + 0.5), int(color.blue * 255 + 0.5), color.alpha);
  if (!background_css_) {
    background_css_ = gtk_css_provider_new();
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)),
                                   GTK_STYLE_PROVIDER(background_css_), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  gtk_css_provider_load_from_data(background_css_, css, -1, nullptr);
  background_ = color;
  if (view_) webkit_web_view_set_background_color(view_, &color);
}

void MainWindow::apply_theme(std::string_view theme) {
  on_main_thread([this, theme = std::string(theme)] { apply_theme_now(theme); });
}

void MainWindow::apply_theme_now(std::string_view theme) {
  GtkSettings* settings = gtk_settings_get_default();
  // What the system prefers, taken once before we first override it.
  static std::optional<bool> system_dark;
  if (settings && !system_dark) {
    gboolean prefer = FALSE;
    gchar* name = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer, "gtk-theme-name", &name, nullptr);
    std::string lower = name ? name : "";
    g_free(name);
    for (char& c : lower) c = char(g_ascii_tolower(c));
    system_dark = prefer || lower.ends_with("-dark") || lower.ends_with(":dark");
  }
  std::optional<bool> window_dark;
  switch (window_theme(theme)) {
    case WindowTheme::dark: window_dark = true; break;
    case WindowTheme::light: window_dark = false; break;
    case WindowTheme::follow_system: window_dark = system_dark; break;
  }
  // The web view follows the toolkit's preference for its colour scheme.
  if (settings && window_dark) g_object_set(settings, "gtk-application-prefer-dark-theme", gboolean(*window_dark), nullptr);
  dark_ = window_dark.value_or(false);
  if (cover_) gtk_widget_queue_draw(cover_);
  Rgba color = theme_background(theme, window_dark);
  set_background(GdkRGBA{color.red / 255.0, color.green / 255.0, color.blue / 255.0, color.alpha / 255.0});
}

bool MainWindow::set_fullscreen(bool on) {
  if (on)
    gtk_window_fullscreen(window_);
  else
    gtk_window_unfullscreen(window_);
  // The window manager changes the state later, so the window cannot say yet;
  // the request is then the answer.
  return on;
}

void MainWindow::present() {
  gtk_window_deiconify(window_);
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

void MainWindow::open_dialog(const OpenDialogOptions& options, std::function<void(Json)> answer) {
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(nullptr, window_, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(native), options.multiple);
  for (const auto& filter : options.filters) add_filter(GTK_FILE_CHOOSER(native), filter);
  bool multiple = options.multiple;
  run_chooser(native, [this, multiple, answer = std::move(answer)](GtkFileChooser* chooser, bool accepted) mutable {
    if (!accepted) return answer(nullptr);
    if (!multiple) {
      auto path = chooser_path(chooser);
      return answer(path ? Json(hand_out(*path)) : Json(nullptr));
    }
    Json list = Json::array();
    GSList* names = gtk_file_chooser_get_filenames(chooser);
    for (GSList* item = names; item; item = item->next) {
      list.push_back(hand_out(static_cast<char*>(item->data)));
      g_free(item->data);
    }
    g_slist_free(names);
    answer(list.empty() ? Json(nullptr) : list);
  });
}

void MainWindow::show_save_dialog(SaveDialogRequest request, DialogAnswer answer) {
  on_main_thread([this, request = std::move(request), answer = std::move(answer)]() mutable {
    GtkFileChooserNative* native =
        gtk_file_chooser_native_new(nullptr, window_, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(native);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    add_filter(chooser, FileFilter{request.filter_name, request.extensions});
    if (request.start_folder) gtk_file_chooser_set_current_folder(chooser, request.start_folder->c_str());
    gtk_file_chooser_set_current_name(chooser, request.initial_name.c_str());
    run_chooser(native, [answer = std::move(answer)](GtkFileChooser* chooser, bool accepted) mutable {
      answer(accepted ? chooser_path(chooser) : std::nullopt);
    });
  });
}

void MainWindow::show_folder_dialog(std::optional<std::string> start_folder, DialogAnswer answer) {
  on_main_thread([this, start_folder = std::move(start_folder), answer = std::move(answer)]() mutable {
    GtkFileChooserNative* native =
        gtk_file_chooser_native_new(nullptr, window_, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    if (start_folder) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(native), start_folder->c_str());
    run_chooser(native, [answer = std::move(answer)](GtkFileChooser* chooser, bool accepted) mutable {
      answer(accepted ? chooser_path(chooser) : std::nullopt);
    });
  });
}

void MainWindow::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, guint(delay.count()),
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool MainWindow::outside_file_drag(GdkDragContext* context) {
  if (gtk_drag_get_source_widget(context) != nullptr) return false;
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
    gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(t->data));
    bool uris = name && std::strcmp(name, "text/uri-list") == 0;
    g_free(name);
    if (uris) return true;
  }
  return false;
}

void MainWindow::emit_drag(const char* type, gint x, gint y, const std::vector<std::string>* paths) {
  Json payload = Json::object();
  payload["type"] = type;
  if (paths) payload["paths"] = *paths;
  payload["position"] = {{"x", x}, {"y", y}};
  events_.emit("drag", std::move(payload));
}

gboolean MainWindow::on_drag_motion(GdkDragContext* context, gint x, gint y, guint time) {
  if (!outside_file_drag(context)) return FALSE;
  bool moved = !dragging_ || x != drag_x_ || y != drag_y_;
  drag_x_ = x;
  drag_y_ = y;
  if (!dragging_) {
    dragging_ = true;
    emit_drag("enter", x, y, nullptr);
  } else if (moved) {
    emit_drag("over", x, y, nullptr);
  }
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

void MainWindow::on_drag_leave(GdkDragContext* context) {
  if (!dragging_) return;
  g_signal_stop_emission_by_name(view_, "drag-leave");
  // GTK sends a leave right before the drop; only a leave without a drop
  // behind it is the drag going away.
  g_idle_add(
      [](gpointer self) -> gboolean {
        auto* window = static_cast<MainWindow*>(self);
        if (window->dragging_ && !window->dropping_) {
          window->dragging_ = false;
          window->emit_drag("leave", window->drag_x_, window->drag_y_, nullptr);
        }
        return G_SOURCE_REMOVE;
      },
      this);
}

gboolean MainWindow::on_drag_drop(GdkDragContext* context, gint x, gint y, guint time) {
  if (!outside_file_drag(context)) return FALSE;
  dropping_ = true;
  drag_x_ = x;
  drag_y_ = y;
  gtk_drag_get_data(GTK_WIDGET(view_), context, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void MainWindow::on_drag_data(GdkDragContext* context, gint x, gint y, GtkSelectionData* data, guint time) {
  if (!dropping_) return;
  g_signal_stop_emission_by_name(view_, "drag-data-received");
  std::vector<std::string> paths;
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** uri = uris; *uri; ++uri) {
      if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
        paths.push_back(hand_out(path));
        g_free(path);
      }
    }
    g_strfreev(uris);
  }
  gtk_drag_finish(context, !paths.empty(), FALSE, time);
  dropping_ = false;
  dragging_ = false;
  emit_drag("drop", drag_x_, drag_y_, &paths);
}

}  // namespace

void keep_gl_drivers_out() {
  // Making the web context opens EGL in this process, which loads the GL
  // driver and, through it, LLVM: 26-28 MiB of this process's 88-93 MiB PSS
  // (LLVM's relocated data alone 8 MiB) and their relocation at every start.
  // This process never draws with GL (GTK's GL is off, the web view draws
  // without the GPU, see create_view), and WebKit goes on without a display
  // here. The EGL loader reads its list of drivers once, on the first call:
  // made here with an empty list, the list stays empty for this process,
  // and the variable is gone again before any other process is started (the
  // web process needs its driver). A list the user gave is kept.
  if (g_getenv("__EGL_VENDOR_LIBRARY_FILENAMES") || g_getenv("__EGL_VENDOR_LIBRARY_DIRS")) return;
  g_setenv("__EGL_VENDOR_LIBRARY_FILENAMES", "", TRUE);
  (void)eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  g_unsetenv("__EGL_VENDOR_LIBRARY_FILENAMES");
}

void run_window(ShellConfig config) {
  // The context is a few strings and a table lookup (microseconds): built
  // right here, as starting a thread for it would cost more than the work.
  ShellContext context;
  if (!build_context(context)) {
    std::fprintf(stderr, "vellora: the shell context could not be built\n");
    std::exit(exit_start_failed);
  }

  // GTK opens OpenGL with the display only to offer it to widgets, which
  // none of ours use (the web view draws without the GPU, see create_view):
  // loading the GL driver made opening the display take 0.3 s instead of
  // 0.13 s. A GDK_GL the user set is kept.
  g_setenv("GDK_GL", "disable", FALSE);
  // WebKit then says at every start that it draws without the GPU, which it
  // does anyway (see create_view): that one message is dropped.
  g_log_set_writer_func(
      [](GLogLevelFlags level, const GLogField* fields, gsize count, gpointer data) -> GLogWriterOutput {
        for (gsize i = 0; i < count; ++i) {
          if (std::strcmp(fields[i].key, "MESSAGE") != 0 || fields[i].length != -1) continue;
          if (std::string_view(static_cast<const char*>(fields[i].value))
                  .starts_with("Disabled hardware acceleration because GTK failed to initialize GL"))
            return G_LOG_WRITER_HANDLED;
        }
        return g_log_writer_default(level, fields, count, data);
      },
      nullptr, nullptr);
  g_set_prgname(std::string(package_name).c_str());
  g_set_application_name(std::string(product_name).c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "error while running Vellora: cannot open the display\n");
    std::exit(exit_no_display);
  }
  auto* window = new MainWindow(std::move(config), std::move(context));  // lives as long as the process
  window->start();
  gtk_main();
  std::_Exit(0);
}

}  // namespace vl::shell
