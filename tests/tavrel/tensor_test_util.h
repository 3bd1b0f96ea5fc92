// Helpers for the tensor library's tests: tensors from literal values and the
// values of a tensor read back in row-major order.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "tavrel/tensor.h"

namespace ketrovan::tavrel::testing {

template <typename T>
Tensor makeTensor(const std::vector<int64_t>& shape, const std::vector<T>& values, DType dtype) {
  Tensor t(shape, dtype);
  std::memcpy(t.data(), values.data(), values.size() * sizeof(T));
  return t;
}

inline Tensor floats(const std::vector<int64_t>& shape, const std::vector<float>& values) {
  return makeTensor(shape, values, DType::kF32);
}

// 0, 1, 2, ... as float32 in the given shape.
inline Tensor iota(const std::vector<int64_t>& shape) {
  Tensor t(shape, DType::kF32);
  auto* p = static_cast<float*>(t.data());
  for (int64_t i = 0; i < t.numel(); ++i) p[i] = static_cast<float>(i);
  return t;
}

template <typename T>
std::vector<T> valuesOf(const Tensor& t) {
  std::vector<T> values;
  Tensor::IterImpl<const T> it(t, true);
  const Tensor::IterImpl<const T> end(t, false);
  for (; it != end; ++it) values.push_back(*it);
  return values;
}

}  // namespace ketrovan::tavrel::testing
