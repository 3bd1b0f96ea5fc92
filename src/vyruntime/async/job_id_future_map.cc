// The job manager's stores, instantiated for its three value types.
#include "vyruntime/async/job_id_future_map.h"

#include <future>
#include <utility>
#include <vector>

#include <tavrel/tensor.h>
#include <vyruntime/status.h>

#include "vyruntime/async/deadline.h"

namespace ketrovan {

template <typename T>
int JobIdFutureMap<T>::put(int32_t jobId, T&& value) {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mOpen) return kMapClosed;
    mMap.insert_or_assign(jobId, std::move(value));
  }
  mCond.notify_all();
  return kMapDone;
}

template <typename T>
int JobIdFutureMap<T>::take(int32_t jobId, T& out, int64_t timeoutMs) {
  const Clock::time_point deadline = deadlineAfter(timeoutMs);
  std::unique_lock<std::mutex> lock(mMutex);
  mCond.wait_until(lock, deadline, [&] { return !mOpen || mMap.count(jobId) != 0; });
  auto it = mMap.find(jobId);
  if (it != mMap.end()) {
    out = std::move(it->second);
    mMap.erase(it);
    return kMapDone;
  }
  return mOpen ? kMapTimeout : kMapClosed;
}

template <typename T>
bool JobIdFutureMap<T>::takeFirst(int32_t& jobId, T& out) {
  std::lock_guard<std::mutex> lock(mMutex);
  if (mMap.empty()) return false;
  auto it = mMap.begin();
  jobId = it->first;
  out = std::move(it->second);
  mMap.erase(it);
  return true;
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
template class JobIdFutureMap<std::future<StatusCode>>;
template class JobIdFutureMap<std::vector<tavrel::Tensor>>;

}  // namespace ketrovan
