// The checker's reckoning of calls keeping lanes (see the header).
#include "lane_call_kinds.h"

#include <algorithm>

namespace ketrovan::testing::checker {

using randommodels::ModelPlan;

// Task-by-task slots rule a lane out even where the model passes data, and so does a plan without
// a graph or with batchRuns set. A relocatable model that passes nothing keeps one only if it is
// slotted.
bool keepsLane(const ModelPlan &plan) {
  return plan.graph && plan.batchRuns == 0 && (plan.shows & randommodels::kTaskSlots) == 0 &&
         ((plan.shows & randommodels::kPassesData) != 0 || (plan.relocatable && plan.slotted));
}

size_t lanesOf(const ModelPlan &plan) {
  // Clamped before the cast: zero or less counts as one slot, and a negative number cannot turn
  // into a huge size_t.
  const auto slots = static_cast<size_t>(std::max(plan.config.getActivationSlots(), 1));
  if (plan.relocatable) return plan.slotted ? slots : 1;
  // In Multi mode the cores together make one lane. With two cores and four slots, a slotted model
  // has 2 * 4 = 8 lanes, or 4 in Multi mode; unslotted, 2 or 1.
  return (plan.multi ? 1 : plan.cores.size()) * (plan.slotted ? slots : 1);
}

std::vector<const char *> severalRunsKinds(const ModelPlan &plan, bool amid) {
  if (!plan.drawsRuns) return {};
  const bool one = lanesOf(plan) == 1;
  // Tested before kPassesData, so a plan showing both is counted under the task slots only.
  if (plan.shows & randommodels::kTaskSlots) {
    std::vector<const char *> kinds{one ? "BatchParam list of several runs to a model handing out its one "
                                          "slot task by task"
                                        : "BatchParam list of several runs to a model handing out slots "
                                          "task by task"};
    if (amid)
      kinds.push_back(
          "BatchParam list of several runs to a model handing out "
          "slots task by task, beside another call");
    return kinds;
  }
  std::vector<const char *> kinds{(plan.shows & randommodels::kPassesData) != 0
                                      ? "BatchParam list of several runs to a model passing data on the "
                                        "card"
                                      : "BatchParam list of several runs to a relocatable model keeping a "
                                        "slot per request"};
  // Added to the kind above, not in place of it: a call amid another counts under both.
  if (amid)
    kinds.push_back(one ? "BatchParam list of several runs beside another call "
                          "of its model, one lane"
                        : "BatchParam list of several runs beside another call "
                          "of its model, several lanes");
  return kinds;
}

// The two flags are independent, so a plan may give both kinds, one or none.
std::vector<const char *> graphMeetingKinds(const ModelPlan &plan) {
  std::vector<const char *> kinds;
  if (plan.shows & randommodels::kBundleAgain)
    kinds.push_back(lanesOf(plan) == 1 ? "layer graph running its first bundle again, called "
                                         "from two threads at once, one lane"
                                       : "layer graph running its first bundle again, called "
                                         "from two threads at once, several lanes");
  if (plan.shows & randommodels::kHostBetween)
    kinds.push_back(
        "host layer between bundles keeping a lane per request, "
        "called from two threads at once");
  return kinds;
}

const char *dueEndKind(StatusCode status, bool failing, bool amid) {
  // Both must hold: a walk drawn to fail that ends with another status gets null, and so does a
  // Model_PredictError from a walk not drawn to fail.
  if (!failing || status != StatusCode::Model_PredictError) return nullptr;
  return amid ? "walk failing between bundles beside another call of its model"
              : "walk failing between bundles, its status returned";
}

}  // namespace ketrovan::testing::checker
