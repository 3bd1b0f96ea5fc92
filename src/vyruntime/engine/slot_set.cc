// The blocking slot set (see the header).
#include "vyruntime/engine/slot_set.h"

#include <algorithm>
#include <utility>

namespace ketrovan {

void SlotSet::reset(size_t count) {
  std::lock_guard<std::mutex> lock(mMutex);
  mBusy.assign(count, false);
  mFirstFree = 0;
  mStopped = false;
}

int32_t SlotSet::acquire() {
  const std::vector<int32_t> slots = acquire(1, nullptr);
  return slots.empty() ? -1 : slots.front();
}

std::vector<int32_t> SlotSet::acquire(size_t most, const Rank& rank) {
  std::unique_lock<std::mutex> lock(mMutex);
  const auto anyFree = [&] {
    const auto from = mBusy.begin() + static_cast<std::ptrdiff_t>(mFirstFree);
    return std::find(from, mBusy.end(), false) != mBusy.end();
  };
  mCond.wait(lock, [&] { return mStopped || mBusy.empty() || anyFree(); });
  if (mStopped || mBusy.empty() || most == 0) return {};
  // Unranked, the lowest free slots are the first found from mFirstFree on: a
  // set of millions of slots is not walked whole for each taker.
  std::vector<std::pair<uint64_t, int32_t>> free;
  for (size_t i = mFirstFree; i < mBusy.size() && (rank || free.size() < most); ++i) {
    const auto slot = static_cast<int32_t>(i);
    if (!mBusy[i]) free.emplace_back(rank ? rank(slot) : 0, slot);
  }
  const size_t taken = std::min(most, free.size());
  std::partial_sort(free.begin(), free.begin() + static_cast<std::ptrdiff_t>(taken), free.end());
  std::vector<int32_t> slots;
  slots.reserve(taken);  // nothing below throws once a slot is marked
  for (size_t i = 0; i < taken; ++i) {
    slots.push_back(free[i].second);
    mBusy[static_cast<size_t>(free[i].second)] = true;
  }
  if (!rank) mFirstFree = static_cast<size_t>(slots.back()) + 1;  // the lowest were free, those below busy
  return slots;
}

bool SlotSet::release(int32_t slot) {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (slot < 0 || static_cast<size_t>(slot) >= mBusy.size()) return false;
    mBusy[static_cast<size_t>(slot)] = false;
    mFirstFree = std::min(mFirstFree, static_cast<size_t>(slot));
  }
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
  mFirstFree = 0;
}

}  // namespace ketrovan
