/*
 * Checks the bookkeeping around running jobs: a registry keyed by task id and a slot for prepared
 * output. Registering yields a guard whose lifetime keeps the id taken; the job writes progress
 * and checks for cancellation through that guard, while the registry reads progress and requests
 * cancellation by id. The slot holds output under its task's id, so sharing or clearing with
 * another id has no effect on it.
 */
#include "core/runtime/jobs.hpp"
#include "tests/support/prepared_file.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

namespace vl {
namespace {

TEST(TaskRegistry, RunningIdIsRefusedAndLeftUntouched) {
  auto registry = std::make_shared<TaskRegistry>();
  // The guard stays in a named variable because destroying it would free id 5 and let the second
  // registration succeed.
  auto first = register_task(registry, 5);
  ASSERT_TRUE(first);
  // Progress moves off its initial state to 1 of 10, so a refused registration that reset the
  // entry would show below.
  first->progress().enter_stage(TaskStage::images, 10);
  first->progress().unit_done();

  auto second = register_task(registry, 5);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), (CommandError{ErrorCode::invalid_request, "a job with this id is running"}));
  auto view = registry->read_progress(5);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->stage, TaskStage::images);
  EXPECT_EQ(view->done, 1u);
  EXPECT_EQ(view->total, 10u);
  EXPECT_TRUE(register_task(registry, 6));
}

Result<int> job_that_leaves(TaskRegistry& registry, std::shared_ptr<TaskRegistry> handle, int way) {
  auto guard = register_task(handle, 9);
  if (!guard) return std::unexpected(guard.error());
  if (way == 0) return 1;                                          // success
  if (way == 1) return fail(ErrorCode::internal, "failed");        // failure
  if (way == 2) throw std::runtime_error("aborted");               // abort
  // Reached with way 3. Two guard objects now exist, and releasing the new one must free the id
  // before either is destroyed.
  TaskGuard moved = std::move(*guard);                             // handed on, then released
  moved.release();
  EXPECT_FALSE(registry.read_progress(9));
  return 3;
}

TEST(TaskRegistry, GuardReleasesOnEveryWayOut) {
  auto registry = std::make_shared<TaskRegistry>();
  // Each pass reuses id 9, so a registration left behind by one way would also block the next.
  for (int way = 0; way < 4; ++way) {
    try {
      (void)job_that_leaves(*registry, registry, way);
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(registry->read_progress(9)) << way;
    EXPECT_FALSE(registry->cancel_registered_task(9)) << way;
  }
  EXPECT_TRUE(register_task(registry, 9));
}

TEST(TaskRegistry, CancelIsSeenAtTheNextCheckpoint) {
  auto registry = std::make_shared<TaskRegistry>();
  auto guard = register_task(registry, 1);
  ASSERT_TRUE(guard);
  EXPECT_TRUE(check_cancelled(guard->progress()));
  EXPECT_TRUE(registry->cancel_registered_task(1));
  auto checked = check_cancelled(guard->progress());
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), cancelled_error());
  EXPECT_FALSE(registry->cancel_registered_task(2));
}

TEST(TaskRegistry, ProgressReadsDoneLimitedToTotalAndUnknownStagesAsStarting) {
  auto registry = std::make_shared<TaskRegistry>();
  auto guard = register_task(registry, 1);
  auto& progress = guard->progress();
  progress.enter_stage(TaskStage::recognizing, 5);
  // Written directly to pass the total: 7 of 5 must read as 5.
  progress.done = 7;
  EXPECT_EQ(registry->read_progress(1)->done, 5u);
  // Entered without a total, the stage must not keep the earlier 5: a done of 3 then reads as 0,
  // not 3.
  progress.enter_stage(TaskStage::checking);
  progress.done = 3;
  EXPECT_EQ(registry->read_progress(1)->done, 0u);
  progress.stage = 200;
  EXPECT_EQ(registry->read_progress(1)->stage, TaskStage::starting);
  EXPECT_EQ(task_stage_text(200), "starting");
  EXPECT_EQ(task_stage_text(4), "saving");
}

TEST(PreparedSlot, OneOutputAtATimeOwnedByItsTask) {
  PreparedSlot slot;
  // The outputs differ in length, 2 and 3 bytes, so the size read below tells which one is held.
  store_prepared(slot, 1, testing::prepared_file({1, 1}));
  store_prepared(slot, 2, testing::prepared_file({2, 2, 2}));
  EXPECT_EQ(slot.share(1).error().detail, "that result is no longer available");
  auto shared = slot.share(2);
  ASSERT_TRUE(shared);
  EXPECT_EQ((*shared)->size(), 3u);

  clear_prepared(slot, 1);  // another task's output: nothing happens
  EXPECT_EQ(slot.held_task(), 2u);

  // A newer output stored while an older one is being saved survives the
  // saver's final clear.
  auto saving = slot.share(2);
  store_prepared(slot, 3, testing::prepared_file({3}));
  // The slot now belongs to task 3, so clearing for task 2 must leave it alone.
  clear_prepared(slot, 2);
  EXPECT_EQ(slot.held_task(), 3u);
  EXPECT_EQ(testing::bytes_of(**saving), (std::vector<std::uint8_t>{2, 2, 2}));  // the saver's share is still whole

  clear_prepared(slot, 3);
  EXPECT_FALSE(slot.held_task());
  EXPECT_FALSE(slot.share(3));
}

}  // namespace
}  // namespace vl
