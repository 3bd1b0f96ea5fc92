// The checker's reckoning of calls of models whose requests keep a lane or
// a slot, and of BatchParam lists: how many lanes a request may take, and the
// kinds of meeting a call made, by the names the run's summary counts them
// under (a kind at 0 is one the run never met).
#pragma once

#include <vyruntime/status.h>

#include <cstddef>
#include <vector>

#include "support/random_models.h"

namespace ketrovan::testing::checker {

// Whether each request of the model keeps a lane or an activation slot
// from its first bundle to its last.
bool keepsLane(const randommodels::ModelPlan &plan);

// Lanes a request of the model may take: one per core and activation slot
// for a fixed model, one per slot for a relocatable one.
size_t lanesOf(const randommodels::ModelPlan &plan);

// A call of several runs per chunk, alone on its model's submissions while
// it submits a bundle (amid: beside another call of its model).
std::vector<const char *> severalRunsKinds(const randommodels::ModelPlan &plan, bool amid);

// A call of a varied layer graph that met another call of its model.
std::vector<const char *> graphMeetingKinds(const randommodels::ModelPlan &plan);

// The kind of a call that did not end with OK but as due, null for any
// other: a walk failing at its host layer with that layer's status (its
// model's later calls go on: a lane it kept would keep them waiting past
// their bound). Walks changing their item count are judged by judgeWalk.
const char *dueEndKind(StatusCode status, bool failing, bool amid);

}  // namespace ketrovan::testing::checker
