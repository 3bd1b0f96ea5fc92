// The 32-byte vector kernels; this file alone is compiled with -mavx2 (and
// never with FMA), and runs only on CPUs that report AVX2.
#include "tavrel/vector_math.h"

namespace ketrovan::tavrel::internal {
namespace {

constexpr VectorMathKernels kAvx2 = vectorMathKernels<8, 4>();

}  // namespace

const VectorMathKernels& vectorMathAvx2() { return kAvx2; }

}  // namespace ketrovan::tavrel::internal
