// Activation slots of launched relocatable models on the emulated card: every
// launch starts with working slots, each slot has card memory of its own, a
// request gives its slot back however it ends, a slot count the card or the
// host cannot hold is refused, and a launch whose threads cannot start leaves
// nothing behind.
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <vyruntime/future.h>
#include <vyruntime/ndarray.h>

#include "emu/card_program.h"
#include "engine_fixture.h"
#include "os/device_io.h"
#include "os/os_clock.h"
#include "os/os_thread.h"
#include "support/env_guard.h"
#include "support/log_capture.h"
#include "support/model_desc_writer.h"
#include "support/reloc_models.h"
#include "support/wait_until.h"
#include "tavrel/tensor.h"
#include "vyruntime/card/card_memory_map.h"
#include "vyruntime/engine/lane_set.h"
#include "vyruntime/engine/npu_task_scheduler.h"
#include "vyruntime/engine/task_queue.h"
#include "vyruntime/inference/model_run.h"

namespace ketrovan::testing {
namespace {

using namespace modeldesc;  // NOLINT: the description builders

constexpr uint64_t kItemBytes = kRelocatableItemBytes;

ModelConfig coreZeroWithSlots(int32_t slots) {
  ModelConfig config;
  EXPECT_TRUE(config.setSingleCoreMode(std::vector<CoreId>{kEngineCore0}));
  config.setActivationSlots(slots);
  return config;
}

std::vector<float> valuesOf(int offset) {
  std::vector<float> values(48);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(static_cast<int>(i * 7 % 41) - 20 + offset);
  return values;
}

// On the real clock: the cores sleep and the threads wait for real.
class ActivationSlotTest : public LaunchedModelTest {
 protected:
  void SetUp() override {
    LaunchedModelTest::SetUp();
    os::useSteppedClock(false);
  }
  // One 4 x 4 x 3 item through the float entry.
  StatusCode infer(std::vector<float> input, std::vector<float>& output) {
    std::vector<std::vector<float>> outputs;
    const StatusCode status = model->infer(std::vector<float*>{input.data()}, {{1, 4, 4, 3}}, outputs, 0, 0, {});
    output = outputs.empty() ? std::vector<float>{} : outputs[0];
    return status;
  }
};

// The requests of these tests run on several threads (ThreadSanitizer job).
class ActivationSlotConcurrencyTest : public ActivationSlotTest {};

// The system grants this many more thread starts for one test.
class ThreadStartsLeft {
 public:
  explicit ThreadStartsLeft(uint64_t starts) { os::setThreadStartsLeft(starts); }
  ~ThreadStartsLeft() { os::setThreadStartsLeft(std::nullopt); }
  ThreadStartsLeft(const ThreadStartsLeft&) = delete;
  ThreadStartsLeft& operator=(const ThreadStartsLeft&) = delete;
};

size_t threadsOfProcess() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<size_t>(std::distance(begin(tasks), end(tasks)));
}

// A joined thread may stay listed for a moment after its join: the count once
// it has been steady for 50 ms (10 s at the most).
size_t steadyThreadsOfProcess() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  size_t count = threadsOfProcess();
  for (int steady = 0; steady < 10 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const size_t now = threadsOfProcess();
    steady = now == count ? steady + 1 : 0;
    count = now;
  }
  return count;
}

// The count once it is at most `expected`, or after 10 s: a thread left
// running shows as more.
size_t threadsOfProcessAtMost(size_t expected) {
  size_t count = 0;
  waitUntil(
      [&] {
        count = threadsOfProcess();
        return count <= expected;
      },
      std::chrono::seconds(10));
  return count;
}

// Every launch of a relocatable model with activation registers finds its slots
// working: after a dispose, and after a launch that failed once registered
// (the model file cut inside the program it reads last), inference is right.
TEST_F(ActivationSlotTest, RelocatableModelRunsAfterEveryRelaunch) {
  zrbfile::ModelFile file;
  file.bundles = {relocatableAddingBundle(3, 0x1000, 0x2000, 0x4000, 0)};
  ASSERT_NO_FATAL_FAILURE(launch(file, coreZeroWithSlots(2)));
  ASSERT_EQ(model->mActivationManager.count, 2);
  const std::string path = model->mPath;
  std::ifstream original(path, std::ios::binary);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(original), std::istreambuf_iterator<char>()};
  original.close();
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("launch " + std::to_string(round));
    if (round > 0) {
      if (round == 2) {
        const zrb::SectionBinary& initStart = model->mZRB.getBundles()[0].getSectionBinaries()[1];
        std::filesystem::resize_file(path, initStart.offset + initStart.size - 1);
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(model->launch(accelerator.get()), StatusCode::Model_BrokenZRB);
        ::testing::internal::GetCapturedStdout();
        std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      }
      ASSERT_EQ(model->launch(accelerator.get()), StatusCode::OK);
    }
    for (int call = 0; call < 3; ++call) {
      std::vector<float> output;
      ASSERT_EQ(infer(valuesOf(call), output), StatusCode::OK) << "call " << call;
      EXPECT_EQ(output, plus(valuesOf(call), 3)) << "call " << call;
    }
    ASSERT_EQ(model->dispose(), StatusCode::OK);
  }
  ASSERT_EQ(model->launch(accelerator.get()), StatusCode::OK);
}

// A slot count is refused at creation, before anything per slot is built, when
// its copies of the activation blocks cannot fit the card's model memory or its
// slot bits the host's available memory: the configuration's fault. When
// one slot's copy alone passes the card, the file is at fault. The most slots
// whose copies fit are created; a few launch and run.
TEST_F(ActivationSlotTest, SlotCountsTheCardOrTheHostCannotHoldAreRefused) {
  const uint64_t cardBytes = CardMemoryMap::builtIn().modelMemoryBytes();
  // Two groups of one 1 KiB block each: 2 KiB a slot.
  const auto most = static_cast<int32_t>(cardBytes / (2 * kItemBytes));
  const char* const configuration = "activation slots of the model's configuration";
  struct Case {
    const char* name;
    uint32_t rmemType;
    int32_t slots;
    uint64_t outputBlock;
    std::optional<uint64_t> hostBytes;
    StatusCode status;
    const char* line;  // none: created, and launched when launches
    bool launches;
  };
  const Case cases[] = {
      {"largest count", 16, std::numeric_limits<int32_t>::max(), kItemBytes, std::nullopt,
       StatusCode::Model_ZRBAndModelConfigNotMatch, configuration, false},
      {"2^24 slots", 16, 1 << 24, kItemBytes, std::nullopt, StatusCode::Model_ZRBAndModelConfigNotMatch,
       configuration, false},
      {"copies one slot past the card", 16, most + 1, kItemBytes, std::nullopt,
       StatusCode::Model_ZRBAndModelConfigNotMatch, configuration, false},
      {"slot bits past the host", 16, 1 << 16, kItemBytes, uint64_t{1} << 12,
       StatusCode::Model_ZRBAndModelConfigNotMatch, configuration, false},
      {"one slot's copy past the card", 16, 2, cardBytes, std::nullopt, StatusCode::Model_BrokenZRB,
       "the model file is broken", false},
      {"copies that just fit", 16, most, kItemBytes, std::nullopt, StatusCode::OK, nullptr, false},
      {"one offset, largest count", 14, std::numeric_limits<int32_t>::max(), kItemBytes, std::nullopt,
       StatusCode::Model_ZRBAndModelConfigNotMatch, configuration, false},
      // Copies the card holds but its 32-bit offset cannot reach, with one
      // offset for all or one each for inputs and outputs: created with every
      // slot (their launch refuses them: SlotCountsTheCardCannotAddress...).
      {"one offset, copies past the 32-bit offset", 14, (1 << 22) + 2, kItemBytes, std::nullopt, StatusCode::OK,
       nullptr, false},
      {"copies past the 32-bit offset", 16, (1 << 22) + 2, kItemBytes, std::nullopt, StatusCode::OK, nullptr, false},
      {"a few", 16, 64, kItemBytes, std::nullopt, StatusCode::OK, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zrbfile::ModelFile file;
    file.bundles = {relocatableAddingBundle(3, 0x1000, 0x100000, 0x4000, 0)};
    file.bundles[0].relocs[0].blocks[1].size = c.outputBlock;
    file.bundles[0].rmemIds = {rmem(c.rmemType)};
    os::setAvailableMemoryAnswer(c.hostBytes);
    LogCapture log;
    StatusCode status = StatusCode::InternalError;
    model = ModelImpl::create(models::writeModel(file, dir), coreZeroWithSlots(c.slots), status);
    os::setAvailableMemoryAnswer(std::nullopt);
    EXPECT_EQ(status, c.status);
    if (c.line != nullptr) {
      EXPECT_TRUE(log.contains(c.line)) << ::testing::PrintToString(log.lines());
      continue;
    }
    ASSERT_EQ(status, StatusCode::OK);
    EXPECT_EQ(model->mActivationManager.count, c.slots) << "no slot count is cut";
    if (!c.launches) continue;
    ASSERT_EQ(model->launch(accelerator.get()), StatusCode::OK);
    std::vector<float> output;
    ASSERT_EQ(infer(valuesOf(1), output), StatusCode::OK);
    EXPECT_EQ(output, plus(valuesOf(1), 3));
    ASSERT_EQ(model->dispose(), StatusCode::OK);
  }
}

// A slot count the card holds but cannot address is the configuration's
// fault, refused at the model's launch before anything is on the card, the
// line giving the most slots that fit; no count is cut. The program keeps its
// blocks within the 4 GiB window at 0x800000000, where one bundle's two 1 KiB
// groups fit the copies of 2^21 slots and two bundles sharing a block (one
// group of three 1 KiB blocks) those of 2^32 / 3072 = 1398101. The last
// copy lies beyond the card's 32-bit offset past 2^22 + 1 slots of the one
// bundle and 1398102 of the two, which the line says first.
// The most that fit launch, and a request runs right at the highest slot.
TEST_F(ActivationSlotTest, SlotCountsTheCardCannotAddressAreTheConfigurationsFault) {
  zrbfile::ModelFile one;
  one.bundles = {relocatableAddingBundle(3, 0x1000, 0x2000, 0x4000, 0)};
  zrbfile::ModelFile two = relocatablePair(0);
  two.metadata = {descriptionRecord(passingGraph().toJson())};
  constexpr int32_t kMostOfOne = 1 << 21, kMostOfTwo = 1398101;
  const char* const windows = "which do not lie within 0x800000000 to 0x900000000";
  const char* const anyCard = "take more than any card holds where the programs address them";
  const char* const offset = "beyond the card's 32-bit activation offset";
  struct Case {
    const char* name;
    const zrbfile::ModelFile* file;
    int32_t slots;
    int32_t most;        // 0: launches
    const char* reason;  // the line's reason
  };
  const Case cases[] = {
      {"one bundle, the most that fit", &one, kMostOfOne, 0, nullptr},
      {"one bundle, one more", &one, kMostOfOne + 1, kMostOfOne, anyCard},
      {"one bundle", &one, 1398103, 0, nullptr},
      {"one bundle", &one, 1500000, 0, nullptr},
      {"one bundle", &one, 1 << 22, kMostOfOne, anyCard},
      {"one bundle, past the offset", &one, (1 << 22) + 2, kMostOfOne, offset},
      {"two bundles, the most that fit", &two, kMostOfTwo, 0, nullptr},
      {"two bundles, one more", &two, kMostOfTwo + 1, kMostOfTwo, windows},
      {"two bundles, past the offset", &two, 1398103, kMostOfTwo, offset},
      {"two bundles", &two, 1500000, kMostOfTwo, offset},
      {"two bundles", &two, 1 << 22, kMostOfTwo, offset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(c.slots) + " slots");
    model.reset();
    StatusCode status = StatusCode::InternalError;
    {
      LogCapture log;
      model = ModelImpl::create(models::writeModel(*c.file, dir), coreZeroWithSlots(c.slots), status);
      ASSERT_EQ(status, StatusCode::OK);
      EXPECT_FALSE(log.contains("activation slot")) << ::testing::PrintToString(log.lines());
    }
    EXPECT_EQ(model->mActivationManager.count, c.slots) << "no slot count is cut";
    const auto blocks = card()->modelBlocks();
    card()->clearRequests();
    LogCapture log;
    status = model->launch(accelerator.get());
    if (c.most != 0) {
      EXPECT_EQ(status, StatusCode::Model_ZRBAndModelConfigNotMatch);
      const std::string line = "The " + std::to_string(c.slots) + " activation slots of the model's configuration";
      const std::string most =
          ": at most " + std::to_string(c.most) + " activation slots fit, configure fewer activation slots.";
      EXPECT_TRUE(log.contains(line) && log.contains(c.reason) && log.contains(most))
          << ::testing::PrintToString(log.lines());
      expectNothingAllocatedOrWritten();
      EXPECT_EQ(card()->modelBlocks(), blocks);
      continue;
    }
    ASSERT_EQ(status, StatusCode::OK) << ::testing::PrintToString(log.lines());
    if (c.slots != kMostOfOne && c.slots != kMostOfTwo) {
      ASSERT_EQ(model->dispose(), StatusCode::OK);
      continue;
    }
    // A request at the last slot, every other one held meanwhile: its copies
    // lie at the end of their window. A model whose bundles share a block
    // hands its slots out as lanes.
    const auto others = static_cast<size_t>(c.slots) - 1;
    RequestClaim lanes(&model->mLanes, 0);
    std::vector<int32_t> slots;
    if (model->mActivationManager.slotPerRequest) {
      ASSERT_EQ(lanes.take(others), StatusCode::OK);
      ASSERT_EQ(lanes.lanes().size(), others);
    } else {
      for (size_t k = 0; k < others; ++k) slots.push_back(model->mActivationManager.acquire());
      ASSERT_EQ(slots.back(), c.slots - 2);
    }
    std::vector<float> output;
    ASSERT_EQ(infer(valuesOf(2), output), StatusCode::OK);
    EXPECT_EQ(output, plus(valuesOf(2), 3));
    for (const int32_t slot : slots) model->mActivationManager.release(slot);
  }
}

// 2^22 slots of two 1 KiB blocks' copies: the card's memory holds them, not the 4 GiB
// window the program keeps them in, which only placement shows. The model
// keeps a bit a slot, not a table of offsets: created with 16 MiB of host
// memory to spare. Its launch is refused as the configuration's fault before
// it allocates or writes anything on the card, each time, and then a copy's
// offset is still the slot times the stride.
TEST_F(ActivationSlotTest, SlotsNoCardHoldsAreRefusedAtLaunchBeforeAnythingOnTheCard) {
  constexpr int32_t kSlots = 1 << 22;
  zrbfile::ModelFile file;
  file.bundles = {relocatableAddingBundle(3, 0x1000, 0x100000, 0x4000, 0)};
  file.bundles[0].rmemIds = {rmem(16)};
  StatusCode status = StatusCode::InternalError;
  os::setAvailableMemoryAnswer(uint64_t{16} << 20);
  model = ModelImpl::create(models::writeModel(file, dir), coreZeroWithSlots(kSlots), status);
  os::setAvailableMemoryAnswer(std::nullopt);
  ASSERT_EQ(status, StatusCode::OK);
  ASSERT_EQ(model->mActivationManager.count, kSlots);
  const auto blocks = card()->modelBlocks();
  for (int launch = 0; launch < 2; ++launch) {
    SCOPED_TRACE(launch);
    card()->clearRequests();
    LogCapture log;
    EXPECT_EQ(model->launch(accelerator.get()), StatusCode::Model_ZRBAndModelConfigNotMatch);
    expectErrors(log, 
        {"The 4194304 activation slots of the model's configuration make the relocation blocks of the model within "
         "0x800000000 to 0x900000000, 8589934592 bytes together (relocation block 0x1000 of the model file with the "
         "copies of its 4194304 activation slots (4294967296 bytes), relocation block 0x100000 of the model file "
         "with the copies of its 4194304 activation slots (4294967296 bytes)), take more than any card holds where the "
         "programs address them: at most 2097152 activation slots fit, configure fewer activation slots."});
    expectNothingAllocatedOrWritten();
    EXPECT_EQ(card()->modelBlocks(), blocks);
  }
  const ActivationManager& slots = model->mActivationManager;
  for (const int32_t slot : {0, 1, kSlots / 2, kSlots - 1}) {
    EXPECT_EQ(slots.getOffset(0, slot, true), static_cast<uint64_t>(slot) * kItemBytes);
    EXPECT_EQ(slots.getOffset(0, slot, false), static_cast<uint64_t>(slot) * kItemBytes);
  }
  EXPECT_THROW(slots.getOffset(0, kSlots, true), std::out_of_range);
}

// Offsets of a relocatable model whose registers take one activation offset
// (RmemType 13 or 14) for inputs and outputs alike: a bundle's input and
// output copies lie one stride apart, the larger of its two groups'.
TEST(ActivationSlotOffsets, OneOffsetMovesInputsAndOutputsAlike) {
  struct Case {
    uint32_t rmemType;
    uint64_t outputBytes;
    int32_t slots;
    int32_t count;
    uint64_t stride;
    bool warned;
  };
  const Case cases[] = {
      {14, 0x400, 3, 3, 0x400, false},
      {13, 0x100, 3, 3, 0x400, false},
      {13, 0x100, 1, 1, 0x400, false},
      // Copies beyond the card's 32-bit offset: every slot all the same (the
      // launch refuses them).
      {14, 0x80000000, 3, 3, 0x80000000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rmemType) + " " + std::to_string(c.outputBytes));
    zrbfile::ModelFile file;
    file.bundles = {relocatableAddingBundle(1, 0x1000, 0x100000000, 0x4000, 0)};
    file.bundles[0].relocs[0].blocks[1].size = c.outputBytes;
    file.bundles[0].rmemIds = {rmem(c.rmemType)};
    TempDir dir;
    zrb::ZRB zrb;
    loadModel(file, zrb, dir);
    LogCapture log;
    ActivationManager manager;
    ASSERT_EQ(manager.initialize(zrb, true, c.slots), StatusCode::OK);
    EXPECT_EQ(manager.mode, 1);
    EXPECT_EQ(manager.count, c.count);
    ASSERT_EQ(manager.offsetGroups.size(), 2u);
    EXPECT_EQ(manager.offsetGroups[0].stride, c.stride);
    EXPECT_EQ(manager.offsetGroups[1].stride, c.stride);
    std::vector<uint64_t> row;
    for (int32_t k = 0; k < c.count; ++k) row.push_back(static_cast<uint64_t>(k) * c.stride);
    EXPECT_EQ(manager.inputStrides, std::vector<uint64_t>{c.stride});
    EXPECT_EQ(manager.outputStrides, std::vector<uint64_t>{c.stride});
    for (int32_t k = 0; k < c.count; ++k) {
      EXPECT_EQ(manager.getOffset(0, k, true), row[static_cast<size_t>(k)]);
      EXPECT_EQ(manager.getOffset(0, k, false), row[static_cast<size_t>(k)]);
    }
    EXPECT_EQ(log.contains("activation slot"), c.warned) << ::testing::PrintToString(log.lines());
  }
}

// Two requests on a model with two slots whose register takes the slot's
// offset: both write their inputs before their core lock, while the test holds
// the core, then run one after the other. Each reads its own result.
TEST_F(ActivationSlotConcurrencyTest, RequestsOnAOneOffsetModelKeepTheirOwnActivations) {
  zrbfile::ModelFile file;
  file.bundles = {relocatableAddingBundle(5, 0x1000, 0x2000, 0x4000, 2)};
  ASSERT_NO_FATAL_FAILURE(launch(file, coreZeroWithSlots(2)));
  ASSERT_EQ(model->mActivationManager.count, 2);
  Driver& device = accelerator->device();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    CoreId locked;
    uint64_t first = 0, second = 0;
    ASSERT_EQ(device.lockCore({kEngineCore0}, &locked, CoreMode::Single, &first, &second), StatusCode::OK);
    std::vector<std::future<std::vector<float>>> calls;
    for (int r = 0; r < 2; ++r) {
      calls.push_back(std::async(std::launch::async, [this, r, round] {
        std::vector<float> output;
        EXPECT_EQ(infer(valuesOf(10 * r + round), output), StatusCode::OK);
        return output;
      }));
    }
    // Both tasks wrote their inputs and wait for the core.
    EXPECT_TRUE(waitForLockWaiters(2));
    ASSERT_EQ(device.unlockCore(kEngineCore0, CoreMode::Single), StatusCode::OK);
    for (int r = 0; r < 2; ++r) {
      ASSERT_EQ(calls[static_cast<size_t>(r)].wait_for(std::chrono::seconds(30)), std::future_status::ready);
      EXPECT_EQ(calls[static_cast<size_t>(r)].get(), plus(valuesOf(10 * r + round), 5)) << "request " << r;
    }
  }
}

// A chunk of two runs (two register lists) on a relocatable model with two
// slots, whose scheduler hands out slots task by task: the submission takes
// one slot for the chunk's group. The first task writes the group's inputs
// before its core lock, at that slot's offset; the second, queued while the
// first waits for the core (held by the test), runs on the same slot and,
// last to finish, reads the outputs from there. The dump delay keeps the
// first task on its slot after its run.
TEST_F(ActivationSlotConcurrencyTest, AGroupsTasksShareOneSlot) {
  TempDir dumps;
  EnvGuard dump("VYRUNTIME_DEV_DUMP_DDR_BIN", "X:30;" + dumps.path().string() + "/");
  zrbfile::ModelFile file;
  file.bundles = {relocatableAddingBundle(5, 0x1000, 0x2000, 0x4000, 150)};
  ASSERT_NO_FATAL_FAILURE(launch(file, coreZeroWithSlots(2)));
  ASSERT_FALSE(model->mActivationManager.slotPerRequest);
  Driver& device = accelerator->device();
  std::vector<void*> blocks;
  const auto dma = [&](int8_t fill) {
    void* block = nullptr;
    EXPECT_EQ(device.allocateHostMemory(&block, kItemBytes), StatusCode::OK);
    std::memset(block, fill, kItemBytes);
    blocks.push_back(block);
    return Buffer{static_cast<int8_t*>(block), kItemBytes};
  };
  InferInfo twoRuns;
  twoRuns.input_seqlens = {{1, 1, 1}};
  twoRuns.output_seqlens = {{1, 1, 1}};
  twoRuns.rmem_args = {{}, {}};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto value = static_cast<int8_t>(10 * round);
    const Buffer input = dma(value), output = dma(0);
    CoreId locked;
    uint64_t first = 0, second = 0;
    ASSERT_EQ(device.lockCore({kEngineCore0}, &locked, CoreMode::Single, &first, &second), StatusCode::OK);
    std::future<StatusCode> submitted = std::async(std::launch::async, [&] {
      return model->submitNPUTasks({{input}}, {{output}}, 0, twoRuns, 0, 100 + static_cast<uint64_t>(round));
    });
    // Both tasks wrote or skipped the inputs and wait for the core.
    EXPECT_TRUE(waitForLockWaiters(2));
    ASSERT_EQ(device.unlockCore(kEngineCore0, CoreMode::Single), StatusCode::OK);
    ASSERT_EQ(submitted.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(submitted.get(), StatusCode::OK);
    EXPECT_EQ(std::vector<int8_t>(output.data, output.data + kItemBytes),
              std::vector<int8_t>(kItemBytes, static_cast<int8_t>(value + 5)));
  }
  ASSERT_EQ(model->dispose(), StatusCode::OK);
  for (void* block : blocks) device.freeHostMemory(block);
}

// A request that stops between its two bundles (a host layer that fails) keeps
// no slot: on a model with one slot the next request runs to its end.
TEST_F(ActivationSlotConcurrencyTest, ARequestEndedBetweenBundlesLeavesTheSlotToTheNext) {
  zrbfile::ModelFile file;
  // The bundles share the block at 0x2000: one slot serves the whole request.
  file.bundles = {relocatableAddingBundle(1, 0x1000, 0x2000, 0x4000, 0), relocatableAddingBundle(2, 0x2000, 0x3000, 0x5000, 0)};
  file.bundles[1].index = 1;
  const std::vector<std::pair<std::string, Shape>> shapes = {
      {"x", {1, 4, 4, 3}}, {"mid", {1, 4, 4, 3}}, {"sum", {1, 4, 4, 3}}, {"y", {1, 4, 4, 3}}};
  const Description failing{{"x"}, {"y"}, shapes,
                            {npuLayer("first", "DeepLearning", {"x"}, {"mid"}, 0),
                             hostLayer("sum", "Adding", {"mid"}, {"sum"}, {1, 4, 4, 3}),
                             npuLayer("second", "DeepLearning", {"sum"}, {"y"}, 1)},
                            std::nullopt};
  const Description whole{{"x"}, {"y"}, shapes,
                          {npuLayer("first", "DeepLearning", {"x"}, {"mid"}, 0),
                           npuLayer("second", "DeepLearning", {"mid"}, {"y"}, 1)},
                          std::nullopt};
  file.metadata = {descriptionRecord(failing.toJson()), descriptionRecord(whole.toJson())};
  ASSERT_NO_FATAL_FAILURE(launch(file, coreZeroWithSlots(1)));
  ActivationManager& slots = model->mActivationManager;
  ASSERT_EQ(slots.count, 1);
  ASSERT_TRUE(slots.slotPerRequest);

  std::vector<float> input = valuesOf(0);
  const tavrel::Tensor x(tavrel::TensorData(input.data(), std::vector<int64_t>{1, 4, 4, 3}, tavrel::DType::kF32));
  for (uint64_t request = 1; request <= 6; request += 2) {
    SCOPED_TRACE("request " + std::to_string(request));
    StatusCode status = StatusCode::OK;
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(runModel(*model, {x}, 0, {}, 0, request, status).empty());
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, StatusCode::Model_PredictError);
    auto next = std::async(std::launch::async, [&] {
      StatusCode done = StatusCode::InternalError;
      std::vector<tavrel::Tensor> results = runModel(*model, {x}, 0, {}, 1, request + 1, done);
      EXPECT_EQ(done, StatusCode::OK);
      if (results.size() != 1) return std::vector<float>{};
      const auto* got = static_cast<const float*>(results[0].data());
      return std::vector<float>(got, got + results[0].numel());
    });
    if (next.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // Ends the wait for the slot (the request's lane), so the test fails
      // instead of hanging.
      model->mLanes.stop();
      ADD_FAILURE() << "the next request waits for the slot of the ended one";
      next.wait();
      return;
    }
    EXPECT_EQ(next.get(), plus(input, 1 + 2));
  }
}

// A launch whose threads cannot start (the system refuses a worker, the
// dispatcher or the activation thread of its scheduler, or the thread of a
// queue of its asynchronous pipeline) fails with BadAlloc and a line saying
// what could not start and what to do, and leaves no thread, card memory or
// registration behind: the model launches again once threads can be had, and
// runs right, through its pipeline too.
TEST_F(ActivationSlotConcurrencyTest, ALaunchWhoseThreadsCannotStartLeavesNothingBehind) {
  zrbfile::ModelFile file;
  file.bundles = {relocatableAddingBundle(3, 0x1000, 0x2000, 0x4000, 0)};
  // Two workers, then the dispatcher, then the activation thread; then the
  // threads of the pipeline's queues, the first queue's first.
  constexpr uint64_t kSchedulerThreads = 4;
  for (const bool pipeline : {false, true}) {
    SCOPED_TRACE(pipeline ? "with the asynchronous pipeline" : "without the asynchronous pipeline");
    ModelConfig config = coreZeroWithSlots(2);
    config.setAsyncPipelineEnabled(pipeline);
    model.reset();
    ASSERT_NO_FATAL_FAILURE(launch(file, config));
    std::vector<float> output;
    ASSERT_EQ(infer(valuesOf(0), output), StatusCode::OK);
    ASSERT_EQ(model->dispose(), StatusCode::OK);
    const size_t threads = steadyThreadsOfProcess();
    const size_t blocks = card()->modelBlockCount();
    for (uint64_t granted = 0; granted < kSchedulerThreads + (pipeline ? 2 : 0); ++granted) {
      SCOPED_TRACE("thread starts granted: " + std::to_string(granted));
      {
        ThreadStartsLeft left(granted);
        LogCapture log;
        EXPECT_EQ(model->launch(accelerator.get()), StatusCode::BadAlloc);
        const std::string line =
            granted < kSchedulerThreads
                ? "Failed to start the threads of the model's scheduler (2 workers): Resource temporarily "
                  "unavailable. Launch the model again once the process can start more threads, or with fewer "
                  "activation slots."
                : "Failed to start the thread of the asynchronous pipeline's queue_elem_" +
                      std::to_string(granted - kSchedulerThreads) +
                      ": Resource temporarily unavailable. Launch the model again once the process can start "
                      "more threads, or with the asynchronous pipeline disabled.";
        EXPECT_TRUE(log.contains(line)) << ::testing::PrintToString(log.lines());
      }
      EXPECT_FALSE(accelerator->isRegistered(model.get()));
      EXPECT_TRUE(accelerator->allocationsOf(model.get()).empty());
      EXPECT_EQ(card()->modelBlockCount(), blocks);
      // At most: a thread of the process that ends late only lowers the count.
      EXPECT_LE(threadsOfProcessAtMost(threads), threads);
      ASSERT_EQ(model->launch(accelerator.get()), StatusCode::OK);
      const int seed = static_cast<int>(granted);
      ASSERT_EQ(infer(valuesOf(seed), output), StatusCode::OK);
      EXPECT_EQ(output, plus(valuesOf(seed), 3));
      if (pipeline) {
        std::vector<float> input = valuesOf(seed + 1);
        StatusCode status = StatusCode::InternalError;
        const std::vector<NDArray<float>> inputs = {NDArray<float>(input.data(), {4, 4, 3})};
        Future<float> future = model->inferAsync<float>(inputs, 0, status);
        ASSERT_EQ(status, StatusCode::OK);
        const std::vector<NDArray<float>> outputs = future.get(status);
        ASSERT_EQ(status, StatusCode::OK);
        ASSERT_EQ(outputs.size(), 1u);
        EXPECT_EQ(std::vector<float>(outputs[0].data(), outputs[0].data() + outputs[0].size()),
                  plus(input, 3));
      }
      ASSERT_EQ(model->dispose(), StatusCode::OK);
    }
  }
}

// Slots past what the model's one core can keep busy get no thread of their
// own: 24 slots on one core start 16 workers. 24 requests in flight at once,
// queued while the test holds the core, all still run right.
TEST_F(ActivationSlotConcurrencyTest, SlotsBeyondTheCoresWorkersShareThem) {
  zrbfile::ModelFile file;
  file.bundles = {relocatableAddingBundle(4, 0x1000, 0x2000, 0x4000, 1)};
  constexpr int kRequests = 24;
  StatusCode status = StatusCode::InternalError;
  model = ModelImpl::create(models::writeModel(file, dir), coreZeroWithSlots(kRequests), status);
  ASSERT_EQ(status, StatusCode::OK);
  ASSERT_EQ(model->mActivationManager.count, kRequests);
  {
    // A scheduler of the model before its launch, serving no queue.
    NPUTaskScheduler scheduler(*model, *accelerator, status);
    ASSERT_EQ(status, StatusCode::OK);
    EXPECT_EQ(scheduler.workerThreads(), 16u);
    scheduler.mDispatcher.join();
  }
  ASSERT_EQ(model->launch(accelerator.get()), StatusCode::OK);
  Driver& device = accelerator->device();
  CoreId locked;
  uint64_t first = 0, second = 0;
  ASSERT_EQ(device.lockCore({kEngineCore0}, &locked, CoreMode::Single, &first, &second), StatusCode::OK);
  std::vector<std::future<std::vector<float>>> calls;
  for (int r = 0; r < kRequests; ++r) {
    calls.push_back(std::async(std::launch::async, [this, r] {
      std::vector<float> output;
      EXPECT_EQ(infer(valuesOf(r), output), StatusCode::OK);
      return output;
    }));
  }
  // Each worker wrote its task's inputs and waits for the core.
  EXPECT_TRUE(waitForLockWaiters(16));
  ASSERT_EQ(device.unlockCore(kEngineCore0, CoreMode::Single), StatusCode::OK);
  for (int r = 0; r < kRequests; ++r) {
    ASSERT_EQ(calls[static_cast<size_t>(r)].wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(calls[static_cast<size_t>(r)].get(), plus(valuesOf(r), 4)) << "request " << r;
  }
}

}  // namespace
}  // namespace ketrovan::testing
