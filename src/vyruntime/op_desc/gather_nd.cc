// GatherND: slices of data at the index tuples along the last dimension of
// indices, with leading batch dimensions shared by both.
#include <algorithm>
#include <string>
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

StatusCode OpDesc::predictGatherND(const Tensor& data, const Tensor& indices, int32_t batchDims,
                                   Tensor& result) const {
  const int64_t r = data.dim();
  const int64_t q = indices.dim();
  const int64_t b = batchDims;
  if (!data.defined() || !indices.defined() || r < 1 || q < 1 || b < 0 || b >= std::min(q, r)) {
    VY_LOG_ERROR("Invalid dataRank: {}, indicesRank: {}, batchDims: {}. LayerName: {}, LayerType: Unsupported {}",
                 r, q, b, layerName, layerType);
    return StatusCode::Model_PredictError;
  }
  const int64_t k = indices.size(-1);
  if (k > r - b) {
    VY_LOG_ERROR(
        "indices.size(-1) > dataRank - batchDims, indices.size(-1): {}, dataRank: {}, batchDims: {}. LayerName: "
        "{}, LayerType: Unsupported {}",
        k, r, b, layerName, layerType);
    return StatusCode::Model_PredictError;
  }
  for (int64_t j = 0; j < b; ++j) {
    if (data.size(j) != indices.size(j)) {
      VY_LOG_ERROR(
          "data.size({}) != indices.size({}), data.size({}): {}, indices.size({}): {}. LayerName: {}, LayerType: "
          "Unsupported {}",
          j, j, j, data.size(j), j, indices.size(j), layerName, layerType);
      return StatusCode::Model_PredictError;
    }
  }
  // Every integer type (and truncated floats) is checked as int64, so no
  // element type slips through the bounds check.
  const Tensor tuples = indices.to(DType::kI64);
  const std::vector<int64_t> addressed(data.mShape.begin() + b, data.mShape.end());
  if (!hostkernels::tuplesWithinBounds(tuples, addressed)) {
    VY_LOG_ERROR("The value of indices is out of bounds of data. LayerName: {}, LayerType: Unsupported {}", layerName,
                 layerType);
    return StatusCode::Model_PredictError;
  }

  // Counts of a view's dimensions may multiply past int64: such a layer is refused.
  int64_t batches = 1;
  int64_t perBatch = 1;
  int64_t elements = 1;  // of the result
  bool overflows = false;
  std::vector<int64_t> shape;
  const auto grow = [&](int64_t& count, int64_t size) {
    overflows = overflows || __builtin_mul_overflow(count, size, &count) ||
                __builtin_mul_overflow(elements, size, &elements);
    shape.push_back(size);
  };
  for (int64_t j = 0; j < b; ++j) grow(batches, data.size(j));
  for (int64_t j = b; j < q - 1; ++j) grow(perBatch, indices.size(j));
  int64_t sliceElements = 1;
  for (int64_t j = b + k; j < r; ++j) grow(sliceElements, data.size(j));
  if (overflows) {
    return hostkernels::refuse(*this, "data " + hostkernels::shapeText(data.mShape) + " and indices " +
                                          hostkernels::shapeText(indices.mShape) +
                                          " give a result of more elements than a 64-bit count holds");
  }
  if (elements == 0) {
    // Nothing to stack: the result has no element.
    result = tavrel::zeros(shape, data.dtype());
    return StatusCode::OK;
  }

  std::vector<int64_t> dataShape = {batches};
  dataShape.insert(dataShape.end(), data.mShape.begin() + b, data.mShape.end());
  const Tensor grouped = data.reshape(dataShape);
  if (k == 0) {
    // Every tuple selects its batch's whole slice; indices without coordinates
    // may name more tuples than they hold elements, so none is walked.
    std::vector<int64_t> repeated = dataShape;
    repeated.insert(repeated.begin() + 1, perBatch);
    result = grouped.unsqueeze(1).expand(repeated).reshape(shape).to(data.dtype());
    return StatusCode::OK;
  }
  // Read exactly: a coordinate of a dimension past 2^53 has no double of its own.
  std::vector<int64_t> coordinates;
  std::string misfit;
  if (!hostkernels::int64Values(tuples, coordinates, misfit)) return hostkernels::refuse(*this, "indices: " + misfit);
  std::vector<Tensor> slices;
  slices.reserve(static_cast<size_t>(batches * perBatch));
  std::vector<TensorIndex> position(static_cast<size_t>(k + 1));
  for (int64_t j = 0; j < batches; ++j) {
    for (int64_t t = 0; t < perBatch; ++t) {
      position[0] = TensorIndex(j);
      const int64_t* tuple = coordinates.data() + (j * perBatch + t) * k;
      for (int64_t c = 0; c < k; ++c) position[c + 1] = TensorIndex(tuple[c]);
      slices.push_back(grouped.index(position));
    }
  }
  result = tavrel::stack(slices, 0).reshape(shape).to(data.dtype());
  return StatusCode::OK;
}

}  // namespace ketrovan
