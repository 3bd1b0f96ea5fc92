// Exported free functions: the version texts, the vendor and product of the
// hardware description, and the start and stop of trace recording.
#include <vyruntime/functions.h>

#include "vyruntime/git_version.h"
#include "vyruntime/runtime_statics.h"

namespace ketrovan {

std::string getVyRuntimeVersion() { return "v1.2.0"; }

std::string getVyRuntimeGitVersion() { return VYRUNTIME_GIT_VERSION; }

std::string getVyRuntimeVendor() { return internal::configurationPlatform().getVendor(); }

std::string getVyRuntimeProduct() { return internal::configurationPlatform().getProduct(); }

bool startTracingEvents(const char* path) {
  return path != nullptr && internal::traceRecorder().start(path);
}

void stopTracingEvents() { internal::traceRecorder().stop(); }

}  // namespace ketrovan
