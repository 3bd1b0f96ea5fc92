// The submission gate admits callers in order of arrival: one waiting to hold
// it alone keeps later shared callers out, and shared callers that arrive
// together get in together.
#include "vyruntime/engine/submission_gate.h"

#include <chrono>
#include <future>
#include <mutex>
#include <shared_mutex>

#include <gtest/gtest.h>

#include "support/wait_until.h"

// Its own namespace: the unity builds join this file with the other engine tests.
namespace ketrovan::testing::submission_gate {
namespace {

constexpr auto kBound = std::chrono::seconds(60);
constexpr auto kWhile = std::chrono::milliseconds(50);

// Waits until `count` callers wait at the gate; false after 20 s.
bool waitersAt(const SubmissionGate& gate, size_t count) {
  return waitUntil([&] { return gate.waiting() == count; });
}

TEST(SubmissionGateConcurrencyTest, ACallerWaitingToHoldItAloneKeepsLaterSharedCallersOut) {
  SubmissionGate gate;
  std::shared_lock<SubmissionGate> first(gate);
  std::promise<void> release;
  std::future<void> alone = std::async(std::launch::async, [&] {
    std::unique_lock<SubmissionGate> hold(gate);
    release.get_future().wait();
  });
  ASSERT_TRUE(waitersAt(gate, 1));
  // A shared caller arriving now waits, though the gate is held shared.
  std::future<void> later = std::async(std::launch::async, [&] { std::shared_lock<SubmissionGate> hold(gate); });
  ASSERT_TRUE(waitersAt(gate, 2));
  EXPECT_EQ(later.wait_for(kWhile), std::future_status::timeout);
  first.unlock();
  // The caller alone gets in first, the shared one once it lets go.
  ASSERT_TRUE(waitersAt(gate, 1));
  EXPECT_EQ(later.wait_for(kWhile), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(alone.wait_for(kBound), std::future_status::ready);
  ASSERT_EQ(later.wait_for(kBound), std::future_status::ready);
}

TEST(SubmissionGateConcurrencyTest, SharedCallersArrivingTogetherGetInTogether) {
  SubmissionGate gate;
  std::unique_lock<SubmissionGate> alone(gate);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex inside;
  int together = 0;
  const auto shared = [&] {
    std::shared_lock<SubmissionGate> hold(gate);
    {
      std::lock_guard<std::mutex> lock(inside);
      ++together;
    }
    released.wait();
  };
  std::future<void> a = std::async(std::launch::async, shared), b = std::async(std::launch::async, shared);
  ASSERT_TRUE(waitersAt(gate, 2));
  alone.unlock();
  ASSERT_TRUE(waitUntil([&] {
    const std::lock_guard<std::mutex> lock(inside);
    return together == 2;
  })) << "both shared callers hold the gate at once";
  release.set_value();
  ASSERT_EQ(a.wait_for(kBound), std::future_status::ready);
  ASSERT_EQ(b.wait_for(kBound), std::future_status::ready);
  // Free again: held alone at once.
  EXPECT_TRUE(std::unique_lock<SubmissionGate>(gate).owns_lock());
}

}  // namespace
}  // namespace ketrovan::testing::submission_gate
