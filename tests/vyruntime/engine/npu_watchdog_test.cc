// The watchdog: run time-outs, program loads, iterations by I/O type,
// supplementary and initialisation runs, dumps, and failures that unlock.
#include "vyruntime/engine/npu_watchdog.h"

#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <tuple>

#include <chipdesc/platform.h>
#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "os/os_clock.h"
#include "support/env_guard.h"
#include "support/log_capture.h"
#include "support/model_fixtures.h"
#include "support/temp_dir.h"

namespace ketrovan {
namespace {

using testing::LogCapture;

using testing::EngineTest;
using testing::placedSingleBundle;
using testing::taskOf;
using testing::kEngineCore0;
using testing::kEngineCore1;

using WatchdogTest = EngineTest;

TEST(RunTimeoutTest, TenTimesTheLatencySaturatedWithFloorAndDefault) {
  for (const auto& [latency, timeout] :
       {std::pair<uint64_t, uint64_t>{0, 10'000'000'000ull}, {50'000'000, 1'000'000'000}, {500'000'000, 5'000'000'000ull},
        {UINT64_MAX / 10 + 1, UINT64_MAX}, {UINT64_MAX, UINT64_MAX}})
    EXPECT_EQ(runTimeoutNs(latency), timeout) << latency;
}

TEST_F(WatchdogTest, RunsTheTaskAndLoadsProgramsAgainOnlyWhenTheLockChanges) {
  ASSERT_NO_FATAL_FAILURE(create(placedSingleBundle()));
  const auto [in, out] = addresses(kEngineCore0);
  program(kEngineCore0, emu::CardProgram().add({in}, {out}, 8, 1));
  StatusCode status = StatusCode::InternalError;
  NPUWatchdog watchdog(*model, *accelerator, {kEngineCore0}, status);
  ASSERT_EQ(status, StatusCode::OK);

  // Programs stay on the card between runs whose lock follows the previous one
  // on the core; the test replaces the program on the card to see whether it
  // was loaded again. The card's own tokens decide: a lock of the core by
  // someone else between two runs breaks the chain.
  const std::vector<uint8_t> addTwo = emu::CardProgram().add({in}, {out}, 8, 2).bytes();
  struct Case {
    bool otherLockBetween;
    int8_t added;
  };
  for (const Case& c : {Case{false, 1}, Case{false, 2}, Case{true, 1}, Case{false, 2}}) {
    SCOPED_TRACE(c.otherLockBetween);
    if (c.otherLockBetween) {
      lock(kEngineCore0);
      ASSERT_EQ(accelerator->device().unlockCore(kEngineCore0, CoreMode::Single), StatusCode::OK);
    }
    ASSERT_TRUE(card()->writeMemory(testing::imemOf(kEngineCore0), addTwo.data(), addTwo.size()));
    Buffer input = dma(48, 5), output = dma(8);
    NPUTask task = taskOf(input, output);
    std::future<bool> done = task.done.get_future();
    const auto [first, second] = lock(kEngineCore0);
    EXPECT_EQ(watchdog.runTask(task, -1, first, second), StatusCode::OK);
    EXPECT_TRUE(done.get());
    EXPECT_EQ(std::vector<int8_t>(output.data, output.data + 8), std::vector<int8_t>(8, 5 + c.added));
  }
  // The core was unlocked after each task.
  expectUnlocked(kEngineCore0);
}

TEST_F(WatchdogTest, CoresThatDoNotFinishTimeOutAndAreUnlocked) {
  ASSERT_NO_FATAL_FAILURE(create(placedSingleBundle()));
  struct Case {
    emu::CardProgram program;
    std::optional<std::string> sleep;
    uint64_t waitedMs;
  };
  const Case cases[] = {{emu::CardProgram().hang(), std::nullopt, 10000},
                        {emu::CardProgram().hang(), "", 10000 + 2903},
                        {emu::CardProgram().fail(), std::nullopt, 0}};
  for (const Case& c : cases) {
    model->mNPUBinBuffers[0].uploads.clear();
    program(kEngineCore1, c.program);
    testing::EnvGuard sleep("VYRUNTIME_DEV_SLEEP_ON_TIMEOUT", c.sleep);
    StatusCode status = StatusCode::InternalError;
    NPUWatchdog watchdog(*model, *accelerator, {kEngineCore1}, status);
    ASSERT_EQ(status, StatusCode::OK);
    Buffer input = dma(48), output = dma(8, 9);
    NPUTask task = taskOf(input, output);
    std::future<bool> done = task.done.get_future();
    const auto [first, second] = lock(kEngineCore1);
    LogCapture log;
    const uint64_t before = os::steppedMs();
    EXPECT_EQ(watchdog.runTask(task, -1, first, second), StatusCode::Acc_NPUTimeout);
    if (c.waitedMs != 0) { EXPECT_EQ(os::steppedMs() - before, c.waitedMs); }
    EXPECT_FALSE(done.get());
    testing::expectError(log, "[10002] Timeout occurred");
    EXPECT_EQ(output.data[0], 9);  // nothing read
    expectUnlocked(kEngineCore1);
  }
}

TEST_F(WatchdogTest, IterationsMoveSlicesAndWriteBacksByIOTypeAndBundleKind) {
  struct Case {
    int32_t kind;
    uint32_t inputType, outputType;
    std::vector<int8_t> expected;  // output after three iterations, input slices 10, 20, 30
  };
  const Case cases[] = {
      {0, 0, 0, std::vector<int8_t>(8, 31)},  // whole output of the last slice
      {5, 0, 0, std::vector<int8_t>(8, 11)},  // reversed: the last run sees slice 0
      {0, 0, 3, {11, 11, 21, 21, 31, 31, 0, 0}},
      {6, 0, 3, {11, 11, 21, 21, 31, 31, 0, 0}},  // reversed on both sides: slices stay matched
      // Whole input once; the output is written back to the input after each run but the last.
      {0, 1, 1, std::vector<int8_t>(8, 13)},
  };
  // In card memory for models, and in Core0's own memory, where every read is
  // made holding the core (the fixture fails on a read the card sees unheld).
  for (const bool onChip : {false, true})
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind * 100 + static_cast<int>(c.outputType) + (onChip ? 1000 : 0));
    auto file = placedSingleBundle(c.inputType, c.outputType);
    file.bundles[0].index = c.kind;
    if (onChip) {
      for (auto* tensor : {&file.bundles[0].inputs[0], &file.bundles[0].outputs[0]}) {
        for (auto& d : tensor->designations) {
          d.address = tensor == &file.bundles[0].inputs[0] ? 0x100906000 : 0x100908000;
          d.flag = true;
        }
      }
    }
    ASSERT_NO_FATAL_FAILURE(create(file));
    const auto [in, out] = addresses(kEngineCore0);
    // Each run adds 1 to the input slice on the card; sliced outputs take 2 bytes a run.
    program(kEngineCore0, emu::CardProgram().add({in}, {out}, c.outputType == 3 ? 2 : 8, 1));
    StatusCode status = StatusCode::InternalError;
    NPUWatchdog watchdog(*model, *accelerator, {kEngineCore0}, status);
    ASSERT_EQ(status, StatusCode::OK);
    Buffer input = dma(24), output = dma(c.outputType == 3 ? 6 : 8);
    for (int k = 0; k < 3; ++k) std::memset(input.data + 8 * k, 10 * (k + 1), 8);
    NPUTask task = taskOf(input, output, 3);
    std::future<bool> done = task.done.get_future();
    const auto [first, second] = lock(kEngineCore0);
    EXPECT_EQ(watchdog.runTask(task, -1, first, second), StatusCode::OK);
    EXPECT_TRUE(done.get());
    std::vector<int8_t> got(output.data, output.data + output.size);
    got.resize(8, 0);
    EXPECT_EQ(got, c.expected);
    expectUnlocked(kEngineCore0);
  }
}

TEST_F(WatchdogTest, InvalidIOTypesAndRefusedUnlockFailTheTask) {
  struct Case {
    uint32_t inputType, outputType;
    bool refuseUnlock;
    StatusCode status;
    std::string line;
  };
  const Case cases[] = {{3, 0, false, StatusCode::Model_BrokenZRB, "Invalid IOType 3"},
                        {0, 6, false, StatusCode::Model_BrokenZRB, "Invalid IOType 6"},
                        {0, 0, true, StatusCode::Driver_FailedToUnlockCore, ""}};
  for (const Case& c : cases) {
    auto file = placedSingleBundle(c.inputType, c.outputType);
    ASSERT_NO_FATAL_FAILURE(create(file));
    StatusCode status = StatusCode::InternalError;
    NPUWatchdog watchdog(*model, *accelerator, {kEngineCore0}, status);
    ASSERT_EQ(status, StatusCode::OK);
    Buffer input = dma(48), output = dma(8);
    NPUTask task = taskOf(input, output);
    std::future<bool> done = task.done.get_future();
    const auto [first, second] = lock(kEngineCore0);
    emu::CardFaults faults;
    faults.refuseUnlock = c.refuseUnlock;
    card()->setFaults(faults);
    LogCapture log;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(watchdog.runTask(task, -1, first, second), c.status);
    ::testing::internal::GetCapturedStdout();
    card()->setFaults(emu::CardFaults{});
    EXPECT_FALSE(done.get());
    if (!c.line.empty()) { EXPECT_TRUE(log.contains(c.line)); }
    // Unlocked after the failure (the refused unlock left it locked).
    if (c.refuseUnlock) { EXPECT_EQ(accelerator->device().unlockCore(kEngineCore0, CoreMode::Single), StatusCode::OK); }
    expectUnlocked(kEngineCore0);
  }
}

// The bundle starts with its activation offset (a register entry of type 14)
// and lists an argument register (type 3, index 8) for supplementary programs;
// slot 0 of the model's single activation slot lies 64 KiB up.
class ActivationWatchdogTest : public WatchdogTest {
 protected:
  static constexpr uint64_t kSlotOffset = 0x10000;
  static constexpr uint64_t kMarks = 0x800200000;

  void SetUp() override {
    WatchdogTest::SetUp();
    auto file = placedSingleBundle();
    testing::zrbfile::RmemId argument, start;
    argument.type = 3;
    argument.index = 8;
    start.type = 14;
    start.index = 9;
    file.bundles[0].rmemIds = {argument, start};
    ASSERT_NO_FATAL_FAILURE(create(file));
    ASSERT_EQ(model->mActivationManager.initialize(model->mZRB, false, 1), StatusCode::OK);
    model->mActivationManager.offsets = {{kSlotOffset}};
    std::tie(in, out) = addresses(kEngineCore0);
    mainProgram = emu::CardProgram().add({in, emu::AddressBase::Activation}, {out, emu::AddressBase::Activation}, 8, 1);
    program(kEngineCore0, mainProgram);
  }

  // A supplementary program of bundle 0 for Core0 that fills 4 bytes at
  // kMarks + its argument with 0x5A, and the bundle's program as the sections
  // that restore the instruction memory after it.
  void supplementary(const emu::CardProgram& code, uint64_t restoreAddress) {
    SupplementaryBinBuffers& all = model->mSupplementaryBinBuffers.emplace_back();
    SupplementaryProgram& supplementary = all.programs.emplace_back();
    const std::vector<uint8_t> bytes = code.bytes();
    Buffer buffer = dma(bytes.size());
    std::memcpy(buffer.data, bytes.data(), bytes.size());
    supplementary.uploads.push_back({buffer.data, buffer.size, kEngineCore0, testing::imemOf(kEngineCore0)});
    supplementary.rmemIds = {3};
    const BinaryUpload& main = model->mNPUBinBuffers[0].uploads.front();
    all.mainUploads.push_back({main.buffer, main.size, kEngineCore0, restoreAddress});
  }

  std::vector<uint8_t> imem(size_t size) {
    std::vector<uint8_t> bytes(size);
    EXPECT_TRUE(card()->readMemory(testing::imemOf(kEngineCore0), bytes.data(), size));
    return bytes;
  }

  uint64_t in = 0, out = 0;
  emu::CardProgram mainProgram;
};

TEST_F(ActivationWatchdogTest, SupplementaryTaskRunsWithItsArgumentsAndRestoresTheBundleProgram) {
  supplementary(emu::CardProgram().fill({kMarks, emu::AddressBase::Register, 8}, 4, 0x5A), testing::imemOf(kEngineCore0));
  StatusCode status = StatusCode::InternalError;
  NPUWatchdog watchdog(*model, *accelerator, {kEngineCore0}, status);
  ASSERT_EQ(status, StatusCode::OK);

  // A bundle task takes the watchdog's slot: the start carries its offset, and
  // the program's activation-relative operands reach the slot's copy.
  auto runBundleTask = [&](int8_t value, uint64_t first, uint64_t second) {
    Buffer input = dma(48, value), output = dma(8);
    NPUTask task = taskOf(input, output);
    std::future<bool> done = task.done.get_future();
    EXPECT_EQ(watchdog.runTask(task, -1, first, second), StatusCode::OK);
    EXPECT_TRUE(done.get());
    EXPECT_EQ(std::vector<int8_t>(output.data, output.data + 8), std::vector<int8_t>(8, value + 1));
  };
  card()->clearRequests();
  auto [first, second] = lock(kEngineCore0);
  runBundleTask(5, first, second);
  ASSERT_EQ(starts().size(), 1u);
  EXPECT_EQ(starts()[0].word16 & 1, 1u);
  EXPECT_EQ(starts()[0].word12, kSlotOffset);

  // The supplementary task writes its argument, runs its own program without a
  // slot (offset 0), leaves the group alone and puts the bundle's program back.
  TaskGroup group;
  group.task_count = 2;
  NPUTask task;
  task.supplementary = true;
  task.rmem_args = {0x40};
  task.task_group = &group;
  std::future<bool> done = task.done.get_future();
  card()->clearRequests();
  uint64_t previous = second;
  std::tie(first, second) = lock(kEngineCore0);
  EXPECT_EQ(watchdog.runTask(task, -1, previous, second), StatusCode::OK);
  EXPECT_TRUE(done.get());
  ASSERT_EQ(starts().size(), 1u);
  EXPECT_EQ(starts()[0].word16 & 1, 1u);
  EXPECT_EQ(starts()[0].word12, 0u);
  uint32_t marks[2] = {1, 1};
  ASSERT_TRUE(card()->readMemory(kMarks, &marks[0], 4));
  ASSERT_TRUE(card()->readMemory(kMarks + 0x40, &marks[1], 4));
  EXPECT_EQ(marks[0], 0u);
  EXPECT_EQ(marks[1], 0x5A5A5A5Au);
  EXPECT_EQ(imem(mainProgram.bytes().size()), mainProgram.bytes());
  EXPECT_FALSE(group.inputs_dispatched);
  EXPECT_FALSE(group.outputs_retrieved);
  EXPECT_EQ(group.finished_count, 0);
  expectUnlocked(kEngineCore0);

  // The next lock follows the previous one, but the supplementary program ran
  // in between: the bundle's program is loaded again.
  card()->clearRequests();
  previous = second;
  std::tie(first, second) = lock(kEngineCore0);
  runBundleTask(7, previous, second);
  EXPECT_EQ(starts().size(), 1u);
  EXPECT_EQ(testing::writesAt(*card(), testing::imemOf(kEngineCore0)), 1u);
  expectUnlocked(kEngineCore0);
}

TEST_F(ActivationWatchdogTest, SupplementaryFailuresFailTheTaskAndUnlock) {
  struct Case {
    const char* name;
    int32_t index;
    std::vector<int32_t> args;
    uint64_t restoreAddress;  // 0: outside card memory
    StatusCode status;
    std::string line;
  };
  const Case cases[] = {
      {"no such program", 1, {0x40}, testing::imemOf(kEngineCore0), StatusCode::Model_BrokenZRB,
       "No supplementary program 1 for bundle 0"},
      {"missing argument", 0, {}, testing::imemOf(kEngineCore0), StatusCode::Model_BrokenZRB,
       "Failed to write RMEM: no argument 0 for the supplementary program"},
      {"restore refused", 0, {0x40}, 0, StatusCode::Driver_FailedToWriteMemoryBuffer, "Failed to re-upload IMEM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model->mSupplementaryBinBuffers.clear();
    supplementary(emu::CardProgram().fill({kMarks, emu::AddressBase::Register, 8}, 4, 0x5A), c.restoreAddress);
    StatusCode status = StatusCode::InternalError;
    NPUWatchdog watchdog(*model, *accelerator, {kEngineCore0}, status);
    ASSERT_EQ(status, StatusCode::OK);
    NPUTask task;
    task.supplementary = true;
    task.supplementary_idx = c.index;
    task.rmem_args = c.args;
    std::future<bool> done = task.done.get_future();
    const auto [first, second] = lock(kEngineCore0);
    LogCapture log;
    EXPECT_EQ(watchdog.runTask(task, -1, first, second), c.status);
    EXPECT_FALSE(done.get());
    testing::expectError(log, c.line);
    expectUnlocked(kEngineCore0);
    card()->clearProtocolLog();  // the refused restore
  }
}

// Load kind 2: the bundle's first section for the watchdog's cores is an
// initialisation program, run once per load; here it copies the bundle's
// program from card memory into the instruction memory.
TEST_F(WatchdogTest, InitialisationRunLoadsTheProgramOncePerLoad) {
  ASSERT_NO_FATAL_FAILURE(create(placedSingleBundle()));
  const auto [in, out] = addresses(kEngineCore0);
  constexpr uint64_t kStash = 0x800300000;
  const std::vector<uint8_t> main = emu::CardProgram().add({in}, {out}, 8, 1).bytes();
  ASSERT_TRUE(card()->writeMemory(kStash, main.data(), main.size()));
  model->mNPUBinBuffers[0].initMode = ImemInitKind::Init;
  program(kEngineCore0, emu::CardProgram().copy({kStash}, {testing::imemOf(kEngineCore0)}, main.size()));
  program(kEngineCore0, emu::CardProgram().fail());  // only the first section of the core counts
  StatusCode status = StatusCode::InternalError;
  NPUWatchdog watchdog(*model, *accelerator, {kEngineCore0}, status);
  ASSERT_EQ(status, StatusCode::OK);

  // Starts per task: the initialisation run and the run, then the run alone
  // while locks follow each other, both again after a foreign lock.
  for (const auto& [foreign, startsSeen] : {std::pair{false, 2u}, {false, 1u}, {true, 2u}}) {
    SCOPED_TRACE(startsSeen);
    if (foreign) {
      lock(kEngineCore0);
      ASSERT_EQ(accelerator->device().unlockCore(kEngineCore0, CoreMode::Single), StatusCode::OK);
    }
    card()->clearRequests();
    Buffer input = dma(48, 3), output = dma(8);
    NPUTask task = taskOf(input, output);
    std::future<bool> done = task.done.get_future();
    const auto [first, second] = lock(kEngineCore0);
    EXPECT_EQ(watchdog.runTask(task, -1, first, second), StatusCode::OK);
    EXPECT_TRUE(done.get());
    EXPECT_EQ(std::vector<int8_t>(output.data, output.data + 8), std::vector<int8_t>(8, 4));
    EXPECT_EQ(starts().size(), startsSeen);
  }
  expectUnlocked(kEngineCore0);
}

TEST_F(WatchdogTest, InitialisationFailuresFailTheTaskAndUnlock) {
  struct Case {
    CoreId sectionCore;
    emu::CardProgram init;
    StatusCode status;
    std::string line;
    uint64_t waitedMs;
  };
  const Case cases[] = {
      {kEngineCore1, emu::CardProgram(), StatusCode::Acc_NoIMemInitFound, "No IMEM_INIT found", 0},
      {kEngineCore0, emu::CardProgram().hang(), StatusCode::Acc_NPUTimeout, "[10001] Timeout occurred while init imem...",
       10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_NO_FATAL_FAILURE(create(placedSingleBundle()));
    model->mNPUBinBuffers[0].initMode = ImemInitKind::Init;
    program(c.sectionCore, c.init);
    StatusCode status = StatusCode::InternalError;
    NPUWatchdog watchdog(*model, *accelerator, {kEngineCore0}, status);
    ASSERT_EQ(status, StatusCode::OK);
    Buffer input = dma(48), output = dma(8, 9);
    NPUTask task = taskOf(input, output);
    std::future<bool> done = task.done.get_future();
    const auto [first, second] = lock(kEngineCore0);
    LogCapture log;
    const uint64_t before = os::steppedMs();
    EXPECT_EQ(watchdog.runTask(task, -1, first, second), c.status);
    EXPECT_EQ(os::steppedMs() - before, c.waitedMs);
    EXPECT_FALSE(done.get());
    testing::expectError(log, c.line);
    EXPECT_EQ(output.data[0], 9);
    expectUnlocked(kEngineCore0);
  }
}

// With VYRUNTIME_DEV_DUMP_DDR_BIN on, every iteration's card memory (from the
// lowest input to the end of the sections) goes to its own file after the run.
TEST_F(WatchdogTest, DumpsEveryIterationToItsFile) {
  auto file = placedSingleBundle();
  const uint64_t base = file.bundles[0].inputs[0].designations[0].address;
  for (auto& section : file.bundles[0].binaries)
    for (auto& d : section.designations) d.address = base + 0x8000;
  ASSERT_NO_FATAL_FAILURE(create(file));
  const auto [in, out] = addresses(kEngineCore0);
  ASSERT_EQ(in, base);
  ASSERT_LT(out + 8, base + 0x8000);
  program(kEngineCore0, emu::CardProgram().add({in}, {out}, 8, 1));
  const testing::TempDir dumps;
  testing::EnvGuard setting("VYRUNTIME_DEV_DUMP_DDR_BIN", "X:7;" + dumps.path().string());
  StatusCode status = StatusCode::InternalError;
  NPUWatchdog watchdog(*model, *accelerator, {kEngineCore0}, status);
  ASSERT_EQ(status, StatusCode::OK);
  Buffer input = dma(16), output = dma(8);
  std::memset(input.data, 10, 8);
  std::memset(input.data + 8, 20, 8);
  NPUTask task = taskOf(input, output, 2);
  std::future<bool> done = task.done.get_future();
  const auto [first, second] = lock(kEngineCore0);
  const uint64_t before = os::steppedMs();
  EXPECT_EQ(watchdog.runTask(task, -1, first, second), StatusCode::OK);
  EXPECT_TRUE(done.get());
  EXPECT_EQ(os::steppedMs() - before, 2u * 7u);
  const uint64_t size = file.bundles[0].binaries[0].bytes.size() + 0x8000;
  for (int iteration : {0, 1}) {
    SCOPED_TRACE(iteration);
    std::ifstream dumped(dumps.file("bundle_0_" + std::to_string(iteration) + ".bin"), std::ios::binary);
    const std::vector<int8_t> bytes{std::istreambuf_iterator<char>(dumped), std::istreambuf_iterator<char>()};
    ASSERT_EQ(bytes.size(), size);
    const auto value = static_cast<int8_t>(10 * (iteration + 1));
    EXPECT_EQ(std::vector<int8_t>(bytes.begin(), bytes.begin() + 8), std::vector<int8_t>(8, value));
    EXPECT_EQ(std::vector<int8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(out - in),
                                  bytes.begin() + static_cast<std::ptrdiff_t>(out - in + 8)),
              std::vector<int8_t>(8, value + 1));
  }
  expectUnlocked(kEngineCore0);
}

// A Global8 bundle over both clusters: data and programs on the global core of Cluster0.
testing::zrbfile::ModelFile global8File(const std::vector<CoreId>& cores) {
  namespace fx = testing::fixtures;
  zrb::Bundle bundle = fx::placedBundle(CoreMode::Global8, cores);
  zrb::Input in = fx::input(4, 4, 3);
  fx::designate(in, CoreMode::Global8, {fx::kC0Global}, 0x1000);
  zrb::Output out = fx::output(1, 1, 8);
  fx::designate(out, CoreMode::Global8, {fx::kC0Global}, 0x8000);
  bundle.setInputs({in});
  bundle.setOutputs({out});
  bundle.setSectionBinaries({fx::section(0, CoreMode::Global8, {fx::kC0Global})});
  return fx::modelFileOf({bundle});
}

// Watchdogs of cluster modes own global cores: the lock takes whole clusters,
// the start and the waits name the global cores, register images go to every
// target core of their clusters and the unlock frees the clusters again.
TEST_F(WatchdogTest, ClusterWatchdogsRunThroughTheirGlobalCores) {
  namespace fx = testing::fixtures;
  struct Case {
    const char* name;
    testing::zrbfile::ModelFile file;
    ModelConfig config;
    std::vector<CoreId> watchdog;
    std::vector<CoreId> lockCores;
    uint8_t startMasks[2];
  };
  std::vector<CoreId> cluster0 = fx::coresOf(Cluster::Cluster0), both = cluster0;
  cluster0.push_back(fx::kC0Global);
  for (const CoreId& core : fx::coresOf(Cluster::Cluster1)) both.push_back(core);
  both.push_back(fx::kC0Global);
  both.push_back(fx::kC1Global);
  ModelConfig global8;
  ASSERT_TRUE(global8.setGlobal8CoreMode());
  Case cases[] = {
      {"multi", testing::models::multiMode(), testing::models::multiCoreConfig(), {fx::kC0Global}, cluster0, {0x10, 0}},
      {"global8", global8File(both), global8,
       {fx::kC0Global, fx::kC1Global}, both, {0x10, 0x10}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.file.bundles[0].rmemIds = {{1, 12, 1.0f, 0.0f}};
    c.file.bundles[0].inputs[0].ioType = c.file.bundles[0].outputs[0].ioType = 0;
    ASSERT_NO_FATAL_FAILURE(create(testing::models::placedInCardMemory(c.file), c.config));
    const CoreMode mode = c.config.getCoreMode();
    StatusCode status = StatusCode::InternalError;
    NPUWatchdog watchdog(*model, *accelerator, c.watchdog, status);
    ASSERT_EQ(status, StatusCode::OK);
    const CoreDesignations view =
        model->mNPUOpDescs[0].getCoreDesignations(mode, c.watchdog, model->mTargetCores, c.watchdog.front());
    const std::vector<uint64_t> ins = view.input_addresses.at(0), outs = view.output_addresses.at(0);
    ASSERT_EQ(ins.size(), outs.size());
    // The global core of Cluster0 adds 1 to each position's input.
    card()->setBehaviour(0, 4, [ins, outs](const emu::CoreStart&, emu::CoreMemory& memory) {
      for (size_t k = 0; k < ins.size(); ++k) {
        uint8_t bytes[8];
        memory.read(ins[k], bytes, 8);
        for (uint8_t& b : bytes) ++b;
        memory.write(outs[k], bytes, 8);
      }
      return emu::CoreRun{};
    });
    NPUTask task;
    task.core_mode = mode;
    task.rmem_values = {77};
    task.input_buffers.emplace_back();
    task.output_buffers.emplace_back();
    for (size_t k = 0; k < ins.size(); ++k) {
      task.input_buffers[0].push_back(dma(48, static_cast<int8_t>(10 * (k + 1))));
      task.output_buffers[0].push_back(dma(8));
    }
    std::future<bool> done = task.done.get_future();
    const auto [locked, first, second] = lock(c.lockCores, mode);
    EXPECT_EQ(locked, c.watchdog.front());
    card()->clearRequests();
    EXPECT_EQ(watchdog.runTask(task, -1, first, second), StatusCode::OK);
    EXPECT_TRUE(done.get());
    for (size_t k = 0; k < ins.size(); ++k) {
      const Buffer output = task.output_buffers[0][k];
      EXPECT_EQ(std::vector<int8_t>(output.data, output.data + 8), std::vector<int8_t>(8, 10 * (k + 1) + 1)) << k;
    }
    ASSERT_EQ(starts().size(), 1u);
    EXPECT_EQ(starts()[0].masks[0], c.startMasks[0]);
    EXPECT_EQ(starts()[0].masks[1], c.startMasks[1]);
    for (const CoreId& core : model->mTargetCores) {
      const int cluster = core.cluster == Cluster::Cluster0 ? 0 : 1;
      if (core.core == Core::GlobalCore) {
        EXPECT_EQ(card()->lockOwner(cluster, 4), 0u);
        continue;
      }
      EXPECT_EQ(card()->lockOwner(cluster, static_cast<int>(core.core) - 1), 0u);
      const uint64_t rmem = Platform().getCluster(core.cluster).getCore(core.core).getMemoryAddress(MemoryType::RMEM);
      uint32_t value = 0;
      ASSERT_TRUE(card()->readMemory(rmem + 4 * 12, &value, 4));
      EXPECT_EQ(value, 77u);
    }
    card()->setBehaviour(0, 4, nullptr);
  }
}

}  // namespace
}  // namespace ketrovan
