// Promises of tasks and the transfer rules of task groups.
#include "vyruntime/engine/npu_task.h"

#include "vyruntime/base/log.h"
#include "vyruntime/card/core_locks.h"

namespace ketrovan {

// Settles a task's promise and keeps the tasks of one group in step through fields guarded by the
// group's mutex. In a run, inputs are written first, then the run is counted, and outputs are read
// once the count reaches task_count. The transfer callbacks run with that mutex held, so they must
// not call anything that locks the same group. Core locking holds it only around the claim, not
// during the wait at the card.
bool fulfil(NPUTask& task, bool ok) {
  try {
    task.done.set_value(ok);
    return true;
  } catch (const std::future_error& error) {
    VY_LOG_ERROR("Task of bundle {} (request {}) not fulfilled: {}", task.npu_op_idx,
                 task.request_id, error.what());
    return false;
  }
}

StatusCode dispatchGroupInputs(TaskGroup* group, int32_t batchCount,
                               const std::function<StatusCode()>& write) {
  if (group == nullptr) return write();
  std::lock_guard<std::mutex> lock(group->mutex);
  if (batchCount == 1 && group->inputs_dispatched) return StatusCode::OK;
  const StatusCode status = write();
  // Stays false after a failed write, so the group's next task tries again.
  if (status == StatusCode::OK) group->inputs_dispatched = true;
  return status;
}

void finishGroupRun(TaskGroup* group, int32_t batchCount) {
  if (group == nullptr || batchCount != 1) return;
  std::lock_guard<std::mutex> lock(group->mutex);
  ++group->finished_count;
}

StatusCode retrieveGroupOutputs(TaskGroup* group, int32_t batchCount,
                                const std::function<StatusCode()>& read) {
  if (group == nullptr) return read();
  std::lock_guard<std::mutex> lock(group->mutex);
  // With task_count 3, tasks that find a count of 1 or 2 return OK without reading, so OK does not
  // mean the buffers are filled. If two tasks both find 3, outputs_retrieved lets only the first
  // read.
  if (batchCount == 1 &&
      (group->outputs_retrieved || group->finished_count < group->task_count)) {
    return StatusCode::OK;
  }
  const StatusCode status = read();
  if (status == StatusCode::OK) group->outputs_retrieved = true;
  return status;
}

bool sharesGroupSlot(const NPUTask& task) {
  if (task.supplementary || task.task_group == nullptr || task.batch_count != 1) return false;
  std::lock_guard<std::mutex> lock(task.task_group->mutex);
  return task.task_group->task_count > 1;
}

namespace {

StatusCode lockWithin(CoreLocks& locks, const std::vector<CoreId>& cores, const NPUTask& task, CoreId& locked,
                      uint64_t& firstToken, uint64_t& secondToken, uint64_t limitMs,
                      const std::atomic<bool>& stopping) {
  bool stopped = false;
  const StatusCode status =
      locks.lockWithin(cores, task.core_mode, locked, firstToken, secondToken, limitMs, stopping, stopped);
  if (status != StatusCode::Driver_WaitDoneTimeout) return status;
  // The status alone does not tell a stop from a time-out. The difference matters to the
  // scheduler, which keeps the model's queue open only after Driver_WaitDoneTimeout.
  if (stopped) {
    VY_LOG_ERROR("Stopped waiting for a core lock for bundle {} (request {}): the model is disposed",
                 task.npu_op_idx, task.request_id);
    return StatusCode::Driver_FailedToLockCore;
  }
  VY_LOG_ERROR("No core lock granted for bundle {} (request {}) within {} ms", task.npu_op_idx, task.request_id,
               limitMs);
  return StatusCode::Driver_WaitDoneTimeout;
}

// Unlike sharesGroupSlot, leaves out Global and Global8, where there is no choice of core to agree
// on.
bool sharesGroupCore(const NPUTask& task) {
  if (task.supplementary || task.task_group == nullptr || task.batch_count != 1) return false;
  if (task.core_mode == CoreMode::Global || task.core_mode == CoreMode::Global8) return false;
  std::lock_guard<std::mutex> lock(task.task_group->mutex);
  return task.task_group->task_count > 1;
}

}  // namespace

StatusCode lockTaskCores(CoreLocks& locks, const NPUTask& task, CoreId& locked, uint64_t& firstToken,
                         uint64_t& secondToken, uint64_t limitMs, const std::atomic<bool>& stopping) {
  if (!sharesGroupCore(task))
    return lockWithin(locks, task.cores, task, locked, firstToken, secondToken, limitMs, stopping);
  TaskGroup& group = *task.task_group;
  // Two tries: a task that raced another of its group to a first core locks the
  // group's core on its second.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::vector<CoreId> cores = task.cores;
    {
      std::lock_guard<std::mutex> lock(group.mutex);
      if (group.core_claimed) cores = {group.core};
    }
    const StatusCode status = lockWithin(locks, cores, task, locked, firstToken, secondToken, limitMs, stopping);
    if (status != StatusCode::OK) return status;
    {
      std::lock_guard<std::mutex> lock(group.mutex);
      // Checked again because another task may have claimed a core while this one waited without
      // the mutex.
      if (!group.core_claimed) {
        group.core_claimed = true;
        group.core = locked;
      }
      if (group.core == locked) return StatusCode::OK;
    }
    // Tasks A and B both see no claim; A locks core 0 and claims it, B gets core 1. B gives core 1
    // back before asking for core 0, so it never holds one core while waiting for another.
    if (locks.unlock(locked, task.core_mode) != StatusCode::OK) return StatusCode::Driver_FailedToUnlockCore;
  }
  VY_LOG_ERROR("Failed to lock the core of the task group of bundle {} (request {})", task.npu_op_idx,
               task.request_id);
  return StatusCode::Driver_FailedToLockCore;
}

}  // namespace ketrovan
