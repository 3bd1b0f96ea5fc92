// The lanes of a model and a request's claim on them: taken in one step, on
// the free cores first, held until the claim ends, a wait ended by stopping.
#include "vyruntime/engine/lane_set.h"

#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "support/log_capture.h"
#include "vyruntime/card/core_locks.h"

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

TEST_F(LaneSetTest, AClaimTakesItsLanesOnTheFreeCoresFirstAndKeepsThemUntilItEnds) {
  {
    RequestClaim lowest(&lanes, 1);
    ASSERT_EQ(lowest.take(1), StatusCode::OK);
    EXPECT_EQ(lowest.lanes(), std::vector<int32_t>{0});
  }
  ASSERT_NO_FATAL_FAILURE(holdCore0());
  EXPECT_EQ(accelerator->coreLocks().users({kEngineCore0}, CoreMode::Single), 1u);
  {
    RequestClaim one(&lanes, 2);
    ASSERT_EQ(one.take(1), StatusCode::OK);
    EXPECT_EQ(one.lanes(), std::vector<int32_t>{1}) << "a lane on the busy core";
    // A later submission of the request keeps its lane, whatever it asks.
    ASSERT_EQ(one.take(2), StatusCode::OK);
    EXPECT_EQ(one.lanes(), std::vector<int32_t>{1});
  }
  {
    RequestClaim two(&lanes, 3);
    ASSERT_EQ(two.take(4), StatusCode::OK);
    EXPECT_EQ(two.lanes(), (std::vector<int32_t>{1, 0})) << "the free core's lane first";
  }
  ASSERT_NO_FATAL_FAILURE(letCore0Go());
}

TEST_F(LaneSetTest, AClaimWaitsHoldingNothingUntilALaneComesBackOrTheLanesStop) {
  auto both = std::make_unique<RequestClaim>(&lanes, 1);
  ASSERT_EQ(both->take(2), StatusCode::OK);
  ASSERT_EQ(both->lanes().size(), 2u);
  auto waiting = std::make_unique<RequestClaim>(&lanes, 2);
  std::future<StatusCode> taken = std::async(std::launch::async, [&] { return waiting->take(2); });
  EXPECT_EQ(taken.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  both.reset();
  ASSERT_EQ(taken.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(taken.get(), StatusCode::OK);
  EXPECT_FALSE(waiting->lanes().empty());
  waiting.reset();

  RequestClaim holder(&lanes, 4);
  ASSERT_EQ(holder.take(2), StatusCode::OK);
  ASSERT_EQ(holder.lanes().size(), 2u);
  RequestClaim stopped(&lanes, 3);
  std::future<StatusCode> refused = std::async(std::launch::async, [&] { return stopped.take(1); });
  EXPECT_EQ(refused.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  LogCapture log;
  lanes.stop();
  ASSERT_EQ(refused.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(refused.get(), StatusCode::Model_NotLaunched);
  expectError(log, "Request 3 found the model's lanes stopped: the model is being disposed.");
  EXPECT_TRUE(stopped.lanes().empty());
}

TEST_F(LaneSetTest, AModelWithoutLanesClaimsNothing) {
  LaneSet none;
  RequestClaim claim(&none, 1);
  EXPECT_EQ(claim.take(3), StatusCode::OK);
  EXPECT_TRUE(claim.lanes().empty());
}

}  // namespace
}  // namespace ketrovan::testing
