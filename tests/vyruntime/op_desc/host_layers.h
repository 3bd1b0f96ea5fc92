// Test helpers for the host layers: a host layer description built through
// OpDesc's constructor (MessagePack round trip, as descriptions arrive), and
// small tensors from value lists.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/model_desc_writer.h"
#include "tavrel/free_functions.h"
#include "vyruntime/op_desc/op_desc.h"

namespace ketrovan::testing::hostlayers {

using nlohmann::json;
using tavrel::DType;
using tavrel::Tensor;

// A host layer "L" of the type with the extra keys. The construction status is
// not checked: the types a description refuses ("Erf", "GemmConstant", ...)
// are still complete descriptions whose members a test may set.
inline OpDesc hostOp(const std::string& type, const json& keys = json::object(),
                     const std::vector<int64_t>& srcShape = {}) {
  json layer = modeldesc::hostLayer("L", type, {"a", "b"}, {"y"}, srcShape);
  if (keys.is_object()) layer.update(keys);
  StatusCode status = StatusCode::OK;
  return OpDesc(json::from_msgpack(json::to_msgpack(layer)), 0, status);
}

inline Tensor tensorOf(const std::vector<double>& values, const std::vector<int64_t>& shape,
                       DType dtype = DType::kF32) {
  return vectorToTensor(values).reshape(shape).to(dtype);
}

// 0, 1, ... n - 1 in this shape.
inline Tensor seq(int64_t n, const std::vector<int64_t>& shape, DType dtype = DType::kF32) {
  std::vector<double> v;
  for (int64_t i = 0; i < n; ++i) v.push_back(static_cast<double>(i));
  return tensorOf(v, shape, dtype);
}

// Index values, int64 unless given another type.
inline Tensor i64(const std::vector<double>& v, const std::vector<int64_t>& shape, DType dtype = DType::kI64) {
  return tensorOf(v, shape, dtype);
}

inline std::vector<double> valuesOf(const Tensor& tensor) { return tavrel::to_vector(tensor); }

// Values equal within a float32 tolerance relative to the magnitude.
inline void expectNear(const std::vector<double>& actual, const std::vector<double>& expected,
                       const std::string& what, double tolerance = 1e-5) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (size_t i = 0; i < actual.size(); ++i) {
    EXPECT_NEAR(actual[i], expected[i], tolerance * (1.0 + std::abs(expected[i]))) << what << " at " << i;
  }
}

}  // namespace ketrovan::testing::hostlayers
