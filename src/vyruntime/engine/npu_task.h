// NPUTask: one run of one NPU bundle of a launched model, with the host buffers of
// its inputs and outputs, its register values and cores, and the promise that
// tells the submitter whether the run succeeded. TaskGroup: what the tasks of one
// request chunk share, so the chunk's inputs are written to the card once and its
// outputs read once, whichever task gets there first or last.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <vector>

#include <vyruntime/status.h>
#include <vyruntime/types.h>

#include "vyruntime/card/core_locks.h"

namespace ketrovan {

class NPUWatchdog;

struct TaskGroup {
  std::mutex mutex;  // guards the fields below
  // Initially true when every input (output) of the bundle has IO type 5.
  bool inputs_dispatched = false;
  bool outputs_retrieved = false;
  int32_t task_count = 0;
  int32_t finished_count = 0;  // successful runs of tasks with batch_count 1
  // The core whose card memory the group's tasks share, once one of them has
  // locked it (groups of several tasks with batch_count 1 only).
  bool core_claimed = false;
  CoreId core{};
  // The watchdog slot at whose offset the group's inputs and outputs lie, once
  // its first task has taken it (-1 before), the watchdog it belongs to, and
  // how many of its tasks are done with it (run, or failed before any
  // watchdog ran them): the last one gives it back (groups as above).
  int32_t slot = -1;
  NPUWatchdog* slot_watchdog = nullptr;
  int32_t slot_done = 0;
};

struct NPUTask {
  NPUTask() = default;
  NPUTask(NPUTask&&) = default;
  NPUTask& operator=(NPUTask&&) = default;
  NPUTask(const NPUTask&) = delete;
  NPUTask& operator=(const NPUTask&) = delete;

  uint64_t request_id = 0;  // 0 for a supplementary task
  // One list per input (output) of the bundle, one buffer per batch item.
  std::vector<std::vector<Buffer>> input_buffers;
  std::vector<std::vector<Buffer>> output_buffers;
  std::promise<bool> done;  // fulfilled exactly once
  int32_t npu_op_idx = 0;
  int32_t last_npu_op_idx = 0;
  int32_t batch_count = 1;  // iterations of the bundle
  std::vector<int32_t> rmem_values;
  CoreMode core_mode = CoreMode::Single;
  std::vector<CoreId> cores;
  bool pre_uploaded = false;
  bool supplementary = false;
  int32_t supplementary_idx = 0;
  std::vector<int32_t> rmem_args;
  TaskGroup* task_group = nullptr;  // not owned; null for a supplementary task
  // Register values of further runs of the bundle under the same core lock,
  // one list per run: the runs of a group whose inputs or outputs lie in a
  // core's own memory, which another model's run may write between two locks.
  std::vector<std::vector<int32_t>> further_rmem_values;
  // The lane (on a model with lanes, lane_set.h) or activation slot that the
  // task's submitter holds for it until the task has ended; -1 when the
  // scheduler hands one out for the task alone, where the model needs one.
  int32_t held_slot = -1;
  // Counts the task towards its cores from its push until its worker asks
  // for their lock, so that a request choosing a lane sees where it goes.
  CoreLocks::Heading heading;
};

// A task waiting in the scheduler's queues, with its activation slot (-1: none;
// a lane's index on a model with lanes).
struct SlotTask {
  NPUTask task;
  int32_t activation_slot = -1;
  // The scheduler took the slot for this task alone and gives it back when
  // the task ends; otherwise the task's submitter holds it.
  bool own_slot = false;
};

// Fulfils the task's promise; false (and an error line) when it has no state or
// was fulfilled already, so a failure path never throws.
bool fulfil(NPUTask& task, bool ok);

// The group's rules for the transfers of one iteration of a task. Each runs under
// the group's mutex, which orders the transfers of tasks that share the group; a
// task without a group transfers on every iteration.
//
// Writes the inputs unless batchCount is 1 and the group's inputs are on the card
// already; marks them written when write succeeds.
StatusCode dispatchGroupInputs(TaskGroup* group, int32_t batchCount,
                               const std::function<StatusCode()>& write);
// Counts a successful run of a task with batchCount 1.
void finishGroupRun(TaskGroup* group, int32_t batchCount);
// Reads the outputs when batchCount is above 1, or when every task of the group
// has finished and no task has read them yet; marks them read when read succeeds.
StatusCode retrieveGroupOutputs(TaskGroup* group, int32_t batchCount,
                                const std::function<StatusCode()>& read);

// The task belongs to a group of several tasks with batch_count 1: they write
// the group's inputs once and read its outputs once, so they share one
// activation slot, the one at whose offset the inputs lie.
bool sharesGroupSlot(const NPUTask& task);

// Locks cores for the task. The tasks of a group of several with batch_count 1
// write the inputs once, run with their own register values and read the
// outputs once, so they all run on the core that the first of them locked (one
// watchdog per core or cluster entry; a Global model has a single watchdog).
// The lock's one request stays with the card, which serves its waiters in turn:
// while a task of this process holds a core the lock needs (that task's run
// time-out bounds the hold), and until limitMs after the later of the wait's
// start and the last such hold; then Driver_WaitDoneTimeout and a line. Once
// stopping is set it waits only behind a task of this process; then
// Driver_FailedToLockCore and a line. A refused lock: Driver_FailedToLockCore.
StatusCode lockTaskCores(CoreLocks& locks, const NPUTask& task, CoreId& locked, uint64_t& firstToken,
                         uint64_t& secondToken, uint64_t limitMs, const std::atomic<bool>& stopping);

}  // namespace ketrovan
