// Cores and card memory shared between models and between requests on the
// emulated card: a model that is not relocatable owns its cores' memory, every
// request reads its own results, a busy but healthy core fails no call and
// serves its waiters in turn, and dispose completes the calls it admitted.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "emu/emulated_platform.h"
#include "os/device_io.h"
#include "os/os_clock.h"
#include "support/card_addresses.h"
#include "support/card_models.h"
#include "support/env_guard.h"
#include "support/forwarding_driver.h"
#include "support/inference_models.h"
#include "support/kv_cache_models.h"
#include "support/log_capture.h"
#include "support/model_desc_writer.h"
#include "support/reloc_models.h"
#include "support/wait_until.h"
#include "vyruntime/card/card_memory_map.h"
#include "vyruntime/card/core_locks.h"
#include "vyruntime/card/driver.h"
#include "vyruntime/engine/npu_task.h"
#include "vyruntime/engine/task_queue.h"
#include "vyruntime/model/relocatable_demand.h"

namespace ketrovan::testing {
namespace {

constexpr uint32_t kC0Core0Word = 0x10001;

ModelConfig singleOn(std::vector<CoreId> cores, int32_t slots = 1) {
  ModelConfig config;
  EXPECT_TRUE(config.setSingleCoreMode(std::move(cores)));
  config.setActivationSlots(slots);
  return config;
}

// 48 distinct values of one 4 x 4 x 3 item, small enough for any addend here.
std::vector<float> itemValues(int seed) {
  std::vector<float> values(48);
  for (size_t i = 0; i < values.size(); ++i)
    values[i] = static_cast<float>(static_cast<int>((i * 7 + static_cast<size_t>(seed)) % 81) - 40);
  return values;
}

// addingBundle's model on Cluster0 Core0 and Core1 with its input and output
// at these card addresses on the core of this id word (those of the other
// core are no card memory: a model of the file runs on that one core).
zrbfile::ModelFile fixedAdding(uint8_t value, uint64_t input, uint64_t output, uint32_t coreWord = kC0Core0Word) {
  zrbfile::ModelFile file = models::singleBundle();
  zrbfile::Bundle bundle = addingBundle(value);
  for (auto& d : bundle.inputs[0].designations)
    if (d.coreId == coreWord) d.address = input;
  for (auto& d : bundle.outputs[0].designations)
    if (d.coreId == coreWord) d.address = output;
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

// A relocatable model of two bundles adding 1 and 2, the first's output
// block at 0x2000 the second's input block.
zrbfile::ModelFile relocatableSharingABlock() {
  using namespace modeldesc;  // NOLINT: the description builders
  zrbfile::ModelFile file;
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
  // Holds these ranges of card memory, as another user of the card would;
  // their addresses go to held.
  void holdRanges(const std::vector<CardRange>& ranges, std::vector<uint64_t>& held) {
    Driver& device = accelerator->device();
    for (const CardRange& range : ranges)
      ASSERT_EQ(device.allocateModelMemory(range.end - range.begin, &held.emplace_back(), range.begin),
                StatusCode::OK);
  }
  // Creates the model of file on Core0 and launches it: the expected status
  // and lines; a refused launch leaves the card's model memory as it was.
  ModelImpl& expectLaunch(const zrbfile::ModelFile& file, StatusCode expected, const std::vector<std::string>& lines) {
    const auto before = card()->modelBlocks();
    ModelImpl& model = create(file, singleOn({kEngineCore0}));
    LogCapture log;
    EXPECT_EQ(model.launch(accelerator.get()), expected);
    for (const std::string& line : lines)
      EXPECT_TRUE(log.contains(line)) << line << "\n" << ::testing::PrintToString(log.lines());
    if (expected != StatusCode::OK) {
      EXPECT_EQ(card()->modelBlocks(), before);
    }
    return model;
  }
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
          const std::vector<float> input = itemValues(t * calls + c);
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
class SharedCoreConcurrencyTest : public SharedCoreTest {
 protected:
  static constexpr uint64_t kLimitMs = 2000;

  // One wait of a task for Core0, limited to kLimitMs.
  StatusCode waitForCore0(const std::atomic<bool>& stopping) {
    NPUTask task;
    task.cores = {kEngineCore0};
    task.core_mode = CoreMode::Single;
    CoreId locked;
    uint64_t first = 0, second = 0;
    return lockTaskCores(accelerator->coreLocks(), task, locked, first, second, kLimitMs, stopping);
  }
};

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
    ASSERT_EQ(infer(*model, itemValues(5), output), StatusCode::OK);
    EXPECT_EQ(output, itemValues(5));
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

// A model run twice in a row on its core loads its program once; another
// model's run on the core in between makes it load it again.
TEST_F(SharedCoreTest, ProgramsLoadAgainOnlyWhenAnotherModelRanOnTheCore) {
  ModelImpl& fixed = launched(fixedAdding(9, 0x800001000, 0x800008000), singleOn({kEngineCore0}));
  ModelImpl& relocatable = launched(relocatableAdding(3, 0), singleOn({kEngineCore0}));
  struct Step {
    ModelImpl* model;
    float added;
    size_t loads;
  };
  const Step steps[] = {{&fixed, 9, 1},       {&fixed, 9, 0}, {&relocatable, 3, 1},
                        {&relocatable, 3, 0}, {&fixed, 9, 1}, {&fixed, 9, 0}};
  for (size_t s = 0; s < std::size(steps); ++s) {
    SCOPED_TRACE("step " + std::to_string(s));
    card()->clearRequests();
    std::vector<float> output;
    ASSERT_EQ(infer(*steps[s].model, itemValues(static_cast<int>(s)), output), StatusCode::OK);
    EXPECT_EQ(output, plus(itemValues(static_cast<int>(s)), steps[s].added));
    EXPECT_EQ(writesAt(*card(), imemOf(kEngineCore0)), steps[s].loads);
  }
}

// One thread alternates calls of a fixed-address model adding 9 and a
// relocatable one adding 3, both on Core0, over eight openings of the card by
// a process that opened it before: every result is its own model's. Each
// opening's handle number lies a few grants ahead of the card's count of
// grants, so that a number of the one kind would pass for the other.
TEST_F(SharedCoreTest, AlternatingModelsOnOneCoreGetTheirOwnResultsAcrossCardOpenings) {
  const CoreId core2{Cluster::Cluster0, Core::Core2};
  uint64_t grants = 0;  // locks the card granted in this test
  uint64_t handle = 0;  // of the last opening
  auto lockAndUnlock = [&] {
    Driver& device = accelerator->device();
    CoreId locked;
    uint64_t first = 0, second = 0;
    EXPECT_EQ(device.lockCore({core2}, &locked, CoreMode::Single, &first, &second), StatusCode::OK);
    ++grants;
    handle = card()->lockOwner(0, 2);
    EXPECT_EQ(device.unlockCore(core2, CoreMode::Single), StatusCode::OK);
  };
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    models.clear();
    accelerator.reset();
    // Other openings meanwhile, each with a handle of its own.
    for (uint64_t h = handle + 1; h < grants + 20; ++h) {
      os::OpenError error;
      ASSERT_TRUE(os::DeviceFile::open(emu::kDevicePathBase, false, error));
    }
    StatusCode status = StatusCode::InternalError;
    accelerator = AcceleratorImpl::create(0, status);
    ASSERT_EQ(status, StatusCode::OK);
    ModelImpl& fixed = launched(fixedAdding(9, 0x800001000, 0x800008000), singleOn({kEngineCore0}));
    ModelImpl& relocatable = launched(relocatableAdding(3, 0), singleOn({kEngineCore0}));
    lockAndUnlock();
    while (grants + 10 < handle) lockAndUnlock();
    for (int c = 0; c < 40; ++c) {
      const bool odd = c % 2 != 0;
      std::vector<float> output;
      ASSERT_EQ(infer(odd ? relocatable : fixed, itemValues(c), output), StatusCode::OK);
      ++grants;
      EXPECT_EQ(output, plus(itemValues(c), odd ? 3.0f : 9.0f)) << "call " << c;
    }
  }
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
      const StatusCode status = infer(model, itemValues(r), output);
      EXPECT_EQ(output, plus(itemValues(r), 3)) << "request " << r;
      return status;
    }));
  }
  for (size_t r = 0; r < calls.size(); ++r) {
    ASSERT_EQ(calls[r].wait_for(kBound), std::future_status::ready) << "request " << r;
    EXPECT_EQ(calls[r].get(), StatusCode::OK) << "request " << r;
  }
  EXPECT_FALSE(log.contains("No core lock granted"));
  std::vector<float> output;
  EXPECT_EQ(infer(model, itemValues(9), output), StatusCode::OK);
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
      const StatusCode status = infer(model, itemValues(r), output);
      EXPECT_EQ(output, plus(itemValues(r), 3)) << "request " << r;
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
      const StatusCode status = infer(model, itemValues(r), output);
      if (status == StatusCode::OK) { EXPECT_EQ(output, plus(itemValues(r), 3)) << "request " << r; }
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
// and after another request has taken a lane. The request keeps its lane (the
// slot holding its inputs) until it ends, whatever its tasks do; the other
// request gets the other lane, and each reads its own result.
TEST_F(SharedCoreConcurrencyTest, AGroupOnTheLastBundleKeepsItsSlotUntilItsLastTask) {
  os::useSteppedClock(false);
  // The bundles share the block at 0x2000: a request keeps one slot throughout.
  ModelImpl& model = launched(relocatableSharingABlock(), singleOn({kEngineCore0}, 2));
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
  RequestClaim groupRequest(&model.mLanes, 100), otherRequest(&model.mLanes, 101);
  const auto lastBundleTask = [&](RequestClaim& request, Buffer input, Buffer output, TaskGroup& group) {
    EXPECT_EQ(request.take(1), StatusCode::OK);
    NPUTask task = taskOf(input, output);
    task.request_id = request.requestId();
    task.held_slot = request.lanes().front();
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

  NPUTask firstOfGroup = lastBundleTask(groupRequest, groupInput, groupOutput, group);
  std::future<bool> firstDone = firstOfGroup.done.get_future();
  ASSERT_TRUE(model.mTaskQueue->push(firstOfGroup));
  ASSERT_EQ(firstDone.wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(firstDone.get());

  // The core held: the other request writes its inputs at its slot and waits.
  CoreId locked;
  uint64_t first = 0, second = 0;
  ASSERT_EQ(device.lockCore({kEngineCore0}, &locked, CoreMode::Single, &first, &second), StatusCode::OK);
  NPUTask other = lastBundleTask(otherRequest, otherInput, otherOutput, alone);
  std::future<bool> otherDone = other.done.get_future();
  ASSERT_TRUE(model.mTaskQueue->push(other));
  ASSERT_TRUE(waitForLockWaiters(1));
  NPUTask secondOfGroup = lastBundleTask(groupRequest, groupInput, groupOutput, group);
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

// The card never grants Core0. One caller waits for it again and again, each
// wait a new request; a second caller's single wait, begun 100 ms after the
// first's, still ends at its limit (within a step), however often new waits
// begin: counted from its own start, it ends long before a limit and a half
// has passed, where a wait held up by the first caller's later waits would
// last until the test stops them.
TEST_F(SharedCoreConcurrencyTest, ALockWaitEndsAtItsLimitWhileNewWaitsBegin) {
  os::useSteppedClock(false);
  card()->setFaults({.blockLock = true});
  auto wait = [&](const std::atomic<bool>& stopping) { return waitForCore0(stopping); };
  LogCapture log;
  std::atomic<bool> stopFirst{false};
  std::atomic<uint64_t> firstWaitEndedAt{0};
  std::thread firstCaller([&] {
    while (!stopFirst) {
      wait(stopFirst);
      uint64_t none = 0;
      firstWaitEndedAt.compare_exchange_strong(none, os::nowMs());
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::atomic<bool> never{false};
  std::future<uint64_t> secondCaller = std::async(std::launch::async, [&] {
    const uint64_t startedAt = os::nowMs();
    EXPECT_EQ(wait(never), StatusCode::Driver_WaitDoneTimeout);
    return os::nowMs() - startedAt;
  });
  const bool secondEnded = secondCaller.wait_for(kBound) == std::future_status::ready;
  stopFirst = true;
  firstCaller.join();
  card()->setFaults({});
  ASSERT_TRUE(secondEnded);
  const uint64_t secondWaited = secondCaller.get();
  ASSERT_NE(firstWaitEndedAt.load(), 0u) << "the first caller's first wait did not end";
  EXPECT_GE(secondWaited, kLimitMs);
  EXPECT_LT(secondWaited, kLimitMs + kLimitMs / 2);
  EXPECT_TRUE(log.contains("within 2000 ms"));
}

// The card never grants Core0 and sixteen callers of another model wait for
// it again and again, one beginning a new wait every 125 ms or so: a waiter
// that may have been granted as it asked is always about. A wait that is told
// to stop (its model is disposed) still ends within a step or two, long before
// any of theirs reaches its limit.
TEST_F(SharedCoreConcurrencyTest, AStoppingLockWaitEndsAtOnceWhileOthersWait) {
  os::useSteppedClock(false);
  card()->setFaults({.blockLock = true});
  auto wait = [&](const std::atomic<bool>& stopping) { return waitForCore0(stopping); };
  LogCapture log;
  std::atomic<bool> stopCallers{false};
  std::vector<std::thread> callers;
  for (int c = 0; c < 16; ++c) {
    callers.emplace_back([&] {
      const std::atomic<bool> never{false};
      while (!stopCallers) wait(never);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(kLimitMs / 16));
  }
  const std::atomic<bool> stopping{true};
  std::future<uint64_t> stopped = std::async(std::launch::async, [&] {
    const uint64_t startedAt = os::nowMs();
    EXPECT_EQ(wait(stopping), StatusCode::Driver_FailedToLockCore);
    return os::nowMs() - startedAt;
  });
  const bool ended = stopped.wait_for(kBound) == std::future_status::ready;
  stopCallers = true;
  for (std::thread& caller : callers) caller.join();
  card()->setFaults({});
  ASSERT_TRUE(ended) << "the stopping wait does not end";
  EXPECT_LT(stopped.get(), kLimitMs / 2) << "the stopping wait (in ms) outlived half a limit";
  EXPECT_TRUE(log.contains("Stopped waiting for a core lock"));
}

// The device of the card with a hand on its lock calls: the test holds a call
// up before it reaches the card, or after the card answered and before its
// caller goes on, as the system may hold up any thread for a while.
class HeldLockCalls final : public ForwardingDriver {
 public:
  enum class Hold { None, BeforeTheCard, AfterTheCard };

  // Holds the calls in the order they come, as listed.
  HeldLockCalls(Driver& device, std::vector<Hold> holds) : ForwardingDriver(device), mHolds(std::move(holds)) {}
  ~HeldLockCalls() override { releaseAll(); }

  // Whether call (from 0) is held now or was; false after 20 s.
  bool held(size_t call) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, std::chrono::seconds(20), [&] { return mHeld.count(call) != 0; });
  }
  void release(size_t call) {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mReleased.insert(call);
    }
    mChanged.notify_all();
  }
  void releaseAll() {
    for (size_t call = 0; call < mHolds.size(); ++call) release(call);
  }

  StatusCode lockCore(const std::vector<CoreId>& cores, CoreId* locked, CoreMode mode, uint64_t* firstToken,
                      uint64_t* secondToken, const std::function<bool()>& keepWaiting) override {
    size_t call = 0;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      call = mCalls++;
    }
    const Hold hold = call < mHolds.size() ? mHolds[call] : Hold::None;
    if (hold == Hold::BeforeTheCard) holdUp(call);
    const StatusCode status = mDevice.lockCore(cores, locked, mode, firstToken, secondToken, keepWaiting);
    if (hold == Hold::AfterTheCard) holdUp(call);
    return status;
  }

 private:
  void holdUp(size_t call) {
    std::unique_lock<std::mutex> lock(mMutex);
    mHeld.insert(call);
    mChanged.notify_all();
    mChanged.wait(lock, [&] { return mReleased.count(call) != 0; });
  }

  const std::vector<Hold> mHolds;
  std::mutex mMutex;
  std::condition_variable mChanged;
  size_t mCalls = 0;
  std::set<size_t> mHeld;
  std::set<size_t> mReleased;
};

// The card grants Core0 to a first task as it asks, and its thread is held up
// before it records the grant; a second task waits for the core behind it. On
// the stepped clock the second task's steps move time on by minutes while the
// first is held up (as they may while a loaded machine runs another thread for
// a millisecond), and a third task asks long after the second's limit ran out
// and is held up before its request reaches the card. The second task is
// behind a task of ours all along: it waits however long that takes, and gets
// the core from the first.
TEST_F(SharedCoreConcurrencyTest, AWaitBehindAGrantNotYetRecordedOutlastsItsLimit) {
  using Hold = HeldLockCalls::Hold;
  HeldLockCalls device(accelerator->device(), {Hold::AfterTheCard, Hold::None, Hold::BeforeTheCard});
  CoreLocks locks(device);
  const std::atomic<bool> never{false};
  auto lockCore0 = [&] {
    return std::async(std::launch::async, [&] {
      NPUTask task;
      task.cores = {kEngineCore0};
      task.core_mode = CoreMode::Single;
      CoreId locked;
      uint64_t first = 0, second = 0;
      return lockTaskCores(locks, task, locked, first, second, kLimitMs, never);
    });
  };
  // Whether the clock has reached atMs or call has ended.
  auto reachedOrEnded = [](uint64_t atMs, const std::future<StatusCode>& call) {
    return [atMs, &call] {
      return os::nowMs() >= atMs || call.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
  };
  LogCapture log;
  std::future<StatusCode> first = lockCore0();
  EXPECT_TRUE(device.held(0));
  const uint64_t secondAskedAt = os::nowMs();
  std::future<StatusCode> second = lockCore0();
  EXPECT_TRUE(waitForLockWaiters(1));
  waitUntil(reachedOrEnded(secondAskedAt + 2 * kLimitMs, second));
  std::future<StatusCode> third = lockCore0();
  EXPECT_TRUE(device.held(2));
  // Two steps of the second task's wait (200 ms each) after the third asked.
  waitUntil(reachedOrEnded(os::nowMs() + 3 * 200, second));
  EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the second task stopped waiting behind the first";
  // The tasks get the core in turn, each letting it go.
  device.releaseAll();
  for (std::future<StatusCode>* call : {&first, &second, &third}) {
    ASSERT_EQ(call->wait_for(kBound), std::future_status::ready);
    const StatusCode status = call->get();
    EXPECT_EQ(status, StatusCode::OK);
    if (status == StatusCode::OK) {
      EXPECT_EQ(locks.unlock(kEngineCore0, CoreMode::Single), StatusCode::OK);
    }
  }
  EXPECT_FALSE(log.contains("No core lock granted"));
}

zrbfile::SectionBinary sectionAt(uint32_t type, uint64_t address, std::string bytes) {
  zrbfile::SectionBinary section;
  section.sectionType = type;
  section.designations = {zrbfile::Designation{}, zrbfile::Designation{}};
  section.designations[0].coreId = kC0Core0Word;
  section.designations[0].address = address;
  section.designations[1].coreId = kC0Core0Word + 1;
  section.designations[1].address = address + 0x40000000;
  section.bytes = std::move(bytes);
  return section;
}

// A fixed-address model owns the sections it designates wherever they lie: a
// relocatable model's slots never land on a data section below its buffers.
TEST_F(SharedCoreTest, AFixedModelOwnsASectionBelowItsBuffers) {
  std::string weights(4096, 0);
  for (size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<char>(i * 31 + 7);
  zrbfile::ModelFile file = fixedAdding(9, 0x800100000, 0x800108000);
  file.bundles[0].binaries.push_back(sectionAt(6, 0x800000000, weights));
  ModelImpl& fixed = launched(file, singleOn({kEngineCore0}));
  ModelImpl& relocatable = launched(relocatableAdding(3, 0), singleOn({kEngineCore1}, 4));
  ASSERT_EQ(relocatable.mActivationManager.count, 4);
  std::vector<float> output;
  ASSERT_EQ(infer(relocatable, itemValues(1), output), StatusCode::OK);
  EXPECT_EQ(output, plus(itemValues(1), 3));
  std::string onCard(weights.size(), 0);
  ASSERT_TRUE(card()->readMemory(0x800000000, onCard.data(), onCard.size()));
  EXPECT_EQ(onCard, weights);
  ASSERT_EQ(infer(fixed, itemValues(2), output), StatusCode::OK);
  EXPECT_EQ(output, plus(itemValues(2), 9));
}

// The second activation slot of a fixed-address model whose program lies
// below its buffers copies them 1 MiB lower (its offset wraps, as the card's
// address arithmetic does): the model launches on an empty card and owns
// that copy too.
TEST_F(SharedCoreTest, SlotCopiesBelowTheBuffersAreOwnedToo) {
  constexpr uint64_t kInput = 0x800200000;
  zrbfile::ModelFile file = fixedAdding(9, kInput, 0x800208000);
  file.bundles[0].rmemIds = {zrbfile::RmemId{13, 0}};
  file.bundles[0].binaries.insert(file.bundles[0].binaries.begin(),
                                  sectionAt(16, 0x8000ff000, std::string(0x1000, 'p')));
  ModelImpl& model = create(file, singleOn({kEngineCore0}));
  ASSERT_EQ(model.mActivationManager.count, 2);
  const uint64_t offset = model.mActivationManager.getOffset(0, 1, true);
  ASSERT_EQ(offset, 0xfffffffffff00000ull);
  ASSERT_EQ(model.launch(accelerator.get()), StatusCode::OK);
  uint64_t address = 0;
  const StatusCode taken = accelerator->device().allocateModelMemory(16, &address, kInput + offset);
  if (taken == StatusCode::OK) accelerator->device().freeModelMemory(address);
  EXPECT_NE(taken, StatusCode::OK) << "the copy of slot 1 is free for others";
  std::vector<float> output;
  ASSERT_EQ(infer(model, itemValues(3), output), StatusCode::OK);
  EXPECT_EQ(output, plus(itemValues(3), 9));
}

// Layouts of a fixed-address model launched first and a second one (or a
// direct allocation of the card's memory by someone else) after it: the first
// owns its activations between its buffers, its caches wherever they lie, and
// never has memory held outside this accelerator blamed on its file; a sound
// model whose candidate cores share buffers launches on one of them.
TEST_F(SharedCoreTest, AFixedModelOwnsTheMemoryItsProgramUses) {
  constexpr uint32_t kC0Core1Word = kC0Core0Word + 1;
  const std::string inUse =
      "memory area is already in use. Recommend to use latest compiler to utilize memory flexible. Or use other "
      "core please.";
  // kvInferenceModel with its cache between its input and output.
  zrbfile::ModelFile cacheBetween = kvmodels::kvInferenceModel();
  for (auto& entry : cacheBetween.bundles[0].caches[0].entries)
    for (auto& d : entry.designations)
      d.address = 0x800910000 + kvmodels::kSlotBytes * static_cast<uint64_t>(entry.value);
  ModelConfig automatic;
  ASSERT_TRUE(automatic.setSingleCoreMode(1));
  zrbfile::ModelFile sharedBuffers = fixedAdding(9, 0x800001000, 0x800008000);
  for (auto* tensor : {&sharedBuffers.bundles[0].inputs[0], &sharedBuffers.bundles[0].outputs[0]})
    tensor->designations[1].address = tensor->designations[0].address;
  struct Layout {
    const char* name;
    zrbfile::ModelFile first;
    ModelConfig firstConfig;
    uint64_t heldAt;  // card memory someone else holds before the first launch (0: none)
    uint64_t probe;   // card memory nobody else may take while the first is launched (0: none)
    std::optional<zrbfile::ModelFile> second;
    ModelConfig secondConfig;
    StatusCode expected;  // of the first launch when heldAt is set, else of the second's
    std::string line;
  };
  const Layout layouts[] = {
      {"activations between the buffers", fixedAdding(9, 0x800001000, 0x800201000), singleOn({kEngineCore0}), 0,
       0x800101000, fixedAdding(5, 0x800101000, 0x800108000), singleOn({kEngineCore0}),
       StatusCode::Acc_CoreAlreadyInUse, "core [10001] " + inUse},
      {"a cache between the buffers", cacheBetween, singleOn({kEngineCore0}), 0, 0x800910000,
       fixedAdding(5, 0x800910000, 0x800a00000, kC0Core1Word), singleOn({kEngineCore1}),
       StatusCode::Acc_CoreAlreadyInUse, "core [10002] " + inUse},
      {"a cache above the buffers", kvmodels::kvCacheModel(), models::singleCoreConfig(), 0,
       kvmodels::cacheAddress(0, 1), fixedAdding(5, kvmodels::cacheAddress(0, 0), 0x840100000),
       singleOn({{Cluster::Cluster0, Core::Core0}}), StatusCode::Acc_CoreAlreadyInUse, "core [10001] " + inUse},
      {"memory held outside this accelerator", fixedAdding(9, 0x800001000, 0x800008000), singleOn({kEngineCore0}),
       0x800008000, 0, std::nullopt, {}, StatusCode::Acc_CoreAlreadyInUse, "core [10001] " + inUse},
      {"candidate cores sharing buffers", sharedBuffers, automatic, 0, 0x800001000, std::nullopt, {},
       StatusCode::OK, ""},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    models.clear();
    Driver& device = accelerator->device();
    uint64_t held = 0;
    if (layout.heldAt != 0) {
      ASSERT_EQ(device.allocateModelMemory(16, &held, layout.heldAt), StatusCode::OK);
    }
    ModelImpl& first = create(layout.first, layout.firstConfig);
    {
      LogCapture log;
      const StatusCode launched = first.launch(accelerator.get());
      if (layout.heldAt != 0) {
        EXPECT_EQ(launched, layout.expected);
        EXPECT_TRUE(log.contains(layout.line)) << ::testing::PrintToString(log.lines());
        // The same model launches once that memory is free.
        device.freeModelMemory(held);
      }
    }
    ASSERT_EQ(first.mLaunched.load() ? StatusCode::OK : first.launch(accelerator.get()), StatusCode::OK);
    if (layout.probe != 0) {
      uint64_t address = 0;
      const StatusCode taken = device.allocateModelMemory(16, &address, layout.probe);
      if (taken == StatusCode::OK) device.freeModelMemory(address);
      EXPECT_NE(taken, StatusCode::OK) << "0x" << std::hex << layout.probe << " is free for others";
    }
    if (layout.second) {
      ModelImpl& second = create(*layout.second, layout.secondConfig);
      LogCapture log;
      EXPECT_EQ(second.launch(accelerator.get()), layout.expected);
      EXPECT_TRUE(log.contains(layout.line)) << ::testing::PrintToString(log.lines());
    }
    if (first.mCacheEntries.empty()) {
      std::vector<float> output;
      ASSERT_EQ(infer(first, itemValues(4), output), StatusCode::OK);
      EXPECT_EQ(output, plus(itemValues(4), 9));
    }
  }
}

// Sound fixed-address layouts launch beside each other and run right: a model
// claims exactly its memory, not the gaps between its parts; data two of its
// cores have at one place conflicts with neither core's parts; automatic
// allocation passes over a candidate whose memory cannot lie on the card.
TEST_F(SharedCoreTest, SoundFixedLayoutsLaunch) {
  zrbfile::ModelFile gapped = fixedAdding(9, 0x800001000, 0x800008000);
  gapped.bundles[0].binaries.push_back(sectionAt(6, 0x800014000, std::string(0x100, 't')));
  const zrbfile::ModelFile inGap = fixedAdding(5, 0x80000a000, 0x80000c000);
  // kvCacheModel with both caches, which Core0 and Core1 share, between Core0's input and output.
  zrbfile::ModelFile sharedCache = kvmodels::kvCacheModel();
  for (size_t c = 0; c < sharedCache.bundles[0].caches.size(); ++c)
    for (auto& entry : sharedCache.bundles[0].caches[c].entries)
      for (auto& d : entry.designations)
        d.address = 0x800918000 + 0x2000 * c + kvmodels::kSlotBytes * static_cast<uint64_t>(entry.value);
  zrbfile::ModelFile offCard = fixedAdding(9, 0x800001000, 0x800008000);
  for (auto* tensor : {&offCard.bundles[0].inputs[0], &offCard.bundles[0].outputs[0]})
    for (auto& d : tensor->designations)
      if (d.coreId == kC0Core0Word) d.address = tensor == &offCard.bundles[0].inputs[0] ? 0x1000 : 0x2000;
  ModelConfig automatic;
  ASSERT_TRUE(automatic.setSingleCoreMode(1));
  struct Model {
    zrbfile::ModelFile file;
    ModelConfig config;
    float addend;  // 0: no inference
  };
  struct Layout {
    const char* name;
    uint64_t heldAt;  // card memory someone else holds before the launches (0: none)
    std::vector<Model> launched;
    std::string warning;
  };
  const Layout layouts[] = {
      {"a model inside another's gap, after it", 0,
       {{gapped, singleOn({kEngineCore0}), 9}, {inGap, singleOn({kEngineCore0}), 5}}, ""},
      {"a model around another in its gap, after it", 0,
       {{inGap, singleOn({kEngineCore0}), 5}, {gapped, singleOn({kEngineCore0}), 9}}, ""},
      {"memory held outside this accelerator in the gap", 0x800010000, {{gapped, singleOn({kEngineCore0}), 9}}, ""},
      {"a cache two cores share between one core's buffers", 0, {{sharedCache, models::singleCoreConfig(), 0}}, ""},
      {"a candidate whose memory cannot lie on the card", 0, {{offCard, automatic, 9}},
       "Core [10001] is passed over: core [10001] designates card memory from 0x"},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    models.clear();
    Driver& device = accelerator->device();
    uint64_t held = 0;
    if (layout.heldAt != 0) {
      ASSERT_EQ(device.allocateModelMemory(16, &held, layout.heldAt), StatusCode::OK);
    }
    LogCapture log;
    for (const Model& m : layout.launched) {
      ModelImpl& model = create(m.file, m.config);
      EXPECT_EQ(model.launch(accelerator.get()), StatusCode::OK) << ::testing::PrintToString(log.lines());
    }
    if (!layout.warning.empty()) {
      EXPECT_TRUE(log.contains(layout.warning)) << ::testing::PrintToString(log.lines());
    }
    for (size_t i = 0; i < layout.launched.size(); ++i) {
      if (layout.launched[i].addend == 0 || !models[i]->mLaunched.load()) continue;
      std::vector<float> output;
      ASSERT_EQ(infer(*models[i], itemValues(static_cast<int>(i)), output), StatusCode::OK);
      EXPECT_EQ(output, plus(itemValues(static_cast<int>(i)), layout.launched[i].addend));
    }
    models.clear();
    if (held != 0) device.freeModelMemory(held);
  }
}

// Two requests in flight on a fixed-address model with activation registers:
// the first, its run done, keeps its slot while the card's memory is dumped
// after it; the second runs on the other slot meanwhile. Each slot has its own
// copy (also where the registers take separate input and output offsets,
// RmemType 16 and 17), which the model owns, and each request reads its own
// result. The program addresses its data relative to the register word that
// holds the slot's offset.
TEST_F(SharedCoreConcurrencyTest, EachActivationSlotOfAFixedModelHasItsOwnCopy) {
  os::useSteppedClock(false);
  TempDir dumps;
  EnvGuard dump("VYRUNTIME_DEV_DUMP_DDR_BIN", "X:300;" + dumps.path().string() + "/");
  constexpr uint64_t kInput = 0x800001000, kOutput = 0x800002000;
  const std::vector<zrbfile::RmemId> registerCases[] = {{{13, 0}}, {{16, 0}, {17, 1}}};
  for (const auto& registers : registerCases) {
    SCOPED_TRACE("register type " + std::to_string(registers.back().type));
    models.clear();
    zrbfile::ModelFile file = fixedAdding(7, kInput, kOutput);
    emu::CardProgram code;
    code.sleep(100).add({kInput, emu::AddressBase::Register, 0}, {kOutput, emu::AddressBase::Register, 0},
                        kRelocatableItemBytes, 7);
    const std::vector<uint8_t> bytes = code.bytes();
    for (auto& section : file.bundles[0].binaries) section.bytes.assign(bytes.begin(), bytes.end());
    file.bundles[0].rmemIds = registers;
    // The model's end, above which the slot copies lie: slot 1 is 64 KiB up.
    file.bundles[0].binaries.push_back(sectionAt(15, 0x800010000, std::string(0x1000, 'e')));
    ModelImpl& model = launched(file, singleOn({kEngineCore0}));
    ASSERT_EQ(model.mActivationManager.count, 2);
    for (const bool input : {true, false}) EXPECT_EQ(model.mActivationManager.getOffset(0, 1, input), 0x10000u);
    uint64_t address = 0;
    const StatusCode taken = accelerator->device().allocateModelMemory(16, &address, kOutput + 0x10000);
    if (taken == StatusCode::OK) accelerator->device().freeModelMemory(address);
    EXPECT_NE(taken, StatusCode::OK) << "the copy of slot 1 is free for others";
    std::vector<std::future<std::vector<float>>> calls;
    for (int r = 0; r < 2; ++r) {
      calls.push_back(std::async(std::launch::async, [&model, r] {
        std::vector<float> output;
        EXPECT_EQ(infer(model, itemValues(10 * r), output), StatusCode::OK);
        return output;
      }));
    }
    for (int r = 0; r < 2; ++r) {
      ASSERT_EQ(calls[static_cast<size_t>(r)].wait_for(kBound), std::future_status::ready);
      EXPECT_EQ(calls[static_cast<size_t>(r)].get(), plus(itemValues(10 * r), 7)) << "request " << r;
    }
  }
}

// A Multi-mode model whose compute cores each keep their data in their own
// DDR owns it core by core, not the span from the first core's to the last's.
TEST_F(SharedCoreTest, AMultiModeModelOwnsEachComputeCoresDataWhereItLies) {
  zrbfile::ModelFile file = models::multiMode();
  for (auto* tensors : {&file.bundles[0].inputs, &file.bundles[0].outputs})
    for (auto& d : (*tensors)[0].designations) d.flag = false;  // from each core's DDR base
  ModelImpl& model = launched(file, models::multiCoreConfig());
  ASSERT_TRUE(model.mLaunched.load());
  Driver& device = accelerator->device();
  const uint64_t core1Ddr = 0x880000000;  // Core1's DDR base; Core0's data lies 2 GiB below
  for (const uint64_t wanted : {core1Ddr - 0x100000, core1Ddr + 0x1000}) {
    uint64_t address = 0;
    const StatusCode taken = device.allocateModelMemory(16, &address, wanted);
    if (taken == StatusCode::OK) device.freeModelMemory(address);
    EXPECT_EQ(taken, wanted == core1Ddr - 0x100000 ? StatusCode::OK : StatusCode::BadAlloc)
        << "0x" << std::hex << wanted;
  }
}

// A launch that writes a core's on-chip memory holds the core while it does:
// it waits while another holds it, and the model that ran there last loads
// its program again on its next call.
TEST_F(SharedCoreTest, ALaunchWritesACoresOwnMemoryHoldingTheCore) {
  os::useSteppedClock(false);
  ModelImpl& adding = launched(fixedAdding(9, 0x800001000, 0x800008000), singleOn({kEngineCore0}));
  std::vector<float> output;
  ASSERT_EQ(infer(adding, itemValues(1), output), StatusCode::OK);
  ASSERT_EQ(output, plus(itemValues(1), 9));
  // A second model whose data section lies in Core0's instruction memory.
  zrbfile::ModelFile file = fixedAdding(5, 0x800301000, 0x800308000);
  file.bundles[0].binaries.push_back(sectionAt(6, imemOf(kEngineCore0), std::string(64, 'w')));
  ModelImpl& writer = create(file, singleOn({kEngineCore0}));
  std::string before(64, 0);
  ASSERT_TRUE(card()->readMemory(imemOf(kEngineCore0), before.data(), before.size()));
  Driver& device = accelerator->device();
  CoreId locked;
  uint64_t first = 0, second = 0;
  ASSERT_EQ(device.lockCore({kEngineCore0}, &locked, CoreMode::Single, &first, &second), StatusCode::OK);
  std::future<StatusCode> launch = std::async(std::launch::async, [&] { return writer.launch(accelerator.get()); });
  ASSERT_TRUE(waitForLockWaiters(1));
  std::string meanwhile(64, 0);
  ASSERT_TRUE(card()->readMemory(imemOf(kEngineCore0), meanwhile.data(), meanwhile.size()));
  EXPECT_EQ(meanwhile, before) << "written while another held the core";
  ASSERT_EQ(device.unlockCore(kEngineCore0, CoreMode::Single), StatusCode::OK);
  ASSERT_EQ(launch.wait_for(kBound), std::future_status::ready);
  ASSERT_EQ(launch.get(), StatusCode::OK);
  ASSERT_EQ(infer(adding, itemValues(2), output), StatusCode::OK);
  EXPECT_EQ(output, plus(itemValues(2), 9));
  ASSERT_EQ(infer(writer, itemValues(3), output), StatusCode::OK);
  EXPECT_EQ(output, plus(itemValues(3), 5));
}

// A damaged size is the file's fault: refused before any card memory is
// allocated or written, with a line naming the block or section and its size.
TEST_F(SharedCoreTest, ADamagedSizeIsRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    std::function<void(zrbfile::ModelFile&)> damage;
    std::string line;
  };
  const Case cases[] = {
      {"a relocation block of 2^55 bytes",
       [](zrbfile::ModelFile& f) { f.bundles[0].relocs[0].blocks[1].size = 1ull << 55; },
       "takes 36028797018963968 bytes, more than the card's 17179869184 bytes of model memory"},
      {"a no-data program section of 2^43 bytes",
       [](zrbfile::ModelFile& f) { f.bundles[0].binaries[0].sizeWord = 1ull << 43; },
       "Section 0 of bundle 0 takes 8796093022208 bytes at 0x"},
      {"a no-data program section of 2^38 bytes",
       [](zrbfile::ModelFile& f) { f.bundles[0].binaries[0].sizeWord = 1ull << 38; },
       "Section 0 of bundle 0 takes 274877906944 bytes at 0x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zrbfile::ModelFile file = models::relocatable();
    c.damage(file);
    ModelImpl& model = create(file, singleOn({kEngineCore0}));
    card()->clearRequests();
    LogCapture log;
    EXPECT_EQ(model.launch(accelerator.get()), StatusCode::Model_BrokenZRB);
    EXPECT_TRUE(log.contains(c.line)) << ::testing::PrintToString(log.lines());
    expectNothingAllocatedOrWritten();
  }
}

// A relocatable model's data stays within its blocks and its program's
// windows: a cache or a buffer larger than its block is refused as the file's
// fault before anything is allocated or written (a buffer at creation, before
// anything sized by it is built), also a buffer whose block the slot copies
// lay out beside the other activation blocks of its bundles; a block may go wherever each address its
// program keeps in a 4 GiB window (the file relocates their low 32 bits only)
// stays there and the block lies within those windows. Launch finds such a
// place wherever the card has one, also one the card would not choose; where
// it has none, the launch is refused with BadAlloc; where no card has one, at
// once as the file's fault, or the configuration's where one activation slot
// would fit. Lines name a block by its address in the model file.
TEST_F(SharedCoreTest, ARelocatableModelStaysWithinItsBlocksAndItsProgramsWindow) {
  constexpr uint64_t kWindow = uint64_t{1} << 32;
  constexpr uint64_t kWindow8 = 0x800000000, kWindow9 = 0x900000000;
  // The places 16 apart at which an earlier search tried a 256 MiB block in window 9.
  std::vector<CardRange> fragments;
  for (uint64_t k = 0; k < 16; ++k) {
    const uint64_t at = kWindow9 + k * 0x10010000;
    fragments.push_back({at, at + 0x10000});
  }
  // Window 9 held but for a gap at an odd place that holds the model, and no
  // more; window 8, free, is where the card would choose.
  constexpr uint64_t kGap = 0x9d0068400, kGapBytes = (512 << 20) + 0x10000;
  // A hole the card never chooses: too small past its first page boundary.
  constexpr uint64_t kHole = 0x840000800;
  // The adding model's program keeps its buffers in window 9 (the file lays
  // them out above 4 GiB), its input block of 256 MiB (its output block takes
  // as much: one offset moves both).
  // Two bundles sharing a block (one activation block laid out for all
  // three), the block at `damaged` (if any) of 64 bytes in the file.
  const auto sharing = [](uint64_t damaged, bool slotRegisters) {
    return [=](zrbfile::ModelFile& f) {
      f = relocatableSharingABlock();
      for (zrbfile::Bundle& b : f.bundles) {
        if (!slotRegisters) b.rmemIds.clear();
        for (zrbfile::Reloc& r : b.relocs)
          for (zrbfile::Block& block : r.blocks)
            if (block.start == damaged) block.size = 0x40;
      }
    };
  };
  const auto inWindow9 = [](zrbfile::ModelFile& f) {
    f.bundles = {relocatableAddingBundle(3, 0x100001000, 0x100002000, 0x4000, 0)};
    f.bundles[0].relocs[0].blocks[0].size = 256 << 20;
  };
  struct Case {
    const char* name;
    std::function<void(zrbfile::ModelFile&)> change;
    std::vector<CardRange> held;  // card memory held elsewhere before the launch
    StatusCode expected;
    std::vector<std::string> lines;
    int32_t slots = 1;  // 0: none set, the core mode's default
    bool atCreation = false;
    // Of a launched model: where its input and its output lie (empty: anywhere).
    CardRange input = {};
    CardRange output = {};
  };
  const Case cases[] = {
      // Refused at creation, as a buffer larger than its block is.
      {"a cache larger than its block",
       [](zrbfile::ModelFile& f) {
         zrbfile::Bundle& b = f.bundles[0];
         b.relocs[0].blocks.push_back({0x8000, 0x1000, 3});
         zrbfile::Cache& cache = b.caches.emplace_back();
         cache.name = "k";
         cache.hash = 8 << 20;  // bytes of one batch
         cache.entries.emplace_back().designations = {at(0x8000, kC0Core0, true)};
       },
       {}, StatusCode::Model_BrokenZRB,
       {"Batch 0 of cache k takes 8388608 bytes at 0x", "(relocation block 0x8000 of the model file, at 0x"}, 1,
       true},
      {"a buffer larger than its block",
       [](zrbfile::ModelFile& f) { resize(f.bundles[0].inputs[0], 512, 256, 64); }, {}, StatusCode::Model_BrokenZRB,
       {"Input 0 of bundle 0 at activation slot 0 takes 8388608 bytes at 0x",
        "more than the 1024 bytes its block holds from there (relocation block 0x1000 of the model file"},
       1, true},
      {"a buffer of 2 GiB in a 1 KiB block",
       [](zrbfile::ModelFile& f) {
         zrbfile::Tensor& in = f.bundles[0].inputs[0];
         resize(in, 8192, 4096, 3);
         in.channel = 64;  // 2^31 bytes on the card
       },
       {}, StatusCode::Model_BrokenZRB,
       {"Input 0 of bundle 0 at activation slot 0 takes 2147483648 bytes at 0x",
        "(relocation block 0x1000 of the model file"},
       1, true},
      {"two bundles sharing a block, at two slots", sharing(0, true), {}, StatusCode::OK, {}, 2},
      {"a shared block of two bundles smaller than its buffers, without slot registers", sharing(0x2000, false),
       {}, StatusCode::Model_BrokenZRB,
       {"Output 0 of bundle 0 at activation slot 0 takes 1024 bytes at 0x",
        "more than the 64 bytes its block holds from there (relocation block 0x2000 of the model file, at 0x"},
       1, true},
      {"the first input block of two bundles smaller than its buffer, at two slots", sharing(0x1000, true), {},
       StatusCode::Model_BrokenZRB,
       {"Input 0 of bundle 0 at activation slot 0 takes 1024 bytes at 0x",
        "more than the 64 bytes its block holds from there (relocation block 0x1000 of the model file, at 0x"},
       2, true},
      {"the program's window held elsewhere", [](zrbfile::ModelFile&) {}, {{kWindow8, kWindow8 + kWindow}},
       StatusCode::BadAlloc,
       {"No room for relocation block 0x1000 of the model file",
        "within 0x800000000 to 0x900000000, the 4 GiB window of card memory its program addresses"}},
      {"an input block of 2 GiB", [](zrbfile::ModelFile& f) { f.bundles[0].relocs[0].blocks[0].size = 1ull << 31; },
       {}, StatusCode::OK, {}, 1, false, {kWindow8, kWindow9}, {kWindow8, kWindow9}},
      {"an input block of 2 GiB beside 2 GiB held elsewhere",
       [](zrbfile::ModelFile& f) { f.bundles[0].relocs[0].blocks[0].size = 1ull << 31; },
       {{kWindow8, kWindow8 + (1ull << 31)}}, StatusCode::BadAlloc,
       {"the 4 GiB window of card memory its program addresses"}},
      {"an input block of 2 GiB at two slots",
       [](zrbfile::ModelFile& f) { f.bundles[0].relocs[0].blocks[0].size = 1ull << 31; }, {},
       StatusCode::Model_ZRBAndModelConfigNotMatch,
       {"The 2 activation slots of the model's configuration make the relocation blocks of the model within "
        "0x800000000 to 0x900000000, 8589934592 bytes together (relocation block 0x1000 of the model file with the "
        "copies of its 2 activation slots (4294967296 bytes)",
        "take more than any card holds where the programs address them: at most 1 activation slot fits, configure "
        "fewer activation slots."},
       2},
      {"an input block of 2 GiB at the default two slots",
       [](zrbfile::ModelFile& f) { f.bundles[0].relocs[0].blocks[0].size = 1ull << 31; }, {},
       StatusCode::Model_ZRBAndModelConfigNotMatch,
       {"The 2 activation slots its core mode gives a model by default (the configuration sets none) make"}, 0},
      {"an output block of 2 GiB at the default two slots",
       [](zrbfile::ModelFile& f) { f.bundles[0].relocs[0].blocks[1].size = 1ull << 31; }, {},
       StatusCode::Model_ZRBAndModelConfigNotMatch,
       {"The 2 activation slots its core mode gives a model by default (the configuration sets none) make",
        "relocation block 0x2000 of the model file with the copies of its 2 activation slots"},
       0},
      {"4194304 activation slots", [](zrbfile::ModelFile&) {}, {}, StatusCode::Model_ZRBAndModelConfigNotMatch,
       {"The 4194304 activation slots of the model's configuration make the relocation blocks of the model within "
        "0x800000000 to 0x900000000"},
       1 << 22},
      {"an input block of 4 GiB", [](zrbfile::ModelFile& f) { f.bundles[0].relocs[0].blocks[0].size = kWindow; },
       {}, StatusCode::Model_BrokenZRB,
       {"The relocation blocks of the model within 0x800000000 to 0x900000000, 8589934592 bytes together "
        "(relocation block 0x1000 of the model file (4294967296 bytes), relocation block 0x2000 of the model file",
        "take more than any card holds where the programs address them: the model file is broken."}},
      {"a block across a window boundary, its input kept below it and its output above",
       [](zrbfile::ModelFile& f) {
         // Input and output 4 GiB apart in one block: the program keeps the
         // input's address in window 8 and the output's in window 9.
         f.bundles = {relocatableAddingBundle(3, 0x1000, 0x100001000, 0x200000000, 0)};
         for (zrbfile::Reloc& r : f.bundles[0].relocs)
           if (!r.blocks.empty()) r.blocks = {{0x1000, kWindow + 0x400, 1}, {0x200000000, 0x200, 6}};
       },
       {}, StatusCode::OK, {}, 1, false, {kWindow8, kWindow9}, {kWindow9, kWindow9 + kWindow}},
      {"fragments held at the places an earlier search tried in the program's window", inWindow9, fragments,
       StatusCode::OK, {}, 1, false, {kWindow9, kWindow9 + kWindow}, {kWindow9, kWindow9 + kWindow}},
      {"window 8 held but for 2 KiB off every page, which holds the input and the output",
       [](zrbfile::ModelFile&) {}, {{kWindow8, kHole}, {kHole + 0x800, kWindow9}}, StatusCode::OK, {}, 1, false,
       {kHole, kHole + 0x800}, {kHole, kHole + 0x800}},
      {"the program's window held but for a gap at an odd place", inWindow9,
       {{kWindow9, kGap}, {kGap + kGapBytes, kWindow9 + kWindow}}, StatusCode::OK, {}, 1, false,
       {kGap, kGap + kGapBytes}, {kGap, kGap + kGapBytes}},
      {"a program built for addresses outside card memory",
       [](zrbfile::ModelFile& f) {
         for (auto& program : f.bundles[0].binaries) program.bytes[6 * 8 + 4] = 0x5a;  // the source's bits 32-39
       },
       {}, StatusCode::Model_BrokenZRB,
       {"within the 4 GiB from 0x5a00000000, where the card has no memory for models"}},
      {"a relocation site past the end of its program",
       [](zrbfile::ModelFile& f) {
         for (zrbfile::Reloc& r : f.bundles[0].relocs) r.addresses[0].first = {9};  // the program has 9 words
       },
       {}, StatusCode::Model_BrokenZRB, {"names word 9 of the program at 0x"}},
      {"slot copies that fill the card beside the program",
       [](zrbfile::ModelFile& f) {
         f.bundles[0].relocs[0].blocks[0].size = 1ull << 31;
         f.bundles[0].relocs[0].blocks[2].size = 9ull << 30;
       },
       {}, StatusCode::Model_ZRBAndModelConfigNotMatch,
       {"The 2 activation slots of the model's configuration make the relocation blocks of the model take "
        "18253611008 bytes, more than the card's 17179869184 bytes of model memory: at most 1 activation slot fits"},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    models.clear();
    zrbfile::ModelFile file = relocatableAdding(3, 0);
    c.change(file);
    Driver& device = accelerator->device();
    std::vector<uint64_t> held;
    for (const CardRange& range : c.held) {
      ASSERT_EQ(device.allocateModelMemory(range.end - range.begin, &held.emplace_back(), range.begin),
                StatusCode::OK);
    }
    const auto before = card()->modelBlocks();
    ModelConfig config;
    ASSERT_TRUE(config.setSingleCoreMode({kEngineCore0}));
    if (c.slots != 0) config.setActivationSlots(c.slots);
    LogCapture log;
    StatusCode status = StatusCode::InternalError;
    card()->clearRequests();
    models.push_back(ModelImpl::create(models::writeModel(file, dir), config, status));
    if (c.atCreation) {
      EXPECT_EQ(status, c.expected);
    } else {
      ASSERT_EQ(status, StatusCode::OK);
      card()->clearRequests();
      status = models.back()->launch(accelerator.get());
      EXPECT_EQ(status, c.expected);
    }
    for (const std::string& line : c.lines) {
      EXPECT_TRUE(log.contains(line)) << line << "\n" << ::testing::PrintToString(log.lines());
    }
    if (status == StatusCode::OK && models.back()->mLaunched.load()) {
      // Wherever it lies, a model that launches computes right.
      std::vector<float> output;
      EXPECT_EQ(infer(*models.back(), itemValues(5), output), StatusCode::OK);
      EXPECT_EQ(output, plus(itemValues(5), 3));
      const zrbfile::Bundle& bundle = file.bundles[0];
      const zrb::Bundle& placed = models.back()->mZRB.getBundles()[0];
      for (const auto& [range, address, bytes] :
           {std::tuple{c.input, placed.getInputs()[0].designations[0].address, bundle.inputs[0].channel * 16ull},
            std::tuple{c.output, placed.getOutputs()[0].designations[0].address, bundle.outputs[0].channel * 16ull}}) {
        if (range.end == 0) continue;
        EXPECT_TRUE(address >= range.begin && address + bytes <= range.end) << std::hex << "0x" << address;
      }
    } else {
      EXPECT_EQ(card()->modelBlocks(), before);
      EXPECT_TRUE(requestsOf(kIoctlDma).empty());
      EXPECT_TRUE(requestsOf(kIoctlDirectWrite).empty());
    }
    models.clear();
    for (const uint64_t address : held) device.freeModelMemory(address);
  }
}

// The adding model with three more blocks its program keeps in windows 9 to
// 0xB, as the file lays them out: Y (1200 MiB at 0x900000000) kept at its
// start, S (3072 MiB right after Y) kept 512 MiB in (window 9) and 2970 MiB in
// (window 0xA), Z (1 MiB at 0xB00000000); input, output and program in window
// 8. No piece holds them all in key order, and S, which has the fewest starts,
// leaves Y no room in window 9 where it goes lowest.
constexpr uint64_t kBlockY = 0x900000000, kBlockS = kBlockY + 1200 * kMiB, kBlockZ = 0xB00000000;

zrbfile::ModelFile threeWindowBlocks(uint64_t bytesY = 1200 * kMiB) {
  constexpr uint64_t kIn = 0x800001000, kOut = 0x800002000;
  zrbfile::ModelFile file;
  file.bundles = {relocatableAddingBundle(3, kIn, kOut, 0x800004000, 0)};
  zrbfile::Bundle& b = file.bundles[0];
  // Two ops past the add (words 5-8) whose words 10, 11, 14 and 15 the sleeps
  // do not read: they hold the addresses kept in Y, S and Z.
  std::vector<uint8_t> code = emu::CardProgram()
                                  .sleep(0)
                                  .add({kIn, emu::AddressBase::Activation}, {kOut, emu::AddressBase::Activation},
                                       kRelocatableItemBytes, 3)
                                  .sleep(0)
                                  .sleep(0)
                                  .bytes();
  const std::pair<uint32_t, uint64_t> kept[] = {
      {10, kBlockY}, {11, kBlockS + 512 * kMiB}, {14, kBlockS + 2970 * kMiB}, {15, kBlockZ}};
  for (const auto& [word, address] : kept) std::memcpy(code.data() + word * 8, &address, sizeof(address));
  for (zrbfile::SectionBinary& program : b.binaries) program.bytes.assign(code.begin(), code.end());
  for (zrbfile::Reloc& r : b.relocs)
    for (const auto& [word, address] : kept) r.addresses.push_back(zrbfile::RelocAddr{address, {word}, {}, {}});
  b.relocs[0].blocks.push_back({kBlockY, bytesY, 3});
  b.relocs[0].blocks.push_back({kBlockS, 3072 * kMiB, 3});
  b.relocs[0].blocks.push_back({kBlockZ, kMiB, 3});
  return file;
}

// The adding model (input, output and program in window 8) with eight blocks
// of `bytes` its program keeps in window 9, laid out there one after another,
// and nine blocks of 4 KiB nothing is written to, laid out below model memory:
// 20 blocks, past the exact search.
zrbfile::ModelFile crowdedWindow9(uint64_t bytes) {
  constexpr uint64_t kIn = 0x800001000, kOut = 0x800002000, kWindow9 = 0x900000000;
  zrbfile::ModelFile file;
  file.bundles = {relocatableAddingBundle(3, kIn, kOut, 0x800004000, 0)};
  zrbfile::Bundle& b = file.bundles[0];
  // Four ops past the add whose words 10, 11, 14, 15, 18, 19, 22 and 23 the
  // sleeps do not read: they hold the addresses kept in window 9.
  std::vector<uint8_t> code = emu::CardProgram()
                                  .sleep(0)
                                  .add({kIn, emu::AddressBase::Activation}, {kOut, emu::AddressBase::Activation},
                                       kRelocatableItemBytes, 3)
                                  .sleep(0)
                                  .sleep(0)
                                  .sleep(0)
                                  .sleep(0)
                                  .bytes();
  const uint32_t words[] = {10, 11, 14, 15, 18, 19, 22, 23};
  for (uint64_t i = 0; i < 8; ++i) {
    const uint64_t address = kWindow9 + i * bytes;
    std::memcpy(code.data() + words[i] * 8, &address, sizeof(address));
    for (zrbfile::Reloc& r : b.relocs) r.addresses.push_back(zrbfile::RelocAddr{address, {words[i]}, {}, {}});
    b.relocs[0].blocks.push_back({address, bytes, 3});
  }
  for (zrbfile::SectionBinary& program : b.binaries) program.bytes.assign(code.begin(), code.end());
  for (uint64_t i = 0; i < 9; ++i) b.relocs[0].blocks.push_back({0x100000 + i * 0x10000, 0x1000, 3});
  return file;
}

// Past the exact search, a layout is refused as the file's fault only where
// the blocks' bytes prove that no card holds it: eight blocks kept in one
// 4 GiB window that take more than it. Where they fit in the window but the
// card holds part of it, launch answers BadAlloc.
TEST_F(SharedCoreTest, PastTheSearchALayoutIsTheFilesFaultOnlyWhereProven) {
  constexpr uint64_t kWindow9 = 0x900000000;
  struct Case {
    const char* name;
    uint64_t bytes;
    std::vector<CardRange> held;  // card memory held elsewhere before the launch
    StatusCode expected;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"eight blocks of 512 MiB and 1 KiB in window 9", 512 * kMiB + 0x400, {}, StatusCode::Model_BrokenZRB,
       {"The relocation blocks of the model within 0x900000000 to 0xa00000000, 4294975488 bytes together",
        "take more than any card holds where the programs address them: the model file is broken."}},
      {"eight blocks of 512 MiB less 1 KiB in window 9", 512 * kMiB - 0x400, {}, StatusCode::OK, {}},
      {"eight blocks of 512 MiB less 1 KiB in window 9, 16 KiB of it held", 512 * kMiB - 0x400,
       {{kWindow9, kWindow9 + 0x4000}}, StatusCode::BadAlloc,
       {"Please try again after other models have finished being used."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    models.clear();
    Driver& device = accelerator->device();
    std::vector<uint64_t> held;
    ASSERT_NO_FATAL_FAILURE(holdRanges(c.held, held));
    ModelImpl& model = expectLaunch(crowdedWindow9(c.bytes), c.expected, c.lines);
    if (c.expected == StatusCode::OK) {
      std::vector<float> output;
      EXPECT_EQ(infer(model, itemValues(1), output), StatusCode::OK);
      EXPECT_EQ(output, plus(itemValues(1), 3));
    }
    models.clear();
    for (const uint64_t address : held) device.freeModelMemory(address);
  }
}

// Blocks that no piece holds go block by block: where the file lays them out
// when the card has those places free, else wherever an order of them fits
// (each kept in its windows), and the model computes right. A card without
// such a place refuses the launch with BadAlloc; a layout no card holds is
// refused as the file's fault.
TEST_F(SharedCoreTest, RelocatableBlocksThatNoPieceHoldsArePlacedBlockByBlock) {
  struct Case {
    const char* name;
    uint64_t bytesY;
    std::vector<CardRange> held;  // card memory held elsewhere before the launch
    StatusCode expected;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"on an empty card, where the file lays them out", 1200 * kMiB, {}, StatusCode::OK, {}},
      {"Y's place in the file held", 1200 * kMiB, {{kBlockY, kBlockY + 64 * kMiB}}, StatusCode::OK, {}},
      {"Z's place in the file held", 1200 * kMiB, {{kBlockZ, kBlockZ + 0x10000}}, StatusCode::OK, {}},
      {"the first 2400 MiB of window 9 held, each of Y and S fitting alone", 1200 * kMiB,
       {{kBlockY, kBlockY + 2400 * kMiB}},
       StatusCode::BadAlloc,
       {"Failed to allocate NPU memory for model upload. Please try again after other models have finished "
        "being used."}},
      {"Z's window held", 1200 * kMiB, {{kBlockZ, kBlockZ + 0x100000000}}, StatusCode::BadAlloc,
       {"No room for relocation block 0xb00000000 of the model file (1048576 bytes) where its program's addresses "
        "stay within 0xb00000000 to 0xc00000000"}},
      {"Y of 3600 MiB, which S leaves no room for in window 9", 3600 * kMiB, {}, StatusCode::Model_BrokenZRB,
       {"take more than any card holds where the programs address them: the model file is broken."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    models.clear();
    Driver& device = accelerator->device();
    std::vector<uint64_t> held;
    ASSERT_NO_FATAL_FAILURE(holdRanges(c.held, held));
    ModelImpl& model = expectLaunch(threeWindowBlocks(c.bytesY), c.expected, c.lines);
    if (c.expected == StatusCode::OK) {
      // Launched again with the file's first place held: elsewhere, the model's
      // kept demand moved with its blocks.
      for (int launch = 0; launch < 2; ++launch) {
        if (launch == 1) {
          ASSERT_EQ(model.dispose(), StatusCode::OK);
          ASSERT_EQ(device.allocateModelMemory(0x10000, &held.emplace_back(), 0x800000000), StatusCode::OK);
          ASSERT_EQ(model.launch(accelerator.get()), StatusCode::OK);
        }
        std::vector<float> output;
        EXPECT_EQ(infer(model, itemValues(launch), output), StatusCode::OK);
        EXPECT_EQ(output, plus(itemValues(launch), 3));
        ASSERT_NE(model.mDemand, nullptr);
        std::vector<uint64_t> kept, now;
        for (const auto& [key, block] : model.mDemand->blocks) kept.push_back(key);
        for (const auto& [key, block] : relocationBlocksOf(model)) now.push_back(key);
        EXPECT_EQ(kept, now);
        // Each block lies within the windows its program keeps it in.
        for (const auto& [key, block] : relocationBlocksOf(model)) {
          const BlockPlace& place = model.mDemand->places.at(key);
          EXPECT_TRUE(key >= place.first && key <= place.last) << std::hex << "0x" << key;
          for (const CardRange& range : c.held) EXPECT_TRUE(key + block.size <= range.begin || key >= range.end);
        }
      }
    }
    models.clear();
    for (const uint64_t address : held) device.freeModelMemory(address);
  }
}

// A launch refused once the model is placed (here the card refuses the
// mapping its upload needs) leaves a model that launches again wherever the
// card then has room: its cache moves with its blocks (refused with
// Model_BrokenZRB, its cache left where the file had it, when the refused
// launch had placed it elsewhere), and the model computes right.
TEST_F(SharedCoreTest, ARelocatableModelRefusedAfterItsPlacementLaunchesAgain) {
  zrbfile::ModelFile file = relocatableAdding(3, 0);
  zrbfile::Bundle& bundle = file.bundles[0];
  bundle.relocs[0].blocks.push_back({0x8000, 0x1000, 3});
  zrbfile::Cache& cache = bundle.caches.emplace_back();
  cache.name = "k";
  cache.hash = 0x100;  // bytes of one batch
  cache.entries.emplace_back().designations = {at(0x8000, kC0Core0, true)};
  ModelImpl& model = create(file, singleOn({kEngineCore0}, 2));
  Driver& device = accelerator->device();
  // The refused launches place the model past memory held at the start of
  // model memory, then past none.
  for (const uint64_t heldBytes : {uint64_t{16} << 20, uint64_t{64} << 20, uint64_t{0}}) {
    uint64_t held = 0;
    if (heldBytes != 0) {
      ASSERT_EQ(device.allocateModelMemory(heldBytes, &held, 0x800000000), StatusCode::OK);
    }
    card()->setFaults({.refuseMapping = true});
    EXPECT_NE(model.launch(accelerator.get()), StatusCode::OK);
    card()->setFaults({});
    if (heldBytes != 0) {
      ASSERT_EQ(device.freeModelMemory(held), StatusCode::OK);
    }
  }
  for (int launch = 0; launch < 2; ++launch) {
    ASSERT_EQ(model.launch(accelerator.get()), StatusCode::OK);
    std::vector<float> output;
    EXPECT_EQ(infer(model, itemValues(launch), output), StatusCode::OK);
    EXPECT_EQ(output, plus(itemValues(launch), 3));
    EXPECT_EQ(model.dispose(), StatusCode::OK);
  }
}

// A relocatable model whose input and output lie in one block, on two cores
// without slot registers: each core's copy of the block lies in memory the
// model holds, and both cores compute right.
TEST_F(SharedCoreTest, ARelocatableModelWhoseInputAndOutputShareABlockHoldsEachCoresCopy) {
  zrbfile::ModelFile file;
  file.bundles = {relocatableAddingBundle(3, 0x1000, 0x1400, 0x4000, 0)};
  zrbfile::Bundle& bundle = file.bundles[0];
  bundle.relocs[0].blocks = {{0x1000, 0x800, 1}, {0x4000, 0x200, 6}};
  bundle.rmemIds.clear();
  ModelImpl& model = launched(file, singleOn({kEngineCore0, kEngineCore1}));
  ASSERT_TRUE(model.mLaunched.load());
  uint64_t held = 0;
  for (const auto& block : card()->modelBlocks()) held += block.second;
  EXPECT_GE(held, 2 * (0x800 + 0x200)) << "less than each core's copy of the blocks";
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int c = 0; c < 20; ++c) {
        std::vector<float> output;
        if (infer(model, itemValues(t * 20 + c), output) != StatusCode::OK || output != plus(itemValues(t * 20 + c), 3))
          ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A model that cannot own what it designates for a fault of its own is
// refused as broken, with a line naming that fault, never as if another
// model held the memory.
TEST_F(SharedCoreTest, AModelThatCannotOwnItsMemoryIsRefusedForItsOwnFault) {
  struct Case {
    const char* name;
    std::function<void(zrbfile::ModelFile&)> damage;
    std::string line;
  };
  const Case cases[] = {
      {"two of its cores on one buffer",
       [](zrbfile::ModelFile& f) {
         for (auto& d : f.bundles[0].inputs[0].designations)
           if (d.coreId == kC0Core0Word + 1) d.address = 0x800001000;
       },
       "Cores [10001] and [10002] of the model designate the same card memory from 0x800001000"},
      {"a section past the end of the address space",
       [](zrbfile::ModelFile& f) {
         f.bundles[0].binaries.push_back(sectionAt(6, 0xfffffffffffff000, std::string(0x2000, 's')));
       },
       "past the end of the address space"},
      {"a section the card does not give to models",
       [](zrbfile::ModelFile& f) { f.bundles[0].binaries.push_back(sectionAt(6, 0xe00000000, "s")); },
       "core [10001] designates card memory from 0xe00000000 to 0xe00000001 for section 2 of bundle 0, which the "
       "card does not give to models"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zrbfile::ModelFile file = fixedAdding(9, 0x800001000, 0x800008000);
    c.damage(file);
    ModelImpl& model = create(file, singleOn({kEngineCore0, kEngineCore1}));
    LogCapture log;
    EXPECT_EQ(model.launch(accelerator.get()), StatusCode::Model_BrokenZRB);
    EXPECT_TRUE(log.contains(c.line)) << ::testing::PrintToString(log.lines());
    EXPECT_FALSE(log.contains("already in use"));
    EXPECT_EQ(card()->modelBlockCount(), 0u);
  }
}

// A section both cores designate at one place is one piece of data they
// share: the model launches on both. Two sections at one place on two cores
// are two pieces of data in one memory: refused as the file's fault.
TEST_F(SharedCoreTest, ASectionBothCoresHaveAtOnePlaceIsSharedNotAnOverlap) {
  constexpr uint64_t kSection = 0x800100000;
  struct Case {
    const char* name;
    bool twoSections;
    StatusCode status;
  };
  for (const Case& c : {Case{"one section", false, StatusCode::OK},
                        Case{"two sections", true, StatusCode::Model_BrokenZRB}}) {
    SCOPED_TRACE(c.name);
    zrbfile::ModelFile file = fixedAdding(9, 0x800001000, 0x800008000);
    zrbfile::SectionBinary shared = sectionAt(6, kSection, std::string(0x100, 'w'));
    shared.designations[1].address = kSection;
    if (c.twoSections) {
      zrbfile::SectionBinary second = shared;
      shared.designations.pop_back();
      second.designations.erase(second.designations.begin());
      file.bundles[0].binaries.push_back(second);
    }
    file.bundles[0].binaries.push_back(shared);
    ModelImpl& model = create(file, singleOn({kEngineCore0, kEngineCore1}));
    LogCapture log;
    EXPECT_EQ(model.launch(accelerator.get()), c.status);
    if (c.status != StatusCode::OK) {
      EXPECT_TRUE(log.contains("Cores [10001] and [10002] of the model designate the same card memory from "
                               "0x800100000 to 0x800100100"))
          << ::testing::PrintToString(log.lines());
      continue;
    }
    std::vector<float> output;
    EXPECT_EQ(infer(model, itemValues(1), output), StatusCode::OK);
    EXPECT_EQ(output, plus(itemValues(1), 9));
    EXPECT_EQ(model.dispose(), StatusCode::OK);
  }
}

}  // namespace
}  // namespace ketrovan::testing
