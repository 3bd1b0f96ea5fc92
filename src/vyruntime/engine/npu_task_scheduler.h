// NPUTaskScheduler: moves the NPU tasks of one launched model from its TaskQueue
// to the cores. A dispatcher thread takes the tasks; an activation thread gives
// tasks of relocatable models their activation slots; worker threads lock cores
// and run each task on the watchdog of the locked cores. Any failure of a task
// closes the model's TaskQueue.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <vyruntime/status.h>
#include <vyruntime/types.h>

#include "vyruntime/engine/npu_task.h"
#include "vyruntime/engine/npu_watchdog.h"
#include "vyruntime/engine/task_queue.h"

namespace ketrovan {

class AcceleratorImpl;
class ModelImpl;

// The watchdogs' core lists of a model of that core mode over its target cores.
std::vector<std::vector<CoreId>> watchdogCores(CoreMode mode, const std::vector<CoreId>& targets);
// The number of worker threads.
size_t workerCount(CoreMode mode, size_t targets, int32_t slots, bool relocatable, bool batchedLanguageModels);
// How long a worker waits for the card to grant a core lock: the bundle's run
// time-out, at least 30 s.
uint64_t coreLockLimitMs(uint64_t finishLatencyNs);

class NPUTaskScheduler {
 public:
  // Creates the watchdogs and starts the threads. status is OK, or the
  // watchdogs' failure (then no thread runs and the scheduler only waits to be
  // destroyed).
  NPUTaskScheduler(ModelImpl& model, AcceleratorImpl& accelerator, StatusCode& status);
  // The dispatcher must have been joined. Fails the tasks still queued, joins
  // the workers and the activation thread, and gives back every slot held.
  ~NPUTaskScheduler();
  NPUTaskScheduler(const NPUTaskScheduler&) = delete;
  NPUTaskScheduler& operator=(const NPUTaskScheduler&) = delete;

  // Ends the workers' waits for core locks (their tasks fail); called by
  // dispose before the threads are joined.
  void stop() { mStopping = true; }

  // Runs one task on a worker: pre-upload, core lock, watchdog, slot.
  void runTask(SlotTask& item);
  // Writes the first iteration's inputs of a relocatable model's task.
  StatusCode preUploadInputs(NPUTask& task, int32_t slot);
  // The request submits no further task (it ended, done or not): the slot it
  // keeps goes back as soon as none of its tasks uses it.
  void endRequest(uint64_t requestId);

  size_t watchdogCount() const { return mWatchdogs.size(); }
  size_t workerThreads() const { return mWorkers.size(); }

  std::thread mDispatcher;

 private:
  // Per request of a model with one slot per request, or per request whose
  // task group shares one slot: its slot (-1 while it waits for one), its
  // tasks on the workers, the tasks waiting behind its pending entry, and
  // whether it is done with its slot.
  struct RequestSlot {
    int32_t slot = -1;
    int32_t inFlight = 0;
    std::vector<NPUTask> waiting;
    bool lastBundleEnded = false;
    bool failed = false;
    // A group's shared slot on a model without one slot per request: the
    // group's tasks, and how many of them have ended.
    int32_t groupTasks = 0;
    int32_t groupEnded = 0;
  };

  void dispatch();
  void assignSlots();
  void work();
  // Ends a task that did not run: its slot back, promise false, queue closed.
  void failTask(SlotTask& item);
  // The task ended (ok or not); gives its slot back when nothing else holds it.
  void endTask(const SlotTask& item, bool ok);
  // Gives back the slots of tasks that never reach a worker.
  void dropTask(SlotTask& item);
  // The dispatcher could not queue the task: gives back its share of its
  // request's slot, or marks its request failed so the slot comes back.
  void abandonRequestTask(const SlotTask& item);
  bool perRequest(const SlotTask& item) const;
  void closeModelQueue();

  AcceleratorImpl* mAccelerator;
  ModelImpl* mModel;
  const std::vector<NPUOpDesc>* mNPUOpDescs;
  TaskQueue* mTaskQueue;
  std::vector<std::unique_ptr<NPUWatchdog>> mWatchdogs;
  std::mutex mSlotMapMutex;
  std::thread mActivationThread;
  SlotQueue mPendingQueue;
  std::unordered_map<uint64_t, RequestSlot> mRequestSlots;
  SlotQueue mWorkerQueue;
  std::vector<std::thread> mWorkers;
  bool mRelocatingSlots = false;
  std::atomic<bool> mStopping{false};
};

}  // namespace ketrovan
