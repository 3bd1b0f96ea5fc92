// The lanes of a model and a request's claim on them: sized by the walk,
// taken whole in one step in order of arrival, on the free cores first (by
// the tasks sent to, waiting for or holding them), held until the claim ends,
// a wait ended by stopping.
#include "vyruntime/engine/lane_set.h"

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "support/log_capture.h"
#include "vyruntime/card/core_locks.h"
#include "vyruntime/engine/task_queue.h"

namespace ketrovan::testing {
namespace {

// A lane on each of Core0 and Core1 (slot 0), ranked by the card's core locks.
class LaneSetTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    lanes.reset({Lane{0, {kEngineCore0}, 0}, Lane{1, {kEngineCore1}, 0}}, CoreMode::Single,
                &accelerator->coreLocks());
  }
  // Core0 held by a task of this process for the test.
  void holdCore0() {
    CoreId locked;
    uint64_t first = 0, second = 0;
    ASSERT_EQ(accelerator->coreLocks().lock({kEngineCore0}, CoreMode::Single, locked, first, second,
                                            [](const CoreLocks::WaitState&) { return true; }),
              StatusCode::OK);
  }
  void letCore0Go() { ASSERT_EQ(accelerator->coreLocks().unlock(kEngineCore0, CoreMode::Single), StatusCode::OK); }

  LaneSet lanes;
};

class LaneSetConcurrencyTest : public LaneSetTest {};

TEST_F(LaneSetTest, AClaimTakesItsLanesOnTheFreeCoresFirstAndKeepsThemUntilItEnds) {
  {
    RequestClaim lowest(&lanes, 1);
    ASSERT_EQ(lowest.take(1, 0, 1, false), StatusCode::OK);
    EXPECT_EQ(lowest.lanes(), std::vector<int32_t>{0});
  }
  ASSERT_NO_FATAL_FAILURE(holdCore0());
  EXPECT_EQ(accelerator->coreLocks().users({kEngineCore0}, CoreMode::Single), 1u);
  {
    RequestClaim one(&lanes, 2);
    ASSERT_EQ(one.take(1, 0, 1, false), StatusCode::OK);
    EXPECT_EQ(one.lanes(), std::vector<int32_t>{1}) << "a lane on the busy core";
    // A later submission of the request keeps its lane, whatever it asks.
    ASSERT_EQ(one.take(2, 0, 2, false), StatusCode::OK);
    EXPECT_EQ(one.lanes(), std::vector<int32_t>{1});
  }
  {
    RequestClaim two(&lanes, 3);
    ASSERT_EQ(two.take(4, 0, 4, false), StatusCode::OK);
    EXPECT_EQ(two.lanes(), (std::vector<int32_t>{1, 0})) << "the free core's lane first";
  }
  ASSERT_NO_FATAL_FAILURE(letCore0Go());
}

TEST_F(LaneSetConcurrencyTest, AClaimWaitsHoldingNothingUntilALaneComesBackOrTheLanesStop) {
  auto both = std::make_unique<RequestClaim>(&lanes, 1);
  ASSERT_EQ(both->take(2, 0, 2, false), StatusCode::OK);
  ASSERT_EQ(both->lanes().size(), 2u);
  auto waiting = std::make_unique<RequestClaim>(&lanes, 2);
  std::future<StatusCode> taken = std::async(std::launch::async, [&] { return waiting->take(2, 0, 2, false); });
  ASSERT_TRUE(waitUntil([&] { return lanes.waiting() == 1; }));
  both.reset();
  ASSERT_EQ(taken.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(taken.get(), StatusCode::OK);
  EXPECT_FALSE(waiting->lanes().empty());
  waiting.reset();

  RequestClaim holder(&lanes, 4);
  ASSERT_EQ(holder.take(2, 0, 2, false), StatusCode::OK);
  ASSERT_EQ(holder.lanes().size(), 2u);
  RequestClaim stopped(&lanes, 3);
  std::future<StatusCode> refused = std::async(std::launch::async, [&] { return stopped.take(1, 0, 1, false); });
  ASSERT_TRUE(waitUntil([&] { return lanes.waiting() == 1; }));
  LogCapture log;
  lanes.stop();
  ASSERT_EQ(refused.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(refused.get(), StatusCode::Model_NotLaunched);
  expectError(log, "Request 3 found the model's lanes stopped: the model is being disposed.");
  EXPECT_TRUE(stopped.lanes().empty());
}

// Core0 busy in each way this process can see, Core1 free: a claim of one
// lane takes Core1's.
TEST_F(LaneSetConcurrencyTest, ALaneIsTakenOnACoreNoTaskOfOursIsSentToWaitsForOrHolds) {
  const auto takes = [&](uint64_t request) {
    RequestClaim claim(&lanes, request);
    EXPECT_EQ(claim.take(1, 0, 1, false), StatusCode::OK);
    return claim.lanes();
  };
  CoreLocks& locks = accelerator->coreLocks();
  EXPECT_EQ(takes(1), std::vector<int32_t>{0}) << "both free: the lowest";
  {
    // A task pushed towards Core0, not at its lock yet.
    const std::unique_ptr<TaskQueue> queue = TaskQueue::create(&locks);
    NPUTask task = taskOf(dma(64), dma(64));
    task.cores = {kEngineCore0};
    ASSERT_TRUE(queue->push(task));
    EXPECT_EQ(locks.users({kEngineCore0}, CoreMode::Single), 1u);
    EXPECT_EQ(takes(2), std::vector<int32_t>{1}) << "a task on its way to Core0";
    NPUTask taken;
    ASSERT_TRUE(queue->take(taken));
    taken.heading.clear();
    EXPECT_EQ(locks.users({kEngineCore0}, CoreMode::Single), 0u) << "at its lock it counts there";
  }
  {
    // Core0 held by another process, a task of ours waiting for it.
    lock(kEngineCore0);
    std::future<StatusCode> waiter = std::async(std::launch::async, [&] {
      CoreId locked;
      uint64_t first = 0, second = 0;
      return locks.lock({kEngineCore0}, CoreMode::Single, locked, first, second,
                        [](const CoreLocks::WaitState&) { return true; });
    });
    ASSERT_TRUE(waitForLockWaiters(1));
    EXPECT_EQ(locks.users({kEngineCore0}, CoreMode::Single), 1u);
    EXPECT_EQ(takes(3), std::vector<int32_t>{1}) << "a task of ours waiting for Core0";
    ASSERT_EQ(accelerator->device().unlockCore(kEngineCore0, CoreMode::Single), StatusCode::OK);
    ASSERT_EQ(waiter.wait_for(kBound), std::future_status::ready);
    ASSERT_EQ(waiter.get(), StatusCode::OK);
  }
  EXPECT_EQ(takes(4), std::vector<int32_t>{1}) << "a task of ours holding Core0";
  ASSERT_NO_FATAL_FAILURE(letCore0Go());
}

// Takers are served in order of arrival: a claim of both lanes waiting for
// one that a request holds is not overtaken by claims of one that keep
// coming, and none of them waits holding a lane.
TEST_F(LaneSetConcurrencyTest, AClaimOfSeveralLanesIsNotKeptOutByClaimsOfOne) {
  auto first = std::make_unique<RequestClaim>(&lanes, 1);
  ASSERT_EQ(first->take(1, 0, 1, false), StatusCode::OK);
  auto both = std::make_unique<RequestClaim>(&lanes, 2);
  both->size(2, 0, 2);
  std::future<StatusCode> whole = std::async(std::launch::async, [&] { return both->take(2, 0, 2, true); });
  ASSERT_TRUE(waitUntil([&] { return lanes.waiting() == 1; }));
  // A claim of one arriving later waits behind it, though a lane is free.
  auto later = std::make_unique<RequestClaim>(&lanes, 3);
  std::future<StatusCode> one = std::async(std::launch::async, [&] { return later->take(1, 0, 1, false); });
  const auto ready = [](std::future<StatusCode>& taker) {
    return taker.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  };
  ASSERT_TRUE(waitUntil([&] { return lanes.waiting() == 2 || ready(one); }));
  EXPECT_FALSE(ready(one)) << "the later claim of one went first";
  EXPECT_TRUE(both->lanes().empty()) << "waits holding none";
  first.reset();
  ASSERT_EQ(whole.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(whole.get(), StatusCode::OK);
  EXPECT_EQ(both->lanes().size(), 2u);
  EXPECT_EQ(one.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  both.reset();
  ASSERT_EQ(one.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(one.get(), StatusCode::OK);
}

// A walk needing more lanes at once than the model has is refused before it
// takes any; a later bundle passing data for more chunks than the claim
// holds is refused, naming the items, the bundle and the lanes.
TEST_F(LaneSetTest, AClaimTooSmallForABundlePassingDataIsRefused) {
  LogCapture log;
  {
    RequestClaim three(&lanes, 7);
    three.size(3, 0, 3);
    EXPECT_EQ(three.take(1, 1, 1, true), StatusCode::Model_ShapeMismatched);
    EXPECT_TRUE(three.lanes().empty());
  }
  expectError(log,
              "Request 7 passes data on the card for 3 items through bundle 0: that needs 3 lanes at once, one per "
              "chunk, and the model has 2.");
  log.clear();
  RequestClaim one(&lanes, 8);
  one.size(1, -1, 0);
  ASSERT_EQ(one.take(1, 0, 1, true), StatusCode::OK);
  EXPECT_EQ(one.take(1, 1, 1, true), StatusCode::OK);
  EXPECT_EQ(one.take(2, 1, 2, false), StatusCode::OK) << "a bundle passing nothing runs in waves";
  EXPECT_EQ(one.take(2, 1, 2, true), StatusCode::Model_ShapeMismatched);
  expectError(log,
              "Request 8 passes data on the card for 2 items in 2 chunks through bundle 1, but holds 1 lanes of the "
              "model's 2: each chunk needs a lane of its own.");
}

TEST_F(LaneSetTest, AModelWithoutLanesClaimsNothing) {
  LaneSet none;
  RequestClaim claim(&none, 1);
  EXPECT_EQ(claim.take(3, 0, 3, true), StatusCode::OK);
  EXPECT_TRUE(claim.lanes().empty());
}

}  // namespace
}  // namespace ketrovan::testing
