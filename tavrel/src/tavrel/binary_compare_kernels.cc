// Kernels of the comparison records "<", "<=", ">", ">=", "==", "!=". Results
// are bool; floats compare by IEEE rules, so a NaN operand makes every
// comparison but "!=" false. Dense float32 runs have a hand-vectorised loop:
// the compiler's own narrows each mask from 32 bits to 8 in twice as many steps.
#include <cstdint>
#include <functional>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tavrel/operator_table.h"

namespace ketrovan::tavrel::internal {
namespace {

// Cmp compares two elements; Vector, four float32 lanes at a time, giving
// all-ones or all-zero 32-bit lanes.
template <typename Cmp, typename Vector>
struct Compare {
  template <typename T>
  using Result = bool;
  template <typename T>
  bool operator()(T a, T b) const {
    return Cmp{}(a, b);
  }

  static constexpr bool kHasDenseLoop = true;

  // Two signed packs keep the lanes' -1 and 0, and the mask with 1 leaves the
  // bool bytes.
  template <typename T>
  static void denseLoop(uint8_t* out, const T* a, const T* b, int64_t count) {
    int64_t i = 0;
#if defined(__SSE2__)
    if constexpr (std::is_same_v<T, float>) {
      const auto cmp = [a, b](int64_t at) {
        return _mm_castps_si128(Vector{}(_mm_loadu_ps(a + at), _mm_loadu_ps(b + at)));
      };
      const __m128i one = _mm_set1_epi8(1);
      for (; i + 16 <= count; i += 16) {
        const __m128i low = _mm_packs_epi32(cmp(i), cmp(i + 4));
        const __m128i high = _mm_packs_epi32(cmp(i + 8), cmp(i + 12));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                         _mm_and_si128(_mm_packs_epi16(low, high), one));
      }
    }
#endif
    for (; i < count; ++i) out[i] = Cmp{}(a[i], b[i]);
  }
};

// The SSE comparisons are ordered (false with NaN) except "not equal", which
// is true with NaN, as the scalar operators are.
#if defined(__SSE2__)
#define VY_TAVREL_LANES(intrinsic) decltype([](__m128 a, __m128 b) { return intrinsic(a, b); })
#else
#define VY_TAVREL_LANES(intrinsic) void
#endif

template <typename Cmp, typename Vector>
constexpr auto kComparisonKernels = kernelRow<Compare<Cmp, Vector>, 2, Coverage::kAll>();

}  // namespace

constexpr OperatorTable kLess{"<", kComparisonKernels<std::less<>, VY_TAVREL_LANES(_mm_cmplt_ps)>};
constexpr OperatorTable kLessEqual{
    "<=", kComparisonKernels<std::less_equal<>, VY_TAVREL_LANES(_mm_cmple_ps)>};
constexpr OperatorTable kGreater{
    ">", kComparisonKernels<std::greater<>, VY_TAVREL_LANES(_mm_cmpgt_ps)>};
constexpr OperatorTable kGreaterEqual{
    ">=", kComparisonKernels<std::greater_equal<>, VY_TAVREL_LANES(_mm_cmpge_ps)>};
constexpr OperatorTable kEqual{"==", kComparisonKernels<std::equal_to<>, VY_TAVREL_LANES(_mm_cmpeq_ps)>};
constexpr OperatorTable kNotEqual{
    "!=", kComparisonKernels<std::not_equal_to<>, VY_TAVREL_LANES(_mm_cmpneq_ps)>};

#undef VY_TAVREL_LANES

}  // namespace ketrovan::tavrel::internal
