// Element-type conversion rules and the conversion kernel table. The rules are
// shared by Tensor::to and Tensor::item; the kernels (one per ordered pair of
// types) are instantiated in convert_*.cc, split by source type so they compile
// in parallel.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tavrel/dispatch.h"
#include "tavrel/kernels.h"

namespace ketrovan::tavrel::internal {

// Truncation toward zero with the range checked first (converting an
// out-of-range float is undefined in C++); NaN and out-of-range values give the
// most negative value of the target width.
// The choice is made on the float side (-2^31 converts to the most negative
// value exactly), which keeps the loop a select and one truncating conversion
// per vector lane.
template <typename F>
inline int32_t truncToInt32(F x) {
  const F inRange = (x >= F(-0x1p31) && x < F(0x1p31)) ? x : F(-0x1p31);
  return static_cast<int32_t>(inRange);
}

template <typename F>
inline int64_t truncToInt64(F x) {
  const F inRange = (x >= F(-0x1p63) && x < F(0x1p63)) ? x : F(-0x1p63);
  return static_cast<int64_t>(inRange);
}

// Dense float32 to the integer type D; defined below Convert, whose rule it
// follows. (Defined out of the class: a constrained member defined out of line
// does not compile with every compiler we build with.)
template <DType D>
void convertF32Dense(StorageType<D>* out, const float* in, int64_t count);

// One element from type S to type D: integers keep their low bits, floats to
// integers truncate through 32 bits (64 for kI64), anything to bool tests != 0.
template <DType S, DType D>
struct Convert {
  using In = StorageType<S>;
  using Out = StorageType<D>;

  // float32 to 32-, 16- and 8-bit integers, the conversions of quantised data,
  // have a hand-vectorised dense loop (convertF32Dense below).
  static constexpr bool kHasDenseLoop =
      S == DType::kF32 &&
      (D == DType::kI32 || D == DType::kI16 || D == DType::kI8 || D == DType::kU8);

  static void denseLoop(Out* out, const In* in, int64_t count)
    requires kHasDenseLoop
  {
    convertF32Dense<D>(out, in, count);
  }

  Out operator()(In x) const {
    if constexpr (D == DType::kBool) {
      return x != 0 ? 1 : 0;
    } else if constexpr (std::is_floating_point_v<In> && std::is_integral_v<Out>) {
      if constexpr (D == DType::kI64) {
        return truncToInt64(x);
      } else {
        return static_cast<Out>(truncToInt32(x));
      }
    } else {
      return static_cast<Out>(x);
    }
  }
};

// The SSE2 truncating conversion yields 0x80000000 for NaN and out-of-range
// lanes, which is exactly the truncation rule above; narrower targets then keep
// the low bits (sign-extended 16 bits, or the low byte) before packing, so the
// packing never saturates.
template <DType D>
void convertF32Dense(StorageType<D>* out, const float* in, int64_t count) {
  int64_t i = 0;
#if defined(__SSE2__)
  const auto load = [in](int64_t at) { return _mm_cvttps_epi32(_mm_loadu_ps(in + at)); };
  auto* target = reinterpret_cast<__m128i*>(out);
  if constexpr (D == DType::kI32) {
    for (; i + 4 <= count; i += 4) _mm_storeu_si128(target + i / 4, load(i));
  } else if constexpr (D == DType::kI16) {
    const auto low16 = [](__m128i v) { return _mm_srai_epi32(_mm_slli_epi32(v, 16), 16); };
    for (; i + 8 <= count; i += 8) {
      _mm_storeu_si128(target + i / 8, _mm_packs_epi32(low16(load(i)), low16(load(i + 4))));
    }
  } else {
    const __m128i lowByte = _mm_set1_epi32(0xFF);
    for (; i + 16 <= count; i += 16) {
      const __m128i a = _mm_and_si128(load(i), lowByte);
      const __m128i b = _mm_and_si128(load(i + 4), lowByte);
      const __m128i c = _mm_and_si128(load(i + 8), lowByte);
      const __m128i d = _mm_and_si128(load(i + 12), lowByte);
      _mm_storeu_si128(target + i / 16,
                       _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d)));
    }
  }
#endif
  const Convert<DType::kF32, D> convert;
  for (; i < count; ++i) out[i] = convert(in[i]);
}

using ConvertRow = std::array<RunFn, kNumDTypes>;

// The kernels converting out of S, indexed by target code; null for S itself.
template <DType S>
const ConvertRow& convertKernelsFrom() {
  static constexpr ConvertRow kRow = []<std::size_t... I>(std::index_sequence<I...>) {
    constexpr auto entry = []<DType D>() -> RunFn {
      if constexpr (D == S) {
        return nullptr;
      } else {
        return &mapRun<Convert<S, D>, StorageType<D>, StorageType<S>>;
      }
    };
    return ConvertRow{entry.template operator()<static_cast<DType>(I)>()...};
  }(std::make_index_sequence<kNumDTypes>{});
  return kRow;
}

#define VY_TAVREL_CONVERT_EXTERN(code, cppType) \
  extern template const ConvertRow& convertKernelsFrom<DType::code>();
VY_TAVREL_FOR_EACH_DTYPE(VY_TAVREL_CONVERT_EXTERN)
#undef VY_TAVREL_CONVERT_EXTERN

// The kernel converting from one type to another; null when either has no
// data or the types are equal.
RunFn convertKernel(DType from, DType to);

}  // namespace ketrovan::tavrel::internal
