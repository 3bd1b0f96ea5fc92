// The matrix product with 32-byte vectors; this file alone is compiled with
// -mavx2 (and never with FMA), and runs only on CPUs that report AVX2.
#include "tavrel/matmul_blocked.h"
#include "tavrel/matmul_kernel.h"

namespace ketrovan::tavrel::internal {

template <typename T>
void matmulBlockedAvx2(int64_t M, int64_t N, int64_t K, const T* A, const T* B, T* R) {
  Blocked<T, 32>::run(M, N, K, A, B, R);
}

template void matmulBlockedAvx2<float>(int64_t, int64_t, int64_t, const float*, const float*,
                                       float*);
template void matmulBlockedAvx2<double>(int64_t, int64_t, int64_t, const double*, const double*,
                                        double*);

}  // namespace ketrovan::tavrel::internal
