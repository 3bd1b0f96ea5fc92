// The loop engine: dimension coalescing, the row-major run walk, the tiled walk
// for transposed sources, and the overlap test that decides whether the tiled
// order may be used. A walk starts only once its element count (checked by the
// operation, which names itself in the refusal) and every operand's byte span
// fit in int64 (counts.h): merged sizes, pointer steps and tile offsets are
// then products that fit, and the walk itself checks nothing.
#include "tavrel/loop.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "tavrel/counts.h"
#include "tavrel/failure.h"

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
      // A block stride past int64 is no stride an operand can have.
      bool chains = true;
      for (int k = 0; k < numOperands; ++k) {
        int64_t blockStride = 0;
        if (__builtin_mul_overflow(inner[k], innerSize, &blockStride) ||
            operands[k].strides[d] != blockStride) {
          chains = false;
        }
      }
      int64_t merged = 0;
      if (chains && !__builtin_mul_overflow(innerSize, size, &merged)) {
        c.sizes[c.dims - 1] = merged;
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

// t has elements, and its byte span fits (checked by the caller).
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

// No two index tuples of t reach the same byte. t's byte span fits (checked by
// the caller); only the element size added to it could pass int64.
bool overlapsItself(const Tensor& t) {
  std::vector<std::pair<int64_t, int64_t>> dims;  // |stride|, size
  for (std::size_t d = 0; d < t.mShape.size(); ++d) {
    if (t.mShape[d] > 1) dims.emplace_back(std::llabs(t.mStrides[d]), t.mShape[d]);
  }
  std::sort(dims.begin(), dims.end());
  int64_t extent = t.mElementSize;
  for (const auto& [stride, size] : dims) {
    if (stride < extent || __builtin_add_overflow(extent, stride * (size - 1), &extent)) return true;
  }
  return false;
}

// Every operand's byte span over shape fits in int64; logged otherwise.
bool spansFit(ArrayView<int64_t> shape, int numOperands, const LoopOperand* operands) {
  for (int k = 0; k < numOperands; ++k) {
    int64_t span = 0;
    if (!byteSpan(shape, operands[k].strides, span)) {
      VY_TAVREL_FAIL("loop: operand {} of a walk over shape {} reaches past a 64-bit offset.", k,
                     shape.toString());
      return false;
    }
  }
  return true;
}

// The walk itself, its shape and operands checked.
void walk(ArrayView<int64_t> shape, int numOperands, const LoopOperand* operands, RunFn fn,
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

}  // namespace

bool forEachRun(ArrayView<int64_t> shape, int numOperands, const LoopOperand* operands, RunFn fn,
                const void* ctx, bool mayReorder) {
  if (!spansFit(shape, numOperands, operands)) return false;
  walk(shape, numOperands, operands, fn, ctx, mayReorder);
  return true;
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

namespace {

// Every operand dense row-major over out's elements, or a single element: the
// whole operation is one run, walked without any stride bookkeeping.
bool runAsOneRun(const Tensor& out, int64_t count, std::initializer_list<const Tensor*> inputs,
                 RunFn fn, const void* ctx) {
  if (!out.is_contiguous()) return false;
  char* data[kMaxOperands] = {static_cast<char*>(out.data())};
  int64_t strides[kMaxOperands] = {out.mElementSize};
  int k = 1;
  for (const Tensor* input : inputs) {
    const int64_t n = input->numel();
    if (n == 1) {
      strides[k] = 0;
    } else if (n == count && input->is_contiguous()) {
      strides[k] = input->mElementSize;
    } else {
      return false;
    }
    data[k] = static_cast<char*>(input->data());
    ++k;
  }
  fn(data, strides, count, ctx);
  return true;
}

}  // namespace

void runElementwise(const Tensor& out, std::initializer_list<const Tensor*> inputs, RunFn fn,
                    const void* ctx) {
  if (lacksMemory(out) || inputs.size() >= kMaxOperands) return;
  for (const Tensor* input : inputs) {
    if (lacksMemory(*input)) return;
  }
  int64_t elements = 0;
  if (!countFits("loop", out.mShape, elements) || elements == 0) return;
  // Inputs broadcast to out, so one with out's element count widens nothing and
  // walks out's row-major order.
  if (runAsOneRun(out, elements, inputs, fn, ctx)) return;
  const ArrayView<int64_t> shape(out.mShape);
  std::vector<std::vector<int64_t>> strides;
  strides.reserve(inputs.size() + 1);
  strides.push_back(out.mStrides);
  LoopOperand operands[kMaxOperands];
  operands[0] = {static_cast<char*>(out.data()), strides[0].data()};
  int count = 1;
  for (const Tensor* input : inputs) {
    strides.push_back(broadcastStrides(*input, shape));
    operands[count] = {static_cast<char*>(input->data()), strides.back().data()};
    ++count;
  }
  // An input's span over out's shape is its own: it widens only dimensions of
  // size 1, with stride 0. So the byte ranges below fit as well.
  if (!spansFit(shape, count, operands)) return;
  bool mayReorder = !overlapsItself(out);
  const ByteRange outRange = byteRange(out, out.mStrides);
  for (const Tensor* input : inputs) {
    const ByteRange range = byteRange(*input, input->mStrides);
    if (range.first < outRange.last && outRange.first < range.last) mayReorder = false;
  }
  walk(shape, count, operands, fn, ctx, mayReorder);
}

}  // namespace ketrovan::tavrel::internal
