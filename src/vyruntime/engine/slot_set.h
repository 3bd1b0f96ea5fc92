// SlotSet: a fixed number of slots handed out lowest first, or best ranked
// first. Takers are served in the order they arrive: the first waiting taker
// blocks every later one until as many slots as it needs are free, and takes
// them in one step, so a taker of several is never kept out by takers of one,
// and never waits holding some. Stopping ends every wait. The activation slots
// of a model and the lanes of a model whose requests keep one for their whole
// walk are such sets.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace ketrovan {

class SlotSet {
 public:
  // Lower ranks are handed out first.
  using Rank = std::function<uint64_t(int32_t slot)>;

  // count free slots, not stopped.
  void reset(size_t count);
  // The lowest free slot, marked taken; blocks while every slot is taken. -1
  // once stopped, or when there are no slots.
  int32_t acquire();
  // At least `least` (at least one) and at most `most` free slots, marked
  // taken, the lowest ranked first (ties: the lowest index); blocks until the
  // takers that came before are served and `least` slots are free. Empty once
  // stopped, when there are no slots, or when `least` exceeds them. rank runs
  // under the set's lock.
  std::vector<int32_t> acquire(size_t least, size_t most, const Rank& rank);
  // Frees a slot and wakes one waiter; false for an index outside the set.
  bool release(int32_t slot);
  // Takers waiting now (for tests).
  size_t waiting();
  // Ends every wait of acquire() and makes later calls return -1.
  void stop();
  // Clears the stop flag and frees every slot.
  void restart();

 private:
  void startAfresh();  // mMutex held

  std::mutex mMutex;
  std::condition_variable mCond;
  std::vector<bool> mBusy;
  size_t mFree = 0;       // slots not taken
  size_t mFirstFree = 0;  // no slot below it is free
  bool mStopped = false;
  // Takers are numbered as they come; mServing is the one served next. A
  // reset or restart begins a new epoch.
  uint64_t mArrived = 0;
  uint64_t mServing = 0;
  uint64_t mEpoch = 0;
};

}  // namespace ketrovan
