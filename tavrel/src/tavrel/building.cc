// Tensor-building functions: ranges, constant fills, joining (cat, stack),
// cutting into views (split), zero padding, repetition (tile) and an integer
// minus a tensor. Shapes, pads and repeats are checked before anything is
// allocated; a result whose allocation fails is the undefined tensor and is
// never written.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "tavrel/failure.h"
#include "tavrel/free_functions.h"
#include "tavrel/indexing.h"
#include "tavrel/kernels.h"
#include "tavrel/loop.h"
#include "tavrel/operator_table.h"
#include "tavrel/tensor.h"
#include "tavrel/view_strides.h"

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

// Below this many bytes the repeated part of a span doubles with every copy;
// from there on the same part, still in cache, is copied again and again.
constexpr int64_t kRepeatChunkBytes = int64_t{1} << 16;
// A block of one to eight bytes is stored value by value up to this many
// bytes: many short spans would otherwise cost a few copy calls each.
constexpr int64_t kRepeatStoreBytes = 256;

// Stores the W-wide value at from over [0, end) of span.
template <typename W>
void storeRepeats(char* span, const char* from, int64_t end) {
  const W value = internal::loadAt<W>(from);
  for (int64_t at = 0; at < end; at += sizeof(W)) internal::storeAt<W>(span + at, value);
}

// Calls fn with the unsigned type of block bytes when that is 1, 2, 4 or 8;
// false for other blocks.
template <typename Fn>
bool visitWidth(int64_t block, Fn&& fn) {
  switch (block) {
    case 1: fn(uint8_t{}); return true;
    case 2: fn(uint16_t{}); return true;
    case 4: fn(uint32_t{}); return true;
    case 8: fn(uint64_t{}); return true;
    default: return false;
  }
}

// Fills span with total bytes (a multiple of block) repeating the block bytes
// at from, which is span itself or lies outside it. Each copy takes whole
// repetitions from the front and writes them just past the filled part, so no
// copy overlaps itself.
void repeatSpan(char* span, const char* from, int64_t block, int64_t total) {
  int64_t filled = block;
  const bool stored = visitWidth(block, [&](auto width) {
    filled = std::min(total, kRepeatStoreBytes);
    storeRepeats<decltype(width)>(span, from, filled);
  });
  if (!stored && from != span) std::memcpy(span, from, static_cast<std::size_t>(block));
  int64_t part = filled;
  while (filled < total) {
    const int64_t bytes = std::min(part, total - filled);
    std::memcpy(span + filled, span, static_cast<std::size_t>(bytes));
    filled += bytes;
    if (part < kRepeatChunkBytes) part = filled;
  }
}

// repeatSpan on rows spans step bytes apart, each repeating its own first
// block or, when source is given, the next of source's blocks. Short spans of
// a one-element block take a loop of their own: a call per span would cost
// more than its stores.
void repeatRows(char* span, int64_t step, int64_t rows, const char* source, int64_t block,
                int64_t total) {
  if (total <= kRepeatStoreBytes && visitWidth(block, [&](auto width) {
        for (int64_t r = 0; r < rows; ++r, span += step) {
          storeRepeats<decltype(width)>(span, source == nullptr ? span : source + r * block, total);
        }
      })) {
    return;
  }
  for (int64_t r = 0; r < rows; ++r, span += step) {
    repeatSpan(span, source == nullptr ? span : source + r * block, block, total);
  }
}

// repeatSpan on every span of a dense result that starts at an index inside
// the first block of the dimensions before the repeated one (leading holds
// their sizes in the block; strides are the result's byte strides). Each span
// repeats its own first block, or, when source is given, the next block of
// source's dense blocks.
void repeatSpans(char* base, const char* source, ArrayView<int64_t> leading,
                 const std::vector<int64_t>& strides, int64_t block, int64_t total) {
  // Leading dimensions merged where the outer one steps evenly over the inner
  // one; the last is walked by repeatRows.
  std::vector<int64_t> sizes{1};
  std::vector<int64_t> steps{0};
  for (int32_t d = 0; d < leading.size(); ++d) {
    if (leading[d] == 1) continue;
    if (steps.back() == leading[d] * strides[d]) {
      sizes.back() *= leading[d];
      steps.back() = strides[d];
    } else {
      sizes.push_back(leading[d]);
      steps.push_back(strides[d]);
    }
  }
  const std::size_t inner = sizes.size() - 1;
  const int64_t rowsBytes = sizes[inner] * block;
  std::vector<int64_t> at(inner, 0);
  char* span = base;
  // Moves span to the next index of the dimensions before the last; false
  // once every index has been visited.
  const auto advance = [&] {
    for (std::size_t d = inner; d-- > 0;) {
      if (++at[d] < sizes[d]) {
        span += steps[d];
        return true;
      }
      span -= (sizes[d] - 1) * steps[d];
      at[d] = 0;
    }
    return false;
  };
  do {
    repeatRows(span, steps[inner], sizes[inner], source, block, total);
    if (source != nullptr) source += rowsBytes;
  } while (advance());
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

Tensor arange(int64_t start, int64_t end, int64_t step) {
  if (step == 0) {
    VY_TAVREL_FAIL("arange: step must not be 0.");
    return Tensor();
  }
  // ceil(|end - start| / |step|) values when the step points from start
  // towards end, none otherwise. Span and step are taken unsigned, so bounds
  // up to 2^64 - 1 apart count exactly; only a count past int64 is too long.
  const bool up = step > 0;
  uint64_t count = 0;
  if (up ? start < end : start > end) {
    const uint64_t span = up ? uint64_t(end) - uint64_t(start) : uint64_t(start) - uint64_t(end);
    const uint64_t stride = up ? uint64_t(step) : uint64_t{0} - uint64_t(step);
    count = span / stride + (span % stride != 0 ? 1 : 0);
  }
  if (count > uint64_t(std::numeric_limits<int64_t>::max())) {
    VY_TAVREL_FAIL("arange: the range from {} to {} in steps of {} is too long.", start, end, step);
    return Tensor();
  }
  Tensor result = allocate(ArrayView<int64_t>(int64_t(count)), DType::kI64);
  if (!result.defined()) return result;
  // Every value lies between start and end, so the sum taken modulo 2^64 is
  // the value itself even where i x step alone would pass int64.
  auto* out = static_cast<int64_t*>(result.data());
  for (uint64_t i = 0; i < count; ++i) out[i] = int64_t(uint64_t(start) + i * uint64_t(step));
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
  // Ranks aligned at their ends: leading repeats of 1 or leading sizes of 1.
  const std::size_t n = std::max(mShape.size(), static_cast<std::size_t>(repeats.size()));
  std::vector<int64_t> sizes(n, 1);
  std::vector<int64_t> counts(n, 1);
  std::copy(mShape.begin(), mShape.end(), sizes.end() - static_cast<std::ptrdiff_t>(mShape.size()));
  std::copy(repeats.begin(), repeats.end(), counts.end() - repeats.size());
  std::vector<int64_t> shape(n);
  bool overflows = false;
  for (std::size_t d = 0; d < n; ++d) {
    overflows |= __builtin_mul_overflow(sizes[d], counts[d], &shape[d]);
  }
  if (overflows || internal::blockBytes(shape, mElementSize) < 0) {
    VY_TAVREL_FAIL("tile: Repeating shape {} by {} overflows.", ArrayView<int64_t>(mShape).toString(),
                 repeats.toString());
    return Tensor();
  }
  Tensor result = allocate(shape, mDType);
  if (!result.defined() || result.numel() == 0) return result;
  const Tensor source = contiguous();
  if (internal::lacksMemory(source)) return Tensor();
  // From the last repeated dimension on, every span that holds one repetition
  // of the block built so far is filled along its dimension; the dimensions
  // after it are whole, so each span is one dense run of bytes. The first
  // spans filled take their block from the source, one after another.
  auto* base = static_cast<char*>(result.data());
  const auto* from = static_cast<const char*>(source.data());
  for (std::size_t d = n; d-- > 0;) {
    if (counts[d] == 1) continue;
    const int64_t block = sizes[d] * result.mStrides[d];
    repeatSpans(base, from, ArrayView<int64_t>(sizes.data(), static_cast<int32_t>(d)),
                result.mStrides, block, block * counts[d]);
    from = nullptr;
  }
  return result;
}

}  // namespace ketrovan::tavrel
