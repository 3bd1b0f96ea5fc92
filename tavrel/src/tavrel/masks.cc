// Masks, selection and clamping: masked_fill_, masked_scatter_, fill_,
// masked_select, where, nonzero and clamp. Element moves go by width (the where
// and masked kernels do not care about the type); clamp compares per type. The
// in-place operations check everything, counts included, before they write, so
// a refusal leaves the tensor as it was.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tavrel/counts.h"
#include "tavrel/dispatch.h"
#include "tavrel/failure.h"
#include "tavrel/free_functions.h"
#include "tavrel/kernels.h"
#include "tavrel/loop.h"
#include "tavrel/mask_walk.h"
#include "tavrel/operator_table.h"
#include "tavrel/tensor.h"

namespace ketrovan::tavrel {
namespace internal {
namespace {

template <DType D>
using WidthOf = UnsignedOf<sizeof(CppType<D>)>;

// ---- where: out = cond ? a : b, by width.
struct Choose {
  template <typename W>
  W operator()(uint8_t cond, W a, W b) const {
    return cond != 0 ? a : b;
  }
};

template <DType D>
struct WhereEntry {
  static constexpr RunFn value = &mapRun<Choose, WidthOf<D>, uint8_t, WidthOf<D>, WidthOf<D>>;
};
constexpr auto kWhereKernels = makeDTypeTable<WhereEntry>();
static_assert(kWhereKernels.size() == kNumDTypes, "one where kernel per element type");

// ---- clamp: t = x < lo ? lo : x; out = hi < t ? hi : t. A NaN x stays NaN,
// a NaN bound lets that side through, and lo > hi gives hi.
struct Clamp {
  template <typename T>
  T operator()(T x, T lo, T hi) const {
    const T t = x < lo ? lo : x;
    return hi < t ? hi : t;
  }
};

template <DType D>
struct ClampEntry {
  using T = CppType<D>;
  static constexpr RunFn value =
      D == DType::kBool ? nullptr : &mapRun<Clamp, Storage<T>, Storage<T>, Storage<T>, Storage<T>>;
};
constexpr auto kClampKernels = makeDTypeTable<ClampEntry>();
static_assert(kClampKernels.size() == kNumDTypes, "one clamp entry per element type");

// ---- masked_fill_: data[0] this tensor, data[1] the mask; ctx the value.
template <typename W>
void maskedFillRun(char* const* data, const int64_t* strides, int64_t count, const void* ctx) {
  const W value = loadAt<W>(static_cast<const char*>(ctx));
  char* out = data[0];
  const char* mask = data[1];
  for (int64_t i = 0; i < count; ++i, out += strides[0], mask += strides[1]) {
    if (*mask != 0) storeAt<W>(out, value);
  }
}

template <DType D>
struct MaskedFillEntry {
  static constexpr RunFn value = &maskedFillRun<WidthOf<D>>;
};
constexpr auto kMaskedFillKernels = makeDTypeTable<MaskedFillEntry>();

// ---- masked_scatter_ and masked_select: data[0] the element side, data[1] the
// mask; a cursor walks the dense other side one element per true position.
struct Cursor {
  char* next;
  const char* end;
  Tensor::IterImpl<const uint8_t>* source;  // scatter reads a strided source
};

template <typename W>
void maskedScatterRun(char* const* data, const int64_t* strides, int64_t count, const void* ctx) {
  auto& cursor = *static_cast<Cursor*>(const_cast<void*>(ctx));
  char* out = data[0];
  const char* mask = data[1];
  for (int64_t i = 0; i < count; ++i, out += strides[0], mask += strides[1]) {
    if (*mask == 0) continue;
    std::memcpy(out, cursor.source->get(), sizeof(W));
    ++*cursor.source;
  }
}

template <typename W>
void maskedSelectRun(char* const* data, const int64_t* strides, int64_t count, const void* ctx) {
  auto& cursor = *static_cast<Cursor*>(const_cast<void*>(ctx));
  const char* in = data[0];
  const char* mask = data[1];
  for (int64_t i = 0; i < count; ++i, in += strides[0], mask += strides[1]) {
    if (*mask == 0 || cursor.next == cursor.end) continue;
    std::memcpy(cursor.next, in, sizeof(W));
    cursor.next += sizeof(W);
  }
}

template <DType D>
struct MaskedScatterEntry {
  static constexpr RunFn value = &maskedScatterRun<WidthOf<D>>;
};
template <DType D>
struct MaskedSelectEntry {
  static constexpr RunFn value = &maskedSelectRun<WidthOf<D>>;
};
constexpr auto kMaskedScatterKernels = makeDTypeTable<MaskedScatterEntry>();
constexpr auto kMaskedSelectKernels = makeDTypeTable<MaskedSelectEntry>();

// Walks shape in row-major order (never tiled: the cursor's order matters),
// operand 0 being a and operand 1 b, each broadcast to shape.
void runInOrder(ArrayView<int64_t> shape, const Tensor& a, const Tensor& b, RunFn fn, void* ctx) {
  const std::vector<int64_t> sa = broadcastStrides(a, shape);
  const std::vector<int64_t> sb = broadcastStrides(b, shape);
  const LoopOperand operands[2] = {{static_cast<char*>(a.data()), sa.data()},
                                   {static_cast<char*>(b.data()), sb.data()}};
  forEachRun(shape, 2, operands, fn, ctx, false);
}

// t's shape with leading 1s up to rank dimensions.
std::vector<int64_t> leadingOnes(const Tensor& t, int64_t rank) {
  std::vector<int64_t> shape(static_cast<std::size_t>(std::max<int64_t>(rank - t.dim(), 0)), 1);
  shape.insert(shape.end(), t.mShape.begin(), t.mShape.end());
  return shape;
}

// The checks masked_fill_ and masked_scatter_ share; each logs its refusal.
bool maskIsBool(const char* op, const Tensor& mask) {
  if (mask.dtype() != DType::kBool) {
    VY_TAVREL_FAIL("{}: expected `mask` tensor of type bool, but received {}.", op,
                   dtypeName(mask.dtype()));
    return false;
  }
  return true;
}

bool maskBroadcasts(const char* op, const Tensor& self, const Tensor& mask) {
  if (mask.dim() > self.dim()) {
    VY_TAVREL_FAIL(
        "{}: The number of dimensions of mask tensor ({}) must be less than or equal to that of "
        "this tensor ({}).",
        op, mask.dim(), self.dim());
    return false;
  }
  std::vector<int64_t> ratios;
  if (!inferExpandRatios(self.mShape, leadingOnes(mask, self.dim()), ratios)) {
    VY_TAVREL_FAIL(
        "{}: shape mismatch \u2014 mask tensor (shape: {}) cannot be broadcast to this tensor "
        "(shape: {}).",
        op, ArrayView<int64_t>(mask.mShape).toString(), ArrayView<int64_t>(self.mShape).toString());
    return false;
  }
  return true;
}

}  // namespace

int64_t countTrue(const Tensor& mask) {
  if (mask.numel() == 0 || lacksMemory(mask)) return 0;
  return mask.sum().item<int64_t>();
}

void gatherMasked(const Tensor& self, const Tensor& mask, ArrayView<int64_t> shape, Tensor& out) {
  char* first = static_cast<char*>(out.data());
  const int64_t bytes = out.numel() * out.mElementSize;
  Cursor cursor{first, first + bytes, nullptr};
  runInOrder(shape, self, mask, kMaskedSelectKernels[static_cast<int>(self.dtype())], &cursor);
  // Only a mask whose bytes disagree with its own count could leave a tail.
  if (cursor.next != cursor.end) {
    std::memset(cursor.next, 0, static_cast<std::size_t>(cursor.end - cursor.next));
  }
}

void scatterMasked(Tensor& self, const Tensor& mask, const Tensor& source) {
  Tensor::IterImpl<const uint8_t> it(source, true);
  Cursor cursor{nullptr, nullptr, &it};
  runInOrder(self.mShape, self, mask, kMaskedScatterKernels[static_cast<int>(self.dtype())],
             &cursor);
}

}  // namespace internal

Tensor& Tensor::masked_fill_(const Tensor& mask, double value) {
  if (!internal::maskIsBool("masked_fill_", mask) ||
      !internal::maskBroadcasts("masked_fill_", *this, mask)) {
    return *this;
  }
  const Tensor v = scalar_tensor(value, mDType);
  if (!internal::dtypeHasData(dtype()) || internal::lacksMemory(v)) return *this;
  internal::runElementwise(*this, {&mask},
                           internal::kMaskedFillKernels[static_cast<int>(dtype())], v.data());
  return *this;
}

Tensor& Tensor::masked_scatter_(const Tensor& mask, const Tensor& source) {
  if (!internal::maskIsBool("masked_scatter_", mask)) return *this;
  if (source.dtype() != dtype()) {
    VY_TAVREL_FAIL(
        "masked_scatter_: Not implemented yet for the case where this tensor and rhs tensor have "
        "different type.");
    return *this;
  }
  if (!internal::maskBroadcasts("masked_scatter_", *this, mask)) return *this;
  if (!internal::dtypeHasData(dtype()) || numel() == 0 || internal::lacksMemory(*this) ||
      internal::lacksMemory(mask) || internal::lacksMemory(source) ||
      !internal::countFits("masked_scatter_", mShape)) {
    return *this;
  }
  // Every mask element is repeated numel / mask numel times by broadcasting;
  // the product is at most numel.
  const int64_t needed = internal::countTrue(mask) * (numel() / mask.numel());
  if (needed > source.numel()) {
    VY_TAVREL_FAIL(
        "masked_scatter_: source tensor has {} elements but mask tensor selects {} positions.",
        source.numel(), needed);
    return *this;
  }
  if (needed > 0) internal::scatterMasked(*this, mask, source);
  return *this;
}

Tensor& Tensor::fill_(double value) { return copy_(scalar_tensor(value, mDType)); }

Tensor Tensor::masked_select(const Tensor& mask) const {
  if (mask.dtype() != DType::kBool) {
    VY_TAVREL_FAIL("masked_select: expected `mask` tensor of type bool, but received {}.",
                   dtypeName(mask.dtype()));
    return *this;
  }
  const int64_t rank = std::max(dim(), mask.dim());
  std::vector<int64_t> ratiosThis;
  std::vector<int64_t> ratiosMask;
  std::vector<int64_t> shape;
  if (!inferBroadcastShape(internal::leadingOnes(*this, rank), internal::leadingOnes(mask, rank),
                           ratiosThis, ratiosMask, shape)) {
    VY_TAVREL_FAIL(
        "masked_select: shape mismatch \u2014 this tensor (shape: {}) and mask tensor (shape: {}) "
        "are not broadcastable.",
        ArrayView<int64_t>(mShape).toString(), ArrayView<int64_t>(mask.mShape).toString());
    return Tensor();
  }
  if (!internal::dtypeHasData(dtype()) || !internal::countFits("masked_select", shape)) {
    return Tensor();
  }
  // At most the broadcast shape's element count, as is the selection.
  int64_t repeats = 1;
  for (int64_t r : ratiosMask) repeats *= r;
  const int64_t count = internal::countTrue(mask) * repeats;
  Tensor result(ArrayView<int64_t>(count), mDType);
  if (count == 0 || internal::lacksMemory(result) || internal::lacksMemory(*this)) {
    return internal::lacksMemory(result) ? Tensor() : result;
  }
  internal::gatherMasked(*this, mask, shape, result);
  return result;
}

namespace {

// this, min/other, max/cond converted and broadcast for where and clamp: the
// common shape, or false when the shapes do not broadcast.
bool threeWayShape(const Tensor& a, const Tensor& b, const Tensor& c, std::vector<int64_t>& shape) {
  const int64_t rank = std::max({a.dim(), b.dim(), c.dim()});
  std::vector<int64_t> ra;
  std::vector<int64_t> rb;
  std::vector<int64_t> rc;
  return inferBroadcastShape(internal::leadingOnes(a, rank), internal::leadingOnes(b, rank),
                             internal::leadingOnes(c, rank), ra, rb, rc, shape);
}

}  // namespace

Tensor Tensor::where(const Tensor& cond, const Tensor& other) const {
  if (cond.dtype() != DType::kBool) {
    VY_TAVREL_FAIL("where: `cond` is not boolean.");
    return Tensor();
  }
  const OptionalDType t = promoteTypes(mDType, other.mDType);
  if (!internal::dtypeHasData(t.code()) || !defined() || !other.defined()) {
    VY_TAVREL_FAIL("where: `this` and `other` must be defined.");
    return Tensor();
  }
  const Tensor a = to(t);
  const Tensor b = other.to(t);
  std::vector<int64_t> shape;
  if (!threeWayShape(cond, a, b, shape)) {
    VY_TAVREL_FAIL("where: `cond`, `this` and `other` cannot be broadcasted together.");
    return Tensor();
  }
  Tensor result(shape, t);
  if (internal::lacksMemory(result)) return Tensor();
  internal::runElementwise(result, {&cond, &a, &b},
                           internal::kWhereKernels[static_cast<int>(t.code())], nullptr);
  return result;
}

Tensor Tensor::clamp(const Tensor& min, const Tensor& max) const {
  const OptionalDType t = promoteTypes(promoteTypes(mDType, min.mDType), max.mDType);
  if (!internal::dtypeHasData(t.code()) || !defined() || !min.defined() || !max.defined()) {
    VY_TAVREL_FAIL("clamp: `this`, `min` and `max` must be defined.");
    return Tensor();
  }
  const Tensor x = to(t);
  const Tensor lo = min.to(t);
  const Tensor hi = max.to(t);
  std::vector<int64_t> shape;
  if (!threeWayShape(x, lo, hi, shape)) {
    VY_TAVREL_FAIL("clamp: `this`, `min` and `other` cannot be broadcasted together.");
    return Tensor();
  }
  Tensor result(shape, t);
  if (internal::lacksMemory(result)) return Tensor();
  const internal::RunFn kernel = internal::kClampKernels[static_cast<int>(t.code())];
  if (kernel == nullptr) {
    VY_TAVREL_FAIL("clamp: not implemented for the dtype \"{}\".", dtypeName(t.code()));
    if (result.numel() > 0) std::memset(result.data(), 0, static_cast<std::size_t>(result.numel()));
    return result;
  }
  internal::runElementwise(result, {&x, &lo, &hi}, kernel, nullptr);
  return result;
}

Tensor Tensor::clamp(double min, double max) const {
  return clamp(scalar_tensor(min, DType::kF32), scalar_tensor(max, DType::kF32));
}

namespace {

// Copies of the rows the row-major walk found, for each broadcast dimension
// from the innermost out: rows agreeing on the columns before dim form a
// group, which becomes size copies of itself with column dim counting
// 0..size-1. Groups move from the last to the first and each lands at or past
// where it was, so no row is overwritten before it has been copied; rows are
// copied from their end for the same reason. rows has room for every copy.
void repeatAlong(int64_t* rows, int64_t& count, int64_t n, int64_t dim, int64_t size) {
  const auto samePrefix = [&](int64_t a, int64_t b) {
    return std::equal(rows + a * n, rows + a * n + dim, rows + b * n);
  };
  for (int64_t end = count; end > 0;) {
    int64_t first = end - 1;
    while (first > 0 && samePrefix(first - 1, first)) --first;
    const int64_t length = end - first;
    const int64_t* from = rows + first * n;
    for (int64_t v = size - 1; v >= 0; --v) {
      int64_t* to = rows + (first * size + v * length) * n;
      for (int64_t i = length * n - 1; i >= 0; --i) to[i] = from[i];
      for (int64_t r = 0; r < length; ++r) to[r * n + dim] = v;
    }
    end = first;
  }
  count *= size;
}

}  // namespace

Tensor Tensor::nonzero() const {
  if (!internal::walkable("nonzero", *this)) return Tensor();
  const int64_t n = dim();
  const bool readable = internal::dtypeHasData(dtype()) && numel() > 0 && !internal::lacksMemory(*this);
  // A broadcast dimension (stride 0) repeats what lies inside it: the walk
  // reads it at index 0 alone, and the count of non-zero elements is the
  // walk's times its size. An expansion of one value to 2^40 elements is one
  // element read, its positions' allocation refused at once.
  Tensor walked = *this;
  int64_t repeats = 1;
  if (readable) {
    for (int64_t d = 0; d < n; ++d) {
      if (mShape[d] > 1 && mStrides[d] == 0) {
        repeats *= mShape[d];  // at most numel, which fits
        walked.mShape[d] = 1;
      }
    }
  }
  // Calls take with the row-major position in walked of each of its non-zero
  // elements, in order.
  auto forEachNonZero = [&](auto&& take) {
    if (!readable) return;
    internal::visitDType(dtype(), [&](auto tag) {
      using S = internal::Storage<typename decltype(tag)::type>;
      Tensor::IterImpl<const S> it(walked, true);
      const Tensor::IterImpl<const S> end(walked, false);
      for (int64_t linear = 0; it != end; ++it, ++linear) {
        if (internal::loadAt<S>(reinterpret_cast<const char*>(it.get())) != S(0)) take(linear);
      }
    });
  };
  // Counted first, so that the result is one checked allocation: a list of
  // positions grown one by one would throw once the host ran out of memory.
  int64_t found = 0;
  forEachNonZero([&](int64_t) { ++found; });
  Tensor result(std::vector<int64_t>{found * repeats, n}, DType::kI64);
  if (internal::lacksMemory(result)) return Tensor();
  int64_t* const rows = static_cast<int64_t*>(result.data());
  int64_t* out = rows;
  const std::vector<int64_t>& sizes = walked.mShape;
  forEachNonZero([&](int64_t linear) {
    for (int64_t d = n - 1; d >= 0; --d) {
      out[d] = linear % sizes[d];
      linear /= sizes[d];
    }
    out += n;
  });
  if (repeats > 1 && found > 0) {
    for (int64_t d = n - 1; d >= 0; --d) {
      if (walked.mShape[d] != mShape[d]) repeatAlong(rows, found, n, d, mShape[d]);
    }
  }
  return result;
}

}  // namespace ketrovan::tavrel
