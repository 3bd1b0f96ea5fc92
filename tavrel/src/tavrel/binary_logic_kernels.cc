// Kernels of the bitwise and logical records ("bitwise_and", "logical_and",
// "logical_or", "logical_xor") and of the selecting ones ("maximum",
// "clamp_min", "clamp_max"). Logical results are bool, with NaN counting as
// non-zero; the selecting formulas keep the left operand whenever a comparison
// with NaN fails.
#include <cstdint>

#include "tavrel/arith_functors.h"
#include "tavrel/operator_table.h"

namespace ketrovan::tavrel::internal {
namespace {

struct BitwiseAnd {
  template <typename T>
  T operator()(T a, T b) const {
    return static_cast<T>(a & b);
  }
};

struct LogicalAnd {
  template <typename T>
  using Result = bool;
  template <typename T>
  bool operator()(T a, T b) const {
    return a != 0 && b != 0;
  }
};

struct LogicalOr {
  template <typename T>
  using Result = bool;
  template <typename T>
  bool operator()(T a, T b) const {
    return a != 0 || b != 0;
  }
};

struct LogicalXor {
  template <typename T>
  using Result = bool;
  template <typename T>
  bool operator()(T a, T b) const {
    return (a != 0) != (b != 0);
  }
};


}  // namespace

constexpr OperatorTable kBitwiseAnd{"bitwise_and", kernelRow<BitwiseAnd, 2, Coverage::kIntegers>()};
constexpr OperatorTable kClampMax{"clamp_max", kernelRow<TakeSmaller, 2, Coverage::kAllButBool>()};
constexpr OperatorTable kClampMin{"clamp_min", kernelRow<TakeLarger, 2, Coverage::kAllButBool>()};
constexpr OperatorTable kLogicalAnd{"logical_and", kernelRow<LogicalAnd, 2, Coverage::kAll>()};
constexpr OperatorTable kLogicalOr{"logical_or", kernelRow<LogicalOr, 2, Coverage::kAll>()};
constexpr OperatorTable kLogicalXor{"logical_xor", kernelRow<LogicalXor, 2, Coverage::kAll>()};
constexpr OperatorTable kMaximum{"maximum", kernelRow<TakeLarger, 2, Coverage::kAll>()};

}  // namespace ketrovan::tavrel::internal
