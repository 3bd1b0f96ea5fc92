// Future<T>: the pending result of one asynchronous inference. A future is
// valid while it holds a job whose result has not been asked for; get reads the
// result once. Exported for T = float and T = int8_t.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <vyruntime/export.h>
#include <vyruntime/ndarray.h>
#include <vyruntime/status.h>

namespace ketrovan {

template <typename T>
class FutureImpl;
class FutureAccess;

template <typename T>
class VY_API Future {
 public:
  // An invalid future.
  Future();
  Future(const Future&) = delete;
  Future& operator=(const Future&) = delete;
  // The source is left invalid. Assignment drops the target's previous job
  // without waiting for it; the job's result is freed once the job completes.
  Future(Future&& other) noexcept;
  Future& operator=(Future&& other) noexcept;
  // A valid future warns and waits for its job (dropping the result) first.
  ~Future();

  // The job's output arrays; the future is invalid afterwards. On an invalid
  // future: an empty list, Future_NotValid and an error line. Each of get's
  // waits ends after 11000 ms. Once get returns any status but
  // Model_AsyncPipelineTimeout, the job is over and no pipeline thread reads its
  // input arrays again. On Model_AsyncPipelineTimeout the job may still be
  // queued or running, and its result is lost (freed once the job completes):
  // input memory that the arrays only view must stay valid until the model is
  // disposed or destroyed.
  std::vector<NDArray<T>> get(StatusCode& sc);
  // True when the result is ready within timeout_ms milliseconds; the future
  // stays valid and get still reads the result, also once the model's pipeline
  // has stopped. False and a warning on an invalid future.
  bool waitFor(int64_t timeout_ms);

 private:
  friend class FutureAccess;
  explicit Future(std::unique_ptr<FutureImpl<T>> impl);

  std::unique_ptr<FutureImpl<T>> mImpl;
  bool mValid = false;
};

extern template class Future<float>;
extern template class Future<int8_t>;

}  // namespace ketrovan
