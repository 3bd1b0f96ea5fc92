// calcViewStrides, shared by the view operations and the index views that
// insert size-1 dimensions, the dense-stride and block-size rules the
// constructors and the views of empty tensors share, and the dimension checks
// of both.
#pragma once

#include <cstdint>
#include <vector>

#include "tavrel/array_view.h"
#include "tavrel/tensor.h"

namespace ketrovan::tavrel {

// The byte strides that let newShape view a layout of oldShape and oldStrides
// (tensors of two or more elements), or an empty vector when a new dimension
// would straddle two runs of the old layout that are not evenly spaced.
namespace internal {
// Row-major byte strides of a fresh tensor, a size of 0 counting as 1. Shapes
// too large for any block get wrapped, never undefined, products.
std::vector<int64_t> denseStrides(ArrayView<int64_t> shape, int64_t elementSize);
// Byte size of a dense block of shape (0 when a size is 0), or -1 when a size
// is negative or the product does not fit in 64 bits.
int64_t blockBytes(ArrayView<int64_t> shape, int64_t elementSize);
// Whether dim names one of n dimensions, counted from the end when negative.
inline bool inRange(int64_t dim, int64_t n) { return dim >= -n && dim < n; }
// The undefined tensor has a dimension of size 0 but no stride for it; the
// operations that move strides give it back as it is.
inline bool hasStrides(const Tensor& t) { return t.mStrides.size() == t.mShape.size(); }
}  // namespace internal

std::vector<int64_t> calcViewStrides(ArrayView<int64_t> newShape, ArrayView<int64_t> oldShape,
                                     const std::vector<int64_t>& oldStrides);

}  // namespace ketrovan::tavrel
