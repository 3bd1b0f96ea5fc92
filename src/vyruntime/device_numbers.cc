// getAvailableDeviceNumbers: the accelerator indices whose cards open.
#include <algorithm>

#include <vyruntime/functions.h>

#include "vyruntime/env_var.h"
#include "vyruntime/win/velan_device.h"

namespace ketrovan {

// Without the environment flag the enumerated devices come back as they are; with it, each result
// is a position in the visible list whose device was enumerated. Visible {5, 2} with devices {2,
// 3} gives {1}. An unreadable list gives none.
std::vector<int32_t> getAvailableDeviceNumbers() {
  const std::vector<int> found = enumerateDevices();
  if (!isEnvFlagOn("VYRUNTIME_VISIBLE_DEVICES")) return {found.begin(), found.end()};
  StatusCode status = StatusCode::OK;
  const std::vector<int32_t> visible = getVisibleDevicesFromEnv(status);
  if (status != StatusCode::OK) return {};
  std::vector<int32_t> indices;
  for (size_t i = 0; i < visible.size(); ++i) {
    if (std::find(found.begin(), found.end(), visible[i]) != found.end()) {
      indices.push_back(static_cast<int32_t>(i));
    }
  }
  return indices;
}

}  // namespace ketrovan
