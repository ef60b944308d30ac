#include "core/engine/shared.hpp"

#include <algorithm>

namespace vl {

std::uint64_t push_request(EngineShared& shared, std::uint8_t priority, EngineRequest request) {
  if (const auto* close = std::get_if<request::Close>(&request)) {
    std::lock_guard guard(shared.closing_lock);
    shared.closing.push_back(close->doc);
  }
  const std::uint64_t ticket = shared.next_ticket.fetch_add(1);
  {
    std::lock_guard guard(shared.queue_lock);
    shared.queue.push_back(QueuedRequest{std::move(request), ticket, priority});
  }
  // Increased after the append: the engine reads the counter under the queue
  // lock before it sleeps, so it either sees the request or a changed counter.
  shared.wake.fetch_add(1);
  shared.wake.notify_one();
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

std::optional<QueuedRequest> cancel_request(EngineShared& shared, std::uint64_t ticket) {
  std::lock_guard guard(shared.queue_lock);
  auto found = std::find_if(shared.queue.begin(), shared.queue.end(),
                            [&](const QueuedRequest& q) { return q.ticket == ticket; });
  if (found == shared.queue.end()) {
    if (shared.running_ticket == ticket) shared.running_cancelled.store(true);
    return std::nullopt;
  }
  std::optional<QueuedRequest> taken(std::move(*found));
  shared.queue.erase(found);
  return taken;
}

bool running_request_stopped(EngineShared& shared) {
  if (shared.running_cancelled.load()) return true;
  const std::int64_t doc = shared.running_doc.load();
  return doc >= 0 && document_closing(shared, static_cast<std::uint32_t>(doc));
}

QueuedRequest take_request(EngineShared& shared) {
  std::unique_lock guard(shared.queue_lock);
  while (shared.queue.empty()) {
    const std::uint32_t seen = shared.wake.load();
    guard.unlock();
    shared.wake.wait(seen);
    guard.lock();
  }
  std::size_t chosen = 0;
  for (std::size_t i = 1; i < shared.queue.size(); ++i) {
    const auto& a = shared.queue[i];
    const auto& best = shared.queue[chosen];
    if (a.priority < best.priority || (a.priority == best.priority && a.ticket < best.ticket))
      chosen = i;
  }
  QueuedRequest taken = std::move(shared.queue[chosen]);
  shared.queue.erase(shared.queue.begin() + static_cast<std::ptrdiff_t>(chosen));
  shared.running_ticket = taken.ticket;
  // A Close is not stopped by its own document's closing.
  shared.running_doc.store(std::holds_alternative<request::Close>(taken.request)
                               ? -1
                               : document_of(taken.request));
  shared.running_cancelled.store(false);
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
