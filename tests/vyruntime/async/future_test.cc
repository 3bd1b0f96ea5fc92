// The caller's Future: one read of a job's result, the invalid states (default,
// moved from, already read) and the destructor's drain.
#include <vyruntime/future.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <tavrel/free_functions.h>

#include "support/log_capture.h"
#include "vyruntime/async/held_results.h"
#include "vyruntime/async/async_infer_job_manager.h"
#include "vyruntime/async/future_access.h"
#include "vyruntime/async/future_impl.h"

namespace ketrovan {
namespace {

using testing::expectNothingHeld;
using testing::LogCapture;

const char* const kGetInvalid = "`Future::get` was called with an invalid future.";
const char* const kWaitInvalid = "`Future::waitFor` was called with an invalid future.";
const char* const kDestroyedUnread = "Future is being destroyed before its output is retrieved.";

class FutureTest : public ::testing::Test {
 protected:
  // A valid future of a new job of the manager.
  Future<float> newFuture(int& jobId) {
    EXPECT_EQ(manager->createJob(jobId), StatusCode::OK);
    return FutureAccess::make(std::make_unique<FutureImpl<float>>(jobId, manager));
  }
  Future<float> newFuture() {
    int jobId = -1;
    return newFuture(jobId);
  }
  void complete(int jobId, float value) {
    std::vector<tavrel::Tensor> outputs{tavrel::full({1, 3}, value)};
    ASSERT_EQ(manager->setOutput(jobId, std::move(outputs)), StatusCode::OK);
  }

  std::shared_ptr<AsyncInferJobManager> manager = std::make_shared<AsyncInferJobManager>();
};

// Reads the future: the first element of its only array, -1 without one.
float readValue(Future<float>& future, StatusCode& sc) {
  const std::vector<NDArray<float>> arrays = future.get(sc);
  return arrays.size() == 1 && arrays[0].size() == 3 ? arrays[0].data()[0] : -1.f;
}

TEST_F(FutureTest, GetReadsTheResultOnceThenTheFutureIsInvalid) {
  int jobId = -1;
  Future<float> future = newFuture(jobId);
  // Not ready: waitFor gives up after its time-out and the future stays valid.
  EXPECT_FALSE(future.waitFor(5));
  complete(jobId, 4.f);
  EXPECT_TRUE(future.waitFor(5));
  EXPECT_TRUE(future.waitFor(5));

  LogCapture log;
  StatusCode sc = StatusCode::InternalError;
  EXPECT_EQ(readValue(future, sc), 4.f);
  EXPECT_EQ(sc, StatusCode::OK);
  EXPECT_TRUE(log.messages().empty());

  EXPECT_EQ(readValue(future, sc), -1.f);
  EXPECT_EQ(sc, StatusCode::Future_NotValid);
  testing::expectError(log, kGetInvalid);
  log.clear();
  EXPECT_FALSE(future.waitFor(5));
  EXPECT_EQ(log.messages(), std::vector<std::string>{kWaitInvalid});
  EXPECT_TRUE(log.allAtLevel('W'));
  log.clear();
  { Future<float> read = std::move(future); }  // a read future goes silently
  EXPECT_TRUE(log.messages().empty());
}

// Default-constructed and moved-from futures: invalid, and destroyed silently.
TEST_F(FutureTest, InvalidFutures) {
  Future<float> source = newFuture();
  Future<float> moved(std::move(source));
  Future<float> assignedFrom = newFuture();
  Future<float> target;
  target = std::move(assignedFrom);
  struct Case {
    const char* name;
    Future<float>* future;
  };
  Future<float> defaulted;
  Future<int8_t> defaultedInt8;
  for (const Case& c : {Case{"default", &defaulted}, Case{"moved from", &source},
                        Case{"assigned from", &assignedFrom}}) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    StatusCode sc = StatusCode::OK;
    EXPECT_TRUE(c.future->get(sc).empty());
    EXPECT_EQ(sc, StatusCode::Future_NotValid);
    EXPECT_FALSE(c.future->waitFor(5));
    EXPECT_EQ(log.messages(), (std::vector<std::string>{kGetInvalid, kWaitInvalid}));
    log.clear();
    { Future<float> gone = std::move(*c.future); }
    EXPECT_TRUE(log.messages().empty());
  }
  {
    LogCapture log;
    StatusCode sc = StatusCode::OK;
    EXPECT_TRUE(defaultedInt8.get(sc).empty());
    EXPECT_EQ(sc, StatusCode::Future_NotValid);
    testing::expectError(log, kGetInvalid);
  }
  // The move targets took the jobs.
  StatusCode sc = StatusCode::InternalError;
  complete(0, 1.f);
  complete(1, 2.f);
  EXPECT_EQ(readValue(moved, sc), 1.f);
  EXPECT_EQ(readValue(target, sc), 2.f);
}

// Assigning over a valid future drops its job unawaited and unwarned; its
// result goes when the job completes.
TEST_F(FutureTest, MoveAssignmentDropsTheTargetsJobSilently) {
  int dropped = -1, kept = -1;
  Future<float> target = newFuture(dropped);
  Future<float> source = newFuture(kept);
  LogCapture log;
  target = std::move(source);
  EXPECT_TRUE(log.messages().empty());
  complete(dropped, 7.f);
  complete(kept, 8.f);
  std::vector<tavrel::Tensor> outputs;
  EXPECT_EQ(manager->getOutput(dropped, outputs, 5), StatusCode::Model_AsyncPipelineNotAlive);
  StatusCode sc = StatusCode::InternalError;
  EXPECT_EQ(readValue(target, sc), 8.f);
  expectNothingHeld(*manager);
  target = std::move(target);  // self-assignment changes nothing
  EXPECT_EQ(readValue(target, sc), -1.f);
  EXPECT_EQ(sc, StatusCode::Future_NotValid);
}

// A job whose future is gone, moved over or read by a get that timed out,
// before or after the job completed (by the pipeline, with an error, or by the
// close), leaves nothing stored; a live future beside it keeps its result.
TEST_F(FutureTest, AJobWhoseFutureIsGoneLeavesNothingStored) {
  enum class End { Output, Error, Close };
  for (const bool timedOutGet : {false, true}) {
    for (const bool goneFirst : {true, false}) {
      for (const End end : {End::Output, End::Error, End::Close}) {
        if (timedOutGet && !goneFirst) continue;  // a get of a completed job does not time out
        SCOPED_TRACE(std::string(timedOutGet ? "timed-out get" : "moved over") + (goneFirst ? " before " : " after ") +
                     "end " + std::to_string(static_cast<int>(end)));
        manager = std::make_shared<AsyncInferJobManager>();
        int jobId = -1;
        Future<float> future;
        if (timedOutGet) {
          ASSERT_EQ(manager->createJob(jobId), StatusCode::OK);
        } else {
          future = newFuture(jobId);
        }
        int liveId = -1;
        Future<float> live = newFuture(liveId);
        complete(liveId, 5.f);
        const auto drop = [&] {
          if (!timedOutGet) {
            future = Future<float>();
            return;
          }
          LogCapture log;
          StatusCode sc = StatusCode::OK;
          EXPECT_TRUE(FutureImpl<float>(jobId, manager).get(0, sc).empty());
          EXPECT_EQ(sc, StatusCode::Model_AsyncPipelineTimeout);
        };
        if (goneFirst) drop();
        switch (end) {
          case End::Output:
            complete(jobId, 7.f);
            break;
          case End::Error:
            ASSERT_EQ(manager->setError(jobId, StatusCode::BadAlloc), StatusCode::OK);
            break;
          case End::Close:
            manager->close();
            break;
        }
        if (!goneFirst) drop();
        const AsyncInferJobManager::Held held = manager->held();
        EXPECT_EQ(held.promises, 0u);
        EXPECT_EQ(held.doneFutures, 1u);  // the live future's
        EXPECT_EQ(held.outputs, 1u);
        EXPECT_EQ(held.abandoned, 0u);
        StatusCode sc = StatusCode::InternalError;
        EXPECT_EQ(readValue(live, sc), 5.f);
        expectNothingHeld(*manager);
      }
    }
  }
}

// A valid future destroyed unread warns and drains its job: the result is
// consumed; on a closed manager (the pipeline stopped) the drain returns at once.
TEST_F(FutureTest, DestroyingAnUnreadFutureWarnsAndDrainsTheJob) {
  int jobId = -1;
  {
    Future<float> future = newFuture(jobId);
    complete(jobId, 3.f);
    LogCapture log;
    { Future<float> gone = std::move(future); }
    EXPECT_EQ(log.messages(), std::vector<std::string>{kDestroyedUnread});
    EXPECT_TRUE(log.allAtLevel('W'));
  }
  std::vector<tavrel::Tensor> outputs;
  EXPECT_NE(manager->getOutput(jobId, outputs, 5), StatusCode::OK);
  EXPECT_TRUE(outputs.empty());

  Future<float> pending = newFuture();
  manager->close();
  LogCapture log;
  { Future<float> gone = std::move(pending); }
  EXPECT_TRUE(log.contains(kDestroyedUnread));
}

}  // namespace
}  // namespace ketrovan
