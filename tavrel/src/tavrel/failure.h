// The tensor library's report of a failed operation: counted for the calling
// thread (tavrel::failureCount), then logged at error level. The count does not
// depend on the log level. Used for every refusal whose operation then gives a
// fallback instead of its result; a line that leaves the result right is a
// warning, not a failure.
#pragma once

#include "vyruntime/base/log.h"

namespace ketrovan::tavrel::internal {

void noteFailure();

}  // namespace ketrovan::tavrel::internal

#define VY_TAVREL_FAIL(...)                      \
  do {                                           \
    ::ketrovan::tavrel::internal::noteFailure(); \
    VY_LOG_ERROR(__VA_ARGS__);                   \
  } while (false)
