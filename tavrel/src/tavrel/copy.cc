// Copying between tensors of one element type: the copy kernels (one per
// element width, shared by the types of that width), copy_, clone and
// contiguous.
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "tavrel/dispatch.h"
#include "tavrel/failure.h"
#include "tavrel/free_functions.h"
#include "tavrel/kernels.h"
#include "tavrel/loop.h"
#include "tavrel/tensor.h"

namespace ketrovan::tavrel {
namespace internal {
namespace {

// Copies one run of W-wide elements. Dense runs move as one block (memmove:
// copy_ between overlapping views must not be undefined), reversed runs (flip)
// and repeated sources get loops the compiler vectorises.
template <typename W>
void copyRun(char* const* data, const int64_t* strides, int64_t count, const void* /*ctx*/) {
  constexpr int64_t kWidth = sizeof(W);
  char* out = data[0];
  const char* in = data[1];
  const int64_t outStride = strides[0];
  const int64_t inStride = strides[1];
  if (outStride == kWidth && inStride == kWidth) {
    std::memmove(out, in, static_cast<std::size_t>(count * kWidth));
    return;
  }
  if (outStride == kWidth && inStride == -kWidth && isAligned<W>(out) && isAligned<W>(in)) {
    W* o = reinterpret_cast<W*>(out);
    const W* i = reinterpret_cast<const W*>(in);
    for (int64_t k = 0; k < count; ++k) o[k] = i[-k];
    return;
  }
  if (inStride == 0) {
    const W value = loadAt<W>(in);
    for (int64_t k = 0; k < count; ++k) storeAt<W>(out + k * outStride, value);
    return;
  }
  for (int64_t k = 0; k < count; ++k) {
    storeAt<W>(out, loadAt<W>(in));
    out += outStride;
    in += inStride;
  }
}

template <std::size_t Width>
using UnsignedOfWidth = std::conditional_t<
    Width == 1, uint8_t,
    std::conditional_t<Width == 2, uint16_t, std::conditional_t<Width == 4, uint32_t, uint64_t>>>;

template <DType D>
struct CopyEntry {
  static constexpr RunFn value = &copyRun<UnsignedOfWidth<sizeof(CppType<D>)>>;
};

constexpr auto kCopyKernels = makeDTypeTable<CopyEntry>();
static_assert(kCopyKernels.size() == kNumDTypes, "one copy kernel per element type");

}  // namespace
}  // namespace internal

Tensor& Tensor::copy_(const Tensor& src) {
  if (&src == this) return *this;
  if (src.mDType.code() != mDType.code()) {
    VY_TAVREL_FAIL(
        "copy_: Not implemented yet for the case where this tensor and src tensor have different "
        "type.");
    return *this;
  }
  const Tensor dst = dim() == 0 ? reshape(std::vector<int64_t>{1}) : *this;
  // The source walks dst's shape with leading 1s where it has fewer dimensions;
  // broadcastStrides gives those and the widened dimensions stride 0.
  std::vector<int64_t> ratios;
  if (!inferExpandRatios(dst.mShape, src.mShape, ratios)) {
    VY_TAVREL_FAIL("copy_: src tensor must be broadcastable to this tensor but it is not.");
    return *this;
  }
  if (!internal::dtypeHasData(mDType.code())) return *this;
  internal::runElementwise(dst, {&src}, internal::kCopyKernels[static_cast<int>(mDType.code())],
                           nullptr);
  return *this;
}

Tensor Tensor::clone() const {
  if (internal::lacksMemory(*this)) return Tensor();
  Tensor result(mShape, mDType);
  if (internal::lacksMemory(result)) return Tensor();
  result.copy_(*this);
  return result;
}

Tensor Tensor::contiguous() const { return is_contiguous() ? *this : clone(); }

}  // namespace ketrovan::tavrel
