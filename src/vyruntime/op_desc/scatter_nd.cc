// ScatterND: a copy of data with the places named by the index rows
// overwritten by the matching single values of updates. Rows shorter than the
// rank name whole sub-blocks, which the value fills.
#include <vector>

#include "tavrel/free_functions.h"
#include "tavrel/indexing.h"
#include "vyruntime/base/log.h"
#include "vyruntime/op_desc/host_kernels.h"
#include "vyruntime/op_desc/op_desc.h"

namespace ketrovan {

using tavrel::DType;
using tavrel::Tensor;
using tavrel::indexing::TensorIndex;

// An odometer over the coordinates from depth on, the last turning fastest:
// no recursion, so the rank of a tensor (which a layer's values can set) does
// not bound the stack.
StatusCode OpDesc::forEachIndex(const std::vector<int64_t>& shape, std::vector<int64_t>& position, size_t depth,
                                const PositionCallback& callback) {
  for (size_t d = depth; d < shape.size(); ++d) {
    if (shape[d] <= 0) return StatusCode::OK;
    position[d] = 0;
  }
  for (;;) {
    const StatusCode status = callback(position);
    if (status != StatusCode::OK) return status;
    size_t d = shape.size();
    for (;;) {
      if (d == depth) return StatusCode::OK;
      --d;
      if (++position[d] < shape[d]) break;
      position[d] = 0;
    }
  }
}

std::vector<TensorIndex> OpDesc::tensorIndicesFromTensor(const Tensor& row) {
  if (row.dim() == 0) return {TensorIndex(row)};
  const Tensor flat = row.reshape({-1});
  std::vector<TensorIndex> indices;
  for (int64_t i = 0; i < flat.numel(); ++i) indices.emplace_back(flat.select(0, i).to(DType::kI64));
  return indices;
}

StatusCode OpDesc::updateScatterNDtensor(const Tensors& inputs, Tensor& result) const {
  const auto [data, updates, rawIndices] = prepareInputs3(inputs);
  if (!data.defined() || !updates.defined() || !rawIndices.defined()) {
    return hostkernels::refuse(*this, "data, updates and indices are not all given");
  }
  if (rawIndices.dim() < 1) return hostkernels::refuse(*this, "indices have no dimension");
  const int64_t rowLength = rawIndices.size(-1);
  if (rowLength > data.dim()) {
    return hostkernels::refuse(*this, "index rows of " + std::to_string(rowLength) + " entries exceed the rank " +
                                          std::to_string(data.dim()) + " of data");
  }
  const Tensor indices = rawIndices.to(DType::kI64);
  if (!hostkernels::tuplesWithinBounds(indices, data.mShape)) {
    return hostkernels::refuse(*this, "an index row lies outside data " + hostkernels::shapeText(data.mShape));
  }
  const std::vector<int64_t> positions(indices.mShape.begin(), indices.mShape.end() - 1);
  bool covered = updates.dim() >= static_cast<int64_t>(positions.size());
  for (size_t i = 0; covered && i < positions.size(); ++i) covered = updates.size(static_cast<int64_t>(i)) >= positions[i];
  if (!covered) {
    return hostkernels::refuse(*this, "updates " + hostkernels::shapeText(updates.mShape) +
                                          " do not cover the index positions " + hostkernels::shapeText(positions));
  }

  result = data.clone();
  const Tensor& updateValues = updates;  // a binding, which not every compiler captures
  const PositionCallback step = [&indices, &updateValues, &result](const std::vector<int64_t>& position) {
    std::vector<TensorIndex> at;
    for (const int64_t coordinate : position) at.emplace_back(tavrel::from_vector({coordinate}));
    const std::vector<TensorIndex> targets = tensorIndicesFromTensor(indices.index(at));
    const Tensor value = updateValues.index(at);
    if (value.dim() > 0 && value.numel() != 1) {
      VY_LOG_ERROR("The length of tensors should be one");
      return StatusCode::Model_PredictError;
    }
    // The single element, also of a value shaped [1, ...], fills the target.
    result.index_put_(targets, value.reshape(std::vector<int64_t>{}));
    return StatusCode::OK;
  };
  std::vector<int64_t> position(positions.size(), 0);
  return forEachIndex(positions, position, 0, step);
}

}  // namespace ketrovan
