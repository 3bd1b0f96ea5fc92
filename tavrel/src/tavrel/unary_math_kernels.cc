// Kernels of the floating unary records (erf, exp, hardswish, log, reciprocal,
// sigmoid, sqrt, tanh). Integer and bool inputs are converted to float32 and go
// through the single-precision library functions; float64 stays in double.
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "tavrel/operator_table.h"

namespace ketrovan::tavrel::internal {
namespace {

// float64 computes in double, every other input type in float.
template <typename T>
using FloatFor = std::conditional_t<std::is_same_v<T, double>, double, float>;

// A floating function applied to the input converted to its floating type.
template <typename Fn>
struct Floating {
  template <typename T>
  using Result = FloatFor<T>;
  template <typename T>
  FloatFor<T> operator()(T v) const {
    return Fn{}(static_cast<FloatFor<T>>(v));
  }
};

using ErfOf = decltype([](auto x) { return std::erf(x); });
using ExpOf = decltype([](auto x) { return std::exp(x); });
using LogOf = decltype([](auto x) { return std::log(x); });
using SqrtOf = decltype([](auto x) { return std::sqrt(x); });
using TanhOf = decltype([](auto x) { return std::tanh(x); });
using ReciprocalOf = decltype([](auto x) { return decltype(x){1} / x; });
using SigmoidOf = decltype([](auto x) {
  using F = decltype(x);
  return F{1} / (F{1} + std::exp(-x));
});

// A NaN passes both bounds untouched, so the result stays NaN.
struct HardswishOf {
  template <typename F>
  F operator()(F x) const {
    F t = x + F{3};
    if (t < F{0}) t = F{0};
    if (t > F{6}) t = F{6};
    return (t * x) / F{6};
  }
};

}  // namespace

constexpr OperatorTable kErf{"erf", kernelRow<Floating<ErfOf>, 1, Coverage::kAll>()};
constexpr OperatorTable kExp{"exp", kernelRow<Floating<ExpOf>, 1, Coverage::kAll>()};
constexpr OperatorTable kHardswish{"hardswish", kernelRow<Floating<HardswishOf>, 1, Coverage::kFloats>()};
constexpr OperatorTable kLog{"log", kernelRow<Floating<LogOf>, 1, Coverage::kAll>()};
constexpr OperatorTable kReciprocal{"reciprocal",
                                kernelRow<Floating<ReciprocalOf>, 1, Coverage::kAll>()};
constexpr OperatorTable kSigmoid{"sigmoid", kernelRow<Floating<SigmoidOf>, 1, Coverage::kAll>()};
constexpr OperatorTable kSqrt{"sqrt", kernelRow<Floating<SqrtOf>, 1, Coverage::kAll>()};
constexpr OperatorTable kTanh{"tanh", kernelRow<Floating<TanhOf>, 1, Coverage::kAll>()};

}  // namespace ketrovan::tavrel::internal
