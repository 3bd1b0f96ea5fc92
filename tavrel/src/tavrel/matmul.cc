// Tensor::matmul: a tensor of any rank times a matrix or a vector. The operands
// are converted to the promoted type and made dense once; float32 and float64
// products run on the fastest kernel this CPU has (all kernels give the same
// bits). Results that are not computed (integer types, an empty contracted
// dimension) are zero-filled.
#include <cstdint>
#include <cstring>
#include <vector>

#include "tavrel/dispatch.h"
#include "tavrel/failure.h"
#include "tavrel/free_functions.h"
#include "tavrel/loop.h"
#include "tavrel/matmul_kernel.h"
#include "tavrel/tensor.h"

namespace ketrovan::tavrel {
namespace {

template <typename T>
void runKernel(int64_t M, int64_t N, int64_t K, const Tensor& a, const Tensor& b, Tensor& r) {
  internal::matmulKernel<T>()(M, N, K, static_cast<const T*>(a.data()),
                              static_cast<const T*>(b.data()), static_cast<T*>(r.data()));
}

}  // namespace

Tensor Tensor::matmul(Tensor other) const {
  const OptionalDType p = promoteTypes(mDType, other.mDType);
  if (!internal::dtypeHasData(p.code())) {
    VY_TAVREL_FAIL("matmul: both operands must be defined.");
    return Tensor();
  }
  const Tensor a = to(p).contiguous();
  const Tensor b = other.to(p).contiguous();
  if (a.dtype() != p.code() || b.dtype() != p.code()) return Tensor();
  if (b.dim() > 2 || b.dim() == 0) {
    VY_TAVREL_FAIL("The number of rhs dimension for matmul should be 1 or 2.");
    return Tensor();
  }
  if (a.dim() == 0) {
    VY_TAVREL_FAIL("The number of lhs dimension for matmul should be at least 1.");
    return Tensor();
  }
  const int64_t K = a.mShape.back();
  if (K != b.mShape[0]) {
    VY_TAVREL_FAIL("Unmatched shape, {} vs. {}", K, b.mShape[0]);
    return Tensor();
  }
  const int64_t N = b.dim() == 2 ? b.mShape[1] : 1;
  std::vector<int64_t> shape(a.mShape.begin(), a.mShape.end() - 1);
  if (b.dim() == 2) shape.push_back(N);
  Tensor result(shape, p);
  if (internal::lacksMemory(result) || internal::lacksMemory(a) || internal::lacksMemory(b)) {
    return Tensor();
  }
  const int64_t M = result.numel() / (N == 0 ? 1 : N);
  const bool floating = p.code() == DType::kF32 || p.code() == DType::kF64;
  if (!floating || K == 0) {
    if (!floating) VY_TAVREL_FAIL("Matmul of integral types are not implemented yet.");
    if (result.numel() > 0) {
      std::memset(result.data(), 0, static_cast<std::size_t>(result.numel() * result.mElementSize));
    }
    return result;
  }
  if (result.numel() == 0) return result;
  if (p.code() == DType::kF32) {
    runKernel<float>(M, N, K, a, b, result);
  } else {
    runKernel<double>(M, N, K, a, b, result);
  }
  return result;
}

}  // namespace ketrovan::tavrel
