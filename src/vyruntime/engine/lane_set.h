// Lanes: where a request of a model runs all of its bundles. A model whose
// bundles pass data on the card from one to the next (or a relocatable model
// whose bundles share activation blocks) gives each request lanes of its own
// for its whole walk: an activation slot, and for data passed in a core's own
// memory or at a core's own copy, the core too. LaneSet is the model's set of
// lanes; RequestClaim is what one request holds of it.
//
// A request's claim is sized before its first bundle by what its whole walk
// needs: a lane for each chunk of each bundle that passes data on the card
// (the chunk's data must stay where it is until the bundle reading it has
// run), at least one. It is taken whole, in the order requests arrive, or
// waited for holding none of it, and never grows.
//
// The order of a request's claims: its lanes first, once, at its first
// submission, on the submitting thread, holding nothing else of the model;
// then the submission gate, per bundle; then a core lock, per task. A request
// holding its lanes waits only for the gate, whose holders hold their lanes
// already and wait only for their own tasks, and for cores, whose holders run
// tasks that wait for nothing. So no request waits for a lane while holding
// what a lane holder waits for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <vyruntime/status.h>
#include <vyruntime/types.h>

#include "vyruntime/engine/slot_set.h"

namespace ketrovan {

class CoreLocks;

// Where a model's lanes run. Lane k runs on the cores of watchdog k % W, W
// the entries of `cores`, at activation slot rowSlots[k / W] where rowSlots
// is given (a row of lanes, one per watchdog, for each of those slots), else
// at slot k. Nothing is kept per lane: a model may have millions.
struct LaneLayout {
  // Per watchdog, its cores; one empty entry when the lanes' tasks may run on
  // any core of the model.
  std::vector<std::vector<CoreId>> cores;
  std::vector<int32_t> rowSlots;
  size_t count = 0;  // the lanes
};

class LaneSet {
 public:
  // Replaces the lanes; every one free, not stopped. Called at launch, when no
  // request of the model is in flight. locks tells which cores this process
  // keeps busy (null: lanes are handed out lowest first).
  void reset(LaneLayout layout, CoreMode mode, const CoreLocks* locks);
  bool empty() const { return mLayout.count == 0; }
  size_t size() const { return mLayout.count; }
  bool valid(int32_t lane) const { return lane >= 0 && static_cast<size_t>(lane) < mLayout.count; }
  // A valid lane's cores (none: any core of the model) and activation slot.
  const std::vector<CoreId>& cores(int32_t lane) const {
    return mLayout.cores[static_cast<size_t>(lane) % mLayout.cores.size()];
  }
  int32_t slot(int32_t lane) const {
    if (mLayout.rowSlots.empty()) return lane;
    return mLayout.rowSlots[static_cast<size_t>(lane) / mLayout.cores.size()];
  }

  // At least `least` and at most `most` free lanes, those on the cores the
  // fewest tasks of this process are sent to, wait for or hold first (the
  // cores are ranked once per watchdog, not per lane, and each lane taken
  // counts as one more task sent to its cores, so that lanes taken together
  // spread over the least busy cores); blocks until the
  // takers that came before are served and `least` are free (in order of
  // arrival, SlotSet). Empty once stopped, without lanes, or when `least`
  // exceeds them.
  std::vector<int32_t> acquire(size_t least, size_t most);
  // Frees lanes in one step (those outside the set logged).
  void release(const std::vector<int32_t>& lanes);
  void release(int32_t lane);
  // Ends every wait of acquire(); later calls take nothing until reset.
  void stop() { mFree.stop(); }
  // The takers waiting for lanes now.
  size_t waiting() { return mFree.waiting(); }

 private:
  LaneLayout mLayout{{{}}, {}, 0};  // always a watchdog entry, so that cores() may divide by them
  CoreMode mMode = CoreMode::Single;
  const CoreLocks* mLocks = nullptr;
  bool mRanked = false;  // some lane runs on cores of its own, and the card's locks rank them
  SlotSet mFree;         // a class per watchdog
};

// What one request holds of its model's lanes, from its first submission to
// its end, whatever bundles its walk runs and however it ends: the lanes go
// back when the claim is destroyed, after the request's last task has ended.
class RequestClaim {
 public:
  // A claim of request requestId on lanes (null or empty: the model has none,
  // and the claim holds nothing).
  RequestClaim(LaneSet* lanes, uint64_t requestId) : mLanes(lanes), mRequestId(requestId) {}
  ~RequestClaim();
  RequestClaim(const RequestClaim&) = delete;
  RequestClaim& operator=(const RequestClaim&) = delete;

  // What a walk that passes data between its bundles needs, before its first
  // submission: `need` lanes at once, the most chunks of a bundle that passes
  // data, which `bundle` has for `items` items. It takes that many and no
  // more, so that what it holds never depends on what was free: each later
  // bundle that passes data is checked against them (take), and the others
  // run their chunks on them in waves.
  void size(size_t need, int32_t bundle, int64_t items);
  // The claim's lanes for a submission of `chunks` chunks of `items` items to
  // bundle, which passes data on the card when `passing`: at the first call
  // taken whole (a walk passing data: its size, and at least that bundle's
  // need; any other request: up to a lane per chunk where free, at least
  // one), later calls keep those. OK; Model_ShapeMismatched (logged, naming
  // the items, the bundle and the lanes) when the walk needs more lanes at
  // once than the model has, or a later bundle that passes data more than the
  // claim holds; or Model_NotLaunched (logged) when the lanes were stopped.
  StatusCode take(size_t chunks, int32_t bundle, int64_t items, bool passing);
  // The same for a submission that passes no data on.
  StatusCode take(size_t chunks) { return take(chunks, -1, static_cast<int64_t>(chunks), false); }
  // Whether the request's walk passes data between its bundles.
  bool passing() const { return mPassing; }
  // The lanes held, in the order chunks use them; empty when the model has none.
  const std::vector<int32_t>& lanes() const { return mHeld; }
  uint64_t requestId() const { return mRequestId; }

 private:
  LaneSet* mLanes;
  uint64_t mRequestId;
  bool mTaken = false;
  bool mPassing = false;
  size_t mNeed = 1;
  int32_t mNeedBundle = -1;  // the bundle and items that decide mNeed
  int64_t mNeedItems = 0;
  std::vector<int32_t> mHeld;
};

}  // namespace ketrovan
