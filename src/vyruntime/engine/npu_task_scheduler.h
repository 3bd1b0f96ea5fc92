// NPUTaskScheduler: moves the NPU tasks of one launched model from its TaskQueue
// to the cores. A dispatcher thread takes the tasks; an activation thread gives
// a task whose submitter holds no slot for it one of its own, where the model
// needs one (a relocatable model's activation slot, or a lane); worker threads
// lock cores and run each task on the watchdog of the locked cores. Any failure
// of a task closes the model's TaskQueue.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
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
// The number of workers a model's slots and cores call for.
size_t workerCount(CoreMode mode, size_t targets, int32_t slots, bool relocatable, bool batchedLanguageModels);
// The most worker threads started for a model with this many watchdogs: the
// tasks its cores can serve at once (a model without watchdogs still gets
// workers, which fail its tasks).
size_t workerLimit(size_t watchdogs);
// How long a worker waits for the card to grant a core lock while no task of
// this process holds the core: the bundle's run time-out, at least 30 s.
uint64_t coreLockLimitMs(uint64_t finishLatencyNs);

class NPUTaskScheduler {
 public:
  // Creates the watchdogs and starts the threads. status is OK, the
  // watchdogs' failure, or BadAlloc when the system refuses a thread (logged;
  // the model's TaskQueue is then closed). On a failure no task runs and the
  // dispatcher is joined: the scheduler only waits to be destroyed.
  NPUTaskScheduler(ModelImpl& model, AcceleratorImpl& accelerator, StatusCode& status);
  // The dispatcher must have been joined. Fails the tasks still queued, joins
  // the workers and the activation thread, and gives back the slots it took.
  ~NPUTaskScheduler();
  NPUTaskScheduler(const NPUTaskScheduler&) = delete;
  NPUTaskScheduler& operator=(const NPUTaskScheduler&) = delete;

  // Ends the workers' waits for cores no task of this process holds (their
  // tasks fail); called by dispose before the threads are joined.
  void stop() { mStopping = true; }

  // Runs one task on a worker: pre-upload, core lock, watchdog, slot.
  void runTask(SlotTask& item);
  // Writes the first iteration's inputs of a relocatable model's task.
  StatusCode preUploadInputs(NPUTask& task, int32_t slot);

  size_t watchdogCount() const { return mWatchdogs.size(); }
  size_t workerThreads() const { return mWorkers.size(); }

  std::thread mDispatcher;

 private:
  // The model's lanes, where it has any (lane_set.h): for a model that passes
  // data between bundles one per watchdog and watchdog slot (a relocatable
  // model's slot is the model's, on one watchdog: lane k on slot k), over the
  // slots at which the bundles that write such data and those that read it
  // lie at one offset; for a relocatable model whose requests keep one slot,
  // one per slot. Worked out from the slot, not kept per lane.
  void buildLanes();
  // The scheduler hands out slots to tasks whose submitter holds none: a
  // relocatable model's activation slots, or lanes.
  bool assignsSlots() const;
  // A slot (a lane's index where the model has lanes) for one task, blocking
  // while every one is taken; -1 once stopped.
  int32_t acquireSlot();
  void releaseSlot(int32_t slot);
  void dispatch();
  void assignSlots();
  void work();
  // Ends a task that did not run: the model's queue closed (unless closeQueue
  // is false), then its slot back and its promise false.
  void failTask(SlotTask& item, bool closeQueue = true);
  // The task ended (ok or not): the slot the scheduler took for it goes back.
  void endTask(SlotTask& item);
  void closeModelQueue();

  AcceleratorImpl* mAccelerator;
  ModelImpl* mModel;
  const std::vector<NPUOpDesc>* mNPUOpDescs;
  TaskQueue* mTaskQueue;
  std::vector<std::unique_ptr<NPUWatchdog>> mWatchdogs;
  std::thread mActivationThread;
  SlotQueue mPendingQueue;
  SlotQueue mWorkerQueue;
  std::vector<std::thread> mWorkers;
  bool mRelocatingSlots = false;
  std::atomic<bool> mStopping{false};
};

}  // namespace ketrovan
