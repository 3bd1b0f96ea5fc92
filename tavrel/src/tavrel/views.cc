// View and shape operations: new shapes and strides over the same block
// (view, reshape, expand, flatten, permute, transpose, squeeze, unsqueeze) and
// flip, the one shape operation that copies. Dimension arguments are checked
// before any shape or stride entry is read; a tensor whose element count does
// not fit in int64 (a broadcast view) is refused before any size is multiplied.
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "tavrel/counts.h"
#include "tavrel/failure.h"
#include "tavrel/tensor.h"
#include "tavrel/view_strides.h"

namespace ketrovan::tavrel {
namespace {

// Resolves a -1 entry of shape from the element count. False (logged) when the
// shape cannot be resolved: two -1 entries, a -1 beside a 0 entry (any size
// would do, so none is right), or a negative size other than -1.
bool fillMinusOneDim(std::vector<int64_t>& shape, int64_t numel) {
  int64_t product = 1;
  int64_t minusOne = -1;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == -1) {
      if (minusOne >= 0) {
        VY_TAVREL_FAIL("There are 2 or more '-1's in shape.");
        return false;
      }
      minusOne = static_cast<int64_t>(i);
    } else if (shape[i] < 0) {
      VY_TAVREL_FAIL("Invalid size ({}) in shape {}.", shape[i], ArrayView<int64_t>(shape).toString());
      return false;
    } else if (__builtin_mul_overflow(product, shape[i], &product)) {
      product = -1;  // no element count can match
    }
  }
  if (minusOne < 0) return true;
  if (product == 0) {
    VY_TAVREL_FAIL("Cannot infer the '-1' size of shape {}, which holds a 0.",
                   ArrayView<int64_t>(shape).toString());
    return false;
  }
  shape[minusOne] = product > 0 ? numel / product : 0;
  return true;
}

// The element count of shape; -1 when it does not fit (and holds no 0).
int64_t shapeProduct(const std::vector<int64_t>& shape) {
  if (std::find(shape.begin(), shape.end(), 0) != shape.end()) return 0;
  int64_t product = 1;
  for (int64_t size : shape) {
    if (__builtin_mul_overflow(product, size, &product)) return -1;
  }
  return product;
}

// Strides of a target shape over this tensor when no layout question arises:
// the dense strides for 0 elements, the element size everywhere for 1.
std::vector<int64_t> trivialViewStrides(const std::vector<int64_t>& target, int64_t numel,
                                        int64_t elementSize) {
  if (numel == 0) return internal::denseStrides(target, elementSize);
  return std::vector<int64_t>(target.size(), elementSize);
}

Tensor withLayout(const Tensor& tensor, std::vector<int64_t> shape, std::vector<int64_t> strides) {
  Tensor result = tensor;
  result.mShape = std::move(shape);
  result.mStrides = std::move(strides);
  return result;
}

}  // namespace

std::vector<int64_t> calcViewStrides(ArrayView<int64_t> newShape, ArrayView<int64_t> oldShape,
                                     const std::vector<int64_t>& oldStrides) {
  const int32_t oldDims = oldShape.size();
  // Chunk boundaries: chunkEnd[c] is one past the innermost old dimension of
  // chunk c; chunks are collected innermost first.
  // Every product below is checked: the callers' element count bounds the
  // sizes' products, but nothing bounds a stride times a size. A product past
  // int64 is no stride the next dimension can have, and no stride a new
  // dimension can take.
  std::vector<int32_t> chunkStart;
  std::vector<int32_t> chunkEnd;
  int32_t end = oldDims;
  int64_t expected = oldDims > 0 ? oldStrides[oldDims - 1] : 0;
  bool expectedFits = true;
  for (int32_t i = oldDims - 1; i >= 0; --i) {
    if (!expectedFits || oldStrides[i] != expected) {
      chunkStart.push_back(i + 1);
      chunkEnd.push_back(end);
      end = i + 1;
    }
    expectedFits = !__builtin_mul_overflow(oldStrides[i], oldShape[i], &expected);
  }
  chunkStart.push_back(0);
  chunkEnd.push_back(end);

  std::vector<int64_t> strides(newShape.size());
  int32_t next = 0;
  for (int32_t c = static_cast<int32_t>(chunkStart.size()) - 1; c >= 0; --c) {
    int64_t e = 0;
    if (!internal::elementCount(ArrayView<int64_t>(oldShape.data() + chunkStart[c],
                                                   chunkEnd[c] - chunkStart[c]),
                                e)) {
      return {};
    }
    const int32_t first = next;
    int64_t f = 1;
    while (next < newShape.size() && (newShape[next] == 1 || f < e)) {
      if (newShape[next] != 1 && __builtin_mul_overflow(f, newShape[next], &f)) return {};
      ++next;
    }
    if (f != e) return {};
    int64_t s = oldStrides[chunkEnd[c] - 1];
    for (int32_t d = next - 1; d >= first; --d) {
      strides[d] = s;
      if (d > first && __builtin_mul_overflow(s, newShape[d], &s)) return {};
    }
  }
  if (next != newShape.size()) return {};
  return strides;
}

Tensor Tensor::view(ArrayView<int64_t> shape) const {
  std::vector<int64_t> target = shape.vec();
  int64_t n = 0;
  if (!internal::countFits("view", mShape, n)) return Tensor();
  if (!fillMinusOneDim(target, n)) return Tensor();
  const int64_t targetN = shapeProduct(target);
  if (n != targetN) {
    VY_TAVREL_FAIL(
        "view: The number of elements in the target shape is not the same as in the original "
        "shape. n: {}, target_n:{}",
        n, targetN);
    return Tensor();
  }
  std::vector<int64_t> strides = n <= 1 ? trivialViewStrides(target, n, mElementSize)
                                        : calcViewStrides(target, mShape, mStrides);
  if (n > 1 && strides.empty()) {
    VY_TAVREL_FAIL(
        "view: Passed shape is not compatible with this tensor's size and stride. Use `reshape` "
        "instead.");
    return Tensor();
  }
  return withLayout(*this, std::move(target), std::move(strides));
}

Tensor Tensor::reshape(ArrayView<int64_t> shape) const {
  std::vector<int64_t> target = shape.vec();
  int64_t n = 0;
  if (!internal::countFits("reshape", mShape, n)) return Tensor();
  if (!fillMinusOneDim(target, n)) return Tensor();
  if (n != shapeProduct(target)) {
    VY_TAVREL_FAIL(
        "reshape: The number of elements in the target shape is not the same as in the original "
        "shape");
    return Tensor();
  }
  std::vector<int64_t> strides = n <= 1 ? trivialViewStrides(target, n, mElementSize)
                                        : calcViewStrides(target, mShape, mStrides);
  if (n > 1 && strides.empty()) return clone().reshape(shape);
  return withLayout(*this, std::move(target), std::move(strides));
}

Tensor Tensor::expand(ArrayView<int64_t> sizes) const {
  if (sizes.size() != dim()) {
    VY_TAVREL_FAIL("expand: sizes don't match with shape.");
    return Tensor();
  }
  std::vector<int64_t> shape = mShape;
  std::vector<int64_t> strides = mStrides;
  for (int32_t i = 0; i < sizes.size(); ++i) {
    if (sizes[i] == -1 || sizes[i] == shape[i]) continue;
    if (shape[i] != 1) {
      VY_TAVREL_FAIL("expand: Can't expand on non-1 dimension ({}th)", i);
      return Tensor();
    }
    if (sizes[i] < 0) {
      VY_TAVREL_FAIL("expand: Invalid size ({}) for dimension {}.", sizes[i], i);
      return Tensor();
    }
    shape[i] = sizes[i];
    strides[i] = 0;
  }
  return withLayout(*this, std::move(shape), std::move(strides));
}

Tensor Tensor::flatten(int64_t startDim, int64_t endDim) const {
  const int64_t n = dim();
  if (!internal::inRange(startDim, n)) VY_LOG_WARN("Start dim ({}) is out of range (ndim: {})", startDim, n);
  if (!internal::inRange(endDim, n)) VY_LOG_WARN("End dim ({}) is out of range (ndim: {})", endDim, n);
  if (startDim < 0) startDim += n;
  if (endDim < 0) endDim += n;
  if (startDim == endDim) return *this;
  // A 0-d tensor flattens to [1]; any other tensor needs both ends inside its
  // dimensions, or the merged shape would read sizes it does not have.
  if (n == 0) return reshape(std::vector<int64_t>{1});
  if (startDim < 0 || startDim >= n || endDim < 0 || endDim >= n) {
    internal::noteFailure();  // the warnings above were its line
    return Tensor();
  }
  std::vector<int64_t> target(mShape.begin(), mShape.begin() + startDim);
  // Saturates rather than overflows: sizes whose product does not fit fail the
  // element-count check of reshape, unless a 0 among them makes it 0.
  int64_t merged = 1;
  for (int64_t d = startDim; d <= endDim; ++d) {
    if (__builtin_mul_overflow(merged, mShape[d], &merged)) merged = INT64_MAX;
  }
  target.push_back(merged);
  target.insert(target.end(), mShape.begin() + endDim + 1, mShape.end());
  return reshape(target);
}

Tensor Tensor::permute(ArrayView<int64_t> dims) const {
  const int64_t n = dim();
  if (dims.size() != n) {
    VY_TAVREL_FAIL("Ndim mismatch, {} vs. {}", n, dims.size());
    return Tensor();
  }
  if (!internal::hasStrides(*this)) return Tensor();
  std::vector<int64_t> shape(n);
  std::vector<int64_t> strides(n);
  for (int64_t k = 0; k < n; ++k) {
    int64_t from = dims[k];
    if (!internal::inRange(from, n)) {
      VY_TAVREL_FAIL("Dim ({}) is out of range", from);
      return Tensor();
    }
    if (from < 0) from += n;
    shape[k] = mShape[from];
    strides[k] = mStrides[from];
  }
  return withLayout(*this, std::move(shape), std::move(strides));
}

Tensor Tensor::transpose(int64_t dim0, int64_t dim1) const {
  const int64_t n = dim();
  if (!internal::inRange(dim0, n)) {
    VY_TAVREL_FAIL("transpose: dim0 ({}) is out of range (ndim: {})", dim0, n);
    return Tensor();
  }
  if (!internal::inRange(dim1, n)) {
    VY_TAVREL_FAIL("transpose: dim1 ({}) is out of range (ndim: {})", dim1, n);
    return Tensor();
  }
  if (!internal::hasStrides(*this)) return Tensor();
  if (dim0 < 0) dim0 += n;
  if (dim1 < 0) dim1 += n;
  Tensor result = *this;
  std::swap(result.mShape[dim0], result.mShape[dim1]);
  std::swap(result.mStrides[dim0], result.mStrides[dim1]);
  return result;
}

Tensor Tensor::squeeze() const {
  std::vector<int64_t> target;
  for (int64_t size : mShape) {
    if (size != 1) target.push_back(size);
  }
  if (target.size() == mShape.size()) return *this;
  return reshape(target);
}

Tensor Tensor::squeeze(int64_t dim) const {
  const int64_t n = this->dim();
  if (!internal::inRange(dim, n)) {
    VY_TAVREL_FAIL("Dim ({}) is out of range", dim);
    return *this;
  }
  if (dim < 0) dim += n;
  if (mShape[dim] != 1) return *this;
  std::vector<int64_t> target = mShape;
  target.erase(target.begin() + dim);
  return reshape(target);
}

Tensor Tensor::unsqueeze(int64_t dim) const {
  const int64_t n = this->dim();
  if (dim < -(n + 1) || dim > n) {
    VY_TAVREL_FAIL("Dim ({}) is out of range", dim);
    return *this;
  }
  if (dim < 0) dim += n + 1;
  std::vector<int64_t> target = mShape;
  target.insert(target.begin() + dim, 1);
  return reshape(target);
}

Tensor Tensor::flip(ArrayView<int64_t> dims) const {
  const int64_t n = dim();
  if (n == 0 || numel() == 1) return clone();
  for (int64_t entry : dims) {
    if (!internal::inRange(entry, n)) {
      VY_TAVREL_FAIL("flip: dim ({}) in dims is out of range (ndim: {})", entry, n);
      return Tensor();
    }
  }
  if (!internal::hasStrides(*this)) return Tensor();
  std::vector<int64_t> strides = mStrides;
  for (int64_t entry : dims) {
    const int64_t d = entry < 0 ? entry + n : entry;
    strides[d] = -strides[d];
  }
  // The first element moves to the last one along every reversed dimension. An
  // empty tensor has no element to move to (and its sizes may multiply past 64
  // bits).
  // The walk of the copy below needs the span to fit as well.
  if (!internal::walkable("flip", *this)) return Tensor();
  int64_t offset = mOffset;
  const bool empty = numel() == 0;
  for (int64_t d = 0; d < n && !empty; ++d) {
    if (strides[d] != mStrides[d] && mShape[d] > 0) offset += (mShape[d] - 1) * mStrides[d];
  }
  Tensor flipped = withLayout(*this, mShape, std::move(strides));
  flipped.mOffset = offset;
  return flipped.clone();
}

}  // namespace ketrovan::tavrel
