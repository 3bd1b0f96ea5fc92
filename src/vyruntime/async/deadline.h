// Deadlines of the asynchronous road. A time-out in milliseconds becomes a point
// on the monotonic clock: 0 or less means "now" (check once, do not wait), and a
// positive one that would pass the clock's end saturates there instead of
// overflowing into the past.
#pragma once

#include <chrono>
#include <cstdint>

namespace ketrovan {

using Clock = std::chrono::steady_clock;

inline Clock::time_point deadlineAfter(int64_t timeoutMs) {
  const Clock::time_point now = Clock::now();
  if (timeoutMs <= 0) return now;
  using Ms = std::chrono::milliseconds;
  const auto room = std::chrono::duration_cast<Ms>(Clock::time_point::max() - now).count();
  if (timeoutMs >= room) return Clock::time_point::max();
  return now + Ms(timeoutMs);
}

}  // namespace ketrovan
