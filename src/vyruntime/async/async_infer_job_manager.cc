// Job numbers, completions and outputs of asynchronous jobs.
#include "vyruntime/async/async_infer_job_manager.h"

#include <utility>

#include "vyruntime/async/deadline.h"
#include "vyruntime/base/log.h"

namespace ketrovan {
namespace {

constexpr int64_t kTakeBackMs = 1;
constexpr const char* kWrongPath =
    "Unexpected code path reached. Internal implementation of AsyncInferJobManager is wrong.";

// Waits for the future until timeoutMs passes (0 or less: checks once).
bool readyWithin(const std::future<StatusCode>& future, int64_t timeoutMs) {
  return future.wait_until(deadlineAfter(timeoutMs)) == std::future_status::ready;
}

}  // namespace

StatusCode AsyncInferJobManager::createJob(int& jobId) {
  jobId = mNextJobId.fetch_add(1);
  std::promise<StatusCode> promise;
  std::future<StatusCode> doneFuture = promise.get_future();
  if (mDoneFutures.put(jobId, std::move(doneFuture)) != kMapDone) {
    return StatusCode::Model_AsyncPipelineNotAlive;
  }
  if (mPromises.put(jobId, std::move(promise)) != kMapDone) {
    std::future<StatusCode> dropped;
    mDoneFutures.take(jobId, dropped, kTakeBackMs);
    return StatusCode::Model_AsyncPipelineNotAlive;
  }
  return StatusCode::OK;
}

StatusCode AsyncInferJobManager::setError(int32_t jobId, StatusCode status) {
  std::promise<StatusCode> promise;
  if (mPromises.take(jobId, promise, kAsyncJobWaitMs) != kMapDone) {
    return StatusCode::Model_AsyncPipelineNotAlive;
  }
  promise.set_value(status);
  return StatusCode::OK;
}

StatusCode AsyncInferJobManager::setOutput(int32_t jobId, std::vector<tavrel::Tensor>&& outputs) {
  // Stored before the completion is signalled, so a reader that sees OK finds them.
  if (mOutputs.put(jobId, std::move(outputs)) != kMapDone) {
    return StatusCode::Model_AsyncPipelineNotAlive;
  }
  std::promise<StatusCode> promise;
  if (mPromises.take(jobId, promise, kAsyncJobWaitMs) != kMapDone) {
    return StatusCode::Model_AsyncPipelineNotAlive;
  }
  promise.set_value(StatusCode::OK);
  return StatusCode::OK;
}

StatusCode AsyncInferJobManager::getOutput(int32_t jobId, std::vector<tavrel::Tensor>& outputs,
                                           int64_t timeoutMs) {
  std::future<StatusCode> doneFuture;
  if (mDoneFutures.take(jobId, doneFuture, timeoutMs) != kMapDone) {
    return StatusCode::Model_AsyncPipelineNotAlive;
  }
  if (!doneFuture.valid()) {
    VY_LOG_ERROR("{}", kWrongPath);
    return StatusCode::InternalError;
  }
  if (!readyWithin(doneFuture, timeoutMs)) {
    VY_LOG_ERROR("Timeout occurred after waiting {} milliseconds for done_future.", timeoutMs);
    return StatusCode::Model_AsyncPipelineTimeout;
  }
  StatusCode status = StatusCode::InternalError;
  try {
    status = doneFuture.get();
  } catch (const std::future_error&) {
    // A promise dropped unfulfilled: never expected, never thrown at the caller.
    VY_LOG_ERROR("{}", kWrongPath);
    return StatusCode::InternalError;
  }
  if (status != StatusCode::OK) return status;
  switch (mOutputs.take(jobId, outputs, timeoutMs)) {
    case kMapDone:
      return StatusCode::OK;
    case kMapClosed:
      return StatusCode::Model_AsyncPipelineNotAlive;
    default:
      VY_LOG_ERROR("Timeout occurred after waiting {} milliseconds for outputs.", timeoutMs);
      return StatusCode::Model_AsyncPipelineTimeout;
  }
}

bool AsyncInferJobManager::waitFor(int32_t jobId, int64_t timeoutMs) {
  std::future<StatusCode> doneFuture;
  if (mDoneFutures.take(jobId, doneFuture, timeoutMs) != kMapDone) return false;
  bool ready = false;
  if (!doneFuture.valid()) {
    VY_LOG_ERROR("{}", kWrongPath);
  } else {
    ready = readyWithin(doneFuture, timeoutMs);
  }
  putBackDoneFuture(jobId, std::move(doneFuture));
  return ready;
}

void AsyncInferJobManager::putBackDoneFuture(int32_t jobId, std::future<StatusCode>&& doneFuture) {
  if (mDoneFutures.put(jobId, std::move(doneFuture)) != kMapDone) {
    VY_LOG_WARN(
        "Failed to put done_future back to JobIdFutureMap in AsyncInferJobManager::waitFor. "
        "The map was closed.");
  }
}

void AsyncInferJobManager::close() {
  mPromises.close();
  mDoneFutures.close();
  mOutputs.close();
  // Fulfilled outside the map's mutex, smallest job number first.
  for (;;) {
    int32_t jobId = 0;
    std::promise<StatusCode> promise;
    if (!mPromises.takeFirst(jobId, promise)) break;
    promise.set_value(StatusCode::Model_AsyncPipelineNotAlive);
  }
}

}  // namespace ketrovan
