// TaskQueue: the queue of NPU tasks of one launched model. Submitters push, the
// scheduler's dispatcher takes, and disposing closes and drains it. The scheduler's
// own queues of tasks with activation slots behave the same (SlotQueue).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "vyruntime/engine/npu_task.h"

namespace ketrovan {

// First in, first out, open at construction. Instantiated for NPUTask and SlotTask.
template <typename Item>
class WorkQueue {
 public:
  WorkQueue() = default;
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  void open();
  // Wakes every waiting taker; items already queued can still be taken.
  void close();
  bool isOpen();
  // Moves item to the back and wakes one taker; false when the queue is closed,
  // in which case item is left untouched with its caller.
  bool push(Item& item);
  // Waits while the queue is empty and open; false only once it is empty and closed.
  bool take(Item& item);
  // Everything still queued, front first.
  std::deque<Item> takeAll();

 private:
  std::deque<Item> mItems;
  bool mOpen = true;
  std::mutex mMutex;
  std::condition_variable mCond;
};

class TaskQueue : public WorkQueue<NPUTask> {
 public:
  // locks (null: none) counts each task pushed towards its cores.
  static std::unique_ptr<TaskQueue> create(CoreLocks* locks = nullptr) {
    auto queue = std::make_unique<TaskQueue>();
    queue->mLocks = locks;
    return queue;
  }
  // WorkQueue::push, the task counted towards its cores (unless its
  // submitter counts it already) once queued.
  bool push(NPUTask& task);
  // Closes the queue and fails every task still in it, front first; returns how many.
  size_t drain();

 private:
  CoreLocks* mLocks = nullptr;
};

using SlotQueue = WorkQueue<SlotTask>;

extern template class WorkQueue<NPUTask>;
extern template class WorkQueue<SlotTask>;

}  // namespace ketrovan
