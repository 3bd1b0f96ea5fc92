// The exported Future: validity rules over FutureImpl; no exception leaves get.
#include <vyruntime/future.h>

#include <utility>

#include "vyruntime/async/async_infer_job_manager.h"
#include "vyruntime/async/future_impl.h"
#include "vyruntime/base/exported_call.h"
#include "vyruntime/base/log.h"

namespace ketrovan {

// Ties one job to one caller through a validity flag: a non-null impl sets it, a move carries it
// over and get clears it, so a result is claimed at most once. waitFor leaves the flag alone and
// may be repeated. A future still valid when replaced gives its job up without waiting, while one
// still valid when destroyed fetches the output and discards it.
template <typename T>
Future<T>::Future() = default;

template <typename T>
Future<T>::Future(std::unique_ptr<FutureImpl<T>> impl) : mImpl(std::move(impl)), mValid(mImpl != nullptr) {}

template <typename T>
Future<T>::Future(Future&& other) noexcept : mImpl(std::move(other.mImpl)), mValid(std::exchange(other.mValid, false)) {}

template <typename T>
Future<T>& Future<T>::operator=(Future&& other) noexcept {
  if (this != &other) {
    // Nobody reads the job dropped here: its result goes once it completes.
    if (mValid) mImpl->abandon();
    mImpl = std::move(other.mImpl);
    mValid = std::exchange(other.mValid, false);
  }
  return *this;
}

template <typename T>
Future<T>::~Future() {
  if (!mValid) return;
  VY_LOG_WARN("Future is being destroyed before its output is retrieved.");
  StatusCode dropped = StatusCode::OK;
  mImpl->get(kAsyncJobWaitMs, dropped);
}

template <typename T>
std::vector<NDArray<T>> Future<T>::get(StatusCode& sc) {
  if (!mValid) {
    sc = StatusCode::Future_NotValid;
    VY_LOG_ERROR("`Future::get` was called with an invalid future.");
    return {};
  }
  // Cleared before the fetch, so a failed or timed-out get uses the future up too, and the
  // destructor then returns at once instead of fetching again.
  mValid = false;
  return guardedResult<std::vector<NDArray<T>>>("Failed to get the outputs", sc, [&](std::vector<NDArray<T>>& out) {
    StatusCode status = StatusCode::OK;
    out = mImpl->get(kAsyncJobWaitMs, status);
    return status;
  });
}

template <typename T>
bool Future<T>::waitFor(int64_t timeout_ms) {
  if (!mValid) {
    VY_LOG_WARN("`Future::waitFor` was called with an invalid future.");
    return false;
  }
  return mImpl->waitFor(timeout_ms);
}

template class Future<float>;
template class Future<int8_t>;

}  // namespace ketrovan
