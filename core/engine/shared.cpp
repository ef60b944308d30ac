#include "core/engine/shared.hpp"

#include <algorithm>

namespace vl {

namespace {

std::int64_t document_of(const EngineRequest& request) {
  return std::visit(
      [](const auto& r) -> std::int64_t {
        if constexpr (requires { r.doc; })
          return r.doc;
        else if constexpr (requires { r.request.doc; })
          return r.request.doc;
        else
          return -1;
      },
      request);
}

}  // namespace

std::int64_t request_document(const EngineRequest& request) { return document_of(request); }

bool whole_file_request(const EngineRequest& request) {
  return std::holds_alternative<request::Assemble>(request) || std::holds_alternative<request::CountHidden>(request) ||
         std::holds_alternative<request::PlainCopy>(request) || std::holds_alternative<request::VerifyFile>(request);
}

namespace {

thread_local RunningRequest* t_running = nullptr;

// Under queue_lock: whether a worker holds this document.
bool document_held(const EngineShared& shared, std::int64_t doc) {
  if (doc < 0) return false;
  for (const RunningRequest& r : shared.running)
    if (r.ticket != 0 && r.doc == doc) return true;
  return false;
}

// Under queue_lock: the worker that last served this document, when it
// waits for a request; the document's requests are left to it.
std::optional<std::size_t> waiting_owner(const EngineShared& shared, std::int64_t doc) {
  if (doc < 0) return std::nullopt;
  const auto found = shared.last_worker.find(doc);
  if (found == shared.last_worker.end() || !shared.running[found->second].waiting) return std::nullopt;
  return found->second;
}

// Under queue_lock: the ticket of the whole-file job that takes the next
// free turn (the oldest waiting, queued or outside the engine); 0 for none.
std::uint64_t first_whole_file(const EngineShared& shared) {
  std::uint64_t first = 0;
  auto earlier = [&](std::uint64_t t) { return first == 0 || t < first; };
  for (const QueuedRequest& q : shared.queue)
    if (earlier(q.ticket) && whole_file_request(q.request)) first = q.ticket;
  for (std::uint64_t t : shared.whole_file_waiting)
    if (earlier(t)) first = t;
  return first;
}

// Under queue_lock: whether the whole-file job with this ticket may take a
// turn now.
bool whole_file_turn_free(const EngineShared& shared, std::uint64_t ticket) {
  return shared.whole_file_running < whole_file_jobs_at_once && first_whole_file(shared) == ticket;
}

// Under queue_lock: the queued request to serve next, or none when every
// queued one waits for its document or for a whole-file turn. Asked for a
// worker, also passes over the requests left to another worker
// (waiting_owner).
std::optional<std::size_t> next_servable(const EngineShared& shared,
                                         std::optional<std::size_t> worker = std::nullopt) {
  std::optional<std::size_t> chosen;
  std::optional<std::uint64_t> whole_file_next;  // first_whole_file, read once asked
  for (std::size_t i = 0; i < shared.queue.size(); ++i) {
    const auto& a = shared.queue[i];
    if (chosen) {
      const auto& best = shared.queue[*chosen];
      if (a.priority > best.priority || (a.priority == best.priority && a.ticket > best.ticket)) continue;
    }
    if (whole_file_request(a.request)) {
      if (shared.whole_file_running >= whole_file_jobs_at_once) continue;
      if (!whole_file_next) whole_file_next = first_whole_file(shared);
      if (*whole_file_next != a.ticket) continue;
    }
    const std::int64_t doc = document_of(a.request);
    if (document_held(shared, doc)) continue;
    if (worker) {
      const auto owner = waiting_owner(shared, doc);
      if (owner && *owner != *worker) continue;
    }
    chosen = i;
  }
  return chosen;
}

// Under queue_lock: marks a waiting worker woken and changes what it sleeps
// on; the caller notifies it (wake_up) once the lock is let go.
std::size_t mark_woken(EngineShared& shared, std::size_t worker) {
  RunningRequest& slot = shared.running[worker];
  slot.woken = true;
  slot.wake.fetch_add(1);
  return worker;
}

void wake_up(EngineShared& shared, std::optional<std::size_t> worker) {
  if (worker) shared.running[*worker].wake.notify_one();
}

// What a thread does, once it lets go of queue_lock, for a request that
// could be served: wake that worker, or start that one.
struct HandOn {
  std::optional<std::size_t> wake;
  std::optional<std::size_t> start;
};

// Under queue_lock, once the queued request `next` could be served: picks
// one waiting worker to wake for it (the one its document went to last
// when that one waits, else the lowest-numbered; none when the ones that
// wait are woken already, as the one woken hands on what is left), or
// reserves a new worker when none waits. Waking every waiting worker for
// each request moved one document's pages between workers at random (41 of
// 100 on the second), each bringing the page work into a heap that had not
// held it.
HandOn hand_on(EngineShared& shared, const QueuedRequest& next) {
  if (shared.idle > 0) {
    if (const auto owner = waiting_owner(shared, document_of(next.request)))
      return {shared.running[*owner].woken ? std::nullopt : std::optional(mark_woken(shared, *owner)), {}};
    for (std::size_t w = 0; w < shared.running.size(); ++w)
      if (shared.running[w].waiting && !shared.running[w].woken) return {mark_woken(shared, w), {}};
    return {};
  }
  const std::size_t most = next.priority == 0 ? max_engine_workers_visible : max_engine_workers;
  if (!shared.add_worker || shared.workers == 0 || shared.workers >= most) return {};
  return {{}, shared.workers++};
}

void start_worker(EngineShared& shared, std::optional<std::size_t> worker) {
  if (!worker) return;
  bool started = false;
  try {
    started = shared.add_worker(*worker);
  } catch (...) {
  }
  if (started) return;
  // No thread: the workers there are serve everything in turn.
  std::lock_guard guard(shared.queue_lock);
  if (shared.workers == *worker + 1) --shared.workers;
}

void finish(EngineShared& shared, const HandOn& hand) {
  wake_up(shared, hand.wake);
  start_worker(shared, hand.start);
}

}  // namespace

std::uint64_t push_request(EngineShared& shared, std::uint8_t priority, EngineRequest request) {
  if (const auto* close = std::get_if<request::Close>(&request)) {
    std::lock_guard guard(shared.closing_lock);
    shared.closing.push_back(close->doc);
    for (DocumentWatch* watch : shared.watches) watch->closed(close->doc);
  }
  const std::uint64_t ticket = shared.next_ticket.fetch_add(1);
  HandOn hand;
  {
    std::lock_guard guard(shared.queue_lock);
    const bool servable = !document_held(shared, document_of(request));
    shared.queue.push_back(QueuedRequest{std::move(request), ticket, priority});
    // A request of a held document is taken by its holder when that one is
    // done; any other wakes a worker, or starts one when every worker is
    // busy with other documents.
    if (servable) hand = hand_on(shared, shared.queue.back());
  }
  finish(shared, hand);
  return ticket;
}

namespace {

// Under queue_lock, once a whole-file turn was given back or a whole-file
// job stopped waiting: the next one may go now. Wakes the work outside the
// engine that waits for a turn, and answers what a worker is to be woken
// or started for.
HandOn whole_file_moved(EngineShared& shared) {
  shared.whole_file_turn.notify_all();
  if (const auto next = next_servable(shared)) return hand_on(shared, shared.queue[*next]);
  return {};
}

// Takes the queued request with this ticket out of the queue, when it is
// there, and hands on what a whole-file job leaving the queue lets go.
std::optional<QueuedRequest> take_out(EngineShared& shared, std::uint64_t ticket, bool stop_running) {
  HandOn hand;
  std::optional<QueuedRequest> taken;
  {
    std::lock_guard guard(shared.queue_lock);
    auto found = std::find_if(shared.queue.begin(), shared.queue.end(),
                              [&](const QueuedRequest& q) { return q.ticket == ticket; });
    if (found == shared.queue.end()) {
      if (stop_running)
        for (RunningRequest& r : shared.running)
          if (r.ticket == ticket) r.cancelled.store(true);
      return std::nullopt;
    }
    taken.emplace(std::move(*found));
    shared.queue.erase(found);
    if (whole_file_request(taken->request)) hand = whole_file_moved(shared);
  }
  finish(shared, hand);
  return taken;
}

}  // namespace

std::optional<QueuedRequest> withdraw_request(EngineShared& shared, std::uint64_t ticket) {
  return take_out(shared, ticket, false);
}

std::optional<QueuedRequest> cancel_request(EngineShared& shared, std::uint64_t ticket) {
  return take_out(shared, ticket, true);
}

WholeFileTurn::WholeFileTurn(EngineShared& shared, const std::function<bool()>& stopped) : shared_(shared) {
  const std::uint64_t ticket = shared.next_ticket.fetch_add(1);
  HandOn hand;
  {
    std::unique_lock guard(shared.queue_lock);
    shared.whole_file_waiting.push_back(ticket);
    for (;;) {
      if (whole_file_turn_free(shared, ticket)) {
        held_ = true;
        shared.whole_file_most = std::max(shared.whole_file_most, ++shared.whole_file_running);
        break;
      }
      if (stopped && stopped()) break;
      // A stop is asked about every 50 ms: nothing tells this wait of it.
      if (stopped)
        shared.whole_file_turn.wait_for(guard, std::chrono::milliseconds(50));
      else
        shared.whole_file_turn.wait(guard);
    }
    std::erase(shared.whole_file_waiting, ticket);
    if (!held_) hand = whole_file_moved(shared);
  }
  finish(shared, hand);
}

WholeFileTurn::~WholeFileTurn() {
  if (!held_) return;
  HandOn hand;
  {
    std::lock_guard guard(shared_.queue_lock);
    --shared_.whole_file_running;
    hand = whole_file_moved(shared_);
  }
  finish(shared_, hand);
}

DocumentWatch::DocumentWatch(EngineShared& shared, std::uint32_t doc) : shared_(shared), doc_(doc) {
  std::lock_guard guard(shared.closing_lock);
  shared.watches.push_back(this);
  if (std::find(shared.closing.begin(), shared.closing.end(), doc) != shared.closing.end()) gone_.store(true);
}

DocumentWatch::~DocumentWatch() {
  std::lock_guard guard(shared_.closing_lock);
  std::erase(shared_.watches, this);
}

std::size_t whole_file_jobs_running(EngineShared& shared) {
  std::lock_guard guard(shared.queue_lock);
  return shared.whole_file_running;
}

std::size_t whole_file_jobs_most(EngineShared& shared) {
  std::lock_guard guard(shared.queue_lock);
  return shared.whole_file_most;
}

bool running_request_stopped(EngineShared& shared, const RunningRequest& running) {
  if (running.cancelled.load()) return true;
  const std::int64_t doc = running.stop_doc.load();
  return doc >= 0 && document_closing(shared, static_cast<std::uint32_t>(doc));
}

bool running_request_stopped(EngineShared& shared) {
  return t_running && running_request_stopped(shared, *t_running);
}

const RunningRequest* current_request() { return t_running; }

bool being_served(EngineShared& shared, std::uint64_t ticket) {
  std::lock_guard guard(shared.queue_lock);
  for (const RunningRequest& r : shared.running)
    if (r.ticket == ticket) return true;
  return false;
}

QueuedRequest take_request(EngineShared& shared, std::size_t worker) {
  std::unique_lock guard(shared.queue_lock);
  RunningRequest& slot = shared.running[worker];
  t_running = &slot;
  // The previous request is over: its document is free for another worker,
  // its whole-file turn for the next whole-file job.
  slot.ticket = 0;
  slot.doc = -1;
  slot.stop_doc.store(-1);
  if (slot.whole_file) {
    slot.whole_file = false;
    --shared.whole_file_running;
    shared.whole_file_turn.notify_all();
  }
  std::optional<std::size_t> chosen;
  while (!(chosen = next_servable(shared, worker))) {
    // A request passed over is left to a waiting worker; it is woken for it
    // if nobody has woken it yet.
    std::optional<std::size_t> owner;
    if (const auto next = next_servable(shared))
      if ((owner = waiting_owner(shared, document_of(shared.queue[*next].request))))
        owner = shared.running[*owner].woken ? std::nullopt : std::optional(mark_woken(shared, *owner));
    // Read under the lock: whoever queues a request for this worker after
    // it let go of the lock changes it first.
    const std::uint32_t seen = slot.wake.load();
    slot.waiting = true;
    ++shared.idle;
    guard.unlock();
    wake_up(shared, owner);
    slot.wake.wait(seen);
    guard.lock();
    slot.waiting = false;
    slot.woken = false;
    --shared.idle;
  }
  QueuedRequest taken = std::move(shared.queue[*chosen]);
  shared.queue.erase(shared.queue.begin() + static_cast<std::ptrdiff_t>(*chosen));
  slot.ticket = taken.ticket;
  slot.doc = document_of(taken.request);
  if (whole_file_request(taken.request)) {
    slot.whole_file = true;
    shared.whole_file_most = std::max(shared.whole_file_most, ++shared.whole_file_running);
  }
  const bool close = std::holds_alternative<request::Close>(taken.request);
  // A Close is not stopped by its own document's closing.
  slot.stop_doc.store(close ? -1 : slot.doc);
  slot.cancelled.store(false);
  if (close) {
    shared.last_worker.erase(slot.doc);
  } else if (slot.doc >= 0) {
    try {
      shared.last_worker[slot.doc] = worker;
    } catch (...) {
      // Only where the next request of the document goes depends on it.
    }
  }
  HandOn hand;
  if (const auto next = next_servable(shared)) hand = hand_on(shared, shared.queue[*next]);
  guard.unlock();
  finish(shared, hand);
  return taken;
}

bool document_closing(EngineShared& shared, std::uint32_t doc) {
  std::lock_guard guard(shared.closing_lock);
  return std::find(shared.closing.begin(), shared.closing.end(), doc) != shared.closing.end();
}

void document_closed(EngineShared& shared, std::uint32_t doc) {
  std::lock_guard guard(shared.closing_lock);
  std::erase(shared.closing, doc);
}

double mark_ms(std::chrono::steady_clock::time_point start,
               std::chrono::steady_clock::time_point when) {
  if (when <= start) return 0;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when - start).count();
  const double seconds = static_cast<double>(ns / 1'000'000'000);
  const double nanos = static_cast<double>(ns % 1'000'000'000);
  return (seconds + nanos / 1'000'000'000.0) * 1000.0;
}

void timing_mark(EngineShared& shared, std::string_view name) {
  const double ms = mark_ms(shared.start, std::chrono::steady_clock::now());
  std::lock_guard guard(shared.marks_lock);
  shared.marks.push_back(TimingMark{std::string(name), ms});
}

std::vector<TimingMark> timing_marks(EngineShared& shared) {
  std::lock_guard guard(shared.marks_lock);
  return shared.marks;
}

}  // namespace vl
