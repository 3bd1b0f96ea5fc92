// Free functions of the tensor library: tensors from and to value lists,
// caller-strided views, and the element-type promotion and broadcast checks
// that every operation combining tensors relies on.
#pragma once

#include <cstdint>
#include <vector>

#include "tavrel/array_view.h"
#include "tavrel/dtype.h"
#include "tavrel/tensor.h"

namespace ketrovan::tavrel {

// A 1-D kI64 tensor holding values.
Tensor from_vector(const std::vector<int64_t>& values);
// A 1-D tensor of dtype holding values stored as that type would store them.
Tensor from_vector(const std::vector<int64_t>& values, OptionalDType dtype);
// The elements in row-major order as doubles.
std::vector<double> to_vector(const Tensor& tensor);
// input's block seen with the given shape and byte strides; unchecked.
Tensor as_strided(const Tensor& input, ArrayView<int64_t> size, ArrayView<int64_t> stride);

// The element type a computation over a and b reaches: bool lowest, then by
// code (kUndefined above all); an unset side yields the other.
OptionalDType promoteTypes(OptionalDType a, OptionalDType b);

// Whether shapes broadcast over their common trailing dimensions; on success
// the common shape and, per side, the ratio that widens each dimension.
bool inferBroadcastShape(ArrayView<int64_t> a, ArrayView<int64_t> b, std::vector<int64_t>& ratiosA,
                         std::vector<int64_t>& ratiosB, std::vector<int64_t>& shape);
bool inferBroadcastShape(ArrayView<int64_t> a, ArrayView<int64_t> b, ArrayView<int64_t> c,
                         std::vector<int64_t>& ratiosA, std::vector<int64_t>& ratiosB,
                         std::vector<int64_t>& ratiosC, std::vector<int64_t>& shape);
// Whether source widens to target; ratios has one entry per source dimension.
bool inferExpandRatios(ArrayView<int64_t> target, ArrayView<int64_t> source,
                       std::vector<int64_t>& ratios);

}  // namespace ketrovan::tavrel
