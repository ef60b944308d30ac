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

namespace {

thread_local RunningRequest* t_running = nullptr;

// Under queue_lock: whether a worker holds this document.
bool document_held(const EngineShared& shared, std::int64_t doc) {
  if (doc < 0) return false;
  for (const RunningRequest& r : shared.running)
    if (r.ticket != 0 && r.doc == doc) return true;
  return false;
}

// Under queue_lock: the queued request to serve next, or none when every
// queued one waits for its document.
std::optional<std::size_t> next_servable(const EngineShared& shared) {
  std::optional<std::size_t> chosen;
  for (std::size_t i = 0; i < shared.queue.size(); ++i) {
    const auto& a = shared.queue[i];
    if (chosen) {
      const auto& best = shared.queue[*chosen];
      if (a.priority > best.priority || (a.priority == best.priority && a.ticket > best.ticket)) continue;
    }
    if (document_held(shared, document_of(a.request))) continue;
    chosen = i;
  }
  return chosen;
}

// Under queue_lock, once one more request of this priority could be
// served: wakes the waiting workers, or reserves a new one when none waits
// (the caller starts it outside the lock). The reserved worker's number, or
// none.
std::optional<std::size_t> hand_on(EngineShared& shared, std::uint8_t priority) {
  if (shared.idle > 0) {
    shared.wake.fetch_add(1);
    shared.wake.notify_all();
    return std::nullopt;
  }
  const std::size_t most = priority == 0 ? max_engine_workers_visible : max_engine_workers;
  if (!shared.add_worker || shared.workers == 0 || shared.workers >= most) return std::nullopt;
  return shared.workers++;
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

}  // namespace

std::uint64_t push_request(EngineShared& shared, std::uint8_t priority, EngineRequest request) {
  if (const auto* close = std::get_if<request::Close>(&request)) {
    std::lock_guard guard(shared.closing_lock);
    shared.closing.push_back(close->doc);
  }
  const std::uint64_t ticket = shared.next_ticket.fetch_add(1);
  std::optional<std::size_t> more;
  {
    std::lock_guard guard(shared.queue_lock);
    const bool servable = !document_held(shared, document_of(request));
    shared.queue.push_back(QueuedRequest{std::move(request), ticket, priority});
    // Every worker busy with other documents: one more serves this one.
    if (servable && shared.idle == 0) more = hand_on(shared, priority);
  }
  // Increased after the append: a worker reads the counter under the queue
  // lock before it sleeps, so it either sees the request or a changed counter.
  shared.wake.fetch_add(1);
  shared.wake.notify_all();
  start_worker(shared, more);
  return ticket;
}

std::optional<QueuedRequest> withdraw_request(EngineShared& shared, std::uint64_t ticket) {
  std::lock_guard guard(shared.queue_lock);
  auto found = std::find_if(shared.queue.begin(), shared.queue.end(),
                            [&](const QueuedRequest& q) { return q.ticket == ticket; });
  if (found == shared.queue.end()) return std::nullopt;
  std::optional<QueuedRequest> taken(std::move(*found));
  shared.queue.erase(found);
  return taken;
}

std::optional<QueuedRequest> cancel_request(EngineShared& shared, std::uint64_t ticket) {
  std::lock_guard guard(shared.queue_lock);
  auto found = std::find_if(shared.queue.begin(), shared.queue.end(),
                            [&](const QueuedRequest& q) { return q.ticket == ticket; });
  if (found == shared.queue.end()) {
    for (RunningRequest& r : shared.running)
      if (r.ticket == ticket) r.cancelled.store(true);
    return std::nullopt;
  }
  std::optional<QueuedRequest> taken(std::move(*found));
  shared.queue.erase(found);
  return taken;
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
  // The previous request is over: its document is free for another worker.
  slot.ticket = 0;
  slot.doc = -1;
  slot.stop_doc.store(-1);
  std::optional<std::size_t> chosen;
  while (!(chosen = next_servable(shared))) {
    const std::uint32_t seen = shared.wake.load();
    ++shared.idle;
    guard.unlock();
    shared.wake.wait(seen);
    guard.lock();
    --shared.idle;
  }
  QueuedRequest taken = std::move(shared.queue[*chosen]);
  shared.queue.erase(shared.queue.begin() + static_cast<std::ptrdiff_t>(*chosen));
  slot.ticket = taken.ticket;
  slot.doc = document_of(taken.request);
  // A Close is not stopped by its own document's closing.
  slot.stop_doc.store(std::holds_alternative<request::Close>(taken.request) ? -1 : slot.doc);
  slot.cancelled.store(false);
  std::optional<std::size_t> more;
  if (const auto next = next_servable(shared)) more = hand_on(shared, shared.queue[*next].priority);
  guard.unlock();
  start_worker(shared, more);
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
