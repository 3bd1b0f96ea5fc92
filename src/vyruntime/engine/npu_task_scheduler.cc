// The scheduler of one launched model: the cores each watchdog locks, the number
// of workers, and the dispatcher, activation and worker threads that move the
// model's tasks from its TaskQueue to the cores and end each task with its status.
#include "vyruntime/engine/npu_task_scheduler.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <string>

#include "os/os_thread.h"
#include "vyruntime/base/log.h"
#include "vyruntime/base/runtime_statics.h"
#include "vyruntime/base/trace.h"
#include "vyruntime/card/accelerator_impl.h"
#include "vyruntime/card/card_memory.h"
#include "vyruntime/card/core_locks.h"
#include "vyruntime/card/driver.h"
#include "vyruntime/engine/thread_start.h"
#include "vyruntime/model/model_impl.h"

namespace ketrovan {

namespace {

constexpr size_t kBothClustersEntries = 10;
// A watchdog's cores run one task at a time; with a few more writing inputs
// or reading outputs they are kept busy. Workers past this many per watchdog
// would only add lock requests waiting at the card: their tasks wait in the
// worker queue instead, in the same order, holding their slots.
constexpr size_t kWorkersPerWatchdog = 16;
constexpr uint64_t kMinCoreLockLimitMs = 30'000;

bool isGlobalCore(const CoreId& core) { return core.core == Core::GlobalCore; }

}  // namespace

std::vector<std::vector<CoreId>> watchdogCores(CoreMode mode, const std::vector<CoreId>& targets) {
  std::vector<std::vector<CoreId>> lists;
  switch (mode) {
    case CoreMode::Single:
      for (const CoreId& core : targets) lists.push_back({core});
      break;
    case CoreMode::Multi:
    case CoreMode::Global4:
      for (const CoreId& core : targets)
        if (isGlobalCore(core)) lists.push_back({core});
      break;
    case CoreMode::Global:
    case CoreMode::Global8: {
      std::vector<CoreId> group;
      std::copy_if(targets.begin(), targets.end(), std::back_inserter(group), isGlobalCore);
      std::sort(group.begin(), group.end());
      if (!group.empty()) lists.push_back(std::move(group));
      break;
    }
    default:
      break;
  }
  return lists;
}

size_t workerCount(CoreMode mode, size_t targets, int32_t slots, bool relocatable, bool batchedLanguageModels) {
  const auto s = static_cast<size_t>(std::max(slots, 0));
  if (relocatable) return batchedLanguageModels ? targets : s;
  switch (mode) {
    case CoreMode::Single:
      return targets * s;
    case CoreMode::Multi:
    case CoreMode::Global4:
      return targets == kBothClustersEntries ? 2 * s : s;
    case CoreMode::Global:
    case CoreMode::Global8:
      return s;
    default:
      return 0;
  }
}

size_t workerLimit(size_t watchdogs) { return std::max<size_t>(watchdogs, 1) * kWorkersPerWatchdog; }

uint64_t coreLockLimitMs(uint64_t finishLatencyNs) {
  return std::max(runTimeoutNs(finishLatencyNs) / 1'000'000, kMinCoreLockLimitMs);
}

NPUTaskScheduler::NPUTaskScheduler(ModelImpl& model, AcceleratorImpl& accelerator, StatusCode& status)
    : mAccelerator(&accelerator), mModel(&model), mNPUOpDescs(&model.mNPUOpDescs), mTaskQueue(model.mTaskQueue) {
  const CoreMode mode = model.mConfig.getCoreMode();
  try {
    for (std::vector<CoreId>& cores : watchdogCores(mode, model.mTargetCores)) {
      status = StatusCode::InternalError;
      mWatchdogs.push_back(std::make_unique<NPUWatchdog>(model, accelerator, std::move(cores), status));
      if (status != StatusCode::OK) return;
    }
  } catch (const std::exception& error) {
    VY_LOG_ERROR("Failed to create the NPU watchdogs: {}", error.what());
    status = StatusCode::Model_BrokenZRB;
    return;
  }
  ActivationManager& activations = model.mActivationManager;
  mRelocatingSlots = model.relocatingSlots();
  // The previous scheduler of the model stopped the slots on its way out (and
  // may have left some taken): this launch starts with every slot free.
  activations.restart();
  buildLanes();
  mWorkerQueue.open();
  const size_t workers =
      workerCount(mode, model.mTargetCores.size(), activations.count, model.mRelocatable, model.mSupportBatchLLM);
  // Built before any thread starts: a refused start needs nothing more.
  mWorkers.resize(std::min(workers, workerLimit(mWatchdogs.size())));
  std::string error;
  bool started = true;
  for (std::thread& worker : mWorkers) {
    started = os::startThread(worker, [this] { work(); }, error);
    if (!started) break;
  }
  started = started && os::startThread(mDispatcher, [this] { dispatch(); }, error) &&
            os::startThread(mActivationThread, [this] { assignSlots(); }, error);
  if (!started) {
    // The dispatcher ends on the closed queue; the destructor joins the rest.
    closeModelQueue();
    if (mDispatcher.joinable()) mDispatcher.join();
    status = threadsNotStarted("the threads of the model's scheduler (" + std::to_string(mWorkers.size()) + " workers)",
                               error, ", or with fewer activation slots");
    return;
  }
  status = StatusCode::OK;
}

NPUTaskScheduler::~NPUTaskScheduler() {
  stop();
  mWorkerQueue.close();
  for (SlotTask& item : mWorkerQueue.takeAll()) failTask(item, false);
  for (std::thread& worker : mWorkers)
    if (worker.joinable()) worker.join();
  // acquire() ends once the slots are stopped; the launch starts them again.
  mPendingQueue.close();
  mModel->mActivationManager.stop();
  mModel->mLanes.stop();
  for (SlotTask& item : mPendingQueue.takeAll()) failTask(item, false);
  if (mActivationThread.joinable()) mActivationThread.join();
}

namespace {

// The offsets at slot of every input and output of the model's bundles that
// the card keeps (IOType 5).
std::vector<uint64_t> keptDataOffsets(const ModelImpl& model, int32_t slot) {
  std::vector<uint64_t> offsets;
  const ActivationManager& activations = model.mActivationManager;
  for (size_t b = 0; b < model.mNPUOpDescs.size(); ++b) {
    const zrb::Bundle* bundle = model.mNPUOpDescs[b].mBundle;
    if (bundle == nullptr) continue;
    const auto index = static_cast<int32_t>(b);
    for (const zrb::Input& input : bundle->getInputs())
      if (input.ioType == 5) offsets.push_back(activations.getOffset(index, slot, true));
    for (const zrb::Output& output : bundle->getOutputs())
      if (output.ioType == 5) offsets.push_back(activations.getOffset(index, slot, false));
  }
  return offsets;
}

}  // namespace

void NPUTaskScheduler::buildLanes() {
  const ActivationManager& activations = mModel->mActivationManager;
  LaneLayout lanes;
  const size_t watchdogs = mWatchdogs.size();
  if (mModel->mPassesData && watchdogs != 0) {
    const int32_t slots = activations.mode != 0 ? std::max(activations.count, 1) : 1;
    // A slot whose copies of that data lie at different offsets for different
    // bundles (a fixed model moves each bundle's range on its own) would have
    // a reader read elsewhere than its writer wrote.
    const auto agrees = [this](int32_t slot) {
      const std::vector<uint64_t> offsets = keptDataOffsets(*mModel, slot);
      return std::adjacent_find(offsets.begin(), offsets.end(), std::not_equal_to<>()) == offsets.end();
    };
    for (const auto& watchdog : mWatchdogs) lanes.cores.push_back(watchdog->cores());
    if (mRelocatingSlots) {
      // A relocatable model's slot is the model's, on one watchdog: lane k on
      // slot k. Its copies lie a stride apart per bundle: they agree at every
      // slot if they do at slot 1 (at slot 0 all lie at 0).
      const bool all = slots == 1 || agrees(1);
      lanes.count = all ? static_cast<size_t>(slots) : 1;
      if (!all)
        VY_LOG_INFO("Bundles of the model keep the data they pass on at different offsets of activation slots 1 to "
                    "{}: its requests do not use those slots.",
                    slots - 1);
    } else {
      // A row of lanes, one per watchdog, at each slot that agrees.
      for (int32_t slot = 0; slot < slots; ++slot) {
        if (agrees(slot))
          lanes.rowSlots.push_back(slot);
        else
          VY_LOG_INFO("Bundles of the model keep the data they pass on at different offsets of activation slot {}: "
                      "its requests do not use that slot.",
                      slot);
      }
      lanes.count = lanes.rowSlots.size() * watchdogs;
    }
  } else if (mRelocatingSlots && activations.slotPerRequest) {
    // Its slots' copies are the model's: a request's bundles may run on any core.
    lanes.count = static_cast<size_t>(std::max(activations.count, 0));
  }
  mModel->mLanes.reset(std::move(lanes), mModel->mConfig.getCoreMode(), &mAccelerator->coreLocks());
}

int32_t NPUTaskScheduler::acquireSlot() {
  if (mModel->mLanes.empty()) return mModel->mActivationManager.acquire();
  const std::vector<int32_t> lanes = mModel->mLanes.acquire(1, 1);
  return lanes.empty() ? -1 : lanes.front();
}

void NPUTaskScheduler::releaseSlot(int32_t slot) {
  if (mModel->mLanes.empty()) {
    mModel->mActivationManager.release(slot);
  } else {
    mModel->mLanes.release(slot);
  }
}

bool NPUTaskScheduler::assignsSlots() const { return mRelocatingSlots || !mModel->mLanes.empty(); }

void NPUTaskScheduler::closeModelQueue() {
  if (mTaskQueue != nullptr) mTaskQueue->close();
}

void NPUTaskScheduler::endTask(SlotTask& item) {
  // Once: a failure after the task's end must not give its slot back again.
  if (!item.own_slot || item.activation_slot < 0) return;
  item.own_slot = false;
  releaseSlot(item.activation_slot);
}

void NPUTaskScheduler::failTask(SlotTask& item, bool closeQueue) {
  // Closed before the caller hears of the failure: a call it makes at once
  // must find the model not launched.
  if (closeQueue) closeModelQueue();
  endTask(item);
  // The slot its group keeps on a watchdog goes back after the group's last
  // task, this one counted: a wait for a core that ends at its limit leaves
  // the queue open, and a slot kept for ever would leave the next task
  // holding the core while it waits for one. (Every watchdog of the model
  // has as many slots, so any may count.)
  if (!mWatchdogs.empty()) mWatchdogs.front()->leaveGroupSlot(item.task);
  fulfil(item.task, false);
}

void NPUTaskScheduler::dispatch() {
  if (mTaskQueue == nullptr) return;
  SlotTask item;
  while (mTaskQueue->take(item.task)) {
    // A task whose submitter holds its slot (or lane) runs on it; the others
    // of a model that needs one wait for one of their own.
    item.activation_slot = item.task.supplementary ? -1 : item.task.held_slot;
    item.own_slot = false;
    const bool pending = assignsSlots() && !item.task.supplementary && item.activation_slot < 0;
    try {
      if (!(pending ? mPendingQueue : mWorkerQueue).push(item)) {
        fulfil(item.task, false);
        return;
      }
    } catch (const std::exception& error) {
      VY_LOG_ERROR("NPU task dispatch failed: {}", error.what());
      failTask(item);
    }
    item.task = NPUTask();
  }
}

void NPUTaskScheduler::assignSlots() {
  SlotTask item;
  while (mPendingQueue.take(item)) {
    try {
      const int32_t slot = acquireSlot();
      if (slot < 0) {
        VY_LOG_ERROR("No activation slot for the task of bundle {} (request {}): the model's slots are stopped.",
                     item.task.npu_op_idx, item.task.request_id);
        failTask(item, false);
        continue;
      }
      item.activation_slot = slot;
      item.own_slot = true;
      if (!mWorkerQueue.push(item)) {
        failTask(item, false);
        return;
      }
    } catch (const std::exception& error) {
      VY_LOG_ERROR("Activation slot assignment failed: {}", error.what());
      failTask(item);
    }
    item = SlotTask();
  }
}

void NPUTaskScheduler::work() {
  SlotTask item;
  while (mWorkerQueue.take(item)) {
    try {
      runTask(item);
    } catch (const std::exception& error) {
      // Thrown before its watchdog ran it (which ends its own failures): ended
      // as every failed task is, its slot or lane and its group's watchdog
      // slot given back, or the next request would wait for them for ever.
      VY_LOG_ERROR("NPU task failed on its worker: {}", error.what());
      failTask(item);
    }
    item = SlotTask();
  }
}

void NPUTaskScheduler::runTask(SlotTask& item) {
  NPUTask& task = item.task;
  int32_t slot = item.activation_slot;
  const LaneSet& lanes = mModel->mLanes;
  if (!lanes.empty() && !task.supplementary) {
    if (!lanes.valid(slot)) {
      VY_LOG_ERROR("A model whose requests keep a lane runs each task on one (task of bundle {}, request {}).",
                   task.npu_op_idx, task.request_id);
      failTask(item);
      return;
    }
    // Every bundle of the request on the lane's core, at its slot's copy.
    const std::vector<CoreId>& cores = lanes.cores(slot);
    if (!cores.empty() && mWatchdogs.size() > 1) task.cores = cores;
    slot = lanes.slot(slot);
  }
  if (mRelocatingSlots && !task.supplementary) {
    if (slot == -1) {
      VY_LOG_ERROR("Relocation support model requires predetermined activation index.");
      closeModelQueue();
      fulfil(task, false);
      return;
    }
    // Inputs in a core's own memory wait for the core's lock: another
    // model's run may write there until then.
    if (!mModel->mRunDataOnChip.inputsOf(static_cast<size_t>(std::max(task.npu_op_idx, 0)))) {
      StatusCode status = StatusCode::InternalError;
      try {
        status = preUploadInputs(task, slot);
      } catch (const std::exception& error) {
        VY_LOG_ERROR("Pre-upload failed: {}", error.what());
      }
      if (status != StatusCode::OK) {
        VY_LOG_ERROR("Failed to preupload inputs for relocatable model");
        failTask(item);
        return;
      }
      task.pre_uploaded = true;
    }
  }
  CoreLocks& locks = mAccelerator->coreLocks();
  CoreId locked{Cluster::Error, Core::Error};
  uint64_t first = 0, second = 0;
  const auto& latencies = mModel->mConfig.finish_latencies;
  const auto bundle = static_cast<size_t>(task.npu_op_idx);
  const uint64_t limitMs = coreLockLimitMs(task.npu_op_idx >= 0 && bundle < latencies.size() ? latencies[bundle] : 0);
  // At the lock from here on: counted there, no longer on its way.
  task.heading.clear();
  if (const StatusCode status = lockTaskCores(locks, task, locked, first, second, limitMs, mStopping);
      status != StatusCode::OK) {
    // A card that grants no lock within the limit fails this call only: the
    // next runs once it grants locks again.
    failTask(item, status != StatusCode::Driver_WaitDoneTimeout);
    return;
  }
  NPUWatchdog* watchdog = nullptr;
  for (const auto& candidate : mWatchdogs)
    if (candidate->coreId() == locked && candidate->coreMode() == task.core_mode) {
      watchdog = candidate.get();
      break;
    }
  if (watchdog == nullptr) {
    VY_LOG_ERROR("No NPU watchdog for the locked core {:x}",
                 static_cast<uint32_t>(locked.cluster) | static_cast<uint32_t>(locked.core));
    locks.unlock(locked, task.core_mode);
    failTask(item);
    return;
  }
  watchdog->runTask(task, slot, first, second, [this] {
    closeModelQueue();
    VY_LOG_ERROR("A fatal error occurred while executing the NPU task. Please dispose of the model and relaunch it");
  });
  endTask(item);
}

StatusCode NPUTaskScheduler::preUploadInputs(NPUTask& task, int32_t slot) {
  TraceScope trace(&internal::traceRecorder(), TraceCategory{}, "copy to npu");
  const auto bundle = static_cast<size_t>(task.npu_op_idx);
  if (task.npu_op_idx < 0 || bundle >= mNPUOpDescs->size() || task.cores.empty()) return StatusCode::Model_BrokenZRB;
  const NPUOpDesc& desc = (*mNPUOpDescs)[bundle];
  const auto& records = desc.mBundle->getInputs();
  const bool interleave = mAccelerator->interleave() && desc.mInputInterleave;
  const int32_t count = std::max(task.batch_count, 1);
  const int32_t kind = desc.mBundle->batchKind();
  const auto slice = static_cast<uint64_t>(kind == 5 || kind == 6 ? count - 1 : 0);
  const uint64_t offset = mModel->mActivationManager.getOffset(task.npu_op_idx, slot, true);
  const Cluster cluster = task.cores.front().cluster;
  Driver& device = mAccelerator->device();
  return dispatchGroupInputs(task.task_group, task.batch_count, [&]() {
    for (size_t in = 0; in < task.input_buffers.size() && in < records.size(); ++in) {
      const uint8_t type = records[in].ioType;
      if (type == 5) continue;
      if (type != 0 && type != 1 && type != 2 && type != 4) {
        VY_LOG_ERROR("Invalid IOType {}", type);
        return StatusCode::Model_BrokenZRB;
      }
      std::vector<uint64_t> addresses;
      for (const zrb::Designation& d : records[in].designations)
        if (d.config.core.cluster == cluster) addresses.push_back(d.address);
      for (size_t j = 0; j < task.input_buffers[in].size(); ++j) {
        if (j >= addresses.size()) {
          VY_LOG_ERROR("No card address for buffer {} of input {}", j, in);
          return StatusCode::Model_BrokenZRB;
        }
        const Buffer buffer = task.input_buffers[in][j];
        const uint64_t size = type == 0 ? buffer.size / static_cast<uint64_t>(count) : buffer.size;
        const StatusCode status =
            transferSlice(device, true, addresses[j] + offset, buffer, type == 0 ? slice * size : 0, size, interleave);
        if (status != StatusCode::OK) return status;
      }
    }
    return StatusCode::OK;
  });
}

}  // namespace ketrovan
