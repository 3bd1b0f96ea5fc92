// Kernels of the arithmetic binary records "+", "-", "*", "/" and of the
// running-sum record that shares the kernels of "+". Integers wrap; division
// exists for the floating types alone, the only ones it is ever asked for.
#include <cstdint>
#include <type_traits>

#include "tavrel/arith_functors.h"
#include "tavrel/operator_table.h"

namespace ketrovan::tavrel::internal {
namespace {

struct Sub {
  template <typename T>
  T operator()(T a, T b) const {
    if constexpr (std::is_floating_point_v<T>) {
      return a - b;
    } else {
      return wrapSub(a, b);
    }
  }
};

struct Div {
  template <typename T>
  T operator()(T a, T b) const {
    return a / b;
  }
};

constexpr auto kAddKernels = kernelRow<Add, 2, Coverage::kAll>();

}  // namespace

constexpr OperatorTable kAdd{"+", kAddKernels};
constexpr OperatorTable kSub{"-", kernelRow<Sub, 2, Coverage::kAllButBool>()};
constexpr OperatorTable kMul{"*", kernelRow<Mul, 2, Coverage::kAll>()};
constexpr OperatorTable kDiv{"/", kernelRow<Div, 2, Coverage::kFloats>()};
constexpr OperatorTable kRunningSum{"sum", kAddKernels};

}  // namespace ketrovan::tavrel::internal
