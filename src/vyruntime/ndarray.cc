// Storage of the result arrays: aligned owning blocks and non-owning views.
#include <vyruntime/ndarray.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <numeric>
#include <utility>

namespace ketrovan {
namespace internal {
namespace {

// Gives result arrays their memory: a 32-byte aligned block freed with its last owner, or a view
// of memory that the caller keeps alive. NDArray multiplies its shape into an element count and
// passes the byte count to NDArrayData, which reports a refused block through status.
constexpr std::size_t kArrayAlignment = 32;

// Memory from the aligned operator new must go back through the delete of the same alignment, so
// the shared_ptr needs this deleter.
void releaseAligned(void* block) { ::operator delete(block, std::align_val_t{kArrayAlignment}); }

}  // namespace

NDArrayData::NDArrayData(std::shared_ptr<void> owner)
    : mOwner(std::move(owner)), mData(mOwner.get()) {}

NDArrayData::NDArrayData(void* data) : mData(data) {}

NDArrayData::NDArrayData(int64_t byteCount, StatusCode& status) {
  // A negative count joins exhausted memory as BadAlloc; zero bytes still give a non-null block
  // and OK.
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

// The pointer is copied separately because a view has no owner to derive it from.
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

// An empty shape counts 1 element, a zero dimension gives 0; {2, 3} gives 6, or 24 bytes of float.
int64_t elementCount(const std::vector<int64_t>& shape) {
  return std::accumulate(shape.begin(), shape.end(), int64_t{1}, std::multiplies<>());
}

}  // namespace

template <typename T>
NDArray<T>::NDArray(const std::vector<int64_t>& shape, StatusCode& status)
    : mCount(elementCount(shape)),
      mData(mCount * static_cast<int64_t>(sizeof(T)), status),
      mShape(shape) {}

template <typename T>
NDArray<T>::NDArray(T* data, const std::vector<int64_t>& shape)
    : mCount(elementCount(shape)), mData(static_cast<void*>(data)), mShape(shape) {}

template struct NDArray<float>;
template struct NDArray<int8_t>;
template struct NDArray<uint8_t>;

}  // namespace ketrovan
