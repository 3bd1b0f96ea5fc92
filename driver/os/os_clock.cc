// The real and the stepped clock. Real timers run on one lazily started thread;
// stepped timers run on the thread whose wait moves the stepped time past them.
#include "os/os_clock.h"

#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace ketrovan::os {
namespace {

using Timers = std::multimap<uint64_t, std::function<void()>>;
using SteadyClock = std::chrono::steady_clock;

uint64_t realNowMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now().time_since_epoch()).count());
}

struct SteppedClock {
  std::mutex mutex;
  bool on = false;
  uint64_t now = 0;
  uint64_t total = 0;
  Timers timers;
  // Timers that fell due and run now, and the wait for them to end.
  int running = 0;
  std::condition_variable ran;
};

SteppedClock& stepped() {
  static SteppedClock clock;
  return clock;
}

// One thread for the timers of the real clock, started by the first timer and
// joined when the library unloads. It sleeps until the earliest due time, an
// absolute instant: timers added meanwhile wake it but never move a due time.
// The kernel wakes a sleeping thread some tens of microseconds late; the thread
// asks to wake that much early (a running estimate of the delay) and yields the
// processor for what remains, so timers run at their due time without spinning
// for longer than the delay itself.
class RealTimers {
 public:
  ~RealTimers() {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mStop = true;
    }
    mWake.notify_all();
    if (mThread.joinable()) mThread.join();
  }

  void add(SteadyClock::time_point at, std::function<void()> fn) {
    bool earliest = false;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      earliest = mTimers.empty() || at < mTimers.begin()->first;
      mTimers.emplace(at, std::move(fn));
      if (!mThread.joinable()) mThread = std::thread([this] { run(); });
    }
    // A later due time does not concern the sleeping thread.
    if (earliest) mWake.notify_all();
  }

 private:
  static constexpr SteadyClock::duration kMaxEarly = std::chrono::microseconds(200);

  void run() {
    // Without this the kernel may defer the wake-up by another 50 us to batch timers.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    std::unique_lock<std::mutex> lock(mMutex);
    while (!mStop) {
      if (mTimers.empty()) {
        mWake.wait(lock);
        continue;
      }
      const SteadyClock::time_point due = mTimers.begin()->first;
      const SteadyClock::time_point wake = due - mEarly;
      if (SteadyClock::now() < wake) {
        if (mWake.wait_until(lock, wake) == std::cv_status::timeout) learnDelay(SteadyClock::now() - wake);
        continue;
      }
      if (SteadyClock::now() < due) {
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
        continue;
      }
      auto fn = std::move(mTimers.begin()->second);
      mTimers.erase(mTimers.begin());
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  // Moves the estimate an eighth of the way towards the delay of this wake-up.
  void learnDelay(SteadyClock::duration late) {
    mEarly += (std::min(late, kMaxEarly) - mEarly) / 8;
  }

  std::mutex mMutex;
  std::condition_variable mWake;
  std::multimap<SteadyClock::time_point, std::function<void()>> mTimers;
  SteadyClock::duration mEarly{0};
  bool mStop = false;
  std::thread mThread;
};

RealTimers& realTimers() {
  static RealTimers timers;
  return timers;
}

}  // namespace

uint64_t nowMs() {
  SteppedClock& clock = stepped();
  {
    std::lock_guard<std::mutex> lock(clock.mutex);
    if (clock.on) return clock.now;
  }
  return realNowMs();
}

void sleepFor(uint32_t ms) {
  if (steppedClockInUse()) {
    advanceSteppedClock(ms);
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

namespace {

// Adds a timer: to the stepped clock when it is on (due at the stepped time
// that steppedDue gives from its current time), else to the real timers.
template <typename SteppedDue, typename RealDue>
void addTimer(SteppedDue steppedDue, RealDue realDue, std::function<void()> fn) {
  SteppedClock& clock = stepped();
  {
    std::lock_guard<std::mutex> lock(clock.mutex);
    if (clock.on) {
      clock.timers.emplace(steppedDue(clock.now), std::move(fn));
      return;
    }
  }
  realTimers().add(realDue(), std::move(fn));
}

}  // namespace

void callAt(uint64_t atMs, std::function<void()> fn) {
  addTimer([atMs](uint64_t) { return atMs; },
           [atMs] { return SteadyClock::time_point(std::chrono::milliseconds(atMs)); }, std::move(fn));
}

void callAfter(uint32_t ms, std::function<void()> fn) {
  addTimer([ms](uint64_t now) { return now + ms; },
           [ms] { return SteadyClock::now() + std::chrono::milliseconds(ms); }, std::move(fn));
}

void useSteppedClock(bool on) {
  SteppedClock& clock = stepped();
  std::lock_guard<std::mutex> lock(clock.mutex);
  clock.on = on;
  clock.total = 0;
  clock.timers.clear();
}

bool steppedClockInUse() {
  SteppedClock& clock = stepped();
  std::lock_guard<std::mutex> lock(clock.mutex);
  return clock.on;
}

uint64_t steppedMs() {
  SteppedClock& clock = stepped();
  std::lock_guard<std::mutex> lock(clock.mutex);
  return clock.total;
}

void advanceSteppedClock(uint32_t ms) {
  SteppedClock& clock = stepped();
  std::unique_lock<std::mutex> lock(clock.mutex);
  if (!clock.on) return;
  // Time stands still while a timer that fell due runs: a thread that waits
  // meanwhile must not pass the timer's due time before its effect is there,
  // however late the timer's thread gets to run it.
  clock.ran.wait(lock, [&clock] { return clock.running == 0; });
  clock.now += ms;
  clock.total += ms;
  // Timers run without the clock's lock: they complete requests and set events.
  while (!clock.timers.empty() && clock.timers.begin()->first <= clock.now) {
    auto fn = std::move(clock.timers.begin()->second);
    clock.timers.erase(clock.timers.begin());
    ++clock.running;
    lock.unlock();
    fn();
    lock.lock();
    --clock.running;
  }
  if (clock.running == 0) clock.ran.notify_all();
}

}  // namespace ketrovan::os
