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
#include "vyruntime/engine/slot_set.h"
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
  // the workers and the activation thread, and gives back every slot held.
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
  // The request submits no further task (it ended, done or not): the slot it
  // keeps goes back as soon as none of its tasks uses it.
  void endRequest(uint64_t requestId);

  size_t watchdogCount() const { return mWatchdogs.size(); }
  size_t workerThreads() const { return mWorkers.size(); }

  std::thread mDispatcher;

 private:
  // Per request of a model with one slot per request, or per group sharing one
  // slot on a model without: its slot (-1 while it waits for one), its tasks on
  // the workers, the tasks waiting behind its pending entry, whether it is done
  // with its slot, and the groups that share the slot: their task counts (read
  // at dispatch) and how many of their tasks have ended. The slot goes back
  // once none of its tasks runs and it failed, or its last bundle ended and no
  // group that shares the slot has a task still to come.
  struct GroupTasks {
    int32_t tasks = 0;
    int32_t ended = 0;
  };
  struct RequestSlot {
    int32_t slot = -1;
    int32_t inFlight = 0;
    std::vector<SlotTask> waiting;
    bool lastBundleEnded = false;
    bool failed = false;
    std::unordered_map<uint64_t, GroupTasks> groups;
  };

  // A core and a slot on it: the place where a request of a model that passes
  // data between bundles runs all of them.
  struct Lane {
    size_t watchdog = 0;
    int32_t slot = 0;
  };

  // The lanes of a model that passes data between bundles: one per watchdog
  // and watchdog slot (a relocatable model's slot is the model's, on one
  // watchdog), over the slots at which the bundles that write such data and
  // those that read it lie at one offset.
  void buildLanes();
  // A request's slot (a lane's index where the model has lanes), blocking
  // while every one is taken; -1 once stopped.
  int32_t acquireSlot();
  void releaseSlot(int32_t slot);
  // The scheduler, not the watchdogs, hands out the slots: a relocatable
  // model's activation slots, or lanes.
  bool assignsSlots() const;
  // A request keeps its slot from its first bundle to its last.
  bool slotPerRequest() const;
  // The key of the task's slot entry, under mSlotMapMutex: its request's,
  // unless the task is its request's only bundle (each chunk then has a slot
  // of its own) or a group's slot serves the group alone.
  uint64_t slotKeyOf(const SlotTask& item) const;
  void dispatch();
  void assignSlots();
  void work();
  // Counts a task of a slot-sharing group into its entry.
  void countGroupTask(RequestSlot& entry, const SlotTask& item);
  // Gives the entry's slot back (and fails the tasks waiting behind it) when
  // nothing holds it any more; true when the entry is gone.
  bool releaseIfDone(uint64_t key, RequestSlot& entry);
  // Ends a task that did not run: the model's queue closed (unless closeQueue
  // is false), then its slot back and its promise false.
  void failTask(SlotTask& item, bool closeQueue = true);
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
  std::vector<Lane> mLanes;
  SlotSet mLaneSlots;
  std::atomic<bool> mStopping{false};
};

}  // namespace ketrovan
