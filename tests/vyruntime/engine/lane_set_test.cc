// The lanes of a model and a request's claim on them: sized by the walk,
// taken whole in one step in order of arrival, on the free cores first (by
// the tasks sent to, waiting for or holding them), held until the claim ends,
// a wait ended by stopping.
#include "vyruntime/engine/lane_set.h"

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "support/log_capture.h"
#include "support/wait_until.h"
#include "vyruntime/card/core_locks.h"
#include "vyruntime/engine/task_queue.h"

namespace ketrovan::testing {
namespace {

// A lane on each of Core0 and Core1 (slot 0), ranked by the card's core locks.
class LaneSetTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    lanes.reset(LaneLayout{{{kEngineCore0}, {kEngineCore1}}, {0}, 2}, CoreMode::Single, &accelerator->coreLocks());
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

// A claim ending gives its two lanes back in one step, and of the two claims
// of one lane waiting behind it, the first is woken: taking one, it leaves one
// free and must wake the second, which nothing else would (the claims keep
// their lanes). Lanes on any core; each claim held by what its thread holds,
// so that a claim waiting for ever fails the test and is ended by a stop.
TEST_F(LaneSetConcurrencyTest, ATakeLeavingALaneFreeWakesTheNextClaim) {
  struct Held {
    std::shared_ptr<LaneSet> lanes;
    RequestClaim claim;
  };
  auto any = std::make_shared<LaneSet>();
  any->reset(LaneLayout{{}, {}, 2}, CoreMode::Single, nullptr);
  auto both = std::make_unique<RequestClaim>(any.get(), 1);
  ASSERT_EQ(both->take(2), StatusCode::OK);
  ASSERT_EQ(both->lanes().size(), 2u);
  std::vector<std::shared_ptr<Held>> claims;
  BoundedRun run;
  for (uint64_t request : {2, 3}) {
    const auto& held = claims.emplace_back(new Held{any, {any.get(), request}});
    run.start("request " + std::to_string(request), [held] {
      const StatusCode status = held->claim.take(1);
      return status == StatusCode::OK ? std::string() : "took " + getStatusCodeName(status);
    });
    ASSERT_TRUE(waitUntil([&] { return any->waiting() == claims.size(); })) << "request " << request << " waits";
  }
  both.reset();
  const std::vector<std::string> running = run.await(kBound);
  EXPECT_TRUE(running.empty()) << ::testing::PrintToString(running) << " still waiting beside a free lane";
  if (!running.empty()) {
    any->stop();
    run.await(kBound);
    return;
  }
  EXPECT_EQ(claims[0]->claim.lanes(), std::vector<int32_t>{0});
  EXPECT_EQ(claims[1]->claim.lanes(), std::vector<int32_t>{1});
}

// Two claims of a lane each hold both lanes; a third waits. The first claim
// ending gives back one lane while the other stays held: that lane serves
// the waiting claim. A wait that outlasts the bound fails the test and is
// ended by a stop.
TEST_F(LaneSetConcurrencyTest, ALaneGivenBackWhileAnotherIsHeldServesTheWaitingClaim) {
  auto first = std::make_unique<RequestClaim>(&lanes, 1);
  RequestClaim second(&lanes, 2);
  ASSERT_EQ(first->take(1, 0, 1, false), StatusCode::OK);
  ASSERT_EQ(second.take(1, 0, 1, false), StatusCode::OK);
  const std::vector<int32_t> given = first->lanes();
  ASSERT_EQ(given.size(), 1u);
  RequestClaim waiting(&lanes, 3);
  BoundedRun run;
  run.start("request 3", [&] {
    const StatusCode status = waiting.take(1, 0, 1, false);
    return status == StatusCode::OK ? std::string() : "took " + getStatusCodeName(status);
  });
  ASSERT_TRUE(waitUntil([&] { return lanes.waiting() == 1; })) << "request 3 took a lane of the two held";
  first.reset();
  const std::vector<std::string> running = run.await(std::chrono::seconds(20));
  EXPECT_TRUE(running.empty()) << ::testing::PrintToString(running) << " still waiting beside a free lane";
  if (!running.empty()) {
    lanes.stop();
    run.await(kBound);
    return;
  }
  EXPECT_EQ(waiting.lanes(), given);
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

// Nothing is kept per lane: lane k runs on watchdog k % 2, at the slot of
// its row where rows are given (a fixed model: a lane per watchdog at each
// slot where its bundles agree), else at slot k (a relocatable model, of any
// number of slots); on any core where the layout names no cores.
TEST_F(LaneSetTest, ALanesCoresAndSlotComeFromItsIndex) {
  const std::vector<CoreId> core0{kEngineCore0}, core1{kEngineCore1};
  LaneSet rows, each, any;
  rows.reset(LaneLayout{{core0, core1}, {0, 1}, 4}, CoreMode::Single, nullptr);
  each.reset(LaneLayout{{core0, core1}, {}, 1 << 20}, CoreMode::Single, nullptr);
  any.reset(LaneLayout{{}, {}, 3}, CoreMode::Single, nullptr);
  EXPECT_EQ(rows.size(), 4u);
  EXPECT_FALSE(rows.valid(4));
  for (const int32_t lane : {0, 1, 2, 3}) {
    EXPECT_EQ(rows.cores(lane), lane % 2 == 0 ? core0 : core1) << lane;
    EXPECT_EQ(rows.slot(lane), lane / 2) << lane;
  }
  for (const int32_t lane : {0, 1, 2, (1 << 20) - 1}) {
    EXPECT_EQ(each.cores(lane), lane % 2 == 0 ? core0 : core1) << lane;
    EXPECT_EQ(each.slot(lane), lane) << lane;
  }
  EXPECT_TRUE(any.cores(2).empty());
  EXPECT_EQ(any.slot(2), 2);
}

TEST_F(LaneSetTest, AModelWithoutLanesClaimsNothing) {
  LaneSet none;
  RequestClaim claim(&none, 1);
  EXPECT_EQ(claim.take(3, 0, 3, true), StatusCode::OK);
  EXPECT_TRUE(claim.lanes().empty());
}

}  // namespace
}  // namespace ketrovan::testing
