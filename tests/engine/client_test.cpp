// The render registry: cancels before arrival, while queued and while under
// way. The test takes requests off the queue itself, standing in for the
// engine thread, so every interleaving is exact.
#include <gtest/gtest.h>

#include "core/engine/engine.hpp"
#include "core/engine/pixels.hpp"

namespace vl {
namespace {

struct RegistryTest : ::testing::Test {
  std::shared_ptr<EngineShared> shared =
      std::make_shared<EngineShared>(std::chrono::steady_clock::now());
  EngineClient client{shared};
  RenderRequest request = [] {
    RenderRequest r;
    r.doc = 1;
    r.page_width = r.page_height = 1;
    return r;
  }();
  std::size_t queued() {
    std::lock_guard guard(shared->queue_lock);
    return shared->queue.size();
  }
};

TEST_F(RegistryTest, CancelBeforeArrivalAnswersCancelledWithoutReachingTheEngine) {
  cancel_render(client, 7);
  cancel_render(client, 7);
  EXPECT_EQ(client.renders.cancelled.size(), 1u);
  EXPECT_EQ(client.renders.cancelled_order.size(), 1u);
  EXPECT_FALSE(begin_render(client, 7, request, RenderPriority::visible).has_value());
  EXPECT_EQ(queued(), 0u);
  EXPECT_EQ(client.renders.cancelled.count(7), 0u);
  EXPECT_TRUE(begin_render(client, 7, request, RenderPriority::visible).has_value());
  EXPECT_EQ(queued(), 1u);
}

TEST_F(RegistryTest, CancelWhileQueuedWithdrawsTheRequest) {
  auto receiver = begin_render(client, 8, request, RenderPriority::near);
  ASSERT_TRUE(receiver.has_value());
  cancel_render(client, 8);
  EXPECT_EQ(queued(), 0u);
  EXPECT_EQ(receiver->wait().error(), cancelled_error());
  finish_render(client, 8);
  EXPECT_TRUE(client.renders.in_flight.empty());
  EXPECT_TRUE(client.renders.cancelled.empty());
}

TEST_F(RegistryTest, CancelUnderWayLetsTheRenderComplete) {
  auto receiver = begin_render(client, 9, request, RenderPriority::visible);
  ASSERT_TRUE(receiver.has_value());
  QueuedRequest taken = take_request(*shared);  // the engine has it now
  cancel_render(client, 9);
  auto& render = std::get<request::Render>(taken.request);
  render.reply.send(wrap_render_bitmap(1, 1, {0, 0, 0, 255}));
  auto answer = receiver->wait();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)->size(), 20u);
}

TEST_F(RegistryTest, OldestOfMoreThan1024CancelledIdsIsForgotten) {
  for (std::uint64_t id = 1; id <= 1025; ++id) cancel_render(client, id);
  EXPECT_EQ(client.renders.cancelled.size(), 1024u);
  EXPECT_TRUE(begin_render(client, 1, request, RenderPriority::background).has_value());
  EXPECT_FALSE(begin_render(client, 2, request, RenderPriority::background).has_value());
}

TEST_F(RegistryTest, BackgroundRendersWaitBehindVisibleOnes) {
  auto a = begin_render(client, 1, request, RenderPriority::background);
  auto b = begin_render(client, 2, request, RenderPriority::visible);
  auto c = begin_render(client, 3, request, RenderPriority::near);
  EXPECT_EQ(take_request(*shared).ticket, client.renders.in_flight.at(2));
  EXPECT_EQ(take_request(*shared).ticket, client.renders.in_flight.at(3));
  EXPECT_EQ(take_request(*shared).ticket, client.renders.in_flight.at(1));
}

// Search calls of the search bar go through the same bookkeeping, apart
// from the renders (ids of their own): withdrawn while queued, told to stop
// while served, remembered when the cancel comes first.
TEST_F(RegistryTest, SearchesAreWithdrawnStoppedOrRefused) {
  SearchQuery q;
  q.text = "x";
  q.to = 1;
  auto queued_search = begin_search(client, 5, 1, q);
  ASSERT_TRUE(queued_search.has_value());
  auto render = begin_render(client, 5, request, RenderPriority::visible);  // the same id, another kind
  cancel_search(client, 5);
  EXPECT_EQ(queued_search->wait().error(), cancelled_error());
  EXPECT_EQ(queued(), 1u);  // the render stays

  auto served = begin_search(client, 6, 2, q);
  const QueuedRequest render_taken = take_request(*shared, 0);
  const QueuedRequest taken = take_request(*shared, 1);  // another document: a second worker
  EXPECT_TRUE(std::holds_alternative<request::Search>(taken.request));
  cancel_search(client, 6);
  EXPECT_TRUE(shared->running[1].cancelled.load());
  EXPECT_FALSE(shared->running[0].cancelled.load());

  cancel_search(client, 7);
  EXPECT_FALSE(begin_search(client, 7, 1, q).has_value());
}

// Two requests of one document are never served at once: the second waits
// for the first while another document's request goes to another worker.
TEST_F(RegistryTest, ADocumentIsServedByOneWorkerAtATime) {
  RenderRequest other = request;
  other.doc = 2;
  auto a = begin_render(client, 1, request, RenderPriority::visible);
  auto b = begin_render(client, 2, request, RenderPriority::visible);
  auto c = begin_render(client, 3, other, RenderPriority::background);
  EXPECT_EQ(take_request(*shared, 0).ticket, client.renders.in_flight.at(1));
  // Worker 1 skips the second render of document 1 for document 2's.
  EXPECT_EQ(take_request(*shared, 1).ticket, client.renders.in_flight.at(3));
  // Document 1 is free once worker 0 asks for its next request.
  EXPECT_EQ(take_request(*shared, 0).ticket, client.renders.in_flight.at(2));
}

}  // namespace
}  // namespace vl
