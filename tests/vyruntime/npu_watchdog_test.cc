/*
 * Checks how a watchdog runs a task on an emulated card and how long it lets a run take. The
 * fixture-based tests create a model from a bundle description, build a watchdog for one core,
 * lock that core, and pass the lock's two values to runTask. They then compare the returned status
 * with the outcome in the task's future, and with the output bytes or the log. The lock must be
 * taken before runTask, and the core is expected to be unlocked by the end.
 */
#include "vyruntime/npu_watchdog.h"

#include <cstring>
#include <future>

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "os/os_clock.h"
#include "support/env_guard.h"
#include "support/log_capture.h"

namespace ketrovan {
namespace {

using testing::LogCapture;

using testing::EngineTest;
using testing::placedSingleBundle;
using testing::taskOf;
const CoreId kCore0 = testing::kEngineCore0;
const CoreId kCore1 = testing::kEngineCore1;

using WatchdogTest = EngineTest;

// Zero latency gives the 10 s default. 50 ms times ten is 500 ms, which the floor raises to 1 s,
// while 500 ms gives a plain 5 s. UINT64_MAX / 10 + 1 is the smallest latency whose product no
// longer fits, so it must saturate instead of wrapping to a tiny timeout.
TEST(RunTimeoutTest, TenTimesTheLatencySaturatedWithFloorAndDefault) {
  for (const auto& [latency, timeout] :
       {std::pair<uint64_t, uint64_t>{0, 10'000'000'000ull}, {50'000'000, 1'000'000'000}, {500'000'000, 5'000'000'000ull},
        {UINT64_MAX / 10 + 1, UINT64_MAX}, {UINT64_MAX, UINT64_MAX}})
    EXPECT_EQ(runTimeoutNs(latency), timeout) << latency;
}

TEST_F(WatchdogTest, RunsTheTaskAndLoadsProgramsAgainOnlyWhenTheLockChanges) {
  ASSERT_NO_FATAL_FAILURE(create(placedSingleBundle()));
  const auto [in, out] = addresses(kCore0);
  program(kCore0, emu::CardProgram().add({in}, {out}, 8, 1));
  // Starts as an error so that the OK below proves the constructor wrote it.
  StatusCode status = StatusCode::InternalError;
  NPUWatchdog watchdog(*model, *accelerator, {kCore0}, status);
  ASSERT_EQ(status, StatusCode::OK);

  // Programs stay on the card between runs whose lock follows the previous one;
  // the test replaces the program on the card to see whether it was loaded again.
  const std::vector<uint8_t> addTwo = emu::CardProgram().add({in}, {out}, 8, 2).bytes();
  struct Case {
    bool chained;
    int8_t added;
  };
  uint64_t previous = 0;
  // With input bytes of 5, the outputs are 6, 7 and 6: a reload restores the program that adds 1,
  // and a skipped load leaves the one that adds 2. The first case must be unchained, since no
  // earlier lock exists to follow.
  for (const Case& c : {Case{false, 1}, Case{true, 2}, Case{false, 1}}) {
    SCOPED_TRACE(c.chained);
    ASSERT_TRUE(card()->writeMemory(testing::imemOf(kCore0), addTwo.data(), addTwo.size()));
    Buffer input = dma(48, 5), output = dma(8);
    NPUTask task = taskOf(input, output);
    // Taken before the run; a promise left unset by runTask would make get() block.
    std::future<bool> done = task.done.get_future();
    auto [first, second] = lock(kCore0);
    // Makes this lock appear to follow directly on the previous run's, the condition for leaving
    // the programs on the card.
    if (c.chained) first = previous;
    previous = second;
    EXPECT_EQ(watchdog.runTask(task, -1, first, second), StatusCode::OK);
    EXPECT_TRUE(done.get());
    EXPECT_EQ(std::vector<int8_t>(output.data, output.data + 8), std::vector<int8_t>(8, 5 + c.added));
  }
  // The core was unlocked after each task.
  expectUnlocked(kCore0);
}

TEST_F(WatchdogTest, CoresThatDoNotFinishTimeOutAndAreUnlocked) {
  ASSERT_NO_FATAL_FAILURE(create(placedSingleBundle()));
  // A waitedMs of 0 means the elapsed time is not checked. The first two cases differ only in the
  // sleep setting, which accounts for the extra 2903 ms.
  struct Case {
    emu::CardProgram program;
    std::optional<std::string> sleep;
    uint64_t waitedMs;
  };
  const Case cases[] = {{emu::CardProgram().hang(), std::nullopt, 10000},
                        {emu::CardProgram().hang(), "", 10000 + 2903},
                        {emu::CardProgram().fail(), std::nullopt, 0}};
  for (const Case& c : cases) {
    // Drops uploads recorded for the previous case before another program is put in place.
    model->mNPUBinBuffers[0].uploads.clear();
    program(kCore1, c.program);
    testing::EnvGuard sleep("VYRUNTIME_DEV_SLEEP_ON_TIMEOUT", c.sleep);
    StatusCode status = StatusCode::InternalError;
    NPUWatchdog watchdog(*model, *accelerator, {kCore1}, status);
    ASSERT_EQ(status, StatusCode::OK);
    // The output is prefilled with 9 so that any copy back from the card would show.
    Buffer input = dma(48), output = dma(8, 9);
    NPUTask task = taskOf(input, output);
    std::future<bool> done = task.done.get_future();
    const auto [first, second] = lock(kCore1);
    LogCapture log;
    const uint64_t before = os::steppedMs();
    EXPECT_EQ(watchdog.runTask(task, -1, first, second), StatusCode::Acc_NPUTimeout);
    if (c.waitedMs != 0) EXPECT_EQ(os::steppedMs() - before, c.waitedMs);
    EXPECT_FALSE(done.get());
    testing::expectError(log, "[10002] Timeout occurred");
    EXPECT_EQ(output.data[0], 9);  // nothing read
    expectUnlocked(kCore1);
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
  for (const Case& c : cases) {
    // Kind 6 with output type 3 traces as 603; the five cases get distinct numbers.
    SCOPED_TRACE(c.kind * 100 + static_cast<int>(c.outputType));
    auto file = placedSingleBundle(c.inputType, c.outputType);
    // The bundle's kind is carried in its index field.
    file.bundles[0].index = c.kind;
    ASSERT_NO_FATAL_FAILURE(create(file));
    const auto [in, out] = addresses(kCore0);
    // Each run adds 1 to the input slice on the card; sliced outputs take 2 bytes a run.
    program(kCore0, emu::CardProgram().add({in}, {out}, c.outputType == 3 ? 2 : 8, 1));
    StatusCode status = StatusCode::InternalError;
    NPUWatchdog watchdog(*model, *accelerator, {kCore0}, status);
    ASSERT_EQ(status, StatusCode::OK);
    Buffer input = dma(24), output = dma(c.outputType == 3 ? 6 : 8);
    // Three 8-byte slices of 10, 20 and 30. In the write-back case only the first is used: 10
    // becomes 11, 12, then 13 over the three runs.
    for (int k = 0; k < 3; ++k) std::memset(input.data + 8 * k, 10 * (k + 1), 8);
    NPUTask task = taskOf(input, output, 3);
    std::future<bool> done = task.done.get_future();
    const auto [first, second] = lock(kCore0);
    EXPECT_EQ(watchdog.runTask(task, -1, first, second), StatusCode::OK);
    EXPECT_TRUE(done.get());
    std::vector<int8_t> got(output.data, output.data + output.size);
    // Sliced outputs hold 3 x 2 = 6 bytes, so zeros pad them to the 8 compared.
    got.resize(8, 0);
    EXPECT_EQ(got, c.expected);
    expectUnlocked(kCore0);
  }
}

TEST_F(WatchdogTest, InvalidIOTypesAndRefusedUnlockFailTheTask) {
  // An empty line means no log text is checked.
  struct Case {
    uint32_t inputType, outputType;
    bool refuseUnlock;
    StatusCode status;
    std::string line;
  };
  // Type 3 is refused here as an input type, though the iteration test above accepts it for
  // outputs.
  const Case cases[] = {{3, 0, false, StatusCode::Model_BrokenZRB, "Invalid IOType 3"},
                        {0, 6, false, StatusCode::Model_BrokenZRB, "Invalid IOType 6"},
                        {0, 0, true, StatusCode::Driver_FailedToUnlockCore, ""}};
  for (const Case& c : cases) {
    auto file = placedSingleBundle(c.inputType, c.outputType);
    ASSERT_NO_FATAL_FAILURE(create(file));
    StatusCode status = StatusCode::InternalError;
    NPUWatchdog watchdog(*model, *accelerator, {kCore0}, status);
    ASSERT_EQ(status, StatusCode::OK);
    Buffer input = dma(48), output = dma(8);
    NPUTask task = taskOf(input, output);
    std::future<bool> done = task.done.get_future();
    const auto [first, second] = lock(kCore0);
    emu::CardFaults faults;
    faults.refuseUnlock = c.refuseUnlock;
    // Set only after the core is locked, so the fault meets the unlock at the end of the run.
    card()->setFaults(faults);
    LogCapture log;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(watchdog.runTask(task, -1, first, second), c.status);
    ::testing::internal::GetCapturedStdout();
    // Cleared before the unlock by hand below, which would otherwise be refused too.
    card()->setFaults(emu::CardFaults{});
    EXPECT_FALSE(done.get());
    if (!c.line.empty()) EXPECT_TRUE(log.contains(c.line));
    // Unlocked after the failure (the refused unlock left it locked).
    if (c.refuseUnlock) EXPECT_EQ(accelerator->device().unlockCore(kCore0, CoreMode::Single), StatusCode::OK);
    expectUnlocked(kCore0);
  }
}

}  // namespace
}  // namespace ketrovan
