// Helpers for the tensor library's tests: tensors from literal values, the
// values of a tensor read back in row-major order, a check of a result's
// type, shape and values that tells NaN and the sign of zero apart, and a
// table runner for operations that must give such a result and log given lines.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "tavrel/free_functions.h"
#include "tavrel/tensor.h"

namespace ketrovan::tavrel::testing {

template <typename T>
Tensor makeTensor(const std::vector<int64_t>& shape, const std::vector<T>& values, DType dtype) {
  Tensor t(shape, dtype);
  // An empty tensor has no block, and memcpy must not be given a null pointer.
  if (!values.empty()) std::memcpy(t.data(), values.data(), values.size() * sizeof(T));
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

// values (small integers, or anything a float64 holds) converted to dtype.
inline Tensor typed(const std::vector<int64_t>& shape, const std::vector<double>& values,
                    DType dtype) {
  return makeTensor(shape, values, DType::kF64).to(dtype);
}

// t has dtype and shape and holds expected, NaN matching NaN and -0.0 only -0.0.
inline void expectTensor(const Tensor& t, DType dtype, const std::vector<int64_t>& shape,
                         const std::vector<double>& expected) {
  EXPECT_EQ(dtypeName(t.dtype()), dtypeName(dtype));
  EXPECT_EQ(t.mShape, shape);
  const std::vector<double> actual = to_vector(t);
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    const bool same = std::isnan(expected[i])
                          ? std::isnan(actual[i])
                          : actual[i] == expected[i] &&
                                std::signbit(actual[i]) == std::signbit(expected[i]);
    EXPECT_TRUE(same) << "element " << i << ": " << actual[i] << " expected " << expected[i];
  }
}

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

// A 1-D tensor of dtype holding values.
inline Tensor vec(const std::vector<double>& values, DType dtype) {
  return typed({static_cast<int64_t>(values.size())}, values, dtype);
}

// An operation, the result it must give, and the messages it must log (none
// unless listed).
struct ValueCase {
  const char* name;
  std::function<Tensor()> op;
  DType dtype;
  std::vector<int64_t> shape;
  std::vector<double> expected;
  std::vector<std::string> messages = {};
};

inline void runValueCases(const std::vector<ValueCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ketrovan::testing::LogCapture log;
    expectTensor(c.op(), c.dtype, c.shape, c.expected);
    EXPECT_EQ(log.messages(), c.messages);
  }
}

}  // namespace ketrovan::tavrel::testing
