// FutureImpl<T>: the caller's side of an asynchronous job, a job number and a
// share of the job's manager; its result tensors become arrays through
// moveToNDArray (inference/result_arrays.h). T is int8_t or float; both are
// instantiated in future_impl.cc.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <tavrel/tensor.h>
#include <vyruntime/ndarray.h>
#include <vyruntime/status.h>

#include "vyruntime/async/async_infer_job_manager.h"
#include "vyruntime/inference/result_arrays.h"

namespace ketrovan {

template <typename T>
class FutureImpl {
 public:
  FutureImpl(int32_t jobId, std::shared_ptr<AsyncInferJobManager> jobManager);

  // The job's output arrays in the bundle's output order; empty with a failed
  // status, also when one of them cannot be handed back whole.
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
