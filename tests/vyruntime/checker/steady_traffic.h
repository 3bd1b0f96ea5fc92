// Steady traffic for the card-sharing checker: callers that never pause on
// one launched model while another thread makes BatchParam calls of it, each
// of which must end within a bound of its own. The callers go on until the
// last BatchParam call ends, or one is under way past its bound: then they
// stop, so that a call they kept out ends and fails the seed by its time,
// named.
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
  // How long BatchParam calls are made, the plain callers calling meanwhile.
  std::chrono::milliseconds length{1400};
  // How long a BatchParam call may take: well past the longest a healthy
  // run's takes under the sanitizers (the fair gate lets it in after the
  // calls ahead of it: tens of ms in Release, at most 31 ms on the CI list).
  // A call kept out meets it whatever it is: the traffic lasts until then.
  std::chrono::milliseconds bound{2000};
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
