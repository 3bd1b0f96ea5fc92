// Submission of one NPU operation of a request: host tensors into pooled DMA
// buffers, chunks of batch items into task groups and tasks on the model's queue,
// and the results back into the output tensors.
#include <algorithm>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "tavrel/tensor.h"
#include "vyruntime/base/log.h"
#include "vyruntime/base/runtime_statics.h"
#include "vyruntime/base/shape_text.h"
#include "vyruntime/base/trace.h"
#include "vyruntime/card/accelerator_impl.h"
#include "vyruntime/data_layout/repositioning.h"
#include "vyruntime/engine/npu_task.h"
#include "vyruntime/engine/task_queue.h"
#include "vyruntime/model/model_impl.h"

namespace ketrovan {
namespace {

DataType dataTypeOf(const tavrel::Tensor& tensor) {
  switch (tensor.dtype()) {
    case tavrel::DType::kU8:
      return DataType::Uint8;
    case tavrel::DType::kI8:
      return DataType::Int8;
    case tavrel::DType::kF32:
      return DataType::Float32;
    default:
      return DataType::Error;
  }
}

// Tasks of a bundle per chunk: one per register list when the bundle's batch
// kind is 0 and there are several lists, else one.
size_t tasksPerChunk(int32_t batchKind, const InferInfo& info) {
  return batchKind == 0 && info.rmem_args.size() >= 2 ? info.rmem_args.size() : 1;
}

int32_t batchCountOf(int32_t batchKind, const InferInfo& info) {
  if (batchKind != 1 && batchKind != 2 && batchKind != 5 && batchKind != 6) return 1;
  int64_t largest = 1;
  for (const std::vector<int32_t>& triple : info.input_seqlens) {
    if (triple.size() != 3) continue;
    largest = std::max<int64_t>(largest, static_cast<int64_t>(static_cast<int32_t>(
                                             static_cast<uint32_t>(triple[0]) * static_cast<uint32_t>(triple[1]) *
                                             static_cast<uint32_t>(triple[2]))));
  }
  return static_cast<int32_t>(largest);
}

// Waits for every future in order; the first missing state or false decides.
StatusCode awaitAll(std::vector<std::future<bool>>& futures, StatusCode missing) {
  StatusCode status = StatusCode::OK;
  for (std::future<bool>& future : futures) {
    StatusCode here = StatusCode::OK;
    if (!future.valid()) {
      here = missing;
    } else {
      try {
        here = future.get() ? StatusCode::OK : StatusCode::Model_NotAlive;
      } catch (const std::future_error&) {
        here = missing;
      }
    }
    if (status == StatusCode::OK) status = here;
  }
  return status;
}

NPUTask taskFor(const ModelImpl& model, uint64_t requestId, int32_t bundle, int32_t lastBundle) {
  NPUTask task;
  task.request_id = requestId;
  task.npu_op_idx = bundle;
  task.last_npu_op_idx = lastBundle;
  task.core_mode = model.mConfig.getCoreMode();
  task.cores = model.mTargetCores;
  return task;
}

// A task on one of the model's lanes runs on the lane's cores, and is counted
// towards them alone.
void onLane(ModelImpl& model, NPUTask& task, int32_t lane) {
  task.held_slot = lane;
  if (model.mAccelerator == nullptr || !model.mLanes.valid(lane) || model.mLanes.cores(lane).empty()) return;
  task.heading = model.mAccelerator->coreLocks().heading(model.mLanes.cores(lane), task.core_mode);
}

// Pushes one task and waits for it. The task of a request runs on the
// request's lane, taken before the gate (lane_set.h).
StatusCode runOne(ModelImpl& model, NPUTask& task, StatusCode missing, RequestClaim* request = nullptr) {
  if (request != nullptr) {
    if (const StatusCode status = request->take(1); status != StatusCode::OK) return status;
  }
  const std::shared_lock<SubmissionGate> gate(model.mSubmissionGate);
  if (request != nullptr && !request->lanes().empty()) onLane(model, task, request->lanes().front());
  std::vector<std::future<bool>> futures;
  futures.push_back(task.done.get_future());
  if (model.mTaskQueue == nullptr || !model.mTaskQueue->push(task)) return StatusCode::Model_NotLaunched;
  return awaitAll(futures, missing);
}

}  // namespace

std::string formatShapes(const std::vector<std::vector<int64_t>>& shapes) {
  std::string text = "[";
  for (size_t i = 0; i < shapes.size(); ++i) {
    if (i != 0) text += ", ";
    text += formatShape(shapes[i]);
  }
  return text + "]";
}

std::string dataTypeToString(DataType type) {
  switch (type) {
    case DataType::Float32:
      return "Float32";
    case DataType::Float16:
      return "Float16";
    case DataType::Int8:
      return "Int8";
    case DataType::Uint8:
      return "Uint8";
    default:
      return "Error";
  }
}

IOBufferGeometry geometryOf(const NPUIODesc& desc, uint8_t ioType) {
  IOBufferGeometry geometry;
  geometry.buffer_info = desc.buffer_info;
  geometry.channel_alignment = std::max<int32_t>(1, static_cast<int32_t>(desc.channel_group_size));
  geometry.padded_width = static_cast<int32_t>(desc.sequence_capacity);
  geometry.data_type = desc.npu_data_type;
  geometry.io_type = ioType;
  return geometry;
}

std::vector<IOBufferGeometry> inputGeometriesOf(const NPUOpDesc& op) {
  const std::vector<zrb::Input>& records = op.mBundle->getInputs();
  std::vector<IOBufferGeometry> geometries;
  for (size_t i = 0; i < op.mInputs.size() && i < records.size(); ++i) {
    geometries.push_back(geometryOf(op.mInputs[i], records[i].ioType));
  }
  return geometries;
}

std::vector<IOBufferGeometry> outputGeometriesOf(const NPUOpDesc& op) {
  const std::vector<zrb::Output>& records = op.mBundle->getOutputs();
  std::vector<IOBufferGeometry> geometries;
  for (size_t i = 0; i < op.mOutputs.size() && i < records.size(); ++i) {
    geometries.push_back(geometryOf(op.mOutputs[i], records[i].ioType));
  }
  return geometries;
}

std::vector<IOBufferGeometry> ModelImpl::inputGeometries(int32_t bundle) const {
  return inputGeometriesOf(mNPUOpDescs[static_cast<size_t>(bundle)]);
}

std::vector<IOBufferGeometry> ModelImpl::outputGeometries(int32_t bundle) const {
  return outputGeometriesOf(mNPUOpDescs[static_cast<size_t>(bundle)]);
}

bool ModelImpl::validBundle(int32_t bundle) const {
  return bundle >= 0 && static_cast<size_t>(bundle) < mNPUOpDescs.size() &&
         mNPUOpDescs[static_cast<size_t>(bundle)].mBundle != nullptr;
}

StatusCode ModelImpl::checkRequestMemory(int32_t bundle, int64_t items, const InferInfo& info,
                                         uint64_t arrayBytes, BufferHold<AcceleratorImpl>& hold) const {
  if (items < 1) return StatusCode::OK;
  const std::vector<IOBufferGeometry> inputs = inputGeometries(bundle), outputs = outputGeometries(bundle);
  std::vector<uint64_t> sizes = itemBlockSizes(inputs, info.input_seqlens);
  const std::vector<uint64_t> outputSizes = itemBlockSizes(outputs, info.output_seqlens);
  uint64_t perItem = arrayBytes;
  for (const uint64_t part : {itemHostBytes(inputs, sizes), itemHostBytes(outputs, outputSizes)}) {
    if (__builtin_add_overflow(perItem, part, &perItem)) perItem = UINT64_MAX;
  }
  sizes.insert(sizes.end(), outputSizes.begin(), outputSizes.end());
  uint64_t kept = 0, available = 0;
  if (hold.hold(perItem, static_cast<uint64_t>(items), sizes, kept, available)) return StatusCode::OK;
  VY_LOG_ERROR(
      "A request of batch {} ({} bytes of host memory per item) exceeds the {} bytes of host memory available now "
      "and the {} bytes of blocks the pool keeps for it.",
      items, perItem, available, kept);
  return StatusCode::BadAlloc;
}

StatusCode ModelImpl::runNPUModel(const std::vector<tavrel::Tensor>& inputs, std::vector<tavrel::Tensor>& outputs,
                                  int32_t bundle, uint8_t memoryFormat, const InferInfo& info, int32_t lastBundle,
                                  uint64_t requestId, BufferHold<AcceleratorImpl>* hold) {
  RequestClaim request(&mLanes, requestId);
  return runNPUModel(inputs, outputs, bundle, memoryFormat, info, lastBundle, request, hold);
}

StatusCode ModelImpl::submitNPUTasks(const std::vector<std::vector<Buffer>>& inputBufss,
                                     const std::vector<std::vector<Buffer>>& outputBufss, int32_t bundle,
                                     const InferInfo& info, int32_t lastBundle, uint64_t requestId) {
  RequestClaim request(&mLanes, requestId);
  return submitNPUTasks(inputBufss, outputBufss, bundle, info, lastBundle, request);
}

StatusCode ModelImpl::runNPUModel(const std::vector<tavrel::Tensor>& inputs, std::vector<tavrel::Tensor>& outputs,
                                  int32_t bundle, uint8_t memoryFormat, const InferInfo& info, int32_t lastBundle,
                                  RequestClaim& request, BufferHold<AcceleratorImpl>* hold) {
  if (!validBundle(bundle) || !validBundle(lastBundle)) {
    VY_LOG_ERROR("Invalid NPU operation index {} (last {}) of {} operations.", bundle, lastBundle,
                 mNPUOpDescs.size());
    return StatusCode::InternalError;
  }
  const NPUOpDesc& op = mNPUOpDescs[static_cast<size_t>(bundle)];
  const std::vector<zrb::Input>& inRecords = op.mBundle->getInputs();
  const std::vector<zrb::Output>& outRecords = op.mBundle->getOutputs();
  if (inputs.size() != op.mInputs.size() || outputs.size() != op.mOutputs.size() || inputs.empty() ||
      info.input_seqlens.size() != op.mInputs.size() || info.output_seqlens.size() != op.mOutputs.size()) {
    VY_LOG_ERROR("Size of inputs and the model's inputs is mismatched (inputs.size(): {}, model inputs: {}",
                 inputs.size(), op.mInputs.size());
    return StatusCode::Model_ShapeMismatched;
  }
  // A rank-4 tensor holds a batch of items; any other rank is one item.
  const int64_t items = inputs.front().dim() == 4 ? inputs.front().size(0) : 1;
  if (items < 0 || items > std::numeric_limits<int32_t>::max()) return StatusCode::Model_ShapeMismatched;

  const DataType type = dataTypeOf(inputs.front());
  const std::vector<uint8_t>& accepted = inRecords.front().dataTypes;
  if (std::find(accepted.begin(), accepted.end(), static_cast<uint8_t>(type)) == accepted.end()) {
    std::string names;
    for (size_t i = 0; i < accepted.size(); ++i) {
      if (i != 0) names += "/";
      names += dataTypeToString(static_cast<DataType>(accepted[i]));
    }
    VY_LOG_ERROR("Invalid input data type - Input: {}, Supported: {}", dataTypeToString(type), names);
    return StatusCode::Model_DtypeMismatched;
  }

  StatusCode status = StatusCode::OK;
  std::vector<std::vector<Buffer>> inBufss =
      acquireBufferss(mMemoryPool, inputGeometries(bundle), static_cast<int>(items), info.input_seqlens, status, hold);
  if (status != StatusCode::OK) return status;
  std::vector<std::vector<Buffer>> outBufss = acquireBufferss(mMemoryPool, outputGeometries(bundle),
                                                              static_cast<int>(items), info.output_seqlens, status, hold);
  if (hold != nullptr) hold->release();
  if (status != StatusCode::OK) {
    if (mAccelerator != nullptr) mMemoryPool.freeHostMemory(inBufss);
    return status;
  }
  for (size_t i = 0; status == StatusCode::OK && i < inputs.size(); ++i) {
    if (inRecords[i].ioType == 5) continue;
    status = tensorToBuffers(inputs[i], inBufss[i], op.mInputs[i], op.mInputNames.size() > i ? op.mInputNames[i] : "",
                             memoryFormat, info.input_seqlens[i]);
  }
  if (status == StatusCode::OK) status = submitNPUTasks(inBufss, outBufss, bundle, info, lastBundle, request);
  for (size_t j = 0; status == StatusCode::OK && j < outputs.size(); ++j) {
    if (outRecords[j].ioType == 5) continue;
    status = buffersToTensor(outputs[j], outBufss[j], op.mOutputs[j],
                             op.mOutputNames.size() > j ? op.mOutputNames[j] : "", memoryFormat,
                             info.output_seqlens[j]);
  }
  if (mAccelerator != nullptr) {
    mMemoryPool.freeHostMemory(inBufss);
    mMemoryPool.freeHostMemory(outBufss);
  }
  return status;
}

StatusCode ModelImpl::submitNPUTasks(const std::vector<std::vector<Buffer>>& inputBufss,
                                     const std::vector<std::vector<Buffer>>& outputBufss, int32_t bundle,
                                     const InferInfo& info, int32_t lastBundle, RequestClaim& request) {
  if (!validBundle(bundle) || !validBundle(lastBundle)) {
    VY_LOG_ERROR("Invalid NPU operation index {} (last {}) of {} operations.", bundle, lastBundle,
                 mNPUOpDescs.size());
    return StatusCode::InternalError;
  }
  // No input list or no item: nothing to run.
  if (inputBufss.empty()) return StatusCode::OK;
  const zrb::Bundle& record = *mNPUOpDescs[static_cast<size_t>(bundle)].mBundle;
  const size_t n = inputBufss.front().size();
  for (const auto* lists : {&inputBufss, &outputBufss}) {
    for (const std::vector<Buffer>& list : *lists) {
      if (list.size() != n) {
        VY_LOG_ERROR("Buffer lists of {} and {} items in one request.", n, list.size());
        return StatusCode::Model_BufferSizeMismatched;
      }
    }
  }
  if (n == 0) return StatusCode::OK;
  const size_t b = mConfig.getCoreMode() == CoreMode::Multi ? 4 : 1;
  const int32_t kind = record.batchKind();
  const size_t runs = tasksPerChunk(kind, info);
  const int32_t batchCount = batchCountOf(kind, info);
  const size_t bundleIndex = static_cast<size_t>(bundle);
  // A chunk's runs share its inputs and outputs on the card from the input
  // write to the output read. In a core's own memory, where another model's
  // run may write whenever the core is let go, they run as one task, under
  // one lock; elsewhere as a group of tasks, one per run.
  const bool oneTask = runs >= 2 && (mRunDataOnChip.inputsOf(bundleIndex) || mRunDataOnChip.outputsOf(bundleIndex));
  const size_t k = oneTask ? 1 : runs;
  const bool inputsDone = bundleIndex < mInputsNotTransferred.size() && mInputsNotTransferred[bundleIndex];
  const bool outputsDone = bundleIndex < mOutputsNotTransferred.size() && mOutputsNotTransferred[bundleIndex];

  // The request's lanes first, once, held until it ends; then the gate for
  // this bundle. Never the other way round: a request holding the gate alone
  // would wait for a lane that a request waiting for the gate holds.
  const bool passing = request.passing() && passesDataAt(bundle);
  if (const StatusCode taken = request.take((n + b - 1) / b, bundle, static_cast<int64_t>(n), passing);
      taken != StatusCode::OK) {
    return taken;
  }
  const std::vector<int32_t>& lanes = request.lanes();
  // Several tasks per chunk run one after another on the core of their group:
  // such a request runs alone on the model, one chunk at a time.
  std::shared_lock<SubmissionGate> shared(mSubmissionGate, std::defer_lock);
  std::unique_lock<SubmissionGate> alone(mSubmissionGate, std::defer_lock);
  if (runs >= 2) alone.lock();
  else shared.lock();
  // The runs of a chunk read its inputs at one slot's copy. Where the
  // scheduler hands out a relocatable model's slots task by task, they share
  // one taken here, after the gate: no request waiting for the gate holds one.
  int32_t groupSlot = -1;
  if (k >= 2 && lanes.empty() && relocatingSlots()) {
    groupSlot = mActivationManager.acquire();
    if (groupSlot < 0) {
      VY_LOG_ERROR("Request {} found the model's activation slots stopped: the model is being disposed.",
                   request.requestId());
      return StatusCode::Model_NotLaunched;
    }
  }
  struct SlotBack {
    ActivationManager& slots;
    int32_t slot;
    ~SlotBack() {
      if (slot >= 0) slots.release(slot);
    }
  } groupSlotBack{mActivationManager, groupSlot};
  std::vector<std::unique_ptr<TaskGroup>> groups;
  std::vector<std::future<bool>> futures;
  // However the submission ends (an exception included), its tasks end
  // first: they use its groups, and its slot and lanes until then.
  struct TasksEnded {
    std::vector<std::future<bool>>& futures;
    ~TasksEnded() {
      for (std::future<bool>& future : futures)
        if (future.valid()) future.wait();
    }
  } tasksEnded{futures};
  StatusCode status = StatusCode::OK;
  bool refused = false;
  for (size_t c = 0; c < n && !refused && status == StatusCode::OK; c += b) {
    // A chunk to each lane the request holds; the next chunks once those end.
    const size_t chunkIndex = c / b;
    if (!lanes.empty() && chunkIndex != 0 && chunkIndex % lanes.size() == 0 && !futures.empty()) {
      status = awaitAll(futures, StatusCode::InternalError);
      futures.clear();
      if (status != StatusCode::OK) break;
    }
    const int32_t heldSlot = lanes.empty() ? groupSlot : lanes[chunkIndex % lanes.size()];
    const size_t m = std::min(b, n - c);
    const auto slice = [&](const std::vector<std::vector<Buffer>>& lists) {
      std::vector<std::vector<Buffer>> chunk;
      for (const std::vector<Buffer>& list : lists) chunk.emplace_back(list.begin() + c, list.begin() + c + m);
      return chunk;
    };
    const std::vector<std::vector<Buffer>> chunkIn = slice(inputBufss);
    const std::vector<std::vector<Buffer>> chunkOut = slice(outputBufss);
    groups.push_back(std::make_unique<TaskGroup>());
    TaskGroup* group = groups.back().get();
    group->inputs_dispatched = inputsDone;
    group->outputs_retrieved = outputsDone;
    group->task_count = static_cast<int32_t>(k);
    group->finished_count = 0;
    for (size_t t = 0; t < k; ++t) {
      NPUTask task = taskFor(*this, request.requestId(), bundle, lastBundle);
      if (lanes.empty()) task.held_slot = heldSlot;
      else onLane(*this, task, heldSlot);
      task.input_buffers = chunkIn;
      task.output_buffers = chunkOut;
      task.batch_count = batchCount;
      // Without lists the task carries none: the engine refuses register
      // entries that read values instead of reading past the list.
      if (t < info.rmem_args.size()) task.rmem_values = info.rmem_args[t];
      if (oneTask) task.further_rmem_values.assign(info.rmem_args.begin() + 1, info.rmem_args.end());
      task.task_group = group;
      // Kept before the push: a task on the queue is always waited for.
      futures.push_back(task.done.get_future());
      if (mTaskQueue == nullptr || !mTaskQueue->push(task)) {
        futures.pop_back();
        refused = true;
        break;
      }
    }
    if (runs >= 2) {
      status = awaitAll(futures, StatusCode::InternalError);
      futures.clear();
    }
  }
  const StatusCode rest = awaitAll(futures, StatusCode::InternalError);
  if (status == StatusCode::OK) status = rest;
  return refused ? StatusCode::Model_NotLaunched : status;
}

StatusCode ModelImpl::runNPUModelTest(int variantIndex, const std::vector<Buffer>& outputs) {
  TraceScope trace(&internal::traceRecorder(), TraceCategory{}, "infer");
  const uint64_t requestId = mRequestCounter.fetch_add(1);
  const LaunchedCall call(*this);
  if (!call) return StatusCode::Model_NotLaunched;
  if (variantIndex < 0 || static_cast<size_t>(variantIndex) >= mModelDescs.size()) {
    VY_LOG_ERROR("Invalid variant index {} of {} variants.", variantIndex, mModelDescs.size());
    return StatusCode::Model_InvalidVariantIdx;
  }
  const ModelDesc& variant = mModelDescs[static_cast<size_t>(variantIndex)];
  const OpDesc* first = variant.getFirstSupportedOpDesc();
  const OpDesc* last = variant.getLastSupportedOpDesc();
  if (!variant.isSingleNPULayer || first == nullptr || last == nullptr) {
    VY_LOG_ERROR("inferSpeedrun is not supported for a model with CPU-offload.");
    return StatusCode::Model_DtypeMismatched;
  }
  if (!validBundle(first->bundleIndex) || !validBundle(last->bundleIndex)) return StatusCode::InternalError;
  NPUTask task = taskFor(*this, requestId, first->bundleIndex, last->bundleIndex);
  // Register entries that read values get those of a request of the recorded
  // input shapes.
  const NPUOpDesc& op = mNPUOpDescs[static_cast<size_t>(first->bundleIndex)];
  std::vector<std::vector<int64_t>> shapes;
  for (const NPUIODesc& input : op.mInputs) {
    shapes.push_back({1, input.buffer_info.original_height, input.buffer_info.original_width,
                      input.buffer_info.original_channel});
  }
  StatusCode status = StatusCode::OK;
  InferInfo info = op.acquireInferInfo(shapes, 0, 0, status);
  if (status != StatusCode::OK) return status;
  if (!outputs.empty()) {
    // The caller's buffers: one per output, each lent by the pool and large enough.
    status = checkLentBuffers(oneItemLists(outputs), outputGeometries(last->bundleIndex), info.output_seqlens, "output",
                              task.output_buffers);
    if (status != StatusCode::OK) return status;
  }
  if (!info.rmem_args.empty()) task.rmem_values = info.rmem_args.front();
  TaskGroup group;
  group.task_count = 1;
  task.task_group = &group;
  RequestClaim request(&mLanes, requestId);
  return runOne(*this, task, StatusCode::Model_NotLaunched, &request);
}

StatusCode ModelImpl::runSupplementaryInfer(int32_t npuOpIdx, int32_t supplementaryIdx,
                                            const std::vector<int32_t>& rmemArgs) {
  const LaunchedCall call(*this);
  if (!call) return StatusCode::Model_NotLaunched;
  if (npuOpIdx < 0 || static_cast<size_t>(npuOpIdx) >= mSupplementaryBinBuffers.size() || supplementaryIdx < 0 ||
      static_cast<size_t>(supplementaryIdx) >= mSupplementaryBinBuffers[static_cast<size_t>(npuOpIdx)].programs.size()) {
    VY_LOG_ERROR("Failed to run supplementary infer - invalid `npu_op_idx` ({}) or `supplementary_idx` ({})",
                 npuOpIdx, supplementaryIdx);
    return StatusCode::Model_InvalidSupplementary;
  }
  const SupplementaryProgram& program =
      mSupplementaryBinBuffers[static_cast<size_t>(npuOpIdx)].programs[static_cast<size_t>(supplementaryIdx)];
  if (rmemArgs.size() != program.rmemIds.size()) {
    VY_LOG_ERROR("Failed to run supplementary infer - The size of `rmem_args` ({}) does not match the desired "
                 "size ({}).",
                 rmemArgs.size(), program.rmemIds.size());
    return StatusCode::Model_InvalidSupplementary;
  }
  NPUTask task = taskFor(*this, 0, npuOpIdx, npuOpIdx);
  task.supplementary = true;
  task.supplementary_idx = supplementaryIdx;
  task.rmem_args = rmemArgs;
  return runOne(*this, task, StatusCode::InternalError);
}

}  // namespace ketrovan
