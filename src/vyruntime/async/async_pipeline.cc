// Building, feeding and stopping a model's asynchronous pipeline.
#include "vyruntime/async/async_pipeline.h"

#include <type_traits>
#include <utility>

#include "vyruntime/async/async_infer_job_manager.h"
#include "vyruntime/async/future_access.h"
#include "vyruntime/async/pipeline/processing_elements.h"
#include "vyruntime/async/pipeline/queue_element.h"
#include "vyruntime/base/log.h"
#include "vyruntime/engine/thread_start.h"

namespace ketrovan {
namespace {

// The lists of the job that keep the caller's arrays alive.
std::vector<NDArray<float>>& inputsOf(AsyncInferJob& job, const float*) { return job.float_inputs; }
std::vector<NDArray<int8_t>>& inputsOf(AsyncInferJob& job, const int8_t*) { return job.int8_inputs; }
std::vector<NDArray<uint8_t>>& inputsOf(AsyncInferJob& job, const uint8_t*) { return job.uint8_inputs; }

}  // namespace

AsyncPipeline::AsyncPipeline() : mJobManager(std::make_shared<AsyncInferJobManager>()) {}

std::unique_ptr<AsyncPipeline> AsyncPipeline::create(const std::vector<NPUOpDesc>& descs, TaskQueue* taskQueue,
                                                     MemoryPool<AcceleratorImpl>* pool, CoreMode coreMode,
                                                     const std::vector<CoreId>& targetCores, StatusCode& status,
                                                     SubmissionGate* submissionGate) {
  // Each queue starts its thread as it is built; when the system refuses one,
  // the pipeline's destructor closes the queue already running.
  std::unique_ptr<AsyncPipeline> pipeline(new AsyncPipeline());
  std::vector<std::unique_ptr<PipelineElement>>& elements = pipeline->mElements;
  const auto refused = [&status](const QueueElement& queue) {
    if (queue.startError().empty()) return false;
    status = threadsNotStarted("the thread of the asynchronous pipeline's " + queue.name(), queue.startError(),
                               ", or with the asynchronous pipeline disabled");
    return true;
  };
  auto first = std::make_unique<QueueElement>("queue_elem_0");
  QueueElement* inputQueue = first.get();
  elements.push_back(std::move(first));
  if (refused(*inputQueue)) return nullptr;
  elements.push_back(std::make_unique<InputRepositionElement>("input_repos_elem"));
  auto npuElement = std::make_unique<NPUOpElement>("npu_op_elem", descs, taskQueue, pool, coreMode, targetCores,
                                                   submissionGate);
  const NPUOpElement* npu = npuElement.get();
  elements.push_back(std::move(npuElement));
  auto second = std::make_unique<QueueElement>("queue_elem_1");
  QueueElement* outputQueue = second.get();
  elements.push_back(std::move(second));
  if (refused(*outputQueue)) return nullptr;
  elements.push_back(std::make_unique<OutputRepositionElement>("output_repos_elem"));
  elements.push_back(std::make_unique<LastElement>("last_elem", pipeline->mJobManager.get()));
  for (size_t i = 0; i + 1 < elements.size(); ++i) elements[i]->setNext(elements[i + 1].get());

  // What a queue thread gives back of a job the elements after it threw on.
  const auto release = [npu](AsyncInferJob& job) { npu->releaseJob(job); };
  inputQueue->setJobRelease(release);
  outputQueue->setJobRelease(release);

  for (const std::unique_ptr<PipelineElement>& element : elements) {
    if (!element->check()) {
      VY_LOG_ERROR("Check for AsyncPipeline failed.");
      status = StatusCode::Model_AsyncPipelineCheckFailed;
      return nullptr;
    }
  }
  status = StatusCode::OK;
  return pipeline;
}

AsyncPipeline::~AsyncPipeline() {
  stop();
  for (std::unique_ptr<PipelineElement>& element : mElements) element.reset();
}

void AsyncPipeline::setQueueCapacity(size_t capacity) {
  for (const std::unique_ptr<PipelineElement>& element : mElements) {
    if (auto* queue = dynamic_cast<QueueElement*>(element.get())) queue->setCapacity(capacity);
  }
}

size_t AsyncPipeline::blockedCallers() const {
  auto* first = mElements.empty() ? nullptr : dynamic_cast<QueueElement*>(mElements.front().get());
  return first != nullptr ? first->blockedPushers() : 0;
}

void AsyncPipeline::stop() {
  // The queues go first, in chain order: each stops taking jobs (a job pushed
  // from now on is dropped unread) and its thread finishes the ones it holds.
  // Once the first queue's thread has ended, no thread reads a caller's array
  // again; once the second's has, every job it held has its outcome. Only then
  // does the manager complete the rest (jobs dropped at the closed first queue)
  // with Model_AsyncPipelineNotAlive, so no future is fulfilled while its input
  // may still be read.
  for (const std::unique_ptr<PipelineElement>& element : mElements) {
    if (auto* queue = dynamic_cast<QueueElement*>(element.get())) queue->close();
  }
  mJobManager->close();
}

template <typename Out, typename In>
Future<Out> AsyncPipeline::inferAsync(std::vector<NDArray<In>>&& inputs, std::vector<tavrel::Tensor>&& tensors,
                                      uint8_t layout, bool hasBatchDim, int32_t bundle, uint64_t requestId,
                                      StatusCode& status) {
  int jobId = 0;
  status = mJobManager->createJob(jobId);
  if (status != StatusCode::OK) {
    VY_LOG_ERROR(
        "Failed to generate a future and an invalid future is returned. Maybe AsyncModel was disposed prematurely.");
    return Future<Out>();
  }
  AsyncInferJob job;
  job.job_id = jobId;
  job.layout = layout;
  job.has_batch_dim = hasBatchDim ? 1 : 0;
  job.dtype = static_cast<uint8_t>(std::is_same_v<Out, int8_t> ? tavrel::DType::kI8 : tavrel::DType::kF32);
  job.request_id = requestId;
  job.bundle_idx = bundle;
  job.tensors = std::move(tensors);
  inputsOf(job, static_cast<const In*>(nullptr)) = std::move(inputs);
  mElements.front()->chain(std::move(job));
  return FutureAccess::make(std::make_unique<FutureImpl<Out>>(jobId, mJobManager));
}

#define VY_PIPELINE_INFER(Out, In)                                                                               \
  template Future<Out> AsyncPipeline::inferAsync<Out, In>(std::vector<NDArray<In>>&&,                           \
                                                          std::vector<tavrel::Tensor>&&, uint8_t, bool, int32_t, \
                                                          uint64_t, StatusCode&);
VY_PIPELINE_INFER(int8_t, int8_t)
VY_PIPELINE_INFER(float, int8_t)
VY_PIPELINE_INFER(float, uint8_t)
VY_PIPELINE_INFER(float, float)
#undef VY_PIPELINE_INFER

}  // namespace ketrovan
