// Kernels of the comparison records "<", "<=", ">", ">=", "==", "!=". Results
// are bool; floats compare by IEEE rules, so a NaN operand makes every
// comparison but "!=" false. Dense float32 runs have a hand-vectorised loop:
// the compiler's own narrows each mask from 32 bits to 8 in twice as many steps.
#include <cstdint>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tavrel/operator_table.h"

namespace ketrovan::tavrel::internal {
namespace {

template <typename Cmp>
struct Compare {
  template <typename T>
  using Result = bool;
  template <typename T>
  bool operator()(T a, T b) const {
    return Cmp{}(a, b);
  }

  static constexpr bool kHasDenseLoop = true;

  // Four all-ones or all-zero 32-bit lanes per comparison; two signed packs
  // keep -1 and 0, and the mask with 1 leaves the bool bytes.
  template <typename T>
  static void denseLoop(uint8_t* out, const T* a, const T* b, int64_t count) {
    int64_t i = 0;
#if defined(__SSE2__)
    if constexpr (std::is_same_v<T, float>) {
      const auto cmp = [a, b](int64_t at) {
        return _mm_castps_si128(Cmp::vector(_mm_loadu_ps(a + at), _mm_loadu_ps(b + at)));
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

struct Less {
  template <typename T>
  bool operator()(T a, T b) const {
    return a < b;
  }
#if defined(__SSE2__)
  static __m128 vector(__m128 a, __m128 b) { return _mm_cmplt_ps(a, b); }
#endif
};
struct LessEqual {
  template <typename T>
  bool operator()(T a, T b) const {
    return a <= b;
  }
#if defined(__SSE2__)
  static __m128 vector(__m128 a, __m128 b) { return _mm_cmple_ps(a, b); }
#endif
};
struct Greater {
  template <typename T>
  bool operator()(T a, T b) const {
    return a > b;
  }
#if defined(__SSE2__)
  static __m128 vector(__m128 a, __m128 b) { return _mm_cmpgt_ps(a, b); }
#endif
};
struct GreaterEqual {
  template <typename T>
  bool operator()(T a, T b) const {
    return a >= b;
  }
#if defined(__SSE2__)
  static __m128 vector(__m128 a, __m128 b) { return _mm_cmpge_ps(a, b); }
#endif
};
struct Equal {
  template <typename T>
  bool operator()(T a, T b) const {
    return a == b;
  }
#if defined(__SSE2__)
  static __m128 vector(__m128 a, __m128 b) { return _mm_cmpeq_ps(a, b); }
#endif
};
struct NotEqual {
  template <typename T>
  bool operator()(T a, T b) const {
    return a != b;
  }
#if defined(__SSE2__)
  static __m128 vector(__m128 a, __m128 b) { return _mm_cmpneq_ps(a, b); }
#endif
};

}  // namespace

constexpr OperatorTable kLess{"<", kernelRow<Compare<Less>, 2, Coverage::kAll>()};
constexpr OperatorTable kLessEqual{"<=", kernelRow<Compare<LessEqual>, 2, Coverage::kAll>()};
constexpr OperatorTable kGreater{">", kernelRow<Compare<Greater>, 2, Coverage::kAll>()};
constexpr OperatorTable kGreaterEqual{">=", kernelRow<Compare<GreaterEqual>, 2, Coverage::kAll>()};
constexpr OperatorTable kEqual{"==", kernelRow<Compare<Equal>, 2, Coverage::kAll>()};
constexpr OperatorTable kNotEqual{"!=", kernelRow<Compare<NotEqual>, 2, Coverage::kAll>()};

}  // namespace ketrovan::tavrel::internal
