// Steady traffic for the card-sharing checker: callers that never pause on
// one launched model while another thread makes BatchParam calls of it, each
// of which must end within a bound of its own, well under the traffic's time:
// a call the plain callers keep out for as long as they call fails the seed by
// that bound, named.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <vyruntime/model.h>

#include "seed_watch.h"
#include "support/random_models.h"

namespace ketrovan::testing::checker {

struct Traffic {
  size_t callers = 2;  // plain callers, each calling the model in a loop
  std::chrono::milliseconds length{1500};  // how long they call
  // How long a BatchParam call may take: past the longest a healthy run's
  // takes (the fair gate lets it in after the calls ahead of it), under the
  // traffic's length.
  std::chrono::milliseconds bound{750};
  uint64_t seed = 1;
  std::function<void(const std::string&)> fail;
  std::function<void(const std::string&)> count;
  std::function<bool()> abandoned;
};

// Calls the launched model (randommodels::trafficModel) so; false where the
// seed was abandoned meanwhile (its threads then left as they are). Counts
// each call in calls.
bool runTraffic(Model& model, const randommodels::ModelPlan& plan, const Traffic& traffic, Board& board,
                std::atomic<uint64_t>& calls);

}  // namespace ketrovan::testing::checker
