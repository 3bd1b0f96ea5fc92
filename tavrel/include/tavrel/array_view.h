// ArrayView<T>: the non-owning pointer-and-count argument type in which the
// tensor library takes shapes, dimension lists and index lists. It never
// outlives the values it points to; callers pass vectors, braced lists (alive
// for the full call expression) or single values.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace ketrovan::tavrel {

template <typename T>
class ArrayView {
 public:
  constexpr ArrayView() = default;
  ArrayView(const std::vector<T>& values)  // NOLINT: implicit, the common argument form
      : mData(values.data()), mCount(static_cast<int32_t>(values.size())) {}
  // A braced list lives until the end of the call expression it is written in,
  // which is as long as an argument view is used. Only GCC has the warning
  // (clang reports the group as unknown).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winit-list-lifetime"
#endif
  constexpr ArrayView(std::initializer_list<T> values)
      : mData(values.begin()), mCount(static_cast<int32_t>(values.size())) {}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  constexpr ArrayView(const T& value) : mData(&value), mCount(1) {}  // NOLINT: one local value
  constexpr ArrayView(const T* data, int32_t count) : mData(data), mCount(count) {}

  constexpr const T* data() const { return mData; }
  constexpr int32_t size() const { return mCount; }
  constexpr bool empty() const { return mCount == 0; }
  constexpr const T& operator[](int32_t i) const { return mData[i]; }
  constexpr const T* begin() const { return mData; }
  constexpr const T* end() const { return mData + mCount; }
  std::vector<T> vec() const { return std::vector<T>(begin(), end()); }

  // "[2, 3, 4]" for messages; "[]" when empty. Defined for int64_t.
  std::string toString() const;

 private:
  const T* mData = nullptr;
  int32_t mCount = 0;
};

template <>
std::string ArrayView<int64_t>::toString() const;

}  // namespace ketrovan::tavrel
