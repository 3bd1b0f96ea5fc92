// The checker's own run of a walk on the host: the chunks each bundle gets
// as the host layers make the items, whatever a sizing of them says, and the
// result as the card computes it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_walk.h"
#include "support/model_desc_writer.h"
#include "support/random_models_detail.h"

namespace ketrovan::testing::checker {
namespace {

using modeldesc::Description;
using modeldesc::hostLayer;
using modeldesc::json;
using modeldesc::Shape;
using randommodels::ModelPlan;

// Two rather than one, so that a constant of shape {2, 1, 64} taken wrongly as two items would
// give 2 chunks where the cases below expect 1.
constexpr uint32_t kHeight = 2;

// The first dimension counts the items; each holds 2 * 1 * 64 = 128 values.
Shape itemsOf(int64_t n) { return {n, kHeight, 1, 64}; }

// Takes the layer by value, so the caller's stays as it was. A key the layer already has is
// overwritten, and calls nest: the Where case adds a flag to the keys constant() makes.
json with(json layer, const json& keys) {
  layer.update(keys);
  return layer;
}

// The values are written out in full, as many as the product of the dimensions: {2, 1, 1, 64}
// gives 128 copies of value, {1} a single one.
json constant(const Shape& shape, double value) {
  int64_t count = 1;
  for (const int64_t d : shape) count *= d;
  return {{"constant", std::vector<double>(static_cast<size_t>(count), value)}, {"constant_shape", shape}};
}

// A fixed model on two cores (two lanes) of two bundles passing data on the
// card, each item 2 x 1 x 64, adding 3 between them; its walk the host
// layers, then the two bundles on tensor into.
ModelPlan rowAfter(const std::vector<json>& layers, const std::string& into) {
  using randommodels::detail::item;
  ModelPlan plan;
  plan.height = kHeight;
  plan.cores = {0x10001, 0x10002};
  plan.shows = randommodels::kPassesData;
  // The 3 is what the whole row adds, not each bundle: in the second test a 0 comes out of both
  // bundles as 3.
  plan.addend.assign(plan.itemBytes(), 3);
  // Chains the bundles x to mid to y. Only the mid side of each gets ioType 5, the mark of data
  // staying on the card, so both bundles count towards passingChunks.
  for (int32_t b = 0; b < 2; ++b) {
    zrbfile::Bundle& bundle = plan.file.bundles.emplace_back();
    bundle.index = b;
    bundle.inputs = {item(b == 0 ? "x" : "mid", kHeight, 1, true)};
    bundle.outputs = {item(b == 0 ? "mid" : "y", kHeight, 1, false)};
    (b == 0 ? bundle.outputs : bundle.inputs).front().ioType = 5;
  }
  // The walk's input is declared as one item, so a larger count comes from the host layers alone.
  // They go before the two bundles, and the last of them must produce the tensor named by into.
  Description whole{{"x"}, {"y"}, {{"x", itemsOf(1)}}, layers, std::nullopt};
  whole.layers.push_back(modeldesc::npuLayer("first", "DeepLearning", {into}, {"mid"}, 0));
  whole.layers.push_back(modeldesc::npuLayer("second", "DeepLearning", {"mid"}, {"y"}, 1));
  plan.file.metadata = {modeldesc::descriptionRecord(whole.toJson())};
  return plan;
}

TEST(HostWalk, CountsTheChunksOfEachBundleAsTheHostLayersMakeTheItems) {
  // Two items made from the one of the input, for the cases that must keep a count above one.
  const json xx = with(hostLayer("xx", "Concatenate", {"x", "x"}, {"xx"}, itemsOf(2)), {{"axis", 0}});
  const json half =
      with(hostLayer("half", "InputConstant", {}, {"half"}, {1, kHeight, 1, 32}), constant({1, kHeight, 1, 32}, 2));
  const json rows =
      with(hostLayer("rows", "InputConstant", {}, {"rows"}, {kHeight, 1, 64}), constant({kHeight, 1, 64}, 1));
  struct Case {
    const char* what;
    std::vector<json> layers;
    size_t chunks;
  };
  // Items and chunks are the same number here, as the plan is not in Multi mode. The cases of 3
  // and 4 chunks exceed the model's two lanes and still expect no error: run only counts, and
  // whether a call should be refused is judged apart from it.
  const std::vector<Case> cases = {
      {"a Tile of all-1 repeats longer than the rank keeps two items",
       {xx, with(hostLayer("t", "Tile", {"xx"}, {"t"}, itemsOf(2)), {{"repeats", {1, 1, 1, 1, 1}}})},
       2},
      {"a Tile as long as the rank multiplies them",
       {with(hostLayer("t", "Tile", {"x"}, {"t"}, itemsOf(3)), {{"repeats", {3, 1, 1, 1}}})},
       3},
      {"a Concatenate on axis -4 adds them",
       {with(hostLayer("t", "Concatenate", {"x", "x", "x"}, {"t"}, itemsOf(3)), {{"axis", -4}})},
       3},
      {"a constant of two items widens one to two",
       {with(hostLayer("t", "AddingConstant", {"x"}, {"t"}, itemsOf(2)), constant({2, 1, 1, 64}, 1))},
       2},
      {"a constant of lower rank whose first dimension is the height adds none",
       {with(hostLayer("t", "MultiplyConstant", {"x"}, {"t"}, itemsOf(1)), constant({kHeight, 1, 64}, 2))},
       1},
      {"a Tile longer than a lower-rank constant's rank, broadcast to the items",
       {rows, with(hostLayer("r4", "Tile", {"rows"}, {"r4"}, itemsOf(4)), {{"repeats", {4, 1, 1, 1}}}),
        hostLayer("t", "Adding", {"x", "r4"}, {"t"}, itemsOf(4))},
       4},
      {"a comparison with a constant of three items, then a Where",
       {with(hostLayer("c", "Less", {"x"}, {"c"}, itemsOf(3)), constant({3, 1, 1, 1}, 0)),
        with(hostLayer("t", "Where", {"c", "x"}, {"t"}, itemsOf(3)),
             with(constant({64}, 5), {{"is_const_second", true}}))},
       3},
      {"a Cast and back keeps them",
       {xx, with(hostLayer("i", "Cast", {"xx"}, {"i"}, itemsOf(2)), {{"data_type", "int32"}}),
        with(hostLayer("t", "Cast", {"i"}, {"t"}, itemsOf(2)), {{"data_type", "float32"}})},
       2},
      {"a Mod by a constant of lower rank keeps them",
       {xx, with(hostLayer("t", "Mod", {"xx"}, {"t"}, itemsOf(2)), with(constant({kHeight, 1, 64}, 3), {{"fmod", 1}}))},
       2},
      {"a Concatenate of constants on axis -1 adds none",
       {half, with(hostLayer("c", "Concatenate", {"half", "half"}, {"c"}, {1, kHeight, 1, 64}), {{"axis", -1}}),
        hostLayer("t", "Multiply", {"x", "c"}, {"t"}, itemsOf(1))},
       1},
  };
  // One item of 128 values, shared by the cases.
  const std::vector<int8_t> input(kHeight * 64, 1);
  for (const Case& c : cases) {
    std::string error;
    // Each case names its last tensor t, which the first bundle reads.
    const ModelPlan plan = rowAfter(c.layers, "t");
    const auto walk = HostWalk::of(plan, error);
    ASSERT_NE(walk, nullptr) << c.what << ": " << error;
    const HostWalk::Outcome outcome = walk->run(input);
    EXPECT_EQ(outcome.error, "") << c.what;
    EXPECT_EQ(outcome.passingChunks, c.chunks) << c.what;
    ASSERT_EQ(outcome.outputs.size(), 1u) << c.what;
    // The output must grow with the count too: 3 chunks owe 3 * 2 * 64 = 384 floats.
    EXPECT_EQ(outcome.outputs[0].size(), c.chunks * kHeight * 64) << c.what;
  }
}

// The card's part: each item quantised as the card takes it (floor(x + 0.5),
// saturated), the row's addend added bytewise modulo 256.
TEST(HostWalk, ComputesTheRowAsTheCardDoes) {
  // A constant of shape {1} broadcasts over the item, so the walk stays at one item.
  const json scaled = with(hostLayer("t", "MultiplyConstant", {"x"}, {"t"}, itemsOf(1)), constant({1}, 2.5));
  std::string error;
  const ModelPlan plan = rowAfter({scaled}, "t");
  const auto walk = HostWalk::of(plan, error);
  ASSERT_NE(walk, nullptr) << error;
  std::vector<int8_t> input(kHeight * 64, 0);
  // The first two values tell floor(x + 0.5) from rounding away from zero, which would make -2.5 a
  // -3. The other three saturate before the addend: 127 + 3 = 130 wraps to -126, while -128 + 3 is
  // -125.
  input[0] = 1, input[1] = -1, input[2] = 60, input[3] = -60, input[4] = 127;
  const HostWalk::Outcome outcome = walk->run(input);
  ASSERT_EQ(outcome.error, "");
  ASSERT_EQ(outcome.outputs.size(), 1u);
  // The sixth value was left at 0, so it shows the addend alone.
  const std::vector<float> first(outcome.outputs[0].begin(), outcome.outputs[0].begin() + 6);
  // 2.5 -> 3, -2.5 -> -2, 150 -> 127, -150 -> -128, 317.5 -> 127; plus 3, wrapping.
  EXPECT_EQ(first, (std::vector<float>{6, 1, -126, -125, -126, 3}));
}

}  // namespace
}  // namespace ketrovan::testing::checker
