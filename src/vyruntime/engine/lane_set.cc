// The lanes of a model and a request's claim on them (see the header).
#include "vyruntime/engine/lane_set.h"

#include <utility>

#include "vyruntime/base/log.h"
#include "vyruntime/card/core_locks.h"

namespace ketrovan {

void LaneSet::reset(std::vector<Lane> lanes, CoreMode mode, const CoreLocks* locks) {
  mLanes = std::move(lanes);
  mMode = mode;
  mLocks = locks;
  mFree.reset(mLanes.size());
}

std::vector<int32_t> LaneSet::acquire(size_t most) {
  // A lane on a core our tasks keep busy would wait there while another core
  // of the model idles.
  const auto busy = [this](int32_t lane) -> uint64_t {
    const Lane& l = at(lane);
    return mLocks == nullptr || l.cores.empty() ? 0 : mLocks->users(l.cores, mMode);
  };
  return mFree.acquire(most, busy);
}

void LaneSet::release(int32_t lane) {
  if (!mFree.release(lane)) VY_LOG_ERROR("Received a release request with an invalid lane {}.", lane);
}

RequestClaim::~RequestClaim() {
  for (const int32_t lane : mHeld) mLanes->release(lane);
}

StatusCode RequestClaim::take(size_t chunks) {
  if (mTaken || mLanes == nullptr || mLanes->empty()) return StatusCode::OK;
  mHeld = mLanes->acquire(chunks == 0 ? 1 : chunks);
  if (mHeld.empty()) {
    VY_LOG_ERROR("Request {} found the model's lanes stopped: the model is being disposed.", mRequestId);
    return StatusCode::Model_NotLaunched;
  }
  mTaken = true;
  return StatusCode::OK;
}

}  // namespace ketrovan
