// The pipeline's queues and their threads.
#include "vyruntime/async/pipeline/queue_element.h"

#include <exception>
#include <new>
#include <utility>

#include "os/os_thread.h"
#include "vyruntime/base/log.h"

namespace ketrovan {

// Moves jobs from the pushing thread to a worker thread in arrival order. chain waits for room and
// appends, run takes one job at a time from the front, and passOn drives the following elements
// and turns an exception into an error job. One mutex guards the queue, its capacity and the open
// flag.
QueueElement::QueueElement(std::string name) : PipelineElement(std::move(name)) {
  os::startThread(mThread, [this] { run(); }, mStartError);
}

QueueElement::~QueueElement() { close(); }

void QueueElement::chain(AsyncInferJob&& job) {
  std::unique_lock<std::mutex> lock(mMutex);
  // A closed queue counts as having room, so close can free blocked pushers; the test of mOpen
  // below then turns them away.
  const auto room = [this] { return mCapacity == 0 || mQueue.size() < mCapacity || !mOpen; };
  if (!room()) {
    ++mBlocked;
    mNotFull.wait(lock, room);
    --mBlocked;
  }
  if (!mOpen) {
    lock.unlock();
    VY_LOG_ERROR("{}: mQueue is closed but tried to push to it.", mName);
    return;
  }
  mQueue.push_back(std::move(job));
  lock.unlock();
  mNotEmpty.notify_one();
}

void QueueElement::setCapacity(size_t capacity) {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mCapacity = capacity;
  }
  // All are woken, since a larger capacity, or 0, may make room for several pushers at once.
  mNotFull.notify_all();
}

size_t QueueElement::blockedPushers() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mBlocked;
}

void QueueElement::close() {
  std::lock_guard<std::mutex> closing(mCloseMutex);
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mOpen = false;
  }
  mNotEmpty.notify_all();
  mNotFull.notify_all();
  // Must not run on the queue's own thread, which cannot join itself.
  if (mThread.joinable()) mThread.join();
}

void QueueElement::run() {
  for (;;) {
    std::unique_lock<std::mutex> lock(mMutex);
    mNotEmpty.wait(lock, [this] { return !mQueue.empty() || !mOpen; });
    if (mQueue.empty()) return;  // closed and drained
    AsyncInferJob job = std::move(mQueue.front());
    mQueue.pop_front();
    // Released before the job is processed, so that others can push meanwhile.
    lock.unlock();
    mNotFull.notify_one();
    passOn(std::move(job));
  }
}

void QueueElement::passOn(AsyncInferJob&& job) {
  if (mNext == nullptr) return;
  // Copied now, because the job may have been moved from by the time an exception is caught.
  const int32_t jobId = job.job_id;
  StatusCode failure = StatusCode::InternalError;
  try {
    // chain takes a reference: if it throws before moving the job away, the buffers are still in
    // job for the release below.
    mNext->chain(std::move(job));
    return;
  } catch (const std::bad_alloc&) {
    VY_LOG_ERROR("{}: job_id {} failed: out of memory.", mName, jobId);
    failure = StatusCode::BadAlloc;
  } catch (const std::exception& e) {
    VY_LOG_ERROR("{}: job_id {} failed with an exception: {}", mName, jobId, e.what());
  } catch (...) {
    VY_LOG_ERROR("{}: job_id {} failed with an unknown exception.", mName, jobId);
  }
  // Buffers the job still holds go back before its failure moves on.
  if (mReleaseJob) mReleaseJob(job);
  // The job's future learns the failure through an error job, which every
  // element passes on to the last one.
  try {
    mNext->chain(AsyncInferJob::error(jobId, failure));
  } catch (...) {
    VY_LOG_ERROR("{}: the failure of job_id {} could not be recorded.", mName, jobId);
  }
}

}  // namespace ketrovan
