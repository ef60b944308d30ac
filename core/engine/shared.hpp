// What the engine's workers share with every other thread: the prioritised
// request queue, the ticket counter, what each worker serves and which
// worker served each document last, the timing marks and the files of the
// open documents.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/engine/records.hpp"
#include "core/engine/requests.hpp"
#include "core/files/sparse_file.hpp"

namespace vl {

struct QueuedRequest {
  EngineRequest request;
  std::uint64_t ticket = 0;
  std::uint8_t priority = 0;
};

// What one engine worker serves. A document is served by one worker at a
// time (the library's rule), so a request waits while another worker holds
// its document; requests of other documents go to another worker.
struct RunningRequest {
  std::uint64_t ticket = 0;  // 0 while the worker waits; under queue_lock
  std::int64_t doc = -1;     // the document it holds, -1 for none; under queue_lock
  // The document whose queued Close stops it (-1: none; a Close itself).
  std::atomic<std::int64_t> stop_doc{-1};
  std::atomic<bool> cancelled{false};  // a cancel reached it after it was taken
  // Changed to wake this worker alone (it sleeps on it while `waiting`).
  std::atomic<std::uint32_t> wake{0};
  bool waiting = false;  // sleeps for a request; under queue_lock
  bool woken = false;    // ... and has been woken for one since; under queue_lock
  bool whole_file = false;  // it holds one of the whole-file turns; under queue_lock
};

// Whole-file jobs (exports, merges, the count of hidden content, the plain
// copy and the check of a newly written file, the signature check) each
// read or write a whole document and hold memory by its size, not a page's:
// 12 clients checking and exporting one 50,000-page file at once peaked at
// 1.6-2.1 GB. At most this many run at once; the others wait in the order
// they came, queued (a queued request is withdrawn by its cancel) or, for
// work outside the engine, on the blocking pool, never on an engine worker
// or the window's thread.
inline constexpr std::size_t whole_file_jobs_at_once = 2;

// A page of one document that never ends (or a whole-file job) must not keep
// another document's pages waiting: the engine starts another worker when a
// request could be served and every worker is busy, up to this many. Eight:
// seven hostile tabs each running uncancelled still leave one.
inline constexpr std::size_t max_engine_workers = 8;
// A page on screen (priority 0) may start workers past that, up to this
// many: the library's page budget is one for all workers, so a worker more
// costs a thread, not memory, and eight hostile pages left running held
// every other document's visible page until one of them ended (23-30 s).
inline constexpr std::size_t max_engine_workers_visible = 24;

class DocumentWatch;

struct EngineShared {
  explicit EngineShared(std::chrono::steady_clock::time_point start_instant)
      : start(start_instant) {}
  EngineShared(const EngineShared&) = delete;
  EngineShared& operator=(const EngineShared&) = delete;

  const std::chrono::steady_clock::time_point start;
  std::mutex queue_lock;
  std::vector<QueuedRequest> queue;  // in push order
  std::atomic<std::uint64_t> next_ticket{1};
  std::mutex marks_lock;
  std::vector<TimingMark> marks;
  // Documents whose Close is queued: a render of one of them stops early
  // (the engine asks while it draws).
  std::mutex closing_lock;
  std::vector<std::uint32_t> closing;
  // Work outside the engine for an open document, told of its Close; under
  // closing_lock.
  std::vector<DocumentWatch*> watches;
  // Worker n serves running[n]; `workers` have been started (the engine's
  // first is counted once it runs), `idle` of them wait for a request. Both
  // under queue_lock.
  std::array<RunningRequest, max_engine_workers_visible> running;
  std::size_t workers = 0;
  std::size_t idle = 0;
  // The worker that last served each open document; under queue_lock. A
  // request goes back to that worker when it waits, so that the document's
  // work stays in the heap and caches it warmed.
  std::unordered_map<std::int64_t, std::size_t> last_worker;
  // The whole-file turns taken (whole_file_jobs_at_once at most) and the
  // most ever taken at once; the tickets of work outside the engine waiting
  // for a turn, in order. Under queue_lock; `whole_file_turn` wakes those.
  std::size_t whole_file_running = 0;
  std::size_t whole_file_most = 0;
  std::vector<std::uint64_t> whole_file_waiting;
  std::condition_variable whole_file_turn;
  // Set by the engine before its first worker runs: starts worker n, false
  // when the system gives no thread. Empty where no engine runs (tests that
  // take requests themselves).
  std::function<bool(std::size_t)> add_worker;
  // The files of the open documents, for the stamp the interface compares
  // (file_stamp); locked inside.
  ShownFiles shown_files;
};

// The document a request concerns, -1 for none (an open, an assembly).
std::int64_t request_document(const EngineRequest& request);

// Whether a Close of this document waits in the queue; callable from any
// thread.
bool document_closing(EngineShared& shared, std::uint32_t doc);
// Called by the engine once it has served the Close.
void document_closed(EngineShared& shared, std::uint32_t doc);

// Whether the request a worker serves should stop: it was cancelled, or a
// Close of its document waits. Callable from any thread; the library asks
// it every few milliseconds while it runs a page's content. The first form
// asks about the calling worker's request (none outside a worker: false).
bool running_request_stopped(EngineShared& shared);
bool running_request_stopped(EngineShared& shared, const RunningRequest& running);
// The calling worker's slot, null outside the engine's workers.
const RunningRequest* current_request();
// Whether a worker has taken the request with this ticket and serves it.
bool being_served(EngineShared& shared, std::uint64_t ticket);

// Queues a request (0 is the most urgent priority) and wakes the engine;
// returns its ticket. Never fails.
std::uint64_t push_request(EngineShared& shared, std::uint8_t priority, EngineRequest request);

// Takes the queued request with this ticket out of the queue; the caller drops
// it unanswered (its reply then reads "cancelled"), outside its own locks.
// None when the engine has taken it already.
std::optional<QueuedRequest> withdraw_request(EngineShared& shared, std::uint64_t ticket);

// Withdraws the request as above or, when the engine is serving it, tells it
// to stop (it then answers "cancelled" as soon as the library notices).
std::optional<QueuedRequest> cancel_request(EngineShared& shared, std::uint64_t ticket);

// Worker `worker`'s next request: the previous one it took is over. Blocks
// until a request waits whose document no other worker holds, then takes
// the one with the smallest (priority, ticket), leaving a document's
// requests to the worker that served it last while that one waits. Wakes
// one waiting worker for each request that could be served (the one that
// served its document last where it can), and starts another worker when
// none waits.
QueuedRequest take_request(EngineShared& shared, std::size_t worker = 0);

// Whether the request is a whole-file job, which takes a whole-file turn.
bool whole_file_request(const EngineRequest& request);

// One whole-file turn taken by work outside the engine (the signature
// check) while it lives; it waits in order with the queued whole-file
// requests. Waits on the calling thread (the blocking pool's), asking
// `stopped` while it waits; a wait that stops holds no turn (`held` false).
class WholeFileTurn {
 public:
  WholeFileTurn(EngineShared& shared, const std::function<bool()>& stopped = {});
  ~WholeFileTurn();
  WholeFileTurn(const WholeFileTurn&) = delete;
  WholeFileTurn& operator=(const WholeFileTurn&) = delete;
  bool held() const { return held_; }

 private:
  EngineShared& shared_;
  bool held_ = false;
};

// Work outside the engine done for an open document (the signature check
// of a tab), while it lives: gone() once a Close of the document has been
// asked for, so that the work stops when the tab that asked for it goes.
class DocumentWatch {
 public:
  DocumentWatch(EngineShared& shared, std::uint32_t doc);
  ~DocumentWatch();
  DocumentWatch(const DocumentWatch&) = delete;
  DocumentWatch& operator=(const DocumentWatch&) = delete;
  bool gone() const { return gone_.load(); }
  // Under closing_lock (push_request).
  void closed(std::uint32_t doc) {
    if (doc == doc_) gone_.store(true);
  }

 private:
  EngineShared& shared_;
  const std::uint32_t doc_;
  std::atomic<bool> gone_{false};
};

// The whole-file turns taken now, and the most ever taken at once.
std::size_t whole_file_jobs_running(EngineShared& shared);
std::size_t whole_file_jobs_most(EngineShared& shared);

// Records a timing mark against the start instant; callable from any thread.
void timing_mark(EngineShared& shared, std::string_view name);

// Milliseconds from the start instant to `when`, 0 for an earlier instant.
double mark_ms(std::chrono::steady_clock::time_point start,
               std::chrono::steady_clock::time_point when);

std::vector<TimingMark> timing_marks(EngineShared& shared);

}  // namespace vl
