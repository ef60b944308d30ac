#include "core/runtime/runtime.hpp"

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vl {
namespace {

using namespace std::chrono_literals;

int thread_count() {
  int count = 0;
  DIR* dir = opendir("/proc/self/task");
  while (dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  closedir(dir);
  return count;
}

// Polls until the condition holds; gives up after 20 s so a fault fails the
// test instead of hanging it.
template <class F>
bool eventually(F condition) {
  for (int i = 0; i < 20000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return condition();
}

Task<Result<int>> await_reply(ReplyReceiver<int> receiver) { co_return co_await std::move(receiver); }

TEST(ReplySlot, DroppedSenderReadsAsCancelledHoweverItIsReceived) {
  {  // blocking wait
    auto [sender, receiver] = make_reply_slot<int>();
    { auto gone = std::move(sender); }
    EXPECT_EQ(receiver.wait(), Result<int>(std::unexpect, cancelled_error()));
  }
  {  // awaited by a task
    auto [sender, receiver] = make_reply_slot<int>();
    std::thread([s = std::move(sender)] {}).join();
    auto result = block_on(await_reply(std::move(receiver)));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, ErrorCode::cancelled);
    EXPECT_EQ(result.error().detail, "cancelled");
  }
  {  // callback registered before the drop
    auto [sender, receiver] = make_reply_slot<std::string>();
    std::atomic<bool> got{false};
    receiver.on_reply([&](Result<std::string> r) { got = !r && r.error() == cancelled_error(); });
    sender = ReplySender<std::string>();  // assigning over it drops it
    EXPECT_TRUE(eventually([&] { return got.load(); }));
  }
}

TEST(ReplySlot, SendToGoneReceiverIsHarmlessAndSecondSendIgnored) {
  auto value = std::make_shared<int>(7);
  std::weak_ptr<int> watch = value;
  auto [sender, receiver] = make_reply_slot<std::shared_ptr<int>>();
  EXPECT_TRUE(sender.receiver_alive());
  { auto gone = std::move(receiver); }
  EXPECT_FALSE(sender.receiver_alive());
  sender.send(std::move(value));
  EXPECT_TRUE(watch.expired());  // the value was dropped, not kept
  sender.send(std::make_shared<int>(8));  // moved-from sender: nothing happens
}

Task<void> wait_for(ReplyReceiver<int> receiver, std::atomic<bool>* resumed) {
  (void)co_await std::move(receiver);
  resumed->store(true);
}

// A task destroyed while it waits for a reply (its caller went) has dropped
// the request: the sender sees it gone and may stop its work, and a reply
// sent later resumes nothing.
TEST(ReplySlot, ATaskDestroyedWhileItWaitsDropsItsRequest) {
  auto [sender, receiver] = make_reply_slot<int>();
  std::atomic<bool> resumed{false};
  {
    Task<void> task = wait_for(std::move(receiver), &resumed);
    // Started on this thread, it runs up to its wait for the reply.
    std::move(task).operator co_await().await_suspend(std::noop_coroutine()).resume();
    EXPECT_TRUE(sender.receiver_alive());
  }
  ASSERT_FALSE(sender.receiver_alive());
  sender.send(5);
  EXPECT_FALSE(resumed.load());
}

TEST(ReplySlot, TenThousandPendingRepliesHoldNoThreads) {
  constexpr int count = 10000;
  task_executor();  // the pool itself is not what is measured
  int before = thread_count();

  std::vector<ReplySender<int>> senders;
  std::atomic<int> started{0}, finished{0};
  std::atomic<long> sum{0};
  auto waiter = [&](ReplyReceiver<int> receiver) -> Task<void> {
    started++;
    auto reply = co_await std::move(receiver);
    if (reply) sum += *reply;
    finished++;
  };
  for (int i = 0; i < count; ++i) {
    auto [sender, receiver] = make_reply_slot<int>();
    senders.push_back(std::move(sender));
    spawn(waiter(std::move(receiver)));
  }
  ASSERT_TRUE(eventually([&] { return started == count; }));
  EXPECT_EQ(thread_count(), before);
  EXPECT_EQ(finished, 0);

  for (int i = 0; i < count; ++i) senders[i].send(i);
  ASSERT_TRUE(eventually([&] { return finished == count; }));
  EXPECT_EQ(sum, long(count) * (count - 1) / 2);
}

TEST(ReplySlot, ContinuationRunsOnTaskExecutorAfterSenderLetGo) {
  std::mutex sender_lock;
  auto [sender, receiver] = make_reply_slot<int>();
  std::atomic<bool> on_executor{false}, lock_was_free{false}, ran{false};
  receiver.on_reply([&](Result<int>) {
    on_executor = task_executor().on_own_thread();
    // The sender still holds its lock while it sends; the continuation must
    // not be running inside it, so it can take the lock once that is let go.
    std::lock_guard lock(sender_lock);
    lock_was_free = true;
    ran = true;
  });
  {
    std::lock_guard lock(sender_lock);
    sender.send(1);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(ran);
  }
  ASSERT_TRUE(eventually([&] { return ran.load(); }));
  EXPECT_TRUE(on_executor);
  EXPECT_TRUE(lock_was_free);
}

Task<int> leaf(int n) { co_return n; }
Task<std::vector<int>> chain() {
  std::vector<int> order;
  for (int i = 0; i < 5; ++i) order.push_back(co_await leaf(i));
  auto [sender, receiver] = make_reply_slot<int>();
  std::thread([s = std::move(sender)]() mutable { s.send(5); }).detach();
  order.push_back(*co_await std::move(receiver));
  order.push_back(co_await run_blocking([] { return 6; }));
  if (task_executor().on_own_thread()) order.push_back(7);
  co_return order;
}

TEST(Task, NestedAwaitsContinueInOrderAndBackOnTheExecutor) {
  EXPECT_EQ(block_on(chain()), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

Task<Result<int>> throws_in_result_task() {
  throw std::runtime_error("boom");
  co_return 1;
}
Task<int> throws_in_plain_task() {
  throw std::runtime_error("plain");
  co_return 1;
}

TEST(Task, ExceptionsBecomeInternalOrReachTheAwaiter) {
  auto result = block_on(throws_in_result_task());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (CommandError{ErrorCode::internal, "boom"}));

  EXPECT_THROW(block_on(throws_in_plain_task()), std::runtime_error);

  auto from_pool = block_on([]() -> Task<Result<int>> {
    co_return co_await run_blocking([]() -> Result<int> { throw std::logic_error("pool"); });
  }());
  ASSERT_FALSE(from_pool);
  EXPECT_EQ(from_pool.error().detail, "pool");

  // A spawned task that throws is reported and the process goes on.
  std::atomic<bool> after{false};
  spawn([]() -> Task<void> { throw std::runtime_error("spawned"); co_return; }());
  spawn([](std::atomic<bool>* flag) -> Task<void> { *flag = true; co_return; }(&after));
  EXPECT_TRUE(eventually([&] { return after.load(); }));
}

enum class Phase { pending, absent, ready };

TEST(Watch, WaitersSeeTheValueOrLearnTheWriterIsGone) {
  auto [writer, watch] = make_watch(Phase::pending);
  auto not_pending = [](Phase p) { return p != Phase::pending; };
  std::atomic<int> woke{0};
  std::optional<Phase> seen;
  auto waiter = [&](Watch<Phase> w) -> Task<void> {
    seen = co_await w.wait_until([](Phase p) { return p != Phase::pending; });
    woke++;
  };
  spawn(waiter(watch));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(woke, 0);
  writer.set(Phase::ready);
  ASSERT_TRUE(eventually([&] { return woke == 1; }));
  EXPECT_EQ(seen, Phase::ready);

  // Writer gone: the final value is still answered at once...
  { auto gone = std::move(writer); }
  EXPECT_EQ(watch.wait_until_blocking(not_pending), Phase::ready);
  EXPECT_EQ(block_on([](Watch<Phase> w) -> Task<std::optional<Phase>> {
              co_return co_await w.wait_until([](Phase p) { return p == Phase::ready; });
            }(watch)),
            Phase::ready);

  // ...while a condition that never held reads as nothing.
  auto [writer2, watch2] = make_watch(Phase::pending);
  std::optional<std::optional<Phase>> second;
  std::atomic<bool> done{false};
  spawn([](Watch<Phase> w, std::optional<std::optional<Phase>>* out, std::atomic<bool>* flag) -> Task<void> {
    *out = co_await w.wait_until([](Phase p) { return p == Phase::absent; });
    *flag = true;
  }(watch2, &second, &done));
  std::this_thread::sleep_for(20ms);
  writer2.set(Phase::ready);  // does not satisfy the condition
  { auto gone = std::move(writer2); }
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  EXPECT_EQ(*second, std::nullopt);
  EXPECT_EQ(watch2.wait_until_blocking([](Phase p) { return p == Phase::absent; }), std::nullopt);
}

}  // namespace
}  // namespace vl
