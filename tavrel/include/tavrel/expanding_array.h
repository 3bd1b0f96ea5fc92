// ExpandingArray<N, T>: a fixed array of N values built from a list that must
// hold exactly N of them (pooling kernel and stride, pad widths).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace ketrovan::tavrel {

template <int N, typename T = int64_t>
class ExpandingArray {
 public:
  // Copies the values when there are exactly N; otherwise logs the mismatch and
  // leaves every entry 0.
  explicit ExpandingArray(const std::vector<T>& values);

  const T& operator[](int i) const { return mValues[i]; }
  T& operator[](int i) { return mValues[i]; }
  const std::array<T, N>& values() const { return mValues; }

 private:
  std::array<T, N> mValues{};
};

extern template class ExpandingArray<2, int64_t>;
extern template class ExpandingArray<4, int64_t>;

}  // namespace ketrovan::tavrel
