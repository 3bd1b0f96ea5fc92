// FutureImpl<T>: the caller's side of an asynchronous job, a job number and a
// share of the job's manager. moveToNDArray turns a result tensor into a result
// array without copying its elements. T is int8_t or float; both are instantiated
// in future_impl.cc.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <tavrel/tensor.h>
#include <vyruntime/ndarray.h>
#include <vyruntime/status.h>

#include "vyruntime/async/async_infer_job_manager.h"

namespace ketrovan {

// The array takes over the tensor's storage (dense copy first when the tensor is
// strided or views memory it does not own). A tensor of another element type
// gives an empty array and an error line.
NDArray<int8_t> moveToNDArray(tavrel::Tensor& tensor, const int8_t* /*tag*/);
NDArray<float> moveToNDArray(tavrel::Tensor& tensor, const float* /*tag*/);

template <typename T>
NDArray<T> moveToNDArray(tavrel::Tensor& tensor) {
  return moveToNDArray(tensor, static_cast<const T*>(nullptr));
}

template <typename T>
class FutureImpl {
 public:
  FutureImpl(int32_t jobId, std::shared_ptr<AsyncInferJobManager> jobManager);

  // The job's output arrays in the bundle's output order; empty with a failed
  // status. A tensor that cannot be converted becomes an empty array in its place.
  std::vector<NDArray<T>> get(int64_t timeoutMs, StatusCode& status);
  bool waitFor(int64_t timeoutMs);
  // Gives the job up unread: the manager drops its result once it completes.
  void abandon();

 private:
  int32_t mJobId;
  std::shared_ptr<AsyncInferJobManager> mJobManager;
};

extern template class FutureImpl<int8_t>;
extern template class FutureImpl<float>;

}  // namespace ketrovan
