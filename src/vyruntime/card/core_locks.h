// CoreLocks: the core locks that tasks of this process hold on one card, from
// the card's grant to the unlock. The card is opened by this process alone, so
// every grant it makes to us passes through here: a wait for a core that one of
// our tasks holds is bounded by that task's own run time-out and needs no limit
// of its own, while a wait for a core none of our tasks holds may be given up.
//
// The card grants a lock as it receives the request or as it takes an unlock,
// and the waiting thread records the grant only when it wakes. So a core a
// waiter of ours needs also counts as ours while it may have been granted to
// another waiter of ours at our unlock and not recorded yet: one whose last
// step of its wait that ended without the grant (or, before any, its request)
// began before our last unlock of that core. A waiter that has not yet ended a
// step may also have been granted as its request came in: that stays
// unsettled, not ours, and holds up only the waits whose limit it came
// before, so new requests cannot keep a wait for a core we never held alive.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <utility>
#include <vector>

#include "vyruntime/card/core_masks.h"
#include "vyruntime/card/driver.h"

namespace ketrovan {

class CoreLocks {
  static constexpr size_t kCores = 2 * kMaskCoresPerCluster;  // two clusters of four cores and a global core
  using CoreSet = std::array<bool, kCores>;

 public:
  explicit CoreLocks(Driver& device) : mDevice(device) {}

  static constexpr uint64_t kNever = UINT64_MAX;

  // What a wait sees between its steps, for the cores its lock needs, all at
  // one instant: a thread held up between reading these and deciding must not
  // weigh an older state against a later time.
  struct WaitState {
    uint64_t nowMs = 0;  // the instant
    // Milliseconds since one of them was last ours: 0 while one is; kNever
    // when none was since the wait began.
    uint64_t idleMs = kNever;
    // Milliseconds since the earliest unsettled waiter of ours for one of them
    // asked the card; kNever when there is none.
    uint64_t unsettledMs = kNever;
  };
  // Asked between the steps of a wait; true to go on waiting.
  using KeepWaiting = std::function<bool(const WaitState&)>;

  // The device's lockCore, its one request waiting while keepWaiting says so;
  // records the grant.
  StatusCode lock(const std::vector<CoreId>& cores, CoreMode mode, CoreId& locked, uint64_t& firstToken,
                  uint64_t& secondToken, const KeepWaiting& keepWaiting);
  // lock, waiting while a task of this process holds one of the cores, else
  // until limitMs after the later of the wait's start and the last such hold;
  // past that only while a waiter of ours that asked before the limit ran out
  // may yet turn out to hold one (a step at most), however many waits begin.
  // Once stopping is set the stop takes the limit's place, at once.
  // Driver_WaitDoneTimeout when the wait ends, stopped telling which ended it.
  StatusCode lockWithin(const std::vector<CoreId>& cores, CoreMode mode, CoreId& locked, uint64_t& firstToken,
                        uint64_t& secondToken, uint64_t limitMs, const std::atomic<bool>& stopping, bool& stopped);
  // The device's unlockCore. The cores count as let go whatever the card
  // answers: the task that held them is over.
  StatusCode unlock(CoreId core, CoreMode mode);

  // A task of this process sent towards some cores: from its push onto its
  // model's queue until it asks for their lock (clear) or ends. Movable with
  // the task.
  class Heading {
   public:
    Heading() = default;
    Heading(Heading&& other) noexcept { *this = std::move(other); }
    Heading& operator=(Heading&& other) noexcept;
    Heading(const Heading&) = delete;
    Heading& operator=(const Heading&) = delete;
    ~Heading() { clear(); }
    void clear();
    bool active() const { return mLocks != nullptr; }

   private:
    friend class CoreLocks;
    CoreLocks* mLocks = nullptr;
    CoreSet mCores{};
  };
  // Counts a task heading for a lock of these cores in this mode until the
  // returned mark is cleared or destroyed.
  Heading heading(const std::vector<CoreId>& cores, CoreMode mode);

  // How many tasks of this process are sent towards, wait at the card for, or
  // hold a core that a lock of these cores in this mode takes (a task sent
  // towards several of them counts at each): 0 when such a lock would be
  // granted at once, as far as this process can see.
  size_t users(const std::vector<CoreId>& cores, CoreMode mode) const;

  // Whether a lock of these cores in this mode holds the own (on-chip) memory
  // [begin, end) touches, so that no other lock can write there meanwhile:
  // every core naming it, a global core counting as held with a compute core
  // of its cluster that names it too. True where it touches none.
  static bool holdsOnChip(const std::vector<CoreId>& cores, CoreMode mode, uint64_t begin, uint64_t end);
  // Whether a lock of these cores in this mode holds core.
  static bool holdsCore(const std::vector<CoreId>& cores, CoreMode mode, const CoreId& core);

 private:
  struct Waiter {
    CoreSet needed{};
    uint64_t askedAtMs = 0;
    // Whether a step of its wait has ended without the grant; the unlocks
    // counted before the last such step began, and before its current one.
    bool pending = false;
    uint64_t checked = 0;
    uint64_t stepping = 0;
  };

  // The cores a lock of these cores in this mode takes: the cores themselves in
  // Single mode, else their whole clusters (both clusters for Global8).
  static CoreSet coreSet(const std::vector<CoreId>& cores, CoreMode mode);
  // Under mMutex: what a wait for these cores sees now.
  WaitState stateLocked(const CoreSet& needed, uint64_t now);

  Driver& mDevice;
  mutable std::mutex mMutex;  // a leaf: held only to read or update the fields below
  std::array<int, kCores> mHeld{};  // per core, the holds of our tasks: 1, or 2 while one hands it to the next
  uint64_t mUnlocks = 0;                    // unlocks by tasks of this process so far
  std::array<uint64_t, kCores> mLetGo{};     // per core, the count of its last unlock (0: none)
  std::array<uint64_t, kCores> mOursAtMs{};  // per core, when it was last seen ours (0: never)
  std::list<Waiter> mWaiters;
  std::array<uint32_t, kCores> mHeading{};  // per core, the tasks sent towards it
};

}  // namespace ketrovan
