// QueueElement: a bounded blocking queue of jobs with a worker thread of its own,
// the point where a job changes threads. A pusher blocks while the queue holds
// its capacity of jobs (0: unbounded); the thread passes each job to the next
// element. Closing drains the queue through the next element, then joins. The
// thread starts through the OS layer, which may refuse it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "vyruntime/async/pipeline/pipeline_element.h"

namespace ketrovan {

class QueueElement : public PipelineElement {
 public:
  // Starts the thread; when the system refuses it the queue has none, and
  // startError() tells why.
  explicit QueueElement(std::string name);
  ~QueueElement() override;

  // The system's reason when the thread could not start; empty when it did.
  const std::string& startError() const { return mStartError; }

  // Queues the job, blocking while the queue is full; a closed queue logs and
  // drops it.
  void chain(AsyncInferJob&& job) override;
  void setCapacity(size_t capacity);
  // Pushers blocked on the full queue now (for tests).
  size_t blockedPushers();
  // Stops taking jobs, lets the thread drain the queue, and joins it. A second
  // call does nothing.
  void close();
  // What gives back the resources (host buffers) that a job still holds when
  // the elements after this queue threw on it. Set before the first job.
  void setJobRelease(std::function<void(AsyncInferJob&)> release) {
    mReleaseJob = std::move(release);
  }

 private:
  void run();
  // Passes the job on; an exception from the elements after this queue fails the
  // job with a status instead of ending the thread.
  void passOn(AsyncInferJob&& job);

  std::deque<AsyncInferJob> mQueue;
  bool mOpen = true;
  size_t mCapacity = 0;
  size_t mBlocked = 0;  // pushers waiting for room
  std::mutex mMutex;
  std::condition_variable mNotFull;
  std::condition_variable mNotEmpty;
  std::mutex mCloseMutex;  // serialises close (the join) between callers
  std::function<void(AsyncInferJob&)> mReleaseJob;
  std::string mStartError;
  std::thread mThread;
};

}  // namespace ketrovan
