// The end of the pipeline: a job's completion goes to the job manager.
#include <utility>
#include <vector>

#include "vyruntime/async/async_infer_job_manager.h"
#include "vyruntime/async/pipeline/pipeline_element.h"
#include "vyruntime/base/log.h"

namespace ketrovan {

void LastElement::chain(AsyncInferJob&& job) {
  if (job.failed()) {
    if (mJobManager->setError(job.job_id, static_cast<StatusCode>(job.status)) != StatusCode::OK) {
      VY_LOG_ERROR("Failed to set error for job_id {}. Maybe AsyncModel was disposed prematurely.",
                   job.job_id);
    }
    return;
  }
  if (!job.has_batch_dim) {
    for (tavrel::Tensor& tensor : job.tensors) {
      // Only a leading 1 is dropped; the output element makes nothing else.
      if (tensor.dim() == 0 || tensor.mShape[0] != 1) continue;
      std::vector<int64_t> shape(tensor.mShape.begin() + 1, tensor.mShape.end());
      tensor = tensor.reshape(shape);
    }
  }
  if (mJobManager->setOutput(job.job_id, std::move(job.tensors)) != StatusCode::OK) {
    VY_LOG_ERROR("Failed to set outputs for job_id {}. Maybe AsyncModel was disposed prematurely.",
                 job.job_id);
  }
}

}  // namespace ketrovan
