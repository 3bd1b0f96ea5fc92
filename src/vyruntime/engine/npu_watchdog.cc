// Running NPU tasks on a locked core group: the iteration loop that writes inputs,
// uploads programs and register memory, starts the cores and waits for them
// under a time-out derived from the model's finish latency, then reads outputs.
#include "vyruntime/engine/npu_watchdog.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>

#include "os/os_clock.h"
#include "vyruntime/base/log.h"
#include "vyruntime/base/runtime_statics.h"
#include "vyruntime/base/saturating.h"
#include "vyruntime/base/trace.h"
#include "vyruntime/card/accelerator_impl.h"
#include "vyruntime/card/card_memory.h"
#include "vyruntime/card/card_memory_map.h"
#include "vyruntime/card/core_locks.h"
#include "vyruntime/card/driver.h"
#include "vyruntime/engine/npu_task.h"
#include "vyruntime/model/model_impl.h"

namespace ketrovan {

namespace {

// Serves twice: runTimeoutNs falls back to these 10 s for a bundle with no finish latency, and
// infer gives the same time to the run that initialises instruction memory, which the bundle's own
// latency does not describe.
constexpr uint64_t kInitTimeoutNs = 10'000'000'000ull;
constexpr uint64_t kMinTimeoutNs = 1'000'000'000ull;
constexpr uint32_t kTimeoutSleepMs = 2903;

uint32_t coreValue(const CoreId& core) {
  return static_cast<uint32_t>(core.cluster) | static_cast<uint32_t>(core.core);
}

// Logs and hands back the status, so that the transfer loops can reject a bad type in a single
// return statement.
StatusCode invalidIOType(uint8_t type) {
  VY_LOG_ERROR("Invalid IOType {}", type);
  return StatusCode::Model_BrokenZRB;
}

// The card address of position j in a list, or nothing for a list too short.
bool addressAt(const std::vector<std::vector<uint64_t>>& lists, size_t index, size_t j, uint64_t& address) {
  if (index >= lists.size() || j >= lists[index].size()) {
    VY_LOG_ERROR("No card address for buffer {} of position {}", index, j);
    return false;
  }
  address = lists[index][j];
  return true;
}

// Whether an output of the bundle starts in cores' own memory at some slot's
// copy (a buffer lies whole in one kind of memory: the launch checks it). A
// relocatable model's copies that start there are found from its strides.
bool outputsOnChip(const CoreDesignations& view, const ActivationManager& activations, size_t bundle) {
  const std::vector<CardRange>& onChip = CardMemoryMap::builtIn().onChipMemory();
  const auto& table = activations.offsets;
  const std::vector<uint64_t> none{0};
  // A bundle with no row in the offset table, or an empty one, counts as having one copy at offset
  // 0.
  const std::vector<uint64_t>& offsets = bundle < table.size() && !table[bundle].empty() ? table[bundle] : none;
  auto startsOnChip = [&](uint64_t address) {
    if (!activations.inputStrides.empty())
      return !activations.forSlotsMeeting(static_cast<int32_t>(bundle), false, address, 1, onChip,
                                          [](int32_t) { return false; });
    return std::any_of(offsets.begin(), offsets.end(), [&](uint64_t offset) {
      // Testing the one byte at the buffer's start is enough, given the rule above. The saturating
      // sums keep an address near the top of the 64-bit range from wrapping round to a low one.
      const uint64_t at = saturatingAdd(address, offset);
      return !CardMemoryMap::builtIn().onChipCores(at, saturatingAdd(at, 1)).empty();
    });
  };
  for (const std::vector<uint64_t>& addresses : view.output_addresses)
    if (std::any_of(addresses.begin(), addresses.end(), startsOnChip)) return true;
  return false;
}

}  // namespace

// Ten times the finish latency, with a floor of 1 s. A latency of 300 ms gives 3 s; 50 ms gives
// 500 ms, which the floor raises to 1 s; 0 means no latency is known and gives 10 s. The division
// test comes before the multiplication so that a huge latency ends at the largest value instead of
// overflowing to a short time-out.
uint64_t runTimeoutNs(uint64_t finishLatencyNs) {
  uint64_t timeout = finishLatencyNs > std::numeric_limits<uint64_t>::max() / 10
                         ? std::numeric_limits<uint64_t>::max()
                         : finishLatencyNs * 10;
  if (timeout == 0) timeout = kInitTimeoutNs;
  return std::max(timeout, kMinTimeoutNs);
}

// Builds the per-bundle lists that the run methods index by npu_op_idx, so mBundleViews, mRmemMaps
// and mOutputsOnChip must get exactly one entry per bundle, in the model's order. The watchdog
// keeps pointers into the model and the accelerator, and both have to outlive it.
NPUWatchdog::NPUWatchdog(ModelImpl& model, AcceleratorImpl& accelerator, std::vector<CoreId> cores,
                         StatusCode& status)
    : mModel(&model),
      mNPUOpDescs(&model.mNPUOpDescs),
      mAccelerator(&accelerator),
      mDevice(&accelerator.device()),
      mCoreMode(model.mConfig.getCoreMode()),
      mCores(std::move(cores)) {
  // Set first so that the early return for an empty core list reports a failure; otherwise the
  // result of the register memory's setUp replaces it at the end.
  status = StatusCode::InternalError;
  if (mCores.empty()) return;
  // The first core stands for the group: in modes other than Global it is the one named when
  // unlocking, and infer restores only the on-chip data filed under it.
  mCoreId = mCores.front();
  const ActivationManager& activations = model.mActivationManager;
  for (size_t b = 0; b < mNPUOpDescs->size(); ++b) {
    const NPUOpDesc& desc = (*mNPUOpDescs)[b];
    mBundleViews.push_back(desc.getCoreDesignations(mCoreMode, mCores, model.mTargetCores, mCoreId));
    // Stores the address of the descriptor's map, not a copy: the model's descriptor list must not
    // be reallocated or changed while the watchdog lives.
    mRmemMaps.push_back(&desc.mCoreRmemAddresses);
    mOutputsOnChip.push_back(outputsOnChip(mBundleViews.back(), activations, b));
  }
  // Where the scheduler hands out a relocatable model's slots, a task brings
  // its own: a bit for each of millions would only sit there.
  const bool ownSlots = activations.mode != 0 && !model.relocatingSlots();
  // At least one slot exists even for a count of 0, because takeFreeSlot would otherwise wait for
  // ever. A single slot also makes slotGroup answer null, which turns off sharing within a group.
  mSlots.assign(ownSlots ? static_cast<size_t>(std::max(activations.count, 1)) : 1, false);
  mInterleave = accelerator.interleave();
  mDump = dumpSettingFromEnv();
  mRmem = std::make_unique<RegisterMemory>(*mDevice, mInterleave);
  status = mRmem->setUp(mRmemMaps, mCores, model.mTargetCores, mActivationPost);
}

NPUWatchdog::~NPUWatchdog() = default;

// Decides for takeSlot, giveSlot and leaveGroupSlot alike whether the task shares its group's
// slot; null means that it takes and frees a slot by itself. The three must agree on this, or
// slot_done would not match the slots taken.
TaskGroup* NPUWatchdog::slotGroup(const NPUTask& task) const {
  // With one slot every task runs on it; holding it from one task of a group
  // to the next would leave a task of another request, which has locked the
  // core, waiting for it while the group's next task waits for the core.
  return mSlots.size() > 1 && sharesGroupSlot(task) ? task.task_group : nullptr;
}

// The group's mutex is not held while waiting for a free slot, so other tasks of the group can
// still count themselves done meanwhile. That lets two tasks both find no slot: if A takes 0 and B
// takes 1 and A records first, B sees 0 in the group, frees 1 and returns 0.
int32_t NPUWatchdog::takeSlot(const NPUTask& task) {
  TaskGroup* group = slotGroup(task);
  if (group != nullptr) {
    std::lock_guard<std::mutex> lock(group->mutex);
    if (group->slot >= 0) return group->slot;
  }
  const int32_t slot = takeFreeSlot();
  if (group == nullptr) return slot;
  int32_t shared = slot;
  {
    std::lock_guard<std::mutex> lock(group->mutex);
    // Another task of the group got there first: its slot holds the inputs.
    if (group->slot < 0) {
      group->slot = slot;
      group->slot_watchdog = this;
    }
    shared = group->slot;
  }
  if (shared != slot) freeSlot(slot);
  return shared;
}

// A task outside a group frees its slot at once. In a group each finished task raises slot_done,
// and those before the last return early: with task_count 3, the first two calls leave the slot
// taken and the third goes on to free it.
void NPUWatchdog::giveSlot(const NPUTask& task, int32_t slot) {
  TaskGroup* group = slotGroup(task);
  if (group != nullptr) {
    std::lock_guard<std::mutex> lock(group->mutex);
    if (++group->slot_done < group->task_count) return;
  }
  freeSlot(slot);
}

// Counts a task of a group as done without the caller knowing the slot; slot and holder are read
// from the group. It raises the same slot_done as giveSlot, so a task must go through one of the
// two exactly once. If no task of the group ever took a slot, holder is null and nothing is freed.
void NPUWatchdog::leaveGroupSlot(const NPUTask& task) {
  TaskGroup* group = slotGroup(task);
  if (group == nullptr) return;
  NPUWatchdog* holder = nullptr;
  int32_t slot = -1;
  {
    // Holder and slot are copied under the group's mutex and used after it is released, so this
    // path does not hold the group's mutex and the slot mutex together.
    std::lock_guard<std::mutex> lock(group->mutex);
    if (++group->slot_done < group->task_count) return;
    holder = group->slot_watchdog;
    slot = group->slot;
  }
  if (holder != nullptr && slot >= 0) holder->freeSlot(slot);
}

// Hands out the lowest free index and blocks without a time limit while every slot is taken. The
// search is repeated after each wake-up, since a wake-up may be spurious or another thread may
// have taken the freed slot first.
int32_t NPUWatchdog::takeFreeSlot() {
  std::unique_lock<std::mutex> lock(mSlotMutex);
  for (;;) {
    const auto free = std::find(mSlots.begin(), mSlots.end(), false);
    if (free != mSlots.end()) {
      *free = true;
      return static_cast<int32_t>(free - mSlots.begin());
    }
    mSlotCond.wait(lock);
  }
}

void NPUWatchdog::freeSlot(int32_t slot) {
  {
    std::lock_guard<std::mutex> lock(mSlotMutex);
    mSlots[static_cast<size_t>(slot)] = false;
  }
  // Notified after the mutex is released, so the woken thread does not run straight into it. One
  // slot can serve one waiter, hence notify_one.
  mSlotCond.notify_one();
}

// Global mode unlocks core by core; the other modes make a single unlock call, which names the
// group by its first core and the mode.
StatusCode NPUWatchdog::unlockCores() {
  CoreLocks& locks = mAccelerator->coreLocks();
  if (mCoreMode != CoreMode::Global) return locks.unlock(mCoreId, mCoreMode);
  for (const CoreId& core : mCores) {
    const StatusCode status = locks.unlock(core, mCoreMode);
    if (status != StatusCode::OK) return status;
  }
  return StatusCode::OK;
}

// The caller must already hold the core lock; this method lets it go on both success and failure.
// Each iteration writes inputs, runs the cores and reads outputs. firstToken is the grant before
// this one on the cores, secondToken is this grant. The task's promise is fulfilled last, once the
// cores are unlocked and a slot taken here has been given back or counted done.
StatusCode NPUWatchdog::runTask(NPUTask& task, int32_t slot, uint64_t firstToken, uint64_t secondToken,
                                const std::function<void()>& beforeFailing) {
  bool locked = true;
  int32_t ownSlot = -1;
  // The one way out for a failure inside the run. It undoes just what is still held: the cores if
  // locked is still true, and the slot if it was taken here. beforeFailing runs ahead of the
  // promise, so its effects are in place when the submitter learns of the failure.
  auto end = [&](StatusCode status) {
    if (locked && unlockCores() != StatusCode::OK)
      VY_LOG_ERROR("Failed to unlock core after NPUWatchdog::infer() failure.");
    if (ownSlot >= 0) giveSlot(task, ownSlot);
    if (beforeFailing) beforeFailing();
    fulfil(task, false);
    return status;
  };
  try {
    // A slot the scheduler gave (a relocatable model's) is the task's own.
    if (slot < 0 && !task.supplementary) slot = ownSlot = takeSlot(task);
    {
      // The card hands this lock the token of the grant before it on these
      // cores: another than our last one means something else ran there since.
      std::lock_guard<std::mutex> lock(mRunMutex);
      // If our last grant was 7 and this task brings firstToken 7, the cores still hold what we
      // left there. A firstToken of 9 means another grant came between, so programs, register
      // memory and on-chip data must be written again. An owner token of 0 is the state before a
      // first run and forces the same.
      if (mOwnerToken == 0 || mOwnerToken != firstToken) mReload = mRestoreOnChip = true;
      mOwnerToken = secondToken;
    }
    const int32_t count = std::max(task.batch_count, 1);
    // Outputs in a core's own memory, and a dump, are read before the cores
    // are let go: another model's run may write there next. Elsewhere the
    // next task may start while this one reads.
    const auto bundle = static_cast<size_t>(task.npu_op_idx);
    const bool readHolding = mDump.on || (bundle < mOutputsOnChip.size() && mOutputsOnChip[bundle]);
    auto unlock = [&]() {
      // Cleared before the attempt, so that end does not try to unlock a second time when the
      // unlock itself fails.
      locked = false;
      return unlockCores();
    };
    for (int32_t i = 0; i < count; ++i) {
      // A pre-uploaded task already has its first iteration's inputs on the card. With a
      // batch_count of 3, only iterations 1 and 2 are written here.
      if (!(task.pre_uploaded && i == 0)) {
        const StatusCode status = dispatchInput(task, i, slot);
        if (status != StatusCode::OK) return end(status);
      }
      StatusCode status = inferEach(task, slot);
      if (status != StatusCode::OK) return end(status);
      const bool last = i == count - 1;
      // Earlier iterations keep the cores, as the next one runs on them. After the last, the cores
      // go either here, before the outputs are read, or below, after reading, depending on
      // readHolding.
      if (last && !readHolding && (status = unlock()) != StatusCode::OK) return end(status);
      if (mDump.on)
        dumpDDRBin(*mDevice, mModel->mZRB, mCoreId, mCoreMode, mDump.interleaved, mDump.delayMs,
                   mDump.dir + "bundle_" + std::to_string(task.npu_op_idx) + "_" + std::to_string(i) + ".bin");
      status = retrieveOutput(task, i, slot);
      if (status != StatusCode::OK) return end(status);
      if (last && readHolding && (status = unlock()) != StatusCode::OK) return end(status);
    }
  } catch (const std::exception& error) {
    VY_LOG_ERROR("NPU task of bundle {} failed: {}", task.npu_op_idx, error.what());
    return end(StatusCode::InternalError);
  }
  if (ownSlot >= 0) giveSlot(task, ownSlot);
  fulfil(task, true);
  return StatusCode::OK;
}

// Runs the bundle once with the task's present register values and once more for each further set:
// two further sets make three runs. Inputs are not written and outputs are not read in between.
// The first failure skips the remaining sets.
StatusCode NPUWatchdog::inferEach(NPUTask& task, int32_t slot) {
  StatusCode status = infer(task, slot);
  for (std::vector<int32_t>& values : task.further_rmem_values) {
    if (status != StatusCode::OK) break;
    task.rmem_values = std::move(values);
    status = infer(task, slot);
  }
  task.further_rmem_values.clear();
  return status;
}

// Moves size bytes between the card and the part of a host buffer that starts at offset. A size of
// 0 succeeds even for a null buffer; a transfer that moves fewer bytes than asked counts as
// failed.
StatusCode transferSlice(Driver& device, bool write, uint64_t address, Buffer buffer, uint64_t offset, uint64_t size,
                         bool interleave) {
  if (size == 0) return StatusCode::OK;
  const StatusCode failed =
      write ? StatusCode::Driver_FailedToWriteMemoryBuffer : StatusCode::Driver_FailedToReadMemoryBuffer;
  // The offset is compared first so that the subtraction cannot wrap. For a buffer of 4096 bytes
  // and offset 3072, a size of 1024 passes and 1025 fails.
  if (buffer.data == nullptr || offset > buffer.size || size > buffer.size - offset) return failed;
  // A slice at the buffer's start is moved directly; one further in goes through host memory
  // allocated from the device, which is freed whether or not the transfer succeeded.
  if (offset == 0) {
    const uint64_t moved = write ? writeCardMemory(device, address, 0, size, buffer.data, interleave)
                                 : readCardMemory(device, address, 0, size, buffer.data, interleave);
    return moved == size ? StatusCode::OK : failed;
  }
  void* temporary = nullptr;
  if (device.allocateHostMemory(&temporary, size) != StatusCode::OK || temporary == nullptr) {
    VY_LOG_ERROR("Failed to allocate host memory of size, {}", size);
    return StatusCode::Driver_FailedToAllocateHostMemory;
  }
  uint64_t moved = 0;
  if (write) {
    std::memcpy(temporary, buffer.data + offset, size);
    moved = writeCardMemory(device, address, 0, size, temporary, interleave);
  } else {
    moved = readCardMemory(device, address, 0, size, temporary, interleave);
    // Copied only after a full read, so a failed one leaves the caller's buffer as it was.
    if (moved == size) std::memcpy(buffer.data + offset, temporary, size);
  }
  device.freeHostMemory(temporary);
  return moved == size ? StatusCode::OK : failed;
}

StatusCode NPUWatchdog::dispatchInput(NPUTask& task, int32_t iteration, int32_t slot) {
  if (task.supplementary) return StatusCode::OK;
  TraceScope trace(&internal::traceRecorder(), TraceCategory{}, "copy to npu");
  const auto bundle = static_cast<size_t>(task.npu_op_idx);
  if (task.npu_op_idx < 0 || bundle >= mNPUOpDescs->size()) return StatusCode::Model_BrokenZRB;
  const NPUOpDesc& desc = (*mNPUOpDescs)[bundle];
  const auto& records = desc.mBundle->getInputs();
  const bool interleave = mInterleave && desc.mInputInterleave;
  const int32_t count = std::max(task.batch_count, 1);
  const int32_t kind = desc.mBundle->batchKind();
  // Batch kinds 5 and 6 take the slices from the end: with a count of 4, iteration 0 uses slice 3
  // and iteration 3 uses slice 0. retrieveOutput computes the same, which keeps an iteration's
  // inputs and outputs on one slice.
  const auto slice = static_cast<uint64_t>(kind == 5 || kind == 6 ? count - 1 - iteration : iteration);
  const uint64_t offset = mModel->mActivationManager.getOffset(task.npu_op_idx, slot, true);
  return dispatchGroupInputs(task.task_group, task.batch_count, [&]() {
    for (size_t in = 0; in < task.input_buffers.size(); ++in) {
      if (in >= records.size()) return StatusCode::Model_BrokenZRB;
      const uint8_t type = records[in].ioType;
      for (size_t j = 0; j < task.input_buffers[in].size(); ++j) {
        const Buffer buffer = task.input_buffers[in][j];
        if (type == 5) continue;
        if (type != 0 && type != 1 && type != 2 && type != 4) return invalidIOType(type);
        // Types 1 and 2 are written from the host just once. For later iterations retrieveOutput
        // has put the previous iteration's output at the input's address, and writing here again
        // would overwrite it.
        if ((type == 1 || type == 2) && iteration != 0) continue;
        uint64_t address = 0;
        if (!addressAt(mBundleViews[bundle].input_addresses, in, j, address)) return StatusCode::Model_BrokenZRB;
        // Type 0 holds the whole batch, so each iteration sends its share: 4096 bytes with a count
        // of 4 make slices of 1024, and slice 2 starts at byte 2048. The other types accepted here
        // are sent whole.
        const uint64_t size = type == 0 ? buffer.size / static_cast<uint64_t>(count) : buffer.size;
        const StatusCode status =
            transferSlice(*mDevice, true, address + offset, buffer, type == 0 ? slice * size : 0, size, interleave);
        if (status != StatusCode::OK) return status;
      }
    }
    return StatusCode::OK;
  });
}

// Writes the sections belonging to one core, or, with a null core, those of any core in this
// group. Sections of other cores are passed over, because the list covers the model and not just
// this watchdog.
StatusCode NPUWatchdog::writeSections(const std::vector<BinaryUpload>& uploads, const CoreId* core) {
  for (const BinaryUpload& upload : uploads) {
    const bool mine = core != nullptr ? upload.coreId == *core
                                      : std::find(mCores.begin(), mCores.end(), upload.coreId) != mCores.end();
    if (!mine) continue;
    if (writeCardMemory(*mDevice, upload.address, 0, upload.size, upload.buffer, mInterleave) != upload.size)
      return StatusCode::Driver_FailedToWriteMemoryBuffer;
  }
  return StatusCode::OK;
}

// Goes on to the remaining cores after one has timed out, so that each late core is logged. The
// time-out applies per core, so the waits can add up to the number of cores times timeoutNs. A
// core without a status register in the view is waited for with 0.
bool NPUWatchdog::waitCores(size_t bundle, uint64_t timeoutNs, const char* suffix) {
  const CoreDesignations& view = mBundleViews[bundle];
  bool all = true;
  for (size_t c = 0; c < mCores.size(); ++c) {
    const uint64_t status = c < view.status_registers.size() ? view.status_registers[c] : 0;
    if (!mDevice->waitDone(mCores[c], timeoutNs, status)) {
      VY_LOG_ERROR("[{:x}] Timeout occurred{}", coreValue(mCores[c]), suffix);
      all = false;
    }
  }
  return all;
}

StatusCode NPUWatchdog::startRefused(StatusCode status) {
  VY_LOG_ERROR("[{:x}] The card refused to start the core", coreValue(mCoreId));
  return status;
}

StatusCode NPUWatchdog::timedOut() {
  // Any value of the variable, even an empty one, turns the sleep on. infer still holds mRunMutex
  // during it, so no other run of this watchdog starts meanwhile.
  if (std::getenv("VYRUNTIME_DEV_SLEEP_ON_TIMEOUT") != nullptr) os::sleepFor(kTimeoutSleepMs);
  return StatusCode::Acc_NPUTimeout;
}

// One start of the cores, under mRunMutex because mReload, mRestoreOnChip, mLastBundle and
// mLastSlot describe what the cores hold now. The order is fixed: on-chip data, register memory,
// programs, start, wait.
StatusCode NPUWatchdog::infer(NPUTask& task, int32_t slot) {
  std::lock_guard<std::mutex> lock(mRunMutex);
  const auto bundle = static_cast<size_t>(task.npu_op_idx);
  if (task.npu_op_idx < 0 || bundle >= mNPUOpDescs->size()) return StatusCode::Model_BrokenZRB;

  StatusCode status = StatusCode::OK;
  // First, as at launch: register memory and programs may lie over it. What
  // launch filed under this lock alone (it lies in memory this lock holds).
  if (mRestoreOnChip) {
    TraceScope trace(&internal::traceRecorder(), TraceCategory{}, "copy on-chip data");
    for (const BinaryUpload& upload : mModel->mOnChipData.uploads) {
      if (upload.coreId != mCoreId) continue;
      if (writeCardMemory(*mDevice, upload.address, 0, upload.size, upload.buffer, mInterleave) != upload.size)
        return StatusCode::Driver_FailedToWriteMemoryBuffer;
    }
    // Cleared after the last section has been written; a failed write leaves the flag set, and the
    // next run restores everything again.
    mRestoreOnChip = false;
  }
  if (task.supplementary) {
    const auto& all = mModel->mSupplementaryBinBuffers;
    // The later lookups of this program, for its uploads and for mainUploads, do no check of their
    // own and rely on this one.
    if (bundle >= all.size() || task.supplementary_idx < 0 ||
        static_cast<size_t>(task.supplementary_idx) >= all[bundle].programs.size()) {
      VY_LOG_ERROR("No supplementary program {} for bundle {}", task.supplementary_idx, bundle);
      return StatusCode::Model_BrokenZRB;
    }
    status = mRmem->initSupplementary(task, all[bundle].programs[static_cast<size_t>(task.supplementary_idx)].rmemIds,
                                      mRmemMaps);
  } else {
    // Must come before the program upload below, which clears mReload: register memory has to see
    // the flag while it is still set.
    status = mRmem->init(task, slot, mReload, mLastSlot, mModel->mActivationManager);
  }
  if (status != StatusCode::OK) return status;
  mLastSlot = slot;

  // Programs stay on the cores between runs of one bundle. For bundles 2, 2, 5 on undisturbed
  // cores, the second run of 2 uploads nothing and 5 loads its own.
  const bool loaded = task.npu_op_idx == mLastBundle && !mReload;
  if (!task.supplementary && !loaded && bundle < mModel->mNPUBinBuffers.size()) {
    const NPUBinBuffers& programs = mModel->mNPUBinBuffers[bundle];
    if (programs.initMode == ImemInitKind::None || programs.initMode == ImemInitKind::InitStart) {
      TraceScope trace(&internal::traceRecorder(), TraceCategory{}, "copy npu binary");
      status = writeSections(programs.uploads, nullptr);
      if (status != StatusCode::OK) return status;
      mReload = false;
    } else if (programs.initMode == ImemInitKind::Init) {
      TraceScope trace(&internal::traceRecorder(), TraceCategory{}, "init imem");
      // This kind writes a single section, the first that belongs to a core of the group, then
      // starts the cores on it and waits. The bundle's own start further down must not happen
      // before that run is done.
      const auto first = std::find_if(programs.uploads.begin(), programs.uploads.end(), [&](const BinaryUpload& u) {
        return std::find(mCores.begin(), mCores.end(), u.coreId) != mCores.end();
      });
      if (first == programs.uploads.end()) {
        VY_LOG_ERROR("No IMEM_INIT found");
        return StatusCode::Acc_NoIMemInitFound;
      }
      if (writeCardMemory(*mDevice, first->address, 0, first->size, first->buffer, mInterleave) != first->size)
        return StatusCode::Driver_FailedToWriteMemoryBuffer;
      status = mDevice->postInfer(mCores);
      if (status != StatusCode::OK) return startRefused(status);
      if (!waitCores(bundle, kInitTimeoutNs, " while init imem...")) return timedOut();
      mReload = false;
    }
  }
  // The reload flag is raised before the first write, so a supplementary upload that fails halfway
  // also makes the next ordinary run load its program.
  if (task.supplementary) {
    // Its program and register words take the core's: the bundle's next run
    // loads its own again.
    mReload = true;
    TraceScope trace(&internal::traceRecorder(), TraceCategory{}, "copy npu binary");
    const SupplementaryProgram& program =
        mModel->mSupplementaryBinBuffers[bundle].programs[static_cast<size_t>(task.supplementary_idx)];
    status = writeSections(program.uploads, nullptr);
    if (status != StatusCode::OK) return status;
  }
  // Recorded for supplementary tasks too; mReload, set above, still keeps the next run of the same
  // bundle from being taken as loaded.
  mLastBundle = task.npu_op_idx;

  bool finished = false;
  {
    TraceScope run(&internal::traceRecorder(), TraceCategory{}, "run npu");
    // An idle core that was never started reports done at once: a refused start
    // fails here, before any output of an earlier run is read back.
    if (bundle < mActivationPost.size() && mActivationPost[bundle])
      status = mDevice->postInferWithActivation(
          mCores, static_cast<uint32_t>(mModel->mActivationManager.getOffset(task.npu_op_idx, slot, true)));
    else
      status = mDevice->postInfer(mCores);
    if (status != StatusCode::OK) return startRefused(status);
    const auto& latencies = mModel->mConfig.finish_latencies;
    // A bundle beyond the end of the latency list passes 0, which runTimeoutNs turns into 10 s.
    const uint64_t timeout = runTimeoutNs(bundle < latencies.size() ? latencies[bundle] : 0);
    TraceScope wait(&internal::traceRecorder(), TraceCategory{}, "wait core");
    finished = waitCores(bundle, timeout, "");
  }
  if (!finished) return timedOut();

  // Puts the bundle's main sections back for each core of the group in turn. A supplementary run
  // returns here and does not reach finishGroupRun.
  if (task.supplementary) {
    TraceScope trace(&internal::traceRecorder(), TraceCategory{}, "copy npu binary");
    for (const CoreId& core : mCores) {
      if (writeSections(mModel->mSupplementaryBinBuffers[bundle].mainUploads, &core) != StatusCode::OK) {
        VY_LOG_ERROR("Failed to re-upload IMEM");
        return StatusCode::Driver_FailedToWriteMemoryBuffer;
      }
    }
    return StatusCode::OK;
  }
  finishGroupRun(task.task_group, task.batch_count);
  return StatusCode::OK;
}

StatusCode NPUWatchdog::retrieveOutput(NPUTask& task, int32_t iteration, int32_t slot) {
  // The check for an empty list also protects the front() call below, which needs at least one
  // output.
  if (task.supplementary || task.output_buffers.empty()) return StatusCode::OK;
  TraceScope trace(&internal::traceRecorder(), TraceCategory{}, "copy from npu");
  const auto bundle = static_cast<size_t>(task.npu_op_idx);
  if (task.npu_op_idx < 0 || bundle >= mNPUOpDescs->size()) return StatusCode::Model_BrokenZRB;
  const NPUOpDesc& desc = (*mNPUOpDescs)[bundle];
  const auto& records = desc.mBundle->getOutputs();
  const bool interleave = mInterleave && desc.mOutputInterleave;
  const int32_t count = std::max(task.batch_count, 1);
  const int32_t kind = desc.mBundle->batchKind();
  const auto slice = static_cast<uint64_t>(kind == 5 || kind == 6 ? count - 1 - iteration : iteration);
  const uint64_t offset = mModel->mActivationManager.getOffset(task.npu_op_idx, slot, false);
  const uint64_t inputOffset = mModel->mActivationManager.getOffset(task.npu_op_idx, slot, true);
  const CoreDesignations& view = mBundleViews[bundle];
  return retrieveGroupOutputs(task.task_group, task.batch_count, [&]() {
    // The first output sets the number of positions, and an output with fewer is rejected as a
    // broken model.
    const size_t positions = task.output_buffers.front().size();
    for (size_t out = 0; out < task.output_buffers.size(); ++out) {
      if (out >= records.size()) return StatusCode::Model_BrokenZRB;
      const uint8_t type = records[out].ioType;
      if (type > 5) return invalidIOType(type);
      if (type == 5) continue;
      for (size_t j = 0; j < positions; ++j) {
        if (j >= task.output_buffers[out].size()) return StatusCode::Model_BrokenZRB;
        const Buffer buffer = task.output_buffers[out][j];
        uint64_t address = 0;
        if (!addressAt(view.output_addresses, out, j, address)) return StatusCode::Model_BrokenZRB;
        // Type 3 is the sliced output, as type 0 is the sliced input: each iteration fills its own
        // part of the host buffer. Other types are read whole, so a later iteration overwrites
        // what an earlier one read.
        const uint64_t size = type == 3 ? buffer.size / static_cast<uint64_t>(count) : buffer.size;
        StatusCode status = transferSlice(*mDevice, false, address + offset, buffer, type == 3 ? slice * size : 0, size, interleave);
        if (status != StatusCode::OK) return status;
        // Output number out feeds the input of the same number. With a count of 4, iterations 0, 1
        // and 2 write their result back for the next one; after iteration 3 nothing follows, so
        // the result stays in the host buffer alone. The cores are still locked here, since only
        // the last iteration may let them go.
        if ((type == 1 || type == 2) && iteration < count - 1) {
          uint64_t back = 0;
          if (!addressAt(view.input_addresses, out, j, back)) return StatusCode::Model_BrokenZRB;
          // The next iteration reads the input at the slot's copy, as it was written.
          status = transferSlice(*mDevice, true, back + inputOffset, buffer, 0, size, interleave);
          if (status != StatusCode::OK) return status;
        }
      }
    }
    return StatusCode::OK;
  });
}

}  // namespace ketrovan
