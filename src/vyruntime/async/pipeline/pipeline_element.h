// PipelineElement: one stage of a model's asynchronous pipeline. Elements form a
// chain; each passes a job to the next on its own thread, except a QueueElement,
// which queues it for its own thread. LastElement hands the result or the error
// status of a job to the job manager.
#pragma once

#include <string>
#include <utility>

#include "vyruntime/async/pipeline/async_infer_job.h"

namespace ketrovan {

class AsyncInferJobManager;

class PipelineElement {
 public:
  explicit PipelineElement(std::string name) : mName(std::move(name)) {}
  virtual ~PipelineElement() = default;
  PipelineElement(const PipelineElement&) = delete;
  PipelineElement& operator=(const PipelineElement&) = delete;

  // Takes a job and passes it on.
  virtual void chain(AsyncInferJob&& job) = 0;
  // Verifies the element's place in the chain.
  virtual bool check() { return true; }

  // Links next after this element.
  void setNext(PipelineElement* next) {
    mNext = next;
    next->mPrev = this;
  }

  const std::string& name() const { return mName; }
  PipelineElement* prev() const { return mPrev; }
  PipelineElement* next() const { return mNext; }

 protected:
  std::string mName;
  PipelineElement* mPrev = nullptr;  // not owned
  PipelineElement* mNext = nullptr;  // not owned
};

class LastElement : public PipelineElement {
 public:
  LastElement(std::string name, AsyncInferJobManager* jobManager)
      : PipelineElement(std::move(name)), mJobManager(jobManager) {}

  // Records the job's error status, or its outputs (without the leading
  // dimension when the caller's first input had none), with the job manager.
  void chain(AsyncInferJob&& job) override;

 private:
  AsyncInferJobManager* mJobManager;  // not owned
};

}  // namespace ketrovan
