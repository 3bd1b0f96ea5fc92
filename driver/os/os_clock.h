// The one clock of the driver layer and the emulated card. Every timed wait
// (event waits in 200 ms steps), every pause and every timer of the emulated card
// goes through it, so tests can switch to a stepped clock: a wait that would block
// returns at once and moves the stepped time on, and tests count those steps
// instead of sleeping.
#pragma once

#include <cstdint>
#include <functional>

namespace ketrovan::os {

// Milliseconds since an arbitrary start, on the current clock.
uint64_t nowMs();

// Pauses the calling thread; on the stepped clock only moves time on.
void sleepFor(uint32_t ms);

// Runs fn once the clock reaches atMs: on the real clock from a timer thread, on
// the stepped clock on the thread whose wait moves time past atMs. fn must not
// block and must not wait on the clock.
void callAt(uint64_t atMs, std::function<void()> fn);

// Runs fn ms after this call, as callAt does. On the real clock the due time is
// taken to the microsecond from now, not from the current whole millisecond, so
// a run of 1 ms lasts 1 ms and not anywhere between 1 and 2.
void callAfter(uint32_t ms, std::function<void()> fn);

// Test hooks. On the stepped clock, steppedMs() is the total time that waits and
// pauses have moved the clock on since the last switch.
void useSteppedClock(bool on);
bool steppedClockInUse();
uint64_t steppedMs();

// Moves the stepped clock on by ms and runs the timers that fall due; while
// one of them runs, the clock waits for it before it moves again. Used by the
// event waits; a no-op on the real clock.
void advanceSteppedClock(uint32_t ms);

}  // namespace ketrovan::os
