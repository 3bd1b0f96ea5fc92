// The one instance of the load-time objects. Its priority makes it the first
// dynamic initialisation of the image it is linked into, whatever the link order.
#include "vyruntime/base/runtime_statics.h"

namespace ketrovan::internal {
namespace {

__attribute__((init_priority(200))) RuntimeStatics gRuntimeStatics;

}  // namespace

RuntimeStatics& runtimeStatics() { return gRuntimeStatics; }

const Platform& relocationPlatform() { return gRuntimeStatics.relocationPlatform; }

const Platform& configurationPlatform() { return gRuntimeStatics.configurationPlatform; }

TraceRecorder& traceRecorder() { return gRuntimeStatics.traceRecorder; }

}  // namespace ketrovan::internal
