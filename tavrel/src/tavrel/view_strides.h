// calcViewStrides, shared by the view operations and the index views that
// insert size-1 dimensions.
#pragma once

#include <cstdint>
#include <vector>

#include "tavrel/array_view.h"

namespace ketrovan::tavrel {

// The byte strides that let newShape view a layout of oldShape and oldStrides
// (tensors of two or more elements), or an empty vector when a new dimension
// would straddle two runs of the old layout that are not evenly spaced.
std::vector<int64_t> calcViewStrides(ArrayView<int64_t> newShape, ArrayView<int64_t> oldShape,
                                     const std::vector<int64_t>& oldStrides);

}  // namespace ketrovan::tavrel
