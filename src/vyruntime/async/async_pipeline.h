// AsyncPipeline: the chain of elements that runs a model's asynchronous jobs
// (queue, input repositioning, NPU operation, queue, output repositioning, last
// element) on threads of its own. A model holds one through an owning pointer,
// built at launch when its configuration enables the pipeline; until then the
// pointer is empty.
#pragma once

namespace ketrovan {

class AsyncPipeline {
 public:
  AsyncPipeline() = default;
  AsyncPipeline(const AsyncPipeline&) = delete;
  AsyncPipeline& operator=(const AsyncPipeline&) = delete;
};

}  // namespace ketrovan
