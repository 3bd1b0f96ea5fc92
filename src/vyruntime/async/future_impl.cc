// Futures of asynchronous jobs and the hand-over of result tensors to arrays.
#include "vyruntime/async/future_impl.h"

#include <utility>

#include "vyruntime/base/log.h"

namespace ketrovan {
namespace {

template <typename T>
NDArray<T> moveTensor(tavrel::Tensor& tensor, tavrel::DType wanted) {
  if (tensor.dtype() != wanted) {
    VY_LOG_ERROR("Can't convert Tensor (dtype: {}) to NDArray.", static_cast<int>(tensor.dtype()));
    return {};
  }
  // A view of memory the tensor does not own is copied, so the array never
  // outlives the memory it points into.
  tavrel::Tensor dense =
      tensor.storage() == nullptr ? tensor.clone() : tensor.contiguous();
  const int64_t count = dense.numel();
  if (!dense.defined() || (dense.data() == nullptr && count > 0)) {
    VY_LOG_ERROR("Can't convert Tensor (dtype: {}) to NDArray: it holds no data.",
                 static_cast<int>(tensor.dtype()));
    return {};
  }
  NDArray<T> array;
  array.mShape.assign(dense.mShape.begin(), dense.mShape.end());
  array.mCount = count;
  // Shares the storage; the data pointer is the first element.
  array.mData = internal::NDArrayData(std::shared_ptr<void>(dense.storage(), dense.data()));
  tensor = tavrel::Tensor();
  return array;
}

}  // namespace

NDArray<int8_t> moveToNDArray(tavrel::Tensor& tensor, const int8_t*) {
  return moveTensor<int8_t>(tensor, tavrel::DType::kI8);
}

NDArray<float> moveToNDArray(tavrel::Tensor& tensor, const float*) {
  return moveTensor<float>(tensor, tavrel::DType::kF32);
}

template <typename T>
FutureImpl<T>::FutureImpl(int32_t jobId, std::shared_ptr<AsyncInferJobManager> jobManager)
    : mJobId(jobId), mJobManager(std::move(jobManager)) {}

template <typename T>
std::vector<NDArray<T>> FutureImpl<T>::get(int64_t timeoutMs, StatusCode& status) {
  std::vector<tavrel::Tensor> tensors;
  status = mJobManager->getOutput(mJobId, tensors, timeoutMs);
  std::vector<NDArray<T>> arrays;
  if (status != StatusCode::OK) return arrays;
  arrays.reserve(tensors.size());
  for (tavrel::Tensor& tensor : tensors) arrays.push_back(moveToNDArray<T>(tensor));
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
