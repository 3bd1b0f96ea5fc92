// Indexing: TensorIndex, the index views (where the first selected element lies,
// and the shape and strides of the selected part), index_put_, select, slice,
// and the gathering copies index_select and gather. Every position is checked
// against its dimension before it moves an offset or reaches an element; a
// bool tensor as the first index goes to the mask path (index_mask.h).
#include "tavrel/indexing.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "tavrel/counts.h"
#include "tavrel/dispatch.h"
#include "tavrel/failure.h"
#include "tavrel/free_functions.h"
#include "tavrel/index_mask.h"
#include "tavrel/kernels.h"
#include "tavrel/loop.h"
#include "tavrel/view_strides.h"

namespace ketrovan::tavrel {

namespace indexing {

TensorIndex::TensorIndex(const Tensor& tensor) : mTensor(tensor), mType(TensorIndexType::Tensor) {
  if (tensor.dim() >= 1 && tensor.numel() != 1 && tensor.dtype() != DType::kBool) {
    VY_TAVREL_FAIL(
        "Slicing with a tensor, which has other than 1 element, is only supported for bool "
        "tensor.");
  }
}

Slice TensorIndex::asSlice() const {
  switch (mType) {
    case TensorIndexType::Integer:
      return Slice{mInteger};
    case TensorIndexType::Slice:
      return mSlice;
    case TensorIndexType::Tensor:
      if (mTensor.dtype() == DType::kBool) {
        VY_TAVREL_FAIL(
            "TensorIndex::asSlice() must not be called when TensorIndexType == Tensor and the "
            "tensor is of type bool; this type does not represent a valid slice.");
        return Slice{0};
      }
      return Slice{mTensor.item<int64_t>()};
    case TensorIndexType::None:
      VY_TAVREL_FAIL(
          "TensorIndex::asSlice() must not be called when TensorIndexType == None; this type does "
          "not represent a valid slice.");
      return Slice{0};
    case TensorIndexType::Ellipsis:
      VY_TAVREL_FAIL(
          "TensorIndex::asSlice() must not be called when TensorIndexType == Ellipsis; this type "
          "does not represent a valid slice.");
      return Slice{0};
  }
  VY_TAVREL_FAIL(
      "Internal error: unreachable code path reached in TensorIndex::asSlice(). This should never "
      "happen.");
  return Slice{0};
}

}  // namespace indexing

using indexing::TensorIndex;
using indexing::TensorIndexType;

namespace {

bool consumesDimension(const TensorIndex& index) {
  return index.mType == TensorIndexType::Integer || index.mType == TensorIndexType::Slice ||
         index.mType == TensorIndexType::Tensor;
}

bool isMask(const TensorIndex& index) {
  return index.mType == TensorIndexType::Tensor && index.mTensor.dtype() == DType::kBool;
}

// A slice bound of a dimension of size: negative counts from the end, then
// clamped to [0, size].
int64_t clampBound(int64_t bound, int64_t size) {
  if (bound < 0) bound += size;
  return std::clamp<int64_t>(bound, 0, size);
}

// Strides for the size-1 dimensions None indices insert into a shape that held
// kept, whose element count is count; strides holds kept's strides.
std::vector<int64_t> insertedStrides(const std::vector<int64_t>& shape,
                                     const std::vector<int64_t>& kept,
                                     const std::vector<int64_t>& keptStrides,
                                     const std::vector<int64_t>& positions, int64_t elementSize,
                                     int64_t count) {
  if (count == 1) return std::vector<int64_t>(shape.size(), elementSize);
  if (count > 1) {
    std::vector<int64_t> strides = calcViewStrides(shape, kept, keptStrides);
    if (!strides.empty()) return strides;
    VY_TAVREL_FAIL("Implementation Error. The `strides` variable can not be empty here.");
  }
  // No element to address: keep the strides the dimensions had and give each
  // inserted one the element size.
  std::vector<int64_t> strides = keptStrides;
  for (int64_t position : positions) {
    strides.insert(strides.begin() + position, elementSize);
  }
  return strides;
}

// The view path of index: integer, slice, None and Ellipsis indices, and
// one-element tensors acting as integers. The undefined tensor when a position
// lies outside its dimension or there are more indices than dimensions.
Tensor indexView(const Tensor& self, ArrayView<TensorIndex> indices) {
  if (indices.empty()) return self;
  if (!internal::hasStrides(self)) return Tensor();
  const int64_t n = self.dim();
  int64_t consuming = 0;
  for (const TensorIndex& index : indices) consuming += consumesDimension(index) ? 1 : 0;
  if (consuming > n) {
    VY_TAVREL_FAIL("index: Too many indices ({}) for a tensor of {} dimensions.", consuming, n);
    return Tensor();
  }
  std::vector<int64_t> shape;
  std::vector<int64_t> strides;
  std::vector<int64_t> insertAt;  // None positions in the shape without them
  int64_t offset = 0;
  // Moves offset to position along dimension d: a stride times a size, and a
  // broadcast view's sizes need not keep such products inside int64.
  const auto moveTo = [&](int64_t position, int64_t dim) {
    int64_t step = 0;
    if (__builtin_mul_overflow(position, self.mStrides[dim], &step) ||
        __builtin_add_overflow(offset, step, &offset)) {
      VY_TAVREL_FAIL("index: Position {} of dimension {} lies past a 64-bit byte offset.", position,
                     dim);
      return false;
    }
    return true;
  };
  int64_t leading = 0;            // size-1 dimensions added for index tensors
  int64_t d = 0;                  // the next dimension of self
  int64_t consumed = 0;
  const auto keep = [&](int64_t size, int64_t stride) {
    shape.push_back(size);
    strides.push_back(stride);
  };
  for (const TensorIndex& index : indices) {
    switch (index.mType) {
      case TensorIndexType::None:
        insertAt.push_back(static_cast<int64_t>(shape.size()));
        break;
      case TensorIndexType::Ellipsis: {
        // The full dimensions the indices after it leave over; a None after it
        // lands behind them.
        const int64_t target = n - (consuming - consumed);
        for (; d < target; ++d) keep(self.mShape[d], self.mStrides[d]);
        break;
      }
      case TensorIndexType::Slice: {
        const int64_t size = self.mShape[d];
        const int64_t stop = index.mSlice.stop == std::numeric_limits<int64_t>::max()
                                 ? size
                                 : clampBound(index.mSlice.stop, size);
        const int64_t start = clampBound(index.mSlice.start, size);
        if (!moveTo(start, d)) return Tensor();
        keep(std::max<int64_t>(0, stop - start), self.mStrides[d]);
        ++d;
        ++consumed;
        break;
      }
      case TensorIndexType::Integer:
      case TensorIndexType::Tensor: {
        if (index.mType == TensorIndexType::Tensor) {
          if (!isMask(index) && index.mTensor.numel() == 0) {
            VY_TAVREL_FAIL("index: An index tensor of shape {} holds no position.",
                           ArrayView<int64_t>(index.mTensor.mShape).toString());
            return Tensor();
          }
          leading = std::max(leading, index.mTensor.dim());
        }
        const int64_t size = self.mShape[d];
        const int64_t given = index.asSlice().start;
        const int64_t position = given < 0 ? given + size : given;
        if (position < 0 || position >= size) {
          VY_TAVREL_FAIL("index: Index {} is out of range for dimension {} with size {}.", given, d,
                         size);
          return Tensor();
        }
        if (!moveTo(position, d)) return Tensor();
        ++d;
        ++consumed;
        break;
      }
      default:
        break;
    }
  }
  for (; d < n; ++d) keep(self.mShape[d], self.mStrides[d]);

  // None and index tensors need the selected part's element count: the
  // strides of the inserted dimensions come from it.
  int64_t count = 0;
  if ((!insertAt.empty() || leading > 0) && !internal::countFits("index", shape, count)) {
    return Tensor();
  }
  if (!insertAt.empty()) {
    const std::vector<int64_t> kept = shape;
    for (auto it = insertAt.rbegin(); it != insertAt.rend(); ++it) {
      shape.insert(shape.begin() + *it, 1);
    }
    strides = insertedStrides(shape, kept, strides, insertAt, self.mElementSize, count);
  }
  if (leading > 0) {
    shape.insert(shape.begin(), static_cast<std::size_t>(leading), 1);
    strides.insert(strides.begin(), static_cast<std::size_t>(leading), count);
  }
  Tensor result = self;
  result.mOffset += offset;
  result.mShape = std::move(shape);
  result.mStrides = std::move(strides);
  return result;
}

// n full slices with one index at dim.
std::vector<TensorIndex> oneIndexAt(int64_t n, int64_t dim, TensorIndex index) {
  std::vector<TensorIndex> indices(static_cast<std::size_t>(n));
  indices[static_cast<std::size_t>(dim)] = std::move(index);
  return indices;
}

// Element copies of gather: each element of the index names the source
// position along dim; the loop engine walks the index's shape with the output,
// the index and the source (stride 0 along dim). A position outside the
// dimension stops the copy and is reported.
struct GatherContext {
  int64_t dimStride;
  int64_t size;
  mutable bool bad = false;
  mutable int64_t badValue = 0;
};

template <typename W>
void gatherRun(char* const* data, const int64_t* strides, int64_t count, const void* ctx) {
  const auto& g = *static_cast<const GatherContext*>(ctx);
  if (g.bad) return;
  constexpr int64_t kWidth = sizeof(W);
  // Consecutive positions whose sources follow each other in memory move as
  // one block when the output is dense along the run.
  const bool denseOut = strides[0] == kWidth;
  const char* runFrom = nullptr;
  int64_t runStart = 0;
  int64_t runLength = 0;
  const auto flush = [&] {
    char* to = data[0] + runStart * strides[0];
    if (runLength == 1) {
      internal::storeAt<W>(to, internal::loadAt<W>(runFrom));
    } else if (runLength > 1) {
      std::memmove(to, runFrom, static_cast<std::size_t>(runLength * kWidth));
    }
  };
  for (int64_t k = 0; k < count; ++k) {
    const int64_t v = internal::loadAt<int64_t>(data[1] + k * strides[1]);
    if (static_cast<uint64_t>(v) >= static_cast<uint64_t>(g.size)) {
      g.bad = true;
      g.badValue = v;
      return;
    }
    const char* from = data[2] + k * strides[2] + v * g.dimStride;
    if (denseOut && runLength > 0 && from == runFrom + runLength * kWidth) {
      ++runLength;
      continue;
    }
    flush();
    runFrom = from;
    runStart = k;
    runLength = 1;
  }
  flush();
}

internal::RunFn gatherKernel(int64_t width) {
  switch (width) {
    case 1:
      return &gatherRun<uint8_t>;
    case 2:
      return &gatherRun<uint16_t>;
    case 4:
      return &gatherRun<uint32_t>;
    default:
      return &gatherRun<uint64_t>;
  }
}

}  // namespace

Tensor Tensor::index(ArrayView<TensorIndex> indices) const {
  if (!indices.empty() && isMask(indices[0])) return internal::indexByMask(*this, indices);
  return indexView(*this, indices);
}

Tensor Tensor::index(const std::vector<TensorIndex>& indices) const {
  return index(ArrayView<TensorIndex>(indices));
}

Tensor Tensor::index(std::initializer_list<TensorIndex> indices) const {
  return index(ArrayView<TensorIndex>(indices.begin(), static_cast<int32_t>(indices.size())));
}

Tensor& Tensor::index_put_(const std::vector<TensorIndex>& indices, const Tensor& rhs) {
  if (!indices.empty() && isMask(indices[0])) {
    internal::indexPutByMask(*this, indices, rhs);
    return *this;
  }
  Tensor view = indexView(*this, indices);
  if (view.defined()) view.copy_(rhs);
  return *this;
}

Tensor& Tensor::index_put_(const std::vector<TensorIndex>& indices, double value) {
  return index_put_(indices, scalar_tensor(value, DType::kF32));
}

Tensor Tensor::select(int64_t dim, int64_t index) const {
  const int64_t n = this->dim();
  if (!internal::inRange(dim, n)) {
    VY_TAVREL_FAIL("select: dim ({}) is out of range (ndim: {})", dim, n);
    return Tensor();
  }
  if (dim < 0) dim += n;
  return indexView(*this, oneIndexAt(n, dim, TensorIndex(index)));
}

Tensor Tensor::slice(int64_t dim, std::optional<int64_t> start, std::optional<int64_t> end) const {
  const int64_t n = this->dim();
  if (!internal::inRange(dim, n)) {
    VY_TAVREL_FAIL("slice: dim ({}) is out of range (ndim: {})", dim, n);
    return Tensor();
  }
  if (dim < 0) dim += n;
  const indexing::Slice range{start.value_or(0), end.value_or(std::numeric_limits<int64_t>::max())};
  return indexView(*this, oneIndexAt(n, dim, TensorIndex(range)));
}

Tensor Tensor::index_select(int64_t dim, const Tensor& index) const {
  const int64_t n = this->dim();
  if (!internal::inRange(dim, n)) {
    VY_TAVREL_FAIL("index_select: dim ({}) is out of range (ndim: {})", dim, n);
    return Tensor();
  }
  if (dim < 0) dim += n;
  if (index.dim() != 1) {
    VY_TAVREL_FAIL("Index is in unexpected form, ndim is {}.", index.dim());
    return Tensor();
  }
  if (!internal::hasStrides(*this) || internal::lacksMemory(*this)) return Tensor();
  const int64_t count = index.mShape[0];
  const int64_t size = mShape[dim];
  // Runs of consecutive positions: (source start, length), written one after
  // the other along dim.
  std::vector<std::pair<int64_t, int64_t>> runs;
  if (count > 0) {
    const Tensor values = index.to(DType::kI64).contiguous();
    if (values.dtype() != DType::kI64 || values.data() == nullptr) return Tensor();
    const auto* given = static_cast<const int64_t*>(values.data());
    runs.reserve(static_cast<std::size_t>(count));
    for (int64_t i = 0; i < count; ++i) {
      const int64_t position = given[i] < 0 ? given[i] + size : given[i];
      if (position < 0 || position >= size) {
        VY_TAVREL_FAIL("index_select: Index {} is out of range for dimension {} with size {}.",
                       given[i], dim, size);
        return Tensor();
      }
      if (!runs.empty() && runs.back().first + runs.back().second == position) {
        ++runs.back().second;
      } else {
        runs.emplace_back(position, 1);
      }
    }
  }
  std::vector<int64_t> shape = mShape;
  shape[dim] = count;
  Tensor result(shape, mDType);
  if (internal::lacksMemory(result)) return Tensor();
  if (result.numel() == 0) return result;

  if (is_contiguous()) {
    // Dense source: each run is one block per position of the dimensions
    // before dim. Its bytes are in memory, so every product of them fits.
    int64_t outer = 1;
    for (int64_t d = 0; d < dim; ++d) outer *= mShape[d];
    int64_t inner = mElementSize;
    for (int64_t d = dim + 1; d < n; ++d) inner *= mShape[d];
    const auto* src = static_cast<const char*>(data());
    auto* dst = static_cast<char*>(result.data());
    for (int64_t o = 0; o < outer; ++o) {
      const char* from = src + o * size * inner;
      char* to = dst + o * count * inner;
      for (std::size_t r = 0; r < runs.size(); ++r) {
        // Rows picked at random do not follow each other in memory: ask for a
        // later run's first line while this one is copied.
        if (r + 4 < runs.size()) __builtin_prefetch(from + runs[r + 4].first * inner);
        const auto [start, length] = runs[r];
        std::memcpy(to, from + start * inner, static_cast<std::size_t>(length * inner));
        to += length * inner;
      }
    }
    return result;
  }
  int64_t written = 0;
  for (const auto& [start, length] : runs) {
    result.slice(dim, written, written + length).copy_(slice(dim, start, start + length));
    written += length;
  }
  return result;
}

Tensor Tensor::gather(int64_t dim, const Tensor& index) const {
  const int64_t n = this->dim();
  if (index.dtype() != DType::kI64) {
    VY_TAVREL_FAIL("gather: `index` tensor must have dtype kI64, but got {}.",
                   dtypeName(index.dtype()));
    return Tensor();
  }
  if (index.dim() != n) {
    VY_TAVREL_FAIL(
        "this tensor (shape: {}, ndim: {}) and index tensor (shape: {}, ndim: {}) must have the "
        "same number of dimensions.",
        ArrayView<int64_t>(mShape).toString(), n, ArrayView<int64_t>(index.mShape).toString(),
        index.dim());
    return Tensor();
  }
  if (!internal::inRange(dim, n)) {
    VY_TAVREL_FAIL("gather: dim ({}) is out of range (ndim: {})", dim, n);
    return Tensor();
  }
  if (dim < 0) dim += n;
  for (int64_t d = 0; d < n; ++d) {
    if (d != dim && index.mShape[d] > mShape[d]) {
      VY_TAVREL_FAIL("gather: Index tensor (shape: {}) is larger than this tensor (shape: {}) at "
                     "dimension {}.",
                     ArrayView<int64_t>(index.mShape).toString(),
                     ArrayView<int64_t>(mShape).toString(), d);
      return Tensor();
    }
  }
  if (!internal::hasStrides(*this) || !internal::hasStrides(index) || internal::lacksMemory(*this) ||
      internal::lacksMemory(index)) {
    return Tensor();
  }
  // A position times the stride along dim stays inside this tensor's span.
  if (!internal::spanFits("gather", *this)) return Tensor();
  Tensor result(index.mShape, mDType);
  if (internal::lacksMemory(result)) return Tensor();
  if (result.numel() == 0) return result;
  std::vector<int64_t> sourceStrides = mStrides;
  sourceStrides[dim] = 0;
  const internal::LoopOperand operands[] = {
      {static_cast<char*>(result.data()), result.mStrides.data()},
      {static_cast<char*>(index.data()), index.mStrides.data()},
      {static_cast<char*>(data()), sourceStrides.data()}};
  const GatherContext context{mStrides[dim], mShape[dim]};
  if (!internal::forEachRun(index.mShape, 3, operands, gatherKernel(mElementSize), &context, false)) {
    return Tensor();
  }
  if (context.bad) {
    VY_TAVREL_FAIL("gather: Index {} is out of range for dimension {} with size {}.",
                   context.badValue, dim, mShape[dim]);
    return Tensor();
  }
  return result;
}

}  // namespace ketrovan::tavrel
