// What a host layer's result will be, told before it runs from its inputs'
// ranks and first dimensions: where the rule tells it, the layer's result
// has that rank and first dimension; and it tells it for the shapes the
// layer-graph walk follows (Tile with repeats shorter than, as long as and
// longer than the rank, all 1 or not; Concatenate on negative axes; operands
// of a lower rank broadcast; Cast, the comparisons, Mod and Where), nothing
// where values or other dimensions decide.
#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "vyruntime/op_desc/host_kernels.h"
#include "vyruntime/op_desc/host_layers.h"

// Its own namespace: the unity builds join this file with the other host-layer tests.
namespace ketrovan::testing::result_extent {
namespace {

using namespace hostlayers;  // NOLINT: the helpers of these tests

// Keeps one entry for each tensor in input order, since the rule tells operands apart by position.
// What goes in is a rank and a first dimension, so the rule cannot lean on other dimensions or on
// values, which the layer itself does see.
std::vector<MaybeExtent> extentsOf(const std::vector<Tensor>& tensors) {
  std::vector<MaybeExtent> extents;
  for (const Tensor& tensor : tensors) extents.push_back(extentOf(tensor));
  return extents;
}

// Extents are compared through this text so that a failing check prints "rank 2, first 4" instead
// of raw bytes. An extent that is not told has its own wording, so it equals another untold one
// and no told one.
std::string text(const MaybeExtent& extent) {
  return extent ? "rank " + std::to_string(extent->rank) + ", first " + std::to_string(extent->first) : "not told";
}

// A row holds no expected extent: the layer is run and its result serves as the reference. The row
// states just whether the rule has to give an answer.
struct Case {
  std::string type;
  json keys;
  std::vector<int64_t> srcShape;
  std::vector<Tensor> inputs;
  // False does not mean that the layer fails. The layer still has to run with status OK; the rank
  // and first dimensions of its inputs are simply not enough to tell the result.
  bool told;
};

// 0, 1, ... in this shape.
Tensor ofShape(const std::vector<int64_t>& shape, DType dtype = DType::kF32) {
  // The product starts at 1, so the empty shape gets one element, as a scalar needs, and a shape
  // with a 0 in it gets none.
  int64_t n = 1;
  for (const int64_t d : shape) n *= d;
  return seq(n, shape, dtype);
}

// Each row goes two ways: runCPU makes the real result from the tensors, and resultExtent predicts
// it from the extents alone. The two must agree wherever the rule answers, and whether it answers
// must match the row.
TEST(ResultExtent, WhereTheShapesTellTheResultTheLayerMakesIt) {
  // Rank 0 with one value. It covers the rules where there is no first dimension to read.
  const Tensor scalar = tensorOf({2}, {});
  const Tensor a23 = ofShape({2, 3}), a4 = ofShape({2, 2, 2, 3});
  // A 2x2 window with stride 2 and no padding turns the {2, 2, 2, 3} input into {2, 2, 1, 1}. In
  // NCHW the first dimension is the batch, which pooling keeps.
  const json pool = {{"dataformats", {"NCHW"}}, {"pad_mode", "constant"}, {"pool_mode", "avgpool"},
                     {"kernel_height", 2},      {"kernel_width", 2},      {"stride_height", 2},
                     {"stride_width", 2},       {"pad_west", 0},          {"pad_east", 0},
                     {"pad_north", 0},          {"pad_south", 0},         {"is_include_pad", true}};
  // The untold rows show where a first dimension comes from something the extents lack. Reshape of
  // {2, 6} to {-1, 4} gives 12 / 4 = 3, which needs the element count, while {4, 1, 1, -1} states
  // its first dimension outright. Squeezing axis 0 of {1, 3} brings the second dimension to the
  // front. Squeezing axis 1 of {2, 1} leaves even the rank open, as it depends on whether that
  // dimension is 1. MatMul of {4} by {4, 2} gives {2}, the last dimension of the second operand.
  const std::vector<Case> cases = {
      // Tile: repeats of 1 (or none) leave the tensor as it is, however many.
      {"Tile", {{"repeats", json::array()}}, {}, {scalar}, true},
      {"Tile", {{"repeats", {1, 1}}}, {}, {scalar}, true},
      {"Tile", {{"repeats", {1, 1, 1, 1, 1}}}, {}, {a4}, true},
      {"Tile", {{"repeats", {2}}}, {}, {a23}, true},
      {"Tile", {{"repeats", {3, 1}}}, {}, {a23}, true},
      {"Tile", {{"repeats", {2, 1, 1}}}, {}, {a23}, true},
      {"Tile", {{"repeats", {1, 2, 1}}}, {}, {a23}, true},
      {"Tile", {{"repeats", {3}}}, {}, {scalar}, true},
      {"Tile", {{"repeats", {0, 1}}}, {}, {a23}, true},
      {"Tile", {{"repeats", {2, 1, 1, 1}}}, {}, {a4}, true},
      // Concatenate: on axis 0, however counted, the items add up.
      {"Concatenate", {{"axis", 0}}, {}, {a4, ofShape({1, 2, 2, 3})}, true},
      {"Concatenate", {{"axis", -4}}, {}, {a4, ofShape({3, 2, 2, 3})}, true},
      {"Concatenate", {{"axis", -2}}, {}, {a23, ofShape({1, 3})}, true},
      {"Concatenate", {{"axis", -1}}, {}, {a23, ofShape({2, 1})}, true},
      {"Concatenate", {{"axis", 3}}, {}, {a4, a4}, true},
      {"Concatenate", {{"axis", 0}}, {}, {ofShape({2}), ofShape({3})}, true},
      // Broadcasting: an operand of a lower rank never reaches the first dimension.
      {"Adding", {}, {}, {ofShape({3}), ofShape({2, 1, 3})}, true},
      {"Multiply", {}, {}, {ofShape({1, 2, 3}), ofShape({4, 1, 1})}, true},
      {"Sub", {}, {}, {ofShape({1, 3}), a23}, true},
      {"Div", {}, {}, {a4, ofShape({1, 2, 1, 1})}, true},
      {"AddingConstant", {{"constant", {0, 0, 0}}, {"constant_shape", {1, 1, 1, 3}}}, {}, {a23}, true},
      {"SubConstant", {{"constant", {0, 0}}, {"constant_shape", {2, 1, 1, 1}}, {"is_const_first", true}}, {},
       {ofShape({1, 2, 2, 3})}, true},
      {"Pow", {{"pow_shape", {1, 1, 1}}, {"pow", {2}}}, {}, {a23}, true},
      {"Relu", {}, {}, {scalar}, true},
      {"Relu", {}, {}, {a4}, true},
      {"Cast", {{"data_type", "int32"}}, {}, {a4}, true},
      {"Less", {{"constant", {1, 2, 3}}}, {}, {ofShape({2, 1})}, true},
      {"Equal", {}, {}, {ofShape({1, 2, 2, 3}), a4}, true},
      {"Greater", {{"constant", {1}}, {"is_const_first", true}}, {}, {a4}, true},
      {"Mod", {{"fmod", 1}, {"constant", {3, 3}}, {"constant_shape", {1, 2, 1, 1}}}, {}, {ofShape({2, 1})}, true},
      {"Mod", {{"fmod", 0}}, {}, {a4, ofShape({3})}, true},
      {"Where", {{"constant", {9}}, {"is_const_third", true}}, {}, {ofShape({3}, DType::kBool), ofShape({2, 2, 1, 3})},
       true},
      {"Where", {}, {}, {ofShape({3, 1, 1, 1}, DType::kBool), ofShape({1, 2, 3}), ofShape({3})}, true},
      {"Clip", {{"clip_min_value", 0}, {"clip_max_value", 6}}, {}, {scalar}, true},
      {"Abs", {}, {}, {a4}, true},
      {"Not", {}, {}, {ofShape({2, 3}, DType::kBool)}, true},
      {"LayerNormalization",
       {{"normalized_shape", {3}}, {"scale_shape", {3}}, {"scale", {1, 1, 1}}, {"bias_shape", {3}}, {"bias", {0, 0, 0}},
        {"epsilon", 0.1}},
       {}, {a4}, true},
      // Cut, reshaped, moved.
      {"Split", {{"split", {1, 2}}, {"axis", 0}, {"split_index", 1}}, {}, {ofShape({3, 2})}, true},
      {"Split", {{"split", {1, 2}}, {"axis", -1}, {"split_index", 0}}, {}, {a23}, true},
      {"Slice", {{"axes", {0}}, {"starts", {1}}, {"ends", {100}}, {"steps", {2}}}, {}, {ofShape({5})}, true},
      {"Slice", {{"axes", {-4}}, {"starts", {4}}, {"ends", {0}}, {"steps", {-2}}}, {}, {ofShape({5, 1, 1, 1})}, true},
      {"Slice", {{"axes", {1}}, {"starts", {0}}, {"ends", {1}}, {"steps", json::array()}}, {}, {a4}, true},
      {"Reshape", {{"allowzero", false}, {"newShape", {0, -1}}}, {}, {ofShape({2, 3, 4})}, true},
      {"Reshape", {{"allowzero", false}, {"newShape", {4, 1, 1, -1}}}, {}, {ofShape({2, 6})}, true},
      {"Reshape", {{"allowzero", false}, {"newShape", {-1, 4}}}, {}, {ofShape({2, 6})}, false},
      {"Unsqueeze", {{"axes", {-1}}}, {}, {a23}, true},
      {"Unsqueeze", {{"axes", {0}}}, {}, {a23}, true},
      {"Unsqueeze", {{"axes", {-3}}}, {}, {a23}, true},
      {"Squeeze", {{"axes", {0}}}, {}, {a23}, true},
      {"Squeeze", {{"axes", {0}}}, {}, {ofShape({1})}, true},
      {"Squeeze", {{"axes", {-2}}}, {}, {a23}, true},
      {"Squeeze", {{"axes", {0}}}, {}, {ofShape({1, 3})}, false},
      {"Squeeze", {{"axes", {1}}}, {}, {ofShape({2, 1})}, false},
      {"Transpose", {{"perm", {0, 2, 1}}}, {}, {ofShape({2, 3, 4})}, true},
      {"Transpose", {{"perm", {-3, 2, 1}}}, {}, {ofShape({2, 3, 4})}, true},
      {"Transpose", {{"perm", {1, 0}}}, {}, {a23}, false},
      {"Bridge", {{"squeeze_axes", json::array()}, {"unsqueeze_axes", {0}}, {"permute_axes", json::array()}}, {},
       {a23}, true},
      {"Bridge", {{"squeeze_axes", json::array()}, {"unsqueeze_axes", json::array()}, {"permute_axes", {0, 2, 1}}}, {},
       {ofShape({2, 3, 4})}, true},
      {"Bridge", {{"squeeze_axes", {0}}, {"unsqueeze_axes", {2}}, {"permute_axes", {1, 0, 2}}}, {},
       {ofShape({1, 2, 3})}, false},
      {"Flatten", {{"axis", 0}}, {}, {ofShape({2, 3, 4})}, true},
      {"Flatten", {{"axis", 1}}, {}, {ofShape({2, 3, 4})}, true},
      {"Flatten", {{"axis", 2}}, {}, {ofShape({2, 3, 4})}, false},
      {"HeaderView", {}, {2, 2, 3, 2}, {ofShape({2, 3, 2, 2})}, true},
      // Reduced.
      {"ArgMax", {{"axis", -1}, {"keepdims", false}}, {}, {a23}, true},
      {"ArgMax", {{"axis", 0}, {"keepdims", true}}, {}, {a23}, true},
      {"ArgMax", {{"axis", 0}, {"keepdims", false}}, {}, {a23}, false},
      {"ReduceMax", {{"keep_dims", false}, {"noop_with_empty_axes", false}, {"reduce_axes", {-1}}}, {}, {a23}, true},
      {"ReduceSum", {{"keep_dims", true}, {"noop_with_empty_axes", false}, {"reduce_axes", {0, 2}}}, {}, {a4}, true},
      {"ReduceMean", {{"keep_dims", false}, {"noop_with_empty_axes", false}, {"reduce_axes", {1, 0}}}, {}, {a4}, false},
      {"ReduceSum", {{"keep_dims", false}, {"noop_with_empty_axes", false}, {"reduce_axes", json::array()}}, {}, {a4},
       true},
      {"ReduceMin", {{"keep_dims", false}, {"noop_with_empty_axes", false}, {"reduce_axes", {0}}}, {}, {scalar}, true},
      {"TopKValues", {{"constant", {2}}, {"axis", -1}, {"largest", true}, {"sorted", true}}, {}, {a23}, true},
      {"TopKIndices", {{"constant", {1}}, {"axis", 0}, {"largest", true}, {"sorted", true}}, {}, {a23}, false},
      // Gathered.
      {"Gather", {{"axis", 0}}, {2, 3}, {ofShape({5, 3}), i64({4, 0}, {2})}, true},
      {"Gather", {{"axis", 1}, {"constant", {-1}}}, {2}, {a23}, true},
      {"Gather", {{"axis", 1}}, {1, 2, 2}, {a23, i64({0, 1}, {2})}, true},
      {"Gather", {{"axis", 0}}, {4, 3}, {ofShape({5, 3}), i64({1, 2, 3, 4}, {2, 2})}, false},
      {"GatherConstant", {{"axis", 1}, {"constant", {2}}}, {2}, {a23}, true},
      {"GatherConstant",
       {{"axis", 0}, {"constant", {0, 1, 2, 3, 4, 5}}, {"constant_shape", {3, 2}}, {"is_const_first", true}},
       {2, 2, 2},
       {i64({2, -3, 1, 0}, {2, 2})},
       true},
      {"GatherElements", {{"axis", 1}}, {}, {a23, i64({0, 0}, {2, 1})}, true},
      {"ScatterND", {{"reduction", "none"}}, {}, {ofShape({2, 2}), tensorOf({0}, {1}), i64({1}, {1, 1})}, true},
      {"MatMul", {}, {}, {ofShape({2, 3, 4}), ofShape({4, 5})}, true},
      {"MatMul", {}, {}, {ofShape({3, 4}), ofShape({4})}, true},
      {"MatMul", {}, {}, {ofShape({4}), ofShape({4})}, true},
      {"MatMul", {}, {}, {ofShape({4}), ofShape({4, 2})}, false},
      // Others.
      {"Resize", {{"resize_mode", "nearest"}}, {2, 3, 4, 4}, {ofShape({2, 3, 2, 2})}, true},
      {"Resize", {{"resize_mode", "nearest"}}, {3, 2, 2, 2}, {ofShape({2, 3, 2, 2})}, false},
      {"Pooling", pool, {}, {a4}, true},
      {"Shape", {{"start", 1}, {"end", 3}}, {}, {a4}, true},
      {"Shape", {{"start", 3}, {"end", 1}}, {}, {a4}, true},
      {"NonZero", {}, {}, {a23}, true},
      {"InputConstant", {{"constant", {1, 2, 3, 4}}, {"constant_shape", {2, 2}}}, {}, {}, true},
      {"Expand", {}, {}, {ofShape({1, 3}), i64({2, 3}, {2})}, false},
      {"Range", {}, {}, {tensorOf({0}, {1}), tensorOf({4}, {1}), tensorOf({1}, {1})}, false},
      {"ConstantOfShape", {{"value", 1.0}}, {}, {i64({2, 2}, {2})}, false},
      {"GatherND", {{"batch_dims", 0}}, {}, {ofShape({2, 3}), i64({0, 1, 1, 2}, {2, 2})}, false},
  };
  for (const Case& c : cases) {
    const std::string what = c.type + " " + c.keys.dump();
    const OpDesc op = hostOp(c.type, c.keys, c.srcShape);
    // Starts as an error so that a run that never sets the status cannot pass for a success.
    StatusCode status = StatusCode::InternalError;
    const Tensor result = op.runCPU(c.inputs, status);
    // ASSERT ends the whole test here, because without a result there is nothing to hold the
    // prediction against. Rows after a failing one are therefore not run.
    ASSERT_EQ(status, StatusCode::OK) << what;
    ASSERT_TRUE(result.defined()) << what;
    const MaybeExtent told = op.resultExtent(extentsOf(c.inputs));
    // Checked in both directions: a rule that stops telling a row fails, and so does one that
    // begins to tell a row marked false. Extending a rule means changing its rows here.
    EXPECT_EQ(told.has_value(), c.told) << what << ": " << text(told);
    // Tests what the rule said and not the row's flag, so an answer that was not expected is still
    // compared with the real result.
    if (told) {
      EXPECT_EQ(text(told), text(extentOf(result))) << what;
    }
  }
}

// Layers of the rules most easily got wrong on shapes drawn at random (ranks
// 0 to 4, sizes 0 to 3, attributes in and out of range): wherever the rule
// tells the result and the layer makes one, they agree.
TEST(ResultExtent, AgreesWithTheLayerOnShapesDrawnAtRandom) {
  // The fixed seed makes a failure repeat on the next run. How std::shuffle draws from the
  // generator is left to the standard library, so another library may see other cases. Adding or
  // removing a draw shifts the ones after it.
  std::mt19937 rng(90);
  // Gives 0 to n - 1 and needs n of at least 1, as 0 would be a modulo by zero. Callers with a
  // size that may be 0 add 1 to it first.
  const auto below = [&rng](int64_t n) { return static_cast<int64_t>(rng() % static_cast<uint32_t>(n)); };
  const auto drawShape = [&](int64_t rank) {
    std::vector<int64_t> shape;
    // One size in eight is 0 and the others are 1 to 3, so empty tensors turn up without swamping
    // the rest. Rank 0 skips the loop and gives a scalar.
    for (int64_t d = 0; d < rank; ++d) shape.push_back(below(8) == 0 ? 0 : 1 + below(3));
    return shape;
  };
  // An operand broadcasting to shape: leading dimensions dropped, some sizes 1.
  const auto broadcasting = [&](const std::vector<int64_t>& shape) {
    // The + 1 lets the whole shape be dropped: for {2, 3} the offset is 0, 1 or 2, giving {2, 3},
    // {3} or {}.
    std::vector<int64_t> operand(shape.begin() + below(static_cast<int64_t>(shape.size()) + 1), shape.end());
    // A size of 0 may become 1 as well, which still broadcasts against 0 and gives 0.
    for (int64_t& d : operand)
      if (below(3) == 0) d = 1;
    return operand;
  };
  // Reaches past both ends on purpose. For rank 2 it gives -3 to 3, where -2 to 1 name real axes.
  // The extra values are also valid ends for Unsqueeze, which counts axes in the result's larger
  // rank.
  const auto axisOf = [&](int64_t rank) { return below(2 * rank + 3) - rank - 1; };
  // A type listed here without a branch below, such as Relu, runs on the one drawn input with
  // empty keys. A type that needs keys or more inputs must get a branch too.
  const std::vector<std::string> types = {"Tile",    "Concatenate", "Adding", "Less",    "Mod",     "Where",
                                          "Unsqueeze", "Squeeze",   "Transpose", "Reshape", "Slice", "Split",
                                          "ArgMax",  "ReduceSum",   "Flatten", "Relu",    "Cast",    "Bridge"};
  // Most draws are refused somewhere, each with an error line: not shown.
  const auto level = spdlog::default_logger_raw()->level();
  // The level belongs to the whole process, so it is put back after the loop.
  spdlog::set_level(spdlog::level::off);
  // With 18 types this comes to about 167 draws for each, part of which the layer refuses.
  for (int round = 0; round < 3000; ++round) {
    const std::string type = types[static_cast<size_t>(below(static_cast<int64_t>(types.size())))];
    const int64_t rank = below(5);
    const std::vector<int64_t> shape = drawShape(rank);
    std::vector<Tensor> inputs = {ofShape(shape)};
    json keys = json::object();
    if (type == "Tile") {
      // Takes 0 to 5 repeats against ranks 0 to 4, so the list can be shorter than, as long as or
      // longer than the rank.
      std::vector<int64_t> repeats(static_cast<size_t>(below(6)));
      // A repeat is 1 in seven of nine draws (2/3 + 1/3 * 1/3), and otherwise 0 or 2. That keeps
      // lists of nothing but 1 frequent, a case of its own for the rule.
      for (int64_t& r : repeats) r = below(3) == 0 ? below(3) : 1;
      keys["repeats"] = repeats;
    } else if (type == "Concatenate") {
      const int64_t axis = axisOf(rank);
      keys["axis"] = axis;
      std::vector<int64_t> other = shape;
      // Shapes to be joined may differ on the joined axis alone, so just that size is redrawn. A
      // negative axis is counted back first: -1 at rank 3 is index 2. The range check keeps an
      // axis outside the rank from indexing past the vector.
      if (axis >= -rank && axis < rank) other[static_cast<size_t>(axis < 0 ? axis + rank : axis)] = below(4);
      // One time in five the second shape has nothing to do with the first, often not even its
      // rank, to reach the layer's refusals.
      if (below(5) == 0) other = drawShape(below(5));
      inputs.push_back(ofShape(other));
    } else if (type == "Adding" || type == "Less" || type == "Mod") {
      inputs.push_back(ofShape(broadcasting(shape)));
      // The operand of lower rank has to be tried in first place too, as the rule must take the
      // first dimension from whichever side has the higher rank.
      if (below(2) == 0) std::swap(inputs[0], inputs[1]);
      if (type == "Mod") keys["fmod"] = below(2);
    } else if (type == "Where") {
      inputs = {ofShape(broadcasting(shape), DType::kBool), ofShape(broadcasting(shape)), ofShape(broadcasting(shape))};
      // Moves the boolean tensor to a random place, so a value operand can be boolean while the
      // other is not. The next line then makes sure that the condition in front is boolean.
      std::shuffle(inputs.begin(), inputs.end(), rng);
      if (inputs[0].dtype() != DType::kBool) inputs[0] = inputs[0].to(DType::kBool);
    } else if (type == "Unsqueeze" || type == "Squeeze") {
      std::vector<int64_t> axes(static_cast<size_t>(1 + below(2)));
      // Two axes are drawn independently, so they may name the same dimension or lie outside the
      // rank.
      for (int64_t& a : axes) a = axisOf(rank);
      keys["axes"] = axes;
    } else if (type == "Transpose" || type == "Bridge") {
      std::vector<int64_t> perm(static_cast<size_t>(rank));
      std::iota(perm.begin(), perm.end(), 0);
      std::shuffle(perm.begin(), perm.end(), rng);
      // Subtracting the rank names the same axis from the end: at rank 3, 2 becomes -1. The list
      // stays a valid permutation, now with mixed signs.
      for (int64_t& p : perm)
        if (below(3) == 0) p -= rank;
      if (type == "Transpose") {
        keys["perm"] = perm;
      } else {
        // The permutation has one entry for each dimension before squeezing. When the drawn axis
        // has size 1 and is removed, it no longer fits the rank and the layer has to refuse it.
        keys = {{"squeeze_axes", below(2) == 0 ? std::vector<int64_t>{axisOf(rank)} : std::vector<int64_t>{}},
                {"unsqueeze_axes", std::vector<int64_t>{}},
                {"permute_axes", below(2) == 0 ? perm : std::vector<int64_t>{}}};
      }
    } else if (type == "Reshape") {
      // The int64_t start value sets the type of the running product, and gives 1 for a scalar.
      const int64_t count = std::accumulate(shape.begin(), shape.end(), int64_t{1}, std::multiplies<>());
      // Mixes shapes that fit by construction, such as {count} and {1, count}, with ones that fit
      // by chance: {2, -1} needs an even count. The draw below uses the literal 9, which must
      // follow the length of this list.
      const std::vector<std::vector<int64_t>> shapes = {
          {0, -1}, {-1}, {count}, {1, count}, {count, 1, 1, 1}, {0, 0, -1}, {-1, 1}, {2, -1}, {0}};
      keys = {{"allowzero", below(2) == 0}, {"newShape", shapes[static_cast<size_t>(below(9))]}};
    } else if (type == "Slice") {
      // Gives 1, 2, -1 or -2 and never 0, so the draws go to slicing in both directions. Starts
      // and ends of -5 to 5 overshoot sizes of at most 3 on both sides.
      const int64_t step = below(2) == 0 ? 1 + below(2) : -1 - below(2);
      keys = {{"axes", {axisOf(rank)}}, {"starts", {below(11) - 5}}, {"ends", {below(11) - 5}}, {"steps", {step}}};
    } else if (type == "Split") {
      // The pieces are not fitted to the dimension, so their sum often differs from it. The index,
      // in contrast, stays within the list.
      std::vector<int64_t> split(static_cast<size_t>(1 + below(3)));
      for (int64_t& size : split) size = below(4);
      keys = {{"split", split}, {"axis", axisOf(rank)}, {"split_index", below(static_cast<int64_t>(split.size()))}};
    } else if (type == "ArgMax") {
      keys = {{"axis", axisOf(rank)}, {"keepdims", below(2) == 0}};
    } else if (type == "ReduceSum") {
      // An empty list is drawn too, where noop_with_empty_axes decides between reducing everything
      // and nothing.
      std::vector<int64_t> axes(static_cast<size_t>(below(3)));
      for (int64_t& a : axes) a = axisOf(rank);
      keys = {{"keep_dims", below(2) == 0}, {"noop_with_empty_axes", below(2) == 0}, {"reduce_axes", axes}};
    } else if (type == "Flatten") {
      // Includes the rank itself, which is a valid place to flatten at and puts all dimensions in
      // front.
      keys["axis"] = below(rank + 1);
    } else if (type == "Cast") {
      keys["data_type"] = "int32";
    }
    const std::string what = type + " " + keys.dump() + " of " + hostkernels::shapeText(shape);
    const OpDesc op = hostOp(type, keys);
    StatusCode status = StatusCode::InternalError;
    const Tensor result = op.runCPU(inputs, status);
    // A draw the layer refuses is skipped: the rule may well tell an extent for it, and nothing
    // here compares that.
    if (status != StatusCode::OK || !result.defined()) continue;
    // Silence is accepted in this test. Where the rule has to speak is fixed by the table of the
    // first test, so a rule that told nothing would pass here.
    if (const MaybeExtent told = op.resultExtent(extentsOf(inputs))) {
      EXPECT_EQ(text(told), text(extentOf(result))) << what;
    }
  }
  spdlog::set_level(level);
}

// Inputs whose extent the walk does not know: a result that does not depend
// on them is told all the same, one that does is not.
TEST(ResultExtent, AnInputNotKnownTellsOnlyWhatItDecides) {
  // Here inputs is a number of unknown operands and told is the exact answer expected, because no
  // layer is run to compare with.
  struct Unknown {
    std::string type;
    json keys;
    std::vector<int64_t> srcShape;
    size_t inputs;
    MaybeExtent told;
  };
  // Reshape to {3, -1} states its first dimension, so rank 2 and first 3 are told; with 0 in that
  // place it copies the input's, which is unknown. HeaderView takes both numbers from srcShape,
  // and InputConstant from its two values.
  const std::vector<Unknown> cases = {
      {"Reshape", {{"allowzero", false}, {"newShape", {3, -1}}}, {}, 1, Extent{2, 3}},
      {"Reshape", {{"allowzero", false}, {"newShape", {0, -1}}}, {}, 1, std::nullopt},
      {"HeaderView", {}, {5, 2, 3, 1}, 1, Extent{4, 5}},
      {"InputConstant", {{"constant", {1, 2}}}, {}, 0, Extent{1, 2}},
      {"Relu", {}, {}, 1, std::nullopt},
      {"Adding", {}, {}, 2, std::nullopt},
      {"Concatenate", {{"axis", 0}}, {}, 2, std::nullopt},
  };
  for (const Unknown& c : cases) {
    const OpDesc op = hostOp(c.type, c.keys, c.srcShape);
    // The parentheses make this a vector of that many empty optionals, each an input whose extent
    // is unknown. A count of 0 gives the empty list for InputConstant.
    EXPECT_EQ(text(op.resultExtent(std::vector<MaybeExtent>(c.inputs))), text(c.told)) << c.type << c.keys.dump();
  }
}

}  // namespace
}  // namespace ketrovan::testing::result_extent
