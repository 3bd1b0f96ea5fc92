// SubmissionGate: what a model's submissions hold while their tasks run. Most
// hold it shared; a submission whose chunks run several tasks on one core's
// card memory holds it alone. Callers are admitted in the order they arrive:
// a caller waiting to hold it alone keeps every later caller out, and shared
// callers that arrive together are let in together. So a wait lasts at most as
// long as the holders and waiters ahead of it hold it, however many callers
// keep coming: none is kept out by later ones.
//
// Usable with std::unique_lock and std::shared_lock.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

namespace ketrovan {

class SubmissionGate {
 public:
  SubmissionGate() = default;
  SubmissionGate(const SubmissionGate&) = delete;
  SubmissionGate& operator=(const SubmissionGate&) = delete;

  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

  // Callers waiting now (for tests and benchmarks).
  size_t waiting() const;

 private:
  struct Waiter {
    bool alone = false;
    bool admitted = false;
    std::condition_variable cond;
  };
  void wait(bool alone);
  // Lets in the waiters at the front that may hold it now; mMutex held.
  void admit();

  mutable std::mutex mMutex;
  std::deque<Waiter*> mWaiters;  // in order of arrival
  uint32_t mShared = 0;          // shared holders
  bool mAlone = false;           // held alone
};

}  // namespace ketrovan
