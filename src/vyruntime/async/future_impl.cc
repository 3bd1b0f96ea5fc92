// Futures of asynchronous jobs.
#include "vyruntime/async/future_impl.h"

#include <utility>

namespace ketrovan {

// Forwards each call to the job manager under the stored job number, so the future keeps no job
// state of its own, and its share keeps the manager alive. get additionally turns the fetched
// tensors into arrays.
template <typename T>
FutureImpl<T>::FutureImpl(int32_t jobId, std::shared_ptr<AsyncInferJobManager> jobManager)
    : mJobId(jobId), mJobManager(std::move(jobManager)) {}

template <typename T>
std::vector<NDArray<T>> FutureImpl<T>::get(int64_t timeoutMs, StatusCode& status) {
  std::vector<tavrel::Tensor> tensors;
  status = mJobManager->getOutput(mJobId, tensors, timeoutMs);
  if (status != StatusCode::OK) return {};
  std::vector<NDArray<T>> arrays(tensors.size());
  for (size_t j = 0; j < tensors.size(); ++j) {
    status = moveToNDArray(tensors[j], outputLabel(j), arrays[j]);
    // Arrays already converted are discarded with the local list, so output 0 is lost as well when
    // output 1 fails.
    if (status != StatusCode::OK) return {};
  }
  return arrays;
}

template <typename T>
bool FutureImpl<T>::waitFor(int64_t timeoutMs) {
  return mJobManager->waitFor(mJobId, timeoutMs);
}

template <typename T>
void FutureImpl<T>::abandon() {
  mJobManager->abandonJob(mJobId);
}

template class FutureImpl<int8_t>;
template class FutureImpl<float>;

}  // namespace ketrovan
