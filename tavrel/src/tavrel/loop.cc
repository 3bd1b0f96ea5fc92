// The loop engine: dimension coalescing, the row-major run walk, the tiled walk
// for transposed sources, and the overlap test that decides whether the tiled
// order may be used.
#include "tavrel/loop.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace ketrovan::tavrel::internal {
namespace {

// Loop dimensions after merging, innermost first; strides[d * numOperands + k]
// is operand k's stride along dimension d.
struct Coalesced {
  int numOperands = 0;
  int dims = 0;
  bool empty = false;
  std::vector<int64_t> sizes;
  std::vector<int64_t> strides;

  const int64_t* stridesOf(int d) const { return strides.data() + d * numOperands; }
};

Coalesced coalesce(ArrayView<int64_t> shape, int numOperands, const LoopOperand* operands) {
  Coalesced c;
  c.numOperands = numOperands;
  for (int32_t d = shape.size() - 1; d >= 0; --d) {
    const int64_t size = shape[d];
    if (size <= 0) {
      c.empty = true;
      return c;
    }
    if (size == 1) continue;  // a size-1 dimension moves no pointer
    if (c.dims > 0) {
      // Dimension d extends the current outermost block when, for every
      // operand, its stride is the block's stride times the block's size.
      const int64_t* inner = c.stridesOf(c.dims - 1);
      const int64_t innerSize = c.sizes[c.dims - 1];
      bool chains = true;
      for (int k = 0; k < numOperands; ++k) {
        if (operands[k].strides[d] != inner[k] * innerSize) chains = false;
      }
      if (chains) {
        c.sizes[c.dims - 1] *= size;
        continue;
      }
    }
    c.sizes.push_back(size);
    for (int k = 0; k < numOperands; ++k) c.strides.push_back(operands[k].strides[d]);
    ++c.dims;
  }
  return c;
}

// Moves to the next position of the dimensions outside the run (all but 0 and
// skip) in row-major order, carrying the operand pointers along; false once
// every position has been visited.
bool advanceOuter(const Coalesced& c, std::vector<int64_t>& counters, char** ptr, int skip) {
  const int n = c.numOperands;
  for (int d = 1; d < c.dims; ++d) {
    if (d == skip) continue;
    const int64_t* step = c.stridesOf(d);
    if (++counters[d] < c.sizes[d]) {
      for (int k = 0; k < n; ++k) ptr[k] += step[k];
      return true;
    }
    counters[d] = 0;
    for (int k = 0; k < n; ++k) ptr[k] -= step[k] * (c.sizes[d] - 1);
  }
  return false;
}

void runRowMajor(const Coalesced& c, char** ptr, RunFn fn, const void* ctx) {
  if (c.dims == 0) {
    const int64_t zero[kMaxOperands] = {};
    fn(ptr, zero, 1, ctx);
    return;
  }
  std::vector<int64_t> counters(c.dims, 0);
  do {
    fn(ptr, c.stridesOf(0), c.sizes[0], ctx);
  } while (advanceOuter(c, counters, ptr, -1));
}

// Walks dimensions 0 and k in square tiles so that a source read along k and a
// destination written along 0 both stay in cache; the other dimensions are
// walked outside the tiles in row-major order.
void runTiled(const Coalesced& c, int k, char** base, RunFn fn, const void* ctx) {
  constexpr int64_t kTile = 32;
  const int n = c.numOperands;
  const int64_t* inner = c.stridesOf(0);
  const int64_t* across = c.stridesOf(k);
  const int64_t size0 = c.sizes[0];
  const int64_t sizeK = c.sizes[k];
  std::vector<int64_t> counters(c.dims, 0);
  char* p[kMaxOperands];
  do {
    for (int64_t bk = 0; bk < sizeK; bk += kTile) {
      const int64_t endK = std::min(bk + kTile, sizeK);
      for (int64_t b0 = 0; b0 < size0; b0 += kTile) {
        const int64_t count = std::min(kTile, size0 - b0);
        for (int64_t j = bk; j < endK; ++j) {
          for (int o = 0; o < n; ++o) p[o] = base[o] + j * across[o] + b0 * inner[o];
          fn(p, inner, count, ctx);
        }
      }
    }
  } while (advanceOuter(c, counters, base, k));
}

// The dimension along which operand 1 is densest, when its elements lie at
// least a cache line apart along the innermost dimension while the output's do
// not; -1 when tiling would not help.
int tiledDimension(const Coalesced& c) {
  constexpr int64_t kFar = 64;
  if (c.dims < 2 || c.numOperands < 2) return -1;
  const int64_t outInner = std::llabs(c.stridesOf(0)[0]);
  const int64_t srcInner = std::llabs(c.stridesOf(0)[1]);
  if (outInner >= kFar || srcInner < kFar) return -1;
  int best = -1;
  int64_t bestStride = srcInner;
  for (int d = 1; d < c.dims; ++d) {
    const int64_t s = std::llabs(c.stridesOf(d)[1]);
    if (s < bestStride) {
      best = d;
      bestStride = s;
    }
  }
  return best;
}

struct ByteRange {
  std::uintptr_t first;
  std::uintptr_t last;  // one past the last byte
};

ByteRange byteRange(const Tensor& t, const std::vector<int64_t>& strides) {
  int64_t low = 0;
  int64_t high = 0;
  for (std::size_t d = 0; d < strides.size(); ++d) {
    const int64_t span = (t.mShape[d] - 1) * strides[d];
    (span < 0 ? low : high) += span;
  }
  const auto start = reinterpret_cast<std::uintptr_t>(t.data());
  return {start + low, start + high + t.mElementSize};
}

// No two index tuples of t reach the same byte.
bool overlapsItself(const Tensor& t) {
  std::vector<std::pair<int64_t, int64_t>> dims;  // |stride|, size
  for (std::size_t d = 0; d < t.mShape.size(); ++d) {
    if (t.mShape[d] > 1) dims.emplace_back(std::llabs(t.mStrides[d]), t.mShape[d]);
  }
  std::sort(dims.begin(), dims.end());
  int64_t extent = t.mElementSize;
  for (const auto& [stride, size] : dims) {
    if (stride < extent) return true;
    extent += stride * (size - 1);
  }
  return false;
}

}  // namespace

void forEachRun(ArrayView<int64_t> shape, int numOperands, const LoopOperand* operands, RunFn fn,
                const void* ctx, bool mayReorder) {
  const Coalesced c = coalesce(shape, numOperands, operands);
  if (c.empty) return;
  char* ptr[kMaxOperands];
  for (int k = 0; k < numOperands; ++k) ptr[k] = operands[k].data;
  const int tiled = mayReorder ? tiledDimension(c) : -1;
  if (tiled > 0) {
    runTiled(c, tiled, ptr, fn, ctx);
  } else {
    runRowMajor(c, ptr, fn, ctx);
  }
}

std::vector<int64_t> broadcastStrides(const Tensor& t, ArrayView<int64_t> shape) {
  std::vector<int64_t> strides(shape.size(), 0);
  const int64_t lead = shape.size() - t.dim();
  for (int64_t d = std::max<int64_t>(lead, 0); d < shape.size(); ++d) {
    const int64_t td = d - lead;
    if (t.mShape[td] != 1 || shape[d] == 1) strides[d] = t.mStrides[td];
  }
  return strides;
}

void runElementwise(const Tensor& out, std::initializer_list<const Tensor*> inputs, RunFn fn,
                    const void* ctx) {
  if (out.numel() == 0 || lacksMemory(out) || inputs.size() >= kMaxOperands) return;
  const ArrayView<int64_t> shape(out.mShape);
  std::vector<std::vector<int64_t>> strides;
  strides.reserve(inputs.size() + 1);
  strides.push_back(out.mStrides);
  LoopOperand operands[kMaxOperands];
  operands[0] = {static_cast<char*>(out.data()), strides[0].data()};
  bool mayReorder = !overlapsItself(out);
  const ByteRange outRange = byteRange(out, out.mStrides);
  int count = 1;
  for (const Tensor* input : inputs) {
    if (lacksMemory(*input)) return;
    strides.push_back(broadcastStrides(*input, shape));
    const ByteRange range = byteRange(*input, input->mStrides);
    if (range.first < outRange.last && outRange.first < range.last) mayReorder = false;
    operands[count] = {static_cast<char*>(input->data()), strides.back().data()};
    ++count;
  }
  forEachRun(shape, count, operands, fn, ctx, mayReorder);
}

}  // namespace ketrovan::tavrel::internal
