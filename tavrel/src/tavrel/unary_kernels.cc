// Kernels of the integer-flavoured unary records (absolute value, bitwise and
// logical not, negation, square) and of the fill records "ones" and "zeros".
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "tavrel/operator_table.h"

namespace ketrovan::tavrel::internal {
namespace {

struct Abs {
  template <typename T>
  T operator()(T v) const {
    if constexpr (std::is_floating_point_v<T>) {
      return std::fabs(v);
    } else if constexpr (std::is_unsigned_v<T>) {
      return v;
    } else {
      return v < 0 ? wrapSub<T>(0, v) : v;  // the most negative value maps to itself
    }
  }
};

struct BitwiseNot {
  template <typename T>
  T operator()(T v) const {
    return static_cast<T>(~v);
  }
};

struct LogicalNot {
  template <typename T>
  using Result = bool;
  template <typename T>
  bool operator()(T v) const {
    return v == 0;  // -0.0 is zero, NaN is not
  }
};

struct Negate {
  template <typename T>
  T operator()(T v) const {
    if constexpr (std::is_floating_point_v<T>) {
      return -v;
    } else {
      return wrapSub<T>(0, v);
    }
  }
};

struct Square {
  template <typename T>
  T operator()(T v) const {
    if constexpr (std::is_floating_point_v<T>) {
      return v * v;
    } else {
      return wrapMul(v, v);
    }
  }
};

template <typename T>
struct FillOne {
  T operator()() const { return T{1}; }
};

// Zero is all-zero bits whatever the type, so one kernel per width serves.
template <typename T>
struct FillZero {
  T operator()() const { return T{0}; }
};

template <DType D>
struct OnesEntry {
  static constexpr RunFn value = &mapRun<FillOne<StorageType<D>>, StorageType<D>>;
};

template <DType D>
struct ZerosEntry {
  using Bits = UnsignedOf<sizeof(StorageType<D>)>;
  static constexpr RunFn value = &mapRun<FillZero<Bits>, Bits>;
};

}  // namespace

constexpr OperatorTable kAbs{"abs", kernelRow<Abs, 1, Coverage::kAllButBool>()};
constexpr OperatorTable kBitwiseNot{"bitwise_not", kernelRow<BitwiseNot, 1, Coverage::kIntegers>()};
constexpr OperatorTable kLogicalNot{"logical_not", kernelRow<LogicalNot, 1, Coverage::kAll>()};
constexpr OperatorTable kNegate{"negate", kernelRow<Negate, 1, Coverage::kAllButBool>()};
constexpr OperatorTable kSquare{"square", kernelRow<Square, 1, Coverage::kAllButBool>()};
constexpr OperatorTable kOnes{"ones", makeDTypeTable<OnesEntry>()};
constexpr OperatorTable kZeros{"zeros", makeDTypeTable<ZerosEntry>()};

}  // namespace ketrovan::tavrel::internal
