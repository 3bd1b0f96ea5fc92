// Result arrays of the inference API. NDArray<T> is a dense row-major array of
// float, int8_t or uint8_t whose storage, internal::NDArrayData, either owns a
// 32-byte aligned block shared by every copy or views caller memory.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <vyruntime/export.h>
#include <vyruntime/status.h>

namespace ketrovan {
namespace internal {

class VY_API NDArrayData {
 public:
  NDArrayData() = default;
  // Takes the owner over; the data pointer becomes the owner's pointer.
  explicit NDArrayData(std::shared_ptr<void> owner);
  // A view: owns nothing, never frees.
  explicit NDArrayData(void* data);
  // Allocates byteCount bytes, 32-byte aligned. status is BadAlloc (and the
  // array empty) when no memory was obtained.
  NDArrayData(int64_t byteCount, StatusCode& status);

  NDArrayData(const NDArrayData&) = default;
  NDArrayData& operator=(const NDArrayData&) = default;
  // The source keeps its data pointer but no longer owns anything.
  NDArrayData(NDArrayData&& other) noexcept;
  NDArrayData& operator=(NDArrayData&& other) noexcept;
  ~NDArrayData() = default;

  void* data() const { return mData; }

 private:
  std::shared_ptr<void> mOwner;
  void* mData = nullptr;
};

}  // namespace internal

template <typename T>
struct VY_API NDArray {
  NDArray() = default;
  // A result array for shape: product(shape) elements (1 for an empty shape).
  NDArray(const std::vector<int64_t>& shape, StatusCode& status);
  // A view over caller memory; no element is copied.
  NDArray(T* data, const std::vector<int64_t>& shape);

  int64_t size() const { return mCount; }
  T* data() const { return static_cast<T*>(mData.data()); }
  const std::vector<int64_t>& shape() const { return mShape; }

  int64_t mCount = 0;
  internal::NDArrayData mData;
  std::vector<int64_t> mShape;
};

extern template struct NDArray<float>;
extern template struct NDArray<int8_t>;
extern template struct NDArray<uint8_t>;

}  // namespace ketrovan
