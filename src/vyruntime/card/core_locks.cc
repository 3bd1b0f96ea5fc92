// The core locks of this process's tasks on one card (see the header).
#include "vyruntime/card/core_locks.h"

#include <algorithm>
#include <limits>

#include "os/os_clock.h"
#include "vyruntime/card/card_memory_map.h"

namespace ketrovan {
namespace {

// The index of a core in a CoreSet: its cluster's byte and its bit in a mask;
// -1 for a core of no cluster.
int indexOf(const CoreId& core) {
  const int cluster = clusterIndex(core.cluster);
  const int bit = coreIndex(core.core);
  return cluster < 0 || bit < 0 ? -1 : cluster * kMaskCoresPerCluster + bit;
}

}  // namespace

CoreLocks::CoreSet CoreLocks::coreSet(const std::vector<CoreId>& cores, CoreMode mode) {
  CoreSet set{};
  if (mode == CoreMode::Global8) {
    set.fill(true);
    return set;
  }
  for (const CoreId& core : cores) {
    const int index = indexOf(core);
    if (index < 0) continue;
    if (mode == CoreMode::Single) {
      set[static_cast<size_t>(index)] = true;
      continue;
    }
    std::fill_n(set.begin() + index / kMaskCoresPerCluster * kMaskCoresPerCluster, kMaskCoresPerCluster, true);
  }
  return set;
}

bool CoreLocks::holdsOnChip(const std::vector<CoreId>& cores, CoreMode mode, uint64_t begin, uint64_t end) {
  const std::vector<CoreId> owners = CardMemoryMap::builtIn().onChipCores(begin, end);
  const CoreSet held = coreSet(cores, mode);
  auto holds = [&](const CoreId& core) {
    const int index = indexOf(core);
    return index >= 0 && held[static_cast<size_t>(index)];
  };
  return std::all_of(owners.begin(), owners.end(), [&](const CoreId& owner) {
    // A global core is locked only with its whole cluster: memory it names
    // with a compute core of its cluster is held with that core.
    return holds(owner) || (owner.core == Core::GlobalCore &&
                            std::any_of(owners.begin(), owners.end(), [&](const CoreId& other) {
                              return other.cluster == owner.cluster && other.core != Core::GlobalCore && holds(other);
                            }));
  });
}

bool CoreLocks::holdsCore(const std::vector<CoreId>& cores, CoreMode mode, const CoreId& core) {
  const int index = indexOf(core);
  return index >= 0 && coreSet(cores, mode)[static_cast<size_t>(index)];
}

CoreLocks::Heading& CoreLocks::Heading::operator=(Heading&& other) noexcept {
  if (this != &other) {
    clear();
    mLocks = std::exchange(other.mLocks, nullptr);
    mCores = other.mCores;
  }
  return *this;
}

void CoreLocks::Heading::clear() {
  if (mLocks == nullptr) return;
  std::lock_guard<std::mutex> lock(mLocks->mMutex);
  for (size_t c = 0; c < kCores; ++c) mLocks->mHeading[c] -= mCores[c] ? 1 : 0;
  mLocks = nullptr;
}

CoreLocks::Heading CoreLocks::heading(const std::vector<CoreId>& cores, CoreMode mode) {
  Heading mark;
  mark.mCores = coreSet(cores, mode);
  std::lock_guard<std::mutex> lock(mMutex);
  for (size_t c = 0; c < kCores; ++c) mHeading[c] += mark.mCores[c] ? 1 : 0;
  mark.mLocks = this;
  return mark;
}

size_t CoreLocks::users(const std::vector<CoreId>& cores, CoreMode mode) const {
  const CoreSet needed = coreSet(cores, mode);
  const auto touches = [&](const CoreSet& other) {
    for (size_t c = 0; c < kCores; ++c)
      if (needed[c] && other[c]) return true;
    return false;
  };
  std::lock_guard<std::mutex> lock(mMutex);
  size_t count = 0;
  for (size_t c = 0; c < kCores; ++c) count += needed[c] ? static_cast<size_t>(mHeld[c]) : 0;
  for (const Waiter& waiter : mWaiters) count += touches(waiter.needed) ? 1 : 0;
  for (size_t c = 0; c < kCores; ++c) count += needed[c] ? mHeading[c] : 0;
  return count;
}

CoreLocks::WaitState CoreLocks::stateLocked(const CoreSet& needed, uint64_t now) {
  WaitState state;
  state.nowMs = now;
  for (size_t c = 0; c < kCores; ++c) {
    if (!needed[c]) continue;
    bool ours = mHeld[c] != 0;
    for (const Waiter& waiter : mWaiters) {
      if (!waiter.needed[c]) continue;
      // Maybe granted at our last unlock of the core, and not recorded yet:
      // the unlock came after the last step it ended began, or after its
      // request when it has ended none.
      ours = ours || (waiter.pending ? waiter.checked : waiter.stepping) < mLetGo[c];
      if (waiter.pending) continue;
      // The earliest: a later waiter's shorter time must not hide it.
      const uint64_t unsettled = now > waiter.askedAtMs ? now - waiter.askedAtMs : 0;
      state.unsettledMs = state.unsettledMs == kNever ? unsettled : std::max(state.unsettledMs, unsettled);
    }
    if (ours) mOursAtMs[c] = std::max<uint64_t>(now, 1);
    if (mOursAtMs[c] != 0) state.idleMs = std::min(state.idleMs, now > mOursAtMs[c] ? now - mOursAtMs[c] : 0);
  }
  return state;
}

StatusCode CoreLocks::lock(const std::vector<CoreId>& cores, CoreMode mode, CoreId& locked, uint64_t& firstToken,
                           uint64_t& secondToken, const KeepWaiting& keepWaiting) {
  // A waiter while its request is with the card, however the wait ends (an
  // exception included); a grant is counted before it leaves.
  struct Registration {
    CoreLocks& locks;
    std::list<Waiter>::iterator waiter;
    ~Registration() {
      std::lock_guard<std::mutex> lock(locks.mMutex);
      locks.mWaiters.erase(waiter);
    }
  };
  std::unique_lock<std::mutex> registering(mMutex);
  // Its request goes to the card after every unlock counted so far.
  const Registration registration{
      *this, mWaiters.insert(mWaiters.end(), Waiter{coreSet(cores, mode), os::nowMs(), false, 0, mUnlocks})};
  registering.unlock();
  Waiter& waiter = *registration.waiter;
  const auto step = [&] {
    WaitState state;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      // The step that just ended without the grant began after `stepping` unlocks.
      waiter.pending = true;
      waiter.checked = waiter.stepping;
      waiter.stepping = mUnlocks;
      state = stateLocked(waiter.needed, os::nowMs());
    }
    return keepWaiting(state);
  };
  const StatusCode status = mDevice.lockCore(cores, &locked, mode, &firstToken, &secondToken, step);
  if (status != StatusCode::OK) return status;
  // A Global lock may span both clusters, while the locked core names the first.
  const bool global = mode == CoreMode::Global || mode == CoreMode::Global8;
  const CoreSet granted = coreSet(global ? cores : std::vector<CoreId>{locked}, mode);
  std::lock_guard<std::mutex> lock(mMutex);
  for (size_t c = 0; c < kCores; ++c) mHeld[c] += granted[c] ? 1 : 0;
  return status;
}

StatusCode CoreLocks::lockWithin(const std::vector<CoreId>& cores, CoreMode mode, CoreId& locked,
                                 uint64_t& firstToken, uint64_t& secondToken, uint64_t limitMs,
                                 const std::atomic<bool>& stopping, bool& stopped) {
  const uint64_t start = os::nowMs();
  uint64_t stoppedAt = stopping.load() ? start : kNever;
  stopped = false;
  const auto keepWaiting = [&](const WaitState& wait) {
    stopped = false;
    if (wait.idleMs == 0) return true;  // behind a task of ours
    const uint64_t now = wait.nowMs;
    const bool unsettled = wait.unsettledMs != kNever;
    if (stopping.load()) {
      if (stoppedAt == kNever) stoppedAt = now;
      stopped = !unsettled || wait.unsettledMs <= now - stoppedAt;
      return !stopped;
    }
    const uint64_t waited = std::min(now - start, wait.idleMs);
    return waited < limitMs || (unsettled && wait.unsettledMs > waited - limitMs);
  };
  return lock(cores, mode, locked, firstToken, secondToken, keepWaiting);
}

StatusCode CoreLocks::unlock(CoreId core, CoreMode mode) {
  const StatusCode status = mDevice.unlockCore(core, mode);
  // Counted after the card's answer: a waiter of ours it granted the core to
  // meanwhile had its grant before the count moved on, and may have recorded
  // it already (so the holds are counted, not flagged).
  const CoreSet released = coreSet({core}, mode);
  const uint64_t now = std::max<uint64_t>(os::nowMs(), 1);
  std::lock_guard<std::mutex> lock(mMutex);
  ++mUnlocks;
  for (size_t c = 0; c < kCores; ++c) {
    if (!released[c] || mHeld[c] == 0) continue;
    --mHeld[c];
    mLetGo[c] = mUnlocks;
    mOursAtMs[c] = now;
  }
  return status;
}

}  // namespace ketrovan
