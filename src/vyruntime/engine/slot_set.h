// SlotSet: a fixed number of slots handed out lowest first. A taker blocks while
// every slot is taken; stopping ends every wait. The activation slots of a model
// and the lanes of a model whose requests pass data between bundles are such sets.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace ketrovan {

class SlotSet {
 public:
  // count free slots, not stopped.
  void reset(size_t count);
  // The lowest free slot, marked taken; blocks while every slot is taken. -1
  // once stopped, or when there are no slots.
  int32_t acquire();
  // Frees a slot and wakes one waiter; false for an index outside the set.
  bool release(int32_t slot);
  // Ends every wait of acquire() and makes later calls return -1.
  void stop();
  // Clears the stop flag and frees every slot.
  void restart();

 private:
  std::mutex mMutex;
  std::condition_variable mCond;
  std::vector<bool> mBusy;
  bool mStopped = false;
};

}  // namespace ketrovan
