// The pipeline's queues with their threads and capacity, the last element, error
// jobs and exceptions on queue threads. Suites named Concurrency run jobs through
// the queue threads.
#include "vyruntime/async/pipeline/queue_element.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <tavrel/free_functions.h>

#include "support/log_capture.h"
#include "support/wait_until.h"
#include "vyruntime/async/async_infer_job_manager.h"

namespace ketrovan {
namespace {

using testing::LogCapture;
using tavrel::Tensor;

// A while for a push or a wake-up that must not come to show itself; no check
// that passes fails for its length.
constexpr auto kSettle = std::chrono::milliseconds(30);

// Records the jobs it is given; while closed, its gate holds the calling thread.
class GateElement : public PipelineElement {
 public:
  explicit GateElement(bool open = true) : PipelineElement("gate"), mOpen(open) {}

  void chain(AsyncInferJob&& job) override {
    std::unique_lock<std::mutex> lock(mMutex);
    ++mArrived;
    mChanged.notify_all();
    mChanged.wait(lock, [this] { return mOpen; });
    mJobIds.push_back(job.job_id);
    mStatuses.push_back(job.status);
  }
  void open() {
    std::lock_guard<std::mutex> lock(mMutex);
    mOpen = true;
    mChanged.notify_all();
  }
  void waitForArrivals(int count) {
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait(lock, [&] { return mArrived >= count; });
  }
  std::vector<int32_t> jobIds() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mJobIds;
  }
  std::vector<int32_t> statuses() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mStatuses;
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  bool mOpen;
  int mArrived = 0;
  std::vector<int32_t> mJobIds;
  std::vector<int32_t> mStatuses;
};

AsyncInferJob jobNumbered(int32_t jobId) {
  AsyncInferJob job;
  job.job_id = jobId;
  return job;
}

// Pushes jobs 0, 1, ... into a queue from a thread of its own and counts the
// pushes that returned.
class Pusher {
 public:
  Pusher(PipelineElement& first, int jobs)
      : mThread([this, &first, jobs] {
          for (int i = 0; i < jobs; ++i) {
            first.chain(jobNumbered(i));
            ++mReturned;
          }
        }) {}
  ~Pusher() { mThread.join(); }
  // The number of pushes that returned once `expected` have (20 s at the
  // most), and a while after: pushes past those show, however slowly the
  // threads run, and a slow pusher is never taken for a blocked one.
  int settled(int expected) {
    testing::waitUntil([&] { return mReturned.load() >= expected; });
    std::this_thread::sleep_for(kSettle);
    return mReturned.load();
  }

  std::atomic<int> mReturned{0};

 private:
  std::thread mThread;
};

TEST(QueueElementConcurrencyTest, TwoQueuesTakeTwiceTheCapacityPlusTwoBeforeBlocking) {
  for (size_t capacity : {1u, 2u, 4u}) {
    SCOPED_TRACE(capacity);
    const int expected = static_cast<int>(2 * capacity + 2);
    QueueElement first("queue_elem_0");
    QueueElement second("queue_elem_1");
    GateElement gate(false);
    first.setNext(&second);
    second.setNext(&gate);
    first.setCapacity(capacity);
    second.setCapacity(capacity);
    {
      Pusher pusher(first, expected + 3);
      gate.waitForArrivals(1);
      EXPECT_EQ(pusher.settled(expected), expected);
      gate.open();
    }
    first.close();
    second.close();
    std::vector<int32_t> order(expected + 3);
    for (int i = 0; i < expected + 3; ++i) order[i] = i;
    EXPECT_EQ(gate.jobIds(), order);  // nothing lost, first in first out
  }
}

TEST(QueueElementConcurrencyTest, RaisingTheCapacityOrClosingWakesBlockedPushers) {
  for (bool closeIt : {false, true}) {
    SCOPED_TRACE(closeIt);
    QueueElement queue("queue_elem_0");
    GateElement gate(false);
    queue.setNext(&gate);
    queue.setCapacity(1);
    LogCapture log;
    {
      Pusher pusher(queue, 6);
      gate.waitForArrivals(1);
      EXPECT_EQ(pusher.settled(2), 2);  // one taken by the thread, one queued
      if (closeIt) {
        // close joins the thread, which waits at the gate: open it from aside.
        std::thread opener([&] {
          std::this_thread::sleep_for(kSettle);
          gate.open();
        });
        queue.close();
        opener.join();
      } else {
        queue.setCapacity(0);  // unbounded: nothing blocks any more
        EXPECT_EQ(pusher.settled(6), 6);
        gate.open();
      }
    }
    queue.close();
    if (closeIt) {
      // The jobs queued before the close still went through; the rest were dropped.
      const std::vector<int32_t> passed = gate.jobIds();
      ASSERT_GE(passed.size(), 2u);
      EXPECT_EQ(passed[0], 0);
      EXPECT_EQ(passed[1], 1);
      std::vector<std::string> expected(6 - passed.size(),
                                        "queue_elem_0: mQueue is closed but tried to push to it.");
      testing::expectErrors(log, expected);
    } else {
      EXPECT_EQ(gate.jobIds().size(), 6u);
      EXPECT_TRUE(log.lines().empty());
    }
  }
}

TEST(QueueElementConcurrencyTest, ACapacityOfZeroNeverBlocksAndCloseDrainsTheQueue) {
  QueueElement queue("queue_elem_1");
  GateElement gate(false);
  queue.setNext(&gate);
  for (int i = 0; i < 50; ++i) queue.chain(jobNumbered(i));
  std::thread opener([&] {
    gate.waitForArrivals(1);
    std::this_thread::sleep_for(kSettle);
    gate.open();
  });
  queue.close();
  opener.join();
  EXPECT_EQ(gate.jobIds().size(), 50u);
  LogCapture log;
  queue.chain(jobNumbered(50));
  queue.close();  // a second close does nothing
  testing::expectError(log, "queue_elem_1: mQueue is closed but tried to push to it.");
  EXPECT_EQ(gate.jobIds().size(), 50u);
}

// ---- the last element and failures on the way

// Throws on the jobs it is told to, passes the others on.
class ThrowingElement : public PipelineElement {
 public:
  ThrowingElement() : PipelineElement("thrower") {}
  void chain(AsyncInferJob&& job) override {
    if (!job.failed()) {
      if (job.job_id == 1) throw std::bad_alloc();
      if (job.job_id == 2) throw std::out_of_range("map::at");
      if (job.job_id == 3) throw 42;
    }
    mNext->chain(std::move(job));
  }
};

// One float output of shape (1, 2) whose elements are the job number.
AsyncInferJob jobWithOutput(int32_t jobId, bool hasBatchDim) {
  AsyncInferJob job = jobNumbered(jobId);
  job.has_batch_dim = hasBatchDim;
  job.bundle_idx = -1;
  job.tensors = {tavrel::full({1, 2}, static_cast<float>(jobId))};
  return job;
}

TEST(QueueElementConcurrencyTest, AnExceptionFailsItsJobAndTheQueueGoesOn) {
  AsyncInferJobManager manager;
  QueueElement queue("queue_elem_1");
  ThrowingElement thrower;
  LastElement last("last_elem", &manager);
  queue.setNext(&thrower);
  thrower.setNext(&last);
  std::mutex releasedMutex;
  std::vector<int32_t> released;
  queue.setJobRelease([&](AsyncInferJob& job) {
    std::lock_guard<std::mutex> lock(releasedMutex);
    released.push_back(job.job_id);
  });
  LogCapture log;
  for (int i = 0; i < 5; ++i) {
    int jobId = -1;
    ASSERT_EQ(manager.createJob(jobId), StatusCode::OK);
    queue.chain(jobWithOutput(jobId, true));
  }
  const StatusCode expected[] = {StatusCode::OK, StatusCode::BadAlloc, StatusCode::InternalError,
                                 StatusCode::InternalError, StatusCode::OK};
  for (int jobId = 0; jobId < 5; ++jobId) {
    std::vector<Tensor> outputs;
    EXPECT_EQ(manager.getOutput(jobId, outputs, kAsyncJobWaitMs), expected[jobId]) << jobId;
    EXPECT_EQ(outputs.size(), expected[jobId] == StatusCode::OK ? 1u : 0u);
  }
  queue.close();
  EXPECT_EQ(released, (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(log.lines().size(), 3u);
  EXPECT_TRUE(log.allAtLevel('E'));
  EXPECT_TRUE(log.contains("queue_elem_1: job_id 2 failed with an exception: map::at"));
}

TEST(LastElementTest, RecordsOutputsOrErrorsAndLogsWhatTheClosedManagerRefuses) {
  struct Case {
    bool hasBatchDim;
    std::vector<int64_t> shape;
  };
  for (const Case& c : {Case{true, {1, 2}}, Case{false, {2}}}) {
    SCOPED_TRACE(c.hasBatchDim);
    AsyncInferJobManager manager;
    LastElement last("last_elem", &manager);
    int ok = -1, failed = -1, late = -1, lateError = -1;
    for (int* jobId : {&ok, &failed, &late, &lateError}) {
      ASSERT_EQ(manager.createJob(*jobId), StatusCode::OK);
    }
    last.chain(jobWithOutput(ok, c.hasBatchDim));
    last.chain(AsyncInferJob::error(failed, StatusCode::Model_NotLaunched));
    std::vector<Tensor> outputs;
    ASSERT_EQ(manager.getOutput(ok, outputs, 0), StatusCode::OK);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].mShape, c.shape);
    EXPECT_EQ(manager.getOutput(failed, outputs, 0), StatusCode::Model_NotLaunched);

    manager.close();
    LogCapture log;
    last.chain(jobWithOutput(late, c.hasBatchDim));
    last.chain(AsyncInferJob::error(lateError, StatusCode::BadAlloc));
    testing::expectErrors(
        log, {"Failed to set outputs for job_id 2. Maybe AsyncModel was disposed prematurely.",
              "Failed to set error for job_id 3. Maybe AsyncModel was disposed prematurely."});
    EXPECT_EQ(manager.getOutput(late, outputs, 0), StatusCode::Model_AsyncPipelineNotAlive);
  }
}

TEST(AsyncInferJobTest, AnErrorJobCarriesOnlyItsNumberAndStatus) {
  AsyncInferJob job = AsyncInferJob::error(7, StatusCode::BadAlloc);
  EXPECT_EQ(job.job_id, 7);
  EXPECT_EQ(job.status, static_cast<int32_t>(StatusCode::BadAlloc));
  EXPECT_TRUE(job.failed());
  EXPECT_EQ(job.layout, 127);
  EXPECT_EQ(job.has_batch_dim, 0);
  EXPECT_EQ(job.dtype, 8);
  EXPECT_EQ(job.request_id, 0u);
  EXPECT_EQ(job.bundle_idx, -1);
  EXPECT_TRUE(job.tensors.empty() && job.input_buffers.empty() && job.output_buffers.empty());
  EXPECT_FALSE(job.npu_done.valid());
  EXPECT_FALSE(job.task_group);
}

}  // namespace
}  // namespace ketrovan
