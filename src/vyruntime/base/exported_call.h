// The last step of every exported call that returns a status: no exception
// leaves it. What the runtime does below reports StatusCode values; what can
// still throw there (the heap refusing a block, a container's checked lookup,
// the JSON decoder) ends the call with a status and an error line that says
// which call failed and why.
#pragma once

#include <exception>
#include <new>
#include <utility>

#include <vyruntime/status.h>

#include "vyruntime/base/log.h"

namespace ketrovan {

// The failed part of the lines of calls exported by more than one class.
inline constexpr const char* kReleaseFailed = "Failed to release buffers";
inline constexpr const char* kRepositionFailed = "Failed to reposition";

// run's status; std::bad_alloc gives BadAlloc with "<failed>: out of memory.",
// any other std::exception InternalError with "<failed>: <its text>".
template <typename Run>
StatusCode guardedStatus(const char* failed, Run&& run) {
  try {
    return std::forward<Run>(run)();
  } catch (const std::bad_alloc&) {
    VY_LOG_ERROR("{}: out of memory.", failed);
    return StatusCode::BadAlloc;
  } catch (const std::exception& error) {
    VY_LOG_ERROR("{}: {}", failed, error.what());
    return StatusCode::InternalError;
  }
}

// The same for a call that returns a result and its status in sc: run fills
// the result and returns the status; after an exception the result is as run
// left it.
template <typename Result, typename Run>
Result guardedResult(const char* failed, StatusCode& sc, Run&& run) {
  Result result{};
  sc = guardedStatus(failed, [&] { return std::forward<Run>(run)(result); });
  return result;
}

}  // namespace ketrovan
