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
bool readyWithin(const std::shared_future<StatusCode>& future, int64_t timeoutMs) {
  return future.wait_until(deadlineAfter(timeoutMs)) == std::future_status::ready;
}

}  // namespace

StatusCode AsyncInferJobManager::createJob(int& jobId) {
  jobId = mNextJobId.fetch_add(1);
  std::promise<StatusCode> promise;
  std::shared_future<StatusCode> doneFuture = promise.get_future().share();
  if (mDoneFutures.put(jobId, std::move(doneFuture)) != kMapDone) {
    return StatusCode::Model_AsyncPipelineNotAlive;
  }
  if (mPromises.put(jobId, std::move(promise)) != kMapDone) {
    std::shared_future<StatusCode> dropped;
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
  complete(jobId, promise, status);
  return StatusCode::OK;
}

StatusCode AsyncInferJobManager::setOutput(int32_t jobId, std::vector<tavrel::Tensor>&& outputs) {
  // Stored before the completion is signalled, so a reader that sees OK finds them.
  if (mOutputs.put(jobId, std::move(outputs)) != kMapDone) {
    return StatusCode::Model_AsyncPipelineNotAlive;
  }
  std::promise<StatusCode> promise;
  if (mPromises.take(jobId, promise, kAsyncJobWaitMs) != kMapDone) {
    // The job completed otherwise (the close did it): nobody reads these.
    std::vector<tavrel::Tensor> unread;
    mOutputs.take(jobId, unread, 0);
    return StatusCode::Model_AsyncPipelineNotAlive;
  }
  complete(jobId, promise, StatusCode::OK);
  return StatusCode::OK;
}

StatusCode AsyncInferJobManager::getOutput(int32_t jobId, std::vector<tavrel::Tensor>& outputs,
                                           int64_t timeoutMs) {
  std::shared_future<StatusCode> doneFuture;
  if (mDoneFutures.take(jobId, doneFuture, timeoutMs) != kMapDone) {
    return StatusCode::Model_AsyncPipelineNotAlive;
  }
  if (!doneFuture.valid()) {
    VY_LOG_ERROR("{}", kWrongPath);
    return StatusCode::InternalError;
  }
  if (!readyWithin(doneFuture, timeoutMs)) {
    VY_LOG_ERROR("Timeout occurred after waiting {} milliseconds for done_future.", timeoutMs);
    abandonJob(jobId);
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
  std::shared_future<StatusCode> doneFuture;
  if (mDoneFutures.peek(jobId, doneFuture, timeoutMs) != kMapDone) return false;
  if (!doneFuture.valid()) {
    VY_LOG_ERROR("{}", kWrongPath);
    return false;
  }
  return readyWithin(doneFuture, timeoutMs);
}

void AsyncInferJobManager::abandonJob(int32_t jobId) {
  {
    std::lock_guard<std::mutex> lock(mAbandonedMutex);
    mAbandoned.insert(jobId);
  }
  // Its promise gone, the job has completed or is completing: its completer
  // took the promise before this mark was set, or finds the mark after.
  if (!mPromises.contains(jobId) && takeAbandonMark(jobId)) dropResult(jobId);
}

void AsyncInferJobManager::complete(int32_t jobId, std::promise<StatusCode>& promise, StatusCode status) {
  promise.set_value(status);
  if (takeAbandonMark(jobId)) dropResult(jobId);
}

bool AsyncInferJobManager::takeAbandonMark(int32_t jobId) {
  std::lock_guard<std::mutex> lock(mAbandonedMutex);
  return mAbandoned.erase(jobId) != 0;
}

void AsyncInferJobManager::dropResult(int32_t jobId) {
  // Taken out, then freed here, outside the stores' mutexes.
  std::shared_future<StatusCode> doneFuture;
  mDoneFutures.take(jobId, doneFuture, 0);
  std::vector<tavrel::Tensor> outputs;
  mOutputs.take(jobId, outputs, 0);
}

AsyncInferJobManager::Held AsyncInferJobManager::held() const {
  Held held{mPromises.size(), mDoneFutures.size(), mOutputs.size(), 0};
  std::lock_guard<std::mutex> lock(mAbandonedMutex);
  held.abandoned = mAbandoned.size();
  return held;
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
    complete(jobId, promise, StatusCode::Model_AsyncPipelineNotAlive);
  }
}

}  // namespace ketrovan
