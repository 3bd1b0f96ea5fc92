// Operator tables: one constant record per element-wise operation, holding the
// name that messages print and one run kernel per element type (null where the
// operation has no kernel for that type). The records are defined next to their
// functors in the *_kernels.cc files; this header declares them in table order
// and gives the helpers that turn a functor into a row of kernels.
//
// A kernel for type T reads its inputs as T. Integer arithmetic that may wrap
// runs in the unsigned type of the same width, where wrapping is defined. Bool
// entries reuse the uint8 functor with every input byte read as 0 or 1 and
// every output written as 0 or 1, so stray bytes in caller memory are read as
// true rather than as their numeric value.
#pragma once

#include <array>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "tavrel/dispatch.h"
#include "tavrel/kernels.h"

namespace ketrovan::tavrel {

struct OperatorTable {
  const char* name;
  std::array<internal::RunFn, kNumDTypes> kernels;

  // The kernel for dtype, or null when there is none (also for codes past bool).
  internal::RunFn kernelFor(DType dtype) const {
    return internal::dtypeHasData(dtype) ? kernels[static_cast<int>(dtype)] : nullptr;
  }
};

namespace internal {

// Which element types a record covers.
enum class Coverage : uint8_t {
  kAll,        // all eight
  kAllButBool,
  kIntegers,   // uint8 to int64
  kFloats,     // float32 and float64
};

constexpr bool covers(Coverage coverage, DType d) {
  const bool isBool = d == DType::kBool;
  const bool isFloat = d == DType::kF32 || d == DType::kF64;
  switch (coverage) {
    case Coverage::kAll:
      return true;
    case Coverage::kAllButBool:
      return !isBool;
    case Coverage::kIntegers:
      return !isBool && !isFloat;
    case Coverage::kFloats:
      return isFloat;
  }
  return false;
}

template <std::size_t Width>
using UnsignedOf = std::conditional_t<
    Width == 1, uint8_t,
    std::conditional_t<Width == 2, uint16_t, std::conditional_t<Width == 4, uint32_t, uint64_t>>>;

// Two's-complement arithmetic without signed overflow: computes in the unsigned
// type of T's width and converts back (modular since C++20).
template <typename T>
inline T wrapAdd(T a, T b) {
  using U = UnsignedOf<sizeof(T)>;
  return static_cast<T>(static_cast<U>(static_cast<U>(a) + static_cast<U>(b)));
}
template <typename T>
inline T wrapSub(T a, T b) {
  using U = UnsignedOf<sizeof(T)>;
  return static_cast<T>(static_cast<U>(static_cast<U>(a) - static_cast<U>(b)));
}
template <typename T>
inline T wrapMul(T a, T b) {
  using U = UnsignedOf<sizeof(T)>;
  // Promote 8- and 16-bit operands to unsigned int so the product cannot
  // overflow a signed int.
  using Wide = std::conditional_t<(sizeof(U) < sizeof(unsigned)), unsigned, U>;
  return static_cast<T>(static_cast<U>(static_cast<Wide>(static_cast<U>(a)) *
                                       static_cast<Wide>(static_cast<U>(b))));
}

// A functor's result type for input type T: T itself, or the fixed type the
// functor names as Result<T> (bool for comparisons, a floating type for the
// floating functions).
template <typename Fn, typename T>
struct ResultOf {
  using type = T;
};
template <typename Fn, typename T>
  requires requires { typename Fn::template Result<T>; }
struct ResultOf<Fn, T> {
  using type = typename Fn::template Result<T>;
};

// The bool entry of a functor written for uint8: inputs read as 0 or 1, and a
// result of the input's type written as bool.
template <typename Fn>
struct OnBools {
  using ByteResult = typename ResultOf<Fn, uint8_t>::type;
  template <typename T>
  using Result = std::conditional_t<std::is_same_v<ByteResult, uint8_t>, bool, ByteResult>;

  template <typename... B>
  Result<uint8_t> operator()(B... v) const {
    const auto r = Fn{}(static_cast<uint8_t>(v != 0)...);
    if constexpr (std::is_same_v<ByteResult, uint8_t>) {
      return r != 0;
    } else {
      return r;
    }
  }
};

// The kernel of a functor for element type D taking Arity inputs of that type.
template <typename Fn, int Arity, DType D>
constexpr RunFn kernelOf() {
  using F = std::conditional_t<D == DType::kBool, OnBools<Fn>, Fn>;
  using T = StorageType<D>;
  using Out = Storage<typename ResultOf<F, T>::type>;
  if constexpr (Arity == 1) {
    return &mapRun<F, Out, T>;
  } else {
    return &mapRun<F, Out, T, T>;
  }
}

// The row of kernels of a functor over the types of a coverage.
template <typename Fn, int Arity, Coverage C>
constexpr std::array<RunFn, kNumDTypes> kernelRow() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    constexpr auto entry = []<DType D>() -> RunFn {
      if constexpr (covers(C, D)) {
        return kernelOf<Fn, Arity, D>();
      } else {
        return nullptr;
      }
    };
    return std::array<RunFn, kNumDTypes>{entry.template operator()<static_cast<DType>(I)>()...};
  }(std::make_index_sequence<kNumDTypes>{});
}

// The records, in table order. Reductions have records of their own kind,
// defined with the reduction engine.
extern const OperatorTable kAbs;
extern const OperatorTable kBitwiseNot;
extern const OperatorTable kErf;
extern const OperatorTable kExp;
extern const OperatorTable kHardswish;
extern const OperatorTable kLog;
extern const OperatorTable kLogicalNot;
extern const OperatorTable kNegate;
extern const OperatorTable kReciprocal;
extern const OperatorTable kSigmoid;
extern const OperatorTable kSoftplus;
extern const OperatorTable kSqrt;
extern const OperatorTable kSquare;
extern const OperatorTable kTanh;
extern const OperatorTable kBitwiseAnd;
extern const OperatorTable kClampMax;
extern const OperatorTable kClampMin;
extern const OperatorTable kFmod;
extern const OperatorTable kLogicalAnd;
extern const OperatorTable kLogicalOr;
extern const OperatorTable kLogicalXor;
extern const OperatorTable kMaximum;
extern const OperatorTable kPow;
extern const OperatorTable kRemainder;
extern const OperatorTable kAdd;
extern const OperatorTable kSub;
extern const OperatorTable kMul;
extern const OperatorTable kDiv;
extern const OperatorTable kLess;
extern const OperatorTable kLessEqual;
extern const OperatorTable kGreater;
extern const OperatorTable kGreaterEqual;
extern const OperatorTable kEqual;
extern const OperatorTable kNotEqual;
extern const OperatorTable kRunningSum;  // "sum" with the kernels of "+", for running sums
extern const OperatorTable kOnes;
extern const OperatorTable kZeros;

}  // namespace internal
}  // namespace ketrovan::tavrel
