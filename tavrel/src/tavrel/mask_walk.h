// The row-major walks of a tensor and a bool mask that masked_select,
// masked_scatter_ and the mask paths of index and index_put_ share. Callers
// have checked the types, that the mask broadcasts and that the element count
// of the shape walked fits in int64 (the loop engine does not count); the
// mask's true count is mask.sum().
#pragma once

#include <cstdint>

#include "tavrel/array_view.h"
#include "tavrel/tensor.h"

namespace ketrovan::tavrel::internal {

// The number of true elements of a bool tensor (0 for one without memory).
int64_t countTrue(const Tensor& mask);

// Copies self's elements at the true positions of mask, both broadcast to
// shape, in row-major order into the dense tensor out (at most its size).
void gatherMasked(const Tensor& self, const Tensor& mask, ArrayView<int64_t> shape, Tensor& out);

// Writes source's elements, read in source's own row-major order, into self at
// the true positions of mask broadcast to self's shape. source holds at least
// as many elements as there are such positions.
void scatterMasked(Tensor& self, const Tensor& mask, const Tensor& source);

}  // namespace ketrovan::tavrel::internal
