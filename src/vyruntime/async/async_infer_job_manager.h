// AsyncInferJobManager: the meeting point of the pipeline thread that finishes an
// asynchronous job and the caller who waits for it. It numbers jobs from 0, keeps
// per job a completion promise, its future (the job's done_future) and, once the
// job succeeded, its output tensors; closing it completes every pending job with
// Model_AsyncPipelineNotAlive and wakes every waiter. Shared by the pipeline and
// the futures of its jobs, so a future always reads a live (maybe closed) manager.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <vector>

#include <tavrel/tensor.h>
#include <vyruntime/status.h>

#include "vyruntime/async/job_id_future_map.h"

namespace ketrovan {

// How long the pipeline's last element and a reading future wait for a job.
inline constexpr int64_t kAsyncJobWaitMs = 11000;

class AsyncInferJobManager {
 public:
  AsyncInferJobManager() = default;
  AsyncInferJobManager(const AsyncInferJobManager&) = delete;
  AsyncInferJobManager& operator=(const AsyncInferJobManager&) = delete;

  // A new job number with its promise and done_future; Model_AsyncPipelineNotAlive
  // once closed. Logs nothing (the caller does).
  StatusCode createJob(int& jobId);
  // Completes the job with status; Model_AsyncPipelineNotAlive when its promise
  // is not found within 11000 ms or the manager is closed.
  StatusCode setError(int32_t jobId, StatusCode status);
  // Stores the outputs, then completes the job with OK.
  StatusCode setOutput(int32_t jobId, std::vector<tavrel::Tensor>&& outputs);
  // Waits for the job and moves its outputs out; the job's result is consumed.
  StatusCode getOutput(int32_t jobId, std::vector<tavrel::Tensor>& outputs, int64_t timeoutMs);
  // True once the job has completed; does not consume its result.
  bool waitFor(int32_t jobId, int64_t timeoutMs);
  void close();

 private:
  void putBackDoneFuture(int32_t jobId, std::future<StatusCode>&& doneFuture);

  std::atomic<int32_t> mNextJobId{0};
  JobIdFutureMap<std::promise<StatusCode>> mPromises;
  JobIdFutureMap<std::future<StatusCode>> mDoneFutures;
  JobIdFutureMap<std::vector<tavrel::Tensor>> mOutputs;
};

}  // namespace ketrovan
