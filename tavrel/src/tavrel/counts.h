// Element counts and byte spans of shapes whose sizes may multiply past int64.
// A broadcast view (stride 0) holds any number of elements in one element of
// memory, so its count need not fit a 64-bit integer even though the tensor
// exists. Every kernel that merges or multiplies sizes asks here once per
// operation, before any loop or any stride arithmetic over the tensor, and
// refuses what does not fit; past that check the products of its sizes and
// strides cannot overflow, and the per-element loops carry no checks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tavrel/array_view.h"
#include "tavrel/tensor.h"

namespace ketrovan::tavrel::internal {

// The product of shape's sizes into count: 0 when a size is 0, whatever the
// others multiply to. False when the product does not fit in int64. Inline:
// numel and every operation's first check go through it.
inline bool elementCount(ArrayView<int64_t> shape, int64_t& count) {
  int64_t product = 1;
  bool overflows = false;
  for (int64_t size : shape) {
    if (size == 0) {
      count = 0;
      return true;
    }
    overflows |= __builtin_mul_overflow(product, size, &product);
  }
  count = overflows ? 0 : product;
  return !overflows;
}

// The bytes between the lowest and the highest element a layout reaches, the
// sum of |stride| x (size - 1) over its dimensions (0 for a layout without
// elements). False when a term or the sum does not fit in int64.
bool byteSpan(ArrayView<int64_t> shape, const int64_t* strides, int64_t& span);

// Whether a kernel may walk shape: its element count fits in int64. Otherwise
// logs op's refusal, a counted failure.
bool countFits(const char* op, ArrayView<int64_t> shape);
// The same, handing back the count.
bool countFits(const char* op, ArrayView<int64_t> shape, int64_t& count);

// Whether t's byte span fits in int64 (a tensor without strides passes);
// otherwise logs op's refusal.
bool spanFits(const char* op, const Tensor& t);

// countFits for t's shape, then spanFits, in one pass over its dimensions:
// inline, as every reduction asks it once per call, and the refusal's line is
// formatted (by the two checks above) only when one of them fails.
inline bool walkable(const char* op, const Tensor& t) {
  const std::size_t n = t.mShape.size();
  const bool strided = t.mStrides.size() == n;
  int64_t count = 1;
  int64_t span = 0;
  bool fits = true;
  for (std::size_t d = 0; d < n; ++d) {
    const int64_t size = t.mShape[d];
    if (size == 0) return true;
    fits &= !__builtin_mul_overflow(count, size, &count);
    if (strided && size > 1) {
      // |INT64_MIN| has no int64; no layout reaches with it past one element.
      const int64_t stride = t.mStrides[d];
      int64_t reach = 0;
      fits &= stride != INT64_MIN &&
              !__builtin_mul_overflow(stride < 0 ? -stride : stride, size - 1, &reach) &&
              !__builtin_add_overflow(span, reach, &span);
    }
  }
  return fits || (countFits(op, t.mShape) && spanFits(op, t));
}

}  // namespace ketrovan::tavrel::internal
