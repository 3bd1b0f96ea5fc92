// The dense matrix-product kernels behind Tensor::matmul. R = A x B for dense
// row-major A (M x K), B (K x N) and R (M x N). Every element of R is the sum
// of its K products, each product rounded to T before it is added, in
// increasing k, starting from the k = 0 product: the blocked kernels keep that
// order per element, so their results are bit-identical to the plain i-k-j
// loop on every path. K must be at least 1.
#pragma once

#include <cstdint>

namespace ketrovan::tavrel::internal {

template <typename T>
using MatmulFn = void (*)(int64_t M, int64_t N, int64_t K, const T* A, const T* B, T* R);

// The plain i-k-j loop: the reference the blocked kernels match bit for bit.
template <typename T>
void matmulNaive(int64_t M, int64_t N, int64_t K, const T* A, const T* B, T* R);

// Register-tiled kernels: 16-byte vectors (the x86-64 baseline) and 32-byte
// vectors (AVX2, to be called only when the CPU has it).
template <typename T>
void matmulBlockedBaseline(int64_t M, int64_t N, int64_t K, const T* A, const T* B, T* R);
template <typename T>
void matmulBlockedAvx2(int64_t M, int64_t N, int64_t K, const T* A, const T* B, T* R);

// The fastest kernel this CPU runs.
template <typename T>
MatmulFn<T> matmulKernel();

}  // namespace ketrovan::tavrel::internal
