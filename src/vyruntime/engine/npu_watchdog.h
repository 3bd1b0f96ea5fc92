// NPUWatchdog: runs NPU tasks of one launched model on one core or one group of
// cores that a worker of the model's scheduler has locked. Per iteration it
// writes the inputs, loads programs and register memory when needed, starts the
// cores, waits for them under a time-out and reads the outputs; after the last
// iteration it unlocks the cores and fulfils the task's promise.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <vyruntime/status.h>
#include <vyruntime/types.h>

#include "vyruntime/engine/register_memory.h"

namespace ketrovan {

class AcceleratorImpl;
class Driver;
class ModelImpl;
class NPUOpDesc;
struct NPUTask;
struct TaskGroup;
struct BinaryUpload;

// The wait for a run: 10 x the finish latency (saturating), 10 s for a latency
// of 0, at least 1 s.
uint64_t runTimeoutNs(uint64_t finishLatencyNs);

// Moves size bytes at offset in buffer to (write) or from address, through a
// temporary DMA buffer of the device unless offset is 0 (the caller's buffer
// must then be a DMA buffer itself).
StatusCode transferSlice(Driver& device, bool write, uint64_t address, Buffer buffer, uint64_t offset, uint64_t size,
                         bool interleave);

class NPUWatchdog {
 public:
  // A watchdog of cores (its own core first) for a created model whose bundles
  // and programs are in place. status is OK, or the failure after which the
  // watchdog must not be used. A bundle without registers for the own core
  // throws std::out_of_range.
  NPUWatchdog(ModelImpl& model, AcceleratorImpl& accelerator, std::vector<CoreId> cores, StatusCode& status);
  ~NPUWatchdog();
  NPUWatchdog(const NPUWatchdog&) = delete;
  NPUWatchdog& operator=(const NPUWatchdog&) = delete;

  // Runs every iteration of the task on the locked cores and unlocks them;
  // fulfils the task's promise exactly once. Tokens: the two owner tokens of the
  // core lock. On a failure, beforeFailing runs once the cores are unlocked and
  // the slot is free, before the promise is set.
  StatusCode runTask(NPUTask& task, int32_t slot, uint64_t firstToken, uint64_t secondToken,
                     const std::function<void()>& beforeFailing = {});
  StatusCode dispatchInput(NPUTask& task, int32_t iteration, int32_t slot);
  StatusCode infer(NPUTask& task, int32_t slot);
  // infer, then once more with each of the task's further register values.
  StatusCode inferEach(NPUTask& task, int32_t slot);
  StatusCode retrieveOutput(NPUTask& task, int32_t iteration, int32_t slot);

  // A task that fails before any watchdog runs it (its core not granted)
  // counts as done with its group's slot, which goes back to the watchdog
  // that holds it once the group's last task is done with it.
  void leaveGroupSlot(const NPUTask& task);

  CoreId coreId() const { return mCoreId; }
  CoreMode coreMode() const { return mCoreMode; }
  const std::vector<CoreId>& cores() const { return mCores; }
  const DumpSetting& dumpSetting() const { return mDump; }

 private:
  // Unlocks the watchdog's cores; OK or the first failure.
  StatusCode unlockCores();
  // Writes the sections that belong to core (any core of the watchdog when null).
  StatusCode writeSections(const std::vector<BinaryUpload>& uploads, const CoreId* core);
  // Waits for every core with the bundle's status registers; false when one did
  // not finish (each logged with suffix).
  bool waitCores(size_t bundle, uint64_t timeoutNs, const char* suffix);
  StatusCode timedOut();
  // Logs the refused start of the cores; returns status.
  StatusCode startRefused(StatusCode status);
  // The task's group when its tasks share one slot (the watchdog has several).
  TaskGroup* slotGroup(const NPUTask& task) const;
  // The lowest free slot, waiting while all are taken; a task of a group that
  // shares one slot gets the group's.
  int32_t takeSlot(const NPUTask& task);
  // Gives the slot back; a group's slot only when its last task is done with it.
  void giveSlot(const NPUTask& task, int32_t slot);
  int32_t takeFreeSlot();
  void freeSlot(int32_t slot);

  ModelImpl* mModel;
  const std::vector<NPUOpDesc>* mNPUOpDescs;
  AcceleratorImpl* mAccelerator;
  Driver* mDevice;
  CoreMode mCoreMode;
  std::vector<CoreId> mCores;
  CoreId mCoreId;
  std::vector<CoreDesignations> mBundleViews;
  // Per bundle: an output lies in cores' own memory, read before the cores
  // are let go.
  std::vector<bool> mOutputsOnChip;
  std::mutex mRunMutex;
  int32_t mLastSlot = -1;
  std::mutex mSlotMutex;
  std::condition_variable mSlotCond;
  std::vector<bool> mSlots;
  std::vector<bool> mActivationPost;
  bool mInterleave = false;
  DumpSetting mDump;
  int32_t mLastBundle = -1;
  std::unique_ptr<RegisterMemory> mRmem;
  std::vector<const CoreRmemMap*> mRmemMaps;
  uint64_t mOwnerToken = 0;
  bool mReload = true;
  // What the model's launch wrote into the own memory of the cores its lock
  // holds must be written again: something else ran there since the last run.
  bool mRestoreOnChip = true;
};

}  // namespace ketrovan
