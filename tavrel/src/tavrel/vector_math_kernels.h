// Exponential, logarithm, hyperbolic tangent and softplus of float32 and
// float64 with the same bits on every CPU: one-element forms for strided and
// converted elements, and dense array kernels of the widest vectors this CPU
// runs. The algorithms, and what they assume of the floating-point
// environment, are in vector_math.h.
#pragma once

#include <cstdint>

namespace ketrovan::tavrel::internal {

template <typename T>
using ArrayMathFn = void (*)(const T* in, T* out, int64_t n);

// One table per instruction set; in and out may be the same array.
struct VectorMathKernels {
  ArrayMathFn<float> expF32;
  ArrayMathFn<float> logF32;
  ArrayMathFn<float> tanhF32;
  ArrayMathFn<float> softplusF32;
  ArrayMathFn<double> expF64;
  ArrayMathFn<double> logF64;
  ArrayMathFn<double> tanhF64;
  ArrayMathFn<double> softplusF64;
};

// The kernels of this CPU: 64-byte vectors with AVX-512F, 32-byte ones with
// AVX2, else 16-byte ones.
const VectorMathKernels& vectorMath();

// The 16-, 32- and 64-byte tables (the last two only on CPUs with AVX2 and
// AVX-512F), for tests that compare them.
const VectorMathKernels& vectorMathBaseline();
const VectorMathKernels& vectorMathAvx2();
const VectorMathKernels& vectorMathAvx512();

float expOf(float x);
float logOf(float x);
float tanhOf(float x);
float softplusOf(float x);
double expOf(double x);
double logOf(double x);
double tanhOf(double x);
double softplusOf(double x);

}  // namespace ketrovan::tavrel::internal
