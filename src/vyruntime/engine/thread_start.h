// The threads of a launched model (its scheduler's and its asynchronous
// pipeline's) start through the OS layer's startThread, which reports a
// refusal (no memory for a stack, a limit on the process's threads) instead of
// throwing; a launch answers every refusal the same way.
#pragma once

#include <string>
#include <string_view>

#include <vyruntime/status.h>

namespace ketrovan {

// Logs "Failed to start <what>: <reason>. Launch the model again once the
// process can start more threads<otherwise>." and returns BadAlloc; the caller
// has already undone what it started.
StatusCode threadsNotStarted(std::string_view what, const std::string& reason, std::string_view otherwise = {});

}  // namespace ketrovan
