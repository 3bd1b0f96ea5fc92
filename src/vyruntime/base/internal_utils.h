// Small helpers shared by model loading and the execution engine.
#pragma once

#include <cstdint>
#include <vector>

#include <vyruntime/status.h>

#include "zrb/records.h"

namespace ketrovan {

// The maximum size of the sequence-length record at index: 0 for index -1; any
// other index outside the list logs an error and sets Model_BrokenZRB.
uint32_t getMaxSequenceSize(const std::vector<zrb::SequenceLength>& sequenceLengths, int32_t index,
                            StatusCode& status);

}  // namespace ketrovan
