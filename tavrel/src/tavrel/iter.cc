// Tensor::IterImpl, the row-major element iterator, and findContiguousRun,
// which finds the innermost dimensions that the iterator walks by pointer steps
// alone. Instantiated for the sixteen element pointer types.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "tavrel/counts.h"
#include "tavrel/failure.h"
#include "tavrel/tensor.h"
#include "tavrel/view_strides.h"

namespace ketrovan::tavrel {
namespace {

// A ratio of 1 for dimensions the ratio list does not cover.
int64_t ratioAt(const std::vector<int64_t>* ratios, std::size_t dim) {
  return ratios != nullptr && dim < ratios->size() ? (*ratios)[dim] : 1;
}

}  // namespace

ContiguousRun Tensor::findContiguousRun(const std::vector<int64_t>* ratios) const {
  const auto n = static_cast<int32_t>(mShape.size());
  // A 0-d tensor is one element; the undefined tensor has the shape [0] but no
  // strides, and no element.
  if (n == 0) return {mElementSize, 0, mElementSize};
  if (mStrides.size() != mShape.size()) return {mElementSize, 0, 0};
  const int64_t unit = mStrides[n - 1] != 0 ? mStrides[n - 1] : mElementSize;
  int64_t bytes = unit;
  for (int32_t i = n - 1; i >= 0; --i) {
    int64_t longer = 0;
    // Only an empty tensor's sizes can multiply past 64 bits; its run stops there.
    if (mStrides[i] != bytes || ratioAt(ratios, i) != 1 ||
        __builtin_mul_overflow(bytes, mShape[i], &longer)) {
      return {unit, i + 1, bytes};
    }
    bytes = longer;
  }
  return {unit, 0, bytes};
}

template <typename T>
Tensor::IterImpl<T>::IterImpl(const Tensor& tensor, bool begin, const std::vector<int64_t>* ratios)
    : mShape(tensor.mShape), mStrides(tensor.mStrides), mCounters(tensor.mShape.size(), 0) {
  const auto n = static_cast<int32_t>(mShape.size());
  const bool hasRatios = ratios != nullptr && !ratios->empty();
  // The ratios' product is 0 exactly when one ratio is; multiplying them could
  // overflow before reaching that 0.
  const bool zeroRatio =
      hasRatios && std::find(ratios->begin(), ratios->end(), int64_t{0}) != ratios->end();
  // A tensor without memory (failed allocation) is walked as empty, like one
  // without elements, so nothing is read or written through a null pointer.
  // So is a walk of more elements than int64 counts, or one whose steps reach
  // past a 64-bit offset: refused (by the begin iterator) before any step.
  auto* first = static_cast<T*>(tensor.data());
  std::vector<int64_t> widened;  // the shape walked, when ratios widen it
  if (hasRatios) {
    widened = mShape;
    for (std::size_t i = 0; i < ratios->size() && i < widened.size(); ++i) {
      if (widened[i] == 1) widened[i] = (*ratios)[i];
    }
  }
  const ArrayView<int64_t> walked(hasRatios ? widened : mShape);
  int64_t count = 0;
  int64_t span = 0;
  const bool fits = internal::elementCount(walked, count) &&
                    (!internal::hasStrides(tensor) || internal::byteSpan(mShape, mStrides.data(), span));
  if (!fits && begin && first != nullptr) {
    VY_TAVREL_FAIL("iterate: a walk of shape {} over byte strides {} holds too many elements.",
                   walked.toString(), ArrayView<int64_t>(mStrides).toString());
  }
  if ((n >= 1 && count == 0) || !fits || zeroRatio || first == nullptr) {
    mCurrent = first;
    return;
  }
  if (n >= 1) {
    const ContiguousRun run = tensor.findContiguousRun(ratios);
    mRunBytes = run.bytes;
    mRunFirstDim = run.first;
    mStep = run.unit;
  } else {
    mShape.push_back(1);
    mStrides.push_back(tensor.mElementSize);
    mCounters.resize(1);
    mRunBytes = tensor.mElementSize;
    mRunFirstDim = 0;
    mStep = tensor.mElementSize;
  }
  if (hasRatios) {
    for (std::size_t i = 0; i < ratios->size() && i < static_cast<std::size_t>(n); ++i) {
      const int64_t ratio = (*ratios)[i];
      if (ratio == 1) continue;
      if (mShape[i] == 1) {
        mShape[i] = ratio;
        mStrides[i] = 0;
      } else {
        VY_TAVREL_FAIL("Both ratio ({}) and shape({}) are not 1.", ratio, mShape[i]);
      }
    }
  }
  mCurrent = first;
  if (!begin) {
    mCurrent = nullptr;
    mCounters[0] = mShape[0];
  }
  mRunEnd = reinterpret_cast<T*>(reinterpret_cast<Byte*>(first) + mRunBytes);
  if (mRunFirstDim == static_cast<int32_t>(mStrides.size())) {
    // The innermost dimension is broadcast, so no dimension joined the run: a
    // trailing size-1 dimension lets the carry below step one element at a time.
    mShape.push_back(1);
    mStrides.push_back(mStep);
  }
}

template <typename T>
void Tensor::IterImpl<T>::carry() {
  auto* position = reinterpret_cast<Byte*>(mCurrent);
  for (int32_t i = mRunFirstDim - 1; i >= 0; --i) {
    position += mStrides[i] - mShape[i + 1] * mStrides[i + 1];
    if (++mCounters[i] < mShape[i]) {
      mCurrent = reinterpret_cast<T*>(position);
      mRunEnd = reinterpret_cast<T*>(position + mRunBytes);
      return;
    }
    mCounters[i] = 0;
  }
  mCurrent = nullptr;
}

#define VY_TAVREL_ITER_INSTANTIATE(T)         \
  template class Tensor::IterImpl<T>;         \
  template class Tensor::IterImpl<const T>;
VY_TAVREL_ITER_INSTANTIATE(int8_t)
VY_TAVREL_ITER_INSTANTIATE(uint8_t)
VY_TAVREL_ITER_INSTANTIATE(int16_t)
VY_TAVREL_ITER_INSTANTIATE(int32_t)
VY_TAVREL_ITER_INSTANTIATE(int64_t)
VY_TAVREL_ITER_INSTANTIATE(float)
VY_TAVREL_ITER_INSTANTIATE(double)
VY_TAVREL_ITER_INSTANTIATE(bool)
#undef VY_TAVREL_ITER_INSTANTIATE

}  // namespace ketrovan::tavrel
