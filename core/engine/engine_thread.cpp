// The "pdf-engine" workers: library search, then one request at a time each
// by (priority, ticket), a document served by one worker at a time. Every
// handler is guarded, so nothing thrown escapes a worker and every request
// with a reply is answered exactly once.
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/engine/engine.hpp"
#include "core/engine/engine_state.hpp"

namespace vl {

namespace {

template <class F>
auto guarded(F&& handler) -> decltype(handler()) {
  try {
    return handler();
  } catch (const std::exception& e) {
    return fail(ErrorCode::internal, e.what()[0] ? e.what() : "unknown panic");
  } catch (...) {
    return fail(ErrorCode::internal, "unknown panic");
  }
}

// Stops what the library runs for the request being served once that
// request is cancelled or its document's Close waits: a page whose content
// takes minutes (text, page objects, form fields) must not hold every other
// document behind it.
struct StopPause : IFSDK_PAUSE {
  EngineShared* shared = nullptr;
  const RunningRequest* running = nullptr;  // the worker's own
  static FPDF_BOOL need_to_pause(IFSDK_PAUSE* self) {
    auto* p = static_cast<StopPause*>(self);
    return running_request_stopped(*p->shared, *p->running) ? 1 : 0;
  }
};

// A whole-file job also stops once nobody waits for it: its caller's task
// ended (an export whose window went, a count nobody reads). The library
// asks this pause, in place of the worker's own, while the job runs; the
// engine's writer asks the same check between pieces.
struct ReplyPause : IFSDK_PAUSE {
  const StopCheck* stopped = nullptr;
  static FPDF_BOOL need_to_pause(IFSDK_PAUSE* self) {
    return (*static_cast<ReplyPause*>(self)->stopped)() ? 1 : 0;
  }
};

struct Server {
  EngineState& state;
  EngineShared& shared;
  IFSDK_PAUSE* own_pause = nullptr;  // the worker's, given back after a job

  // Runs `serve` with the library's pause asking `stopped` too.
  template <class Reply, class F>
  auto while_awaited(const Reply& reply, F&& serve) {
    // Asked from the library's watcher thread too: the worker's slot is
    // taken here, on the worker.
    const RunningRequest* running = current_request();
    const StopCheck stopped = [this, running, &reply] {
      return (running && running_request_stopped(shared, *running)) || !reply.receiver_alive();
    };
    ReplyPause pause;
    pause.version = 1;
    pause.NeedToPauseNow = &ReplyPause::need_to_pause;
    pause.user = nullptr;
    pause.stopped = &stopped;
    const bool has_library = static_cast<bool>(state.library);
    if (has_library) state.library->FPDF_SetWorkPause(&pause);
    struct Restore {
      Server* server;
      bool active;
      ~Restore() {
        if (active) server->state.library->FPDF_SetWorkPause(server->own_pause);
      }
    } restore{this, has_library};
    auto result = serve(stopped);
    if (!result.has_value() && stopped()) return decltype(result)(std::unexpect, cancelled_error());
    return result;
  }

  // A request stopped while it ran answers "cancelled", whatever the
  // library's failure made of it.
  template <class F>
  auto guarded(F&& handler) -> decltype(handler()) {
    auto result = vl::guarded(std::forward<F>(handler));
    if (result.has_value()) return result;
    const bool stopped = running_request_stopped(shared);
    if (stopped || result.error().code == ErrorCode::page_damaged || result.error().code == ErrorCode::internal)
      release_freed_memory();
    if (stopped) return std::unexpected(cancelled_error());
    return result;
  }

  // Work that stopped or failed part-way (a hostile page past its budget, a
  // cancelled search) leaves what it freed in this worker's heap: glibc
  // gives a freed top of the main heap back at once, but the heaps of other
  // threads keep it, and one cancelled search of a hostile page left the
  // process at 623 MB. Handed back here, after failures only: a trim walks
  // every heap.
  static void release_freed_memory() { malloc_trim(0); }

  void operator()(request::Open& r) {
    auto result = guarded([&] { return serve_open(state, r.path, r.password); });
    const bool opened = result.has_value();
    r.reply.send(std::move(result));
    if (opened) timing_mark(shared, "document_opened");
  }
  void operator()(request::Properties& r) {
    r.reply.send(guarded([&] { return serve_properties(state, r.doc); }));
  }
  void operator()(request::Render& r) {
    r.reply.send(guarded([&] { return serve_render(state, r.request); }));
  }
  // What a closed document held (its pages, fonts and images, the store of
  // its objects) stays in the heap of the worker that served it last, which
  // only a trim hands back: after page work and closes, 306-540 MB stayed
  // with the allocator until the next export trimmed.
  void operator()(request::Close& r) {
    try {
      serve_close(state, r.doc);
    } catch (...) {
      // Nothing to answer; the document is gone from the table either way.
    }
    document_closed(shared, r.doc);
    release_freed_memory();
  }
  void operator()(request::PageText& r) {
    r.reply.send(guarded([&] { return serve_page_text(state, r.doc, r.page); }));
  }
  void operator()(request::PageLinks& r) {
    r.reply.send(guarded([&] { return serve_page_links(state, r.doc, r.page); }));
  }
  void operator()(request::Outline& r) {
    r.reply.send(guarded([&] { return serve_outline(state, r.doc); }));
  }
  void operator()(request::DestY& r) {
    r.reply.send(guarded([&] { return serve_dest_y(state, r.doc, r.page, r.pdf_y); }));
  }
  void operator()(request::Search& r) {
    r.reply.send(guarded([&] { return serve_search(state, r.doc, r.query); }));
  }
  void operator()(request::Permissions& r) {
    r.reply.send(guarded([&] { return serve_permissions(state, r.doc); }));
  }
  // The documents a whole-file job opened are closed after its reply is
  // sent: a cancel is answered without waiting for them.
  void operator()(request::Assemble& r) {
    auto job = std::move(r.job);
    std::shared_ptr<void> close_later;
    auto result = guarded([&]() -> Result<std::vector<std::uint8_t>> {
      if (!job) return fail(ErrorCode::internal, "no job");
      return while_awaited(
          r.reply, [&](const StopCheck& stopped) { return serve_assemble(state, *job, stopped, &close_later); });
    });
    // The engine's share of the output goes before the reply: a caller that
    // went away leaves it the last, and its temporary file goes with it.
    job.reset();
    r.reply.send(std::move(result));
    close_whole_file_job(close_later);
  }
  void operator()(request::CountHidden& r) {
    auto job = std::move(r.job);
    std::shared_ptr<void> close_later;
    r.reply.send(guarded([&]() -> Result<pdf::HiddenCounts> {
      if (!job) return fail(ErrorCode::internal, "no job");
      return while_awaited(
          r.reply, [&](const StopCheck& stopped) { return serve_count_hidden(state, *job, stopped, &close_later); });
    }));
    close_whole_file_job(close_later);
  }
  // Closes what a whole-file job opened, once its reply is sent, and hands
  // the memory it freed back: after a one-page export of a page reaching a
  // million objects (949 MB at its peak) the process kept 803 MB resident,
  // freed but in this worker's heap, which only a trim returns; with it,
  // 22 MB. Whatever the job's end (done, cancelled, its caller gone): a
  // trim walks every heap, a few milliseconds beside a job that opens a file.
  static void close_whole_file_job(std::shared_ptr<void>& opened) {
    opened.reset();
    release_freed_memory();
  }
  // The plain copy and the check of a new file load a whole file, as an
  // export does, and give back what they freed as it does.
  void operator()(request::PlainCopy& r) {
    r.reply.send(guarded([&] { return serve_plain_copy(state, r.path, r.password); }));
    release_freed_memory();
  }
  void operator()(request::VerifyFile& r) {
    // Our share of the file goes before the reply, so that the sender holds
    // the only one when it reads the answer.
    auto file = std::move(r.file);
    auto result = guarded([&]() -> Result<std::uint32_t> {
      if (!file) return fail(ErrorCode::internal, "no file to verify");
      return serve_verify_file(state, *file, r.password);
    });
    file.reset();
    r.reply.send(std::move(result));
    release_freed_memory();
  }
  void operator()(request::ScanPages& r) {
    r.reply.send(guarded([&] { return serve_scan_pages(state, r.doc, r.from, r.to); }));
  }
  void operator()(request::DocumentFile& r) {
    r.reply.send(guarded([&] { return serve_document_file(state, r.doc); }));
  }
  void operator()(request::ShownAsRead& r) {
    r.reply.send(guarded([&] { return serve_shown_as_read(state, r.doc); }));
  }
  // Two copies of a signed revision are opened and drawn: what they freed is
  // given back, as after a whole-file job.
  void operator()(request::DrawnAlike& r) {
    auto revision = std::move(r.revision);
    r.reply.send(guarded([&]() -> Result<bool> {
      if (!revision) return fail(ErrorCode::internal, "no revision to draw");
      return serve_drawn_alike(state, *revision, r.update);
    }));
    release_freed_memory();
  }
  void operator()(request::RenderForOcr& r) {
    r.reply.send(guarded([&] { return serve_render_for_ocr(state, r.doc, r.page); }));
  }
  void operator()(request::CheckSignatureBox& r) {
    r.reply.send(guarded([&] { return serve_check_signature_box(state, r.doc, r.page, r.rect); }));
  }
  void operator()(request::ViewRects& r) {
    r.reply.send(guarded([&] { return serve_view_rects(state, r.doc, r.page, r.rect); }));
  }
};

// The engine thread allocates from a heap of its own (a glibc arena), which
// glibc makes writable with one mprotect call per page as it first grows:
// opening the 20,000-page file and drawing its first page took 1,100 such
// calls, against 22 for the same work on the main heap. A 24 MiB block taken
// and given back at once leaves that much of the heap writable in one call;
// its memory is still only used once touched. That range is also marked for
// 2 MiB pages, which the system gives where it can: the page faults of
// reading 20,000 page dictionaries were the largest cost left, and the first
// page of that file took 0.71 × the CPU it took without (farm-bench, 21
// interleaved pairs at load 30), for at most one partly used 2 MiB page more
// (peak resident size over 100 renders: 87.4 against 85.4 MiB).
void widen_thread_heap() {
  constexpr std::size_t widen = std::size_t{24} << 20;
  mallopt(M_MMAP_THRESHOLD, 32 << 20);  // glibc's largest: the block comes from the heap
  void* block = std::malloc(widen);
  if (block) {
    const auto start = (reinterpret_cast<std::uintptr_t>(block) + 4095) & ~std::uintptr_t{4095};
    ::madvise(reinterpret_cast<void*>(start), widen - 8192, MADV_HUGEPAGE);
  }
  // Kept from being optimised away with the free below.
  asm volatile("" : : "r"(block) : "memory");
  std::free(block);
}

std::expected<PdfiumApi, CommandError> load_library(const std::vector<std::filesystem::path>& dirs) {
  auto found = find_pdfium(dirs);
  if (!found) return std::unexpected(CommandError{ErrorCode::engine_missing, found.error()});
  PdfiumApi api = bind_pdfium_api(*found);
  api.FPDF_InitLibrary();
  return api;
}

// The work context made for the request being served, until an open takes
// it for its document.
thread_local void* t_request_context = nullptr;

// Serves each request in a work context of the library's that no other
// worker uses meanwhile: its document's, or, for a request without one
// (an open, an assembly, a copy), one made for it and dropped after it
// unless an open keeps it for its document. Two documents' workers then
// share no lock of the library's.
void serve_in_context(EngineState& state, Server& server, EngineRequest& request) {
  const PdfiumApi* api = state.library ? &*state.library : nullptr;
  if (!api) {
    std::visit(server, request);
    return;
  }
  void* context = nullptr;
  const std::int64_t doc = request_document(request);
  if (doc >= 0) {
    std::lock_guard guard(state.documents_lock);
    auto found = state.documents.find(static_cast<std::uint32_t>(doc));
    if (found != state.documents.end()) context = found->second->context;
  } else {
    context = t_request_context = api->FPDF_NewWorkContext();
  }
  struct Leave {
    const PdfiumApi* api;
    ~Leave() {
      api->FPDF_UseWorkContext(nullptr);
      if (t_request_context) api->FPDF_DropWorkContext(std::exchange(t_request_context, nullptr));
    }
  } leave{api};
  api->FPDF_UseWorkContext(context);
  std::visit(server, request);
}

// One worker's loop; worker 0 is the thread the engine started on. The
// library's pause is per thread.
[[noreturn]] void serve_requests(EngineState& state, EngineShared& shared, std::size_t worker) {
  StopPause stop;
  stop.version = 1;
  stop.NeedToPauseNow = &StopPause::need_to_pause;
  stop.user = nullptr;
  stop.shared = &shared;
  stop.running = &shared.running[worker];
  if (state.library) state.library->FPDF_SetWorkPause(&stop);
  Server server{state, shared, &stop};
  for (;;) {
    try {
      QueuedRequest next = take_request(shared, worker);
      serve_in_context(state, server, next.request);
    } catch (...) {
      // Only an allocation failure while queueing can land here; the request
      // it concerned has been dropped, which its awaiting side reads as
      // "cancelled".
    }
  }
}

}  // namespace

void* take_request_context() { return std::exchange(t_request_context, nullptr); }

void engine_thread_main(std::shared_ptr<EngineShared> shared, EngineConfig config) {
  timing_mark(*shared, "engine_thread_started");
  // The process's heap settings are the library's (tune_heap in
  // pdfium/src/library.cpp), made as it starts below; they also end the
  // widening's raised threshold.
  widen_thread_heap();
  std::expected<PdfiumApi, CommandError> library =
      std::unexpected(CommandError{ErrorCode::engine_missing, ""});
  try {
    library = load_library(config.library_dirs);
  } catch (const std::exception& e) {
    library = std::unexpected(CommandError{ErrorCode::engine_missing, e.what()});
  }
  timing_mark(*shared, "engine_library_loaded");
  // Lives as long as the process, as every worker does.
  auto* state = new EngineState(std::move(library), config.cache_budget, std::move(config.clock_ms));
  state->shared = shared.get();
  EngineShared* raw = shared.get();
  {
    std::lock_guard guard(shared->queue_lock);
    shared->add_worker = [state, raw](std::size_t worker) {
      std::thread thread([state, raw, worker] {
        pthread_setname_np(pthread_self(), "pdf-engine");
        serve_requests(*state, *raw, worker);
      });
      thread.detach();
      return true;
    };
    shared->workers = 1;
  }
  // Never returns: `shared`, held here, outlives every worker.
  serve_requests(*state, *shared, 0);
}

Result<void> start_engine_thread(std::shared_ptr<EngineShared> shared, EngineConfig config) {
  try {
    std::thread thread([shared = std::move(shared), config = std::move(config)]() mutable {
      pthread_setname_np(pthread_self(), "pdf-engine");
      engine_thread_main(std::move(shared), std::move(config));
    });
    thread.detach();
    return {};
  } catch (const std::system_error& e) {
    return fail(ErrorCode::internal, e.what());
  }
}

std::vector<std::filesystem::path> library_dirs_for(const std::filesystem::path& executable) {
  const std::filesystem::path dir = executable.parent_path();
  if (executable.empty() || dir.empty()) return {};
  return {dir, dir / "resources"};
}

}  // namespace vl
