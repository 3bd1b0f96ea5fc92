// Starting threads, under our own name: the system may refuse a thread (no
// memory for its stack, a limit on the process's threads), and the callers
// take that as a failure to report, not as an exception. Tests can make the
// system refuse after a number of starts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace ketrovan::os {

// Runs body on a new thread held by thread, which must not be joinable. False
// when the system refuses the thread: thread stays empty and error holds the
// system's text.
bool startThread(std::thread& thread, std::function<void()> body, std::string& error);

// Test hook: the system grants this many more starts and then refuses every
// one; nullopt goes back to the system's answer.
void setThreadStartsLeft(std::optional<uint64_t> starts);

}  // namespace ketrovan::os
