// AsyncInferJobManager: the meeting point of the pipeline thread that finishes an
// asynchronous job and the caller who waits for it. It numbers jobs from 0, keeps
// per job a completion promise, its future (the job's done_future) and, once the
// job succeeded, its output tensors; closing it completes every pending job with
// Model_AsyncPipelineNotAlive and wakes every waiter. A job whose future is gone
// unread leaves nothing behind once it has completed. Shared by the pipeline and
// the futures of its jobs, so a future always reads a live (maybe closed) manager.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <future>
#include <mutex>
#include <set>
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
  // One that times out is given up: it is dropped once the job completes.
  StatusCode getOutput(int32_t jobId, std::vector<tavrel::Tensor>& outputs, int64_t timeoutMs);
  // True once the job has completed; waits on a copy of the done_future, so the
  // result stays where getOutput finds it, also after the close.
  bool waitFor(int32_t jobId, int64_t timeoutMs);
  // The job's future is gone unread: its done_future and outputs are dropped
  // now if the job has completed, else as it completes.
  void abandonJob(int32_t jobId);
  void close();

  // Entries of each store and jobs given up while running, for tests and benchmarks.
  struct Held {
    size_t promises = 0;
    size_t doneFutures = 0;
    size_t outputs = 0;
    size_t abandoned = 0;
  };
  Held held() const;

 private:
  // Fulfils the job's promise; then drops the job's result if its future is gone.
  void complete(int32_t jobId, std::promise<StatusCode>& promise, StatusCode status);
  // True (and the mark removed) when the job was given up.
  bool takeAbandonMark(int32_t jobId);
  void dropResult(int32_t jobId);

  std::atomic<int32_t> mNextJobId{0};
  JobIdFutureMap<std::promise<StatusCode>> mPromises;
  // Shared futures: a waiter waits on its own copy, never holding the entry.
  JobIdFutureMap<std::shared_future<StatusCode>> mDoneFutures;
  JobIdFutureMap<std::vector<tavrel::Tensor>> mOutputs;
  // Jobs given up before they completed; whoever sees both the mark and the
  // completion (the completer or abandonJob) drops the result, once.
  mutable std::mutex mAbandonedMutex;
  std::set<int32_t> mAbandoned;
};

}  // namespace ketrovan
