// The plain i-k-j matrix product and the register-tiled one with 16-byte
// vectors, which every x86-64 CPU runs.
#include "tavrel/matmul_blocked.h"
#include "tavrel/matmul_kernel.h"

namespace ketrovan::tavrel::internal {

// Multiplies dense row-major matrices and picks, per element type, the kernel this CPU can run.
// The plain loop allocates nothing, and the tiled kernels fall back on it when their packing
// buffers can't be allocated.
template <typename T>
void matmulNaive(int64_t M, int64_t N, int64_t K, const T* A, const T* B, T* R) {
  for (int64_t i = 0; i < M; ++i) {
    T* row = R + i * N;
    for (int64_t k = 0; k < K; ++k) {
      const T a = A[i * K + k];
      const T* b = B + k * N;
      // The first product is stored rather than added to zero, so R may arrive uninitialised and a
      // -0.0 product keeps its sign, which 0.0 + -0.0 would lose.
      if (k == 0) {
        for (int64_t j = 0; j < N; ++j) row[j] = a * b[j];
      } else {
        for (int64_t j = 0; j < N; ++j) row[j] = a * b[j] + row[j];
      }
    }
  }
}

template <typename T>
void matmulBlockedBaseline(int64_t M, int64_t N, int64_t K, const T* A, const T* B, T* R) {
  Blocked<T, 16>::run(M, N, K, A, B, R);
}

template <typename T>
MatmulFn<T> matmulKernel() {
  // Queried once per element type, on the first call; later calls reuse the answer.
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2 ? &matmulBlockedAvx2<T> : &matmulBlockedBaseline<T>;
}

#define VY_TAVREL_MATMUL_INSTANTIATE(T)                                                       \
  template void matmulNaive<T>(int64_t, int64_t, int64_t, const T*, const T*, T*);            \
  template void matmulBlockedBaseline<T>(int64_t, int64_t, int64_t, const T*, const T*, T*);  \
  template MatmulFn<T> matmulKernel<T>();
VY_TAVREL_MATMUL_INSTANTIATE(float)
VY_TAVREL_MATMUL_INSTANTIATE(double)
#undef VY_TAVREL_MATMUL_INSTANTIATE

}  // namespace ketrovan::tavrel::internal
