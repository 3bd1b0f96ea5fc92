// Host layers whose attributes or values do not fit the tensors they meet at
// run time: axes outside the rank and split sizes that do not cover the axis
// are refused before the tensor library sees them; a failure the tensor library
// reports inside a layer fails the layer, logged or not; and no layer makes a
// tensor of more dimensions than a description may list.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "support/log_capture.h"
#include "support/heap_limit.h"
#include "vyruntime/op_desc/host_layers.h"
#include "vyruntime/op_desc/shape_rank.h"

namespace ketrovan::hostvalues {
namespace {

using testing::LogCapture;
using namespace testing::hostlayers;  // NOLINT: the helpers of these tests

constexpr int64_t kMinInt32 = std::numeric_limits<int32_t>::min();
constexpr int64_t kMaxInt32 = std::numeric_limits<int32_t>::max();
constexpr int64_t kMaxRank = static_cast<int64_t>(kMaxShapeRank);

Tensor r4() { return seq(64, {1, 4, 4, 4}); }
Tensor a23() { return seq(6, {2, 3}); }
// A one-element tensor of rank dimensions.
Tensor onesOfRank(int64_t rank) { return seq(1, std::vector<int64_t>(static_cast<size_t>(rank), 1)); }
// rank ones as a shape input (int64, one dimension).
Tensor onesShape(int64_t rank) {
  return i64(std::vector<double>(static_cast<size_t>(rank), 1.0), {rank});
}

struct Misfit {
  std::string what;
  std::string type;
  json keys;
  std::vector<Tensor> inputs;
  std::string line;  // the one line logged
};

// Each refusal is the one line logged: the tensor library never saw the
// attribute (it would have logged a line of its own and given a fallback).
void expectRefused(const std::string& what, const std::string& type, const json& keys,
                   const std::vector<Tensor>& inputs, const std::string& line) {
  SCOPED_TRACE(what);
  LogCapture log;
  StatusCode status = StatusCode::OK;
  hostOp(type, keys).runCPU(inputs, status);
  EXPECT_EQ(status, StatusCode::Model_PredictError);
  testing::expectError(log, line);
}

TEST(HostValues, AttributesOutsideTheirTensorFailTheLayer) {
  const int64_t quarter = int64_t{1} << 62;
  const std::vector<Misfit> cases = {
      // Split: the pieces cover the axis exactly.
      {"split short of the axis", "Split", {{"split", {1, 2}}, {"axis", 3}, {"split_index", 0}}, {r4()},
       "Layer L of type Split: split [1, 2] does not add up to the size 4 of axis 3"},
      {"split past the axis, an empty last piece", "Split", {{"split", {5, 1}}, {"axis", -1}, {"split_index", 1}},
       {r4()}, "Layer L of type Split: split [5, 1] does not add up to the size 4 of axis -1"},
      {"split with a negative piece adding up", "Split", {{"split", {6, -2}}, {"axis", 3}, {"split_index", 0}},
       {r4()}, "Layer L of type Split: split [6, -2] holds a negative size"},
      {"split whose sum wraps to the axis", "Split",
       {{"split", {quarter, quarter, quarter, quarter}}, {"axis", 1}, {"split_index", 0}}, {seq(0, {2, 0})},
       "Layer L of type Split: split [4611686018427387904, 4611686018427387904, 4611686018427387904, "
       "4611686018427387904] does not add up to the size 0 of axis 1"},
      {"split axis past the rank", "Split", {{"split", {4}}, {"axis", 4}, {"split_index", 0}}, {r4()},
       "Layer L of type Split: axis 4 is outside 4 dimensions"},
      {"split axis at the 32-bit low", "Split", {{"split", {4}}, {"axis", kMinInt32}, {"split_index", 0}}, {r4()},
       "Layer L of type Split: axis -2147483648 is outside 4 dimensions"},
      // Unsqueeze: each axis counts in the tensor it inserts into.
      {"unsqueeze past the growing rank", "Unsqueeze", {{"axes", {5, 6, 7, 8}}}, {r4()},
       "Layer L of type Unsqueeze: axes 5 is outside 5 dimensions"},
      {"unsqueeze second axis past the rank grown by one", "Unsqueeze", {{"axes", {0, 6}}}, {r4()},
       "Layer L of type Unsqueeze: axes 6 is outside 6 dimensions"},
      {"unsqueeze at the 32-bit low", "Unsqueeze", {{"axes", {kMinInt32}}}, {r4()},
       "Layer L of type Unsqueeze: axes -2147483648 is outside 5 dimensions"},
      // Squeeze: each axis counts in the tensor as squeezed so far.
      {"squeeze at the 32-bit high", "Squeeze", {{"axes", {kMaxInt32}}}, {r4()},
       "Layer L of type Squeeze: axes 2147483647 is outside 4 dimensions"},
      {"squeeze past the rank after a squeeze", "Squeeze", {{"axes", {0, 3}}}, {r4()},
       "Layer L of type Squeeze: axes 3 is outside 3 dimensions"},
      {"squeeze at the 32-bit low", "Squeeze", {{"axes", {kMinInt32}}}, {r4()},
       "Layer L of type Squeeze: axes -2147483648 is outside 4 dimensions"},
      // Flip and Reverse.
      {"flip past the rank", "Flip", {{"axes", {1, 4}}}, {r4()}, "Layer L of type Flip: axes 4 is outside 4 dimensions"},
      {"flip of a tensor without dimensions", "Flip", {{"axes", {0}}}, {tensorOf({1}, {})},
       "Layer L of type Flip: axes 0 is outside 0 dimensions"},
      {"reverse before the first", "Reverse", {{"reverse_axes", {-5}}}, {r4()},
       "Layer L of type Reverse: reverse_axes -5 is outside 4 dimensions"},
      // One axis.
      {"softmax past the rank", "Softmax", {{"axis", 4}}, {r4()}, "Layer L of type Softmax: axis 4 is outside 4 dimensions"},
      {"softmax at the 32-bit low", "Softmax", {{"axis", kMinInt32}}, {r4()},
       "Layer L of type Softmax: axis -2147483648 is outside 4 dimensions"},
      {"argmax before the first", "ArgMax", {{"axis", -5}, {"keepdims", true}}, {r4()},
       "Layer L of type ArgMax: axis -5 is outside 4 dimensions"},
      {"concatenate past the rank", "Concatenate", {{"axis", 4}}, {r4(), r4()},
       "Layer L of type Concatenate: axis 4 is outside 4 dimensions"},
      {"concatenate past the rank of the second", "Concatenate", {{"axis", 1}}, {a23(), seq(2, {2})},
       "Layer L of type Concatenate: axis 1 is outside 1 dimensions"},
      {"concatenate at the 32-bit low", "Concatenate", {{"axis", kMinInt32}}, {r4(), r4()},
       "Layer L of type Concatenate: axis -2147483648 is outside 4 dimensions"},
      {"flatten at the rank", "Flatten", {{"axis", 4}}, {r4()}, "Layer L of type Flatten: axis 4 is outside 4 dimensions"},
      {"flatten at the 32-bit low", "Flatten", {{"axis", kMinInt32}}, {r4()},
       "Layer L of type Flatten: axis -2147483648 is outside 4 dimensions"},
      {"gather elements past the rank", "GatherElements", {{"axis", 2}}, {a23(), i64({0, 0, 0, 0, 0, 0}, {2, 3})},
       "Layer L of type GatherElements: axis 2 is outside 2 dimensions"},
      // Reductions count each axis in the tensor as reduced so far.
      {"reduce past the reduced rank", "ReduceSum",
       {{"keep_dims", false}, {"noop_with_empty_axes", false}, {"reduce_axes", {0, 1}}}, {a23()},
       "Layer L of type ReduceSum: reduce_axes 1 is outside 1 dimensions"},
      {"reduce at the 32-bit low", "ReduceMax",
       {{"keep_dims", true}, {"noop_with_empty_axes", false}, {"reduce_axes", {kMinInt32}}}, {a23()},
       "Layer L of type ReduceMax: reduce_axes -2147483648 is outside 2 dimensions"},
      // Bridge: its squeezes, then its insertions.
      {"bridge squeeze past the rank", "Bridge",
       {{"squeeze_axes", {4}}, {"unsqueeze_axes", json::array()}, {"permute_axes", json::array()}}, {r4()},
       "Layer L of type Bridge: squeeze_axes 4 is outside 4 dimensions"},
      {"bridge insertion past the growing rank", "Bridge",
       {{"squeeze_axes", json::array()}, {"unsqueeze_axes", {6}}, {"permute_axes", json::array()}}, {r4()},
       "Layer L of type Bridge: unsqueeze_axes 6 is outside 5 dimensions"},
  };
  for (const Misfit& c : cases) expectRefused(c.what, c.type, c.keys, c.inputs, c.line);
}

// Axes that fit, counted from either end, still run; a squeeze of a dimension
// whose size is not 1 leaves it, as the tensor library does.
TEST(HostValues, AxesThatFitRun) {
  struct Fits {
    std::string type;
    json keys;
    std::vector<Tensor> inputs;
    std::vector<int64_t> shape;
  };
  const std::vector<Fits> cases = {
      {"Unsqueeze", {{"axes", {4, -6}}}, {r4()}, {1, 1, 4, 4, 4, 1}},
      {"Squeeze", {{"axes", {-4, 1}}}, {r4()}, {4, 4, 4}},
      {"Split", {{"split", {1, 3}}, {"axis", -1}, {"split_index", 1}}, {r4()}, {1, 4, 4, 3}},
      {"Split", {{"split", {0, 4}}, {"axis", 1}, {"split_index", 0}}, {r4()}, {1, 0, 4, 4}},
      {"Flatten", {{"axis", -1}}, {r4()}, {16, 4}},
      {"Flatten", {{"axis", -2}}, {r4()}, {4, 16}},
      {"Flatten", {{"axis", -4}}, {r4()}, {1, 64}},
      {"Flatten", {{"axis", 0}}, {tensorOf({1}, {})}, {1, 1}},
      {"Softmax", {{"axis", -1}}, {tensorOf({1}, {})}, {}},
      {"ArgMax", {{"axis", 0}, {"keepdims", false}}, {tensorOf({1}, {})}, {}},
      {"Concatenate", {{"axis", -4}}, {r4(), r4()}, {2, 4, 4, 4}},
      {"Reverse", {{"reverse_axes", {-4, 3}}}, {r4()}, {1, 4, 4, 4}},
      {"ReduceSum", {{"keep_dims", false}, {"noop_with_empty_axes", false}, {"reduce_axes", {0, 0}}}, {a23()}, {}},
      {"Bridge", {{"squeeze_axes", {0}}, {"unsqueeze_axes", {3}}, {"permute_axes", json::array()}}, {r4()},
       {4, 4, 4, 1}},
  };
  for (const Fits& c : cases) {
    const std::string what = c.type + " " + c.keys.dump();
    StatusCode status = StatusCode::InternalError;
    const Tensor result = hostOp(c.type, c.keys).runCPU(c.inputs, status);
    ASSERT_EQ(status, StatusCode::OK) << what;
    EXPECT_EQ(result.mShape, c.shape) << what;
  }
}

// The tensor library answers a failed operation with a fallback result: zeros,
// a partly filled tensor. The layer fails all the same, with the library's line
// and one naming the layer; with logging off, with the status alone.
TEST(HostValues, AFailureOfTheTensorLibraryFailsTheLayer) {
  struct Failing {
    std::string what;
    std::string type;
    std::vector<Tensor> inputs;
    std::string libraryLine;
  };
  const std::vector<Failing> cases = {
      {"integer matrix product, zeros", "MatMul", {i64({1, 2}, {1, 2}), i64({3, 4}, {2, 1})},
       "Matmul of integral types are not implemented yet."},
      {"concatenation of another rank, a row left unfilled", "Concatenate", {a23(), seq(2, {2})},
       "copy_: src tensor must be broadcastable to this tensor but it is not."},
  };
  for (const Failing& c : cases) {
    SCOPED_TRACE(c.what);
    const OpDesc op = hostOp(c.type, {{"axis", 0}});
    {
      LogCapture log;
      StatusCode status = StatusCode::OK;
      const Tensor result = op.runCPU(c.inputs, status);
      EXPECT_EQ(status, StatusCode::Model_PredictError);
      EXPECT_TRUE(result.defined());  // the fallback, which must not pass for the result
      testing::expectErrors(log, {c.libraryLine, "Layer L of type " + c.type + ": an operation of the tensor library failed"});
    }
    const auto level = spdlog::default_logger_raw()->level();
    spdlog::set_level(spdlog::level::off);
    StatusCode status = StatusCode::OK;
    op.runCPU(c.inputs, status);
    spdlog::set_level(level);
    EXPECT_EQ(status, StatusCode::Model_PredictError);
  }
}

// An Expand layer's view needs one element of memory whatever its shape, so
// its element count can pass int64 (2^62 x 4, (2^32 + 512) x (2^32 - 512) =
// 2^64 - 2^18). A layer whose kernel counts or merges its sizes fails, naming
// itself, instead of handing back what a wrapped count gives (a sum of 0).
TEST(HostValues, ViewsOfMoreElementsThanInt64FailTheLayersCountingThem) {
  const double k32 = 4294967296.0;
  const double k40 = 1099511627776.0;
  const double k62 = 4611686018427387904.0;
  const std::string twos = "[4611686018427387904, 4]";
  const std::string square = "[1099511627776, 1099511627776]";
  const json allAxes = {{"keep_dims", false}, {"noop_with_empty_axes", false}, {"reduce_axes", json::array()}};
  const json axis0 = {{"keep_dims", true}, {"noop_with_empty_axes", false}, {"reduce_axes", {0}}};
  const auto failed = [](const std::string& type) {
    return "Layer L of type " + type + ": an operation of the tensor library failed";
  };
  struct Counting {
    std::string what;
    std::vector<double> shape;  // of the Expand layer's view
    std::string type;
    json keys;
    std::vector<std::string> lines;
  };
  const std::vector<Counting> cases = {
      {"sum of 2^62 x 4", {k62, 4}, "ReduceSum", allAxes,
       {"sum: a tensor of shape " + twos + " holds too many elements.", failed("ReduceSum")}},
      {"sum of (2^32 + 512) x (2^32 - 512)", {k32 + 512, k32 - 512}, "ReduceSum", allAxes,
       {"sum: a tensor of shape [4294967808, 4294966784] holds too many elements.", failed("ReduceSum")}},
      {"sum along axis 0", {k62, 4}, "ReduceSum", axis0,
       {"sum: a tensor of shape " + twos + " holds too many elements.", failed("ReduceSum")}},
      {"max", {k62, 4}, "ReduceMax", allAxes,
       {"max: a tensor of shape " + twos + " holds too many elements.", failed("ReduceMax")}},
      {"mean", {k62, 4}, "ReduceMean", allAxes,
       {"mean: a tensor of shape " + twos + " holds too many elements.", failed("ReduceMean")}},
      {"reshape to [-1]", {k40, k40}, "Reshape", {{"allowzero", false}, {"newShape", {-1}}},
       {"reshape: a tensor of shape " + square + " holds too many elements.", failed("Reshape")}},
  };
  for (const Counting& c : cases) {
    SCOPED_TRACE(c.what);
    StatusCode status = StatusCode::InternalError;
    const Tensor view = hostOp("Expand").runCPU(
        {tensorOf({2}, {1, 1}), i64(c.shape, {static_cast<int64_t>(c.shape.size())})}, status);
    ASSERT_EQ(status, StatusCode::OK);
    LogCapture log;
    const OpDesc layer = hostOp(c.type, c.keys);
    layer.runCPU({view}, status);
    EXPECT_EQ(status, StatusCode::Model_PredictError);
    testing::expectErrors(log, c.lines);
  }

  // ScatterND's updates of [1, 2^40, 2^40]: picking the updates of a position
  // would give its leading dimension a stride of 2^80.
  StatusCode status = StatusCode::InternalError;
  const Tensor updates = hostOp("Expand").runCPU({tensorOf({5}, {1, 1, 1}), i64({1, k40, k40}, {3})}, status);
  ASSERT_EQ(status, StatusCode::OK);
  LogCapture log;
  hostOp("ScatterND", {{"reduction", "none"}}).runCPU({tensorOf({1}, {1, 1, 1}), updates, i64({0}, {1, 1})}, status);
  EXPECT_EQ(status, StatusCode::Model_PredictError);
  testing::expectErrors(log, {"index: a tensor of shape " + square + " holds too many elements.",
                              "The length of tensors should be one"});
}

// NonZero's positions, rank x count x 8 bytes, in one allocation: where none
// holds them the layer fails with the tensor library's line and its own, never
// by a throw. An Expand of one value to 2^40 is counted without walking its
// repeats and refused at once. Under a heap capped a few megabytes above its
// use, where a list of positions grown one by one would throw after a few
// megabytes, as on a host whose memory has run out. An Expand whose positions
// fit gives them row-major, one row per dimension.
TEST(HostValues, NonZeroFailsTheLayerWhenItsPositionsCannotBeAllocated) {
  const auto expanded = [](const Tensor& value, const std::vector<double>& shape) {
    StatusCode status = StatusCode::InternalError;
    const Tensor view = hostOp("Expand").runCPU({value, i64(shape, {static_cast<int64_t>(shape.size())})}, status);
    EXPECT_EQ(status, StatusCode::OK);
    return view;
  };
  const OpDesc nonZero = hostOp("NonZero");
  StatusCode status = StatusCode::InternalError;
  Tensor result = nonZero.runCPU({expanded(tensorOf({0, 1}, {2, 1}), {2, 3})}, status);
  ASSERT_EQ(status, StatusCode::OK);
  EXPECT_EQ(result.mShape, (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(valuesOf(result), (std::vector<double>{1, 1, 1, 0, 1, 2}));

  struct Unheld {
    std::string what;
    Tensor input;
    std::string line;  // the tensor library's
  };
  const std::vector<Unheld> cases = {
      {"one value expanded to 2^40", expanded(tensorOf({1}, {1}), {1099511627776.0}),
       "Failed to allocate memory of bytesize: 8796093022208"},
      {"one value expanded to 2^31 + 256", expanded(tensorOf({1}, {1}), {2147483904.0}),
       "Failed to allocate memory of bytesize: 17179871232"},
      {"2^22 dense ones", tavrel::full({int64_t{1} << 22}, 1.0f), "Failed to allocate memory of bytesize: 33554432"},
  };
  testing::HeapLimit limit;
  if (!limit.refuses(size_t{32} << 20)) GTEST_SKIP() << "this host does not cap the data segment";
  for (const Unheld& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    status = StatusCode::OK;
    nonZero.runCPU({c.input}, status);
    EXPECT_EQ(status, StatusCode::Model_PredictError);
    // The allocation's line first and the layer's last (the layer's transpose
    // of no result logs one between).
    const std::vector<std::string> lines = log.messages();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front(), c.line);
    EXPECT_EQ(lines.back(), "Layer L of type NonZero: an operation of the tensor library failed");
    EXPECT_TRUE(log.allAtLevel('E'));
  }
}

// A layer whose result rank comes from values, or grows with its attributes,
// is refused before it builds a result of more dimensions than a description
// may list; any other layer whose result has more is refused after it.
TEST(HostValues, NoResultHasMoreDimensionsThanAListMayHold) {
  const std::string tooMany = ": a result of 33 dimensions has more than the 32 a tensor may have";
  const json deepIndices = {{"axis", 0}, {"constant", {0}}, {"constant_shape", std::vector<int64_t>(14, 1)}};
  const std::vector<Misfit> cases = {
      {"constant of 33 ones", "ConstantOfShape", {{"value", 1.0}}, {onesShape(33)},
       "Layer L of type ConstantOfShape" + tooMany},
      {"constant of 100000 ones", "ConstantOfShape", {{"value", 1.0}}, {onesShape(100000)},
       "Layer L of type ConstantOfShape: a result of 100000 dimensions has more than the 32 a tensor may have"},
      {"expansion to 33 dimensions", "Expand", json::object(), {onesOfRank(32), onesShape(33)},
       "Layer L of type Expand" + tooMany},
      {"insertions past 32", "Unsqueeze", {{"axes", std::vector<int64_t>(29, 0)}}, {r4()},
       "Layer L of type Unsqueeze" + tooMany},
      {"bridge insertions past 32", "Bridge",
       {{"squeeze_axes", {0}}, {"unsqueeze_axes", std::vector<int64_t>(30, 0)}, {"permute_axes", json::array()}},
       {r4()}, "Layer L of type Bridge" + tooMany},
      {"constant gather of 20 by 14 dimensions", "GatherConstant", deepIndices, {onesOfRank(20)},
       "Layer L of type GatherConstant" + tooMany},
      {"any layer given a tensor of 33", "Relu", json::object(), {onesOfRank(33)}, "Layer L of type Relu" + tooMany},
  };
  for (const Misfit& c : cases) expectRefused(c.what, c.type, c.keys, c.inputs, c.line);

  // 32 dimensions are made.
  StatusCode status = StatusCode::InternalError;
  Tensor result = hostOp("ConstantOfShape", {{"value", 2.0}}).runCPU({onesShape(kMaxRank)}, status);
  ASSERT_EQ(status, StatusCode::OK);
  EXPECT_EQ(result.dim(), kMaxRank);
  EXPECT_EQ(valuesOf(result), std::vector<double>{2.0});

  // A chain of insertions stops at the first layer past 32.
  const OpDesc insert = hostOp("Unsqueeze", {{"axes", std::vector<int64_t>(7, 0)}});
  result = r4();
  for (int layer = 0; layer < 4; ++layer) {
    result = insert.runCPU({result}, status);
    ASSERT_EQ(status, StatusCode::OK) << layer;
  }
  EXPECT_EQ(result.dim(), kMaxRank);
  LogCapture log;
  insert.runCPU({result}, status);
  EXPECT_EQ(status, StatusCode::Model_PredictError);
  testing::expectError(log, "Layer L of type Unsqueeze: a result of 39 dimensions has more than the 32 a tensor may have");
}

}  // namespace
}  // namespace ketrovan::hostvalues
