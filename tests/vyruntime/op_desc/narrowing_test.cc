// Values of a model (a constant, an input's elements, a recorded shape, an
// attribute) at the edges of the integer types the host kernels use them in:
// just inside, each works as any other value; just past, the layer is
// refused with a line naming it, or (a count past the dimension) taken as the
// dimension; never wrapped. Large dimensions come from views, which hold no
// memory of their own.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "vyruntime/op_desc/host_layers.h"

namespace ketrovan {
namespace {

using testing::LogCapture;
using namespace testing::hostlayers;  // NOLINT: the helpers of these tests

constexpr int64_t k31 = int64_t{1} << 31;
constexpr int64_t k32 = int64_t{1} << 32;
constexpr int64_t k40 = int64_t{1} << 40;
constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
constexpr int64_t k62 = int64_t{1} << 62;
constexpr int32_t kMin32 = std::numeric_limits<int32_t>::min();
const double kNaN = std::nan("");

// One element of an int64 tensor, exactly (no double on the way).
Tensor int64Scalar(int64_t value) { return tavrel::from_vector({value}); }
// A float32 tensor of one value seen with a large shape.
Tensor viewOf(const std::vector<int64_t>& shape) {
  return tensorOf({1}, std::vector<int64_t>(shape.size(), 1)).expand(shape);
}

struct Edge {
  std::string what;
  std::string type;
  json keys;
  std::vector<int64_t> srcShape;
  std::vector<Tensor> inputs;
  StatusCode status;
  std::vector<int64_t> shape;  // of the result, when it runs
  std::string line;            // a logged message holding this, when refused
};

void runEdges(const std::vector<Edge>& cases) {
  for (const Edge& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    StatusCode status = StatusCode::OK;
    const Tensor result = hostOp(c.type, c.keys, c.srcShape).runCPU(c.inputs, status);
    EXPECT_EQ(status, c.status);
    if (c.status == StatusCode::OK) {
      EXPECT_EQ(result.mShape, c.shape);
    } else {
      EXPECT_TRUE(log.contains(c.line)) << c.line;
    }
  }
}

// The elements of an integer result (or of whole floats), exactly.
std::vector<int64_t> int64sOf(const Tensor& tensor) {
  const Tensor dense = tensor.to(DType::kI64).contiguous();
  if (dense.numel() == 0 || dense.data() == nullptr) return {};
  const auto* first = static_cast<const int64_t*>(dense.data());
  return {first, first + dense.numel()};
}

// A layer that runs, and all of its result.
struct Computed {
  std::string what;
  std::string type;
  json keys;
  std::vector<int64_t> srcShape;
  std::vector<Tensor> inputs;
  std::vector<int64_t> shape;
  std::vector<int64_t> values;  // row-major
};

void runComputed(const std::vector<Computed>& cases) {
  for (const Computed& c : cases) {
    SCOPED_TRACE(c.what);
    StatusCode status = StatusCode::InternalError;
    const Tensor result = hostOp(c.type, c.keys, c.srcShape).runCPU(c.inputs, status);
    EXPECT_EQ(status, StatusCode::OK);
    EXPECT_EQ(result.mShape, c.shape);
    EXPECT_EQ(int64sOf(result), c.values);
  }
}

json topk(int axis) { return {{"axis", axis}, {"largest", true}, {"sorted", true}}; }
json topkOf(double k) { return {{"axis", 1}, {"largest", true}, {"sorted", true}, {"constant", {k}}}; }

TEST(Narrowing, TopKCountTakesTheDimensionPastIt) {
  const Tensor data = seq(6, {2, 3});
  const auto ok = StatusCode::OK;
  const auto refused = StatusCode::Model_PredictError;
  runEdges({
      {"k 2 of 3", "TopKValues", topkOf(2), {}, {data}, ok, {2, 2}, ""},
      {"k 2^31 - 1 as int64", "TopKValues", topk(1), {}, {data, int64Scalar(k31 - 1)}, ok, {2, 3}, ""},
      {"k 2^31 from a constant", "TopKValues", topkOf(2147483648.0), {}, {data}, ok, {2, 3}, ""},
      {"k 2^32 from a constant", "TopKIndices", topkOf(4294967296.0), {}, {data}, ok, {2, 3}, ""},
      {"k 2^32 + 2 as int64", "TopKValues", topk(1), {}, {data, int64Scalar(k32 + 2)}, ok, {2, 3}, ""},
      {"k 2^63 - 1 as int64", "TopKValues", topk(-1), {}, {data, int64Scalar(kMax64)}, ok, {2, 3}, ""},
      // Only the first element is read, not a copy of all 2^40.
      {"k 2 held 2^40 times", "TopKValues", topk(1), {}, {data, i64({2}, {1}, DType::kI32).expand({k40})}, ok, {2, 2},
       ""},
      {"k -2^63 as int64", "TopKValues", topk(1), {}, {data, int64Scalar(kMin64)}, refused, {},
       "Layer L of type TopKValues: k -9223372036854775808 is negative"},
      {"k -2^31 - 1 as int64", "TopKValues", topk(1), {}, {data, int64Scalar(-k31 - 1)}, refused, {},
       "Layer L of type TopKValues: k -2147483649 is negative"},
      {"k NaN", "TopKValues", topk(1), {}, {data, tensorOf({kNaN}, {1})}, refused, {},
       "Layer L of type TopKValues: k: element 0 holds nan, which does not fit a 64-bit integer"},
      {"k infinity", "TopKValues", topk(1), {}, {data, tensorOf({INFINITY}, {1})}, refused, {},
       "Layer L of type TopKValues: k: element 0 holds inf, which does not fit a 64-bit integer"},
      {"k 2^63 as a float", "TopKValues", topkOf(9223372036854775808.0), {}, {data}, refused, {},
       "Layer L of type TopKValues: k: element 0 holds 9.223372036854776e+18, which does not fit a 64-bit integer"},
  });
}

TEST(Narrowing, ShapesReadFromTensors) {
  const auto ok = StatusCode::OK;
  const auto refused = StatusCode::Model_PredictError;
  const Tensor one = tensorOf({7}, {1});
  runEdges({
      {"expand to 2^32", "Expand", {{"constant", {4294967296.0}}}, {}, {one}, ok, {k32}, ""},
      {"expand to 2^63 - 1", "Expand", {}, {}, {one, int64Scalar(kMax64)}, ok, {kMax64}, ""},
      {"expand to NaN", "Expand", {}, {}, {one, tensorOf({kNaN}, {1})}, refused, {},
       "Layer L of type Expand: the shape input: element 0 holds nan, which does not fit a 64-bit integer"},
      {"expand to 2^63 as a float", "Expand", {}, {}, {one, tensorOf({9223372036854775808.0}, {1}, DType::kF64)},
       refused, {}, "which does not fit a 64-bit integer"},
      {"expand to -2^63", "Expand", {}, {}, {one, int64Scalar(kMin64)}, refused, {},
       "Layer L of type Expand: the shape input holds a negative extent"},
      {"constant of shape [2, 3]", "ConstantOfShape", {{"value", 1}}, {}, {i64({2, 3}, {2})}, ok, {2, 3}, ""},
      {"constant of shape minus infinity", "ConstantOfShape", {{"value", 1}}, {}, {tensorOf({2, -INFINITY}, {2})},
       refused, {}, "Layer L of type ConstantOfShape: the shape input: element 1 holds -inf"},
      // Too large to allocate, not wrapped to a negative extent.
      {"constant of shape 2^63 - 1", "ConstantOfShape", {{"value", 1}}, {}, {int64Scalar(kMax64)}, refused, {},
       "Layer L of type ConstantOfShape: an operation of the tensor library failed"},
  });
}

TEST(Narrowing, RecordedShapesAndAxes) {
  const auto ok = StatusCode::OK;
  const auto refused = StatusCode::Model_PredictError;
  const Tensor x = seq(6, {1, 3, 2, 1});
  runEdges({
      {"header view", "HeaderView", {}, {1, 2, 3, 1}, {x}, ok, {1, 2, 3, 1}, ""},
      {"header view 2^32 + 1", "HeaderView", {}, {k32 + 1, 2, 3, 1}, {x}, refused, {},
       "Layer L of type HeaderView: srcShape [4294967297, 2, 3, 1] does not reshape the input [1, 3, 2, 1]"},
      {"header view 2^32 + 2 and 2^33 + 3", "HeaderView", {}, {1, k32 + 2, 2 * k32 + 3, 1}, {x}, refused, {},
       "Layer L of type HeaderView: srcShape [1, 4294967298, 8589934595, 1] does not reshape the input"},
      {"header view 2^63 - 1", "HeaderView", {}, {1, 2, 3, kMax64}, {x}, refused, {},
       "Layer L of type HeaderView: srcShape [1, 2, 3, 9223372036854775807] does not reshape the input"},
      {"header view -2^63", "HeaderView", {}, {kMin64, 2, 3, 1}, {x}, refused, {},
       "Layer L of type HeaderView: srcShape [-9223372036854775808, 2, 3, 1] does not reshape the input"},
      {"flatten -1", "Flatten", {{"axis", -1}}, {}, {seq(24, {2, 3, 4})}, ok, {6, 4}, ""},
      {"flatten -2^31", "Flatten", {{"axis", kMin32}}, {}, {seq(24, {2, 3, 4})}, refused, {},
       "Layer L of type Flatten: axis -2147483648 is outside 3 dimensions"},
      // From 2^32 - 2 to the end: one value, not the 5 values of wrapped bounds.
      {"slice of a dimension past 2^32", "Slice",
       {{"axes", {0}}, {"starts", {-6}}, {"ends", {2147483647}}, {"steps", {1 << 29}}}, {}, {viewOf({k32 + 4})}, ok,
       {1}, ""},
      {"slice near the end of a dimension past 2^32", "Slice",
       {{"axes", {0}}, {"starts", {-6}}, {"ends", {-1}}, {"steps", {2}}}, {}, {viewOf({k32 + 4})}, ok, {3}, ""},
  });
}

TEST(Narrowing, IndicesAndCounts) {
  const auto ok = StatusCode::OK;
  const auto refused = StatusCode::Model_PredictError;
  const Tensor data = seq(15, {5, 3});
  runEdges({
      {"gather index -5", "Gather", {{"axis", 0}}, {1, 3}, {data, i64({-5}, {1})}, ok, {1, 3}, ""},
      {"gather index NaN", "Gather", {{"axis", 0}}, {1, 3}, {data, tensorOf({0, kNaN}, {2})}, refused, {},
       "Layer L of type Gather: indices: element 1 holds nan, which does not fit a 64-bit integer"},
      {"gather index 2^63 - 1", "Gather", {{"axis", 0}}, {1, 3}, {data, int64Scalar(kMax64)}, refused, {},
       "Layer L of type Gather: index 9223372036854775807 is outside [-5, 5)"},
      {"gather index -2^63", "Gather", {{"axis", 0}}, {1, 3}, {data, int64Scalar(kMin64)}, refused, {},
       "Layer L of type Gather: index -9223372036854775808 is outside [-5, 5)"},
      {"gather of a dimension 2^31 - 1", "Gather", {{"axis", 0}}, {1, 3},
       {tensorOf({1, 2, 3}, {1, 3}).expand({k31 - 1, 3}), i64({-1}, {1})}, ok, {1, 3}, ""},
      {"gather of a dimension 2^32 + 2", "Gather", {{"axis", 0}}, {1, 3},
       {tensorOf({1, 2, 3}, {1, 3}).expand({k32 + 2, 3}), i64({3}, {1})}, refused, {},
       "Layer L of type Gather: dimension 0 of size 4294967298 does not fit a 32-bit integer"},
      {"gathernd index NaN", "GatherND", {{"batch_dims", 0}}, {}, {data, tensorOf({kNaN, 0}, {1, 2})}, refused, {},
       "The value of indices is out of bounds of data."},
      {"gathernd index 2^63 - 1", "GatherND", {{"batch_dims", 0}}, {},
       {data, tavrel::from_vector({0, kMax64}).reshape({1, 2})}, refused, {},
       "The value of indices is out of bounds of data."},
      // No coordinates: 2^40 tuples, each the whole of data, without a walk over them.
      {"gathernd of 2^40 empty tuples", "GatherND", {{"batch_dims", 0}}, {},
       {data, i64({}, {1, 0}).expand({k40, 0})}, ok, {k40, 5, 3}, ""},
      {"gathernd result past int64", "GatherND", {{"batch_dims", 0}}, {},
       {viewOf({k40, k40}), i64({}, {1, 1, 0}).expand({k40, k40, 0})}, refused, {},
       "give a result of more elements than a 64-bit count holds"},
      {"scatternd index NaN", "ScatterND", {{"reduction", "none"}}, {}, {data, tensorOf({9}, {1}), tensorOf({kNaN, 0}, {1, 2})}, refused,
       {}, "Layer L of type ScatterND: an index row lies outside data [5, 3]"},
      {"nms of 2^40 classes", "NonMaxSuppression", {}, {},
       {tensorOf({0, 0, 1, 1}, {1, 1, 4}), viewOf({1, k40, 1})}, refused, {},
       "Layer L of type NonMaxSuppression: scores [1, 1099511627776, 1] have a dimension past the 32-bit indices"},
      {"spline values past int64", "MeloTTSPiecewiseRationalQuadraticTransform",
       {{"filter_channels", 4}, {"num_bins", 2}, {"tail_bound", 1.0}}, {},
       {viewOf({k40, 1, k40, k40}), viewOf({k40, 1, 5, k40})}, refused, {},
       "Layer L of type MeloTTSPiecewiseRationalQuadraticTransform: values [1099511627776, 1, 1099511627776"},
  });
}

// A negative index is wrapped as it was read and checked, in int64: never in
// the indices' own type (300 as int8 is 44) nor through float32 (16,777,217
// is 16,777,216 there), and a float is truncated toward zero before it is
// wrapped (-0.5 selects row 0, as its check read it).
TEST(Narrowing, GatherWrapsIndicesAsRead) {
  const int64_t big = 16777218;
  const Tensor table = tavrel::arange(0, big, 1);  // 128 MiB of rows that differ
  const auto rows = [](int64_t n) { return seq(n, {n}); };
  const json axis0 = {{"axis", 0}};
  runComputed({
      {"int8 -1 of 300 rows", "Gather", axis0, {2}, {rows(300), i64({-1, 5}, {2}, DType::kI8)}, {2}, {299, 5}},
      {"int8 -1 and -128 of 200 rows", "Gather", axis0, {2}, {rows(200), i64({-1, -128}, {2}, DType::kI8)}, {2},
       {199, 72}},
      {"int16 -1 and -32768 of 40000 rows", "Gather", axis0, {2}, {rows(40000), i64({-1, -32768}, {2}, DType::kI16)},
       {2}, {39999, 7232}},
      {"float -0.5 and 0.5", "Gather", axis0, {2}, {rows(5), tensorOf({-0.5, 0.5}, {2})}, {2}, {0, 0}},
      {"float -1.5", "Gather", axis0, {1}, {rows(5), tensorOf({-1.5}, {1})}, {1}, {4}},
      {"float -1 and -2 of 16,777,218 rows", "Gather", axis0, {2}, {table, tensorOf({-1, -2}, {2})}, {2},
       {big - 1, big - 2}},
      {"constant float -1 of 16,777,218 rows", "GatherConstant", {{"axis", 0}, {"constant", {-1.0}}}, {1}, {table},
       {1}, {big - 1}},
      {"int8 -1 of a constant of 300 rows", "GatherConstant",
       {{"axis", 0}, {"constant", valuesOf(rows(300))}, {"is_const_first", true}}, {1},
       {i64({-1}, {1}, DType::kI8)}, {1}, {299}},
  });
}

// Each bound is read exactly in its own type: an int64 whole, a float64 as
// itself, a float truncated toward zero. Only a value no int64 holds, or a
// range the tensor library cannot hold, is refused.
TEST(Narrowing, RangeReadsBoundsInTheirOwnType) {
  StatusCode status = StatusCode::InternalError;
  const Tensor limit = hostOp("Shape", {{"start", 0}, {"end", 1}}).runCPU({viewOf({16777217})}, status);
  ASSERT_EQ(status, StatusCode::OK);
  ASSERT_EQ(limit.dtype(), DType::kI64);
  const Tensor all = hostOp("Range").runCPU({int64Scalar(0), limit, int64Scalar(1)}, status);
  EXPECT_EQ(status, StatusCode::OK);
  ASSERT_EQ(all.mShape, (std::vector<int64_t>{16777217}));
  EXPECT_EQ(int64sOf(all.slice(0, 16777215)), (std::vector<int64_t>{16777215, 16777216}));

  const auto f64 = [](double v) { return tensorOf({v}, {1}, DType::kF64); };
  runComputed({
      {"int64 below 2^63", "Range", {}, {}, {int64Scalar(kMax64 - 3), int64Scalar(kMax64), int64Scalar(1)}, {3},
       {kMax64 - 3, kMax64 - 2, kMax64 - 1}},
      {"int64 downwards past 2^32", "Range", {}, {}, {int64Scalar(k32 + 1), int64Scalar(k32 - 2), int64Scalar(-1)},
       {3}, {k32 + 1, k32, k32 - 1}},
      {"float64 16,777,217, which float32 rounds", "Range", {}, {}, {f64(16777216), f64(16777217), f64(1)}, {1},
       {16777216}},
      {"float64 past 32 bits", "Range", {}, {}, {f64(2147483648.5), f64(2147483651.0), f64(1)}, {3},
       {k31, k31 + 1, k31 + 2}},
      {"float -0.9 truncates to 0", "Range", {}, {}, {tensorOf({-0.9}, {1}), tensorOf({2.5}, {1}), f64(1)}, {2},
       {0, 1}},
      {"-2^62 to 2^62 in steps of 2^61", "Range", {}, {},
       {int64Scalar(-k62), int64Scalar(k62), int64Scalar(k62 / 2)}, {4}, {-k62, -k62 / 2, 0, k62 / 2}},
      {"-2^63 to 0 in steps of 2^62", "Range", {}, {}, {int64Scalar(kMin64), int64Scalar(0), int64Scalar(k62)}, {2},
       {kMin64, -k62}},
  });

  const auto ok = StatusCode::OK;
  const auto refused = StatusCode::Model_PredictError;
  const auto range = [](double start, double limit, double delta) {
    return std::vector<Tensor>{tensorOf({start}, {1}), tensorOf({limit}, {1}), tensorOf({delta}, {1})};
  };
  const std::string failed = "Layer L of type Range: an operation of the tensor library failed";
  runEdges({
      {"from -2^31", "Range", {}, {}, range(-2147483648.0, -2147483392.0, 128), ok, {2}, ""},
      {"delta held 2^40 times", "Range", {}, {},
       {tensorOf({0}, {1}), tensorOf({3}, {1}), tensorOf({1}, {1}, DType::kF64).expand({k40})}, ok, {3}, ""},
      {"limit 2^31", "Range", {}, {}, range(0, 2147483648.0, 16777216), ok, {128}, ""},
      {"start -2^31 - 256", "Range", {}, {}, range(-2147483904.0, -2147483648.0, 128), ok, {2}, ""},
      {"delta 2^32", "Range", {}, {}, range(0, 1, 4294967296.0), ok, {1}, ""},
      {"start NaN", "Range", {}, {}, range(kNaN, 1, 1), refused, {},
       "Layer L of type Range: start: element 0 holds nan, which does not fit a 64-bit integer"},
      {"limit infinity", "Range", {}, {}, range(0, INFINITY, 1), refused, {},
       "Layer L of type Range: limit: element 0 holds inf, which does not fit a 64-bit integer"},
      {"delta 2^63 as a float", "Range", {}, {}, range(0, 1, 9223372036854775808.0), refused, {},
       "Layer L of type Range: delta: element 0 holds 9.223372036854776e+18"},
      {"delta 0.5", "Range", {}, {}, range(0, 1, 0.5), refused, {}, "Layer L of type Range: the step truncates to 0"},
      {"from -2^63 to 2^63 - 1", "Range", {}, {}, {int64Scalar(kMin64), int64Scalar(kMax64), int64Scalar(1)},
       refused, {}, failed},
      {"2^63 - 1 values", "Range", {}, {}, {int64Scalar(0), int64Scalar(kMax64), int64Scalar(1)}, refused, {},
       failed},
  });
}

// An end below -n, -2^31, or 2^31 - 1 upwards reaches the far end in the
// step's direction, whatever the dimension's length: up to its end for a
// positive step, down through index 0 for a negative one. Downwards 2^31 - 1
// is an end like any other: above n it selects nothing, on a longer axis it
// stops there. A negative step starts at the last index at most. Other ends
// count as they always did.
TEST(Narrowing, SliceEndsReachTheFarEndInTheStepsDirection) {
  constexpr int32_t kMax32 = std::numeric_limits<int32_t>::max();
  const auto slice = [](int32_t start, int32_t end, int32_t step) {
    return json{{"axes", {0}}, {"starts", {start}}, {"ends", {end}}, {"steps", {step}}};
  };
  // 2^32 + 512 rows of 2.0, held in one element.
  const Tensor twos = tensorOf({2}, {1, 1}).expand({k32 + 512, 3});
  struct Large {
    std::string what;
    json keys;
    std::vector<int64_t> shape;
    double sum;
  };
  const std::vector<Large> large = {
      {"the last 4 rows to 2^31 - 1", slice(-4, kMax32, 1), {4, 3}, 24},
      {"the last 4 rows to -2^31", slice(-4, kMin32, 1), {4, 3}, 24},
      {"from the last row down to -2^31 in steps of 2^30", slice(-1, kMin32, -(1 << 30)), {5, 3}, 30},
      // Rows 2^32 + 511, 3 x 2^30 + 511 and 2^31 + 511 lie above 2^31 - 1.
      {"from the last row down to 2^31 - 1 in steps of 2^30", slice(-1, kMax32, -(1 << 30)), {3, 3}, 18},
      {"from 2^31 - 8 to 2^31 - 2, as given", slice(kMax32 - 7, kMax32 - 1, 1), {6, 3}, 36},
      {"to -1, as given", slice(-4, -1, 1), {3, 3}, 18},
  };
  for (const Large& c : large) {
    SCOPED_TRACE(c.what);
    StatusCode status = StatusCode::InternalError;
    const Tensor result = hostOp("Slice", c.keys).runCPU({twos}, status);
    EXPECT_EQ(status, StatusCode::OK);
    EXPECT_EQ(result.mShape, c.shape);
    if (result.defined()) {
      EXPECT_EQ(result.sum().item<double>(), c.sum);
    }
  }

  const Tensor five = seq(5, {5});
  runComputed({
      {"reversal", "Slice", slice(-1, kMin32, -1), {}, {five}, {5}, {4, 3, 2, 1, 0}},
      {"reversal of axis 1", "Slice", {{"axes", {1}}, {"starts", {-1}}, {"ends", {kMin32}}, {"steps", {-1}}}, {},
       {seq(6, {2, 3})}, {2, 3}, {2, 1, 0, 5, 4, 3}},
      {"down to 2^31 - 1", "Slice", slice(-1, kMax32, -1), {}, {seq(7, {7})}, {0}, {}},
      {"down to 2^31 - 1 in steps of 2", "Slice", slice(-1, kMax32, -2), {}, {five}, {0}, {}},
      {"down to -6, before the start", "Slice", slice(3, -6, -1), {}, {five}, {4}, {3, 2, 1, 0}},
      // Nothing lies past the end downwards from 3: empty, as the end 5 gives.
      {"down to 7, past the end", "Slice", slice(3, 7, -1), {}, {five}, {0}, {}},
      {"from -1 down to 10", "Slice", slice(-1, 10, -1), {}, {five}, {0}, {}},
      // A start at 2^31 - 1 (or anywhere past the end) starts downwards from the last index.
      {"reversal from 2^31 - 1", "Slice", slice(kMax32, kMin32, -1), {}, {five}, {5}, {4, 3, 2, 1, 0}},
      {"from 5 down to 1", "Slice", slice(5, 1, -1), {}, {five}, {3}, {4, 3, 2}},
      {"from 2^31 - 1 down to 7", "Slice", slice(kMax32, 7, -1), {}, {five}, {0}, {}},
      {"reversal of an empty axis", "Slice", slice(-1, kMin32, -1), {}, {seq(0, {0})}, {0}, {}},
      {"reversal from 2^31 - 1 of an empty axis", "Slice", slice(kMax32, kMin32, -1), {}, {seq(0, {0})}, {0}, {}},
      {"down to -5, as given", "Slice", slice(-1, -5, -1), {}, {five}, {4}, {4, 3, 2, 1}},
      {"down to 5, as given", "Slice", slice(4, 5, -1), {}, {five}, {0}, {}},
      {"up to -10", "Slice", slice(1, -10, 1), {}, {five}, {4}, {1, 2, 3, 4}},
      {"up to 2^31 - 1 in steps of 2", "Slice", slice(0, kMax32, 2), {}, {five}, {3}, {0, 2, 4}},
      {"up to -2^31", "Slice", slice(2, kMin32, 1), {}, {five}, {3}, {2, 3, 4}},
  });
}

// What the walk is told of a result before it runs uses the same values.
TEST(Narrowing, ResultExtentsReadTheSameValues) {
  const Extent x{4, k32 + 1};
  EXPECT_EQ(hostOp("HeaderView", {}, {k32 + 5, 2, 3, 1}).resultExtent({Extent{4, 1}}), (Extent{4, k32 + 5}));
  // A first dimension of 2^32 + 1 is not the recorded 1: it is resized.
  EXPECT_EQ(hostOp("Resize", {{"resize_mode", "nearest"}}, {1, 3, 4, 4}).resultExtent({x}), std::nullopt);
  const OpDesc slice = hostOp("Slice", {{"axes", {0}}, {"starts", {-6}}, {"ends", {2147483647}}, {"steps", {1 << 29}}});
  EXPECT_EQ(slice.resultExtent({Extent{1, k32 + 4}}), (Extent{1, 1}));
  const OpDesc reversal = hostOp("Slice", {{"axes", {0}}, {"starts", {-1}}, {"ends", {kMin32}}, {"steps", {-1}}});
  EXPECT_EQ(reversal.resultExtent({Extent{2, 5}}), (Extent{2, 5}));
  EXPECT_EQ(reversal.resultExtent({Extent{2, k32 + 512}}), (Extent{2, k32 + 512}));
  const OpDesc fromTheTop = hostOp("Slice", {{"axes", {0}}, {"starts", {2147483647}}, {"ends", {kMin32}}, {"steps", {-1}}});
  EXPECT_EQ(fromTheTop.resultExtent({Extent{2, 5}}), (Extent{2, 5}));
  EXPECT_EQ(fromTheTop.resultExtent({Extent{1, 0}}), (Extent{1, 0}));
  const OpDesc pastTheEnd = hostOp("Slice", {{"axes", {0}}, {"starts", {3}}, {"ends", {7}}, {"steps", {-1}}});
  EXPECT_EQ(pastTheEnd.resultExtent({Extent{1, 5}}), (Extent{1, 0}));
  const OpDesc downToTheTop = hostOp("Slice", {{"axes", {0}}, {"starts", {-1}}, {"ends", {2147483647}}, {"steps", {-1}}});
  EXPECT_EQ(downToTheTop.resultExtent({Extent{1, 7}}), (Extent{1, 0}));
}

// The rows of NonMaxSuppression come in the boxes' element type, which holds
// every index it is given as it is or the layer is refused: box 128 as int8
// would be box -128. (No threshold is set: the top box of a class, here its
// last, takes the class.)
TEST(Narrowing, SuppressionRowsFitTheBoxesType) {
  const auto lastOn = [](int64_t boxes, DType dtype) {
    std::vector<double> scores(static_cast<size_t>(boxes), 0.5);
    scores.back() = 0.9;
    return std::vector<Tensor>{tensorOf({0, 0, 1, 1}, {1, 1, 4}, dtype).expand({1, boxes, 4}),
                               tensorOf(scores, {1, 1, boxes})};
  };
  runComputed({
      {"box 127 as int8", "NonMaxSuppression", {}, {}, lastOn(128, DType::kI8), {1, 3}, {0, 0, 127}},
      {"box 255 as uint8", "NonMaxSuppression", {}, {}, lastOn(256, DType::kU8), {1, 3}, {0, 0, 255}},
      {"box 32767 as int16", "NonMaxSuppression", {}, {}, lastOn(32768, DType::kI16), {1, 3}, {0, 0, 32767}},
      {"box 1 as bool", "NonMaxSuppression", {}, {}, lastOn(2, DType::kBool), {1, 3}, {0, 0, 1}},
      {"box 32768 as int32", "NonMaxSuppression", {}, {}, lastOn(32769, DType::kI32), {1, 3}, {0, 0, 32768}},
  });
  const auto refused = StatusCode::Model_PredictError;
  const std::string line = "Layer L of type NonMaxSuppression: an index of up to ";
  runEdges({
      {"box 128 as int8", "NonMaxSuppression", {}, {}, lastOn(129, DType::kI8), refused, {},
       line + "128 in the rows does not fit the boxes' element type int8"},
      {"box 256 as uint8", "NonMaxSuppression", {}, {}, lastOn(257, DType::kU8), refused, {},
       line + "256 in the rows does not fit the boxes' element type uint8"},
      {"box 32768 as int16", "NonMaxSuppression", {}, {}, lastOn(32769, DType::kI16), refused, {},
       line + "32768 in the rows does not fit the boxes' element type int16"},
      {"box 2 as bool", "NonMaxSuppression", {}, {}, lastOn(3, DType::kBool), refused, {},
       line + "2 in the rows does not fit the boxes' element type bool"},
  });
}

// NonZero reads float64 as it is: values float32 has only 0 for are not zero.
TEST(Narrowing, NonZeroReadsFloat64AsItIs) {
  runComputed({
      {"float64 1e-50 and -1e-300", "NonZero", {}, {}, {tensorOf({0, 1e-50, 0, -1e-300}, {4}, DType::kF64)}, {1, 2},
       {1, 3}},
      {"float64 at two dimensions", "NonZero", {}, {}, {tensorOf({1e-46, 0, 0, 1}, {2, 2}, DType::kF64)}, {2, 2},
       {0, 1, 0, 1}},
      {"int64 2^40", "NonZero", {}, {}, {tavrel::from_vector({int64_t{0}, k40})}, {1, 1}, {1}},
  });
}

}  // namespace
}  // namespace ketrovan
