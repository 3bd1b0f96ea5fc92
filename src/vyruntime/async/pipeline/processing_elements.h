// The working elements of the asynchronous pipeline, between its two queues.
// The input element converts a job's input views into pooled DMA buffers, the
// NPU element puts the job's task on the model's task queue, and the output
// element waits for that task and converts the output buffers into tensors.
// The two reposition elements reach the model's descriptors and pool through
// the NPU element, which their checks find at a fixed place in the chain.
//
// A failing element gives back every buffer the job holds and sends an error
// job with the failure in its place. Until an element hands a job on, the job
// keeps its buffers itself, so a queue that catches an exception from these
// elements finds them in the job and can give them back.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <vyruntime/types.h>

#include "vyruntime/async/pipeline/pipeline_element.h"
#include "vyruntime/engine/memory_pool.h"

namespace ketrovan {

class AcceleratorImpl;
class NPUOpDesc;
class SubmissionGate;
class TaskQueue;

class NPUOpElement : public PipelineElement {
 public:
  NPUOpElement(std::string name, const std::vector<NPUOpDesc>& descs, TaskQueue* taskQueue,
               MemoryPool<AcceleratorImpl>* pool, CoreMode coreMode, const std::vector<CoreId>& targetCores,
               SubmissionGate* submissionGate = nullptr);

  // Takes output buffers, queues the job's task and passes the job on with the
  // task's completion.
  void chain(AsyncInferJob&& job) override;

  // The descriptor of bundle, null for an index outside the model's list.
  const NPUOpDesc* opDesc(int32_t bundle) const;
  MemoryPool<AcceleratorImpl>& pool() const { return *mPool; }
  // Gives back the job's buffers and sends an error job with status on from
  // element (which is this element or one of its neighbours).
  void failJob(PipelineElement& from, AsyncInferJob& job, StatusCode status) const;
  // Waits for the job's task if it was queued, then gives back its buffers.
  void releaseJob(AsyncInferJob& job) const;

 private:
  const std::vector<NPUOpDesc>& mNPUOpDescs;
  TaskQueue* mTaskQueue;               // not owned
  // The model's gate: a task is queued only while no request runs a group of
  // several tasks, whose card memory it would overwrite between them.
  SubmissionGate* mSubmissionGate;  // not owned; none in tests
  MemoryPool<AcceleratorImpl>* mPool;  // not owned
  CoreMode mCoreMode;
  std::vector<CoreId> mTargetCores;
};

class InputRepositionElement : public PipelineElement {
 public:
  explicit InputRepositionElement(std::string name) : PipelineElement(std::move(name)) {}
  void chain(AsyncInferJob&& job) override;
  // True when the next element is the NPU element.
  bool check() override;

 private:
  NPUOpElement& npu() const;
};

class OutputRepositionElement : public PipelineElement {
 public:
  explicit OutputRepositionElement(std::string name) : PipelineElement(std::move(name)) {}
  void chain(AsyncInferJob&& job) override;
  // True when the element two places before is the NPU element.
  bool check() override;

 private:
  NPUOpElement& npu() const;
};

}  // namespace ketrovan
