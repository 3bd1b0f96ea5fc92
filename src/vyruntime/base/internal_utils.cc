// Small helpers shared by model loading and the execution engine.
#include "vyruntime/base/internal_utils.h"

#include "vyruntime/base/log.h"

namespace ketrovan {

// Returns the maxSize of one record and reports through status whether the index was usable. Index
// -1 gives 0 with OK, so a returned 0 alone does not mean failure: look at status.
uint32_t getMaxSequenceSize(const std::vector<zrb::SequenceLength>& sequenceLengths, int32_t index,
                            StatusCode& status) {
  if (index == -1) {
    status = StatusCode::OK;
    return 0;
  }
  if (index < 0 || static_cast<size_t>(index) >= sequenceLengths.size()) {
    VY_LOG_ERROR("Failed to find target SequenceLength");
    status = StatusCode::Model_BrokenZRB;
    return 0;
  }
  status = StatusCode::OK;
  return sequenceLengths[static_cast<size_t>(index)].maxSize;
}

}  // namespace ketrovan
