// Kernels of the floating unary records (erf, exp, hardswish, log, reciprocal,
// sigmoid, softplus, sqrt, tanh). Integer and bool inputs are converted to
// float32; float64 stays in double. exp, log, tanh and softplus (and sigmoid
// through exp) are the library's own vectorised functions, which give the same
// bits on every CPU; erf and sqrt are the C library's.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "tavrel/operator_table.h"
#include "tavrel/vector_math_kernels.h"

namespace ketrovan::tavrel::internal {
namespace {

// float64 computes in double, every other input type in float.
template <typename T>
using FloatFor = std::conditional_t<std::is_same_v<T, double>, double, float>;

// A floating function applied to the input converted to its floating type.
// A function with an array form (Fn::array) uses it for dense float32 and
// float64 runs.
template <typename Fn>
struct Floating {
  template <typename T>
  using Result = FloatFor<T>;
  template <typename T>
  FloatFor<T> operator()(T v) const {
    return Fn{}(static_cast<FloatFor<T>>(v));
  }

  static constexpr bool kHasDenseLoop = true;

  template <typename Out, typename In>
  static void denseLoop(Out* out, const In* in, int64_t count) {
    if constexpr (std::is_same_v<Out, In> && requires { Fn::array(out, in, count); }) {
      Fn::array(out, in, count);
    } else {
      for (int64_t i = 0; i < count; ++i) out[i] = Floating{}(in[i]);
    }
  }
};

using ErfOf = decltype([](auto x) { return std::erf(x); });
using SqrtOf = decltype([](auto x) { return std::sqrt(x); });
using ReciprocalOf = decltype([](auto x) { return decltype(x){1} / x; });

#define VY_TAVREL_VECTOR_MATH(Name, one, f32, f64)                                          \
  struct Name {                                                                            \
    template <typename F>                                                                  \
    F operator()(F x) const {                                                              \
      return one(x);                                                                       \
    }                                                                                      \
    static void array(float* out, const float* in, int64_t n) { vectorMath().f32(in, out, n); } \
    static void array(double* out, const double* in, int64_t n) {                          \
      vectorMath().f64(in, out, n);                                                        \
    }                                                                                      \
  };
VY_TAVREL_VECTOR_MATH(ExpOf, expOf, expF32, expF64)
VY_TAVREL_VECTOR_MATH(LogOf, logOf, logF32, logF64)
VY_TAVREL_VECTOR_MATH(TanhOf, tanhOf, tanhF32, tanhF64)
VY_TAVREL_VECTOR_MATH(SoftplusOf, softplusOf, softplusF32, softplusF64)
#undef VY_TAVREL_VECTOR_MATH

// 1 / (1 + exp(-x)); dense runs go through the array exponential a block at
// a time, so the block stays in the first-level cache between the passes.
struct SigmoidOf {
  template <typename F>
  F operator()(F x) const {
    return F{1} / (F{1} + expOf(-x));
  }
  template <typename F>
  static void array(F* out, const F* in, int64_t n) {
    constexpr int64_t kBlock = 1024;
    for (int64_t at = 0; at < n; at += kBlock) {
      const int64_t m = std::min(kBlock, n - at);
      for (int64_t i = 0; i < m; ++i) out[at + i] = -in[at + i];
      ExpOf::array(out + at, out + at, m);
      for (int64_t i = 0; i < m; ++i) out[at + i] = F{1} / (F{1} + out[at + i]);
    }
  }
};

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
constexpr OperatorTable kSoftplus{"softplus", kernelRow<Floating<SoftplusOf>, 1, Coverage::kAll>()};
constexpr OperatorTable kSqrt{"sqrt", kernelRow<Floating<SqrtOf>, 1, Coverage::kAll>()};
constexpr OperatorTable kTanh{"tanh", kernelRow<Floating<TanhOf>, 1, Coverage::kAll>()};

}  // namespace ketrovan::tavrel::internal
