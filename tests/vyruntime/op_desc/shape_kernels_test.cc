// Operand preparation, the negative-index adjustment and the Reshape,
// reduction, Resize and Bridge kernels of the host layers.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "vyruntime/op_desc/host_layers.h"

namespace ketrovan {
namespace {

using testing::LogCapture;
using namespace testing::hostlayers;  // NOLINT: the helpers of these tests


// Operands are told apart by storage rather than by value, so the checks show that prepareInputs2
// hands back the very tensors it was given, or the op's own constant, and not equal copies.
TEST(PrepareInputs, TwoOperandsFromInputsAndConstant) {
  const Tensor x = seq(2, {2});
  const Tensor y = seq(3, {3});
  const OpDesc first = hostOp("DivConstant", {{"constant", {7}}, {"is_const_first", true}});
  const OpDesc second = hostOp("DivConstant", {{"constant", {7}}});
  const OpDesc none = hostOp("DivConstant");

  auto [a, b] = first.prepareInputs2({x});
  EXPECT_EQ(a.storage(), first.constant.storage());
  EXPECT_EQ(b.storage(), x.storage());
  // std::tie assigns into the a and b bound by the first call, so each pair of checks reads the
  // result of the call just before it.
  std::tie(a, b) = second.prepareInputs2({x});
  EXPECT_EQ(a.storage(), x.storage());
  EXPECT_EQ(b.storage(), second.constant.storage());
  std::tie(a, b) = first.prepareInputs2({x, y});  // the flag counts only for one input
  EXPECT_EQ(a.storage(), x.storage());
  EXPECT_EQ(b.storage(), y.storage());

  {
    LogCapture log;
    // With one input and no constant the second operand comes back undefined and an error is
    // logged. The call returns no status, so a caller has to test the operand itself.
    std::tie(a, b) = none.prepareInputs2({x});
    EXPECT_FALSE(b.defined());
    testing::expectError(log,
                         "Layer L of type DivConstant is expected to have two inputs, but only one input is provided "
                         "from the previous layer. A constant value is required, but it cannot be found.");
  }
  {
    LogCapture log;
    // Three inputs leave both operands undefined; the first two are not used. prepareInputs3
    // differs here: given too many inputs it still returns the leading ones.
    std::tie(a, b) = first.prepareInputs2({x, y, x});
    EXPECT_FALSE(a.defined());
    EXPECT_FALSE(b.defined());
    testing::expectError(log, "The size of inputTensors is not 1 or 2, but 3");
  }
}

// A flag reserves its slot for a constant, and the inputs then fill the free slots from left to
// right. With is_const_second and the inputs x, y the result is x, c, y: y moves on to the third
// slot because the constant holds the second.
TEST(PrepareInputs, ThreeOperandsFillByFlagsAndNeverOverrun) {
  const Tensor x = seq(2, {2});
  const Tensor y = seq(3, {3});
  struct Case {
    std::string what;
    json keys;
    std::vector<Tensor> inputs;
    std::vector<std::string> expected;  // "x", "y", "c", "c2" or "" (undefined)
    std::vector<std::string> lines;
  };
  // Faulty cases still return whatever could be filled, and one call may log two messages. For the
  // flags without constants, the first two slots stay reserved but undefined, x lands in the
  // third, the total is 1 input + 0 constants = 1, and the two flags disagree with the 0
  // constants. With four inputs the last one finds no slot, yet the logged total counts it.
  const std::vector<Case> cases = {
      {"first and third constant", {{"constant", {1}}, {"constant2", {2}}, {"is_const_first", true}, {"is_const_third", true}},
       {x}, {"c", "x", "c2"}, {}},
      {"second constant", {{"constant", {1}}, {"is_const_second", true}}, {x, y}, {"x", "c", "y"}, {}},
      {"three inputs", {}, {x, y, x}, {"x", "y", "x"}, {}},
      {"a missing input", {}, {x, y}, {"x", "y", ""},
       {"Total number of constant and nonconstant inputs is expected to be 3, but it is 2."}},
      {"flags without constants", {{"is_const_first", true}, {"is_const_second", true}}, {x}, {"", "", "x"},
       {"Total number of constant and nonconstant inputs is expected to be 3, but it is 1.",
        "Number of constant inputs is expected to be 0, but it is 2."}},
      {"four inputs", {}, {x, y, x, y}, {"x", "y", "x"},
       {"inputTensor is expected to have 1, 2, or 3 elements, but it has 4 elements.",
        "Total number of constant and nonconstant inputs is expected to be 3, but it is 4."}},
      {"no input", {{"constant", {1}}, {"is_const_first", true}}, {}, {"c", "", ""},
       {"inputTensor is expected to have 1, 2, or 3 elements, but it has 0 elements.",
        "Total number of constant and nonconstant inputs is expected to be 3, but it is 1."}},
  };
  for (const Case& c : cases) {
    const OpDesc op = hostOp("Where", c.keys);
    LogCapture log;
    const auto operands = op.prepareInputs3(c.inputs);
    for (size_t i = 0; i < 3; ++i) {
      const std::string& e = c.expected[i];
      // The names resolve against this case's own op, because its constants are built from the
      // case's keys. An empty name gives a default Tensor, which counts as undefined.
      const Tensor expected = e == "x" ? x : e == "y" ? y : e == "c" ? op.constant : e == "c2" ? op.constant2 : Tensor();
      EXPECT_EQ(operands[i].defined(), expected.defined()) << c.what << " " << i;
      if (expected.defined()) {
        EXPECT_EQ(operands[i].storage(), expected.storage()) << c.what << " " << i;
      }
    }
    testing::expectErrors(log, c.lines);
  }
}

// Negative entries get the size added and the others stay as they are: with size 5, -1 becomes 4,
// -3 becomes 2 and 0 stays 0. The last case needs a true integer sum, since 16777218 - 1 =
// 16777217 is 2^24 + 1, which float32 cannot represent.
TEST(WrapNegativeIndices, AddsTheSizeToNegativeValuesAsInt64) {
  struct Case {
    std::vector<int64_t> indices;
    int64_t size;
    std::vector<double> expected;
  };
  const std::vector<Case> cases = {
      {{-1, 0, -3}, 5, {4, 0, 2}},
      {{-1, 0, -3, 2}, 5, {4, 0, 2, 2}},
      {{1, 2}, 5, {1, 2}},
      {{}, 5, {}},
      // Sums no narrower type holds.
      {{-1, -128}, 300, {299, 172}},
      {{-1}, 16777218, {16777217}},
  };
  for (const Case& c : cases) {
    const Tensor wrapped = OpDesc::wrapNegativeIndices(c.indices, c.size);
    EXPECT_EQ(valuesOf(wrapped), c.expected);
    // The result is one-dimensional with one entry per index, so an empty index list must give the
    // shape {0} and not a scalar.
    EXPECT_EQ(wrapped.mShape, (std::vector<int64_t>{static_cast<int64_t>(c.indices.size())}));
    EXPECT_EQ(wrapped.dtype(), DType::kI64);
  }
}

// One run of a single-input layer. When status is not OK, the shape, values and dtype fields are
// ignored, so refusal cases leave them empty or at a filler value.
struct ShapeCase {
  std::string what;
  std::string type;
  json keys;
  std::vector<int64_t> srcShape;
  Tensor input;
  StatusCode status;
  std::vector<int64_t> shape;
  std::vector<double> values;  // empty: not compared
  DType dtype;
};

void runShapeCases(const std::vector<ShapeCase>& cases) {
  for (const ShapeCase& c : cases) {
    const OpDesc op = hostOp(c.type, c.keys, c.srcShape);
    // Starting from an error code means an OK case passes only if runCPU writes the status itself.
    StatusCode status = StatusCode::InternalError;
    const Tensor result = op.runCPU({c.input}, status);
    EXPECT_EQ(status, c.status) << c.what;
    // After an expected refusal there is no result to inspect, so the loop goes on to the next
    // case.
    if (c.status != StatusCode::OK) continue;
    EXPECT_EQ(result.mShape, c.shape) << c.what;
    EXPECT_EQ(result.dtype(), c.dtype) << c.what;
    // Skipping the empty list lets a case pin only shape and dtype, as the Reshape cases do. A
    // result that really has no elements would therefore go without a value check.
    if (!c.values.empty()) expectNear(valuesOf(result), c.values, c.what);
  }
}

// The nested braces build a JSON object from key and value pairs, and the axes vector becomes a
// JSON array, which stays an array even when it is empty.
json reduceKeys(const std::vector<int32_t>& axes, bool keep, bool noop) {
  return {{"keep_dims", keep}, {"noop_with_empty_axes", noop}, {"reduce_axes", axes}};
}

TEST(ShapeKernels, ReshapeAndReductions) {
  const Tensor x = seq(24, {2, 3, 4});
  const Tensor small = tensorOf({3, 1, 4, 1, 5, 9}, {2, 3});
  // Reshape resolves {0, -1} on {2, 3, 4} by copying 2 for the zero and inferring 24 / 2 = 12.
  // Reductions apply their axes one after another to the shrinking result: for {0, 1} without kept
  // dimensions, axis 0 leaves {3, 4}, then axis 1 is the dimension of size 4, which leaves {3}.
  // Its first value is 12 + 14 + 16 + 18 = 60. With no axes, everything reduces to a scalar even
  // when keep_dims is set, unless noop_with_empty_axes makes the layer an identity.
  runShapeCases({
      {"zero copies the input's size", "Reshape", {{"allowzero", false}, {"newShape", {0, -1}}}, {}, x, StatusCode::OK,
       {2, 12}, {}, DType::kF32},
      {"zero in the middle", "Reshape", {{"allowzero", false}, {"newShape", {4, 0, 2}}}, {}, x, StatusCode::OK,
       {4, 3, 2}, {}, DType::kF32},
      {"newShape from srcShape", "Reshape", {{"allowzero", false}}, {6, 4}, x, StatusCode::OK, {6, 4}, {},
       DType::kF32},
      {"sum of everything", "ReduceSum", reduceKeys({}, false, false), {}, small, StatusCode::OK, {}, {23},
       DType::kF32},
      {"sum, empty axes as identity", "ReduceSum", reduceKeys({}, false, true), {}, small, StatusCode::OK, {2, 3},
       {3, 1, 4, 1, 5, 9}, DType::kF32},
      {"min of everything", "ReduceMin", reduceKeys({}, false, false), {}, small, StatusCode::OK, {}, {1},
       DType::kF32},
      {"max of everything", "ReduceMax", reduceKeys({}, true, false), {}, small, StatusCode::OK, {}, {9}, DType::kF32},
      {"prod of everything", "ReduceProd", reduceKeys({}, false, false), {}, small, StatusCode::OK, {}, {540},
       DType::kF32},
      {"mean of int64 is float32", "ReduceMean", reduceKeys({}, false, false), {},
       tensorOf({1, 2, 3, 4}, {4}, DType::kI64), StatusCode::OK, {}, {2.5}, DType::kF32},
      {"max keeping the axis", "ReduceMax", reduceKeys({1}, true, false), {}, x, StatusCode::OK, {2, 1, 4},
       {8, 9, 10, 11, 20, 21, 22, 23}, DType::kF32},
      {"min along the last", "ReduceMin", reduceKeys({-1}, false, false), {}, small, StatusCode::OK, {2}, {1, 1},
       DType::kF32},
      {"axes refer to the reduced result", "ReduceSum", reduceKeys({0, 1}, false, false), {}, x, StatusCode::OK, {3},
       {60, 92, 124}, DType::kF32},
      {"prod along an axis", "ReduceProd", reduceKeys({0}, false, false), {}, small, StatusCode::OK, {3},
       {3, 5, 36}, DType::kF32},
      {"mean along an axis of int32", "ReduceMean", reduceKeys({1}, true, false), {},
       tensorOf({1, 2, 4, 5}, {2, 2}, DType::kI32), StatusCode::OK, {2, 1}, {1.5, 4.5}, DType::kF32},
  });
}

TEST(ShapeKernels, ReduceRefusesOtherTypes) {
  LogCapture log;
  Tensor result;
  const Tensor x = seq(4, {4});
  EXPECT_EQ(hostOp("Relu").predictReduce({x}, result), StatusCode::Model_PredictError);
  // Despite the error, result already shares the input's storage, so a caller must go by the
  // status and not by whether result is defined.
  EXPECT_EQ(result.storage(), x.storage());
  testing::expectError(log, "This layer is invalid for Reduce Operations.");
}

TEST(ShapeKernels, ResizeAndBridge) {
  const Tensor nchw = seq(4, {1, 1, 2, 2});
  const Tensor nhwc = seq(4, {1, 2, 2, 1});
  // Both modes agree with half-pixel source positions. Going from 2 to 4, outputs 0 to 3 sit at
  // -0.25, 0.25, 0.75 and 1.25; rounding down and clamping gives 0, 0, 0, 1, while linear weights
  // between 0 and 4 give 0, 1, 3, 4. The permuting bridge reads element 4c + 2h + w for output
  // position h, w, c, hence 0, 4, 1, 5 at the start.
  runShapeCases({
      {"nearest, NCHW", "Resize", {{"resize_mode", "nearest"}}, {1, 1, 4, 4}, nchw, StatusCode::OK, {1, 1, 4, 4},
       {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 2, 2, 2, 3}, DType::kF32},
      {"nearest, NHWC dimensions moved", "Resize", {{"resize_mode", "nearest"}}, {1, 4, 4, 1}, nhwc, StatusCode::OK,
       {1, 4, 4, 1}, {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 2, 2, 2, 3}, DType::kF32},
      {"linear along one row", "Resize", {{"resize_mode", "linear"}}, {1, 1, 1, 4}, tensorOf({0, 4}, {1, 1, 1, 2}),
       StatusCode::OK, {1, 1, 1, 4}, {0, 1, 3, 4}, DType::kF32},
      {"rank differs", "Resize", {{"resize_mode", "nearest"}}, {1, 4, 4}, nchw, StatusCode::Model_PredictError, {},
       {}, DType::kF32},
      {"bridge identity", "Bridge", {{"squeeze_axes", json::array()}, {"unsqueeze_axes", json::array()}, {"permute_axes", {0, 1, 2, 3}}},
       {}, nchw, StatusCode::OK, {1, 1, 2, 2}, {0, 1, 2, 3}, DType::kF32},
      {"bridge permutes", "Bridge", {{"squeeze_axes", json::array()}, {"unsqueeze_axes", json::array()}, {"permute_axes", {0, 2, 3, 1}}},
       {}, seq(8, {1, 2, 2, 2}), StatusCode::OK, {1, 2, 2, 2}, {0, 4, 1, 5, 2, 6, 3, 7}, DType::kF32},
      {"bridge wrong length", "Bridge", {{"squeeze_axes", json::array()}, {"unsqueeze_axes", json::array()}, {"permute_axes", {0, 1, 2}}},
       {}, nchw, StatusCode::Model_PredictError, {}, {}, DType::kF32},
  });
  {
    LogCapture log;
    Tensor result;
    // The kernel is called directly so that the message can be checked along with the status that
    // the table above already covers.
    EXPECT_EQ(hostOp("Resize", {{"resize_mode", "nearest"}}, {1, 4, 4}).predictResize({nchw}, result),
              StatusCode::Model_PredictError);
    testing::expectError(log,
                         "Input nDim (4) and Target nDim (3) are different. LayerName: L, LayerType: Unsupported Resize");
  }
  {
    LogCapture log;
    Tensor result;
    const OpDesc op =
        hostOp("Bridge", {{"squeeze_axes", {0}}, {"unsqueeze_axes", json::array()}, {"permute_axes", {1, 0}}});
    EXPECT_EQ(op.predictBridge({nchw}, result), StatusCode::Model_PredictError);
    // The squeeze comes before the check of the permutation: {1, 1, 2, 2} has become {1, 2, 2},
    // and two permute axes do not fit its rank of 3. The squeezed tensor stays in result although
    // the call fails.
    EXPECT_EQ(result.mShape, (std::vector<int64_t>{1, 2, 2}));
    testing::expectError(log, "BridgeLayer L has invalid permute axes.");
  }
  // The identity permutation returns the input itself, without a copy.
  Tensor result;
  hostOp("Bridge", {{"squeeze_axes", json::array()}, {"unsqueeze_axes", json::array()}, {"permute_axes", {0, 1, 2, 3}}})
      .predictBridge({nchw}, result);
  EXPECT_EQ(result.storage(), nchw.storage());
}

TEST(ShapeKernels, ReshapeZeroBeyondTheRankLogs) {
  LogCapture log;
  Tensor result;
  const OpDesc op = hostOp("Reshape", {{"allowzero", false}, {"newShape", {4, 0, 0}}});
  // The zero at index 1 copies the input's 1, but index 2 lies beyond the input's rank of 2, so
  // there is nothing to copy. That is only logged, and the status remains OK.
  EXPECT_EQ(op.predictReshape({seq(4, {4, 1})}, result), StatusCode::OK);
  const auto messages = log.messages();
  // The message is searched for among all those logged, so this check allows others beside it, but
  // its text must match in full.
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "AllowZero attribute is set to false for layer L of type Reshape, but shape cannot be inferred "
                      "from input_shape."),
            messages.end());
}

}  // namespace
}  // namespace ketrovan
