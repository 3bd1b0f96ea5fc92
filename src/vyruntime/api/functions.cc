// Exported free functions: the accelerator indices that can be opened, the
// version texts, the vendor and product of the hardware description, and the
// start and stop of trace recording.
#include <vyruntime/functions.h>

#include <algorithm>

#include "vyruntime/base/env_var.h"
#include "vyruntime/base/runtime_statics.h"
#include "vyruntime/card/velan_device.h"
#include "vyruntime/git_version.h"

namespace ketrovan {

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

std::string getVyRuntimeVersion() { return "v1.2.0"; }

std::string getVyRuntimeGitVersion() { return VYRUNTIME_GIT_VERSION; }

std::string getVyRuntimeVendor() { return internal::configurationPlatform().getVendor(); }

std::string getVyRuntimeProduct() { return internal::configurationPlatform().getProduct(); }

bool startTracingEvents(const char* path) {
  return path != nullptr && internal::traceRecorder().start(path);
}

void stopTracingEvents() { internal::traceRecorder().stop(); }

}  // namespace ketrovan
