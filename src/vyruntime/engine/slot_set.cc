// The blocking lowest-first slot set (see the header).
#include "vyruntime/engine/slot_set.h"

#include <algorithm>

namespace ketrovan {

void SlotSet::reset(size_t count) {
  std::lock_guard<std::mutex> lock(mMutex);
  mBusy.assign(count, false);
  mStopped = false;
}

int32_t SlotSet::acquire() {
  std::unique_lock<std::mutex> lock(mMutex);
  auto freeSlot = [&] { return std::find(mBusy.begin(), mBusy.end(), false); };
  mCond.wait(lock, [&] { return mStopped || freeSlot() != mBusy.end() || mBusy.empty(); });
  if (mStopped || mBusy.empty()) return -1;
  const auto slot = freeSlot();
  *slot = true;
  return static_cast<int32_t>(slot - mBusy.begin());
}

bool SlotSet::release(int32_t slot) {
  std::lock_guard<std::mutex> lock(mMutex);
  if (slot < 0 || static_cast<size_t>(slot) >= mBusy.size()) return false;
  mBusy[static_cast<size_t>(slot)] = false;
  mCond.notify_one();
  return true;
}

void SlotSet::stop() {
  std::lock_guard<std::mutex> lock(mMutex);
  mStopped = true;
  mCond.notify_all();
}

void SlotSet::restart() {
  std::lock_guard<std::mutex> lock(mMutex);
  mStopped = false;
  mBusy.assign(mBusy.size(), false);
}

}  // namespace ketrovan
