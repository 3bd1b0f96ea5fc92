// calcViewStrides, shared by the view operations and the index views that
// insert size-1 dimensions, and the dense-stride rule the constructors and the
// views of empty tensors share.
#pragma once

#include <cstdint>
#include <vector>

#include "tavrel/array_view.h"

namespace ketrovan::tavrel {

// The byte strides that let newShape view a layout of oldShape and oldStrides
// (tensors of two or more elements), or an empty vector when a new dimension
// would straddle two runs of the old layout that are not evenly spaced.
namespace internal {
// Row-major byte strides of a fresh tensor, a size of 0 counting as 1. Shapes
// too large for any block get wrapped, never undefined, products.
std::vector<int64_t> denseStrides(ArrayView<int64_t> shape, int64_t elementSize);
}  // namespace internal

std::vector<int64_t> calcViewStrides(ArrayView<int64_t> newShape, ArrayView<int64_t> oldShape,
                                     const std::vector<int64_t>& oldStrides);

}  // namespace ketrovan::tavrel
