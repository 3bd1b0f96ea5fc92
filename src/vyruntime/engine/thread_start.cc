// The answer of a launch whose threads cannot start (see the header).
#include "vyruntime/engine/thread_start.h"

#include "vyruntime/base/log.h"

namespace ketrovan {

StatusCode threadsNotStarted(std::string_view what, const std::string& reason, std::string_view otherwise) {
  VY_LOG_ERROR("Failed to start {}: {}. Launch the model again once the process can start more threads{}.", what,
               reason, otherwise);
  return StatusCode::BadAlloc;
}

}  // namespace ketrovan
