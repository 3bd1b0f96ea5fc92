// The scheduler: watchdogs and workers per core mode, and tasks of many
// submitters run, failed and disposed of on the emulated card.
#include "vyruntime/engine/npu_task_scheduler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "os/os_clock.h"
#include "support/env_guard.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "vyruntime/card/core_locks.h"
#include "vyruntime/engine/activation_manager.h"
#include "vyruntime/engine/task_queue.h"

namespace ketrovan {
namespace {

using testing::EngineTest;
using testing::placedSingleBundle;
using testing::taskOf;
using testing::kEngineCore0;
using testing::kEngineCore1;

CoreId core(Cluster cluster, Core c) { return {cluster, c}; }

TEST(SchedulerShapeTest, WatchdogsAndWorkersFollowTheCoreMode) {
  const CoreId g0 = core(Cluster::Cluster0, Core::GlobalCore), g1 = core(Cluster::Cluster1, Core::GlobalCore);
  std::vector<CoreId> both;
  for (Cluster cluster : {Cluster::Cluster0, Cluster::Cluster1}) {
    for (Core c : {Core::Core0, Core::Core1, Core::Core2, Core::Core3}) both.push_back(core(cluster, c));
    both.push_back(core(cluster, Core::GlobalCore));
  }
  const std::vector<CoreId> three = {kEngineCore0, kEngineCore1, core(Cluster::Cluster0, Core::Core2)};
  EXPECT_EQ(watchdogCores(CoreMode::Single, three), (std::vector<std::vector<CoreId>>{{three[0]}, {three[1]}, {three[2]}}));
  EXPECT_EQ(watchdogCores(CoreMode::Multi, both), (std::vector<std::vector<CoreId>>{{g0}, {g1}}));
  EXPECT_EQ(watchdogCores(CoreMode::Global4, both), (std::vector<std::vector<CoreId>>{{g0}, {g1}}));
  EXPECT_EQ(watchdogCores(CoreMode::Global8, {g1, kEngineCore0, g0}), (std::vector<std::vector<CoreId>>{{g0, g1}}));
  EXPECT_TRUE(watchdogCores(CoreMode::Auto, three).empty());

  struct Case {
    CoreMode mode;
    size_t targets;
    int32_t slots;
    bool relocatable, batched;
    size_t workers;
  };
  for (const Case& c : {Case{CoreMode::Single, 3, 1, false, false, 3}, Case{CoreMode::Single, 3, 2, false, false, 6},
                        Case{CoreMode::Multi, 10, 1, false, false, 2}, Case{CoreMode::Multi, 5, 2, false, false, 2},
                        Case{CoreMode::Global4, 10, 3, false, false, 6}, Case{CoreMode::Global8, 10, 2, false, false, 2},
                        Case{CoreMode::Auto, 3, 2, false, false, 0}, Case{CoreMode::Single, 3, 2, true, false, 2},
                        Case{CoreMode::Single, 3, 2, true, true, 3}}) {
    EXPECT_EQ(workerCount(c.mode, c.targets, c.slots, c.relocatable, c.batched), c.workers)
        << static_cast<int>(c.mode) << " " << c.targets << " " << c.slots;
  }
}

// The model's queue and scheduler, disposed in the order the accelerator uses.
// These tests run on the real clock (the stepped clock serves one waiting
// thread at a time); a hanging core times out after the 1 s floor.
class SchedulerConcurrencyTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    os::useSteppedClock(false);
  }
  void TearDown() override {
    dispose();
    EngineTest::TearDown();
  }
  // Both cores add 1 to the input's first 8 bytes, after busyMs, or with a
  // flag address once that flag is clear (setFlag).
  void start(uint32_t busyMs = 1, const emu::CardProgram* core1 = nullptr, uint64_t flag = 0) {
    ASSERT_NO_FATAL_FAILURE(create(placedSingleBundle()));
    model->mConfig.finish_latencies = {1'000'000};
    for (const CoreId& c : {kEngineCore0, kEngineCore1}) {
      const auto [in, out] = addresses(c);
      const emu::CardProgram first =
          flag != 0 ? emu::CardProgram().holdWhile({flag}) : emu::CardProgram().sleep(busyMs);
      if (c == kEngineCore1 && core1 != nullptr) program(c, *core1);
      else program(c, emu::CardProgram(first).add({in}, {out}, 8, 1));
    }
    ASSERT_NO_FATAL_FAILURE(startScheduler());
  }
  // The model's queue (counting the tasks sent towards a core with locks)
  // and a scheduler serving it.
  void startScheduler(CoreLocks* locks = nullptr) {
    queue = TaskQueue::create(locks);
    model->mTaskQueue = queue.get();
    StatusCode status = StatusCode::InternalError;
    scheduler = std::make_unique<NPUTaskScheduler>(*model, *accelerator, status);
    ASSERT_EQ(status, StatusCode::OK);
  }
  // Creates placedSingleBundle, whose start register takes the activation
  // slot's offset, with this many slots.
  void createWithSlots(int32_t slots) {
    auto file = placedSingleBundle();
    testing::zrbfile::RmemId start;
    start.type = 14;
    file.bundles[0].rmemIds = {start};
    ASSERT_NO_FATAL_FAILURE(create(file));
    ASSERT_EQ(model->mActivationManager.initialize(model->mZRB, false, slots), StatusCode::OK);
  }
  // createWithSlots(2) on Core0, its slots 0x10000 apart, adding 1 to 8
  // bytes at the slot's copy, and its scheduler started.
  void startTwoSlotsOnCore0() {
    taskCores = {kEngineCore0};
    ASSERT_NO_FATAL_FAILURE(createWithSlots(2));
    model->mActivationManager.offsets = {{0, 0x10000}};
    const auto [in, out] = addresses(kEngineCore0);
    program(kEngineCore0,
            emu::CardProgram().add({in, emu::AddressBase::Activation}, {out, emu::AddressBase::Activation}, 8, 1));
    ASSERT_NO_FATAL_FAILURE(startScheduler());
  }
  // createWithSlots(2) flagged relocatable and passing data, its slots
  // 0x10000 apart, on Core0 and Core1, each adding 1 to 8 bytes at the slot's
  // copy: lane 0 on Core0 at slot 0, lane 1 on Core1 at slot 1. Its queue
  // counts the tasks sent towards a core.
  void startLanesOnBothCores() {
    ASSERT_NO_FATAL_FAILURE(createWithSlots(2));
    model->mActivationManager.offsets = {{0, 0x10000}};
    model->mRelocatable = true;
    model->mPassesData = true;
    model->mConfig.finish_latencies = {1'000'000};
    for (const CoreId& c : {kEngineCore0, kEngineCore1}) {
      const auto [in, out] = addresses(c);
      program(c, emu::CardProgram().add({in, emu::AddressBase::Activation}, {out, emu::AddressBase::Activation}, 8, 1));
    }
    ASSERT_NO_FATAL_FAILURE(startScheduler(&accelerator->coreLocks()));
    ASSERT_EQ(model->mLanes.size(), 2u);
    ASSERT_EQ(scheduler->workerThreads(), 2u);
  }
  void dispose() {
    if (!scheduler) return;
    queue->drain();
    scheduler->mDispatcher.join();
    scheduler.reset();
  }
  struct Submitted {
    std::future<bool> done;
    Buffer output;
    int8_t value;
    bool accepted;
  };
  // Submits a task whose input holds value, on the request's lane when it
  // holds one; accepted is false when the queue was closed.
  Submitted submit(int8_t value, uint64_t request = 0, int32_t lastBundle = 0, int32_t lane = -1) {
    Buffer input, output;
    {
      std::lock_guard<std::mutex> lock(buffersMutex);
      input = dma(48, value);
      output = dma(8);
    }
    NPUTask task = taskOf(input, output);
    task.cores = taskCores;
    task.request_id = request;
    task.last_npu_op_idx = lastBundle;
    task.held_slot = lane;
    task.core_mode = CoreMode::Single;
    Submitted s{task.done.get_future(), output, value, false};
    s.accepted = queue->push(task);
    return s;
  }
  // True when the task succeeded with the expected output; every future must be set.
  static bool succeeded(Submitted& s) {
    if (!s.accepted) return false;
    if (s.done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "task " << static_cast<int>(s.value) << " not finished";
      return false;
    }
    if (!s.done.get()) return false;
    EXPECT_EQ(std::vector<int8_t>(s.output.data, s.output.data + 8), std::vector<int8_t>(8, s.value + 1));
    return true;
  }

  // Runs a group of `tasks` tasks (register values 0, 1, ...) on one input
  // holding value and one output: every task succeeds and the group reads the
  // output once, value + 1.
  void runGroup(int32_t tasks, int8_t value) {
    const Buffer input = dma(48, value), output = dma(8);
    TaskGroup group;
    group.task_count = tasks;
    std::vector<std::future<bool>> done;
    for (int32_t t = 0; t < tasks; ++t) {
      NPUTask task = taskOf(input, output);
      task.cores = taskCores;
      task.core_mode = CoreMode::Single;
      task.rmem_values = {t};
      task.task_group = &group;
      done.push_back(task.done.get_future());
      ASSERT_TRUE(queue->push(task));
    }
    for (std::future<bool>& d : done) {
      ASSERT_EQ(d.wait_for(std::chrono::seconds(30)), std::future_status::ready);
      EXPECT_TRUE(d.get());
    }
    EXPECT_EQ(std::vector<int8_t>(output.data, output.data + 8), std::vector<int8_t>(8, value + 1));
    EXPECT_TRUE(group.outputs_retrieved);
  }

  std::vector<CoreId> taskCores = {kEngineCore0, kEngineCore1};
  std::mutex buffersMutex;
  std::unique_ptr<TaskQueue> queue;
  std::unique_ptr<NPUTaskScheduler> scheduler;
};

TEST_F(SchedulerConcurrencyTest, ManySubmittersRunOnBothCores) {
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(scheduler->watchdogCount(), 2u);
  EXPECT_EQ(scheduler->workerThreads(), 2u);
  constexpr int kSubmitters = 4, kTasks = 25;
  std::vector<std::vector<Submitted>> results(kSubmitters);
  std::vector<std::thread> submitters;
  for (int s = 0; s < kSubmitters; ++s)
    submitters.emplace_back([&, s] {
      for (int i = 0; i < kTasks; ++i) results[s].push_back(submit(static_cast<int8_t>(s * kTasks + i)));
    });
  for (std::thread& t : submitters) t.join();
  for (auto& list : results)
    for (Submitted& s : list) EXPECT_TRUE(succeeded(s));
  dispose();
  expectUnlocked(kEngineCore0);
  expectUnlocked(kEngineCore1);
}

// The tasks of a group share its buffers: the first writes the inputs, each runs
// with its own register values, the last to finish reads the outputs. Pushed
// together, they would start on both cores at once; they all run on the core
// that got the inputs, so each group reads its own value + 1, never zeros or
// the previous group's result left on the other core.
TEST_F(SchedulerConcurrencyTest, AGroupsTasksRunOnTheCoreOfItsInputs) {
  ASSERT_NO_FATAL_FAILURE(start(2));
  for (const int32_t tasks : {2, 3, 4}) {
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(std::to_string(tasks) + " tasks, round " + std::to_string(round));
      const auto value = static_cast<int8_t>(tasks * 10 + round);
      runGroup(tasks, value);
    }
  }
  dispose();
  expectUnlocked(kEngineCore0);
  expectUnlocked(kEngineCore1);
}

// A group's tasks on a model with two watchdog slots (activation registers):
// the first writes the inputs at its slot's offset, so the others run and the
// last reads the outputs at that offset too. The dump delay keeps the first
// task on its slot after it unlocked the core, while the second starts; the
// cores' run time lets the first finish before the second reads the outputs.
TEST_F(SchedulerConcurrencyTest, AGroupsTasksShareOneActivationSlot) {
  testing::TempDir dumps;
  testing::EnvGuard dump("VYRUNTIME_DEV_DUMP_DDR_BIN", "X:30;" + dumps.path().string() + "/");
  ASSERT_NO_FATAL_FAILURE(createWithSlots(2));
  ActivationManager& activations = model->mActivationManager;
  ASSERT_EQ(activations.count, 2);
  // Slot 1 lies 64 KiB above slot 0.
  activations.offsets = {{0, 0x10000}};
  for (const CoreId& c : {kEngineCore0, kEngineCore1}) {
    const auto [in, out] = addresses(c);
    program(c, emu::CardProgram().sleep(150).add({in, emu::AddressBase::Activation},
                                                 {out, emu::AddressBase::Activation}, 8, 1));
  }
  ASSERT_NO_FATAL_FAILURE(startScheduler());
  // The dumps find no card-memory range of this model: they log and only wait.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    runGroup(2, static_cast<int8_t>(20 + round));
  }
  dispose();
  expectUnlocked(kEngineCore0);
  expectUnlocked(kEngineCore1);
}

// With a single watchdog slot a group keeps no slot between its tasks: a task
// of another request that locks the core between them runs on the one slot
// instead of waiting for it while holding the core the group's next task needs.
// (Requests queue no task between a group's tasks: the model's submission gate
// keeps them apart. Here the queue takes them directly, so only the other
// request's result is checked, and that every task ends.)
TEST_F(SchedulerConcurrencyTest, ARequestBetweenAGroupsTasksRunsOnTheSingleSlot) {
  taskCores = {kEngineCore0};
  ASSERT_NO_FATAL_FAILURE(start(20));
  const Buffer input = dma(48, 40), output = dma(8);
  TaskGroup group;
  group.task_count = 2;
  const auto groupTask = [&](int32_t t) {
    NPUTask task = taskOf(input, output);
    task.cores = taskCores;
    task.core_mode = CoreMode::Single;
    task.rmem_values = {t};
    task.task_group = &group;
    task.request_id = 1;
    return task;
  };
  NPUTask first = groupTask(0), second = groupTask(1);
  std::future<bool> firstDone = first.done.get_future(), secondDone = second.done.get_future();
  ASSERT_TRUE(queue->push(first));
  Submitted other = submit(50, 2);
  ASSERT_TRUE(queue->push(second));
  EXPECT_TRUE(succeeded(other));
  for (std::future<bool>* done : {&firstDone, &secondDone}) {
    ASSERT_EQ(done->wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(done->get());
  }
  dispose();
  expectUnlocked(kEngineCore0);
}

// A task of a group whose core is not granted within the limit fails alone,
// the queue left open; the slot the group's first task took on the watchdog
// comes back with it. Twice, so that with the slots kept both would be gone:
// the next task, holding Core0, would wait for one for ever. On the stepped
// clock, where the limit passes at once. A task that does not end leaves the
// scheduler, its queue and model as they are, not joined.
TEST_F(SchedulerConcurrencyTest, AGroupTaskNotGrantedItsCoreGivesBackTheGroupsSlot) {
  os::useSteppedClock(true);
  ASSERT_NO_FATAL_FAILURE(startTwoSlotsOnCore0());
  const auto leftAsItIs = [this](const std::string& what) {
    ADD_FAILURE() << what;
    (void)scheduler.release();
    (void)queue.release();
    (void)model.release();
  };
  testing::LogCapture log;
  std::vector<std::unique_ptr<TaskGroup>> groups;  // kept while a task may use them
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const Buffer input = dma(48, 10), output = dma(8);
    TaskGroup& group = *groups.emplace_back(std::make_unique<TaskGroup>());
    group.task_count = 2;
    const auto push = [&](int32_t t) {
      NPUTask task = taskOf(input, output);
      task.cores = taskCores;
      task.core_mode = CoreMode::Single;
      task.rmem_values = {t};
      task.task_group = &group;
      std::future<bool> done = task.done.get_future();
      EXPECT_TRUE(queue->push(task));
      return done;
    };
    std::future<bool> first = push(0);
    if (first.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
      return leftAsItIs("the group's first task did not end");
    EXPECT_TRUE(first.get());
    card()->setFaults({.blockLock = true});
    std::future<bool> second = push(1);
    const bool ended = second.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    card()->setFaults({});
    if (!ended) return leftAsItIs("the wait for Core0 did not end at its limit");
    EXPECT_FALSE(second.get());
  }
  EXPECT_TRUE(log.contains("No core lock granted for bundle 0 (request 0) within 30000 ms"));
  EXPECT_TRUE(queue->isOpen());
  Submitted next = submit(50);
  if (next.done.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
    return leftAsItIs("a task holding Core0 waits for a slot");
  EXPECT_TRUE(succeeded(next));
  dispose();
  expectUnlocked(kEngineCore0);
  groups.clear();
}

// The same group's second task thrown out of its worker (its core lock
// throws): it ends as every failed task does, done with the group's slot,
// which goes back to the watchdog.
TEST_F(SchedulerConcurrencyTest, AGroupTaskThrownOutOfItsWorkerGivesBackTheGroupsSlot) {
  ASSERT_NO_FATAL_FAILURE(startTwoSlotsOnCore0());
  testing::LogCapture log;
  const Buffer input = dma(48, 10), output = dma(8);
  auto group = std::make_unique<TaskGroup>();
  group->task_count = 2;
  const auto push = [&](int32_t t) {
    NPUTask task = taskOf(input, output);
    task.cores = taskCores;
    task.core_mode = CoreMode::Single;
    task.rmem_values = {t};
    task.task_group = group.get();
    std::future<bool> done = task.done.get_future();
    EXPECT_TRUE(queue->push(task));
    return done;
  };
  std::future<bool> first = push(0);
  ASSERT_EQ(first.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(first.get());
  card()->setFaults({.lockThrows = true});
  std::future<bool> second = push(1);
  ASSERT_EQ(second.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  card()->setFaults({});
  EXPECT_FALSE(second.get());
  EXPECT_TRUE(log.contains("NPU task failed on its worker: std::bad_alloc"));
  {
    std::lock_guard<std::mutex> lock(group->mutex);
    EXPECT_EQ(group->slot_done, 2) << "both tasks done with the group's slot";
  }
  dispose();
  expectUnlocked(kEngineCore0);
}

TEST_F(SchedulerConcurrencyTest, AFailedTaskClosesTheQueueAndEveryPromiseIsSet) {
  struct Case {
    const char* name;
    emu::CardProgram core1;
    emu::CardFaults faults;
    int tasks;
  };
  emu::CardFaults refuseLock, refuseUnlock, lockThrows;
  refuseLock.refuseLock = true;
  refuseUnlock.refuseUnlock = true;
  // An exception out of the core lock escapes the run on the worker: the
  // submitter still gets false, not a broken promise.
  lockThrows.lockThrows = true;
  const Case cases[] = {{"failing core", emu::CardProgram().sleep(2).fail(), {}, 30},
                        {"hanging core", emu::CardProgram().hang(), {}, 6},
                        {"refused lock", emu::CardProgram().sleep(1), refuseLock, 10},
                        {"refused unlock", emu::CardProgram().sleep(1), refuseUnlock, 1},
                        {"throwing lock", emu::CardProgram().sleep(1), lockThrows, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(start(2, &c.core1));
    card()->setFaults(c.faults);
    testing::LogCapture log;
    ::testing::internal::CaptureStdout();
    std::vector<Submitted> submitted;
    for (int i = 0; i < c.tasks; ++i) {
      // Every third task asks for Core1 alone; the refused unlock leaves the
      // task's core locked, so that task gets Core0 alone.
      taskCores = c.faults.refuseUnlock ? std::vector<CoreId>{kEngineCore0}
                  : i % 3 == 2          ? std::vector<CoreId>{kEngineCore1}
                                        : std::vector<CoreId>{kEngineCore0, kEngineCore1};
      submitted.push_back(submit(static_cast<int8_t>(i)));
    }
    int failed = 0;
    for (Submitted& s : submitted)
      if (!succeeded(s)) ++failed;
    ::testing::internal::GetCapturedStdout();
    EXPECT_GE(failed, 1);
    // The failed task's promise is set before its worker closes the queue.
    EXPECT_TRUE(testing::waitUntil([&] { return !queue->isOpen(); }));
    // The queue stays closed: later submissions are refused.
    EXPECT_FALSE(submit(1).accepted);
    card()->setFaults(emu::CardFaults{});
    if (c.faults.lockThrows) {
      EXPECT_TRUE(log.contains("NPU task failed on its worker: std::bad_alloc"));
    }
    // No promise is set twice.
    EXPECT_FALSE(log.contains("not fulfilled"));
    if (c.faults.refuseUnlock) {
      EXPECT_TRUE(log.contains("A fatal error occurred while executing the NPU task. Please dispose of the model and relaunch it"));
      EXPECT_EQ(accelerator->device().unlockCore(kEngineCore0, CoreMode::Single), StatusCode::OK);
    }
    dispose();
    expectUnlocked(kEngineCore0);
    expectUnlocked(kEngineCore1);
    model.reset();
  }
}

// Dispose while the workers run their first tasks, held on the cores (or hung
// on Core1) until dispose has failed every task no worker runs: every promise
// is set, and those tasks failed.
TEST_F(SchedulerConcurrencyTest, DisposeDuringRunningWorkSetsEveryPromise) {
  const emu::CardProgram hang = emu::CardProgram().hang();
  constexpr uint64_t kFlag = 0x800f00000;
  for (const emu::CardProgram* core1 : {static_cast<const emu::CardProgram*>(nullptr), &hang}) {
    setFlag(kFlag, 1);
    ASSERT_NO_FATAL_FAILURE(start(0, core1, kFlag));
    testing::LogCapture log;
    std::vector<Submitted> submitted;
    for (int i = 0; i < 40; ++i) submitted.push_back(submit(static_cast<int8_t>(i)));
    ASSERT_TRUE(waitForHold(0, 0));
    const size_t workers = scheduler->workerThreads();
    std::thread letGo([&] {
      EXPECT_TRUE(testing::waitUntil([&] {
        const auto pending = std::count_if(submitted.begin(), submitted.end(), [](const Submitted& s) {
          return s.accepted && s.done.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
        });
        return static_cast<size_t>(pending) <= workers;
      }));
      setFlag(kFlag, 0);
    });
    dispose();
    letGo.join();
    int succeededCount = 0;
    for (Submitted& s : submitted) {
      // After the hanging core's time-out the queue refuses further tasks.
      if (!s.accepted) continue;
      ASSERT_EQ(s.done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
      if (s.done.get()) {
        ++succeededCount;
        EXPECT_EQ(std::vector<int8_t>(s.output.data, s.output.data + 8), std::vector<int8_t>(8, s.value + 1));
      }
    }
    EXPECT_LT(succeededCount, 40);
    expectUnlocked(kEngineCore0);
    expectUnlocked(kEngineCore1);
    model.reset();
  }
}

// A task sent on its request's lane towards Core0 counts there until it asks
// for Core0's lock or ends. One drained at dispose from the worker queue (both
// workers wait for Core0, which a task of ours holds), or failed before its
// lock (its pre-upload's offset lookup throws), counts no longer: a later lone
// request, both cores free, takes the lowest lane, Core0's, and runs there.
class TaskCountConcurrencyTest : public SchedulerConcurrencyTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TaskCountConcurrencyTest, ATaskEndedBeforeItsLockNoLongerCountsTowardsItsCore) {
  const bool drained = GetParam();
  ASSERT_NO_FATAL_FAILURE(startLanesOnBothCores());
  CoreLocks& locks = accelerator->coreLocks();
  taskCores = {kEngineCore0};
  testing::LogCapture log;
  if (drained) {
    CoreId locked;
    uint64_t first = 0, second = 0;
    ASSERT_EQ(locks.lock({kEngineCore0}, CoreMode::Single, locked, first, second,
                         [](const CoreLocks::WaitState&) { return true; }),
              StatusCode::OK);
    Submitted waiting[2] = {submit(10, 1, 0, 0), submit(11, 1, 0, 0)};
    Submitted queued = submit(12, 1, 0, 0);
    ASSERT_TRUE(waitForLockWaiters(2));
    EXPECT_EQ(locks.users({kEngineCore0}, CoreMode::Single), 4u) << "held, two waiting, one on its way";
    // Core0 let go once dispose has drained the queued task, so that the
    // workers end.
    std::future<void> letGo = std::async(std::launch::async, [&] {
      queued.done.wait_for(testing::kBound);
      EXPECT_EQ(locks.unlock(kEngineCore0, CoreMode::Single), StatusCode::OK);
    });
    dispose();
    letGo.get();
    EXPECT_FALSE(queued.done.get());
    for (Submitted& s : waiting) EXPECT_EQ(s.done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  } else {
    model->mActivationManager.offsets = {{}};
    Submitted failing = submit(10, 1, 0, 0);
    ASSERT_EQ(failing.done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(failing.done.get());
    dispose();
    EXPECT_TRUE(log.contains("Failed to preupload inputs for relocatable model"));
    model->mActivationManager.offsets = {{0, 0x10000}};
  }
  EXPECT_EQ(locks.users({kEngineCore0}, CoreMode::Single), 0u);
  ASSERT_NO_FATAL_FAILURE(startScheduler(&locks));
  {
    RequestClaim lone(&model->mLanes, 9);
    ASSERT_EQ(lone.take(1), StatusCode::OK);
    EXPECT_EQ(lone.lanes(), std::vector<int32_t>{0}) << "a lone request steered off Core0";
    card()->clearRequests();
    Submitted ran = submit(30, 9, 0, lone.lanes().front());
    EXPECT_TRUE(succeeded(ran));
    const std::vector<CoreCommandRecord> started = starts();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].masks[0], 0x1) << "the lone request's task on Core0";
  }
  dispose();
  expectUnlocked(kEngineCore0);
}

INSTANTIATE_TEST_SUITE_P(Scheduler, TaskCountConcurrencyTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "DrainedAtDispose" : "FailedBeforeItsLock";
                         });

// A relocatable model whose requests keep one slot: each slot is a lane. A
// request's tasks run on the lane it holds, which the scheduler never gives
// back; a request finding every lane taken waits until one ends.
TEST_F(SchedulerConcurrencyTest, RequestsKeepOneSlotUntilTheyEnd) {
  ASSERT_NO_FATAL_FAILURE(createWithSlots(2));
  ActivationManager& activations = model->mActivationManager;
  ASSERT_EQ(activations.count, 2);
  // Slot 1 lies 64 KiB above slot 0.
  activations.offsets = {{0, 0x10000}};
  model->mRelocatable = true;
  activations.slotPerRequest = true;
  // Inputs are written before the lock to the addresses of the task's first
  // cluster in designation order: the tasks run on Core0.
  taskCores = {kEngineCore0};
  const auto [in, out] = addresses(kEngineCore0);
  program(kEngineCore0, emu::CardProgram().sleep(1).add({in, emu::AddressBase::Activation},
                                                  {out, emu::AddressBase::Activation}, 8, 1));
  ASSERT_NO_FATAL_FAILURE(startScheduler());
  ASSERT_EQ(model->mLanes.size(), 2u);

  auto a = std::make_unique<RequestClaim>(&model->mLanes, 1);
  RequestClaim b(&model->mLanes, 2);
  ASSERT_EQ(a->take(1), StatusCode::OK);
  ASSERT_EQ(b.take(1), StatusCode::OK);
  ASSERT_NE(a->lanes(), b.lanes());
  Submitted a1 = submit(10, 1, 1, a->lanes().front()), b1 = submit(20, 2, 1, b.lanes().front());
  EXPECT_TRUE(succeeded(a1));
  EXPECT_TRUE(succeeded(b1));
  // Request 3 waits for a lane; request 1 runs its last bundle and ends,
  // while request 2 keeps its lane.
  RequestClaim c(&model->mLanes, 3);
  std::future<StatusCode> cTaken = std::async(std::launch::async, [&c] { return c.take(1); });
  // A take still waiting when the test leaves is ended, so that it fails
  // instead of waiting for ever.
  struct EndTheWait {
    LaneSet& lanes;
    std::future<StatusCode>& taken;
    ~EndTheWait() {
      if (taken.valid() && taken.wait_for(std::chrono::seconds(0)) != std::future_status::ready) lanes.stop();
    }
  } endTheWait{model->mLanes, cTaken};
  ASSERT_TRUE(testing::waitUntil([&] { return model->mLanes.waiting() == 1; })) << "request 3 took a lane of the two held";
  Submitted a2 = submit(11, 1, 0, a->lanes().front());
  EXPECT_TRUE(succeeded(a2));
  EXPECT_EQ(model->mLanes.waiting(), 1u) << "request 3 took a lane of the two held";
  const std::vector<int32_t> aLanes = a->lanes();
  a.reset();
  ASSERT_EQ(cTaken.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "a lane given back while the other is held leaves the waiting request waiting";
  ASSERT_EQ(cTaken.get(), StatusCode::OK);
  EXPECT_EQ(c.lanes(), aLanes);
  Submitted c1 = submit(30, 3, 0, c.lanes().front()), b2 = submit(21, 2, 0, b.lanes().front());
  EXPECT_TRUE(succeeded(c1));
  EXPECT_TRUE(succeeded(b2));
}

// A model whose activation table lacks the bundle's slot: the offset lookup
// throws std::out_of_range on the worker, in the watchdog's input transfer or
// in the scheduler's pre-upload of a relocatable model; or the core lock
// throws, out of the task's run to its worker. The process carries on: the
// task fails, the queue closes, the core and the slot come back.
TEST_F(SchedulerConcurrencyTest, AnExceptionOnAWorkerFailsItsTaskAndClosesTheQueue) {
  struct Case {
    const char* name;
    bool relocatable;
    bool lockThrows;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"watchdog", false, false,
       {"NPU task of bundle 0 failed: ",
        "A fatal error occurred while executing the NPU task. Please dispose of the model and relaunch it"}},
      {"pre-upload", true, false, {"Pre-upload failed: ", "Failed to preupload inputs for relocatable model"}},
      {"core lock", true, true, {"NPU task failed on its worker: std::bad_alloc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(createWithSlots(1));
    ActivationManager& activations = model->mActivationManager;
    if (!c.lockThrows) activations.offsets = {{}};
    emu::CardFaults faults;
    faults.lockThrows = c.lockThrows;
    card()->setFaults(faults);
    model->mRelocatable = c.relocatable;
    model->mConfig.finish_latencies = {1'000'000};
    taskCores = {kEngineCore0};
    const auto [in, out] = addresses(kEngineCore0);
    program(kEngineCore0, emu::CardProgram().add({in}, {out}, 8, 1));
    ASSERT_NO_FATAL_FAILURE(startScheduler());

    testing::LogCapture log;
    ::testing::internal::CaptureStdout();
    Submitted submitted = submit(1);
    ASSERT_TRUE(submitted.accepted);
    ASSERT_EQ(submitted.done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(submitted.done.get());
    EXPECT_TRUE(testing::waitUntil([&] { return !queue->isOpen(); }));
    ::testing::internal::GetCapturedStdout();
    card()->setFaults(emu::CardFaults{});
    EXPECT_FALSE(queue->isOpen());
    if (c.relocatable) {
      // The failed task's slot is free again.
      auto slot = std::async(std::launch::async, [&activations] { return activations.acquire(); });
      if (slot.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        activations.stop();
        ADD_FAILURE() << "the slot was not given back";
      } else {
        EXPECT_EQ(slot.get(), 0);
        activations.release(0);
      }
    }
    dispose();
    // The worker's lines are all out once it has been joined.
    for (const std::string& line : c.lines) EXPECT_TRUE(log.contains(line)) << line;
    expectUnlocked(kEngineCore0);
    model.reset();
  }
}

}  // namespace
}  // namespace ketrovan
