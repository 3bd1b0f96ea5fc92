// Storage of the result arrays: aligned owning blocks and non-owning views.
#include <vyruntime/ndarray.h>

#include <cstdlib>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "vyruntime/base/log.h"

namespace ketrovan {
namespace internal {
namespace {

constexpr std::size_t kArrayAlignment = 32;

void releaseAligned(void* block) { ::operator delete(block, std::align_val_t{kArrayAlignment}); }

}  // namespace

NDArrayData::NDArrayData(std::shared_ptr<void> owner)
    : mOwner(std::move(owner)), mData(mOwner.get()) {}

NDArrayData::NDArrayData(void* data) : mData(data) {}

NDArrayData::NDArrayData(int64_t byteCount, StatusCode& status) {
  void* block = byteCount >= 0 ? ::operator new(static_cast<std::size_t>(byteCount),
                                                std::align_val_t{kArrayAlignment}, std::nothrow)
                               : nullptr;
  if (block == nullptr) {
    status = StatusCode::BadAlloc;
    return;
  }
  mOwner = std::shared_ptr<void>(block, releaseAligned);
  mData = block;
  status = StatusCode::OK;
}

NDArrayData::NDArrayData(NDArrayData&& other) noexcept
    : mOwner(std::move(other.mOwner)), mData(other.mData) {}

NDArrayData& NDArrayData::operator=(NDArrayData&& other) noexcept {
  if (this != &other) {
    mOwner = std::move(other.mOwner);
    mData = other.mData;
  }
  return *this;
}

}  // namespace internal

namespace {

// The element count of a shape; -1 for a negative size or a count whose bytes
// (elementSize each) would not fit in 64 bits. A shape with a 0 holds nothing,
// however large its other sizes.
int64_t elementCount(const std::vector<int64_t>& shape, int64_t elementSize) {
  int64_t count = 1;
  for (int64_t size : shape) {
    if (size < 0) return -1;
    if (size == 0) count = 0;
  }
  if (count == 0) return 0;
  for (int64_t size : shape) {
    if (__builtin_mul_overflow(count, size, &count)) return -1;
  }
  int64_t bytes = 0;
  return __builtin_mul_overflow(count, elementSize, &bytes) ? -1 : count;
}

void logRefusedShape(const std::vector<int64_t>& shape) {
  VY_LOG_ERROR("Array shape [{}] has a negative size or too many elements.",
               fmt::join(shape, ", "));
}

}  // namespace

// A shape that cannot be allocated, and a failed allocation, leave the array
// empty (as a default one): size() never counts elements that are not there.
template <typename T>
NDArray<T>::NDArray(const std::vector<int64_t>& shape, StatusCode& status) {
  const int64_t count = elementCount(shape, sizeof(T));
  if (count < 0) {
    logRefusedShape(shape);
    status = StatusCode::BadAlloc;
    return;
  }
  mData = internal::NDArrayData(count * static_cast<int64_t>(sizeof(T)), status);
  if (status != StatusCode::OK) return;
  mCount = count;
  mShape = shape;
}

template <typename T>
NDArray<T>::NDArray(T* data, const std::vector<int64_t>& shape) {
  const int64_t count = elementCount(shape, sizeof(T));
  if (count < 0) {
    logRefusedShape(shape);
    return;
  }
  mCount = count;
  mData = internal::NDArrayData(static_cast<void*>(data));
  mShape = shape;
}

template struct NDArray<float>;
template struct NDArray<int8_t>;
template struct NDArray<uint8_t>;

}  // namespace ketrovan
