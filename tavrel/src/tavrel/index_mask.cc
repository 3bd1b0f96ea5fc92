// The mask paths of Tensor::index and Tensor::index_put_: a bool tensor as the
// only index covers this tensor's leading dimensions, size for size, and
// selects the sub-tensors at its true positions in row-major order. The walks
// are those of masked_select and masked_scatter_ (mask_walk.h).
#include "tavrel/index_mask.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tavrel/counts.h"
#include "tavrel/dispatch.h"
#include "tavrel/failure.h"
#include "tavrel/free_functions.h"
#include "tavrel/loop.h"
#include "tavrel/mask_walk.h"

namespace ketrovan::tavrel::internal {
namespace {

std::string shapeText(const Tensor& t) { return ArrayView<int64_t>(t.mShape).toString(); }

// The checks both paths make, in their order, logged with op's prefix. On
// success, mask is the index viewed with trailing 1s up to self's rank and
// target the shape of the selection: [true count] + self's trailing sizes.
bool prepare(const char* op, const Tensor& self, ArrayView<indexing::TensorIndex> indices,
             const Tensor* rhs, Tensor& mask, std::vector<int64_t>& target) {
  if (indices.size() > 1) {
    VY_TAVREL_FAIL("{}: Expected exactly one index when indexing with a bool tensor, but got {}.", op,
                   indices.size());
    return false;
  }
  if (rhs != nullptr && rhs->dtype() != self.dtype()) {
    VY_TAVREL_FAIL(
        "{}: Not implemented yet for the case where this tensor and rhs tensor have different "
        "type.",
        op);
    return false;
  }
  const Tensor& index = indices[0].mTensor;
  const int64_t m = index.dim();
  const int64_t n = self.dim();
  if (m > n) {
    VY_TAVREL_FAIL(
        "{}: When indexing with a bool tensor, the number of its dimensions ({}) must not exceed "
        "that of this tensor ({}).",
        op, m, n);
    return false;
  }
  for (int64_t i = 0; i < m; ++i) {
    if (index.mShape[i] != self.mShape[i]) {
      VY_TAVREL_FAIL("{}: bool tensor shape {} does not match this tensor shape {} at dimension {}.",
                     op, shapeText(index), shapeText(self), i);
      return false;
    }
  }
  // Both walks go over this tensor's shape.
  if (!countFits(op, self.mShape)) return false;
  std::vector<int64_t> viewShape = index.mShape;
  if (m == 0) viewShape.clear();
  viewShape.resize(static_cast<std::size_t>(n), 1);
  mask = index.reshape(viewShape);
  std::vector<int64_t> ratios;
  if (!mask.defined() || !inferExpandRatios(self.mShape, mask.mShape, ratios)) {
    VY_TAVREL_FAIL(
        "{}: unreachable code path \u2014 bool_tensor (shape: {}) is not broadcastable to this "
        "tensor (shape: {}).",
        op, shapeText(index), shapeText(self));
    return false;
  }
  target.assign(1, countTrue(index));
  target.insert(target.end(), self.mShape.begin() + m, self.mShape.end());
  return dtypeHasData(self.dtype()) && !lacksMemory(self) && !lacksMemory(index);
}

}  // namespace

Tensor indexByMask(const Tensor& self, ArrayView<indexing::TensorIndex> indices) {
  Tensor mask;
  std::vector<int64_t> target;
  if (!prepare("index", self, indices, nullptr, mask, target)) return Tensor();
  Tensor result(target, self.mDType);
  if (lacksMemory(result)) return Tensor();
  if (result.numel() > 0) gatherMasked(self, mask, self.mShape, result);
  return result;
}

void indexPutByMask(Tensor& self, ArrayView<indexing::TensorIndex> indices, const Tensor& rhs) {
  Tensor mask;
  std::vector<int64_t> target;
  if (!prepare("index_put_", self, indices, &rhs, mask, target)) return;
  // rhs with leading 1s, widened to the target: read in the target's order.
  std::vector<int64_t> ratios;
  const std::size_t rank = std::max(target.size(), rhs.mShape.size());
  std::vector<int64_t> padded(rank - rhs.mShape.size(), 1);
  padded.insert(padded.end(), rhs.mShape.begin(), rhs.mShape.end());
  if (!inferExpandRatios(target, padded, ratios)) {
    VY_TAVREL_FAIL(
        "index_put_: rhs tensor (shape: {}) is not broadcastable to the target shape [{}].",
        shapeText(rhs), ArrayView<int64_t>(target).toString());
    return;
  }
  if (lacksMemory(rhs) || target[0] == 0 || self.numel() == 0) return;
  const Tensor source = rhs.reshape(padded).expand(target);
  if (!source.defined()) return;
  scatterMasked(self, mask, source);
}

}  // namespace ketrovan::tavrel::internal
