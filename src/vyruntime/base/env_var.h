// Environment settings read by the runtime.
#pragma once

#include <cstdint>
#include <vector>

#include <vyruntime/status.h>

namespace ketrovan {

// True when the variable is set, non-empty and not exactly "0".
bool isEnvFlagOn(const char* name);

// The card numbers listed in VYRUNTIME_VISIBLE_DEVICES: position i is the card
// that accelerator index i opens. InternalError when unset or on a duplicate.
std::vector<int32_t> getVisibleDevicesFromEnv(StatusCode& status);

}  // namespace ketrovan
