// Input repositioning, the NPU run and output repositioning of asynchronous jobs.
#include "vyruntime/async/pipeline/processing_elements.h"

#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "tavrel/tensor.h"
#include "vyruntime/base/log.h"
#include "vyruntime/data_layout/repositioning.h"
#include "vyruntime/engine/npu_task.h"
#include "vyruntime/engine/submission_gate.h"
#include "vyruntime/engine/task_queue.h"
#include "vyruntime/inference/model_run.h"
#include "vyruntime/inference/result_arrays.h"
#include "vyruntime/model/model_impl.h"
#include "vyruntime/model/npu_op_desc.h"

namespace ketrovan {
namespace {

// Takes a job from input views to output tensors in three steps: fill pooled input buffers, queue
// an NPU task on them, and convert the output buffers once the task has ended. Jobs that have
// already failed pass straight through each step. Descriptors and pool belong to the NPU element's
// side, so failures in all three steps go through its failJob. The reposition elements reach it by
// unchecked casts, so their check methods must have succeeded before the first job.
constexpr uint8_t kNoMemoryIoType = 5;  // inputs and outputs the card keeps to itself
const std::vector<int32_t> kOneItem = {1, 1, 1};

// An index past the end of the records counts as an item with memory, so it is converted as usual.
template <typename Record>
bool withoutMemory(const std::vector<Record>& records, size_t i) {
  return i < records.size() && records[i].ioType == kNoMemoryIoType;
}

// A job carries one item of fixed shape: every sequence triple is {1, 1, 1}.
bool oneItemEach(const std::vector<std::vector<int32_t>>& triples) {
  for (const std::vector<int32_t>& triple : triples) {
    if (triple != kOneItem) return false;
  }
  return true;
}

// The fallback is static because a reference is returned and must outlive the call.
const std::string& nameAt(const std::vector<std::string>& names, size_t i) {
  static const std::string kNone;
  return i < names.size() ? names[i] : kNone;
}

}  // namespace

NPUOpElement::NPUOpElement(std::string name, const std::vector<NPUOpDesc>& descs, TaskQueue* taskQueue,
                           MemoryPool<AcceleratorImpl>* pool, CoreMode coreMode,
                           const std::vector<CoreId>& targetCores, SubmissionGate* submissionGate)
    : PipelineElement(std::move(name)),
      mNPUOpDescs(descs),
      mTaskQueue(taskQueue),
      mSubmissionGate(submissionGate),
      mPool(pool),
      mCoreMode(coreMode),
      mTargetCores(targetCores) {}

// An entry without a bundle also gives null, which lets the reposition elements use mBundle
// without a test of their own.
const NPUOpDesc* NPUOpElement::opDesc(int32_t bundle) const {
  if (bundle < 0 || static_cast<size_t>(bundle) >= mNPUOpDescs.size()) return nullptr;
  const NPUOpDesc& op = mNPUOpDescs[static_cast<size_t>(bundle)];
  return op.mBundle == nullptr ? nullptr : &op;
}

void NPUOpElement::releaseJob(AsyncInferJob& job) const {
  // A queued task still writes into the buffers until it completes.
  if (job.npu_done.valid()) job.npu_done.wait();
  mPool->freeHostMemory(job.input_buffers);
  mPool->freeHostMemory(job.output_buffers);
}

// The error job enters the chain right after from. A failure in the output element thus goes
// straight on towards the last element, not back through the queue behind the NPU element.
void NPUOpElement::failJob(PipelineElement& from, AsyncInferJob& job, StatusCode status) const {
  releaseJob(job);
  from.next()->chain(AsyncInferJob::error(job.job_id, status));
}

void NPUOpElement::chain(AsyncInferJob&& job) {
  if (job.failed()) return mNext->chain(std::move(job));
  const NPUOpDesc* op = opDesc(job.bundle_idx);
  if (op == nullptr) return failJob(*this, job, StatusCode::InternalError);
  StatusCode status = StatusCode::OK;
  // Stored in the job at once, so that every later failure path finds these buffers and gives them
  // back.
  job.output_buffers = acquireBufferss(*mPool, outputGeometriesOf(*op), 1, {}, status);
  if (status != StatusCode::OK) return failJob(*this, job, status);

  // The task gets only a raw pointer to the group, so the job has to keep the group alive until
  // the task has completed.
  job.task_group = std::make_shared<TaskGroup>();
  job.task_group->task_count = 1;  // the group's only task
  NPUTask task;
  task.request_id = job.request_id;
  task.input_buffers = job.input_buffers;
  task.output_buffers = job.output_buffers;
  task.npu_op_idx = job.bundle_idx;
  task.last_npu_op_idx = job.bundle_idx;
  task.batch_count = 1;
  task.rmem_values = job.rmem_values;
  task.core_mode = mCoreMode;
  task.cores = mTargetCores;
  task.task_group = job.task_group.get();
  // Taken before the push, because a successful push takes the task and its promise away.
  std::future<bool> done = task.done.get_future();
  bool queued = false;
  {
    // Stays empty when there is no gate. Otherwise it is held for the push alone, not while the
    // task runs.
    std::shared_lock<SubmissionGate> gate;
    if (mSubmissionGate != nullptr) gate = std::shared_lock<SubmissionGate>(*mSubmissionGate);
    queued = mTaskQueue != nullptr && mTaskQueue->push(task);
  }
  // npu_done is still unset here, so failJob does not wait. Waiting would hang, because the
  // promise of the unqueued task is still held by this very function. A missing task queue ends
  // here as well.
  if (!queued) return failJob(*this, job, StatusCode::Model_NotLaunched);
  job.npu_done = std::move(done);

  // The views and the caller's arrays are read: the job goes on with its
  // buffers and the task's completion only. The queue takes it whole or not
  // at all, so a failed push leaves the buffers with the job.
  job.tensors.clear();
  job.float_inputs.clear();
  job.int8_inputs.clear();
  job.uint8_inputs.clear();
  job.rmem_values.clear();
  mNext->chain(std::move(job));
}

NPUOpElement& InputRepositionElement::npu() const { return static_cast<NPUOpElement&>(*mNext); }

bool InputRepositionElement::check() {
  if (dynamic_cast<NPUOpElement*>(mNext) != nullptr) return true;
  VY_LOG_ERROR("Next element of input reposition element must be NPUOpElement type. But it is not.");
  return false;
}

void InputRepositionElement::chain(AsyncInferJob&& job) {
  if (job.failed()) return mNext->chain(std::move(job));
  NPUOpElement& npu = this->npu();
  const NPUOpDesc* op = npu.opDesc(job.bundle_idx);
  if (op == nullptr) return npu.failJob(*this, job, StatusCode::InternalError);
  // Equal counts are what make it valid to index the tensors, the descriptor's inputs and the
  // input buffers with the same i below.
  if (job.tensors.size() != op->mInputs.size()) {
    VY_LOG_ERROR("Size of inputs and the model's inputs is mismatched (inputs.size(): {}, model inputs: {}",
                 job.tensors.size(), op->mInputs.size());
    return npu.failJob(*this, job, StatusCode::Model_ShapeMismatched);
  }
  // The register values that the bundle reads for a request of these shapes.
  StatusCode status = StatusCode::OK;
  const InferInfo info = op->acquireInferInfo(shapesOf(job.tensors), job.layout, 0, status);
  if (status != StatusCode::OK) return npu.failJob(*this, job, status);
  // A triple such as {1, 2, 1} on either side is refused here, before any buffer is taken.
  if (!oneItemEach(info.input_seqlens) || !oneItemEach(info.output_seqlens)) {
    VY_LOG_ERROR("Asynchronous inference takes inputs of the model's own shapes only (job_id {}).", job.job_id);
    return npu.failJob(*this, job, StatusCode::Model_ShapeMismatched);
  }
  // One item needs one set of register values, the first. An empty list leaves the job's values as
  // they are.
  if (!info.rmem_args.empty()) job.rmem_values = info.rmem_args.front();

  job.input_buffers = acquireBufferss(npu.pool(), inputGeometriesOf(*op), 1, {}, status);
  if (status != StatusCode::OK) return npu.failJob(*this, job, status);
  const std::vector<zrb::Input>& records = op->mBundle->getInputs();
  for (size_t i = 0; i < job.tensors.size(); ++i) {
    // Skipped without being removed, so index i still means the same input in every list.
    if (withoutMemory(records, i)) continue;
    // A rank-4 view is one item of batch 1; any other rank is one item.
    status = tensorToBuffers(job.tensors[i], job.input_buffers[i], op->mInputs[i], nameAt(op->mInputNames, i),
                             job.layout, kOneItem);
    if (status != StatusCode::OK) return npu.failJob(*this, job, status);
  }
  mNext->chain(std::move(job));
}

// Two steps back, because the queue that changes threads sits between the NPU element and this
// one.
NPUOpElement& OutputRepositionElement::npu() const { return static_cast<NPUOpElement&>(*mPrev->prev()); }

bool OutputRepositionElement::check() {
  // The null test comes first because prev() is called through mPrev. A missing element two places
  // back gives a null cast result and fails the check too.
  if (mPrev != nullptr && dynamic_cast<NPUOpElement*>(mPrev->prev()) != nullptr) return true;
  VY_LOG_ERROR(
      "Previous element of previous element of output reposition element must be NPUOpElement type. But it is "
      "not.");
  return false;
}

void OutputRepositionElement::chain(AsyncInferJob&& job) {
  if (job.failed()) return mNext->chain(std::move(job));
  NPUOpElement& npu = this->npu();
  if (!job.npu_done.valid()) return npu.failJob(*this, job, StatusCode::InternalError);
  bool ran = false;
  try {
    // Blocks until the task has ended, and leaves npu_done invalid, so a later releaseJob does not
    // wait on it again.
    ran = job.npu_done.get();
  } catch (const std::future_error&) {
    ran = false;  // the task was dropped without a verdict
  }
  // The run is over, so the inputs can go back to the pool before the outputs are converted.
  npu.pool().freeHostMemory(job.input_buffers);
  if (!ran) return npu.failJob(*this, job, StatusCode::Model_AsyncPipelineNotAlive);

  const NPUOpDesc* op = npu.opDesc(job.bundle_idx);
  if (op == nullptr) return npu.failJob(*this, job, StatusCode::InternalError);
  std::vector<tavrel::Tensor> outputs = op->acquireOutputTensorsUnscaled(1, job.dtype, job.layout);
  // Both counts must match, since the loop below indexes the descriptor's outputs and the job's
  // output buffers by the position of each tensor.
  if (outputs.size() != op->mOutputs.size() || outputs.size() != job.output_buffers.size()) {
    return npu.failJob(*this, job, StatusCode::InternalError);
  }
  const std::vector<zrb::Output>& records = op->mBundle->getOutputs();
  for (size_t j = 0; j < outputs.size(); ++j) {
    tavrel::Tensor& output = outputs[j];
    // Undefined: it cannot be shaped (logged where it was made).
    if (!output.defined()) return npu.failJob(*this, job, StatusCode::Model_ShapeMismatched);
    if (output.data() == nullptr) {
      // The size of the whole result, for the report: shape {1, 1000} with 4-byte elements gives
      // 4000 bytes.
      const int64_t bytes = output.numel() * output.mElementSize;
      return npu.failJob(*this, job, refuseResult(outputLabel(j, nameAt(op->mOutputNames, j)), output.mShape, bytes));
    }
    if (withoutMemory(records, j)) {
      // Nothing comes back for it; the caller gets zeros, not stale memory.
      std::memset(output.data(), 0, static_cast<size_t>(output.numel()) * output.mElementSize);
      continue;
    }
    const StatusCode status = buffersToTensor(output, job.output_buffers[j], op->mOutputs[j],
                                              nameAt(op->mOutputNames, j), job.layout, kOneItem);
    if (status != StatusCode::OK) return npu.failJob(*this, job, status);
  }
  // Not earlier, because buffersToTensor reads from these buffers up to the last output.
  npu.pool().freeHostMemory(job.output_buffers);

  // A fresh record leaves the buffer lists, the used future and the task group behind with the old
  // job. Its status stays 0, so the last element treats it as a success.
  AsyncInferJob done;
  done.job_id = job.job_id;
  done.layout = job.layout;
  done.has_batch_dim = job.has_batch_dim;
  done.dtype = job.dtype;
  done.bundle_idx = -1;
  done.tensors = std::move(outputs);
  mNext->chain(std::move(done));
}

}  // namespace ketrovan
