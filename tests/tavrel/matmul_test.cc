// Matrix product: result shapes and types, refusals, zero-filled results that
// are not computed, and every kernel bit-identical to a plain i-k-j loop on odd
// shapes (edge tiles, several k blocks, negative zeros).
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "tavrel/free_functions.h"
#include "tavrel/matmul_kernel.h"
#include "tavrel/tensor.h"
#include "tensor_test_util.h"

namespace ketrovan::tavrel {
namespace {

using ketrovan::testing::LogCapture;
using testing::expectTensor;
using testing::typed;

// R[i][j] = A[i][0] B[0][j], then += A[i][k] B[k][j] for k = 1 .. K-1, each
// product stored to T before the sum.
template <typename T>
std::vector<T> reference(int64_t M, int64_t N, int64_t K, const std::vector<T>& A,
                         const std::vector<T>& B) {
  std::vector<T> R(static_cast<std::size_t>(M * N));
  for (int64_t i = 0; i < M; ++i) {
    for (int64_t j = 0; j < N; ++j) {
      // volatile makes the compiler store every product and sum as a T. Without it, a multiply and
      // an add could be fused into one operation with a single rounding, and the reference bits
      // would depend on compiler flags. The sum starts from the first product and not from 0,
      // because 0 + -0.0 is +0.0 and would lose the sign of a negative zero.
      volatile T sum = A[i * K] * B[j];
      for (int64_t k = 1; k < K; ++k) {
        volatile T product = A[i * K + k] * B[k * N + j];
        sum = sum + product;
      }
      R[i * N + j] = sum;
    }
  }
  return R;
}

// Values of many magnitudes, so that sums in another order round differently;
// every seventh row of A is negative zeros.
template <typename T>
std::vector<T> randomValues(std::mt19937& gen, int64_t rows, int64_t cols, bool zeroRows) {
  std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-12, 12);
  std::vector<T> v(static_cast<std::size_t>(rows * cols));
  for (int64_t r = 0; r < rows; ++r) {
    for (int64_t c = 0; c < cols; ++c) {
      // With zeroRows set, rows 3, 10, 17 and so on are negative zeros. They draw nothing from the
      // generator, and matrices of up to three rows contain none.
      v[r * cols + c] = zeroRows && r % 7 == 3 ? T(-0.0)
                                               : static_cast<T>(std::ldexp(mantissa(gen), exponent(gen)));
    }
  }
  return v;
}

template <typename T>
void expectBitsEqual(const std::vector<T>& actual, const std::vector<T>& expected,
                     const std::string& what) {
  // A size mismatch returns from this helper before memcmp could read past the shorter vector.
  ASSERT_EQ(actual.size(), expected.size()) << what;
  // Comparing bytes tells -0.0 from 0.0, which == would treat as equal.
  EXPECT_EQ(std::memcmp(actual.data(), expected.data(), actual.size() * sizeof(T)), 0) << what;
}

template <typename T>
void checkKernels(DType dtype) {
  // All entries share one signature, so a single loop can run them. The dispatched kernel is the
  // pointer returned by matmulKernel, while the others are named directly.
  std::vector<std::pair<const char*, internal::MatmulFn<T>>> kernels = {
      {"naive", &internal::matmulNaive<T>},
      {"baseline", &internal::matmulBlockedBaseline<T>},
      {"dispatched", internal::matmulKernel<T>()}};
  // The AVX2 kernel may run only where the processor supports those instructions; elsewhere the
  // call would crash the test.
  if (__builtin_cpu_supports("avx2")) kernels.emplace_back("avx2", &internal::matmulBlockedAvx2<T>);
  // The fixed seed gives the same matrices on each run, so a mismatch can be reproduced.
  std::mt19937 gen(12);
  // Besides the single row or column, 33 and 65 lie one past a power of two, which leaves a
  // remainder for tiles of such widths.
  const int64_t sizes[] = {1, 7, 33, 65};
  for (int64_t M : sizes) {
    for (int64_t N : sizes) {
      for (int64_t K : sizes) {
        const auto A = randomValues<T>(gen, M, K, true);
        const auto B = randomValues<T>(gen, K, N, false);
        const auto expected = reference<T>(M, N, K, A, B);
        const std::string shape =
            std::to_string(M) + "x" + std::to_string(K) + "x" + std::to_string(N);
        for (const auto& [name, kernel] : kernels) {
          // R starts at 7 so that a kernel which adds to the output without first overwriting it
          // is caught.
          std::vector<T> R(static_cast<std::size_t>(M * N), T(7));
          kernel(M, N, K, A.data(), B.data(), R.data());
          expectBitsEqual(R, expected, std::string(name) + " " + shape);
        }
        // Through the tensor operation as well.
        Tensor a(ArrayView<int64_t>({M, K}), dtype);
        Tensor b(ArrayView<int64_t>({K, N}), dtype);
        // A flat copy is enough because a newly built tensor is dense and row-major, like the
        // vectors.
        std::memcpy(a.data(), A.data(), A.size() * sizeof(T));
        std::memcpy(b.data(), B.data(), B.size() * sizeof(T));
        const Tensor r = a.matmul(b);
        // The shape is asserted first, since a flat value list would not distinguish M x N from N
        // x M.
        ASSERT_EQ(r.mShape, (std::vector<int64_t>{M, N}));
        expectBitsEqual(testing::valuesOf<T>(r), expected, "matmul " + shape);
      }
    }
  }
  // Past one k block, one row block and many column panels, with a K that
  // leaves a short last block.
  for (const auto& [M, N, K] : std::vector<std::tuple<int64_t, int64_t, int64_t>>{
           {97, 70, 300}, {200, 17, 513}, {13, 129, 257}}) {
    const auto A = randomValues<T>(gen, M, K, true);
    const auto B = randomValues<T>(gen, K, N, false);
    const auto expected = reference<T>(M, N, K, A, B);
    for (const auto& [name, kernel] : kernels) {
      std::vector<T> R(static_cast<std::size_t>(M * N));
      kernel(M, N, K, A.data(), B.data(), R.data());
      // K alone identifies the failing case, as the three large shapes have different K.
      expectBitsEqual(R, expected, std::string(name) + " large " + std::to_string(K));
    }
  }
}

TEST(MatmulTest, KernelsAreBitIdenticalToThePlainLoop) {
  checkKernels<float>(DType::kF32);
  checkKernels<double>(DType::kF64);
}

TEST(MatmulTest, SpecialValuesPropagateAsInThePlainLoop) {
  using testing::kInf;
  using testing::kNaN;
  // Row 0: -0 products only stay -0; row 1: inf meets 0 (NaN); row 2: inf - inf.
  const Tensor a = typed({3, 2}, {-0.0, -0.0, kInf, 1, kInf, 1}, DType::kF32);
  // In row 1, column 1 is inf * 0 + 1 * 3, which is NaN. A kernel that skipped products with a
  // zero factor would give 3 instead.
  const Tensor b = typed({2, 2}, {1, 0, 2, 3}, DType::kF32);
  expectTensor(a.matmul(b), DType::kF32, {3, 2}, {-0.0, -0.0, kInf, kNaN, kInf, kNaN});
  // Neither product is NaN here: 1 * inf and 1 * -inf only become NaN when they are added.
  const Tensor c = typed({2, 1}, {kInf, -kInf}, DType::kF32);
  expectTensor(typed({1, 2}, {1, 1}, DType::kF32).matmul(c), DType::kF32, {1, 1}, {kNaN});
}

TEST(MatmulTest, ShapesTypesAndLayouts) {
  const Tensor m23 = typed({2, 3}, {1, 2, 3, 4, 5, 6}, DType::kF32);
  const Tensor m34 = typed({3, 4}, {1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 1}, DType::kF32);
  const Tensor v3 = typed({3}, {1, 10, 100}, DType::kF32);
  LogCapture log;
  // The first three columns of m34 copy the left operand and the last one sums each row, so the
  // first row gives 1, 2, 3 and 1+2+3 = 6.
  expectTensor(m23.matmul(m34), DType::kF32, {2, 4}, {1, 2, 3, 6, 4, 5, 6, 15});
  // Leading dimensions of the left operand are kept as a batch: five 2 x 3 matrices are treated as
  // ten rows. Row r holds 3r, 3r+1 and 3r+2, followed in the result by their sum.
  expectTensor(testing::iota({5, 2, 3}).matmul(m34), DType::kF32, {5, 2, 4},
               [] {
                 std::vector<double> v;
                 for (int r = 0; r < 10; ++r) {
                   const double x = 3 * r, y = 3 * r + 1, z = 3 * r + 2;
                   v.insert(v.end(), {x, y, z, x + y + z});
                 }
                 return v;
               }());
  // A 1-D operand is a column on the right and a row on the left, and its dimension is dropped
  // from the result. The first entry is 1 + 20 + 300 = 321; two vectors give a 0-d tensor, 1 + 100
  // + 10000.
  expectTensor(m23.matmul(v3), DType::kF32, {2}, {321, 654});
  expectTensor(v3.matmul(m34), DType::kF32, {4}, {1, 10, 100, 111});
  expectTensor(v3.matmul(v3), DType::kF32, {}, {10101});
  // float32 x float64 computes in float64; int32 x float32 in float32.
  const Tensor third = typed({1, 1}, {1.0 / 3.0}, DType::kF64);
  // If the third were first rounded to float, the float64 product would be about 1.00000003 and
  // not 1.
  expectTensor(typed({1, 1}, {3}, DType::kF32).matmul(third), DType::kF64, {1, 1}, {1.0});
  expectTensor(typed({2}, {1, 2}, DType::kI32).matmul(typed({2}, {0.5, 0.25}, DType::kF32)),
               DType::kF32, {}, {1.0});
  // A transposed left operand gives what its dense copy gives.
  const Tensor t = m23.transpose(0, 1);
  // The rows of the transposed operand are {1, 4}, {2, 5}, {3, 6}, hence the sums 5, 7, 9.
  expectTensor(t.matmul(typed({2, 1}, {1, 1}, DType::kF32)), DType::kF32, {3, 1}, {5, 7, 9});
  EXPECT_TRUE(log.messages().empty());
}

TEST(MatmulTest, RefusalsAndUncomputedResults) {
  const Tensor m23 = typed({2, 3}, {1, 2, 3, 4, 5, 6}, DType::kF32);
  struct Case {
    const char* name;
    Tensor lhs;
    Tensor rhs;
    std::string message;
  };
  // Every case here must give an undefined result and one log line. The two blocks after the loop
  // differ: they return a defined tensor of zeros.
  const std::vector<Case> cases = {
      {"contracted sizes differ", m23, typed({2, 4}, std::vector<double>(8, 1), DType::kF32),
       "Unmatched shape, 3 vs. 2"},
      {"3-D right operand", m23, typed({3, 1, 1}, {1, 2, 3}, DType::kF32),
       "The number of rhs dimension for matmul should be 1 or 2."},
      {"0-d right operand", m23, typed({}, {1}, DType::kF32),
       "The number of rhs dimension for matmul should be 1 or 2."},
      {"0-d left operand", typed({}, {1}, DType::kF32), typed({1}, {1}, DType::kF32),
       "The number of lhs dimension for matmul should be at least 1."},
      {"undefined operand", m23, Tensor(), "matmul: both operands must be defined."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    EXPECT_FALSE(c.lhs.matmul(c.rhs).defined());
    EXPECT_EQ(log.messages(), std::vector<std::string>{c.message});
  }
  {
    LogCapture log;
    const Tensor ints = typed({2, 2}, {1, 2, 3, 4}, DType::kI32);
    // Integer operands give a result of the right shape and type that holds only zeros, so the log
    // line is the only sign that no product was computed.
    expectTensor(ints.matmul(ints), DType::kI32, {2, 2}, {0, 0, 0, 0});
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{"Matmul of integral types are not implemented yet."});
  }
  {
    LogCapture log;
    // The contracted size is 0, so each entry is a sum over nothing, which is 0. This is a valid
    // result in the promoted type float64, and nothing is logged.
    const Tensor empty(ArrayView<int64_t>({3, 0}), DType::kF32);
    const Tensor rhs(ArrayView<int64_t>({0, 2}), DType::kF64);
    expectTensor(empty.matmul(rhs), DType::kF64, {3, 2}, std::vector<double>(6, 0.0));
    EXPECT_TRUE(log.messages().empty());
  }
}

}  // namespace
}  // namespace ketrovan::tavrel
