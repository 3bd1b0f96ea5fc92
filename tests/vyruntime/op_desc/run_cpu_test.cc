// Host execution of layers by their type: every entry through a layer
// description built from its keys, the sharing of storage, the refusals with
// their lines and statuses, and the exact-case type table.
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "vyruntime/op_desc/host_entry.h"
#include "vyruntime/op_desc/host_layers.h"

namespace ketrovan {
namespace {

using testing::LogCapture;
using namespace testing::hostlayers;  // NOLINT: the helpers of these tests

// One run with its full expected outcome. Two fields double as switches: empty values leave the
// numbers unchecked, and dtype kUndefined marks a run that has to fail, whose shape is then not
// looked at.
struct Case {
  std::string type;
  json keys;
  std::vector<int64_t> srcShape;
  std::vector<Tensor> inputs;
  std::vector<int64_t> shape;
  // Listed in row-major order and as doubles whatever the element type, so booleans appear as 0
  // and 1.
  std::vector<double> values;
  DType dtype;
};

// 1 -2 3 / -4 5 -6
Tensor a23() { return tensorOf({1, -2, 3, -4, 5, -6}, {2, 3}); }
// Holds no zero, so it can serve as a divisor in the Div and DivConstant rows.
Tensor b23() { return tensorOf({1, 2, 4, 8, 10, 12}, {2, 3}); }
Tensor boolOf(const std::vector<double>& v) { return tensorOf(v, {static_cast<int64_t>(v.size())}, DType::kBool); }
// Here n has to be the product of the shape. A value equals its flat position, so a result shows
// where each element came from: in a {5, 3} tensor, 12 is row 4, column 0, as 4 * 3 + 0 = 12.
Tensor range(int64_t n, const std::vector<int64_t>& shape) {
  std::vector<double> v;
  for (int64_t i = 0; i < n; ++i) v.push_back(static_cast<double>(i));
  return tensorOf(v, shape);
}
// Scale 1 and bias 0 make the affine step change nothing, so the rows show the bare normalization.
// With epsilon 0 the values are exact: {1, 3} has mean 2 and deviation 1, {5, 9} has mean 7 and
// deviation 2, and both become {-1, 1}. The channel count must match the input's, as it sizes both
// lists.
json normKeys(double epsilon, int64_t channels) {
  const std::vector<double> ones(static_cast<size_t>(channels), 1.0);
  const std::vector<double> zeros(static_cast<size_t>(channels), 0.0);
  return {{"scale_shape", {channels}}, {"scale", ones}, {"bias_shape", {channels}}, {"bias", zeros},
          {"epsilon", epsilon}};
}
// Takes the keys by value, so the caller's object stays as it was. Names present in both take the
// value from more, which is how a row swaps the dataformats of poolKeys while keeping the rest.
json merged(json keys, const json& more) {
  keys.update(more);
  return keys;
}
// The window covers a 2x2 plane in one step, so a channel comes out as one number: the mean of 1,
// 2, 3, 4 is 2.5. The NCHW and NHWC rows hold the same two channels in different orders, and must
// give the same two means.
json poolKeys(const std::string& format, bool includePad, const std::string& poolMode) {
  return {{"dataformats", {format}}, {"pad_mode", "constant"}, {"pool_mode", poolMode},
          {"kernel_height", 2},      {"kernel_width", 2},      {"stride_height", 2},
          {"stride_width", 2},       {"pad_west", 0},          {"pad_east", 0},
          {"pad_north", 0},          {"pad_south", 0},         {"is_include_pad", includePad}};
}

// Builds a description from each row's keys, runs it, and checks status, shape, element type and
// values in that order. It then holds the extent rule against the same result, so a new row here
// tests the rule as well.
TEST(RunCPU, EveryEntryComputesItsResult) {
  // Stands for "to the end" in the Slice rows, which rely on ends being cut to the dimension:
  // start 1 on size 3 then takes elements 1 and 2. A double holds this integer exactly.
  const double inf = std::numeric_limits<int32_t>::max();
  // In the Gather rows srcShape supplies the wanted rank, not the sizes. One index into {5, 3}
  // gives {1, 3}, and a one-entry srcShape drops the 1 to leave {3}. For {1, 5, 1} a dimension is
  // added in front of {2, 3}, and the 5 does not appear in the result. Slice from -10 to -3 on
  // five elements: -10 + 5 = -5 is raised to 0, -3 + 5 = 2, which leaves {0, 1}. Range truncates
  // its inputs first: 0.9, 5.7 and 2.0 act as 0, 5 and 2 and give 0, 2, 4.
  const std::vector<Case> cases = {
      {"Input", {}, {}, {a23()}, {2, 3}, {1, -2, 3, -4, 5, -6}, DType::kF32},
      {"input", {}, {}, {a23()}, {2, 3}, {1, -2, 3, -4, 5, -6}, DType::kF32},
      {"Output", {}, {}, {a23()}, {2, 3}, {1, -2, 3, -4, 5, -6}, DType::kF32},
      {"Relu", {}, {}, {a23()}, {2, 3}, {1, 0, 3, 0, 5, 0}, DType::kF32},
      {"Reshape", {{"allowzero", false}, {"newShape", {3, 0}}}, {}, {a23()}, {3, 3}, {}, DType::kUndefined},
      {"Reshape", {{"allowzero", false}, {"newShape", {0, -1}}}, {}, {a23()}, {2, 3}, {1, -2, 3, -4, 5, -6},
       DType::kF32},
      {"Expand", {}, {}, {tensorOf({1, 2, 3}, {3, 1}), i64({3, 2}, {2})}, {3, 2}, {1, 1, 2, 2, 3, 3}, DType::kF32},
      {"Transpose", {{"perm", {1, 0}}}, {}, {a23()}, {3, 2}, {1, -4, -2, 5, 3, -6}, DType::kF32},
      {"Split", {{"split", {1, 2}}, {"axis", 1}, {"split_index", 1}}, {}, {a23()}, {2, 2}, {-2, 3, 5, -6},
       DType::kF32},
      {"Pow", {{"pow_shape", json::array()}, {"pow", {2}}}, {}, {a23()}, {2, 3}, {1, 4, 9, 16, 25, 36}, DType::kF32},
      {"Concatenate", {{"axis", 0}}, {}, {a23(), b23()}, {4, 3}, {1, -2, 3, -4, 5, -6, 1, 2, 4, 8, 10, 12},
       DType::kF32},
      {"AddingConstant", {{"constant", {10}}, {"is_const_first", true}}, {}, {a23()}, {2, 3},
       {11, 8, 13, 6, 15, 4}, DType::kF32},
      {"MultiplyConstant", {{"constant", {2}}}, {}, {a23()}, {2, 3}, {2, -4, 6, -8, 10, -12}, DType::kF32},
      {"DivConstant", {{"constant", {8}}, {"is_const_first", true}}, {}, {b23()}, {2, 3}, {8, 4, 2, 1, 0.8, 8.0 / 12},
       DType::kF32},
      {"DivConstant", {{"constant", {8}}}, {}, {b23()}, {2, 3}, {0.125, 0.25, 0.5, 1, 1.25, 1.5}, DType::kF32},
      {"SubConstant", {{"constant", {1}}, {"is_const_first", true}}, {}, {a23()}, {2, 3}, {0, 3, -2, 5, -4, 7},
       DType::kF32},
      {"SubConstant", {{"constant", {1}}}, {}, {a23()}, {2, 3}, {0, -3, 2, -5, 4, -7}, DType::kF32},
      {"InputConstant", {{"constant", {1, 2}}}, {}, {}, {2}, {1, 2}, DType::kF32},
      {"inputConstant", {{"constant", {1, 2, 3, 4}}, {"constant_shape", {2, 2}}}, {}, {}, {2, 2}, {1, 2, 3, 4},
       DType::kF32},
      // Gather: negative indices wrap; the rank adjustment removes or inserts a dimension.
      {"Gather", {{"axis", 0}}, {2, 3}, {range(15, {5, 3}), i64({-1, 0}, {2})}, {2, 3}, {12, 13, 14, 0, 1, 2},
       DType::kF32},
      {"Gather", {{"axis", 0}}, {3}, {range(15, {5, 3}), i64({1}, {1})}, {3}, {3, 4, 5}, DType::kF32},
      {"Gather", {{"axis", 0}}, {1, 5, 1}, {range(15, {5, 3}), i64({0, 1}, {2})}, {1, 2, 3}, {0, 1, 2, 3, 4, 5},
       DType::kF32},
      {"Gather", {{"axis", 1}, {"constant", {-1}}}, {2, 1}, {a23()}, {2, 1}, {3, -6}, DType::kF32},
      {"GatherConstant", {{"axis", 0}, {"constant", {0, 1, 2, 3, 4, 5}}, {"constant_shape", {3, 2}}, {"is_const_first", true}},
       {2, 2, 2}, {i64({2, -3, 1, 0}, {2, 2})}, {2, 2, 2}, {4, 5, 0, 1, 2, 3, 0, 1}, DType::kF32},
      {"GatherConstant", {{"axis", 1}, {"constant", {2}}}, {2}, {a23()}, {2}, {3, -6}, DType::kF32},
      {"GatherND", {{"batch_dims", 0}}, {}, {range(6, {2, 3}), i64({0, 1, 1, 2}, {2, 2})}, {2}, {1, 5}, DType::kF32},
      {"GatherElements", {{"axis", 1}}, {}, {tensorOf({1, 2, 3, 4}, {2, 2}), i64({0, 0, 1, 0}, {2, 2})}, {2, 2},
       {1, 1, 4, 3}, DType::kF32},
      {"HeaderView", {}, {1, 2, 3, 1}, {range(6, {1, 3, 2, 1})}, {1, 2, 3, 1}, {0, 2, 4, 1, 3, 5}, DType::kF32},
      {"Unsqueeze", {{"axes", {0, 2}}}, {}, {a23()}, {1, 2, 1, 3}, {1, -2, 3, -4, 5, -6}, DType::kF32},
      {"Squeeze", {{"axes", {0, 0}}}, {}, {range(3, {1, 1, 3})}, {3}, {0, 1, 2}, DType::kF32},
      {"Flip", {{"axes", {1}}}, {}, {a23()}, {2, 3}, {3, -2, 1, -6, 5, -4}, DType::kF32},
      {"Softmax", {{"axis", 1}}, {}, {tensorOf({0, std::log(3.0)}, {1, 2})}, {1, 2}, {0.25, 0.75}, DType::kF32},
      {"ArgMax", {{"axis", 1}, {"keepdims", true}}, {}, {a23()}, {2, 1}, {2, 1}, DType::kI64},
      {"ArgMax", {{"axis", 0}, {"keepdims", false}}, {}, {a23()}, {3}, {0, 1, 0}, DType::kI64},
      {"Flatten", {{"axis", 0}}, {}, {range(24, {2, 3, 4})}, {1, 24}, {}, DType::kF32},
      {"Flatten", {{"axis", 2}}, {}, {range(24, {2, 3, 4})}, {6, 4}, {}, DType::kF32},
      {"Div", {}, {}, {a23(), b23()}, {2, 3}, {1, -1, 0.75, -0.5, 0.5, -0.5}, DType::kF32},
      {"Adding", {}, {}, {a23(), b23()}, {2, 3}, {2, 0, 7, 4, 15, 6}, DType::kF32},
      {"Sub", {}, {}, {a23(), b23()}, {2, 3}, {0, -4, -1, -12, -5, -18}, DType::kF32},
      {"Multiply", {}, {}, {a23(), b23()}, {2, 3}, {1, -4, 12, -32, 50, -72}, DType::kF32},
      {"Slice", {{"axes", {1}}, {"starts", {1}}, {"ends", {inf}}, {"steps", json::array()}}, {}, {a23()}, {2, 2},
       {-2, 3, 5, -6}, DType::kF32},
      {"Slice", {{"axes", {-1}}, {"starts", {-2}}, {"ends", {-10}}, {"steps", {1}}}, {}, {a23()}, {2, 2},
       {-2, 3, 5, -6}, DType::kF32},
      {"Slice", {{"axes", {1, 0}}, {"starts", {0, 1}}, {"ends", {3, 2}}, {"steps", {2, 1}}}, {}, {a23()}, {1, 2},
       {-4, -6}, DType::kF32},
      // A negative start counts from the end once, then starts and ends stay within the dimension.
      {"Slice", {{"axes", {0}}, {"starts", {-10}}, {"ends", {5}}, {"steps", {1}}}, {}, {range(5, {5})}, {5},
       {0, 1, 2, 3, 4}, DType::kF32},
      {"Slice", {{"axes", {0}}, {"starts", {-7}}, {"ends", {inf}}, {"steps", {1}}}, {}, {range(5, {5})}, {5},
       {0, 1, 2, 3, 4}, DType::kF32},
      {"Slice", {{"axes", {0}}, {"starts", {-10}}, {"ends", {-3}}, {"steps", {1}}}, {}, {range(5, {5})}, {2},
       {0, 1}, DType::kF32},
      {"Slice", {{"axes", {0}}, {"starts", {7}}, {"ends", {inf}}, {"steps", {1}}}, {}, {range(5, {5})}, {0}, {},
       DType::kF32},
      {"GroupNormalization", merged(normKeys(0.0, 2), {{"num_group", 2}}), {},
       {tensorOf({1, 3, 5, 9}, {1, 2, 1, 2})}, {1, 2, 1, 2}, {-1, 1, -1, 1}, DType::kF32},
      {"InstanceNormalization", normKeys(0.0, 2), {}, {tensorOf({1, 3, 5, 9}, {1, 2, 1, 2})}, {1, 2, 1, 2},
       {-1, 1, -1, 1}, DType::kF32},
      {"InstanceNormalization", merged(normKeys(0.0, 2), {{"dataformats", {"NHWC"}}}), {},
       {tensorOf({1, 5, 3, 9}, {1, 1, 2, 2})}, {1, 1, 2, 2}, {-1, -1, 1, 1}, DType::kF32},
      {"LayerNormalization", merged(normKeys(0.0, 2), {{"normalized_shape", {2}}}), {},
       {tensorOf({1, 3, 5, 9}, {2, 2})}, {2, 2}, {-1, 1, -1, 1}, DType::kF32},
      {"ReduceSum", {{"keep_dims", true}, {"noop_with_empty_axes", false}, {"reduce_axes", {1}}}, {}, {a23()},
       {2, 1}, {2, -5}, DType::kF32},
      {"Tile", {{"repeats", {1, 2}}}, {}, {tensorOf({1, 2}, {1, 2})}, {1, 4}, {1, 2, 1, 2}, DType::kF32},
      {"MatMul", {}, {}, {tensorOf({1, 2}, {1, 2}), tensorOf({3, 4}, {2, 1})}, {1, 1}, {11}, DType::kF32},
      {"TopKValues", {{"constant", {10}}, {"axis", 0}, {"largest", true}, {"sorted", true}}, {},
       {tensorOf({3, 1, 4, 2}, {4})}, {4}, {4, 3, 2, 1}, DType::kF32},
      {"TopKIndices", {{"constant", {2}}, {"axis", -1}, {"largest", false}, {"sorted", true}}, {},
       {tensorOf({3, 1, 4, 2}, {4})}, {2}, {1, 3}, DType::kI64},
      {"TopKValues", {{"axis", 0}, {"largest", true}, {"sorted", true}}, {},
       {tensorOf({3, 1, 4, 2}, {4}), tensorOf({2}, {1}, DType::kI32)}, {2}, {4, 3}, DType::kF32},
      {"And", {}, {}, {boolOf({1, 0, 1, 0}), boolOf({1, 1, 0, 0})}, {4}, {1, 0, 0, 0}, DType::kBool},
      {"Or", {}, {}, {boolOf({1, 0, 1, 0}), boolOf({1, 1, 0, 0})}, {4}, {1, 1, 1, 0}, DType::kBool},
      {"Xor", {}, {}, {boolOf({1, 0, 1, 0}), boolOf({1, 1, 0, 0})}, {4}, {0, 1, 1, 0}, DType::kBool},
      {"Less", {{"constant", {2}}}, {}, {tensorOf({1, 2, 3}, {3})}, {3}, {1, 0, 0}, DType::kBool},
      {"Equal", {{"constant", {2}}}, {}, {tensorOf({1, 2, 3}, {3})}, {3}, {0, 1, 0}, DType::kBool},
      {"Greater", {{"constant", {2}}, {"is_const_first", true}}, {}, {tensorOf({1, 2, 3}, {3})}, {3}, {1, 0, 0},
       DType::kBool},
      {"Mod", {{"fmod", 1}, {"constant", {3}}}, {}, {tensorOf({-7, 7}, {2})}, {2}, {-1, 1}, DType::kF32},
      {"Mod", {{"fmod", 0}, {"constant", {3}}}, {}, {tensorOf({-7, 7}, {2})}, {2}, {2, 1}, DType::kF32},
      {"Abs", {}, {}, {a23()}, {2, 3}, {1, 2, 3, 4, 5, 6}, DType::kF32},
      {"Not", {}, {}, {boolOf({1, 0})}, {2}, {0, 1}, DType::kBool},
      {"Cast", {{"data_type", "int32"}}, {}, {tensorOf({1.7, -2.2}, {2})}, {2}, {1, -2}, DType::kI32},
      {"Where", {{"constant", {9}}, {"is_const_third", true}}, {}, {boolOf({1, 0, 1}), tensorOf({1, 2, 3}, {3})},
       {3}, {1, 9, 3}, DType::kF32},
      {"Range", {}, {}, {tensorOf({0.9}, {1}), tensorOf({5.7}, {1}), tensorOf({2.0}, {1})}, {3}, {0, 2, 4},
       DType::kI64},
      {"Range", {{"constant", {6}}, {"constant2", {2}}, {"is_const_second", true}, {"is_const_third", true}}, {},
       {i64({1}, {1})}, {3}, {1, 3, 5}, DType::kI64},
      {"NonZero", {}, {}, {tensorOf({0, 1, 0, 0, 0, 2}, {2, 3})}, {2, 2}, {0, 1, 1, 2}, DType::kI64},
      {"Shape", {{"start", 1}, {"end", 3}}, {}, {range(120, {2, 3, 4, 5})}, {2}, {3, 4}, DType::kI64},
      {"Shape", {{"start", -2}, {"end", 10}}, {}, {range(120, {2, 3, 4, 5})}, {2}, {4, 5}, DType::kI64},
      {"ConstantOfShape", {{"value", 1.5}}, {}, {i64({2, 2}, {2})}, {2, 2}, {1.5, 1.5, 1.5, 1.5}, DType::kF32},
      {"Bridge", {{"squeeze_axes", {0}}, {"unsqueeze_axes", {2}}, {"permute_axes", {1, 0, 2}}}, {},
       {range(6, {1, 2, 3})}, {3, 2, 1}, {0, 3, 1, 4, 2, 5}, DType::kF32},
      {"Reverse", {{"reverse_axes", {0}}}, {}, {a23()}, {2, 3}, {-4, 5, -6, 1, -2, 3}, DType::kF32},
      {"Clip", {{"clip_min_value", 0}, {"clip_max_value", 6}}, {}, {tensorOf({-1, 7, 3}, {3})}, {3}, {0, 6, 3},
       DType::kF32},
      {"Pooling", poolKeys("NCHW", true, "avgpool"), {}, {tensorOf({1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 2, 2})},
       {1, 2, 1, 1}, {2.5, 6.5}, DType::kF32},
      {"Pooling", poolKeys("NHWC", true, "avgpool"), {}, {tensorOf({1, 5, 2, 6, 3, 7, 4, 8}, {1, 2, 2, 2})},
       {1, 1, 1, 2}, {2.5, 6.5}, DType::kF32},
  };
  for (const Case& c : cases) {
    const std::string what = c.type + " " + c.keys.dump();
    const OpDesc op = hostOp(c.type, c.keys, c.srcShape);
    // Preset to an error, so the OK expected below must have been written by the call.
    StatusCode status = StatusCode::InternalError;
    const Tensor result = op.runCPU(c.inputs, status);
    // Taken by the Reshape to {3, 0}: the 0 copies dimension 1 of the input, which is 3, and 3 * 3
    // = 9 elements cannot be made from 6.
    if (c.dtype == DType::kUndefined) {
      // A reshape the element count does not allow fails, and the layer with it.
      EXPECT_EQ(status, StatusCode::Model_PredictError) << what;
      // A failed layer hands back an undefined tensor here, so the row has to end before the
      // checks that read its shape and values.
      EXPECT_FALSE(result.defined()) << what;
      continue;
    }
    ASSERT_EQ(status, StatusCode::OK) << what;
    EXPECT_EQ(result.mShape, c.shape) << what;
    EXPECT_EQ(result.dtype(), c.dtype) << what;
    // Rows without values are of two kinds: the Flatten rows, where the shape is the point, and
    // the slice starting past the end, whose shape {0} already says that there are none.
    if (!c.values.empty()) expectNear(valuesOf(result), c.values, what);
    // What the walk tells of the result before running the layer, where it does.
    std::vector<MaybeExtent> extents;
    for (const Tensor& input : c.inputs) extents.push_back(extentOf(input));
    // An untold extent is accepted. This block catches a rule that tells something wrong, not one
    // that is silent.
    if (const MaybeExtent told = op.resultExtent(extents)) {
      EXPECT_EQ(told->rank, result.dim()) << what;
      // A scalar has no first dimension to ask for, and by convention its extent counts 1 there.
      EXPECT_EQ(told->first, result.dim() > 0 ? result.size(0) : 1) << what;
    }
  }
}

// Element-wise entries against the C library's own functions.
TEST(RunCPU, UnaryEntriesMatchTheirReference) {
  // The reference works on doubles, so its own rounding is far below that of the float32 result it
  // is compared with.
  struct Unary {
    std::string type;
    std::function<double(double)> reference;
  };
  // The formulas are the plain definitions, good enough for the moderate inputs used here.
  // HardSwish clamps v + 3 to 0 to 6 before dividing by 6: 3.5 gives 6.5, cut to 6, and so 3.5
  // again, while 1 gives 4 / 6. Softplus far from 0 needs another form and has its own test.
  const std::vector<Unary> cases = {
      {"Erf", [](double v) { return std::erf(v); }},
      {"Sigmoid", [](double v) { return 1.0 / (1.0 + std::exp(-v)); }},
      {"Tanh", [](double v) { return std::tanh(v); }},
      {"Softplus", [](double v) { return std::log1p(std::exp(v)); }},
      {"HardSwish", [](double v) { return v * std::min(std::max(v + 3.0, 0.0), 6.0) / 6.0; }},
      {"Sqrt", [](double v) { return std::sqrt(v); }},
      {"Exp", [](double v) { return std::exp(v); }},
      {"Log", [](double v) { return std::log(v); }},
  };
  // All inputs are positive because Sqrt and Log share them. They lie on both sides of 3, where
  // the upper clamp of HardSwish sets in.
  const std::vector<double> input = {0.25, 0.5, 1.0, 2.0, 3.5, 4.0};
  for (const Unary& c : cases) {
    StatusCode status = StatusCode::InternalError;
    const Tensor result = hostOp(c.type).runCPU({tensorOf(input, {2, 3})}, status);
    // Stops at the first entry that fails, before its missing values are read.
    ASSERT_EQ(status, StatusCode::OK) << c.type;
    std::vector<double> expected;
    for (const double v : input) expected.push_back(c.reference(v));
    expectNear(valuesOf(result), expected, c.type);
  }
}

// Softplus far out on both sides: about x above 88 (where e^x overflows
// float32), about e^x below -17 (where e^x + 1 rounds to 1).
TEST(RunCPU, SoftplusKeepsLargeAndVeryNegativeInputs) {
  // 89 lies just past the limit, as e^89 is about 4.5e38 and the largest float32 about 3.4e38. At
  // -20 the answer is about 2e-9, lost when added to 1 in float32. At -80 it is about 1.8e-35,
  // still a normal float32, so a result of 0 is wrong there too.
  const std::vector<double> input = {89.0, 100.0, 1e30, -20.0, -50.0, -80.0};
  StatusCode status = StatusCode::InternalError;
  const Tensor result = hostOp("Softplus").runCPU({tensorOf(input, {2, 3})}, status);
  ASSERT_EQ(status, StatusCode::OK);
  const std::vector<double> got = valuesOf(result);
  // The loop below indexes the result by the input's positions, so a length that differs must end
  // the test first.
  ASSERT_EQ(got.size(), input.size());
  for (size_t i = 0; i < input.size(); ++i) {
    // The layer sees the input rounded to float32, and 1e30 is not exact there. Rounding the
    // reference's input the same way keeps that difference out of the comparison.
    const double x = static_cast<float>(input[i]);
    // Both branches equal log(1 + e^x), but neither raises e to a positive power. For x above 0,
    // e^x is taken out of the logarithm as x, which leaves log1p(e^-x).
    const double expected = x > 0 ? x + std::log1p(std::exp(-x)) : std::log1p(std::exp(x));
    // The tolerance scales with the expected value. A fixed one of 1e-6 would accept 0 for e^-20,
    // and would be far too strict for 1e30.
    EXPECT_NEAR(got[i], expected, std::abs(expected) * 1e-6) << input[i];
  }
}

// GemmConstant: a description reads none of its keys, so the test sets them.
TEST(RunCPU, GemmConstantScalesAndTransposes) {
  // Not const, unlike in the other tests: the same description is changed between runs, and each
  // run has to use the fields as they stand at that moment.
  OpDesc op = hostOp("GemmConstant");
  op.constant = tensorOf({1, 2, 3, 4}, {2, 2});
  // Two entries broadcast over the rows of the product, so a row gets 10 in its first column and
  // 20 in its second.
  op.constant2 = tensorOf({10, 20}, {2});
  // Differs from addendScale so that scaling the wrong term shows in the numbers.
  op.productScale = 2.0f;
  op.addendScale = 1.0f;
  StatusCode status = StatusCode::InternalError;
  // [1 1] times the constant sums its columns to [4, 6]; doubled that is [8, 12], and adding [10,
  // 20] gives [18, 32].
  expectNear(valuesOf(op.runCPU({tensorOf({1, 1}, {1, 2})}, status)), {18, 32}, "x C");
  EXPECT_EQ(status, StatusCode::OK);
  op.transposeSecond = true;
  // Transposed, the rows are summed instead: [3, 7] doubles to [6, 14] and ends at [16, 34].
  expectNear(valuesOf(op.runCPU({tensorOf({1, 1}, {1, 2})}, status)), {16, 34}, "x C^T");
  // Reset so that the last run differs from the first in operand order alone.
  op.transposeSecond = false;
  op.is_const_first = true;
  // The input is the identity, so the product is the constant itself: doubled it is 2 4 / 6 8, and
  // the addend goes onto both rows.
  expectNear(valuesOf(op.runCPU({tensorOf({1, 0, 0, 1}, {2, 2})}, status)), {12, 24, 16, 28}, "C x");
}

// Compares storage instead of values, since a shared and a copied result look alike until one is
// written to. A shared result is another view of the input, so writing into it changes the input.
TEST(RunCPU, PassThroughEntriesShareAndInputCopies) {
  const Tensor x = a23();
  for (const char* type : {"Input", "Output", "input", "Expand", "Squeeze", "Unsqueeze", "HeaderView"}) {
    // The same keys go to each type. The empty list leaves Squeeze and Unsqueeze with no dimension
    // to remove or add, so they have no reason to make new data.
    json keys = {{"axes", json::array()}};
    std::vector<Tensor> inputs = {x};
    // Expand reads its target shape from a second input. Here it is the shape x already has, so no
    // element needs repeating.
    if (std::string(type) == "Expand") inputs.push_back(i64({2, 3}, {2}));
    StatusCode status = StatusCode::InternalError;
    // The four entries are for HeaderView, which refuses any other number of them, and their
    // product of 6 is the element count of x.
    const Tensor result = hostOp(type, keys, {2, 1, 3, 1}).runCPU(inputs, status);
    ASSERT_EQ(status, StatusCode::OK) << type;
    // One comparison covers both expectations: lower-case "input" has to own separate storage, the
    // others have to share. Going through std::string compares the characters and not the
    // pointers.
    EXPECT_EQ(result.storage() == x.storage(), std::string(type) != "input") << type;
  }
  const OpDesc constant = hostOp("InputConstant", {{"constant", {1, 2}}});
  StatusCode status = StatusCode::InternalError;
  // The result is the description's own constant and not a copy, so writing into it would change
  // what later runs return.
  EXPECT_EQ(constant.runCPU({}, status).storage(), constant.constant.storage());

  // Writing into the copy leaves the input as it was.
  Tensor copy = hostOp("input").runCPU({x}, status);
  copy.fill_(0.0);
  EXPECT_EQ(valuesOf(x), (std::vector<double>{1, -2, 3, -4, 5, -6}));
}

// A run that has to be turned down, with the status it reports and one log line. The what field
// appears in failure messages only, to tell apart rows of the same type.
struct Refusal {
  std::string what;
  std::string type;
  json keys;
  std::vector<int64_t> srcShape;
  std::vector<Tensor> inputs;
  StatusCode status;
  std::string line;  // an error line the call logs
};

// Runs each row with a log capture of its own and checks two things: the status the caller gets
// and the exact line that explains it. Rewording a message in a layer means changing its row here.
TEST(RunCPU, RefusalsWithTheirLinesAndStatuses) {
  // Several rows sit right at a limit. Perm [-1, 1] on two dimensions names axis 1 twice, as -1 +
  // 2 = 1. Index 5 into five rows is refused while -5 would still be valid, so the range reads
  // [-5, 5). A Range step of 0.5 truncates to 0 and would never reach the limit. Slice steps may
  // be left out altogether, but one step for two axes is refused.
  const std::vector<Refusal> cases = {
      {"letter case differs", "relu", {}, {}, {a23()}, StatusCode::NotImplemented,
       "Predict Layer relu is not yet implemented for CPU offload."},
      {"no host entry", "NMS",
       {{"max_output", 1}, {"iou_thres", 0.5}, {"score_thres", 0.0}, {"is_center", false}}, {}, {a23()}, StatusCode::NotImplemented,
       "Predict Layer NMS is not yet implemented for CPU offload."},
      {"too few inputs", "Adding", {}, {}, {a23()}, StatusCode::Model_PredictError,
       "Layer L of type Adding: reads 2 inputs, but 1 were given"},
      {"no input", "Relu", {}, {}, {}, StatusCode::Model_PredictError,
       "Layer L of type Relu: reads 1 inputs, but 0 were given"},
      {"shapes that cannot broadcast", "Adding", {}, {}, {a23(), tensorOf({1, 2}, {2})},
       StatusCode::Model_PredictError, "Layer L of type Adding: an operation of the tensor library failed"},
      {"header view of three entries", "HeaderView", {}, {1, 2, 3}, {a23()}, StatusCode::Model_PredictError,
       "Layer L of type HeaderView: srcShape has 3 entries, not 4"},
      {"slice starts shorter than axes", "Slice",
       {{"axes", {0, 1}}, {"starts", {0}}, {"ends", {1, 1}}, {"steps", json::array()}}, {}, {a23()},
       StatusCode::Model_PredictError, "Layer L of type Slice: starts, ends or steps are shorter than the 2 axes"},
      {"slice steps shorter than axes", "Slice", {{"axes", {0, 1}}, {"starts", {0, 0}}, {"ends", {1, 1}}, {"steps", {1}}},
       {}, {a23()}, StatusCode::Model_PredictError,
       "Layer L of type Slice: starts, ends or steps are shorter than the 2 axes"},
      {"slice step 0", "Slice", {{"axes", {0}}, {"starts", {0}}, {"ends", {1}}, {"steps", {0}}}, {}, {a23()},
       StatusCode::Model_PredictError, "Layer L of type Slice: a step is 0"},
      {"slice axis outside", "Slice", {{"axes", {2}}, {"starts", {0}}, {"ends", {1}}, {"steps", {1}}}, {}, {a23()},
       StatusCode::Model_PredictError, "Layer L of type Slice: axis 2 is outside 2 dimensions"},
      {"range step truncates to 0", "Range", {}, {}, {tensorOf({0}, {1}), tensorOf({5}, {1}), tensorOf({0.5}, {1})},
       StatusCode::Model_PredictError, "Layer L of type Range: the step truncates to 0"},
      {"range beyond 64 bits", "Range", {}, {},
       {tensorOf({0}, {1}), tensorOf({1e19}, {1}, DType::kF64), tensorOf({1}, {1})},
       StatusCode::Model_PredictError,
       "Layer L of type Range: limit: element 0 holds 1e+19, which does not fit a 64-bit integer"},
      {"gather axis outside", "Gather", {{"axis", 2}}, {2}, {a23(), i64({0}, {1})}, StatusCode::Model_PredictError,
       "Layer L of type Gather: axis 2 is outside the data's 2 dimensions"},
      {"transpose with a repeated axis", "Transpose", {{"perm", {0, 0}}}, {}, {range(5, {1, 5})},
       StatusCode::Model_PredictError, "Layer L of type Transpose: perm [0, 0] is not a permutation of 2 axes"},
      {"transpose naming an axis twice from both ends", "Transpose", {{"perm", {-1, 1}}}, {}, {a23()},
       StatusCode::Model_PredictError, "Layer L of type Transpose: perm [-1, 1] is not a permutation of 2 axes"},
      {"transpose of another rank", "Transpose", {{"perm", {1, 0, 2}}}, {}, {a23()}, StatusCode::Model_PredictError,
       "Layer L of type Transpose: perm [1, 0, 2] is not a permutation of 2 axes"},
      {"bridge with a repeated axis", "Bridge",
       {{"squeeze_axes", json::array()}, {"unsqueeze_axes", json::array()}, {"permute_axes", {0, 0}}}, {},
       {range(5, {1, 5})}, StatusCode::Model_PredictError, "BridgeLayer L has invalid permute axes."},
      {"gather index below the size counted back", "Gather", {{"axis", 0}}, {1, 3}, {range(15, {5, 3}), i64({-7}, {1})},
       StatusCode::Model_PredictError, "Layer L of type Gather: index -7 is outside [-5, 5)"},
      {"gather index at the size", "Gather", {{"axis", 0}}, {1, 3}, {range(15, {5, 3}), i64({0, 5}, {2})},
       StatusCode::Model_PredictError, "Layer L of type Gather: index 5 is outside [-5, 5)"},
      {"gather constant index below the size counted back", "GatherConstant", {{"axis", 1}, {"constant", {-4}}}, {2},
       {a23()}, StatusCode::Model_PredictError, "Layer L of type GatherConstant: index -4 is outside [-3, 3)"},
      {"gather without unsqueeze axis", "Gather", {{"axis", 0}}, {2, 3, 4}, {a23(), i64({0, 1}, {2})},
       StatusCode::Model_PredictError, "Unsupported Gather, Cannot find unsqueeze axis"},
      {"topk axis outside", "TopKValues", {{"constant", {1}}, {"axis", 3}, {"largest", true}, {"sorted", true}}, {},
       {a23()}, StatusCode::Model_PredictError,
       "Layer L of type TopKValues: axis 3 of 2 dimensions, or k without a value"},
      {"constant of negative shape", "ConstantOfShape", {{"value", 1}}, {}, {i64({2, -1}, {2})},
       StatusCode::Model_PredictError, "Layer L of type ConstantOfShape: the shape input holds a negative extent"},
      {"instance norm format", "InstanceNormalization", merged(normKeys(0, 2), {{"dataformats", {"NC"}}}),
       {}, {tensorOf({1, 3, 5, 9}, {1, 2, 1, 2})}, StatusCode::Model_PredictError,
       "Not implemented instancenorm inference"},
      {"pooling format", "Pooling", poolKeys("NC", true, "avgpool"), {}, {range(4, {1, 1, 2, 2})},
       StatusCode::Model_PredictError, "Layer L of type Pooling: data format NC is neither NHWC nor NCHW"},
      {"pooling without padding flag", "Pooling", poolKeys("NCHW", false, "avgpool"), {}, {range(4, {1, 1, 2, 2})},
       StatusCode::Model_PredictError, "Invalid PadMode."},
      {"pooling of another kind", "Pooling", poolKeys("NCHW", true, "maxpool"), {}, {range(4, {1, 1, 2, 2})},
       StatusCode::Model_PredictError, "Invalid PoolType. "},
      {"cast to a refused type", "Cast", {{"data_type", "int16"}}, {}, {a23()}, StatusCode::Model_PredictError,
       "Layer L of type Cast: no element type to convert to"},
      {"reshape count differs", "Reshape", {{"allowzero", true}, {"newShape", {4}}}, {}, {a23()},
       StatusCode::Model_PredictError, "Layer L of type Reshape: an operation of the tensor library failed"},
      {"split piece past the pieces", "Split", {{"split", {1, 2}}, {"axis", 1}, {"split_index", 2}}, {}, {a23()},
       StatusCode::Model_PredictError, "Layer L of type Split: split_index 2 is outside the 2 pieces"},
      {"split piece before the first", "Split", {{"split", {1, 2}}, {"axis", 1}, {"split_index", -1}}, {}, {a23()},
       StatusCode::Model_PredictError, "Layer L of type Split: split_index -1 is outside the 2 pieces"},
      {"instance norm without format", "InstanceNormalization",
       merged(normKeys(0, 2), {{"dataformats", json::array()}}), {}, {range(4, {1, 1, 2, 2})},
       StatusCode::Model_PredictError, "Layer L of type InstanceNormalization: dataformats names no format"},
      {"pooling without format", "Pooling", merged(poolKeys("NCHW", true, "avgpool"), {{"dataformats", json::array()}}),
       {}, {range(4, {1, 1, 2, 2})}, StatusCode::Model_PredictError,
       "Layer L of type Pooling: dataformats names no format"},
  };
  for (const Refusal& c : cases) {
    // Made anew for each row and before the layer is built, so a line left by an earlier row
    // cannot satisfy this one.
    LogCapture log;
    // Preset to OK, the opposite of the tests that expect success, so a refusal that forgets to
    // set the status is caught.
    StatusCode status = StatusCode::OK;
    hostOp(c.type, c.keys, c.srcShape).runCPU(c.inputs, status);
    EXPECT_EQ(status, c.status) << c.what;
    const auto messages = log.messages();
    // The whole line has to match, but it may stand anywhere among the captured ones, as a refusal
    // can log more than one.
    EXPECT_NE(std::find(messages.begin(), messages.end(), c.line), messages.end()) << c.what << ": " << c.line;
  }
}

// This refusal still returns a tensor, so callers have to go by the status and not by whether the
// result is defined.
TEST(RunCPU, GatherWithoutUnsqueezeAxisAppendsTheDimension) {
  StatusCode status = StatusCode::OK;
  // Picking rows 0 and 1 gives {2, 3}, one dimension short of the three in srcShape. Its entries
  // 2, 3, 4 hold no 1 that could show where the new dimension belongs, so it is put at the end.
  const Tensor result = hostOp("Gather", {{"axis", 0}}, {2, 3, 4}).runCPU({a23(), i64({0, 1}, {2})}, status);
  EXPECT_EQ(status, StatusCode::Model_PredictError);
  EXPECT_EQ(result.mShape, (std::vector<int64_t>{2, 3, 1}));
}

// Guards the lookup from type name to entry in both directions: each entry's name has to lead back
// to it, and near misses have to lead nowhere.
TEST(HostEntryTable, ExactCaseNamesAndInputCounts) {
  // Relies on the enumerators running from 0 without gaps up to kHostEntryCount. Two entries given
  // the same name fail here, since that name can lead back to just one of them.
  for (int i = 0; i < kHostEntryCount; ++i) {
    const auto entry = static_cast<HostEntry>(i);
    EXPECT_EQ(hostEntryOf(hostEntryName(entry)), entry) << hostEntryName(entry);
  }
  // Pairs that differ in the first letter alone are separate entries with different behaviour:
  // Input shares its tensor, input copies it. Lookup must therefore neither fold case nor trim,
  // which the rows "RELU" and "Relu " with its trailing space pin down.
  const std::pair<const char*, HostEntry> cases[] = {
      {"InputConstant", HostEntry::InputConstant},
      {"inputConstant", HostEntry::InputConstantLower},
      {"Input", HostEntry::Input},
      {"input", HostEntry::InputCopy},
      {"MeloTTSPiecewiseRationalQuadraticTransform", HostEntry::Spline},
      {"relu", HostEntry::None},
      {"RELU", HostEntry::None},
      {"inputconstant", HostEntry::None},
      {"nms", HostEntry::None},
      {"Relu ", HostEntry::None},
      {"", HostEntry::None},
  };
  for (const auto& [name, entry] : cases) EXPECT_EQ(hostEntryOf(name), entry) << name;
  // Read without running the layer: the entry is already resolved once the description is built.
  EXPECT_EQ(hostOp("Reshape", {{"allowzero", false}}).hostEntry, HostEntry::Reshape);
}

// One layer run on several threads at once reads the description only.
TEST(RunCPU, OneLayerOnSeveralThreads) {
  // Const and captured by reference, so the threads all run this one object and not copies of it.
  const OpDesc op = hostOp("Softmax", {{"axis", 1}});
  const Tensor x = a23();
  std::vector<std::thread> threads;
  // Sized before the threads start, so each of them writes to its own element and the vector never
  // reallocates under them.
  std::vector<std::vector<double>> results(4);
  for (size_t t = 0; t < results.size(); ++t) {
    // The index t is captured by value because the loop goes on changing it while threads run. The
    // rest is captured by reference and outlives the threads, as they are joined in this function.
    threads.emplace_back([&, t] {
      // Each thread has its own status, as runCPU writes to it and sharing one would be a data
      // race.
      StatusCode status = StatusCode::InternalError;
      // Repeated so that the runs of different threads overlap; the values of the last run are the
      // ones kept.
      for (int i = 0; i < 50; ++i) results[t] = valuesOf(op.runCPU({x}, status));
    });
  }
  // Joining comes before the results are read. It also has to happen before the vector goes away,
  // since destroying a thread that is still joinable ends the program.
  for (std::thread& thread : threads) thread.join();
  // Exact equality is right here, with no tolerance: the same layer on the same input should give
  // the same bits on whichever thread it runs.
  for (const auto& r : results) EXPECT_EQ(r, results[0]);
}

}  // namespace
}  // namespace ketrovan
