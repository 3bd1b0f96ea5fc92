// What a request claims of its model for its whole walk: the lanes (a core and
// a slot) or the activation slot it keeps from its first bundle to its last,
// and the submission gate it takes for each bundle. Requests take them in one
// order, so that none waits for another that waits for it and dispose is never
// left waiting; a request holds its lanes to the end of its walk whatever
// bundles its layers name, gives them back however the walk ends, and takes
// one on a core that is free when its model has one. Its claim covers every
// chunk of each bundle that passes data on the card, whatever the items its
// walk's host layers make (or the walk is refused); and a caller holding the
// gate alone is let in whatever the callers that keep coming after it.
//
// A call that hangs fails its test by a time-out: each test runs its calls in a
// BoundedRun and leaves a model that does not end its calls undisposed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "os/os_clock.h"
#include "support/creation_models.h"
#include "support/model_desc_writer.h"
#include "support/log_capture.h"
#include "support/reloc_models.h"
#include "support/wait_until.h"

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

  // The start commands on Core0 and Core1 while a call ran beside a busy
  // Core0; ended is false when a thread did not end (the test has failed).
  struct Beside {
    bool ended = false;
    size_t core0 = 0, core1 = 0;
  };
  // Runs call (one call of a model) while another model's run holds Core0:
  // its program holds the core while a flag the test sets is set. The call
  // begins once that run is held, which is let go once the call waits for a
  // core, or has ended.
  Beside besideABusyCore0(int round, std::function<std::string()> call) {
    if (mBusy == nullptr) {
      const uint64_t area = areaOf(kC0Core0);
      mFlag = area + 0x30000;
      zrbfile::ModelFile held = addingOnCore0(9, area + 0x20000, area + 0x28000);
      heldAdders(held.bundles[0], 9, mFlag);
      mBusy = &launched(held, onCores({kEngineCore0}));
    }
    setFlag(mFlag, 1);
    BoundedRun run;
    run.start("the busy model's call", caller(*mBusy, round, 9, {}, 1));
    EXPECT_TRUE(waitForHold(0, 0)) << "the busy model's run holds Core0";
    Beside starts;
    starts.core0 = startsOn(kCore0Bit);
    starts.core1 = startsOn(kCore1Bit);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    run.start("the call beside it", [call = std::move(call), ended] {
      const std::string problem = call();
      *ended = true;
      return problem;
    });
    EXPECT_TRUE(waitUntil([&] { return *ended || card()->waitingLocks() != 0; }));
    setFlag(mFlag, 0);
    starts.ended = endedWithin(run);
    starts.core0 = startsOn(kCore0Bit) - starts.core0;
    starts.core1 = startsOn(kCore1Bit) - starts.core1;
    return starts;
  }

 private:
  ModelImpl* mBusy = nullptr;
  uint64_t mFlag = 0;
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

// X on Core0 and Core1 while another model's run holds Core0: a lone request
// of X runs both its bundles on Core1, which is free, rather than waiting for
// Core0.
TEST_F(RequestClaimsConcurrencyTest, ALoneRequestRunsOnTheFreeCoreBesideABusyOne) {
  ModelImpl& x = launched(passingModel(passingInModelMemory), onCores({kEngineCore0, kEngineCore1}));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const Beside starts = besideABusyCore0(round, caller(x, round, 5, {}, 1));
    if (!starts.ended) return;
    EXPECT_EQ(starts.core1, 2u) << "bundles of the lone request run on Core1 while Core0 is busy";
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

// Both bundles (y = x + added, one item), x joined behind y on `axis`
// (Concatenate; on axis 3, then reshaped into items of 4 x 4 x 3, as many as
// the elements make: two), both bundles again on the two items:
// z = [x + 2 added, x + added] on axis 0.
Description twoPassesGraph(int32_t axis) {
  const Shape one{1, 4, 4, 3}, two{2, 4, 4, 3};
  Description graph{{"x"}, {"z"}, {{"x", one}, {"mid", one}, {"y", one}, {"yy", two}, {"mid2", two}, {"z", two}},
                    {npuLayer("first", "DeepLearning", {"x"}, {"mid"}, 0),
                     npuLayer("second", "DeepLearning", {"mid"}, {"y"}, 1)}, std::nullopt};
  json joined = hostLayer(axis == 0 ? "yy" : "wide", "Concatenate", {"y", "x"}, {axis == 0 ? "yy" : "wide"},
                          axis == 0 ? two : Shape{1, 4, 4, 6});
  joined["axis"] = axis;
  graph.layers.push_back(joined);
  if (axis != 0) {
    graph.shapes.emplace_back("wide", Shape{1, 4, 4, 6});
    json reshaped = hostLayer("yy", "Reshape", {"wide"}, {"yy"}, two);
    reshaped["allowzero"] = false;
    reshaped["newShape"] = {-1, 4, 4, 3};
    graph.layers.push_back(reshaped);
  }
  graph.layers.push_back(npuLayer("first again", "DeepLearning", {"yy"}, {"mid2"}, 0));
  graph.layers.push_back(npuLayer("second again", "DeepLearning", {"mid2"}, {"z"}, 1));
  return graph;
}

// A caller's calls of one 1 x 4 x 4 x 3 item of its own values (from -50 on,
// so that Relu keeps some and zeroes others): what went wrong, where each
// call must come back with expected(value), or refused with `refusal` when
// that is not OK.
std::function<std::string()> walkCaller(ModelImpl& model, int number, std::function<std::vector<float>(float)> expected,
                                        StatusCode refusal = StatusCode::OK, int calls = kCalls) {
  return [&model, number, expected = std::move(expected), refusal, calls] {
    int wrong = 0;
    for (int call = 0; call < calls; ++call) {
      const auto value = static_cast<float>((number * 37 + call * 11) % 100 - 50);
      std::vector<float> input = item(value);
      std::vector<std::vector<float>> outputs;
      const StatusCode status = model.infer(std::vector<float*>{input.data()}, {{1, 4, 4, 3}}, outputs, 0, 0, {});
      if (status != (refusal == StatusCode::OK ? StatusCode::OK : refusal))
        return "call " + std::to_string(call) + " returned " + getStatusCodeName(status);
      if (status == StatusCode::OK && (outputs.size() != 1 || outputs[0] != expected(value))) ++wrong;
    }
    return wrong == 0 ? std::string() : std::to_string(wrong) + " calls came back wrong with OK";
  };
}

std::vector<float> items(std::initializer_list<float> values) {
  std::vector<float> all;
  for (const float v : values) all.insert(all.end(), 48, v);
  return all;
}

// The concatenated walk on one lane and on two, from as many callers: each
// chunk of a bundle passing data needs a lane of its own until the next
// bundle has read it, so a request takes both lanes or is refused when the
// model has one, never runs its items in waves over one lane's data.
struct ItemsCase {
  const char* name;
  bool relocatable;
  int lanes;  // cores of a fixed model, activation slots of a relocatable one
};

void PrintTo(const ItemsCase& c, std::ostream* out) { *out << c.name; }

class WalkItemsConcurrencyTest : public RequestClaimsTest, public ::testing::WithParamInterface<ItemsCase> {
 protected:
  ModelImpl& launchedWith(const Description& graph) {
    const ItemsCase& c = GetParam();
    if (!c.relocatable) {
      return launched(describedBy(passingModel(passingInModelMemory, 1), graph),
                      onCores(c.lanes == 1 ? std::vector<CoreId>{kEngineCore0}
                                           : std::vector<CoreId>{kEngineCore0, kEngineCore1}));
    }
    ModelConfig config = onCores({kEngineCore0});
    config.setActivationSlots(c.lanes);
    return launched(describedBy(relocatableKeepingMid(1), graph), config);
  }
  float added() const { return GetParam().relocatable ? 3 : 5; }
  // Refused where one lane cannot hold the walk's two chunks.
  StatusCode refusal() const { return GetParam().lanes == 1 ? StatusCode::Model_ShapeMismatched : StatusCode::OK; }
  // Each of `lanes` callers: the results, or the refusal.
  void callers(ModelImpl& x, const std::function<std::vector<float>(float)>& expected) {
    BoundedRun run;
    for (int number = 0; number < GetParam().lanes; ++number)
      run.start("caller " + std::to_string(number), walkCaller(x, number, expected, refusal()));
    endedWithin(run);
  }
};

TEST_P(WalkItemsConcurrencyTest, ItemsJoinedBeforeTheFirstBundleEachKeepTheirLane) {
  ModelImpl& x = launchedWith(concatenatedGraph());
  ASSERT_EQ(x.mLanes.size(), static_cast<size_t>(GetParam().lanes));
  const float a = added();
  callers(x, [a](float v) { return items({v + a, std::max(v, 0.0f) + a}); });
}

TEST_P(WalkItemsConcurrencyTest, ALaterPassWithMoreItemsIsClaimedBeforeTheFirstBundle) {
  ModelImpl& x = launchedWith(twoPassesGraph(0));
  const float a = added();
  callers(x, [a](float v) { return items({v + 2 * a, v + a}); });
}

// Both bundles on x (one item), host layers making two items yy of their
// result y, both bundles again: z. Each graph goes through other host layers
// the claim's sizing follows; the walk needs two lanes before its first
// bundle.
struct ItemsGraph {
  const char* name;
  std::vector<json> layers;  // y (and x) to yy
  // z for x = v, the bundles adding a on each pass.
  std::function<std::vector<float>(float v, float a)> expected;
};

json layerWith(json layer, const json& keys) {
  layer.update(keys);
  return layer;
}

std::vector<ItemsGraph> itemsGraphs() {
  const Shape one{1, 4, 4, 3}, two{2, 4, 4, 3};
  const auto joined = [&](const std::string& out, const std::string& first, int axis) {
    return layerWith(hostLayer(out, "Concatenate", {first, "x"}, {out}, two), {{"axis", axis}});
  };
  const auto yThenX = [](float v, float a) { return items({v + 2 * a, v + a}); };
  return {
      {"a Tile repeating the items",
       {layerWith(hostLayer("yy", "Tile", {"y"}, {"yy"}, two), {{"repeats", {2, 1, 1, 1}}})},
       [](float v, float a) { return items({v + 2 * a, v + 2 * a}); }},
      {"a Tile of ones longer than the rank",
       {joined("yx", "y", 0), layerWith(hostLayer("yy", "Tile", {"yx"}, {"yy"}, two), {{"repeats", {1, 1, 1, 1, 1}}})},
       yThenX},
      {"a Cast, then a Concatenate",
       {layerWith(hostLayer("c", "Cast", {"y"}, {"c"}, one), {{"data_type", "float32"}}), joined("yy", "c", 0)},
       yThenX},
      {"a comparison, Where and Mod, then a Concatenate on axis -4",
       {hostLayer("g", "Greater", {"y", "x"}, {"g"}, one), hostLayer("w", "Where", {"g", "y", "x"}, {"w"}, one),
        layerWith(hostLayer("m", "Mod", {"w"}, {"m"}, one), {{"fmod", 1}, {"constant", {1000}}}),
        joined("yy", "m", -4)},
       yThenX},
      {"an operand of a lower rank added",
       {joined("yx", "y", 0),
        layerWith(hostLayer("zeros", "InputConstant", {}, {"zeros"}, {4, 4, 3}),
                  {{"constant", std::vector<float>(48, 0)}, {"constant_shape", {4, 4, 3}}}),
        hostLayer("yy", "Adding", {"zeros", "yx"}, {"yy"}, two)},
       yThenX},
  };
}

Description itemsGraph(const ItemsGraph& g) {
  const Shape one{1, 4, 4, 3}, two{2, 4, 4, 3};
  Description graph{{"x"}, {"z"}, {{"x", one}, {"mid", one}, {"y", one}, {"mid2", two}, {"z", two}},
                    {npuLayer("first", "DeepLearning", {"x"}, {"mid"}, 0),
                     npuLayer("second", "DeepLearning", {"mid"}, {"y"}, 1)}, std::nullopt};
  for (const json& layer : g.layers) {
    graph.layers.push_back(layer);
    graph.shapes.emplace_back(layer["layerName"].get<std::string>(), layer["srcShape"].get<Shape>());
  }
  graph.layers.push_back(npuLayer("first again", "DeepLearning", {"yy"}, {"mid2"}, 0));
  graph.layers.push_back(npuLayer("second again", "DeepLearning", {"mid2"}, {"z"}, 1));
  return graph;
}

TEST_P(WalkItemsConcurrencyTest, ItemsTheHostLayersMakeAreClaimedBeforeTheFirstBundle) {
  for (const ItemsGraph& g : itemsGraphs()) {
    SCOPED_TRACE(g.name);
    ModelImpl& x = launchedWith(itemsGraph(g));
    const float a = added();
    callers(x, [a, &g](float v) { return g.expected(v, a); });
    if (::testing::Test::HasFailure()) return;
    models.clear();
  }
}

const ItemsCase kItemsCases[] = {
    {"FixedOneLane", false, 1},
    {"FixedTwoLanes", false, 2},
    {"RelocatableOneSlot", true, 1},
    {"RelocatableTwoSlots", true, 2},
};
INSTANTIATE_TEST_SUITE_P(RequestClaims, WalkItemsConcurrencyTest, ::testing::ValuesIn(kItemsCases),
                         [](const ::testing::TestParamInfo<ItemsCase>& info) { return info.param.name; });

// X relocatable on Core0 and Core1 with four slots (two lanes on each core),
// its walk of two items needing two lanes at once, while another model's run
// holds Core0: each lane the claim takes counts towards its core, so it takes
// one lane on each core rather than both on Core1, and a chunk of each bundle
// runs on each core.
TEST_F(RequestClaimsConcurrencyTest, AClaimOfTwoLanesBesideABusyCoreTakesOneOnEachCore) {
  ModelConfig config = onCores({kEngineCore0, kEngineCore1});
  config.setActivationSlots(4);
  ModelImpl& x = launched(describedBy(relocatableKeepingMid(1), concatenatedGraph()), config);
  ASSERT_EQ(x.mLanes.size(), 4u);
  const auto expected = [](float v) { return items({v + 3, std::max(v, 0.0f) + 3}); };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const Beside starts = besideABusyCore0(round, walkCaller(x, round, expected, StatusCode::OK, 1));
    if (!starts.ended) return;
    EXPECT_EQ(starts.core0, 2u) << "a chunk of each bundle on Core0";
    EXPECT_EQ(starts.core1, 2u) << "a chunk of each bundle on Core1";
  }
}

// Items the walk cannot tell before it runs its host layers (a Reshape makes
// the second pass's two from the element count): the request holds the one lane its first pass
// needs, and its second pass is refused, naming the items, the bundle and
// the lanes, and gives the lane back: every call ends so, on both lanes.
TEST_F(RequestClaimsConcurrencyTest, ALaterBundleThatNeedsMoreLanesThanItsClaimHoldsIsRefused) {
  ModelImpl& x = launched(describedBy(passingModel(passingInModelMemory, 1), twoPassesGraph(3)),
                          onCores({kEngineCore0, kEngineCore1}));
  LogCapture log;
  BoundedRun run;
  for (int number = 0; number < 2; ++number)
    run.start("caller " + std::to_string(number),
              walkCaller(x, number, {}, StatusCode::Model_ShapeMismatched, 4));
  if (!endedWithin(run)) return;
  EXPECT_TRUE(log.contains("passes data on the card for 2 items in 2 chunks through bundle 0, but holds 1 lanes of "
                           "the model's 2: each chunk needs a lane of its own."));
}

// Sizing a claim follows host layers it has no rule for as they would run: a
// scalar (a sum over every axis) tiled without repeats stays a scalar, and
// the walk runs.
TEST_F(RequestClaimsTest, AScalarTiledWithoutRepeatsIsSizedAsItIs) {
  const Shape shape{1, 4, 4, 3};
  json sum = hostLayer("s", "ReduceSum", {"x"}, {"s"}, {});
  sum["keep_dims"] = false;
  sum["noop_with_empty_axes"] = false;
  sum["reduce_axes"] = json::array();
  json tile = hostLayer("t", "Tile", {"s"}, {"t"}, {});
  tile["repeats"] = json::array();
  const Description graph{{"x"},
                          {"y"},
                          {{"x", shape}, {"s", {}}, {"mid", shape}, {"y", shape}, {"t", {}}},
                          {sum, npuLayer("first", "DeepLearning", {"x"}, {"mid"}, 0), tile,
                           npuLayer("second", "DeepLearning", {"mid"}, {"y"}, 1)},
                          std::nullopt};
  ModelImpl& x = launched(describedBy(passingModel(passingInModelMemory, 1), graph), onCores({kEngineCore0}));
  ASSERT_FALSE(x.mLanes.empty());
  BoundedRun run;
  run.start("the caller", walkCaller(x, 0, [](float v) { return item(v + 5); }, StatusCode::OK, 2));
  endedWithin(run);
}

// X in Multi mode on Cluster0: its first bundle adds 4 to x into mid, which
// the card keeps for the second (IO type 5), which adds 1 into y. A chunk is
// four items, one on each compute core (its buffers in the core's area of
// card memory for models); the global core's program adds for all four.
zrbfile::ModelFile passingInMultiMode() {
  zrbfile::ModelFile file = models::multiMode();
  zrbfile::Tensor& in = file.bundles[0].inputs[0];
  resize(in, 4, 4, 3);
  in.ioType = 0;
  in.channel = 64;
  outputLikeInput(file);
  zrbfile::Bundle first = file.bundles[0], second = file.bundles[0];
  second.index = 1;
  first.outputs[0].ioType = second.inputs[0].ioType = 5;
  const auto place = [](zrbfile::Tensor& tensor, uint64_t PassingPlaces::*which) {
    for (zrbfile::Designation& d : tensor.designations) {
      d.address = passingInModelMemory(d.coreId).*which;
      d.flag = true;
    }
  };
  place(first.inputs[0], &PassingPlaces::x);
  place(first.outputs[0], &PassingPlaces::mid);
  place(second.inputs[0], &PassingPlaces::mid);
  place(second.outputs[0], &PassingPlaces::y);
  addingPrograms(first, kRelocatableItemBytes, 4);
  addingPrograms(second, kRelocatableItemBytes, 1);
  file.bundles = {first, second};
  return file;
}

// Both bundles on x, its result repeated `items` times (a Tile), both bundles
// again: z, each item x + 10.
Description passedTwiceOn(int64_t items) {
  const Shape one{1, 4, 4, 3}, many{items, 4, 4, 3};
  json tile = hostLayer("yy", "Tile", {"y"}, {"yy"}, many);
  tile["repeats"] = {items, 1, 1, 1};
  return {{"x"},
          {"z"},
          {{"x", one}, {"mid", one}, {"y", one}, {"yy", many}, {"mid2", many}, {"z", many}},
          {npuLayer("first", "DeepLearning", {"x"}, {"mid"}, 0), npuLayer("second", "DeepLearning", {"mid"}, {"y"}, 1),
           tile, npuLayer("first again", "DeepLearning", {"yy"}, {"mid2"}, 0),
           npuLayer("second again", "DeepLearning", {"mid2"}, {"z"}, 1)},
          std::nullopt};
}

// In Multi mode a chunk holds four items: the claim of a walk whose second
// pass runs four items is one lane, the model's only one, and the walk runs;
// with five items it needs two and is refused before it runs anything.
TEST_F(RequestClaimsTest, AClaimInMultiModeTakesALanePerFourItems) {
  for (const int64_t count : {4, 5}) {
    SCOPED_TRACE(std::to_string(count) + " items");
    ModelImpl& x = launched(describedBy(passingInMultiMode(), passedTwiceOn(count)), models::multiCoreConfig());
    ASSERT_EQ(x.mLanes.size(), 1u);
    LogCapture log;
    std::vector<float> input = item(7);
    std::vector<std::vector<float>> outputs;
    const StatusCode status = x.infer(std::vector<float*>{input.data()}, {{1, 4, 4, 3}}, outputs, 0, 0, {});
    if (count == 4) {
      ASSERT_EQ(status, StatusCode::OK);
      ASSERT_EQ(outputs.size(), 1u);
      EXPECT_EQ(outputs[0], items({17, 17, 17, 17}));
    } else {
      EXPECT_EQ(status, StatusCode::Model_ShapeMismatched);
      EXPECT_TRUE(log.contains("for 5 items through bundle 0: that needs 2 lanes at once, one per chunk, and the "
                               "model has 1."));
    }
    models.clear();
  }
}

// A caller of two BatchParam runs, which holds the gate alone for each of its
// bundles, beside plain callers that call until it has made its calls: on a
// model without lanes (one bundle behind a host Relu) and on one with three
// (a relocatable model whose requests keep a slot). Plain callers holding
// the gate shared one after another must not keep it out: the plain callers
// stop only once it is done, so a caller kept out fails by the bound.
struct TrafficCase {
  const char* name;
  bool lanes;
  int plain;
};

void PrintTo(const TrafficCase& c, std::ostream* out) { *out << c.name; }

class GateTrafficConcurrencyTest : public RequestClaimsTest, public ::testing::WithParamInterface<TrafficCase> {};

// A plain caller of model calling until stop is set: what went wrong.
std::function<std::string()> loopingCaller(ModelImpl& model, int number, float added, bool relu,
                                           std::shared_ptr<std::atomic<bool>> stop) {
  return [&model, number, added, relu, stop] {
    for (int call = 0; !stop->load(); ++call) {
      const auto value = static_cast<float>((number * 37 + call) % 100 - 50);
      std::vector<float> input = item(value);
      std::vector<std::vector<float>> outputs;
      const StatusCode status = model.infer(std::vector<float*>{input.data()}, {{1, 4, 4, 3}}, outputs, 0, 0, {});
      if (status != StatusCode::OK) return "call " + std::to_string(call) + " returned " + getStatusCodeName(status);
      if (outputs.size() != 1 || outputs[0] != item((relu ? std::max(value, 0.0f) : value) + added))
        return "call " + std::to_string(call) + " came back wrong";
    }
    return std::string();
  };
}

TEST_P(GateTrafficConcurrencyTest, ACallerHoldingTheGateAloneIsNotKeptOutByPlainCallers) {
  const TrafficCase& c = GetParam();
  const Shape shape{1, 4, 4, 3};
  ModelImpl* x = nullptr;
  if (c.lanes) {
    ModelConfig config = onCores({kEngineCore0});
    config.setActivationSlots(3);
    x = &launched(describedBy(relocatablePair(2), takingRuns()), config);
    ASSERT_EQ(x->mLanes.size(), 3u);
  } else {
    Description graph{{"x"},
                      {"y"},
                      {{"x", shape}, {"r", shape}, {"y", shape}},
                      {hostLayer("r", "Relu", {"x"}, {"r"}, shape), npuLayer("layer", "DeepLearning", {"r"}, {"y"}, 0)},
                      true};
    const uint64_t area = areaOf(kC0Core0);
    x = &launched(describedBy(addingOnCore0(1, area + 0x1000, area + 0x8000, 2), graph));
    ASSERT_TRUE(x->mLanes.empty());
  }
  const float added = c.lanes ? 3 : 1;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  BoundedRun run;
  for (int number = 0; number < c.plain; ++number)
    run.start("plain caller " + std::to_string(number), loopingCaller(*x, number, added, !c.lanes, stop));
  run.start("the caller of two runs", [&model = *x, added, relu = !c.lanes, stop] {
    // Once the plain callers keep the gate busy.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string problem;
    for (int call = 0; call < 5 && problem.empty(); ++call) {
      const float value = static_cast<float>(call * 7 - 10);
      std::vector<float> input = item(value);
      std::vector<std::vector<float>> outputs;
      const StatusCode status =
          model.infer(std::vector<float*>{input.data()}, {{1, 4, 4, 3}}, outputs, 0, 0, kTwoRuns);
      if (status != StatusCode::OK) problem = "call returned " + getStatusCodeName(status);
      else if (outputs.size() != 1 || outputs[0] != item((relu ? std::max(value, 0.0f) : value) + added))
        problem = "call came back wrong";
    }
    stop->store(true);
    return problem;
  });
  endedWithin(run);
}

const TrafficCase kTrafficCases[] = {
    {"NoLanesTwoPlainCallers", false, 2},
    {"NoLanesFourPlainCallers", false, 4},
    {"ThreeLanesTwoPlainCallers", true, 2},
    {"ThreeLanesFourPlainCallers", true, 4},
};
INSTANTIATE_TEST_SUITE_P(RequestClaims, GateTrafficConcurrencyTest, ::testing::ValuesIn(kTrafficCases),
                         [](const ::testing::TestParamInfo<TrafficCase>& info) { return info.param.name; });

}  // namespace
}  // namespace ketrovan::testing::request_claims
