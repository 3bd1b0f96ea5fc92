// Element functors that several records share: the sums and products of "+",
// "*" and the "sum"/"prod" reductions, and the selections of "maximum",
// "clamp_min"/"clamp_max" and the "max"/"min" reductions. Integers wrap; a
// selection keeps its left operand whenever a comparison with NaN fails.
#pragma once

#include <type_traits>

#include "tavrel/operator_table.h"

namespace ketrovan::tavrel::internal {

struct Add {
  template <typename T>
  T operator()(T a, T b) const {
    if constexpr (std::is_floating_point_v<T>) {
      return a + b;
    } else {
      return wrapAdd(a, b);
    }
  }
};

struct Mul {
  template <typename T>
  T operator()(T a, T b) const {
    if constexpr (std::is_floating_point_v<T>) {
      return a * b;
    } else {
      return wrapMul(a, b);
    }
  }
};

// b when a < b, else a: the maximum, and the lower clamp with b the bound.
struct TakeLarger {
  template <typename T>
  T operator()(T a, T b) const {
    return a < b ? b : a;
  }
};

// b when b < a, else a: the minimum, and the upper clamp with b the bound.
struct TakeSmaller {
  template <typename T>
  T operator()(T a, T b) const {
    return b < a ? b : a;
  }
};

}  // namespace ketrovan::tavrel::internal
