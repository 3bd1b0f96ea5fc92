// Job numbers, completions, outputs and closing of the asynchronous job manager,
// the result futures and the hand-over of result tensors to arrays; the suites
// named Concurrency run the manager from several threads.
#include "vyruntime/async/async_infer_job_manager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>
#include <tavrel/free_functions.h>

#include "support/log_capture.h"
#include "vyruntime/async/held_results.h"
#include "vyruntime/async/future_impl.h"

namespace ketrovan {
namespace {

using testing::LogCapture;
using tavrel::DType;
using tavrel::Tensor;

constexpr int64_t kShortMs = 20;
constexpr int64_t kForever = std::numeric_limits<int64_t>::max();

// One float output whose single element is value.
std::vector<Tensor> outputsOf(float value) {
  return {tavrel::full({1, 2}, value)};
}

float firstValue(const std::vector<Tensor>& outputs) {
  return static_cast<const float*>(outputs.at(0).data())[0];
}

int newJob(AsyncInferJobManager& manager) {
  int jobId = -1;
  EXPECT_EQ(manager.createJob(jobId), StatusCode::OK);
  return jobId;
}

TEST(AsyncInferJobManagerTest, JobsAreNumberedFromZeroAndDeliverTheirOwnOutputsOnce) {
  AsyncInferJobManager manager;
  for (int expected = 0; expected < 3; ++expected) EXPECT_EQ(newJob(manager), expected);
  // Completed out of order, read out of order.
  ASSERT_EQ(manager.setOutput(2, outputsOf(2.f)), StatusCode::OK);
  ASSERT_EQ(manager.setOutput(0, outputsOf(0.f)), StatusCode::OK);
  ASSERT_EQ(manager.setError(1, StatusCode::Model_NotLaunched), StatusCode::OK);
  for (int jobId : {0, 2}) {
    std::vector<Tensor> outputs;
    ASSERT_EQ(manager.getOutput(jobId, outputs, kShortMs), StatusCode::OK);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(firstValue(outputs), static_cast<float>(jobId));
  }
  std::vector<Tensor> outputs;
  EXPECT_EQ(manager.getOutput(1, outputs, kShortMs), StatusCode::Model_NotLaunched);
  EXPECT_TRUE(outputs.empty());
  // A result is read once; a job never created is not there either.
  LogCapture log;
  for (int jobId : {0, 1, 7}) {
    EXPECT_EQ(manager.getOutput(jobId, outputs, kShortMs), StatusCode::Model_AsyncPipelineNotAlive);
  }
  EXPECT_TRUE(log.lines().empty());
}

TEST(AsyncInferJobManagerTest, AGetThatTimesOutLosesTheResult) {
  for (int64_t timeoutMs : {std::numeric_limits<int64_t>::min(), int64_t{-1}, int64_t{0}, kShortMs}) {
    SCOPED_TRACE(timeoutMs);
    AsyncInferJobManager manager;
    const int jobId = newJob(manager);
    LogCapture log;
    std::vector<Tensor> outputs;
    EXPECT_EQ(manager.getOutput(jobId, outputs, timeoutMs), StatusCode::Model_AsyncPipelineTimeout);
    testing::expectError(log, "Timeout occurred after waiting " + std::to_string(timeoutMs) +
                                  " milliseconds for done_future.");
    ASSERT_EQ(manager.setOutput(jobId, outputsOf(1.f)), StatusCode::OK);
    EXPECT_EQ(manager.getOutput(jobId, outputs, kShortMs), StatusCode::Model_AsyncPipelineNotAlive);
  }
}

TEST(AsyncInferJobManagerTest, WaitForLeavesTheResultReadable) {
  AsyncInferJobManager manager;
  const int jobId = newJob(manager);
  EXPECT_FALSE(manager.waitFor(jobId, 0));
  EXPECT_FALSE(manager.waitFor(jobId, -5));
  EXPECT_FALSE(manager.waitFor(jobId + 1, 0));
  ASSERT_EQ(manager.setOutput(jobId, outputsOf(4.f)), StatusCode::OK);
  EXPECT_TRUE(manager.waitFor(jobId, 0));
  EXPECT_TRUE(manager.waitFor(jobId, kForever));
  std::vector<Tensor> outputs;
  ASSERT_EQ(manager.getOutput(jobId, outputs, 0), StatusCode::OK);
  EXPECT_EQ(firstValue(outputs), 4.f);
}

TEST(AsyncInferJobManagerTest, ClosingFailsPendingJobsAndKeepsFinishedResults) {
  AsyncInferJobManager manager;
  const int done = newJob(manager);
  const int failed = newJob(manager);
  const int pending = newJob(manager);
  const int watched = newJob(manager);
  ASSERT_EQ(manager.setOutput(done, outputsOf(9.f)), StatusCode::OK);
  ASSERT_EQ(manager.setError(failed, StatusCode::BadAlloc), StatusCode::OK);
  manager.close();

  LogCapture log;
  int jobId = -1;
  EXPECT_EQ(manager.createJob(jobId), StatusCode::Model_AsyncPipelineNotAlive);
  EXPECT_EQ(manager.setOutput(pending, outputsOf(1.f)), StatusCode::Model_AsyncPipelineNotAlive);
  EXPECT_EQ(manager.setError(pending, StatusCode::BadAlloc),
            StatusCode::Model_AsyncPipelineNotAlive);
  EXPECT_TRUE(log.lines().empty());

  // No wait at all from here on, whatever the time-out.
  std::vector<Tensor> outputs;
  EXPECT_EQ(manager.getOutput(done, outputs, kForever), StatusCode::OK);
  EXPECT_EQ(firstValue(outputs), 9.f);
  EXPECT_EQ(manager.getOutput(failed, outputs, kForever), StatusCode::BadAlloc);
  EXPECT_EQ(manager.getOutput(pending, outputs, kForever),
            StatusCode::Model_AsyncPipelineNotAlive);
  EXPECT_EQ(manager.getOutput(done, outputs, kForever), StatusCode::Model_AsyncPipelineNotAlive);

  // waitFor sees the completion the close gave, and get reads it after.
  EXPECT_TRUE(manager.waitFor(watched, kForever));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(manager.getOutput(watched, outputs, kForever),
            StatusCode::Model_AsyncPipelineNotAlive);
}

// waitFor waits where get finds the result: however many waits follow the
// close, each job's get reads its own completion.
TEST(AsyncInferJobManagerTest, WaitForAfterTheCloseLeavesTheResultToGet) {
  const std::vector<std::vector<int64_t>> waitLists = {{0}, {kShortMs}, {-1, 0, kShortMs, kForever}};
  for (const std::vector<int64_t>& waits : waitLists) {
    SCOPED_TRACE(::testing::PrintToString(waits));
    AsyncInferJobManager manager;
    const int done = newJob(manager);
    const int failed = newJob(manager);
    const int pending = newJob(manager);
    ASSERT_EQ(manager.setOutput(done, outputsOf(9.f)), StatusCode::OK);
    ASSERT_EQ(manager.setError(failed, StatusCode::BadAlloc), StatusCode::OK);
    manager.close();
    LogCapture log;
    for (int64_t timeoutMs : waits) {
      for (int jobId : {done, failed, pending}) EXPECT_TRUE(manager.waitFor(jobId, timeoutMs)) << jobId;
    }
    EXPECT_TRUE(log.lines().empty());
    std::vector<Tensor> outputs;
    ASSERT_EQ(manager.getOutput(done, outputs, 0), StatusCode::OK);
    EXPECT_EQ(firstValue(outputs), 9.f);
    EXPECT_EQ(manager.getOutput(failed, outputs, 0), StatusCode::BadAlloc);
    EXPECT_EQ(manager.getOutput(pending, outputs, 0), StatusCode::Model_AsyncPipelineNotAlive);
  }
}

// ---- the result arrays

template <typename T>
struct ArrayCase {
  static constexpr DType kType = std::is_same_v<T, float> ? DType::kF32 : DType::kI8;
  static constexpr DType kOther = std::is_same_v<T, float> ? DType::kI8 : DType::kF32;
};

template <typename T>
class MoveToNDArrayTest : public ::testing::Test {};
using ResultTypes = ::testing::Types<float, int8_t>;
TYPED_TEST_SUITE(MoveToNDArrayTest, ResultTypes);

TYPED_TEST(MoveToNDArrayTest, TakesOverDenseStorageAndCopiesOnlyWhatItMust) {
  using T = TypeParam;
  // Dense and owned: shared, not copied.
  Tensor dense = tavrel::arange(0, 6, 1).to(ArrayCase<T>::kType).reshape({2, 3});
  const void* first = dense.data();
  NDArray<T> array;
  ASSERT_EQ(moveToNDArray(dense, "Output 0", array), StatusCode::OK);
  EXPECT_EQ(array.data(), first);
  EXPECT_EQ(array.shape(), (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(array.size(), 6);

  // Strided: a dense copy in row-major order of the view.
  Tensor strided = tavrel::arange(0, 6, 1).to(ArrayCase<T>::kType).reshape({2, 3}).transpose(0, 1);
  ASSERT_EQ(moveToNDArray(strided, "Output 0", array), StatusCode::OK);
  ASSERT_EQ(array.shape(), (std::vector<int64_t>{3, 2}));
  const std::vector<T> transposed{0, 3, 1, 4, 2, 5};
  EXPECT_TRUE(std::equal(transposed.begin(), transposed.end(), array.data()));

  // A view of memory the tensor does not own: copied, so the array owns it.
  std::vector<T> caller{1, 2, 3};
  Tensor view(caller.data(), {3}, ArrayCase<T>::kType);
  ASSERT_EQ(moveToNDArray(view, "Output 0", array), StatusCode::OK);
  ASSERT_EQ(array.size(), 3);
  EXPECT_NE(array.data(), caller.data());
  EXPECT_TRUE(std::equal(caller.begin(), caller.end(), array.data()));

  // No dimensions: one element, empty shape.
  Tensor scalar = tavrel::full({}, 7.f).to(ArrayCase<T>::kType);
  ASSERT_EQ(moveToNDArray(scalar, "Output 0", array), StatusCode::OK);
  EXPECT_EQ(array.size(), 1);
  EXPECT_TRUE(array.shape().empty());
  EXPECT_EQ(array.data()[0], T{7});
}

// A future hands back every output whole or none: the job's outputs are
// there, but one of them cannot become an array, so get fails with no array
// (Model_DtypeMismatched for another element type; BadAlloc and a line naming
// the output and its bytes for a view of one value whose dense copy the heap
// refuses, 256 TiB, or whose bytes do not fit 64 bits, 2^62 float32s).
TYPED_TEST(MoveToNDArrayTest, AnOutputThatCannotBecomeAnArrayFailsTheFuture) {
  using T = TypeParam;
  const Tensor one = tavrel::full({1}, 1.f).to(ArrayCase<T>::kType);
  // 256 TiB, past the address space of any process.
  const int64_t past = (int64_t{1} << 48) / static_cast<int64_t>(sizeof(T));
  const struct {
    const char* name;
    Tensor second;
    StatusCode status;
    std::string line;
  } cases[] = {
      {"another element type", tavrel::full({2}, 1.f).to(ArrayCase<T>::kOther), StatusCode::Model_DtypeMismatched,
       "Can't convert Tensor (dtype: " + std::to_string(static_cast<int>(ArrayCase<T>::kOther)) + ") to NDArray."},
      {"256 TiB", one.expand({past}), StatusCode::BadAlloc,
       "Output 1 of shape (" + std::to_string(past) +
           ") cannot be held in host memory: no memory for its 281474976710656 bytes."},
      {"2^62 elements", one.expand({int64_t{1} << 62}), StatusCode::BadAlloc,
       std::string("Output 1 of shape (4611686018427387904) cannot be held in host memory: ") +
           (sizeof(T) == 1 ? "no memory for its 4611686018427387904 bytes."
                           : "its size in bytes does not fit 64 bits.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto manager = std::make_shared<AsyncInferJobManager>();
    const int jobId = newJob(*manager);
    std::vector<Tensor> outputs{tavrel::full({2}, 1.f).to(ArrayCase<T>::kType), c.second};
    ASSERT_EQ(manager->setOutput(jobId, std::move(outputs)), StatusCode::OK);
    FutureImpl<T> future(jobId, manager);
    EXPECT_TRUE(future.waitFor(kShortMs));
    LogCapture log;
    StatusCode status = StatusCode::OK;
    std::vector<NDArray<T>> arrays = future.get(kShortMs, status);
    EXPECT_EQ(status, c.status);
    EXPECT_TRUE(arrays.empty());
    EXPECT_TRUE(log.contains(c.line)) << c.line;
    // Read once; then the future reports the manager's status and no arrays.
    arrays = future.get(0, status);
    EXPECT_EQ(status, StatusCode::Model_AsyncPipelineNotAlive);
    EXPECT_TRUE(arrays.empty());
  }
}

// ---- several threads

TEST(AsyncInferJobManagerConcurrencyTest, ManySubmittersCollectTheirOwnResultsOutOfOrder) {
  constexpr int kSubmitters = 6;
  constexpr int kJobsEach = 40;
  AsyncInferJobManager manager;
  // The completing thread takes job numbers from here, in no fixed order.
  std::mutex createdMutex;
  std::vector<int> created;
  std::atomic<bool> submitting{true};
  std::thread completer([&] {
    size_t next = 0;
    for (;;) {
      std::vector<int> batch;
      {
        std::lock_guard<std::mutex> lock(createdMutex);
        batch.assign(created.begin() + static_cast<std::ptrdiff_t>(next), created.end());
        next = created.size();
      }
      std::reverse(batch.begin(), batch.end());
      for (int jobId : batch) {
        if (jobId % 5 == 0) {
          EXPECT_EQ(manager.setError(jobId, StatusCode::Model_NotLaunched), StatusCode::OK);
        } else {
          EXPECT_EQ(manager.setOutput(jobId, outputsOf(static_cast<float>(jobId))), StatusCode::OK);
        }
      }
      if (batch.empty()) {
        if (!submitting) return;
        std::this_thread::yield();
      }
    }
  });
  std::vector<std::vector<int>> seen(kSubmitters);
  std::vector<std::thread> submitters;
  for (int s = 0; s < kSubmitters; ++s) {
    submitters.emplace_back([&, s] {
      std::vector<int> mine;
      for (int i = 0; i < kJobsEach; ++i) {
        int jobId = -1;
        ASSERT_EQ(manager.createJob(jobId), StatusCode::OK);
        mine.push_back(jobId);
        std::lock_guard<std::mutex> lock(createdMutex);
        created.push_back(jobId);
      }
      // Collected newest first.
      for (auto it = mine.rbegin(); it != mine.rend(); ++it) {
        std::vector<Tensor> outputs;
        const StatusCode status = manager.getOutput(*it, outputs, kAsyncJobWaitMs);
        if (*it % 5 == 0) {
          EXPECT_EQ(status, StatusCode::Model_NotLaunched);
        } else {
          ASSERT_EQ(status, StatusCode::OK);
          EXPECT_EQ(firstValue(outputs), static_cast<float>(*it));
        }
      }
      seen[s] = mine;
    });
  }
  for (std::thread& t : submitters) t.join();
  submitting = false;
  completer.join();
  std::vector<int> all;
  for (const auto& mine : seen) all.insert(all.end(), mine.begin(), mine.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(kSubmitters * kJobsEach));
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], static_cast<int>(i));
}

TEST(AsyncInferJobManagerConcurrencyTest, ClosingWakesEveryWaiterWithoutItsTimeOut) {
  // Waits with the largest time-outs: a deadline that overflowed would end them
  // at once as time-outs instead of waiting for the close.
  AsyncInferJobManager manager;
  std::vector<int> jobs;
  for (int i = 0; i < 4; ++i) jobs.push_back(newJob(manager));
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int jobId : jobs) {
    waiters.emplace_back([&, jobId] {
      std::vector<Tensor> outputs;
      if (jobId % 2 == 0) {
        EXPECT_EQ(manager.getOutput(jobId, outputs, kForever),
                  StatusCode::Model_AsyncPipelineNotAlive);
      } else {
        EXPECT_TRUE(manager.waitFor(jobId, kForever));
      }
      ++woken;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(kShortMs));
  EXPECT_EQ(woken.load(), 0);
  manager.close();
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 4);
}

TEST(AsyncInferJobManagerConcurrencyTest, AJobCreatedAcrossTheCloseIsNeverLeftPending) {
  // Every job that createJob accepted is completed by the close; one that it
  // refused leaves nothing behind. A job left pending would hold get forever.
  AsyncInferJobManager manager;
  constexpr int kCreators = 4;
  std::vector<std::vector<int>> accepted(kCreators);
  std::atomic<int> started{0};
  std::vector<std::thread> creators;
  for (int c = 0; c < kCreators; ++c) {
    creators.emplace_back([&, c] {
      ++started;
      for (;;) {
        int jobId = -1;
        if (manager.createJob(jobId) != StatusCode::OK) return;
        accepted[c].push_back(jobId);
      }
    });
  }
  while (started.load() < kCreators) std::this_thread::yield();
  manager.close();
  for (std::thread& t : creators) t.join();
  for (const auto& jobs : accepted) {
    for (int jobId : jobs) {
      std::vector<Tensor> outputs;
      ASSERT_EQ(manager.getOutput(jobId, outputs, kForever),
                StatusCode::Model_AsyncPipelineNotAlive);
    }
  }
}

// A waitFor that wakes as its job completes, while the pipeline's stop closes
// the manager: the result stays readable every time.
TEST(AsyncInferJobManagerConcurrencyTest, AWaitForRacingTheCloseLosesNoResult) {
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    AsyncInferJobManager manager;
    const int jobId = newJob(manager);
    std::atomic<bool> waiting{false};
    bool ready = false;
    std::thread waiter([&] {
      waiting = true;
      ready = manager.waitFor(jobId, kForever);
    });
    while (!waiting) std::this_thread::yield();
    ASSERT_EQ(manager.setOutput(jobId, outputsOf(static_cast<float>(round))), StatusCode::OK);
    manager.close();
    waiter.join();
    EXPECT_TRUE(ready);
    std::vector<Tensor> outputs;
    ASSERT_EQ(manager.getOutput(jobId, outputs, 0), StatusCode::OK) << "round " << round;
    EXPECT_EQ(firstValue(outputs), static_cast<float>(round));
  }
}

// Jobs given up by their futures while a pipeline thread completes them: each
// result is dropped once, by whichever side comes second, and nothing is left.
TEST(AsyncInferJobManagerConcurrencyTest, JobsGivenUpWhileTheyCompleteLeaveNothing) {
  constexpr int kJobs = 2000;
  AsyncInferJobManager manager;
  for (int i = 0; i < kJobs; ++i) newJob(manager);
  std::thread completer([&] {
    for (int jobId = 0; jobId < kJobs; ++jobId) {
      if (jobId % 3 == 0) {
        EXPECT_EQ(manager.setError(jobId, StatusCode::BadAlloc), StatusCode::OK);
      } else {
        EXPECT_EQ(manager.setOutput(jobId, outputsOf(1.f)), StatusCode::OK);
      }
    }
  });
  for (int jobId = 0; jobId < kJobs; ++jobId) manager.abandonJob(jobId);
  completer.join();
  testing::expectNothingHeld(manager);
}

TEST(JobIdFutureMapConcurrencyTest, TakeWaitsForAPutOrTheClose) {
  for (bool closeIt : {false, true}) {
    SCOPED_TRACE(closeIt);
    JobIdFutureMap<std::vector<Tensor>> map;
    std::vector<Tensor> out;
    EXPECT_EQ(map.take(3, out, 0), kMapTimeout);
    EXPECT_EQ(map.take(3, out, kShortMs), kMapTimeout);
    int result = -1;
    std::thread taker([&] { result = map.take(3, out, kForever); });
    std::this_thread::sleep_for(std::chrono::milliseconds(kShortMs));
    if (closeIt) {
      map.close();
    } else {
      EXPECT_EQ(map.put(4, outputsOf(4.f)), kMapDone);  // another job wakes nothing
      EXPECT_EQ(map.put(3, outputsOf(3.f)), kMapDone);
    }
    taker.join();
    EXPECT_EQ(result, closeIt ? kMapClosed : kMapDone);
    if (!closeIt) {
      EXPECT_EQ(firstValue(out), 3.f);
    }
  }
}

}  // namespace
}  // namespace ketrovan
