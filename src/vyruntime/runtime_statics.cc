// The one instance of the load-time objects. Its priority makes it the first
// dynamic initialisation of the image it is linked into, whatever the link order.
#include "vyruntime/runtime_statics.h"

namespace ketrovan::internal {
namespace {

__attribute__((init_priority(200))) RuntimeStatics gRuntimeStatics;

}  // namespace

RuntimeStatics& runtimeStatics() { return gRuntimeStatics; }

}  // namespace ketrovan::internal
