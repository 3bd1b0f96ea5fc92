// GatherND, ScatterND and non-maximum suppression through their host layers.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "vyruntime/op_desc/host_kernels.h"
#include "vyruntime/op_desc/host_layers.h"

namespace ketrovan {
namespace {

using testing::LogCapture;
using namespace testing::hostlayers;  // NOLINT: the helpers of these tests


// Runs three index-driven tensor layers on small inputs worked out by hand and compares status,
// shape, values and logged refusals with what is expected. The gather and scatter tests feed
// tables of cases to one shared runner, which builds the layer, runs it and checks that its inputs
// are unchanged. Suppression has its own fixtures and loops, because its settings are fields of
// the layer and its result is a list of rows. The position walk behind the scatter tests is also
// called directly, to pin its order, its early stop and its handling of empty extents.
Tensor zeros(const std::vector<int64_t>& shape) { return tavrel::zeros(shape, DType::kF32); }

// A message must equal the line as a whole, so wording, layer name and layer type are all pinned;
// a message that merely holds the text does not count.
bool logged(const LogCapture& log, const std::string& line) {
  const auto messages = log.messages();
  return std::find(messages.begin(), messages.end(), line) != messages.end();
}

// The status decides which of the last three fields are read. Where the keys carry a constant, it
// stands in for one of the tensors, so such a case lists one input fewer.
struct KernelCase {
  std::string what;
  json keys;
  std::vector<Tensor> inputs;
  StatusCode status;
  std::vector<int64_t> shape;  // with OK
  std::vector<double> values;  // with OK
  std::string line;            // with a refusal
};

void runKernelCases(const std::string& type, const std::vector<KernelCase>& cases) {
  for (const KernelCase& c : cases) {
    const OpDesc op = hostOp(type, c.keys);
    std::vector<std::vector<double>> before;
    // The values are copied out before the run, so that a kernel writing into its argument shows
    // up in the comparison at the end of the loop.
    for (const Tensor& input : c.inputs) before.push_back(valuesOf(input));
    LogCapture log;
    // Starts as a failure, so a layer that returns without setting the status cannot pass an OK
    // case.
    StatusCode status = StatusCode::InternalError;
    const Tensor result = op.runCPU(c.inputs, status);
    EXPECT_EQ(status, c.status) << c.what;
    if (c.status == StatusCode::OK) {
      EXPECT_EQ(result.mShape, c.shape) << c.what;
      EXPECT_EQ(valuesOf(result), c.values) << c.what;
    } else {
      // After a refusal the returned tensor is not looked at; only the status and the logged line
      // count.
      EXPECT_TRUE(logged(log, c.line)) << c.what << ": " << c.line;
    }
    for (size_t i = 0; i < c.inputs.size(); ++i) EXPECT_EQ(valuesOf(c.inputs[i]), before[i]) << c.what << " input " << i;
  }
}

// The last extent of the indices is the tuple length. The result takes the other extents of the
// indices, then the extents of data that the batch dimensions and the tuple leave over. Indices
// [2, 0, 1] on data [2, 3] thus give [2, 0] followed by [3]: an empty result that still has its
// full shape.
TEST(GatherND, GathersSlicesAndRefusesBadIndices) {
  const json b0 = {{"batch_dims", 0}};
  // With one batch dimension, tuple i looks only inside item i of data. For data 0 to 23 of shape
  // [2, 3, 4] and tuples 1 and 0, item 0 gives its row 1 (4 to 7) and item 1 its row 0 (12 to 15).
  const json b1 = {{"batch_dims", 1}};
  // A coordinate may run from minus the extent to the extent less one. On [2, 3] the tuple (-1,
  // -1) is the element 5, while 3 in the second place and -3 in the first are both refused, with
  // the same line for int64 and int32.
  runKernelCases(
      "GatherND",
      {
          {"elements", b0, {seq(6, {2, 3}), i64({0, 1, 1, 2}, {2, 2})}, StatusCode::OK, {2}, {1, 5}, ""},
          {"rows", b0, {seq(6, {2, 3}), i64({1, 0}, {2, 1})}, StatusCode::OK, {2, 3}, {3, 4, 5, 0, 1, 2}, ""},
          {"one batch dimension", b1, {seq(24, {2, 3, 4}), i64({1, 0}, {2, 1})}, StatusCode::OK, {2, 4},
           {4, 5, 6, 7, 12, 13, 14, 15}, ""},
          {"negative coordinates", b0, {seq(6, {2, 3}), i64({-1, -1}, {1, 2})}, StatusCode::OK, {1}, {5}, ""},
          {"int32 indices", b0, {seq(6, {2, 3}), i64({0, 1, 1, 2}, {2, 2}, DType::kI32)}, StatusCode::OK, {2}, {1, 5},
           ""},
          {"indices from the constant", {{"batch_dims", 0}, {"constant", {1, 2}}, {"constant_shape", {1, 2}}},
           {seq(6, {2, 3})}, StatusCode::OK, {1}, {5}, ""},
          {"no tuple at all", b0, {seq(6, {2, 3}), i64({}, {0, 2})}, StatusCode::OK, {0}, {}, ""},
          {"no tuple, slices of rows", b0, {seq(6, {2, 3}), i64({}, {2, 0, 1})}, StatusCode::OK, {2, 0, 3}, {}, ""},
          {"out of bounds", b0, {seq(6, {2, 3}), i64({0, 3}, {1, 2})}, StatusCode::Model_PredictError, {}, {},
           "The value of indices is out of bounds of data. LayerName: L, LayerType: Unsupported GatherND"},
          {"int32 out of bounds", b0, {seq(6, {2, 3}), i64({0, 3}, {1, 2}, DType::kI32)},
           StatusCode::Model_PredictError, {}, {},
           "The value of indices is out of bounds of data. LayerName: L, LayerType: Unsupported GatherND"},
          {"below minus the size", b0, {seq(6, {2, 3}), i64({-3, 0}, {1, 2})}, StatusCode::Model_PredictError, {}, {},
           "The value of indices is out of bounds of data. LayerName: L, LayerType: Unsupported GatherND"},
          {"batch dims not below the ranks", {{"batch_dims", 2}}, {seq(6, {2, 3}), i64({0, 0}, {1, 2})},
           StatusCode::Model_PredictError, {}, {},
           "Invalid dataRank: 2, indicesRank: 2, batchDims: 2. LayerName: L, LayerType: Unsupported GatherND"},
          {"tuples too long", b0, {seq(6, {2, 3}), i64({0, 0, 0}, {1, 3})}, StatusCode::Model_PredictError, {}, {},
           "indices.size(-1) > dataRank - batchDims, indices.size(-1): 3, dataRank: 2, batchDims: 0. LayerName: L, "
           "LayerType: Unsupported GatherND"},
          {"batch sizes differ", b1, {seq(24, {2, 3, 4}), i64({0, 0, 0}, {3, 1})}, StatusCode::Model_PredictError, {},
           {},
           "data.size(0) != indices.size(0), data.size(0): 2, indices.size(0): 3. LayerName: L, LayerType: "
           "Unsupported GatherND"},
      });
}

// Each index row names one position and takes one update value. Positions are written in order, so
// with rows 1 and 1 and updates 5 and 6 the element ends as 6. A row shorter than the rank fills
// everything below it: row [1] on a [2, 2] tensor with update 0 clears the second row.
TEST(ScatterND, WritesCopiesAndRefusesRowsOutside) {
  const json keys = {{"reduction", "none"}};
  // All cases but the block-filling one start from this tensor, so the expected values are 1, 2,
  // 3, 4 with only the named positions replaced.
  const Tensor data = tensorOf({1, 2, 3, 4}, {4});
  runKernelCases(
      "ScatterND",
      {
          {"two elements", keys, {data, tensorOf({10, 20}, {2}), i64({1, 3}, {2, 1})}, StatusCode::OK, {4},
           {1, 10, 3, 20}, ""},
          {"updates with a trailing 1", keys, {data, tensorOf({10, 20}, {2, 1}), i64({1, 3}, {2, 1})}, StatusCode::OK,
           {4}, {1, 10, 3, 20}, ""},
          {"one row", keys, {data, tensorOf({7}, {1}), i64({2}, {1})}, StatusCode::OK, {4}, {1, 2, 7, 4}, ""},
          {"later position wins", keys, {data, tensorOf({5, 6}, {2}), i64({1, 1}, {2, 1})}, StatusCode::OK, {4},
           {1, 6, 3, 4}, ""},
          {"minus one is the last", keys, {data, tensorOf({9}, {1}), i64({-1}, {1, 1})}, StatusCode::OK, {4},
           {1, 2, 3, 9}, ""},
          {"short rows fill blocks", keys, {tensorOf({1, 2, 3, 4}, {2, 2}), tensorOf({0}, {1}), i64({1}, {1, 1})},
           StatusCode::OK, {2, 2}, {1, 2, 0, 0}, ""},
          {"int32 indices", keys, {data, tensorOf({10, 20}, {2}), i64({1, 3}, {2, 1}, DType::kI32)}, StatusCode::OK,
           {4}, {1, 10, 3, 20}, ""},
          {"no position", keys, {data, tensorOf({}, {0}), i64({}, {0, 1})}, StatusCode::OK, {4}, {1, 2, 3, 4}, ""},
          {"updates from the constant", {{"reduction", "none"}, {"constant", {8}}, {"is_const_second", true}},
           {data, i64({0}, {1})}, StatusCode::OK, {4}, {8, 2, 3, 4}, ""},
          {"values of two elements", keys, {data, tensorOf({1, 2, 3, 4}, {2, 2}), i64({1, 3}, {2, 1})},
           StatusCode::Model_PredictError, {}, {}, "The length of tensors should be one"},
          {"index past the end", keys, {data, tensorOf({1}, {1}), i64({4}, {1, 1})}, StatusCode::Model_PredictError,
           {}, {}, "Layer L of type ScatterND: an index row lies outside data [4]"},
          {"index below minus the size", keys, {data, tensorOf({1}, {1}), i64({-5}, {1, 1})},
           StatusCode::Model_PredictError, {}, {}, "Layer L of type ScatterND: an index row lies outside data [4]"},
          {"row longer than the rank", keys, {data, tensorOf({1}, {1}), i64({0, 0}, {1, 2})},
           StatusCode::Model_PredictError, {}, {},
           "Layer L of type ScatterND: index rows of 2 entries exceed the rank 1 of data"},
          {"updates do not cover", keys, {data, tensorOf({1, 2}, {2}), i64({0, 1, 2}, {3, 1})},
           StatusCode::Model_PredictError, {}, {},
           "Layer L of type ScatterND: updates [2] do not cover the index positions [3]"},
          {"indices without dimension", keys, {data, tensorOf({1}, {1}), i64({0}, {})}, StatusCode::Model_PredictError,
           {}, {}, "Layer L of type ScatterND: indices have no dimension"},
      });
}

TEST(ScatterND, FailingPositionStopsTheWalkAndTheResultIsACopy) {
  const OpDesc op = hostOp("ScatterND", {{"reduction", "add"}});
  const Tensor data = tensorOf({1, 2, 3, 4}, {4});
  StatusCode status = StatusCode::InternalError;
  const Tensor result = op.runCPU({data, tensorOf({10, 20}, {2}), i64({1, 3}, {2, 1})}, status);
  ASSERT_EQ(status, StatusCode::OK);
  // Equal values alone would not show who owns the memory. The result needs storage of its own, or
  // the caller's data would change with it.
  EXPECT_NE(result.storage(), data.storage());
  // Adding would have given 2 + 10 = 12 and 4 + 20 = 24 at positions 1 and 3; the expected 10 and
  // 20 are plain overwrites.
  EXPECT_EQ(valuesOf(result), (std::vector<double>{1, 10, 3, 20}));  // the reduction is not consulted

  std::vector<std::vector<int64_t>> visited;
  std::vector<int64_t> position(2, 0);
  // The last coordinate moves fastest. The callback fails at the fourth of six positions, (1, 0),
  // and the walk must hand back that very status without visiting (1, 1) or (1, 2).
  const StatusCode walked = OpDesc::forEachIndex({2, 3}, position, 0, [&](const std::vector<int64_t>& p) {
    visited.push_back(p);
    return visited.size() == 4 ? StatusCode::Model_PredictError : StatusCode::OK;
  });
  EXPECT_EQ(walked, StatusCode::Model_PredictError);
  EXPECT_EQ(visited, (std::vector<std::vector<int64_t>>{{0, 0}, {0, 1}, {0, 2}, {1, 0}}));
}

// The walk takes no stack by the rank: a shape of 2^20 dimensions of 1 (the
// rank a layer's values can give a tensor) is one position. Coordinates
// before depth stay as given; an empty extent past it gives no position.
TEST(ScatterND, PositionWalkOfAnyRank) {
  const std::vector<int64_t> deep(size_t{1} << 20, 1);
  // Filled with 7 rather than 0, so the check for zeros in the callback proves that the walk
  // itself set every coordinate.
  std::vector<int64_t> position(deep.size(), 7);
  int calls = 0;
  EXPECT_EQ(OpDesc::forEachIndex(deep, position, 0,
                                 [&](const std::vector<int64_t>& p) {
                                   ++calls;
                                   EXPECT_TRUE(std::all_of(p.begin(), p.end(), [](int64_t c) { return c == 0; }));
                                   return StatusCode::OK;
                                 }),
            StatusCode::OK);
  // The checks sit inside the callback, so a walk that never called it would pass without this
  // count.
  EXPECT_EQ(calls, 1);

  struct Walk {
    std::vector<int64_t> shape;
    size_t depth;
    std::vector<std::vector<int64_t>> visited;
  };
  // Every coordinate starts as 5, so a 5 in an expected position is one the walk left alone. Shape
  // [3, 2] from depth 1 gives (5, 0) and (5, 1). With no dimensions left to walk there is still
  // one position, even for rank 0. An empty extent at or after depth gives none, yet the status
  // stays OK; before depth, as in [0, 2] from 1, it has no effect.
  const Walk walks[] = {
      {{}, 0, {{}}},
      {{3, 2}, 1, {{5, 0}, {5, 1}}},
      {{2, 2}, 2, {{5, 5}}},
      {{2, 0, 2}, 0, {}},
      {{0, 2}, 1, {{5, 0}, {5, 1}}},
      {{2, 1, 2}, 0, {{0, 0, 0}, {0, 0, 1}, {1, 0, 0}, {1, 0, 1}}},
  };
  for (const Walk& w : walks) {
    std::vector<std::vector<int64_t>> visited;
    std::vector<int64_t> at(w.shape.size(), 5);
    EXPECT_EQ(OpDesc::forEachIndex(w.shape, at, w.depth,
                                   [&](const std::vector<int64_t>& p) {
                                     visited.push_back(p);
                                     return StatusCode::OK;
                                   }),
              StatusCode::OK);
    EXPECT_EQ(visited, w.visited) << hostkernels::shapeText(w.shape) << " from " << w.depth;
  }
}

// Boxes of one batch item: 0 and 1 overlap by IoU 81/119, 2 holds 3 (IoU 0.64).
std::vector<double> cornerBoxes() { return {0, 0, 10, 10, 1, 1, 11, 11, 20, 20, 30, 30, 21, 21, 29, 29}; }
// The same four boxes as centre x, centre y, width and height: 25, 25, 8, 8 spans 21 to 29 both
// ways. Both forms must therefore select the same rows.
std::vector<double> centreBoxes() { return {5, 5, 10, 10, 6, 6, 10, 10, 25, 25, 10, 10, 25, 25, 8, 8}; }

// Both batch items get the same boxes, so differences between their rows come from the scores
// alone. The input must hold 16 values to fill the shape.
Tensor twoBatches(const std::vector<double>& one, DType dtype = DType::kF32) {
  std::vector<double> both = one;
  both.insert(both.end(), one.begin(), one.end());
  return tensorOf(both, {2, 4, 4}, dtype);
}

// The extents are batch item, class and box, so each group of four scores ranks the four boxes for
// one class.
Tensor scores(DType dtype = DType::kF32) {
  return tensorOf({0.9, 0.8, 0.7, 0.6, 0.1, 0.95, 0, 0.3,  // batch 0: classes 0 and 1
                   -1, -2, 0, -0.5, 0.2, 0, 0, 0.4},        // batch 1
                  {2, 2, 4}, dtype);
}

// The limit of 1 is there to show that it has no effect: applied per class, it would drop box 2
// from the first class of the first item, which the expected rows hold.
OpDesc nmsOp(double iou, double scoreThreshold, bool centre) {
  OpDesc op = hostOp("NonMaxSuppression");
  op.iou_thres = iou;
  op.score_thres = scoreThreshold;
  op.is_center = centre;
  op.max_output = 1;  // not consulted
  return op;
}

TEST(NonMaxSuppression, SelectsPerBatchItemAndClass) {
  struct Case {
    std::string what;
    double iou;
    double scoreThreshold;
    bool centre;
    Tensor boxes;
    Tensor scores;
    std::vector<double> rows;
    DType dtype;
  };
  // Each three numbers are batch item, class and box, with the best score first within a class. In
  // item 0, class 0, box 0 (0.9) drops box 1, then box 2 (0.7) drops box 3. Class 0 of item 1 has
  // no score above 0 and gives no row, even with the threshold at -99999. Its class 1 lists box 3
  // (0.4) before box 0 (0.2).
  const std::vector<double> all = {0, 0, 0, 0, 0, 2, 0, 1, 1, 0, 1, 3, 1, 1, 3, 1, 1, 0};
  // A box stays only while its IoU with a kept one is below the threshold: equal boxes, at IoU 1,
  // lose one at 1.0 and keep both at 1.5. Two empty boxes give 0/0, and NaN is not below anything,
  // so the second goes. A box with reversed corners counts as not overlapping its mirror, so both
  // stay.
  const std::vector<Case> cases = {
      {"no score threshold", 0.5, -99999.0, false, twoBatches(cornerBoxes()), scores(), all, DType::kF32},
      {"centre form", 0.5, -99999.0, true, twoBatches(centreBoxes()), scores(), all, DType::kF32},
      {"float64 scores", 0.5, -99999.0, false, twoBatches(cornerBoxes()), scores(DType::kF64), all, DType::kF32},
      {"float64 boxes", 0.5, -99999.0, false, twoBatches(cornerBoxes(), DType::kF64), scores(), all, DType::kF64},
      {"score threshold", 0.5, 0.5, false, twoBatches(cornerBoxes()), scores(), {0, 0, 0, 0, 0, 2, 0, 1, 1},
       DType::kF32},
      {"looser IoU keeps overlaps below it", 0.7, 0.65, false, twoBatches(cornerBoxes()), scores(),
       {0, 0, 0, 0, 0, 1, 0, 0, 2, 0, 1, 1}, DType::kF32},
      {"IoU above 1 keeps equal boxes", 1.5, -99999.0, false, tensorOf({0, 0, 2, 2, 0, 0, 2, 2}, {1, 2, 4}),
       tensorOf({0.5, 0.4}, {1, 1, 2}), {0, 0, 0, 0, 0, 1}, DType::kF32},
      {"IoU 1 removes an equal box", 1.0, -99999.0, false, tensorOf({0, 0, 2, 2, 0, 0, 2, 2}, {1, 2, 4}),
       tensorOf({0.5, 0.4}, {1, 1, 2}), {0, 0, 0}, DType::kF32},
      {"empty boxes overlap as NaN", 0.5, -99999.0, false, tensorOf({0, 0, 0, 0, 5, 5, 5, 5}, {1, 2, 4}),
       tensorOf({0.5, 0.4}, {1, 1, 2}), {0, 0, 0}, DType::kF32},
      {"reversed corners", 0.5, -99999.0, false, tensorOf({2, 2, 0, 0, 0, 0, 2, 2}, {1, 2, 4}),
       tensorOf({0.5, 0.4}, {1, 1, 2}), {0, 0, 0, 0, 0, 1}, DType::kF32},
      {"no batch", 0.5, -99999.0, false, tensorOf({}, {0, 4, 4}), tensorOf({}, {0, 2, 4}), {}, DType::kF32},
  };
  for (const Case& c : cases) {
    const std::vector<double> boxesBefore = valuesOf(c.boxes);
    StatusCode status = StatusCode::InternalError;
    const OpDesc op = nmsOp(c.iou, c.scoreThreshold, c.centre);
    // The second run uses the same layer and tensors, so state left in the layer or boxes
    // converted in place would change its rows.
    for (int run = 0; run < 2; ++run) {
      const Tensor result = op.runCPU({c.boxes, c.scores}, status);
      ASSERT_EQ(status, StatusCode::OK) << c.what;
      // Three numbers make a row, so 18 values mean [6, 3]; with nothing selected the result is
      // still a tensor, of shape [0, 3].
      EXPECT_EQ(result.mShape, (std::vector<int64_t>{static_cast<int64_t>(c.rows.size() / 3), 3})) << c.what;
      // The rows take the element type of the boxes, not of the scores: float64 scores with
      // float32 boxes still give float32.
      EXPECT_EQ(result.dtype(), c.dtype) << c.what;
      EXPECT_EQ(valuesOf(result), c.rows) << c.what;
    }
    EXPECT_EQ(valuesOf(c.boxes), boxesBefore) << c.what;
  }
}

TEST(NonMaxSuppression, RefusesShapesThatDoNotMatch) {
  // One mismatch per pair, in order: boxes of 3 numbers instead of 4, batch sizes 2 and 1, 4 boxes
  // against 3 scores, scores without a class dimension, and boxes without a batch dimension.
  const std::vector<std::pair<Tensor, Tensor>> cases = {
      {zeros({1, 4, 3}), zeros({1, 1, 4})},
      {twoBatches(cornerBoxes()), zeros({1, 2, 4})},
      {twoBatches(cornerBoxes()), zeros({2, 2, 3})},
      {twoBatches(cornerBoxes()), zeros({2, 4})},
      {zeros({4, 4}), scores()},
  };
  for (const auto& [boxes, classScores] : cases) {
    LogCapture log;
    // Starts as OK, the reverse of the tests that expect success, so the layer has to set the
    // refusal itself.
    StatusCode status = StatusCode::OK;
    const Tensor result = nmsOp(0.5, -99999.0, false).runCPU({boxes, classScores}, status);
    EXPECT_EQ(status, StatusCode::Model_PredictError);
    EXPECT_FALSE(result.defined());
    EXPECT_TRUE(log.contains("Layer L of type NonMaxSuppression: boxes ")) << valuesOf(classScores).size();
  }
}

}  // namespace
}  // namespace ketrovan
