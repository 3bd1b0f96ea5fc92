// The job manager's stores, instantiated for its three value types.
#include "vyruntime/async/job_id_future_map.h"

#include <future>
#include <utility>
#include <vector>

#include <tavrel/tensor.h>
#include <vyruntime/status.h>

#include "vyruntime/async/deadline.h"

namespace ketrovan {

// Keeps values by job number behind one mutex, with a condition variable for callers that arrive
// before their value. put and close change the state under the lock and then wake the waiters;
// take and peek share waitForEntry and differ in whether the entry stays. Closing refuses new
// values but leaves the stored ones to be collected.
template <typename T>
int JobIdFutureMap<T>::put(int32_t jobId, T&& value) {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    // Returns before the move, so the caller still has its value after a refusal.
    if (!mOpen) return kMapClosed;
    mMap.insert_or_assign(jobId, std::move(value));
  }
  mCond.notify_all();
  return kMapDone;
}

template <typename T>
typename std::map<int32_t, T>::iterator JobIdFutureMap<T>::waitForEntry(std::unique_lock<std::mutex>& lock,
                                                                        int32_t jobId, int64_t timeoutMs) {
  // The predicate is tested first, so a value already stored is returned without sleeping, even
  // with a timeout of 0.
  mCond.wait_until(lock, deadlineAfter(timeoutMs), [&] { return !mOpen || mMap.count(jobId) != 0; });
  return mMap.find(jobId);
}

template <typename T>
int JobIdFutureMap<T>::take(int32_t jobId, T& out, int64_t timeoutMs) {
  std::unique_lock<std::mutex> lock(mMutex);
  auto it = waitForEntry(lock, jobId, timeoutMs);
  // A missing entry in an open map means that the deadline passed; in a closed map none can arrive
  // any more.
  if (it == mMap.end()) return mOpen ? kMapTimeout : kMapClosed;
  // The lock is held from the lookup to the erase, so two takers cannot both get the value.
  out = std::move(it->second);
  mMap.erase(it);
  return kMapDone;
}

template <typename T>
template <typename Copy>
int JobIdFutureMap<T>::peek(int32_t jobId, Copy& out, int64_t timeoutMs) {
  std::unique_lock<std::mutex> lock(mMutex);
  auto it = waitForEntry(lock, jobId, timeoutMs);
  if (it == mMap.end()) return mOpen ? kMapTimeout : kMapClosed;
  out = it->second;
  return kMapDone;
}

template <typename T>
bool JobIdFutureMap<T>::takeFirst(int32_t& jobId, T& out) {
  std::lock_guard<std::mutex> lock(mMutex);
  if (mMap.empty()) return false;
  // The map is ordered by key: with jobs 7, 3 and 5 stored, job 3 comes out first.
  auto it = mMap.begin();
  jobId = it->first;
  out = std::move(it->second);
  mMap.erase(it);
  return true;
}

template <typename T>
bool JobIdFutureMap<T>::contains(int32_t jobId) const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mMap.count(jobId) != 0;
}

template <typename T>
size_t JobIdFutureMap<T>::size() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mMap.size();
}

template <typename T>
void JobIdFutureMap<T>::close() {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mOpen = false;
  }
  mCond.notify_all();
}

template class JobIdFutureMap<std::promise<StatusCode>>;
template class JobIdFutureMap<std::shared_future<StatusCode>>;
template class JobIdFutureMap<std::vector<tavrel::Tensor>>;
// Instantiating the class does not instantiate its member templates, so peek needs this line of
// its own.
template int JobIdFutureMap<std::shared_future<StatusCode>>::peek(int32_t, std::shared_future<StatusCode>&,
                                                                   int64_t);

}  // namespace ketrovan
