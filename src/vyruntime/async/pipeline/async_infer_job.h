// AsyncInferJob: one asynchronous request on its way through the pipeline. A
// move-only record: it is moved into a queue, out of it and from element to
// element. A non-zero status makes it an error job, which carries only its job
// number and status and which every element passes on unchanged to the last one.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <vector>

#include <tavrel/tensor.h>
#include <vyruntime/ndarray.h>
#include <vyruntime/status.h>
#include <vyruntime/types.h>

#include "vyruntime/engine/npu_task.h"

namespace ketrovan {

struct AsyncInferJob {
  AsyncInferJob() = default;
  AsyncInferJob(AsyncInferJob&&) = default;
  AsyncInferJob& operator=(AsyncInferJob&&) = default;
  AsyncInferJob(const AsyncInferJob&) = delete;
  AsyncInferJob& operator=(const AsyncInferJob&) = delete;

  // An error job: jobId and status, every other field at its error value.
  static AsyncInferJob error(int32_t jobId, StatusCode status);

  bool failed() const { return status != static_cast<int32_t>(StatusCode::OK); }

  int32_t job_id = 0;
  int32_t status = 0;
  uint8_t layout = 0;  // 0 HWC, 1 CHW; 127 in an error job
  uint8_t has_batch_dim = 0;
  uint8_t dtype = 0;  // tavrel DType code of the delivered outputs; 8 in an error job
  uint64_t request_id = 0;
  int32_t bundle_idx = 0;  // -1 in an error job
  // The input views at first, the output tensors after output repositioning.
  std::vector<tavrel::Tensor> tensors;
  std::vector<std::vector<Buffer>> input_buffers;
  std::vector<std::vector<Buffer>> output_buffers;
  std::future<bool> npu_done;
  std::shared_ptr<TaskGroup> task_group;
  // The register values of the job's task, from the request's input shapes.
  std::vector<int32_t> rmem_values;
  // Copies of the caller's arrays (sharing their data); only the list of the
  // caller's element type is filled.
  std::vector<NDArray<float>> float_inputs;
  std::vector<NDArray<int8_t>> int8_inputs;
  std::vector<NDArray<uint8_t>> uint8_inputs;
};

inline AsyncInferJob AsyncInferJob::error(int32_t jobId, StatusCode status) {
  AsyncInferJob job;
  job.job_id = jobId;
  job.status = static_cast<int32_t>(status);
  job.layout = 127;
  job.dtype = 8;
  job.bundle_idx = -1;
  return job;
}

}  // namespace ketrovan
