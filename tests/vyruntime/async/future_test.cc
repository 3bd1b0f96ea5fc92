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
#include "vyruntime/async/async_infer_job_manager.h"
#include "vyruntime/async/future_access.h"

namespace ketrovan {
namespace {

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

// Assigning over a valid future drops its job unawaited and unwarned; the
// result stays with the manager.
TEST_F(FutureTest, MoveAssignmentDropsTheTargetsJobSilently) {
  int dropped = -1, kept = -1;
  Future<float> target = newFuture(dropped);
  Future<float> source = newFuture(kept);
  LogCapture log;
  target = std::move(source);
  EXPECT_TRUE(log.messages().empty());
  complete(dropped, 7.f);
  complete(kept, 8.f);
  StatusCode sc = StatusCode::InternalError;
  EXPECT_EQ(readValue(target, sc), 8.f);
  std::vector<tavrel::Tensor> outputs;
  EXPECT_EQ(manager->getOutput(dropped, outputs, 5), StatusCode::OK);
  target = std::move(target);  // self-assignment changes nothing
  EXPECT_EQ(readValue(target, sc), -1.f);
  EXPECT_EQ(sc, StatusCode::Future_NotValid);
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
