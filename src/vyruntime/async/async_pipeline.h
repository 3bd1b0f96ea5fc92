// AsyncPipeline: the chain of elements that runs a model's asynchronous jobs
// (queue, input repositioning, NPU operation, queue, output repositioning, last
// element) on the two threads of its queues, and the job manager its futures
// share. A model builds one at launch when its configuration enables the
// pipeline and stops it first at dispose; a stopped pipeline refuses new jobs
// and leaves the futures of its jobs readable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <tavrel/tensor.h>
#include <vyruntime/future.h>
#include <vyruntime/ndarray.h>
#include <vyruntime/status.h>
#include <vyruntime/types.h>

#include "vyruntime/engine/memory_pool.h"

namespace ketrovan {

class AcceleratorImpl;
class AsyncInferJobManager;
class NPUOpDesc;
class PipelineElement;
class SubmissionGate;
class TaskQueue;

class AsyncPipeline {
 public:
  // Builds, links and checks the chain; both queue threads run on return. No
  // pipeline and Model_AsyncPipelineCheckFailed when a check fails; BadAlloc
  // and a line when the system refuses a queue's thread (none is left
  // running). descs, the queue and the pool are the model's and must outlive
  // the pipeline's running.
  static std::unique_ptr<AsyncPipeline> create(const std::vector<NPUOpDesc>& descs, TaskQueue* taskQueue,
                                               MemoryPool<AcceleratorImpl>* pool, CoreMode coreMode,
                                               const std::vector<CoreId>& targetCores, StatusCode& status,
                                               SubmissionGate* submissionGate = nullptr);
  // Stops the pipeline when it still runs.
  ~AsyncPipeline();
  AsyncPipeline(const AsyncPipeline&) = delete;
  AsyncPipeline& operator=(const AsyncPipeline&) = delete;

  // Jobs each queue holds before a pusher blocks.
  void setQueueCapacity(size_t capacity);
  // Callers blocked on the full first queue now (for tests).
  size_t blockedCallers() const;
  // Closes each queue in chain order, waiting for its thread to finish the jobs
  // it holds, then the job manager, which completes every job still pending
  // (one dropped at the closed first queue) with Model_AsyncPipelineNotAlive.
  // On return no pipeline thread touches a job's input arrays any more.
  void stop();

  // Queues one job over the input views (which may point into inputs) and
  // returns its future; blocks while the first queue is full. Out is int8_t or
  // float, In int8_t, uint8_t or float.
  template <typename Out, typename In>
  Future<Out> inferAsync(std::vector<NDArray<In>>&& inputs, std::vector<tavrel::Tensor>&& tensors, uint8_t layout,
                         bool hasBatchDim, int32_t bundle, uint64_t requestId, StatusCode& status);

  // The manager its futures share.
  const std::shared_ptr<AsyncInferJobManager>& jobManager() const { return mJobManager; }

 private:
  AsyncPipeline();

  std::shared_ptr<AsyncInferJobManager> mJobManager;
  std::vector<std::unique_ptr<PipelineElement>> mElements;  // chain order
};

}  // namespace ketrovan
