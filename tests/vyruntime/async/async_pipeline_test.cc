// Asynchronous inference on the emulated card through an identity model: the
// results against the synchronous road, the checks of a request, many
// submitters, the queues' capacity with the cores held, failing and hanging
// cores, and dispose or relaunch while jobs are in flight.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>
#include <stdexcept>

#include <vyruntime/future.h>
#include <vyruntime/ndarray.h>

#include "emu/card_program.h"
#include "support/creation_models.h"
#include "support/emulated_card.h"
#include "support/log_capture.h"
#include "support/model_fixtures.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "vyruntime/async/async_infer_job_manager.h"
#include "vyruntime/async/held_results.h"
#include "vyruntime/async/async_pipeline.h"
#include "vyruntime/async/pipeline/processing_elements.h"
#include "vyruntime/async/pipeline/queue_element.h"
#include "vyruntime/card/accelerator_impl.h"
#include "vyruntime/engine/engine_fixture.h"
#include "vyruntime/engine/task_queue.h"
#include "vyruntime/inference/identity_model.h"
#include "vyruntime/model/model_impl.h"

namespace ketrovan::testing {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kItemSize = static_cast<int64_t>(kIdentityItemBytes);

// The value of element i of the item numbered seed, as the card sees it.
int valueAt(int64_t i, int seed) { return static_cast<int>((i * 37 + seed * 11) % 256) - 128; }

// An owning array of one item (rank 3 or 4) filled for seed; uint8 is shifted
// by 128 on its way to the card, so it holds the value plus 128.
template <typename T>
NDArray<T> itemArray(const std::vector<int64_t>& shape, int seed) {
  StatusCode status = StatusCode::InternalError;
  NDArray<T> array(shape, status);
  EXPECT_EQ(status, StatusCode::OK);
  for (int64_t i = 0; i < array.size(); ++i) {
    const int v = valueAt(i, seed);
    array.data()[i] = std::is_same_v<T, uint8_t> ? static_cast<T>(v + 128) : static_cast<T>(v);
  }
  return array;
}

template <typename T>
std::vector<T> elements(const NDArray<T>& array) {
  return std::vector<T>(array.data(), array.data() + array.size());
}

// The identity's output of the item numbered seed, in the caller's element order.
template <typename T>
std::vector<T> expectedItem(int seed) {
  std::vector<T> values;
  for (int64_t i = 0; i < kItemSize; ++i) values.push_back(static_cast<T>(valueAt(i, seed)));
  return values;
}

template <typename Out>
std::vector<Out> readOne(Future<Out>& future, StatusCode& status) {
  const std::vector<NDArray<Out>> arrays = future.get(status);
  return arrays.size() == 1 ? elements(arrays[0]) : std::vector<Out>{};
}

class AsyncInferenceTest : public AcceleratorModelTest {
 protected:
  void TearDown() override {
    card()->setFaults({});
    AcceleratorModelTest::TearDown();
  }
  void launch(IdentityOptions options = {}) {
    options.asyncPipeline = true;
    model = launchIdentityModel(*accelerator, dir, options);
    ASSERT_NE(model, nullptr);
  }
  Future<float> submit(int seed, StatusCode& status) {
    return model->inferAsync<float>(std::vector<NDArray<int8_t>>{itemArray<int8_t>({4, 4, 3}, seed)}, 0, status);
  }
  Future<float> submit(int seed) {
    StatusCode status = StatusCode::InternalError;
    Future<float> future = submit(seed, status);
    EXPECT_EQ(status, StatusCode::OK);
    return future;
  }
  // Holds every core: lock requests wait until released. A wait for a lock is
  // bounded by the model's run time-out, which the stepped clock passes at
  // once: a long finish latency keeps the waits going while the test holds.
  void holdCores() {
    for (uint64_t& latency : model->mConfig.finish_latencies) latency = 100'000'000'000'000ull;
    card()->setFaults({.blockLock = true});
  }
  void releaseCores() { card()->setFaults({}); }
};

// The tests of threads racing one another, also run under ThreadSanitizer.
using AsyncPipelineConcurrencyTest = AsyncInferenceTest;

template <typename Out, typename In>
void expectSameAsSynchronous(ModelImpl& model, const std::vector<int64_t>& shape, uint8_t layout) {
  SCOPED_TRACE(::testing::PrintToString(shape) + " layout " + std::to_string(layout) + " in " +
               std::to_string(sizeof(In)) + (std::is_same_v<In, uint8_t> ? "u" : "") + " out " +
               std::to_string(sizeof(Out)));
  const std::vector<NDArray<In>> inputs = {itemArray<In>(shape, 3)};
  StatusCode status = StatusCode::InternalError;
  Future<Out> future = model.inferAsync<Out>(inputs, layout, status);
  ASSERT_EQ(status, StatusCode::OK);
  const std::vector<NDArray<Out>> got = future.get(status);
  ASSERT_EQ(status, StatusCode::OK);
  std::vector<NDArray<Out>> reference;
  ASSERT_EQ(model.infer(inputs, reference, layout, 0, {}), StatusCode::OK);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(reference.size(), 1u);
  // The outputs keep the rank of the first input, in its layout.
  EXPECT_EQ(got[0].shape(), shape);
  EXPECT_EQ(got[0].shape(), reference[0].shape());
  EXPECT_EQ(elements(got[0]), elements(reference[0]));
  EXPECT_EQ(elements(got[0]), expectedItem<Out>(3));
}

TEST_F(AsyncInferenceTest, ResultsEqualTheSynchronousRoad) {
  launch();
  const std::vector<std::pair<std::vector<int64_t>, uint8_t>> shapes = {
      {{4, 4, 3}, 0}, {{1, 4, 4, 3}, 0}, {{3, 4, 4}, 1}, {{1, 3, 4, 4}, 1}};
  for (const auto& [shape, layout] : shapes) {
    expectSameAsSynchronous<int8_t, int8_t>(*model, shape, layout);
    expectSameAsSynchronous<float, int8_t>(*model, shape, layout);
    expectSameAsSynchronous<float, uint8_t>(*model, shape, layout);
    expectSameAsSynchronous<float, float>(*model, shape, layout);
  }
}

TEST_F(AsyncInferenceTest, RequestsAreCheckedInOrder) {
  launch();
  const std::string notEnabled =
      "Async pipeline is not enabled. To use `Model::inferAsync` family, including `Model::inferAsyncCHW`, "
      "`Model::inferAsyncToFloat` and `Model::inferAsyncCHWToFloat`, please ensure that the async pipeline is set "
      "to be enabled in the `ModelConfig` object. For example, create a `ModelConfig` instance named `config`, "
      "call `config.setAsyncPipelineEnabled(true)`, and create the model using "
      "`Model::create(zrb_path, config, sc)`.";
  struct Case {
    const char* name;
    std::vector<NDArray<float>> inputs;
    StatusCode status;
    std::string message;  // empty: no line
    bool consumesRequest;
  };
  std::vector<Case> cases;
  cases.push_back({"batch of 2", {itemArray<float>({2, 4, 4, 3}, 0)}, StatusCode::NotImplemented,
                   "Batched inference is not supported for inferAsync", true});
  cases.push_back({"no variant takes it", {itemArray<float>({4, 5, 3}, 0)}, StatusCode::Model_ShapeMismatched,
                   "Input shape [(4, 5, 3)] is invalid.", true});
  cases.push_back({"no inputs", {}, StatusCode::Model_ShapeMismatched, "(empty input shape) is invalid.", true});
  cases.push_back({"array without memory", {NDArray<float>(nullptr, {4, 4, 3})}, StatusCode::Model_BufferSizeMismatched,
                   "Input 0 of shape (4, 4, 3) has no memory: its data pointer is null.", true});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = model->mRequestCounter.load();
    LogCapture log;
    StatusCode status = StatusCode::OK;
    Future<float> future = model->inferAsync<float>(c.inputs, 0, status);
    EXPECT_EQ(status, c.status);
    EXPECT_TRUE(log.contains(c.message));
    EXPECT_EQ(model->mRequestCounter.load(), before + (c.consumesRequest ? 1 : 0));
    EXPECT_FALSE(future.waitFor(0));  // invalid
  }

  // Not launched: no line, no request number.
  ASSERT_EQ(model->dispose(), StatusCode::OK);
  uint64_t before = model->mRequestCounter.load();
  {
    LogCapture log;
    StatusCode status = StatusCode::OK;
    Future<float> future = submit(0, status);
    EXPECT_EQ(status, StatusCode::Model_NotLaunched);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(model->mRequestCounter.load(), before);
  }

  // Launched without the pipeline: the long message, no request number.
  IdentityOptions plain;
  model = launchIdentityModel(*accelerator, dir, plain);
  ASSERT_NE(model, nullptr);
  before = model->mRequestCounter.load();
  LogCapture log;
  StatusCode status = StatusCode::OK;
  Future<float> future = submit(0, status);
  EXPECT_EQ(status, StatusCode::Model_AsyncPipelineNotAlive);
  expectError(log, notEnabled);
  EXPECT_EQ(model->mRequestCounter.load(), before);
}

TEST_F(AsyncPipelineConcurrencyTest, AStalledJobTimesOutInWaitForAndCompletesLater) {
  launch();
  holdCores();
  Future<float> future = submit(5);
  EXPECT_FALSE(future.waitFor(0));
  EXPECT_FALSE(future.waitFor(-1));
  EXPECT_FALSE(future.waitFor(20));
  releaseCores();
  EXPECT_TRUE(future.waitFor(INT64_MAX));
  StatusCode status = StatusCode::InternalError;
  EXPECT_EQ(readOne(future, status), expectedItem<float>(5));
  EXPECT_EQ(status, StatusCode::OK);
}

TEST_F(AsyncPipelineConcurrencyTest, ConcurrentSubmittersCollectTheirOwnResultsOutOfOrder) {
  launch();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 12;
  std::vector<std::vector<Future<float>>> futures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int j = 0; j < kPerThread; ++j) futures[t].push_back(submit(t * kPerThread + j));
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Last thread first, each thread's futures from the back.
  for (int t = kThreads - 1; t >= 0; --t) {
    for (int j = kPerThread - 1; j >= 0; --j) {
      StatusCode status = StatusCode::InternalError;
      EXPECT_EQ(readOne(futures[t][j], status), expectedItem<float>(t * kPerThread + j)) << t << " " << j;
      EXPECT_EQ(status, StatusCode::OK);
    }
  }
}

// With the cores held, 2n + 2 calls return (n in each queue, one with each
// queue thread) and the next one blocks until the cores run again.
TEST_F(AsyncPipelineConcurrencyTest, TwiceTheCoresPlusTwoCallsReturnBeforeOneBlocks) {
  const std::vector<std::vector<CoreId>> coreSets = {
      {{Cluster::Cluster0, Core::Core0}},
      {{Cluster::Cluster0, Core::Core0}, {Cluster::Cluster0, Core::Core1}}};
  for (const std::vector<CoreId>& cores : coreSets) {
    SCOPED_TRACE(cores.size());
    launch({.cores = cores});
    holdCores();
    const int free = 2 * static_cast<int>(cores.size()) + 2;
    std::vector<Future<float>> futures;
    for (int i = 0; i < free; ++i) futures.push_back(submit(i));
    std::atomic<bool> returned{false};
    std::thread blocked([&] {
      futures.push_back(submit(free));
      returned = true;
    });
    EXPECT_TRUE(waitUntil([&] { return model->mAsyncPipeline->blockedCallers() == 1; }));
    EXPECT_FALSE(returned.load());
    releaseCores();
    blocked.join();
    ASSERT_EQ(futures.size(), static_cast<size_t>(free + 1));
    for (int i = 0; i <= free; ++i) {
      StatusCode status = StatusCode::InternalError;
      EXPECT_EQ(readOne(futures[i], status), expectedItem<float>(i));
      EXPECT_EQ(status, StatusCode::OK);
    }
    ASSERT_EQ(model->dispose(), StatusCode::OK);
  }
}

// Dispose with the cores held and a caller blocked on the full first queue:
// dispose ends the jobs' waits for the cores without waiting for them, every
// job in flight fails through its own pipeline end (the manager is still
// open), the blocked caller's job is dropped unread and reports the stopped
// pipeline, and nothing hangs once the cores run.
TEST_F(AsyncPipelineConcurrencyTest, DisposeCompletesEveryJobInFlight) {
  launch({.cores = {{Cluster::Cluster0, Core::Core0}}});
  holdCores();
  std::vector<Future<float>> futures;
  for (int i = 0; i < 4; ++i) futures.push_back(submit(i));
  LogCapture log;
  StatusCode lateStatus = StatusCode::InternalError;
  Future<float> late;
  std::thread blocked([&] { late = submit(4, lateStatus); });
  EXPECT_TRUE(waitUntil([&] { return model->mAsyncPipeline->blockedCallers() == 1; }));
  std::future<StatusCode> disposed = std::async(std::launch::async, [&] { return model->dispose(); });
  // The late caller wakes when the first queue closes and gets a valid future.
  blocked.join();
  EXPECT_EQ(lateStatus, StatusCode::OK);
  const bool ended = disposed.wait_for(20s) == std::future_status::ready;
  EXPECT_TRUE(ended) << "dispose waits for the held cores";
  releaseCores();
  EXPECT_EQ(disposed.get(), StatusCode::OK);
  for (int i = 0; i < 4; ++i) {
    StatusCode status = StatusCode::InternalError;
    EXPECT_TRUE(readOne(futures[i], status).empty());
    // The job waiting in the first queue may find the model's task queue
    // closed by the first failed run.
    EXPECT_TRUE(status == StatusCode::Model_AsyncPipelineNotAlive || (i == 3 && status == StatusCode::Model_NotLaunched))
        << i << " " << static_cast<int>(status);
  }
  if (lateStatus == StatusCode::OK) {
    StatusCode status = StatusCode::InternalError;
    EXPECT_TRUE(readOne(late, status).empty());
    EXPECT_EQ(status, StatusCode::Model_AsyncPipelineNotAlive);
    EXPECT_TRUE(log.contains("queue_elem_0: mQueue is closed but tried to push to it."));
  }
  EXPECT_FALSE(log.contains("Maybe AsyncModel was disposed prematurely."));
  // Relaunched: the new pipeline runs, and the old futures stay read.
  ASSERT_EQ(model->launch(accelerator.get()), StatusCode::OK);
  Future<float> again = submit(9);
  StatusCode status = StatusCode::InternalError;
  EXPECT_EQ(readOne(again, status), expectedItem<float>(9));
  EXPECT_EQ(status, StatusCode::OK);
}

// A completed job's result stays where get finds it, however many waitFor
// calls follow the pipeline's stop: a dispose, the model destroyed, or the
// card closed (which disposes the model).
TEST_F(AsyncInferenceTest, WaitForAfterTheStopLeavesACompletedResultReadable) {
  enum class Stop { Dispose, DestroyModel, CloseCard };
  const std::vector<std::vector<int64_t>> waitLists = {{0}, {100}, {0, 100, 5000}};
  for (const Stop stop : {Stop::Dispose, Stop::DestroyModel, Stop::CloseCard}) {
    for (const std::vector<int64_t>& waits : waitLists) {
      SCOPED_TRACE("stop " + std::to_string(static_cast<int>(stop)) + " waits " + ::testing::PrintToString(waits));
      if (!accelerator) {
        StatusCode status = StatusCode::InternalError;
        accelerator = AcceleratorImpl::create(0, status);
        ASSERT_EQ(status, StatusCode::OK);
      }
      launch();
      Future<float> future = submit(2);
      switch (stop) {
        case Stop::Dispose:
          ASSERT_EQ(model->dispose(), StatusCode::OK);
          break;
        case Stop::DestroyModel:
          model.reset();
          break;
        case Stop::CloseCard:
          accelerator.reset();
          break;
      }
      LogCapture log;
      for (int64_t timeoutMs : waits) EXPECT_TRUE(future.waitFor(timeoutMs)) << timeoutMs;
      StatusCode status = StatusCode::InternalError;
      EXPECT_EQ(readOne(future, status), expectedItem<float>(2));
      EXPECT_EQ(status, StatusCode::OK);
      EXPECT_TRUE(log.lines().empty());
      model.reset();
    }
  }
}

// A waitFor already waiting when dispose starts: the job completes during the
// stop, and get reads its outputs every time.
TEST_F(AsyncPipelineConcurrencyTest, AWaitForRacingADisposeLosesNoResult) {
  constexpr int kRounds = 60;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    launch();
    Future<float> future = submit(round);
    std::future<bool> waited = std::async(std::launch::async, [&future] { return future.waitFor(5000); });
    EXPECT_EQ(model->dispose(), StatusCode::OK);
    if (waited.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "waitFor hangs";
      std::abort();
    }
    EXPECT_TRUE(waited.get());
    StatusCode status = StatusCode::InternalError;
    EXPECT_EQ(readOne(future, status), expectedItem<float>(round));
    EXPECT_EQ(status, StatusCode::OK);
  }
}

// Futures dropped by move-assignment: each job's outputs go as it completes,
// so nothing is left stored however many jobs ran; jobs whose futures went
// while they waited for the held cores leave nothing after dispose either.
TEST_F(AsyncInferenceTest, DroppedFuturesLeaveNoResultStored) {
  constexpr int kDropped = 100000;
  launch();
  const std::shared_ptr<AsyncInferJobManager> manager = model->mAsyncPipeline->jobManager();
  const std::vector<NDArray<int8_t>> input{itemArray<int8_t>({4, 4, 3}, 1)};
  Future<float> kept;
  for (int i = 0; i <= kDropped; ++i) {
    StatusCode status = StatusCode::InternalError;
    kept = model->inferAsync<float>(input, 0, status);
    ASSERT_EQ(status, StatusCode::OK) << i;
  }
  // The jobs complete in order: once the last one is read, all have completed.
  StatusCode status = StatusCode::InternalError;
  EXPECT_EQ(readOne(kept, status), expectedItem<float>(1));
  EXPECT_EQ(status, StatusCode::OK);
  expectNothingHeld(*manager);

  holdCores();
  for (int i = 0; i < 3; ++i) kept = submit(i);
  kept = Future<float>();
  ASSERT_EQ(model->dispose(), StatusCode::OK);
  releaseCores();
  expectNothingHeld(*manager);
}

// A core that fails or hangs in the third run: that job fails, the ones before
// succeed, later ones are refused once the model's task queue has closed, and a
// relaunch runs again.
TEST_F(AsyncPipelineConcurrencyTest, AFaultyRunFailsItsJobAndARelaunchRecovers) {
  for (const emu::CoreRun::Outcome outcome : {emu::CoreRun::Outcome::Failed, emu::CoreRun::Outcome::Hang}) {
    SCOPED_TRACE(static_cast<int>(outcome));
    launch({.cores = {{Cluster::Cluster0, Core::Core0}}, .finishLatencyNs = 1'000'000});
    auto runs = std::make_shared<int>(0);  // guarded by the card's lock
    card()->setBehaviour(0, 0, [runs, outcome](const emu::CoreStart& start, emu::CoreMemory& memory) {
      if (++*runs == 3) return emu::CoreRun{outcome, 0};
      return emu::runCardProgram(start, memory);
    });
    std::vector<Future<float>> futures;
    for (int i = 0; i < 6; ++i) futures.push_back(submit(i));
    bool refused = false;
    for (int i = 0; i < 6; ++i) {
      StatusCode status = StatusCode::InternalError;
      const std::vector<float> values = readOne(futures[i], status);
      if (i < 2) {
        EXPECT_EQ(status, StatusCode::OK) << i;
        EXPECT_EQ(values, expectedItem<float>(i));
      } else if (i == 2) {
        EXPECT_EQ(status, StatusCode::Model_AsyncPipelineNotAlive);
      } else {
        // Tasks queued before the failure still run; the later ones are refused.
        if (refused) {
          EXPECT_EQ(status, StatusCode::Model_NotLaunched) << i;
        }
        refused = refused || status == StatusCode::Model_NotLaunched;
        if (!refused) {
          EXPECT_EQ(values, expectedItem<float>(i));
        }
      }
    }
    card()->setBehaviour(0, 0, {});
    model->dispose();
    ASSERT_EQ(model->launch(accelerator.get()), StatusCode::OK);
    Future<float> again = submit(7);
    StatusCode status = StatusCode::InternalError;
    EXPECT_EQ(readOne(again, status), expectedItem<float>(7));
    EXPECT_EQ(status, StatusCode::OK);
    ASSERT_EQ(model->dispose(), StatusCode::OK);
  }
}

// Inputs and outputs without host memory (IO type 5) are skipped: the input
// is not written (the card's zeros go through the identity), the output comes
// back as zeros.
TEST_F(AsyncInferenceTest, BuffersWithoutMemoryAreSkipped) {
  for (const auto& [inputType, outputType] : std::vector<std::pair<uint32_t, uint32_t>>{{5, 0}, {0, 5}}) {
    SCOPED_TRACE(std::to_string(inputType) + " " + std::to_string(outputType));
    launch({.inputIoType = inputType, .outputIoType = outputType});
    Future<float> future = submit(1);
    StatusCode status = StatusCode::InternalError;
    EXPECT_EQ(readOne(future, status), std::vector<float>(kIdentityItemBytes, 0.f));
    EXPECT_EQ(status, StatusCode::OK);
    ASSERT_EQ(model->dispose(), StatusCode::OK);
  }
}

// A bundle whose register entry reads the request's sequence length: the
// pipeline's task carries the values the synchronous road computes for the
// same shapes. The model's queue is read by the test.
TEST_F(AsyncInferenceTest, TasksCarryTheRegisterValuesOfTheirRequest) {
  zrb::SequenceLength rule;
  rule.type = 0;  // the length follows the input's width
  rule.maxSize = 16;
  rule.rmemIds = {0};
  zrbfile::ModelFile file =
      fixtures::modelFileOf({fixtures::widthRuleBundle(rule, {fixtures::rmem(1, 0, 2.0f, 1.0f)})});
  ModelConfig config;
  ASSERT_TRUE(config.setSingleCoreMode(std::vector<CoreId>{{Cluster::Cluster0, Core::Core0}}));
  config.setAsyncPipelineEnabled(true);
  StatusCode status = StatusCode::InternalError;
  model = ModelImpl::create(models::writeModel(file, dir), config, status);
  ASSERT_EQ(status, StatusCode::OK);
  const std::vector<int64_t> shape = {1, 1, 3};
  const InferInfo info = model->mNPUOpDescs[0].acquireInferInfo({shape}, 0, 0, status);
  ASSERT_EQ(status, StatusCode::OK);
  ASSERT_EQ(info.rmem_args.size(), 1u);
  ASSERT_FALSE(info.rmem_args[0].empty());

  TaskQueue queue;
  std::vector<std::vector<int32_t>> seen;
  std::thread reader([&] {
    NPUTask task;
    while (queue.take(task)) {
      seen.push_back(task.rmem_values);
      task.done.set_value(true);
    }
  });
  model->mMemoryPool.setAllocator(accelerator.get());
  std::shared_ptr<AsyncPipeline> pipeline = AsyncPipeline::create(
      model->mNPUOpDescs, &queue, &model->mMemoryPool, CoreMode::Single, model->mTargetCores, status);
  ASSERT_EQ(status, StatusCode::OK);
  pipeline->setQueueCapacity(1);
  model->mAsyncPipeline = pipeline;
  model->mLaunched = true;
  Future<float> future =
      model->inferAsync<float>(std::vector<NDArray<int8_t>>{itemArray<int8_t>(shape, 0)}, 0, status);
  ASSERT_EQ(status, StatusCode::OK);
  future.get(status);
  EXPECT_EQ(status, StatusCode::OK);

  model->mLaunched = false;
  pipeline->stop();
  queue.close();
  reader.join();
  EXPECT_EQ(seen, info.rmem_args);
  EXPECT_EQ(model->mMemoryPool.lentCount(), 0u);
  model->mAsyncPipeline.reset();
  model->mMemoryPool.setAllocator(nullptr);
}

// Stopping with jobs in every stage and a caller blocked on the full first
// queue, the cores held: the blocked caller's job is dropped unread, and no
// future is fulfilled while the jobs in flight (the last one still unread in
// the first queue) wait for the cores. Once they run, each job delivers its
// outputs, the dropped one reports the stopped pipeline, and every host
// buffer is back in the pool.
TEST_F(AsyncPipelineConcurrencyTest, StoppingGivesEveryBufferBack) {
  launch({.cores = {{Cluster::Cluster0, Core::Core0}}});
  const size_t programs = model->mMemoryPool.lentCount();
  holdCores();
  std::vector<Future<float>> futures;
  for (int i = 0; i < 4; ++i) futures.push_back(submit(i));
  LogCapture log;
  StatusCode lateStatus = StatusCode::InternalError;
  Future<float> late;
  std::thread blocked([&] { late = submit(4, lateStatus); });
  EXPECT_TRUE(waitUntil([&] { return model->mAsyncPipeline->blockedCallers() == 1; }));
  std::future<void> stopped = std::async(std::launch::async, [&] { model->mAsyncPipeline->stop(); });
  blocked.join();  // woken by the first queue's close
  EXPECT_EQ(lateStatus, StatusCode::OK);
  for (Future<float>& future : futures) EXPECT_FALSE(future.waitFor(0));
  EXPECT_FALSE(late.waitFor(20));
  releaseCores();
  if (stopped.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "stop hangs";
    std::abort();
  }
  stopped.get();
  EXPECT_EQ(model->mMemoryPool.lentCount(), programs);
  for (int i = 0; i < 4; ++i) {
    StatusCode status = StatusCode::InternalError;
    EXPECT_EQ(readOne(futures[i], status), expectedItem<float>(i)) << i;
    EXPECT_EQ(status, StatusCode::OK);
  }
  StatusCode status = StatusCode::InternalError;
  EXPECT_TRUE(readOne(late, status).empty());
  EXPECT_EQ(status, StatusCode::Model_AsyncPipelineNotAlive);
  EXPECT_TRUE(log.contains("queue_elem_0: mQueue is closed but tried to push to it."));
  EXPECT_FALSE(log.contains("Maybe AsyncModel was disposed prematurely."));
}

// Dispose and relaunch while other threads submit asynchronously and infer
// synchronously: every call ends with a result or a clean refusal.
TEST_F(AsyncPipelineConcurrencyTest, DisposeAndRelaunchRaceTheCallers) {
  launch();
  std::atomic<bool> done{false};
  std::atomic<int> completed{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 2; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; !done; ++i) {
        const int seed = t * 1000 + i;
        StatusCode status = StatusCode::InternalError;
        Future<float> future = submit(seed, status);
        if (status != StatusCode::OK) {
          EXPECT_TRUE(status == StatusCode::Model_NotLaunched || status == StatusCode::Model_AsyncPipelineNotAlive)
              << static_cast<int>(status);
          continue;
        }
        const std::vector<float> values = readOne(future, status);
        if (status == StatusCode::OK) {
          EXPECT_EQ(values, expectedItem<float>(seed));
          ++completed;
        } else {
          EXPECT_EQ(status, StatusCode::Model_AsyncPipelineNotAlive);
        }
      }
    });
  }
  callers.emplace_back([&] {
    for (int i = 0; !done; ++i) {
      std::vector<NDArray<float>> outputs;
      const StatusCode status =
          model->infer(std::vector<NDArray<int8_t>>{itemArray<int8_t>({4, 4, 3}, i)}, outputs, 0, 0);
      if (status == StatusCode::OK) {
        ASSERT_EQ(outputs.size(), 1u);
        EXPECT_EQ(elements(outputs[0]), expectedItem<float>(i));
      } else {
        EXPECT_EQ(status, StatusCode::Model_NotLaunched);
      }
    }
  });
  for (int round = 0; round < 5; ++round) {
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(model->dispose(), StatusCode::OK);
    std::this_thread::sleep_for(2ms);
    ASSERT_EQ(model->launch(accelerator.get()), StatusCode::OK);
  }
  // The last launch serves the callers again.
  const int before = completed.load();
  EXPECT_TRUE(waitUntil([&] { return completed.load() > before; }, 60s)) << "no call completed after the last launch";
  done = true;
  for (std::thread& caller : callers) caller.join();
}

// Callers that free their input (memory the array only views) as soon as get
// returns, while the model is disposed and relaunched round after round: no
// pipeline thread reads an input after its future has been fulfilled, and
// every future is fulfilled once, with its own outputs or the stopped
// pipeline's status, never by its time-out.
TEST_F(AsyncPipelineConcurrencyTest, CallersFreeTheirInputOnceGetReturnsWhileDisposeRaces) {
  launch();
  constexpr int kThreads = 4;
  constexpr int kRounds = 100;
  std::atomic<bool> done{false};
  std::atomic<int> fulfilled{0};
  std::atomic<int> completed{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; !done; ++i) {
        const int seed = t * 100000 + i;
        auto* data = new float[kItemSize];
        for (int64_t e = 0; e < kItemSize; ++e) data[e] = static_cast<float>(valueAt(e, seed));
        StatusCode status = StatusCode::InternalError;
        Future<float> future =
            model->inferAsync<float>(std::vector<NDArray<float>>{NDArray<float>(data, {4, 4, 3})}, 0, status);
        if (status == StatusCode::OK) {
          const std::vector<float> values = readOne(future, status);
          ++fulfilled;
          if (status == StatusCode::OK) {
            EXPECT_EQ(values, expectedItem<float>(seed));
            ++completed;
          } else {
            EXPECT_EQ(status, StatusCode::Model_AsyncPipelineNotAlive) << static_cast<int>(status);
          }
          // Read once: a second get finds the future spent.
          future.get(status);
          EXPECT_EQ(status, StatusCode::Future_NotValid);
        } else {
          EXPECT_TRUE(status == StatusCode::Model_NotLaunched || status == StatusCode::Model_AsyncPipelineNotAlive)
              << static_cast<int>(status);
        }
        delete[] data;
      }
    });
  }
  std::future<void> rounds = std::async(std::launch::async, [&] {
    for (int round = 0; round < kRounds; ++round) {
      EXPECT_EQ(model->dispose(), StatusCode::OK);
      EXPECT_EQ(model->launch(accelerator.get()), StatusCode::OK);
    }
  });
  if (rounds.wait_for(300s) != std::future_status::ready) {
    ADD_FAILURE() << "dispose and relaunch rounds hang";
    std::abort();
  }
  rounds.get();
  // The last launch serves the callers again.
  const int before = completed.load();
  EXPECT_TRUE(waitUntil([&] { return completed.load() > before; }, 60s)) << "no call completed after the last launch";
  done = true;
  for (std::thread& caller : callers) caller.join();
  EXPECT_GT(fulfilled.load(), 0);
}

// Stands after the NPU element: throws on the first working job, keeps the
// others' statuses and gives their buffers back.
class ThrowingElement : public PipelineElement {
 public:
  explicit ThrowingElement(const NPUOpElement& npu) : PipelineElement("throwing"), mNpu(npu) {}
  void chain(AsyncInferJob&& job) override {
    if (!job.failed() && ++mWorking == 1) throw std::out_of_range("invalid map<K, T> key");
    mNpu.releaseJob(job);
    statuses.emplace_back(job.job_id, static_cast<StatusCode>(job.status));
  }
  std::vector<std::pair<int32_t, StatusCode>> statuses;  // read after the queue closed

 private:
  const NPUOpElement& mNpu;
  int mWorking = 0;
};

// An exception from the elements after a queue fails only the job it was
// thrown on: its buffers go back once its queued task is done, an error job
// follows it down the chain, and the queue's thread takes the next job.
TEST_F(AsyncPipelineConcurrencyTest, AnExceptionFailsItsJobAndGivesItsBuffersBack) {
  launch({.cores = {{Cluster::Cluster0, Core::Core0}}});
  const size_t programs = model->mMemoryPool.lentCount();
  QueueElement queue("queue_elem_0");
  InputRepositionElement input("input_repos_elem");
  NPUOpElement npu("npu_op_elem", model->mNPUOpDescs, model->mTaskQueue, &model->mMemoryPool, CoreMode::Single,
                   model->mTargetCores);
  ThrowingElement last(npu);
  queue.setNext(&input);
  input.setNext(&npu);
  npu.setNext(&last);
  queue.setJobRelease([&npu](AsyncInferJob& job) { npu.releaseJob(job); });
  LogCapture log;
  for (int32_t id = 0; id < 2; ++id) {
    AsyncInferJob job;
    job.job_id = id;
    job.int8_inputs = {itemArray<int8_t>({4, 4, 3}, id)};
    job.tensors.emplace_back(tavrel::TensorData(job.int8_inputs[0].data(), {4, 4, 3}, tavrel::DType::kI8));
    job.dtype = static_cast<uint8_t>(tavrel::DType::kF32);
    queue.chain(std::move(job));
  }
  queue.close();
  EXPECT_EQ(last.statuses,
            (std::vector<std::pair<int32_t, StatusCode>>{{0, StatusCode::InternalError}, {1, StatusCode::OK}}));
  EXPECT_EQ(model->mMemoryPool.lentCount(), programs);
  EXPECT_TRUE(log.contains("queue_elem_0: job_id 0 failed with an exception: invalid map<K, T> key"));
}

}  // namespace
}  // namespace ketrovan::testing
