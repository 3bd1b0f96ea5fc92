// The blocking task queues.
#include "vyruntime/engine/task_queue.h"

namespace ketrovan {

template <typename Item>
void WorkQueue<Item>::open() {
  std::lock_guard<std::mutex> lock(mMutex);
  mOpen = true;
}

template <typename Item>
void WorkQueue<Item>::close() {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mOpen = false;
  }
  mCond.notify_all();
}

template <typename Item>
bool WorkQueue<Item>::isOpen() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mOpen;
}

template <typename Item>
bool WorkQueue<Item>::push(Item& item) {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mOpen) return false;
    mItems.push_back(std::move(item));
  }
  mCond.notify_one();
  return true;
}

template <typename Item>
bool WorkQueue<Item>::take(Item& item) {
  std::unique_lock<std::mutex> lock(mMutex);
  mCond.wait(lock, [this] { return !mItems.empty() || !mOpen; });
  if (mItems.empty()) return false;
  item = std::move(mItems.front());
  mItems.pop_front();
  return true;
}

template <typename Item>
std::deque<Item> WorkQueue<Item>::takeAll() {
  std::lock_guard<std::mutex> lock(mMutex);
  return std::exchange(mItems, {});
}

bool TaskQueue::push(NPUTask& task) {
  // The heading is set before queuing because a taker may own the task as soon as the base push
  // releases its mutex; setting it afterwards would touch a task that was moved away.
  if (mLocks != nullptr && !task.heading.active() && !task.cores.empty())
    task.heading = mLocks->heading(task.cores, task.core_mode);
  if (WorkQueue<NPUTask>::push(task)) return true;
  task.heading.clear();
  return false;
}

size_t TaskQueue::drain() {
  // Closing comes first: a push that follows is refused, so no task can slip in behind takeAll and
  // be left without an answer. The tasks are failed after takeAll has released the mutex.
  close();
  std::deque<NPUTask> left = takeAll();
  for (NPUTask& task : left) fulfil(task, false);
  return left.size();
}

// The member templates are defined in this source file, so an Item type without a line here fails
// to link.
template class WorkQueue<NPUTask>;
template class WorkQueue<SlotTask>;

}  // namespace ketrovan
