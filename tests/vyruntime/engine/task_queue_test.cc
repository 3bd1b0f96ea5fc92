// Task records, the transfer rules of task groups, and the blocking task queues,
// also under several threads.
#include "vyruntime/engine/task_queue.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace ketrovan {
namespace {

using testing::LogCapture;

// Polls with a zero timeout, so it never blocks. A future whose promise was destroyed unfulfilled
// counts as ready too, and get() then throws instead of returning a value.
bool ready(std::future<bool>& future) {
  return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

NPUTask makeTask(uint64_t request) {
  NPUTask task;
  task.request_id = request;
  return task;
}

// The task is moved twice, by construction and by assignment. Each source must end up with empty
// lists and no promise, and the last target must hold the whole task.
TEST(NPUTaskTest, MovingLeavesNoPromiseAndNoLists) {
  TaskGroup group;
  NPUTask task = makeTask(7);
  task.input_buffers = {{Buffer{nullptr, 4}}};
  task.output_buffers = {{Buffer{}}, {Buffer{}}};
  task.rmem_values = {1, 2};
  task.cores = {CoreId{Cluster::Cluster0, Core::Core1}};
  task.rmem_args = {3};
  task.task_group = &group;
  // Taken before the moves: the future stays tied to the promise wherever that goes, so it shows
  // at the end whether the promise arrived in the last task.
  std::future<bool> done = task.done.get_future();

  NPUTask moved(std::move(task));
  NPUTask assigned;
  assigned = std::move(moved);
  for (NPUTask* from : {&task, &moved}) {
    EXPECT_TRUE(from->input_buffers.empty());
    EXPECT_TRUE(from->output_buffers.empty());
    EXPECT_TRUE(from->rmem_values.empty());
    EXPECT_TRUE(from->cores.empty());
    EXPECT_TRUE(from->rmem_args.empty());
    // A new capture in each pass, so that the count covers this one refused fulfil alone.
    LogCapture log;
    EXPECT_FALSE(fulfil(*from, true));
    EXPECT_EQ(log.lines().size(), 1u);
  }
  EXPECT_EQ(assigned.request_id, 7u);
  EXPECT_EQ(assigned.output_buffers.size(), 2u);
  EXPECT_EQ(assigned.task_group, &group);
  // Still pending means that neither the moves nor the two refused fulfils settled or dropped the
  // promise; a dropped one would be ready with an exception.
  EXPECT_FALSE(ready(done));
  EXPECT_TRUE(fulfil(assigned, true));
  EXPECT_TRUE(done.get());
}

TEST(NPUTaskTest, APromiseIsFulfilledOnce) {
  NPUTask task = makeTask(1);
  std::future<bool> done = task.done.get_future();
  EXPECT_TRUE(fulfil(task, false));
  LogCapture log;
  // The second call is refused with one error line, and the first value, false, is what the future
  // delivers.
  EXPECT_FALSE(fulfil(task, true));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0][0], 'E');
  EXPECT_FALSE(done.get());
}

// One iteration of a task as the engine does it: inputs, run, outputs.
struct GroupStep {
  // Both counters count attempts, failed ones included, and are atomic because several workers may
  // run one step at once.
  std::atomic<int> writes{0};
  std::atomic<int> reads{0};
  StatusCode writeStatus = StatusCode::OK;
  StatusCode readStatus = StatusCode::OK;

  // The order matters: outputs of a group are read only once all its tasks have been counted as
  // finished, so the run is counted before the retrieval is tried. A null group is allowed.
  void run(TaskGroup* group, int batchCount) {
    dispatchGroupInputs(group, batchCount, [this] {
      ++writes;
      return writeStatus;
    });
    finishGroupRun(group, batchCount);
    retrieveGroupOutputs(group, batchCount, [this] {
      ++reads;
      return readStatus;
    });
  }
};

TEST(TaskGroupTest, TransfersFollowTheGroupsFlags) {
  struct Case {
    const char* name;
    int tasks;
    int batchCount;
    int iterations;  // per task
    bool hostlessInputs;
    bool hostlessOutputs;
    int writes;
    int reads;
  };
  // With four tasks and a batch count of 1, the first step writes and the next three skip it; the
  // reads wait until the fourth has finished. With a batch count of 3 the one task transfers in
  // each of its three iterations, and the group's flags are ignored, as the last case shows.
  const Case cases[] = {
      {"one task", 1, 1, 1, false, false, 1, 1},
      {"four tasks share the transfers", 4, 1, 1, false, false, 1, 1},
      {"hostless inputs", 4, 1, 1, true, false, 0, 1},
      {"hostless outputs", 3, 1, 1, false, true, 1, 0},
      {"every iteration of a batched task", 1, 3, 3, false, false, 3, 3},
      {"batched task with hostless inputs", 1, 2, 2, true, false, 2, 2},
  };
  for (const Case& c : cases) {
    TaskGroup group;
    group.task_count = c.tasks;
    // Hostless transfers are expressed by setting the flags beforehand, as if the transfer had
    // already been done.
    group.inputs_dispatched = c.hostlessInputs;
    group.outputs_retrieved = c.hostlessOutputs;
    GroupStep step;
    for (int t = 0; t < c.tasks; ++t) {
      for (int i = 0; i < c.iterations; ++i) step.run(&group, c.batchCount);
    }
    EXPECT_EQ(step.writes, c.writes) << c.name;
    EXPECT_EQ(step.reads, c.reads) << c.name;
    // Batched runs are not counted towards the group, so the count stays 0 for them.
    EXPECT_EQ(group.finished_count, c.batchCount == 1 ? c.tasks : 0) << c.name;
  }
}

TEST(TaskGroupTest, OutputsWaitForEveryTaskAndFailedTransfersAreTriedAgain) {
  TaskGroup group;
  group.task_count = 2;
  GroupStep step;
  step.writeStatus = StatusCode::Driver_FailedToWriteMemoryBuffer;
  // This callback bypasses the step's counter, so the one write counted below is the successful
  // retry.
  EXPECT_EQ(dispatchGroupInputs(&group, 1, [&] { return step.writeStatus; }),
            StatusCode::Driver_FailedToWriteMemoryBuffer);
  EXPECT_FALSE(group.inputs_dispatched);
  step.writeStatus = StatusCode::OK;
  step.readStatus = StatusCode::Driver_FailedToReadMemoryBuffer;
  step.run(&group, 1);  // writes; one of two finished: no read yet
  EXPECT_EQ(step.writes, 1);
  EXPECT_EQ(step.reads, 0);
  step.run(&group, 1);  // both finished: reads, and fails
  EXPECT_EQ(step.reads, 1);
  EXPECT_FALSE(group.outputs_retrieved);
  step.readStatus = StatusCode::OK;
  // Only the retrieval is repeated. The finished count has already reached 2, and another full
  // step would count a third run.
  EXPECT_EQ(retrieveGroupOutputs(&group, 1, [&] { return ++step.reads, StatusCode::OK; }),
            StatusCode::OK);
  EXPECT_TRUE(group.outputs_retrieved);
  EXPECT_EQ(step.writes, 1);
}

TEST(TaskGroupTest, TasksWithoutGroupTransferEveryTime) {
  GroupStep step;
  for (int i = 0; i < 2; ++i) step.run(nullptr, 1);
  EXPECT_EQ(step.writes, 2);
  EXPECT_EQ(step.reads, 2);
}

// Each worker is one task of the group. Whichever comes first writes, and the read happens once
// after all four have finished; many short rounds give different interleavings a chance.
TEST(TaskGroupConcurrencyTest, TasksOnSeveralWorkersWriteAndReadOnce) {
  constexpr int kTasks = 4;
  for (int round = 0; round < 50; ++round) {
    TaskGroup group;
    group.task_count = kTasks;
    GroupStep step;
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < kTasks; ++t) {
      // Workers spin until all threads exist, so that they reach the group at nearly the same
      // time.
      workers.emplace_back([&] {
        while (!go) std::this_thread::yield();
        step.run(&group, 1);
      });
    }
    go = true;
    for (std::thread& worker : workers) worker.join();
    ASSERT_EQ(step.writes, 1) << round;
    ASSERT_EQ(step.reads, 1) << round;
  }
}

// The queues hold NPUTask or SlotTask; both behave the same.
uint64_t requestOf(const NPUTask& task) { return task.request_id; }
uint64_t requestOf(const SlotTask& item) { return item.task.request_id; }
// Gives the typed tests one way to reach the task, whether it is the item itself or wrapped in
// one.
NPUTask& taskOf(NPUTask& task) { return task; }
NPUTask& taskOf(SlotTask& item) { return item.task; }

template <typename Item>
Item makeItem(uint64_t request) {
  Item item;
  taskOf(item).request_id = request;
  return item;
}

template <typename Item>
class WorkQueueTest : public ::testing::Test {};
using ItemTypes = ::testing::Types<NPUTask, SlotTask>;
TYPED_TEST_SUITE(WorkQueueTest, ItemTypes);

TYPED_TEST(WorkQueueTest, ClosedQueueRefusesPushesButHandsOutWhatItHolds) {
  WorkQueue<TypeParam> queue;
  EXPECT_TRUE(queue.isOpen());
  for (uint64_t request : {1, 2, 3}) {
    TypeParam item = makeItem<TypeParam>(request);
    ASSERT_TRUE(queue.push(item));
  }
  queue.close();
  EXPECT_FALSE(queue.isOpen());
  TypeParam refused = makeItem<TypeParam>(9);
  std::future<bool> done = taskOf(refused).done.get_future();
  // push takes the item by reference and moves from it only when it accepts it.
  EXPECT_FALSE(queue.push(refused));
  // The refused task stays with its caller, promise and all.
  EXPECT_EQ(requestOf(refused), 9u);
  EXPECT_TRUE(fulfil(taskOf(refused), false));
  EXPECT_FALSE(done.get());

  TypeParam taken;
  for (uint64_t request : {1, 2, 3}) {
    ASSERT_TRUE(queue.take(taken));
    EXPECT_EQ(requestOf(taken), request);
  }
  // Closed and empty: take returns false instead of blocking.
  EXPECT_FALSE(queue.take(taken));
  queue.open();
  TypeParam again = makeItem<TypeParam>(4);
  EXPECT_TRUE(queue.push(again));
  EXPECT_EQ(queue.takeAll().size(), 1u);
}

// One item for three takers: one of them gets it and loops, and all three leave once take returns
// false. A taker that starts only after the close ends the same way.
TYPED_TEST(WorkQueueTest, CloseWakesEveryWaitingTaker) {
  WorkQueue<TypeParam> queue;
  std::atomic<int> ended{0};
  std::vector<std::thread> takers;
  for (int t = 0; t < 3; ++t) {
    takers.emplace_back([&] {
      TypeParam item;
      while (queue.take(item)) {
      }
      ++ended;
    });
  }
  TypeParam item = makeItem<TypeParam>(1);
  ASSERT_TRUE(queue.push(item));
  queue.close();
  for (std::thread& taker : takers) taker.join();
  EXPECT_EQ(ended, 3);
  EXPECT_TRUE(queue.takeAll().empty());
}

// Draining closes the queue, fulfils each remaining promise with false and returns how many there
// were, so a second drain returns 0.
TEST(TaskQueueTest, DrainClosesAndFailsWhatIsLeft) {
  auto queue = TaskQueue::create();
  std::vector<std::future<bool>> futures;
  for (uint64_t request = 1; request <= 3; ++request) {
    NPUTask task = makeTask(request);
    futures.push_back(task.done.get_future());
    ASSERT_TRUE(queue->push(task));
  }
  EXPECT_EQ(queue->drain(), 3u);
  EXPECT_FALSE(queue->isOpen());
  for (std::future<bool>& future : futures) {
    ASSERT_TRUE(ready(future));
    EXPECT_FALSE(future.get());
  }
  NPUTask late = makeTask(4);
  EXPECT_FALSE(queue->push(late));
  EXPECT_EQ(queue->drain(), 0u);
}

TEST(TaskQueueConcurrencyTest, OneTakerGetsEveryTaskOnceInEachSubmittersOrder) {
  constexpr int kSubmitters = 4;
  constexpr uint64_t kTasks = 500;
  TaskQueue queue;
  std::vector<uint64_t> taken;
  std::thread dispatcher([&] {
    NPUTask task;
    while (queue.take(task)) {
      taken.push_back(task.request_id);
      fulfil(task, true);
    }
  });
  std::vector<std::thread> submitters;
  for (int s = 0; s < kSubmitters; ++s) {
    submitters.emplace_back([&, s] {
      for (uint64_t n = 0; n < kTasks; ++n) {
        // The id encodes submitter and position: 1203 is task 203 of submitter 2, since each has
        // 500.
        NPUTask task = makeTask(s * kTasks + n);
        EXPECT_TRUE(queue.push(task));
      }
    });
  }
  for (std::thread& submitter : submitters) submitter.join();
  // Closing before the submitters are joined would refuse pushes; joining the dispatcher before
  // closing would block forever. The list of taken ids is read only after that join.
  queue.close();
  dispatcher.join();
  ASSERT_EQ(taken.size(), kSubmitters * kTasks);
  std::vector<uint64_t> next(kSubmitters, 0);
  for (uint64_t request : taken) {
    const uint64_t s = request / kTasks;
    // Each submitter's positions must come as 0, 1, 2 and so on, which catches lost, repeated and
    // reordered tasks while allowing any mix between submitters.
    ASSERT_EQ(request % kTasks, next[s]) << "submitter " << s;
    ++next[s];
  }
}

// Each of the 1200 tasks ends in exactly one way: run by the dispatcher, refused at push or failed
// by the drain.
TEST(TaskQueueConcurrencyTest, DrainDuringSubmissionSettlesEveryPromiseOnce) {
  constexpr int kSubmitters = 4;
  constexpr int kTasks = 300;
  TaskQueue queue;
  std::atomic<int> run{0};
  std::atomic<int> refused{0};
  std::thread dispatcher([&] {
    NPUTask task;
    while (queue.take(task)) {
      ++run;
      fulfil(task, true);
    }
  });
  std::vector<std::vector<std::future<bool>>> futures(kSubmitters);
  std::vector<std::thread> submitters;
  for (int s = 0; s < kSubmitters; ++s) {
    submitters.emplace_back([&, s] {
      for (int n = 0; n < kTasks; ++n) {
        NPUTask task = makeTask(n + 1);
        // The future is taken before the push, which moves the promise away. Each submitter
        // appends to its own list, so no lock is needed.
        futures[s].push_back(task.done.get_future());
        if (!queue.push(task)) {
          ++refused;
          fulfil(task, false);  // the submitter's own failure path
        }
      }
    });
  }
  while (run < kTasks / 2) std::this_thread::yield();
  // Called while submitters may still be pushing. It also closes the queue, which ends the
  // dispatcher's loop.
  const size_t drained = queue.drain();
  for (std::thread& submitter : submitters) submitter.join();
  dispatcher.join();
  int succeeded = 0;
  for (auto& list : futures) {
    for (std::future<bool>& future : list) {
      ASSERT_TRUE(ready(future));
      succeeded += future.get() ? 1 : 0;
    }
  }
  // Only the dispatcher fulfils with true, so successes must equal the tasks run.
  EXPECT_EQ(succeeded, run);
  EXPECT_EQ(run + refused + static_cast<int>(drained), kSubmitters * kTasks);
}

}  // namespace
}  // namespace ketrovan
