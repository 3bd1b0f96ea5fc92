// The submission gate (see the header).
#include "vyruntime/engine/submission_gate.h"

namespace ketrovan {

void SubmissionGate::wait(bool alone) {
  std::unique_lock<std::mutex> lock(mMutex);
  const bool free = alone ? !mAlone && mShared == 0 : !mAlone;
  // A caller that could hold the gate right now still queues when others wait; otherwise a steady
  // stream of shared callers could keep mShared above zero and starve a waiter that wants it
  // alone.
  if (mWaiters.empty() && free) {
    if (alone) mAlone = true;
    else ++mShared;
    return;
  }
  Waiter waiter;
  waiter.alone = alone;
  mWaiters.push_back(&waiter);
  waiter.cond.wait(lock, [&] { return waiter.admitted; });
}

void SubmissionGate::admit() {
  while (!mWaiters.empty()) {
    Waiter& front = *mWaiters.front();
    if (mAlone || (front.alone && mShared != 0)) return;
    if (front.alone) mAlone = true;
    else ++mShared;
    front.admitted = true;
    // The Waiter lives on the stack of its waiting thread. mMutex stays held past pop_front, so
    // that thread cannot return from wait and destroy the entry while it is still in use here.
    front.cond.notify_one();
    mWaiters.pop_front();
    if (mAlone) return;
  }
}

void SubmissionGate::lock() { wait(true); }

void SubmissionGate::lock_shared() { wait(false); }

void SubmissionGate::unlock() {
  std::lock_guard<std::mutex> lock(mMutex);
  mAlone = false;
  admit();
}

void SubmissionGate::unlock_shared() {
  std::lock_guard<std::mutex> lock(mMutex);
  --mShared;
  admit();
}

size_t SubmissionGate::waiting() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mWaiters.size();
}

}  // namespace ketrovan
