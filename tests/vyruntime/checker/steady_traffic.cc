// The checker's steady traffic (see the header).
#include "steady_traffic.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace ketrovan::testing::checker {
namespace {

using Clock = std::chrono::steady_clock;

// One call of an item, of runs BatchParam runs (none: a plain call); what was
// wrong with it, empty where nothing was.
std::string callOnce(Model& model, const randommodels::ModelPlan& plan, randommodels::Rng& rng, size_t runs) {
  std::vector<int8_t> input(plan.itemBytes());
  for (int8_t& byte : input) byte = static_cast<int8_t>(rng.below(256));
  std::vector<float> values(input.begin(), input.end());
  const std::vector<int64_t> shape{1, plan.height, plan.width, 64};
  std::vector<int8_t> output;
  StatusCode status = StatusCode::InternalError;
  if (runs != 0) {
    std::vector<NDArray<float>> outputs;
    std::vector<BatchParam> params(runs);
    for (size_t k = 0; k < runs; ++k) params[k].cache_id = static_cast<int32_t>(k);
    status = model.infer(std::vector<NDArray<float>>{NDArray<float>(values.data(), shape)}, outputs, params);
    if (status == StatusCode::OK && outputs.size() == 1)
      for (int64_t i = 0; i < outputs[0].size(); ++i) output.push_back(static_cast<int8_t>(outputs[0].data()[i]));
  } else {
    std::vector<std::vector<float>> outputs;
    status = model.infer(std::vector<float*>{values.data()}, outputs, {shape});
    if (status == StatusCode::OK && outputs.size() == 1)
      for (const float value : outputs[0]) output.push_back(static_cast<int8_t>(value));
  }
  if (status != StatusCode::OK) return fmt::format("failed with status {}", statusName(status));
  if (output != randommodels::walkResult(plan, input)) return fmt::format("returned OK with a wrong result");
  return {};
}

}  // namespace

bool runTraffic(Model& model, const randommodels::ModelPlan& plan, const Traffic& given, Board& board,
                std::atomic<uint64_t>& calls) {
  // The threads may outlive this call should the seed be abandoned (the
  // model, its plan and the count outlive it then).
  struct Shared {
    Traffic traffic;
    std::atomic<bool> stop{false};
    // When the BatchParam call under way began (ticks of Clock), 0 between calls.
    std::atomic<Clock::rep> callSince{0};
  };
  const auto shared = std::make_shared<Shared>();
  shared->traffic = given;
  const Traffic& traffic = shared->traffic;
  Crew crew(board);
  randommodels::Rng draws(traffic.seed);
  for (size_t t = 0; t < traffic.callers; ++t) {
    crew.start(fmt::format("plain caller {} of {}", t + 1, plan.name),
               [&model, &plan, shared, &calls, seed = draws.next()] {
                 const Traffic& traffic = shared->traffic;
                 randommodels::Rng rng(seed);
                 while (!shared->stop && !traffic.abandoned()) {
                   // A BatchParam call kept out past its bound stops the
                   // traffic, so that it ends, and fails by its time; any
                   // bound that healthy calls keep to finds it, however long.
                   const Clock::rep since = shared->callSince;
                   if (since != 0 && Clock::now() - Clock::time_point(Clock::duration(since)) > traffic.bound) break;
                   const Board::Doing now("calling " + plan.name + " amid steady traffic");
                   const std::string wrong = callOnce(model, plan, rng, 0);
                   ++calls;
                   if (!wrong.empty()) traffic.fail(fmt::format("{}: a plain call amid steady traffic {} ({})",
                                                                plan.name, wrong, plan.layout));
                 }
               });
  }
  // The BatchParam calls begin once the plain callers keep the model busy;
  // the plain callers go on until the last of them ends.
  crew.start("BatchParam caller of " + plan.name, [&model, &plan, shared, &calls, seed = draws.next()] {
    const Traffic& traffic = shared->traffic;
    randommodels::Rng rng(seed);
    {
      const Board::Doing now("pausing while steady traffic begins", false);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const Clock::time_point until = Clock::now() + traffic.length;
    while (Clock::now() < until && !traffic.abandoned()) {
      const size_t runs = rng.between(2, 3);
      const Clock::time_point start = Clock::now();
      shared->callSince = start.time_since_epoch().count();
      std::string wrong;
      {
        const Board::Doing now(fmt::format("calling {} ({} BatchParam runs) amid {} plain callers", plan.name, runs,
                                           traffic.callers));
        wrong = callOnce(model, plan, rng, runs);
      }
      shared->callSince = 0;
      ++calls;
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      if (!wrong.empty())
        traffic.fail(fmt::format("{}: a call of {} BatchParam runs amid steady traffic {} ({})", plan.name, runs,
                                 wrong, plan.layout));
      if (took > traffic.bound) {
        traffic.fail(fmt::format("{}: a call of {} BatchParam runs amid {} plain callers took {} ms, past its bound "
                                 "of {} ms ({})",
                                 plan.name, runs, traffic.callers, took.count(), traffic.bound.count(), plan.layout));
        break;
      }
      traffic.count(plan.relocatable ? "BatchParam call amid steady traffic, several lanes"
                                     : "BatchParam call amid steady traffic, no lanes");
    }
    shared->stop = true;
  });
  const Board::Doing now("waiting for the steady traffic of " + plan.name + " to end", false);
  return crew.wait(traffic.abandoned);
}

}  // namespace ketrovan::testing::checker
