// The blocking slot set (see the header).
#include "vyruntime/engine/slot_set.h"

#include <algorithm>
#include <utility>

namespace ketrovan {

void SlotSet::reset(size_t count) {
  std::lock_guard<std::mutex> lock(mMutex);
  mBusy.assign(count, false);
  mFree = count;
  mFirstFree = 0;
  mStopped = false;
  startAfresh();
}

void SlotSet::startAfresh() {
  // Takers of before (woken by a stop) take nothing of the new set.
  ++mEpoch;
  mServing = mArrived;
}

int32_t SlotSet::acquire() {
  const std::vector<int32_t> slots = acquire(1, 1, nullptr);
  return slots.empty() ? -1 : slots.front();
}

std::vector<int32_t> SlotSet::acquire(size_t least, size_t most, const Rank& rank) {
  least = std::max<size_t>(least, 1);
  std::unique_lock<std::mutex> lock(mMutex);
  if (mStopped || least > mBusy.size() || most < least) return {};
  const uint64_t turn = mArrived++, epoch = mEpoch;
  mCond.wait(lock, [&] { return mStopped || mEpoch != epoch || (mServing == turn && mFree >= least); });
  // A stop serves every taker, with nothing.
  if (mStopped || mEpoch != epoch) return {};
  ++mServing;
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
  mFree -= taken;
  if (!rank) mFirstFree = static_cast<size_t>(slots.back()) + 1;  // the lowest were free, those below busy
  // The next taker's turn: it may find enough free already.
  mCond.notify_all();
  return slots;
}

bool SlotSet::release(int32_t slot) {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (slot < 0 || static_cast<size_t>(slot) >= mBusy.size()) return false;
    if (mBusy[static_cast<size_t>(slot)]) ++mFree;
    mBusy[static_cast<size_t>(slot)] = false;
    mFirstFree = std::min(mFirstFree, static_cast<size_t>(slot));
  }
  // Only the taker whose turn it is can use it, and any of them may be it.
  mCond.notify_all();
  return true;
}

size_t SlotSet::waiting() {
  std::lock_guard<std::mutex> lock(mMutex);
  // A stop serves every taker of its epoch.
  return mStopped ? 0 : static_cast<size_t>(mArrived - mServing);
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
  mFree = mBusy.size();
  mFirstFree = 0;
  startAfresh();
}

}  // namespace ketrovan
