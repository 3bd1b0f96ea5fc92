// The real and the stepped clock. Real timers run on one lazily started thread;
// stepped timers run on the thread whose wait moves the stepped time past them.
#include "os/os_clock.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace ketrovan::os {
namespace {

using Timers = std::multimap<uint64_t, std::function<void()>>;

uint64_t realNowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

struct SteppedClock {
  std::mutex mutex;
  bool on = false;
  uint64_t now = 0;
  uint64_t total = 0;
  Timers timers;
};

SteppedClock& stepped() {
  static SteppedClock clock;
  return clock;
}

// One thread for the timers of the real clock, started by the first timer and
// joined when the library unloads.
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

  void add(uint64_t atMs, std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mTimers.emplace(atMs, std::move(fn));
      if (!mThread.joinable()) mThread = std::thread([this] { run(); });
    }
    mWake.notify_all();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mMutex);
    while (!mStop) {
      if (mTimers.empty()) {
        mWake.wait(lock);
        continue;
      }
      const uint64_t due = mTimers.begin()->first;
      const uint64_t now = realNowMs();
      if (due > now) {
        mWake.wait_for(lock, std::chrono::milliseconds(due - now));
        continue;
      }
      auto fn = std::move(mTimers.begin()->second);
      mTimers.erase(mTimers.begin());
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mMutex;
  std::condition_variable mWake;
  Timers mTimers;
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

void callAt(uint64_t atMs, std::function<void()> fn) {
  SteppedClock& clock = stepped();
  {
    std::lock_guard<std::mutex> lock(clock.mutex);
    if (clock.on) {
      clock.timers.emplace(atMs, std::move(fn));
      return;
    }
  }
  realTimers().add(atMs, std::move(fn));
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
  clock.now += ms;
  clock.total += ms;
  // Timers run without the clock's lock: they complete requests and set events.
  while (!clock.timers.empty() && clock.timers.begin()->first <= clock.now) {
    auto fn = std::move(clock.timers.begin()->second);
    clock.timers.erase(clock.timers.begin());
    lock.unlock();
    fn();
    lock.lock();
  }
}

}  // namespace ketrovan::os
