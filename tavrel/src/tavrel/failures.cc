// The per-thread count of failed operations (failures.h, failure.h).
#include "tavrel/failures.h"

#include "tavrel/failure.h"

namespace ketrovan::tavrel {
namespace {

thread_local uint64_t tFailures = 0;

}  // namespace

uint64_t failureCount() { return tFailures; }

namespace internal {

void noteFailure() { ++tFailures; }

}  // namespace internal
}  // namespace ketrovan::tavrel
