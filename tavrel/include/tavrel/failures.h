// The count of failed operations the tensor library has reported. An operation
// that fails logs one error line and returns its fallback value; it also adds
// one to this count, whatever the log level, so a caller can tell that
// something it ran failed without reading the log or checking every result.
#pragma once

#include <cstdint>

namespace ketrovan::tavrel {

// Failures reported on the calling thread since it started. Only the
// difference between two readings on one thread means anything.
uint64_t failureCount();

}  // namespace ketrovan::tavrel
