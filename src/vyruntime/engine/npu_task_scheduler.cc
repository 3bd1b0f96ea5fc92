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
// Keys of slot entries that serve one task group stand apart from request ids.
constexpr uint64_t kGroupKeyBit = uint64_t{1} << 63;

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
  mRelocatingSlots = model.mRelocatable && activations.mode != 0;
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
  for (SlotTask& item : mWorkerQueue.takeAll()) dropTask(item);
  for (std::thread& worker : mWorkers)
    if (worker.joinable()) worker.join();
  // acquire() ends once the slots are stopped; the launch starts them again.
  mPendingQueue.close();
  mModel->mActivationManager.stop();
  mLaneSlots.stop();
  for (SlotTask& item : mPendingQueue.takeAll()) dropTask(item);
  if (mActivationThread.joinable()) mActivationThread.join();
  // Slots kept by requests whose last bundle never ran.
  std::lock_guard<std::mutex> lock(mSlotMapMutex);
  for (auto& [request, entry] : mRequestSlots) {
    for (SlotTask& waiting : entry.waiting) fulfil(waiting.task, false);
    if (entry.slot >= 0) releaseSlot(entry.slot);
  }
  mRequestSlots.clear();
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
  if (!mModel->mPassesData || mWatchdogs.empty()) return;
  const ActivationManager& activations = mModel->mActivationManager;
  const int32_t slots = activations.mode != 0 ? std::max(activations.count, 1) : 1;
  // A slot whose copies of that data lie at different offsets for different
  // bundles (a fixed model moves each bundle's range on its own) would have a
  // reader read elsewhere than its writer wrote.
  std::vector<int32_t> agreeing;
  for (int32_t slot = 0; slot < slots; ++slot) {
    const std::vector<uint64_t> offsets = keptDataOffsets(*mModel, slot);
    if (std::adjacent_find(offsets.begin(), offsets.end(), std::not_equal_to<>()) == offsets.end())
      agreeing.push_back(slot);
    else
      VY_LOG_INFO("Bundles of the model keep the data they pass on at different offsets of activation slot {}: its "
                  "requests do not use that slot.",
                  slot);
  }
  const size_t watchdogs = mWatchdogs.size();
  // Lanes in order of their index spread the first requests over the cores.
  for (const int32_t slot : agreeing) {
    if (mRelocatingSlots) {
      mLanes.push_back({static_cast<size_t>(slot) % watchdogs, slot});
      continue;
    }
    for (size_t w = 0; w < watchdogs; ++w) mLanes.push_back({w, slot});
  }
  mLaneSlots.reset(mLanes.size());
}

int32_t NPUTaskScheduler::acquireSlot() {
  return mLanes.empty() ? mModel->mActivationManager.acquire() : mLaneSlots.acquire();
}

void NPUTaskScheduler::releaseSlot(int32_t slot) {
  if (mLanes.empty()) {
    mModel->mActivationManager.release(slot);
  } else if (!mLaneSlots.release(slot)) {
    VY_LOG_ERROR("Received a release request with an invalid lane {}.", slot);
  }
}

bool NPUTaskScheduler::slotPerRequest() const {
  return !mLanes.empty() || (mRelocatingSlots && mModel->mActivationManager.slotPerRequest);
}

bool NPUTaskScheduler::assignsSlots() const { return mRelocatingSlots || !mLanes.empty(); }

bool NPUTaskScheduler::perRequest(const SlotTask& item) const {
  if (!assignsSlots() || item.task.supplementary) return false;
  return slotPerRequest() || item.group_slot;
}

uint64_t NPUTaskScheduler::slotKeyOf(const SlotTask& item) const {
  const NPUTask& task = item.task;
  const uint64_t group = task.task_group != nullptr ? task.task_group->serial | kGroupKeyBit : task.request_id;
  if (!slotPerRequest()) return item.group_slot ? group : task.request_id;
  // A request that ran an earlier bundle holds its entry until its last one
  // ends; the chunks of a request of one bundle, dispatched together, would
  // share one slot's copy.
  if (task.npu_op_idx != task.last_npu_op_idx || mRequestSlots.count(task.request_id) != 0) return task.request_id;
  return group;
}

namespace {

int32_t groupTaskCount(const NPUTask& task) {
  std::lock_guard<std::mutex> lock(task.task_group->mutex);
  return task.task_group->task_count;
}

}  // namespace

void NPUTaskScheduler::closeModelQueue() {
  if (mTaskQueue != nullptr) mTaskQueue->close();
}

void NPUTaskScheduler::countGroupTask(RequestSlot& entry, const SlotTask& item) {
  if (!item.group_slot) return;
  // Read while the group lives: its tasks' promises are not set yet.
  entry.groups.try_emplace(item.group_serial, GroupTasks{groupTaskCount(item.task), 0});
}

bool NPUTaskScheduler::releaseIfDone(uint64_t key, RequestSlot& entry) {
  if (entry.inFlight > 0 || entry.slot < 0) return false;
  if (!entry.failed && !(entry.lastBundleEnded && entry.groups.empty())) return false;
  for (SlotTask& waiting : entry.waiting) fulfil(waiting.task, false);
  releaseSlot(entry.slot);
  mRequestSlots.erase(key);
  return true;
}

void NPUTaskScheduler::endTask(const SlotTask& item, bool ok) {
  const NPUTask& task = item.task;
  const int32_t slot = item.activation_slot;
  if (task.supplementary) return;
  if (!perRequest(item)) {
    if (slot >= 0) releaseSlot(slot);
    return;
  }
  std::lock_guard<std::mutex> lock(mSlotMapMutex);
  const auto found = mRequestSlots.find(item.slot_key);
  if (found == mRequestSlots.end()) return;
  RequestSlot& entry = found->second;
  if (slot >= 0) --entry.inFlight;
  if (!ok) entry.failed = true;
  // A group's tasks read its inputs from, and its last task writes its
  // outputs to, the one slot: it is done with the slot when all have ended.
  bool groupDone = true;
  if (const auto group = entry.groups.find(item.group_serial); item.group_slot && group != entry.groups.end()) {
    groupDone = ++group->second.ended >= group->second.tasks;
    if (groupDone) entry.groups.erase(group);
  }
  // Without one slot per request the entry serves one group alone.
  const bool lastBundle = !slotPerRequest() || task.npu_op_idx == task.last_npu_op_idx;
  if (lastBundle && groupDone) entry.lastBundleEnded = true;
  releaseIfDone(found->first, entry);
}

void NPUTaskScheduler::endRequest(uint64_t requestId) {
  if (!slotPerRequest()) return;
  std::lock_guard<std::mutex> lock(mSlotMapMutex);
  const auto found = mRequestSlots.find(requestId);
  if (found == mRequestSlots.end()) return;
  // Its last bundle will not come, nor any task of its groups: the slot goes
  // back once its tasks in flight (or still waiting for the slot) have ended.
  RequestSlot& entry = found->second;
  entry.lastBundleEnded = true;
  entry.groups.clear();
  releaseIfDone(found->first, entry);
}

void NPUTaskScheduler::dropTask(SlotTask& item) {
  if (perRequest(item) && item.activation_slot < 0) {
    // A pending entry: the tasks waiting behind it never run either.
    std::lock_guard<std::mutex> lock(mSlotMapMutex);
    const auto found = mRequestSlots.find(item.slot_key);
    if (found != mRequestSlots.end() && found->second.slot < 0) {
      for (SlotTask& waiting : found->second.waiting) fulfil(waiting.task, false);
      mRequestSlots.erase(found);
    }
  } else {
    endTask(item, false);
  }
  fulfil(item.task, false);
}

void NPUTaskScheduler::failTask(SlotTask& item, bool closeQueue) {
  // Closed before the caller hears of the failure: a call it makes at once
  // must find the model not launched.
  if (closeQueue) closeModelQueue();
  dropTask(item);
}

void NPUTaskScheduler::abandonRequestTask(const SlotTask& item) {
  if (item.activation_slot >= 0) {
    endTask(item, false);
    return;
  }
  if (!perRequest(item)) return;
  // The request's last bundle may never come now: it gives its slot back once
  // its tasks in flight have ended.
  std::lock_guard<std::mutex> lock(mSlotMapMutex);
  const auto found = mRequestSlots.find(item.slot_key);
  if (found != mRequestSlots.end()) found->second.failed = true;
}

void NPUTaskScheduler::dispatch() {
  if (mTaskQueue == nullptr) return;
  SlotTask item;
  while (mTaskQueue->take(item.task)) {
    item.activation_slot = -1;
    try {
      item.group_slot = assignsSlots() && sharesGroupSlot(item.task);
      item.group_serial = item.group_slot ? item.task.task_group->serial : 0;
      item.slot_key = item.task.request_id;
      bool pushed = true;
      if (!assignsSlots() || item.task.supplementary) {
        pushed = mWorkerQueue.push(item);
      } else if (perRequest(item)) {
        std::lock_guard<std::mutex> lock(mSlotMapMutex);
        item.slot_key = slotKeyOf(item);
        auto found = mRequestSlots.find(item.slot_key);
        const bool fresh = found == mRequestSlots.end();
        if (fresh) found = mRequestSlots.emplace(item.slot_key, RequestSlot()).first;
        RequestSlot& entry = found->second;
        countGroupTask(entry, item);
        if (entry.slot >= 0) {
          // The request holds a slot: its task runs on it.
          item.activation_slot = entry.slot;
          ++entry.inFlight;
          pushed = mWorkerQueue.push(item);
          if (!pushed) --entry.inFlight;
        } else if (!fresh) {
          // Waits behind the request's pending entry instead of taking a slot of its own.
          entry.waiting.push_back(std::move(item));
          item = SlotTask();
          continue;
        } else {
          try {
            pushed = mPendingQueue.push(item);
          } catch (...) {
            // No pending task: later tasks must not wait behind the entry.
            mRequestSlots.erase(found);
            throw;
          }
          if (!pushed) mRequestSlots.erase(found);
        }
      } else {
        pushed = mPendingQueue.push(item);
      }
      if (!pushed) {
        fulfil(item.task, false);
        return;
      }
    } catch (const std::exception& error) {
      VY_LOG_ERROR("NPU task dispatch failed: {}", error.what());
      closeModelQueue();
      abandonRequestTask(item);
      fulfil(item.task, false);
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
        dropTask(item);
        continue;
      }
      item.activation_slot = slot;
      if (!perRequest(item)) {
        if (!mWorkerQueue.push(item)) {
          releaseSlot(slot);
          fulfil(item.task, false);
          return;
        }
        continue;
      }
      std::lock_guard<std::mutex> lock(mSlotMapMutex);
      const uint64_t key = item.slot_key;
      RequestSlot& entry = mRequestSlots[key];
      entry.slot = slot;
      std::vector<SlotTask> ready;
      ready.push_back(std::move(item));
      for (SlotTask& waiting : entry.waiting) {
        waiting.activation_slot = slot;
        ready.push_back(std::move(waiting));
      }
      entry.waiting.clear();
      bool closed = false;
      for (SlotTask& task : ready) {
        if (!closed && mWorkerQueue.push(task)) {
          ++entry.inFlight;
          continue;
        }
        closed = true;
        fulfil(task.task, false);
      }
      if (closed) {
        entry.failed = true;
        releaseIfDone(key, entry);
        return;
      }
    } catch (const std::exception& error) {
      VY_LOG_ERROR("Activation slot assignment failed: {}", error.what());
      closeModelQueue();
      fulfil(item.task, false);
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
      VY_LOG_ERROR("NPU task failed on its worker: {}", error.what());
      closeModelQueue();
      failQuietly(item.task);
    }
    item = SlotTask();
  }
}

void NPUTaskScheduler::runTask(SlotTask& item) {
  NPUTask& task = item.task;
  int32_t slot = item.activation_slot;
  if (!mLanes.empty() && !task.supplementary) {
    if (slot < 0 || static_cast<size_t>(slot) >= mLanes.size()) {
      VY_LOG_ERROR("A model whose bundles pass data on the card requires a lane for each request.");
      failTask(item);
      return;
    }
    // Every bundle of the request on the lane's core, at its slot's copy.
    const Lane& lane = mLanes[static_cast<size_t>(slot)];
    if (mWatchdogs.size() > 1) task.cores = mWatchdogs[lane.watchdog]->cores();
    slot = lane.slot;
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
  const StatusCode status = watchdog->runTask(task, slot, first, second, [this] {
    closeModelQueue();
    VY_LOG_ERROR("A fatal error occurred while executing the NPU task. Please dispose of the model and relaunch it");
  });
  endTask(item, status == StatusCode::OK);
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
