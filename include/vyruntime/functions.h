// Exported free functions of the runtime.
#pragma once

#include <cstdint>
#include <vector>

#include <vyruntime/export.h>
#include <vyruntime/types.h>

namespace ketrovan {

// Sets the level of every logger and the default for new ones, at once for all threads.
VY_API void setLogLevel(LogLevel level);

// The accelerator indices that can be opened: the card numbers that open, or,
// when VYRUNTIME_VISIBLE_DEVICES is on, the positions of that list whose card opens.
VY_API std::vector<int32_t> getAvailableDeviceNumbers();

}  // namespace ketrovan
