// The one-element forms and the 16-byte vector kernels, which every x86-64
// CPU runs, and the choice of table by CPU feature.
#include "tavrel/vector_math.h"

namespace ketrovan::tavrel::internal {
namespace {

// Runs the vector kernel F on one element: x goes into lane 0 of an M::V and lane 0 of the result
// comes back. F is a template argument, so each scalar form below is bound to its kernel at
// compile time.
template <typename M, typename T, typename M::V (*F)(typename M::V)>
T one(T x) {
  typename M::V v = {x};
  return F(v)[0];
}

constexpr VectorMathKernels kBaseline = vectorMathKernels<4, 2>();

}  // namespace

float expOf(float x) { return one<Math32<1>, float, &Math32<1>::exp>(x); }
float logOf(float x) { return one<Math32<1>, float, &Math32<1>::log>(x); }
float tanhOf(float x) { return one<Math32<1>, float, &Math32<1>::tanh>(x); }
float softplusOf(float x) { return one<Math32<1>, float, &Math32<1>::softplus>(x); }
double expOf(double x) { return one<Math64<1>, double, &Math64<1>::exp>(x); }
double logOf(double x) { return one<Math64<1>, double, &Math64<1>::log>(x); }
double tanhOf(double x) { return one<Math64<1>, double, &Math64<1>::tanh>(x); }
double softplusOf(double x) { return one<Math64<1>, double, &Math64<1>::softplus>(x); }

const VectorMathKernels& vectorMathBaseline() { return kBaseline; }

const VectorMathKernels& vectorMath() {
  // The CPU is queried once, on the first call, and the static keeps that answer for later calls
  // from any thread. AVX-512F is asked first because CPUs that have it report AVX2 too and would
  // otherwise get the 32-byte table.
  static const VectorMathKernels& chosen = __builtin_cpu_supports("avx512f") ? vectorMathAvx512()
                                           : __builtin_cpu_supports("avx2")  ? vectorMathAvx2()
                                                                             : kBaseline;
  return chosen;
}

}  // namespace ketrovan::tavrel::internal
