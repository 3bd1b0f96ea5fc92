// Free functions of the tensor library: tensors from and to value lists,
// caller-strided views, 0-d tensors from plain numbers, and the element-type
// promotion and broadcast checks that every operation combining tensors relies
// on.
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

// 0-d tensors of dtype holding value: an int stored as the type keeps its low
// bits (any non-zero int is true); a double truncated toward zero through 32
// bits for the 8- to 32-bit integers (64 bits for int64; NaN and out-of-range
// values give the most negative value), rounded to nearest for float32, tested
// against 0.0 for bool. A dtype without data logs "Invalid dtype" and stores
// nothing.
Tensor scalar_tensor(int value, OptionalDType dtype);
Tensor scalar_tensor(double value, OptionalDType dtype);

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

// ---- tensor-building functions (building.cc). Bad arguments are logged and
// give the undefined tensor (an empty list for split).
// start, start + step, ... below end (above it for a negative step), as kI64.
Tensor arange(int64_t start, int64_t end, int64_t step);
// A float32 tensor of shape with every element value.
Tensor full(ArrayView<int64_t> shape, float value);
Tensor zeros(ArrayView<int64_t> shape, OptionalDType dtype);
// The tensors joined along dim, in the first tensor's dtype; a tensor that
// copy_ refuses leaves its region zero.
Tensor cat(ArrayView<Tensor> tensors, int64_t dim);
// The tensors joined along a new dimension inserted at dim.
Tensor stack(ArrayView<Tensor> tensors, int64_t dim);
// Views of input along dim, one per entry of splitSize, clipped at the end.
std::vector<Tensor> split(const Tensor& input, ArrayView<int64_t> splitSize, int64_t dim);
// input with zeros before and after its trailing dimensions: (before, after)
// pairs from the last dimension backwards. Only 0.0 is supported as value;
// another value is logged and zeros are padded.
Tensor constant_pad_nd(const Tensor& input, ArrayView<int64_t> pad, double value);
// value - tensor, value stored in tensor's dtype.
Tensor operator-(int value, const Tensor& tensor);

}  // namespace ketrovan::tavrel
