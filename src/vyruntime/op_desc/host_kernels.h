// Helpers shared by the host kernels of OpDesc (not part of the runtime's API).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <vyruntime/status.h>

#include "tavrel/tensor.h"

namespace ketrovan {

class OpDesc;

namespace hostkernels {

// Logs "Layer <name> of type <type>: <reason>" at error level and returns
// Model_PredictError.
StatusCode refuse(const OpDesc& op, const std::string& reason);

// Whether axis names one of rank dimensions, counted from either end:
// [-rank, rank), compared in 64 bits so that no 32-bit axis overflows.
inline bool axisFits(int64_t axis, int64_t rank) { return axis >= -rank && axis < rank; }

// Refuses an axis attribute (named by its description key) that names none of
// rank dimensions: "<key> <axis> is outside <rank> dimensions".
StatusCode refuseAxis(const OpDesc& op, const char* key, int64_t axis, int64_t rank);

// Refuses a result of rank dimensions, more than kMaxShapeRank: before a layer
// builds it where the rank comes from values or grows, after any layer.
StatusCode refuseRank(const OpDesc& op, int64_t rank);

// Whether every coordinate c of the index tuples (the last dimension of
// indices, an int64 tensor) lies in [-sizes[c], sizes[c]). Tuples with more
// coordinates than sizes are never within bounds.
bool tuplesWithinBounds(const tavrel::Tensor& indices, const std::vector<int64_t>& sizes);

// Whether order names each of the rank's axes exactly once; an entry may
// count from the end, as the tensor library's permute allows.
bool isPermutation(const std::vector<int64_t>& order, int64_t rank);

// The shape as text, "[2, 3]".
std::string shapeText(const std::vector<int64_t>& shape);

// The elements of tensor in row-major order as int64 values: integers as they
// are, floating-point values truncated toward zero. False when the tensor is
// undefined or an element does not fit int64 (NaN, an infinity, a value past
// its range); misfit then says which, e.g. "element 1 holds nan, which does
// not fit a 64-bit integer".
bool int64Values(const tavrel::Tensor& tensor, std::vector<int64_t>& values, std::string& misfit);

// Where a Slice runs along a dimension of n, for a step other than 0: from
// first towards last (excluded), as tavrel::arange counts them.
struct SliceBounds {
  int64_t first = 0;
  int64_t last = 0;
};

// A negative start counts from the end once, then start stays within [0, n]
// for a positive step and within [0, n - 1] for a negative one. An end below
// -n, -2^31, or 2^31 - 1 with a positive step (how models write "to the end")
// reaches the far end in the step's direction: n for a positive step, -1
// (index 0 included) for a negative one. Any other end above n is n: the
// whole rest upwards, nothing downwards. Any other negative end counts from
// the end.
SliceBounds sliceBounds(int32_t start, int32_t end, int32_t step, int64_t n);

// The operands of a two-operand layer: one input beside the constant, in the
// order constantFirst says; two inputs as they are; two empty ones (T{})
// otherwise. One rule for the tensors and for what the walk knows of them.
template <typename T>
std::pair<T, T> twoOperands(const std::vector<T>& inputs, const T& constant, bool constantFirst) {
  if (inputs.size() == 1) {
    return constantFirst ? std::pair<T, T>{constant, inputs[0]} : std::pair<T, T>{inputs[0], constant};
  }
  if (inputs.size() == 2) return {inputs[0], inputs[1]};
  return {};
}

// The operands of a three-operand layer, in order: a position whose flag is
// set takes the next of the constants, any other the next input; a position
// whose source has run out stays empty (T{}).
template <typename T>
std::array<T, 3> threeOperands(const std::vector<T>& inputs, const std::vector<T>& constants,
                               const std::array<bool, 3>& flags) {
  std::array<T, 3> operands{};
  size_t nextInput = 0, nextConstant = 0;
  for (size_t i = 0; i < 3; ++i) {
    if (flags[i]) {
      if (nextConstant < constants.size()) operands[i] = constants[nextConstant++];
    } else if (nextInput < inputs.size()) {
      operands[i] = inputs[nextInput++];
    }
  }
  return operands;
}

}  // namespace hostkernels
}  // namespace ketrovan
