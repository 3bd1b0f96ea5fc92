// Tensor-building functions: ranges, constant fills, joining (cat, stack),
// cutting into views (split), zero padding, repetition (tile) and an integer
// minus a tensor. Shapes, pads and repeats are checked before anything is
// allocated; a result whose allocation fails is the undefined tensor and is
// never written.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "tavrel/failure.h"
#include "tavrel/free_functions.h"
#include "tavrel/indexing.h"
#include "tavrel/loop.h"
#include "tavrel/operator_table.h"
#include "tavrel/tensor.h"

namespace ketrovan::tavrel {

using indexing::Slice;
using indexing::TensorIndex;
using indexing::TensorIndexType;

namespace {

// False (logged) when shape holds a negative size.
bool validShape(ArrayView<int64_t> shape) {
  for (int64_t size : shape) {
    if (size < 0) {
      VY_TAVREL_FAIL("Invalid size ({}) in shape {}.", size, shape.toString());
      return false;
    }
  }
  return true;
}

// A dense tensor of shape and dtype, or the undefined tensor when the shape is
// invalid or the allocation fails (the constructor has logged).
Tensor allocate(ArrayView<int64_t> shape, OptionalDType dtype) {
  if (!validShape(shape)) return Tensor();
  Tensor result(shape, dtype);
  if (internal::lacksMemory(result)) return Tensor();
  return result;
}

std::vector<TensorIndex> fullSlices(int64_t n) {
  return std::vector<TensorIndex>(static_cast<std::size_t>(n));
}

}  // namespace

void Tensor::fillWithTable(const OperatorTable& table) {
  const internal::RunFn kernel = table.kernelFor(dtype());
  if (kernel == nullptr) {
    VY_TAVREL_FAIL("Invalid dtype");
    return;
  }
  internal::runElementwise(*this, {}, kernel, nullptr);
}

Tensor arange(int start, int end, int step) {
  if (step == 0) {
    VY_TAVREL_FAIL("arange: step must not be 0.");
    return Tensor();
  }
  // ceil((end - start) / step) in 64 bits, for either sign of step.
  const int64_t span = int64_t{end} - start;
  int64_t count = span / step;
  // Truncation rounded a positive quotient down; one more value fits.
  if (span % step != 0 && (span < 0) == (step < 0)) ++count;
  count = std::max<int64_t>(count, 0);
  Tensor result = allocate(ArrayView<int64_t>(count), DType::kI64);
  if (!result.defined()) return result;
  auto* out = static_cast<int64_t*>(result.data());
  for (int64_t i = 0; i < count; ++i) out[i] = start + i * step;
  return result;
}

Tensor full(ArrayView<int64_t> shape, float value) {
  Tensor result = allocate(shape, DType::kF32);
  if (!result.defined()) return result;
  auto* out = static_cast<float*>(result.data());
  std::fill(out, out + result.numel(), value);
  return result;
}

Tensor zeros(ArrayView<int64_t> shape, OptionalDType dtype) {
  if (!internal::dtypeHasData(dtype.code())) {
    VY_TAVREL_FAIL("Invalid dtype");
    return Tensor();
  }
  Tensor result = allocate(shape, dtype);
  if (result.defined()) result.fillWithTable(internal::kZeros);
  return result;
}

Tensor cat(ArrayView<Tensor> tensors, int64_t dim) {
  if (tensors.empty()) {
    VY_TAVREL_FAIL("cat: Expected a non-empty list of tensors.");
    return Tensor();
  }
  const Tensor& first = tensors[0];
  const int64_t n = first.dim();
  if (!first.defined()) {
    VY_TAVREL_FAIL("cat: The first tensor is undefined.");
    return Tensor();
  }
  if (dim < -n || dim >= n) {
    VY_TAVREL_FAIL("cat: dim ({}) is out of range (ndim: {})", dim, n);
    return Tensor();
  }
  if (dim < 0) dim += n;
  std::vector<int64_t> shape = first.mShape;
  for (int32_t i = 1; i < tensors.size(); ++i) {
    if (dim >= tensors[i].dim()) {
      VY_TAVREL_FAIL("cat: Tensor {} (shape: {}) has no dimension {}.", i,
                     ArrayView<int64_t>(tensors[i].mShape).toString(), dim);
      return Tensor();
    }
    if (__builtin_add_overflow(shape[dim], tensors[i].mShape[dim], &shape[dim])) {
      VY_TAVREL_FAIL("cat: The joined size overflows.");
      return Tensor();
    }
  }
  Tensor result = allocate(shape, first.dtype());
  if (!result.defined()) return result;
  std::vector<TensorIndex> indices = fullSlices(n);
  int64_t start = 0;
  for (const Tensor& t : tensors) {
    const int64_t extent = t.mShape[dim];
    indices[dim] = Slice{start, start + extent};
    Tensor region = result.index(indices);
    std::vector<int64_t> ratios;
    const bool copies = t.dtype() == result.dtype() && !internal::lacksMemory(t) &&
                        inferExpandRatios(region.mShape, t.mShape, ratios);
    region.copy_(t);  // logs its refusal
    // A region that received nothing must not expose uninitialised memory.
    if (!copies) region.fillWithTable(internal::kZeros);
    start += extent;
  }
  return result;
}

Tensor stack(ArrayView<Tensor> tensors, int64_t dim) {
  std::vector<Tensor> unsqueezed;
  unsqueezed.reserve(static_cast<std::size_t>(tensors.size()));
  for (const Tensor& t : tensors) unsqueezed.push_back(t.unsqueeze(dim));
  return cat(unsqueezed, dim);
}

std::vector<Tensor> split(const Tensor& input, ArrayView<int64_t> splitSize, int64_t dim) {
  const int64_t n = input.dim();
  if (dim < -n || dim >= n) {
    VY_TAVREL_FAIL("Dim ({}) is out of range. Ndim is {}.", dim, n);
    return {};
  }
  if (dim < 0) dim += n;
  int64_t total = 0;
  for (int64_t size : splitSize) {
    if (size < 0) {
      VY_TAVREL_FAIL("split: Invalid split size ({}).", size);
      return {};
    }
    if (__builtin_add_overflow(total, size, &total)) total = -1;  // matches no size
  }
  if (total != input.mShape[dim]) {
    VY_TAVREL_FAIL("Sum of split_size ({}) does not equal to tensor's size ({}).", total,
                   input.mShape[dim]);
  }
  std::vector<Tensor> pieces;
  pieces.reserve(static_cast<std::size_t>(splitSize.size()));
  std::vector<TensorIndex> indices = fullSlices(n);
  // Pieces past the end are empty; start never passes the extent, so no stop
  // overflows.
  const int64_t extent = input.mShape[dim];
  int64_t start = 0;
  for (int64_t size : splitSize) {
    const int64_t stop = size > extent - start ? extent : start + size;
    indices[dim] = Slice{start, stop};
    pieces.push_back(input.index(indices));
    start = stop;
  }
  return pieces;
}

Tensor constant_pad_nd(const Tensor& input, ArrayView<int64_t> pad, double value) {
  if (value != 0.0) VY_TAVREL_FAIL("Currently, pad supports fill value 0.0 only.");
  const int64_t n = input.dim();
  const int64_t pairs = pad.size() / 2;
  if (pairs > n) {
    VY_TAVREL_FAIL("constant_pad_nd: {} pad pairs for a tensor of {} dimensions.", pairs, n);
    return Tensor();
  }
  for (int64_t i = 0; i < 2 * pairs; ++i) {
    if (pad[static_cast<int32_t>(i)] < 0) {
      VY_TAVREL_FAIL("constant_pad_nd: Negative pad ({}) is not supported.", pad[static_cast<int32_t>(i)]);
      return Tensor();
    }
  }
  if (!input.defined() || internal::lacksMemory(input)) return Tensor();
  std::vector<int64_t> shape = input.mShape;
  for (int64_t i = 0; i < pairs; ++i) {
    int64_t& size = shape[n - 1 - i];
    if (__builtin_add_overflow(size, pad[static_cast<int32_t>(2 * i)], &size) ||
        __builtin_add_overflow(size, pad[static_cast<int32_t>(2 * i + 1)], &size)) {
      VY_TAVREL_FAIL("constant_pad_nd: The padded size overflows.");
      return Tensor();
    }
  }
  Tensor result = zeros(shape, input.dtype());
  if (!result.defined()) return result;
  std::vector<TensorIndex> indices;
  if (pairs < n) indices.emplace_back(TensorIndexType::Ellipsis);
  for (int64_t i = pairs - 1; i >= 0; --i) {
    const int64_t d = n - 1 - i;
    const int64_t before = pad[static_cast<int32_t>(2 * i)];
    const int64_t after = pad[static_cast<int32_t>(2 * i + 1)];
    indices.emplace_back(Slice{before, shape[d] - after});
  }
  result.index(indices).copy_(input);
  return result;
}

Tensor operator-(int value, const Tensor& tensor) {
  return scalar_tensor(value, tensor.mDType) - tensor;
}

Tensor Tensor::tile(ArrayView<int64_t> repeats) const {
  if (std::all_of(repeats.begin(), repeats.end(), [](int64_t r) { return r == 1; })) return *this;
  for (int64_t r : repeats) {
    if (r < 0) {
      VY_TAVREL_FAIL("tile: Negative repeat ({}) is not supported.", r);
      return Tensor();
    }
  }
  if (!defined() || internal::lacksMemory(*this)) return Tensor();
  std::vector<int64_t> counts = repeats.vec();
  Tensor source = *this;
  if (counts.size() < mShape.size()) {
    counts.insert(counts.begin(), mShape.size() - counts.size(), 1);
  } else if (counts.size() > mShape.size()) {
    std::vector<int64_t> shape(counts.size() - mShape.size(), 1);
    shape.insert(shape.end(), mShape.begin(), mShape.end());
    source = reshape(shape);
  }
  const int64_t n = source.dim();
  std::vector<int64_t> shape(static_cast<std::size_t>(n));
  for (int64_t d = 0; d < n; ++d) {
    if (__builtin_mul_overflow(source.mShape[d], counts[d], &shape[d])) {
      VY_TAVREL_FAIL("tile: The result shape overflows.");
      return Tensor();
    }
  }
  Tensor result = allocate(shape, mDType);
  if (!result.defined() || result.numel() == 0) return result;
  std::vector<TensorIndex> indices;
  for (int64_t d = 0; d < n; ++d) indices.emplace_back(Slice{0, source.mShape[d]});
  result.index(indices).copy_(source);
  // Each dimension from the last: the block built so far is copied into the
  // further repetitions along it, then the whole dimension is part of the block.
  for (int64_t d = n - 1; d >= 0; --d) {
    const int64_t size = source.mShape[d];
    const Tensor block = result.index(indices);
    for (int64_t j = 1; j < counts[d]; ++j) {
      indices[d] = Slice{j * size, (j + 1) * size};
      result.index(indices).copy_(block);
    }
    indices[d] = TensorIndex();
  }
  return result;
}

}  // namespace ketrovan::tavrel
