// A bounded poll for tests: waits, for real, until what other threads do makes
// a condition come true, and tells whether it did, for the caller to assert on.
#pragma once

#include <chrono>
#include <functional>

namespace ketrovan::testing {

// Polls done() every millisecond until it holds; false once bound has passed
// without it. Real time: waiters move a stepped clock on by themselves.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(20));

}  // namespace ketrovan::testing
