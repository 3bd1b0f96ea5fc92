// Cores and card memory shared between models and between requests on the
// emulated card: a model that is not relocatable owns its cores' memory, every
// request reads its own results, a busy but healthy core fails no call and
// serves its waiters in turn, and dispose completes the calls it admitted.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "os/os_clock.h"
#include "support/card_models.h"
#include "support/inference_models.h"
#include "support/log_capture.h"
#include "support/model_desc_writer.h"
#include "vyruntime/engine/task_queue.h"

namespace ketrovan::testing {
namespace {

constexpr uint32_t kC0Core0Word = 0x10001;
constexpr auto kBound = std::chrono::seconds(60);

ModelConfig singleOn(std::vector<CoreId> cores, int32_t slots = 1) {
  ModelConfig config;
  EXPECT_TRUE(config.setSingleCoreMode(std::move(cores)));
  config.setActivationSlots(slots);
  return config;
}

// 48 distinct values of one 4 x 4 x 3 item, small enough for any addend here.
std::vector<float> valuesOf(int seed) {
  std::vector<float> values(48);
  for (size_t i = 0; i < values.size(); ++i)
    values[i] = static_cast<float>(static_cast<int>((i * 7 + static_cast<size_t>(seed)) % 81) - 40);
  return values;
}

std::vector<float> plus(std::vector<float> values, float added) {
  for (float& v : values) v += added;
  return values;
}

// addingBundle's model on Cluster0 Core0 with its input and output at these
// card addresses.
zrbfile::ModelFile fixedAdding(uint8_t value, uint64_t input, uint64_t output) {
  zrbfile::ModelFile file = models::singleBundle();
  zrbfile::Bundle bundle = addingBundle(value);
  for (auto& d : bundle.inputs[0].designations)
    if (d.coreId == kC0Core0Word) d.address = input;
  for (auto& d : bundle.outputs[0].designations)
    if (d.coreId == kC0Core0Word) d.address = output;
  addingPrograms(bundle, kRelocatableItemBytes, value);
  file.bundles = {bundle};
  return file;
}

// A relocatable model of one bundle adding value after sleeping sleepMs.
zrbfile::ModelFile relocatableAdding(uint8_t value, uint32_t sleepMs) {
  zrbfile::ModelFile file;
  file.bundles = {relocatableAddingBundle(value, 0x1000, 0x2000, 0x4000, sleepMs)};
  return file;
}

class SharedCoreTest : public EmulatedCardTest {
 protected:
  void SetUp() override {
    EmulatedCardTest::SetUp();
    StatusCode status = StatusCode::InternalError;
    accelerator = AcceleratorImpl::create(0, status);
    ASSERT_EQ(status, StatusCode::OK);
  }
  void TearDown() override {
    models.clear();  // each disposes itself
    accelerator.reset();
    EmulatedCardTest::TearDown();
  }

  ModelImpl& create(const zrbfile::ModelFile& file, ModelConfig config) {
    StatusCode status = StatusCode::InternalError;
    models.push_back(ModelImpl::create(models::writeModel(file, dir), std::move(config), status));
    EXPECT_EQ(status, StatusCode::OK);
    return *models.back();
  }
  ModelImpl& launched(const zrbfile::ModelFile& file, ModelConfig config) {
    ModelImpl& model = create(file, std::move(config));
    EXPECT_EQ(model.launch(accelerator.get()), StatusCode::OK);
    return model;
  }

  // One 4 x 4 x 3 item through the float entry.
  static StatusCode infer(ModelImpl& model, std::vector<float> input, std::vector<float>& output) {
    std::vector<std::vector<float>> outputs;
    const StatusCode status = model.infer(std::vector<float*>{input.data()}, {{1, 4, 4, 3}}, outputs, 0, 0, {});
    output = outputs.empty() ? std::vector<float>{} : outputs[0];
    return status;
  }

  // Calls from threads: each runs calls infers alternating between the
  // models, every input its own; returns the wrong results (failed calls
  // included), each described.
  std::vector<std::string> hammer(const std::vector<std::pair<ModelImpl*, float>>& modelsAndAddends, int threads,
                                  int calls) {
    std::mutex mutex;
    std::vector<std::string> wrong;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        for (int c = 0; c < calls; ++c) {
          const auto& [model, addend] = modelsAndAddends[static_cast<size_t>(t + c) % modelsAndAddends.size()];
          const std::vector<float> input = valuesOf(t * calls + c);
          std::vector<float> output;
          const StatusCode status = infer(*model, input, output);
          if (status == StatusCode::OK && output == plus(input, addend)) continue;
          std::lock_guard<std::mutex> lock(mutex);
          wrong.push_back("thread " + std::to_string(t) + " call " + std::to_string(c) + ": status " +
                          std::to_string(static_cast<int>(status)));
        }
      });
    }
    for (std::thread& worker : workers) worker.join();
    return wrong;
  }

  TempDir dir;
  std::unique_ptr<AcceleratorImpl> accelerator;
  std::vector<std::unique_ptr<ModelImpl>> models;
};

// The requests of these tests run on several threads (ThreadSanitizer job).
class SharedCoreConcurrencyTest : public SharedCoreTest {};

// A second model of the same fixed-address file on the same core is refused,
// launches once the first is disposed, and automatic allocation passes over
// the busy core.
TEST_F(SharedCoreTest, AModelThatIsNotRelocatableOwnsItsCoresMemory) {
  const zrbfile::ModelFile file = inferencemodels::identityFile();
  ModelImpl& first = launched(file, singleOn({kEngineCore0}));
  ModelImpl& second = create(file, singleOn({kEngineCore0}));
  {
    LogCapture log;
    EXPECT_EQ(second.launch(accelerator.get()), StatusCode::Acc_CoreAlreadyInUse);
    expectError(log,
                "core [10001] memory area is already in use. Recommend to use latest compiler to utilize memory "
                "flexible. Or use other core please.");
  }
  ModelConfig automatic;
  ASSERT_TRUE(automatic.setSingleCoreMode(1));
  ModelImpl& third = launched(file, automatic);
  EXPECT_EQ(third.mTargetCores, std::vector<CoreId>{kEngineCore1});
  ASSERT_EQ(first.dispose(), StatusCode::OK);
  ASSERT_EQ(second.launch(accelerator.get()), StatusCode::OK);
  for (ModelImpl* model : {&second, &third}) {
    std::vector<float> output;
    ASSERT_EQ(infer(*model, valuesOf(5), output), StatusCode::OK);
    EXPECT_EQ(output, valuesOf(5));
  }
}

// A relocatable model's card memory never lands on the buffers of a
// fixed-address model (at the start of model memory), so each keeps its own
// results while both run at once.
TEST_F(SharedCoreConcurrencyTest, ARelocatableModelBesideAFixedOneKeepsEveryResultApart) {
  os::useSteppedClock(false);
  ModelImpl& fixed = launched(fixedAdding(9, 0x800001000, 0x800008000), singleOn({kEngineCore0}));
  ModelImpl& relocatable = launched(relocatableAdding(3, 0), singleOn({kEngineCore1}, 4));
  ASSERT_EQ(relocatable.mActivationManager.count, 4);
  EXPECT_EQ(hammer({{&fixed, 9}, {&relocatable, 3}}, 8, 100), std::vector<std::string>{});
}

// Two models of one fixed-address file on cores of their own, called from
// eight threads: every result is its own request's.
TEST_F(SharedCoreConcurrencyTest, TwoModelsOnCoresOfTheirOwnFromEightThreads) {
  os::useSteppedClock(false);
  const zrbfile::ModelFile file = inferencemodels::identityFile();
  ModelImpl& first = launched(file, singleOn({kEngineCore0, kEngineCore1}));
  ModelImpl& second = launched(file, singleOn({{Cluster::Cluster1, Core::Core0}, {Cluster::Cluster1, Core::Core1}}));
  EXPECT_EQ(hammer({{&first, 0}, {&second, 0}}, 8, 150), std::vector<std::string>{});
}

// Eight requests on eight slots of one core, each run 8 s of a 10 s run
// time-out: the later ones wait far longer than the 30 s lock limit, behind
// the model's own tasks, and still succeed; the model stays launched.
TEST_F(SharedCoreConcurrencyTest, ABusyHealthyCoreFailsNoCall) {
  ModelConfig config = singleOn({kEngineCore0}, 8);
  config.finish_latencies = {1'000'000'000};
  ModelImpl& model = launched(relocatableAdding(3, 8000), config);
  ASSERT_EQ(model.mActivationManager.count, 8);
  LogCapture log;
  std::vector<std::future<StatusCode>> calls;
  for (int r = 0; r < 8; ++r) {
    calls.push_back(std::async(std::launch::async, [&model, r] {
      std::vector<float> output;
      const StatusCode status = infer(model, valuesOf(r), output);
      EXPECT_EQ(output, plus(valuesOf(r), 3)) << "request " << r;
      return status;
    }));
  }
  for (size_t r = 0; r < calls.size(); ++r) {
    ASSERT_EQ(calls[r].wait_for(kBound), std::future_status::ready) << "request " << r;
    EXPECT_EQ(calls[r].get(), StatusCode::OK) << "request " << r;
  }
  EXPECT_FALSE(log.contains("No core lock granted"));
  std::vector<float> output;
  EXPECT_EQ(infer(model, valuesOf(9), output), StatusCode::OK);
}

// Requests queued one after another behind a held core keep one lock request
// each with the card however long they wait, and run in the order they asked
// for the core: request k holds slot k, and the runs start at the slots'
// offsets in turn.
TEST_F(SharedCoreConcurrencyTest, WaitersForACoreAreServedInArrivalOrder) {
  os::useSteppedClock(false);
  ModelImpl& model = launched(relocatableAdding(3, 0), singleOn({kEngineCore0}, 8));
  const int32_t slots = model.mActivationManager.count;
  ASSERT_EQ(slots, 8);
  Driver& device = accelerator->device();
  CoreId locked;
  uint64_t first = 0, second = 0;
  card()->clearRequests();
  ASSERT_EQ(device.lockCore({kEngineCore0}, &locked, CoreMode::Single, &first, &second), StatusCode::OK);
  std::vector<std::future<StatusCode>> calls;
  for (int r = 0; r < slots; ++r) {
    calls.push_back(std::async(std::launch::async, [&model, r] {
      std::vector<float> output;
      const StatusCode status = infer(model, valuesOf(r), output);
      EXPECT_EQ(output, plus(valuesOf(r), 3)) << "request " << r;
      return status;
    }));
    ASSERT_TRUE(waitForLockWaiters(static_cast<size_t>(r) + 1)) << "request " << r;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  size_t lockRequests = 0;
  for (const emu::LoggedRequest& request : requestsOf(kIoctlCoreCommand))
    if ((recordOf<CoreCommandRecord>(request).command & 0x3) == kCoreLock) ++lockRequests;
  EXPECT_EQ(lockRequests, static_cast<size_t>(slots) + 1);  // the test's own, and one per request
  card()->clearRequests();
  ASSERT_EQ(device.unlockCore(kEngineCore0, CoreMode::Single), StatusCode::OK);
  for (std::future<StatusCode>& call : calls) {
    ASSERT_EQ(call.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(call.get(), StatusCode::OK);
  }
  std::vector<uint32_t> started, expected;
  for (const emu::LoggedRequest& request : requestsOf(kIoctlCoreCommand)) {
    const auto record = recordOf<CoreCommandRecord>(request);
    if ((record.command & 0x3) == kCoreStart) started.push_back(record.word12);
  }
  for (int32_t k = 0; k < slots; ++k)
    expected.push_back(static_cast<uint32_t>(model.mActivationManager.getOffset(0, k, true)));
  EXPECT_EQ(started, expected);
}

// Dispose with a call admitted and queued behind another of its model's tasks
// on the one core: both calls complete, and dispose ends after them.
TEST_F(SharedCoreConcurrencyTest, DisposeCompletesCallsQueuedBehindTheirOwnModel) {
  os::useSteppedClock(false);
  ModelImpl& model = launched(relocatableAdding(3, 1000), singleOn({kEngineCore0}, 2));
  ASSERT_EQ(model.mActivationManager.count, 2);
  std::vector<std::future<StatusCode>> calls;
  for (int r = 0; r < 2; ++r) {
    calls.push_back(std::async(std::launch::async, [&model, r] {
      std::vector<float> output;
      const StatusCode status = infer(model, valuesOf(r), output);
      if (status == StatusCode::OK) { EXPECT_EQ(output, plus(valuesOf(r), 3)) << "request " << r; }
      return status;
    }));
  }
  // One call runs on the core, the other waits for it.
  ASSERT_TRUE(waitForLockWaiters(1));
  EXPECT_NE(card()->lockOwner(0, 0), 0u);
  std::future<StatusCode> disposed = std::async(std::launch::async, [&model] { return model.dispose(); });
  for (size_t r = 0; r < calls.size(); ++r) {
    ASSERT_EQ(calls[r].wait_for(kBound), std::future_status::ready) << "request " << r;
    EXPECT_EQ(calls[r].get(), StatusCode::OK) << "request " << r;
  }
  ASSERT_EQ(disposed.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(disposed.get(), StatusCode::OK);
}

// A group of two tasks on the last bundle of a request of a model with one
// slot per request: the group's second task comes after its first has ended
// and after another request has asked for a slot. The group keeps its slot
// (the one holding its inputs) until its last task; the other request gets
// the other slot, and each reads its own result.
TEST_F(SharedCoreConcurrencyTest, AGroupOnTheLastBundleKeepsItsSlotUntilItsLastTask) {
  os::useSteppedClock(false);
  using namespace modeldesc;  // NOLINT: the description builders
  zrbfile::ModelFile file;
  // The bundles share the block at 0x2000: a request keeps one slot throughout.
  file.bundles = {relocatableAddingBundle(1, 0x1000, 0x2000, 0x4000, 0),
                  relocatableAddingBundle(2, 0x2000, 0x3000, 0x5000, 0)};
  file.bundles[1].index = 1;
  const Description whole{{"x"},
                          {"y"},
                          {{"x", {1, 4, 4, 3}}, {"mid", {1, 4, 4, 3}}, {"y", {1, 4, 4, 3}}},
                          {npuLayer("first", "DeepLearning", {"x"}, {"mid"}, 0),
                           npuLayer("second", "DeepLearning", {"mid"}, {"y"}, 1)},
                          std::nullopt};
  file.metadata = {descriptionRecord(whole.toJson())};
  ModelImpl& model = launched(file, singleOn({kEngineCore0}, 2));
  ASSERT_TRUE(model.mActivationManager.slotPerRequest);
  ASSERT_EQ(model.mActivationManager.count, 2);

  std::vector<void*> blocks;
  Driver& device = accelerator->device();
  const auto dma = [&](int8_t fill) {
    void* block = nullptr;
    EXPECT_EQ(device.allocateHostMemory(&block, kRelocatableItemBytes), StatusCode::OK);
    std::memset(block, fill, kRelocatableItemBytes);
    blocks.push_back(block);
    return Buffer{static_cast<int8_t*>(block), kRelocatableItemBytes};
  };
  const auto lastBundleTask = [&](uint64_t request, Buffer input, Buffer output, TaskGroup& group) {
    NPUTask task = taskOf(input, output);
    task.request_id = request;
    task.npu_op_idx = task.last_npu_op_idx = 1;
    task.cores = model.mTargetCores;
    task.core_mode = CoreMode::Single;
    task.task_group = &group;
    return task;
  };
  const Buffer groupInput = dma(40), groupOutput = dma(0), otherInput = dma(70), otherOutput = dma(0);
  TaskGroup group, alone;
  group.task_count = 2;
  alone.task_count = 1;

  NPUTask firstOfGroup = lastBundleTask(100, groupInput, groupOutput, group);
  std::future<bool> firstDone = firstOfGroup.done.get_future();
  ASSERT_TRUE(model.mTaskQueue->push(firstOfGroup));
  ASSERT_EQ(firstDone.wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(firstDone.get());

  // The core held: the other request writes its inputs at its slot and waits.
  CoreId locked;
  uint64_t first = 0, second = 0;
  ASSERT_EQ(device.lockCore({kEngineCore0}, &locked, CoreMode::Single, &first, &second), StatusCode::OK);
  NPUTask other = lastBundleTask(101, otherInput, otherOutput, alone);
  std::future<bool> otherDone = other.done.get_future();
  ASSERT_TRUE(model.mTaskQueue->push(other));
  ASSERT_TRUE(waitForLockWaiters(1));
  NPUTask secondOfGroup = lastBundleTask(100, groupInput, groupOutput, group);
  std::future<bool> secondDone = secondOfGroup.done.get_future();
  ASSERT_TRUE(model.mTaskQueue->push(secondOfGroup));
  ASSERT_TRUE(waitForLockWaiters(2));
  ASSERT_EQ(device.unlockCore(kEngineCore0, CoreMode::Single), StatusCode::OK);
  for (std::future<bool>* done : {&otherDone, &secondDone}) {
    ASSERT_EQ(done->wait_for(kBound), std::future_status::ready);
    EXPECT_TRUE(done->get());
  }
  EXPECT_EQ(std::vector<int8_t>(groupOutput.data, groupOutput.data + kRelocatableItemBytes),
            std::vector<int8_t>(kRelocatableItemBytes, 42));
  EXPECT_EQ(std::vector<int8_t>(otherOutput.data, otherOutput.data + kRelocatableItemBytes),
            std::vector<int8_t>(kRelocatableItemBytes, 72));
  ASSERT_EQ(model.dispose(), StatusCode::OK);
  for (void* block : blocks) device.freeHostMemory(block);
}

}  // namespace
}  // namespace ketrovan::testing
