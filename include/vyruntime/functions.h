// Exported free functions of the runtime.
#pragma once

#include <vyruntime/export.h>
#include <vyruntime/types.h>

namespace ketrovan {

// Sets the level of every logger and the default for new ones, at once for all threads.
VY_API void setLogLevel(LogLevel level);

}  // namespace ketrovan
