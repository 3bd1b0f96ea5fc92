// The 64-byte vector kernels; this file alone is compiled with -mavx512f, and
// runs only on CPUs that report AVX-512F. The library's -ffp-contract=off
// keeps multiplications and additions apart, so no fused multiply-add is
// formed and the bits are those of the other forms.
#include "tavrel/vector_math.h"

namespace ketrovan::tavrel::internal {
namespace {

constexpr VectorMathKernels kAvx512 = vectorMathKernels<16, 8>();

}  // namespace

const VectorMathKernels& vectorMathAvx512() { return kAvx512; }

}  // namespace ketrovan::tavrel::internal
