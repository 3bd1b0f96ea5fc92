// Lanes: where a request of a model runs all of its bundles. A model whose
// bundles pass data on the card from one to the next (or a relocatable model
// whose bundles share activation blocks) gives each request a lane of its own
// for its whole walk: an activation slot, and for data passed in a core's own
// memory or at a core's own copy, the core too. LaneSet is the model's set of
// lanes; RequestClaim is what one request holds of it.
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

struct Lane {
  // The watchdog whose cores run the lane's tasks, with their cores; -1 and
  // none when the lane's tasks may run on any core of the model.
  int32_t watchdog = -1;
  std::vector<CoreId> cores;
  int32_t slot = 0;  // the activation slot
};

class LaneSet {
 public:
  // Replaces the lanes; every one free, not stopped. Called at launch, when no
  // request of the model is in flight. locks tells which cores this process
  // keeps busy (null: lanes are handed out lowest first).
  void reset(std::vector<Lane> lanes, CoreMode mode, const CoreLocks* locks);
  bool empty() const { return mLanes.empty(); }
  size_t size() const { return mLanes.size(); }
  bool valid(int32_t lane) const { return lane >= 0 && static_cast<size_t>(lane) < mLanes.size(); }
  const Lane& at(int32_t lane) const { return mLanes[static_cast<size_t>(lane)]; }

  // At least one and at most `most` free lanes, those on the cores the fewest
  // tasks of this process hold or wait for first; blocks while none is free.
  // Empty once stopped or without lanes.
  std::vector<int32_t> acquire(size_t most);
  // Frees a lane (logged when outside the set).
  void release(int32_t lane);
  // Ends every wait of acquire(); later calls take nothing until reset.
  void stop() { mFree.stop(); }

 private:
  std::vector<Lane> mLanes;
  CoreMode mMode = CoreMode::Single;
  const CoreLocks* mLocks = nullptr;
  SlotSet mFree;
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

  // The claim's lanes for a submission of `chunks` chunks: at the first call,
  // up to that many taken at once (at least one, blocking while none is
  // free); later calls keep those. OK, or Model_NotLaunched (logged) when the
  // model's lanes were stopped.
  StatusCode take(size_t chunks);
  // The lanes held, in the order chunks use them; empty when the model has none.
  const std::vector<int32_t>& lanes() const { return mHeld; }
  uint64_t requestId() const { return mRequestId; }

 private:
  LaneSet* mLanes;
  uint64_t mRequestId;
  bool mTaken = false;
  std::vector<int32_t> mHeld;
};

}  // namespace ketrovan
