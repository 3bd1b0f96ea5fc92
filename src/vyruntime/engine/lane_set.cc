// The lanes of a model and a request's claim on them (see the header).
#include "vyruntime/engine/lane_set.h"

#include <algorithm>
#include <utility>

#include "vyruntime/base/log.h"
#include "vyruntime/card/core_locks.h"

namespace ketrovan {

void LaneSet::reset(LaneLayout layout, CoreMode mode, const CoreLocks* locks) {
  if (layout.cores.empty()) layout.cores.emplace_back();
  mLayout = std::move(layout);
  mMode = mode;
  mLocks = locks;
  mRanked = mLocks != nullptr && std::any_of(mLayout.cores.begin(), mLayout.cores.end(),
                                             [](const std::vector<CoreId>& cores) { return !cores.empty(); });
  mFree.reset(mLayout.count, mLayout.cores.size());
}

std::vector<int32_t> LaneSet::acquire(size_t least, size_t most) {
  // A lane on a core our tasks keep busy would wait there while another core
  // of the model idles. The lanes of one watchdog rank alike.
  const auto busy = [this](int32_t watchdog) -> uint64_t {
    const std::vector<CoreId>& cores = mLayout.cores[static_cast<size_t>(watchdog)];
    return cores.empty() ? 0 : mLocks->users(cores, mMode);
  };
  return mFree.acquire(least, most, mRanked ? SlotSet::Rank(busy) : SlotSet::Rank());
}

void LaneSet::release(const std::vector<int32_t>& lanes) {
  if (mFree.release(lanes)) return;
  for (const int32_t lane : lanes)
    if (!valid(lane)) VY_LOG_ERROR("Received a release request with an invalid lane {}.", lane);
}

void LaneSet::release(int32_t lane) {
  if (!mFree.release(lane)) VY_LOG_ERROR("Received a release request with an invalid lane {}.", lane);
}

RequestClaim::~RequestClaim() {
  // In one step: a taker waiting for several is served at once.
  if (!mHeld.empty()) mLanes->release(mHeld);
}

void RequestClaim::size(size_t need, int32_t bundle, int64_t items) {
  mPassing = true;
  mNeed = std::max<size_t>(need, 1);
  mNeedBundle = bundle;
  mNeedItems = items;
}

StatusCode RequestClaim::take(size_t chunks, int32_t bundle, int64_t items, bool passing) {
  if (mLanes == nullptr || mLanes->empty()) return StatusCode::OK;
  chunks = std::max<size_t>(chunks, 1);
  if (mTaken) {
    // Each chunk of a bundle passing data keeps its data on a lane of its own
    // until the bundle reading it has run: waves on fewer lanes would
    // overwrite it first.
    if (!passing || chunks <= mHeld.size()) return StatusCode::OK;
    VY_LOG_ERROR(
        "Request {} passes data on the card for {} items in {} chunks through bundle {}, but holds {} lanes of the "
        "model's {}: each chunk needs a lane of its own.",
        mRequestId, items, chunks, bundle, mHeld.size(), mLanes->size());
    return StatusCode::Model_ShapeMismatched;
  }
  if (passing && chunks > mNeed) {
    mNeed = chunks;
    mNeedBundle = bundle;
    mNeedItems = items;
  }
  if (mNeed > mLanes->size()) {
    VY_LOG_ERROR(
        "Request {} passes data on the card for {} items through bundle {}: that needs {} lanes at once, one per "
        "chunk, and the model has {}.",
        mRequestId, mNeedItems, mNeedBundle, mNeed, mLanes->size());
    return StatusCode::Model_ShapeMismatched;
  }
  mHeld = mLanes->acquire(mNeed, mPassing ? mNeed : std::max(chunks, mNeed));
  if (mHeld.empty()) {
    VY_LOG_ERROR("Request {} found the model's lanes stopped: the model is being disposed.", mRequestId);
    return StatusCode::Model_NotLaunched;
  }
  mTaken = true;
  return StatusCode::OK;
}

}  // namespace ketrovan
