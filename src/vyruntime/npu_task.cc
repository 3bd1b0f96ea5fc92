// Promises of tasks and the transfer rules of task groups.
#include "vyruntime/npu_task.h"

#include "vyruntime/log.h"

namespace ketrovan {

// Answers a task's submitter through its promise and lets the tasks of a group share one input
// write and one output read. Sharing applies at batch count 1; with another count, or no group,
// each call transfers. The group's mutex guards its flags and count, and finishGroupRun must come
// before retrieveGroupOutputs for a run to be counted.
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

void failQuietly(NPUTask& task) {
  try {
    task.done.set_value(false);
  } catch (const std::future_error&) {
    // Set by the run, or moved away with it: the submitter has its answer.
  }
}

StatusCode dispatchGroupInputs(TaskGroup* group, int32_t batchCount,
                               const std::function<StatusCode()>& write) {
  if (group == nullptr) return write();
  // Held during the write, so a second task cannot run ahead of inputs still being copied.
  std::lock_guard<std::mutex> lock(group->mutex);
  if (batchCount == 1 && group->inputs_dispatched) return StatusCode::OK;
  const StatusCode status = write();
  // A failed write leaves the flag unset, so the next task tries again.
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
  // With 3 tasks, calls made at counts 1 and 2 return OK without reading; the first at 3 reads.
  if (batchCount == 1 &&
      (group->outputs_retrieved || group->finished_count < group->task_count)) {
    return StatusCode::OK;
  }
  const StatusCode status = read();
  if (status == StatusCode::OK) group->outputs_retrieved = true;
  return status;
}

}  // namespace ketrovan
