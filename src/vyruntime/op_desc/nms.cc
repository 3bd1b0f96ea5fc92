// Non-maximum suppression: per batch item and class, boxes taken in descending
// score order, each removing the later candidates it overlaps by an IoU at or
// above the threshold. Rows (batch, class, box) in the boxes' element type,
// refused where that type does not hold an index exactly.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "tavrel/free_functions.h"
#include "vyruntime/base/checked_cast.h"
#include "vyruntime/base/log.h"
#include "vyruntime/op_desc/host_kernels.h"
#include "vyruntime/op_desc/op_desc.h"

namespace ketrovan {

using tavrel::DType;
using tavrel::Tensor;

namespace {

constexpr double kNoScoreThreshold = -99999.0;

// Corner boxes of one batch item with their areas, in T (float for every
// element type but float64, as the tensor arithmetic would compute).
template <typename T>
struct Corners {
  std::vector<T> x1, y1, x2, y2, area;

  Corners(const double* boxes, int64_t count, bool centre) {
    for (int64_t i = 0; i < count; ++i) {
      const double* box = boxes + 4 * i;
      T a = static_cast<T>(box[0]), b = static_cast<T>(box[1]);
      T c = static_cast<T>(box[2]), d = static_cast<T>(box[3]);
      if (centre) {
        a = a - c * static_cast<T>(0.5);
        b = b - d * static_cast<T>(0.5);
        c = a + c;
        d = b + d;
      }
      x1.push_back(a);
      y1.push_back(b);
      x2.push_back(c);
      y2.push_back(d);
      area.push_back(std::abs(c - a) * std::abs(d - b));
    }
  }

  T iou(int64_t i, int64_t j) const {
    const T w = std::max(std::min(x2[j], x2[i]) - std::max(x1[j], x1[i]), T(0));
    const T h = std::max(std::min(y2[j], y2[i]) - std::max(y1[j], y1[i]), T(0));
    const T inter = w * h;
    return inter / (area[i] + area[j] - inter);
  }
};

// Appends the selected rows of one (batch, class) pair. order holds box
// indices in descending score order; scores is indexed by box index.
template <typename T>
void selectClass(const Corners<T>& corners, const std::vector<int64_t>& order, const double* scores,
                 double iouThreshold, int32_t batch, int32_t cls, std::vector<int32_t>& rows) {
  std::vector<char> removed(order.size(), 0);
  for (size_t p = 0; p < order.size(); ++p) {
    if (removed[p]) continue;
    const int64_t i = order[p];
    if (scores[i] <= 0.0) break;  // a NaN score does not stop the selection
    rows.insert(rows.end(), {batch, cls, static_cast<int32_t>(i)});
    for (size_t q = p + 1; q < order.size(); ++q) {
      // A NaN IoU is not below the threshold: the candidate goes.
      if (!removed[q] && !(static_cast<double>(corners.iou(i, order[q])) < iouThreshold)) removed[q] = 1;
    }
  }
}

template <typename T>
std::vector<int32_t> suppress(const Tensor& scores, const std::vector<double>& boxes,
                              const std::vector<double>& scoreValues, const OpDesc& op) {
  const int64_t batches = scores.size(0);
  const int64_t classes = scores.size(1);
  const int64_t count = scores.size(2);
  std::vector<int32_t> rows;
  for (int64_t b = 0; b < batches; ++b) {
    const Corners<T> corners(boxes.data() + b * count * 4, count, op.is_center);
    for (int64_t c = 0; c < classes; ++c) {
      const double* row = scoreValues.data() + (b * classes + c) * count;
      Tensor candidates = scores.select(0, b).select(0, c);
      std::vector<int64_t> kept;  // box index of each candidate position
      if (op.score_thres != kNoScoreThreshold) {
        const Tensor positions = (candidates > op.score_thres).nonzero().reshape({-1});
        if (positions.numel() == 0) continue;
        candidates = candidates.index_select(0, positions);
        for (const double p : tavrel::to_vector(positions)) kept.push_back(static_cast<int64_t>(p));
      }
      std::vector<int64_t> order;
      for (const double p : tavrel::to_vector(candidates.sort(0, true).first)) {
        const auto position = static_cast<int64_t>(p);
        order.push_back(kept.empty() ? position : kept[position]);
      }
      selectClass(corners, order, row, op.iou_thres, static_cast<int32_t>(b), static_cast<int32_t>(c), rows);
    }
  }
  return rows;
}

}  // namespace

StatusCode OpDesc::nonMaxSuppression(const Tensors& inputs, Tensor& result) const {
  const Tensor& boxes = inputs[0];
  const Tensor& scores = inputs[1];
  const bool shaped = boxes.dim() == 3 && boxes.size(2) == 4 && scores.dim() == 3 &&
                      boxes.size(0) == scores.size(0) && boxes.size(1) == scores.size(2);
  if (!shaped) {
    return hostkernels::refuse(*this, "boxes " + hostkernels::shapeText(boxes.mShape) + " and scores " +
                                          hostkernels::shapeText(scores.mShape) +
                                          " do not match [batches, boxes, 4] and [batches, classes, boxes]");
  }
  // The rows name batches, classes and boxes by 32-bit indices.
  for (int64_t d = 0; d < 3; ++d) {
    if (!checkedCast<int32_t>(scores.size(d))) {
      return hostkernels::refuse(*this, "scores " + hostkernels::shapeText(scores.mShape) +
                                            " have a dimension past the 32-bit indices of the rows");
    }
  }
  // Scores and coordinates are read as doubles, which every element type
  // converts to.
  const std::vector<double> boxValues = tavrel::to_vector(boxes);
  const std::vector<double> scoreValues = tavrel::to_vector(scores);
  if (static_cast<int64_t>(boxValues.size()) != boxes.numel() ||
      static_cast<int64_t>(scoreValues.size()) != scores.numel()) {
    return hostkernels::refuse(*this, "the boxes and scores cannot be read");
  }
  const std::vector<int32_t> rows = boxes.dtype() == DType::kF64
                                        ? suppress<double>(scores, boxValues, scoreValues, *this)
                                        : suppress<float>(scores, boxValues, scoreValues, *this);
  const Tensor indices = vectorToTensor(rows);
  result = indices.reshape({static_cast<int64_t>(rows.size() / 3), 3}).to(boxes.dtype());
  // The rows take the boxes' element type, which must hold each index as it
  // is: box 129 as int8 would name box -127, 16,777,217 as float32 another box.
  if (result.defined() && tavrel::to_vector(result) != tavrel::to_vector(indices)) {
    const int32_t highest = *std::max_element(rows.begin(), rows.end());
    result = Tensor();
    return hostkernels::refuse(*this, "an index of up to " + std::to_string(highest) +
                                          " in the rows does not fit the boxes' element type " +
                                          std::string(tavrel::dtypeName(boxes.dtype())));
  }
  return StatusCode::OK;
}

}  // namespace ketrovan
