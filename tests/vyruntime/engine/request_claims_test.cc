// What a request claims of its model for its whole walk: the lane (a core and
// a slot) or the activation slot it keeps from its first bundle to its last,
// and the submission gate it takes for each bundle. Requests take them in one
// order, so that none waits for another that waits for it and dispose is never
// left waiting; a request holds its lane to the end of its walk whatever
// bundles its layers name, gives it back however the walk ends, and takes one
// on a core that is free when its model has one.
//
// A call that hangs fails its test by a time-out: each test runs its calls in a
// BoundedRun and leaves a model that does not end its calls undisposed.
#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "os/os_clock.h"
#include "support/model_desc_writer.h"
#include "support/reloc_models.h"

// Its own namespace: the unity builds join this file with the other engine tests.
namespace ketrovan::testing::request_claims {
namespace {

using namespace modeldesc;  // NOLINT: the description builders

constexpr int kCalls = 20;
// A BatchParam list of two runs, each with a cache id of its own: each bundle
// of the request runs as a chunk of two tasks.
const std::vector<BatchParam> kTwoRuns = {{0, 0, 0}, {0, 0, 1}};
// The start-command mask bits of Core0 and Core1.
constexpr uint32_t kCore0Bit = 0x1, kCore1Bit = 0x2;

std::vector<float> item(float value) { return std::vector<float>(48, value); }

// A caller's calls of model, each of one 1 x 4 x 4 x 3 item of its own values
// with this BatchParam list: `calls` of them or, with none, calls until one
// fails (the model is being disposed). What went wrong ("" for nothing): a
// call that failed while calls were asked, and the results other than the
// input + added that came with OK.
std::function<std::string()> caller(ModelImpl& model, int number, float added, std::vector<BatchParam> runs,
                                    int calls = kCalls) {
  return [&model, number, added, runs = std::move(runs), calls] {
    int made = 0, wrong = 0;
    std::string failed;
    for (int call = 0; calls == 0 || call < calls; ++call) {
      const auto value = static_cast<float>((number * 50 + call) % 100);
      std::vector<float> input = item(value);
      std::vector<std::vector<float>> outputs;
      const StatusCode status = model.infer(std::vector<float*>{input.data()}, {{1, 4, 4, 3}}, outputs, 0, 0, runs);
      if (status != StatusCode::OK) {
        if (calls != 0) failed = "call " + std::to_string(call) + " failed with " + getStatusCodeName(status) + "; ";
        break;
      }
      ++made;
      if (outputs.size() != 1 || outputs[0] != item(value + added)) ++wrong;
    }
    if (wrong == 0) return failed;
    return failed + std::to_string(wrong) + " of " + std::to_string(made) + " calls came back wrong with OK";
  };
}

// The layer graph given, as the model's only description.
zrbfile::ModelFile describedBy(zrbfile::ModelFile file, const Description& graph) {
  file.metadata = {descriptionRecord(graph.toJson())};
  return file;
}

// passingGraph, whose calls may bring BatchParam lists.
Description takingRuns() {
  Description graph = passingGraph();
  graph.supportBatchLLM = true;
  return graph;
}

// A relocatable model on Core0 whose first bundle adds 1 to x into the block
// at 0x2000, which the second reads and adds 2 to: the bundles share that
// block, so a request keeps one activation slot from its first to its last.
zrbfile::ModelFile relocatablePair(uint32_t sleepMs) {
  zrbfile::ModelFile file;
  file.bundles = {relocatableAddingBundle(1, 0x1000, 0x2000, 0x4000, sleepMs),
                  relocatableAddingBundle(2, 0x2000, 0x3000, 0x5000, sleepMs)};
  file.bundles[1].index = 1;
  return file;
}

ModelConfig oneSlotOnCore0() {
  ModelConfig config = onCores({kEngineCore0});
  config.setActivationSlots(1);
  return config;
}

// On the real clock: the cores sleep and the threads wait for real.
class RequestClaimsTest : public ModelsOnCardTest {
 protected:
  void SetUp() override {
    ModelsOnCardTest::SetUp();
    os::useSteppedClock(false);
  }

  // Waits until the card has received more than `count` start commands for
  // the core; false after 20 s.
  bool startedPast(uint32_t coreBit, size_t count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (startsOn(coreBit) <= count) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // Waits until the card has received `more` start commands for the core
  // past `count`, or none for 200 ms: the calls stand still.
  void runOrStandStill(uint32_t coreBit, size_t count, size_t more) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto lastChange = std::chrono::steady_clock::now();
    for (size_t seen = startsOn(coreBit); seen < count + more && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const size_t now = startsOn(coreBit);
      if (now != seen) {
        seen = now;
        lastChange = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - lastChange > std::chrono::milliseconds(200)) {
        return;
      }
    }
  }
};

class RequestClaimsConcurrencyTest : public RequestClaimsTest {};

// Two callers of one lane (or one activation slot kept per request), on a
// model of two 2 ms bundles whose calls may bring BatchParam lists. A request
// of two runs takes the submission gate alone for each of its chunks; a
// request keeps its lane (slot) between its bundles. Whichever it claims
// first, it must not wait for the one while holding the other.
struct ClaimsCase {
  const char* name;
  bool relocatable;  // else fixed, passing mid on the card (IO type 5)
  bool plainBeside;  // a plain caller beside the caller of two runs; else a second such caller
  bool disposed;     // the model is disposed from a third thread while they call
};

void PrintTo(const ClaimsCase& c, std::ostream* out) { *out << c.name; }

class LaneAndGateConcurrencyTest : public RequestClaimsTest, public ::testing::WithParamInterface<ClaimsCase> {};

TEST_P(LaneAndGateConcurrencyTest, EveryCallAndDisposeEnd) {
  const ClaimsCase& c = GetParam();
  ModelImpl& x = c.relocatable ? launched(describedBy(relocatablePair(2), takingRuns()), oneSlotOnCore0())
                               : launched(describedBy(passingModel(passingInModelMemory, 2), takingRuns()));
  if (c.relocatable) {
    ASSERT_EQ(x.mActivationManager.count, 1);
    ASSERT_TRUE(x.mActivationManager.slotPerRequest);
  }
  const float added = c.relocatable ? 3 : 5;
  // Disposed: each calls until its call fails.
  const int calls = c.disposed ? 0 : kCalls;
  const size_t before = startsOn(kCore0Bit);
  BoundedRun run;
  run.start("the caller of two runs", caller(x, 0, added, kTwoRuns, calls));
  run.start(c.plainBeside ? "the plain caller" : "the second caller of two runs",
            caller(x, 1, added, c.plainBeside ? std::vector<BatchParam>{} : kTwoRuns, calls));
  if (c.disposed) {
    // Once the callers have made a few calls, or have stopped making any.
    runOrStandStill(kCore0Bit, before, 12);
    run.start("dispose", [&x] {
      const StatusCode status = x.dispose();
      return status == StatusCode::OK ? std::string() : "dispose returned " + getStatusCodeName(status);
    });
  }
  endedWithin(run);
}

const ClaimsCase kClaimsCases[] = {
    {"FixedPlainBesideRuns", false, true, false},     {"FixedRunsBesideRuns", false, false, false},
    {"RelocatablePlainBesideRuns", true, true, false}, {"RelocatableRunsBesideRuns", true, false, false},
    {"FixedDisposedMeanwhile", false, true, true},     {"RelocatableDisposedMeanwhile", true, true, true},
};
INSTANTIATE_TEST_SUITE_P(RequestClaims, LaneAndGateConcurrencyTest, ::testing::ValuesIn(kClaimsCases),
                         [](const ::testing::TestParamInfo<ClaimsCase>& info) { return info.param.name; });

// A layer graph whose last NPU layer runs its first bundle again:
// x -first (bundle 0)-> mid -second (bundle 1)-> y -again (bundle 0)-> mid2,
// the output y = x + 5. The request holds its lane from its first task to the
// end of its walk, whatever bundle indices its layers name: two callers, on
// one lane and on one per core, each get their own results.
TEST_F(RequestClaimsConcurrencyTest, ARequestWhoseLastLayerRunsItsFirstBundleKeepsItsLane) {
  Description graph = passingGraph();
  graph.shapes.emplace_back("mid2", Shape{1, 4, 4, 3});
  graph.layers.push_back(npuLayer("again", "DeepLearning", {"y"}, {"mid2"}, 0));
  const zrbfile::ModelFile file = describedBy(passingModel(passingInModelMemory, 2), graph);
  struct Case {
    const char* cores;
    std::vector<CoreId> on;
  };
  const Case cases[] = {{"Core0", {kEngineCore0}}, {"Core0 and Core1", {kEngineCore0, kEngineCore1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cores);
    ModelImpl& x = launched(file, onCores(c.on));
    BoundedRun run;
    run.start("the first caller", caller(x, 0, 5, {}, 40));
    run.start("the second caller", caller(x, 1, 5, {}, 40));
    if (!endedWithin(run)) return;
    models.clear();
  }
}

// X on Core0 and Core1 while another model's 100 ms run holds Core0: a lone
// request of X runs both its bundles on Core1, which is free, rather than
// waiting for Core0. Each round begins the lone call once the other model's
// run has started.
TEST_F(RequestClaimsConcurrencyTest, ALoneRequestRunsOnTheFreeCoreBesideABusyOne) {
  ModelImpl& x = launched(passingModel(passingInModelMemory), onCores({kEngineCore0, kEngineCore1}));
  const uint64_t area = areaOf(kC0Core0);
  ModelImpl& busy = launched(addingOnCore0(9, area + 0x20000, area + 0x28000, 100), onCores({kEngineCore0}));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const size_t core0 = startsOn(kCore0Bit), core1 = startsOn(kCore1Bit);
    BoundedRun run;
    run.start("the busy model's call", caller(busy, round, 9, {}, 1));
    EXPECT_TRUE(startedPast(kCore0Bit, core0)) << "the busy model's run starts";
    run.start("the lone call", caller(x, round, 5, {}, 1));
    if (!endedWithin(run)) return;
    EXPECT_EQ(startsOn(kCore1Bit) - core1, 2u) << "bundles of the lone request run on Core1 while Core0 is busy";
  }
}

// X with a second variant, chosen by its input channels first (which its
// first bundle takes, with a warning), whose host layer between the bundles
// fails: each call of it stops after its first bundle, which took the only
// lane, without closing the model's queue. The lane goes back all the same:
// the next request runs.
TEST_F(RequestClaimsTest, AWalkThatStopsEarlyGivesItsLaneBack) {
  const Shape shape{1, 4, 4, 3};
  const Description stopping{{"x"},
                             {"y"},
                             {{"x", {1, 3, 4, 4}}, {"mid", shape}, {"sum", shape}, {"y", shape}},
                             {npuLayer("first", "DeepLearning", {"x"}, {"mid"}, 0),
                              hostLayer("sum", "Adding", {"mid"}, {"sum"}, shape),
                              npuLayer("second", "DeepLearning", {"sum"}, {"y"}, 1)},
                             std::nullopt};
  zrbfile::ModelFile file = passingModel(passingInModelMemory);
  file.metadata.push_back(descriptionRecord(stopping.toJson()));
  ModelImpl& x = launched(file, onCores({kEngineCore0}));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const size_t before = startsOn(kCore0Bit);
    BoundedRun stopped;
    stopped.start("the call that stops early", [&x, round] {
      std::vector<float> input = item(static_cast<float>(round));
      std::vector<std::vector<float>> outputs;
      const StatusCode status = x.infer(std::vector<float*>{input.data()}, {{1, 3, 4, 4}}, outputs, 0, 0, {});
      return status == StatusCode::Model_PredictError ? std::string() : "returned " + getStatusCodeName(status);
    });
    if (!endedWithin(stopped)) return;
    EXPECT_EQ(startsOn(kCore0Bit) - before, 1u) << "the call that stops early runs its first bundle";
    BoundedRun next;
    next.start("the next call", caller(x, round, 5, {}, 1));
    if (!endedWithin(next)) return;
  }
}

}  // namespace
}  // namespace ketrovan::testing::request_claims
