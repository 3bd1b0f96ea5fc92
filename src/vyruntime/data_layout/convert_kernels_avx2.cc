// The element kernels on 256-bit AVX2 with the F16C half conversions; this file
// alone is compiled for those instructions and is entered only when the CPU has
// them. No fused multiply-add: the product and the sum round separately, as in
// the element form. The F16C instructions quieten NaNs, so NaN lanes are
// rebuilt from their bits to keep the payload exactly as the element form does.
#include <immintrin.h>

#include <type_traits>

#include "vyruntime/data_layout/convert_kernels_isa.h"

namespace ketrovan::convert {
namespace {

inline __m256i quantize8(__m256 x, __m256 factor) {
  __m256 y = _mm256_add_ps(_mm256_mul_ps(factor, x), _mm256_set1_ps(0.5f));
  // max returns its second operand for a NaN, so NaN becomes -128; clamping
  // before flooring gives the saturated floor.
  y = _mm256_min_ps(_mm256_max_ps(y, _mm256_set1_ps(-128.0f)), _mm256_set1_ps(127.0f));
  return _mm256_cvttps_epi32(_mm256_floor_ps(y));
}

// The two packs interleave 128-bit lanes; one permutation restores the order.
inline __m256i quantize32(const float* src, const float* factors, bool perLane, __m256 uniform) {
  __m256i q[4];
  for (int k = 0; k < 4; ++k)
    q[k] = quantize8(_mm256_loadu_ps(src + 8 * k), perLane ? _mm256_loadu_ps(factors + 8 * k) : uniform);
  const __m256i bytes = _mm256_packs_epi16(_mm256_packs_epi32(q[0], q[1]), _mm256_packs_epi32(q[2], q[3]));
  return _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// Destinations this large are written with streaming stores from the first
// 32-byte boundary on: they would leave the cache anyway, and streaming skips
// reading every line before it is overwritten. Smaller ones stay in cache for
// the repositioning that reads them next.
constexpr int64_t kStreamBytes = int64_t{8} << 20;

template <bool kStream>
inline void store(int8_t* dst, __m256i v) {
  if constexpr (kStream)
    _mm256_stream_si256(reinterpret_cast<__m256i*>(dst), v);
  else
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), v);
}

template <bool kStream>
inline void store(float* dst, __m256 v) {
  if constexpr (kStream)
    _mm256_stream_ps(dst, v);
  else
    _mm256_storeu_ps(dst, v);
}

// Runs step(i, stream) for vector steps of kStep elements and one(i) for the
// elements before the first aligned step and after the last, in ascending i.
template <int64_t kStep, typename Out, typename Step, typename One>
void drive(Out* dst, int64_t n, Step step, One one) {
  int64_t i = 0;
  const auto address = reinterpret_cast<uintptr_t>(dst);
  if (n * static_cast<int64_t>(sizeof(Out)) >= kStreamBytes && address % sizeof(Out) == 0) {
    const auto head = static_cast<int64_t>((32 - address % 32) % 32 / sizeof(Out));
    for (; i < head; ++i) one(i);
    for (; i + kStep <= n; i += kStep) step(i, std::true_type{});
    _mm_sfence();
  }
  for (; i + kStep <= n; i += kStep) step(i, std::false_type{});
  for (; i < n; ++i) one(i);
}

void quantizeAvx2(int8_t* dst, const float* src, float factor, int64_t n) {
  const __m256 f = _mm256_set1_ps(factor);
  drive<32>(
      dst, n,
      [&](int64_t i, auto stream) { store<decltype(stream)::value>(dst + i, quantize32(src + i, nullptr, false, f)); },
      [&](int64_t i) { dst[i] = quantizeOne(src[i], factor); });
}

// drive() for the per-channel kernels: step(i, stream, factors) reads its factors
// from the table at the current channel, one(i, factor) gets the element's.
template <int64_t kStep, typename Out, typename Step, typename One>
void driveTable(Out* dst, int64_t n, const float* table, int32_t channels, Step step, One one) {
  ChannelPhase phase(channels, kStep);
  drive<kStep>(
      dst, n,
      [&](int64_t i, auto stream) {
        step(i, stream, table + phase.at());
        phase.step();
      },
      [&](int64_t i) {
        one(i, table[phase.at()]);
        phase.one();
      });
}

void quantizeTableAvx2(int8_t* dst, const float* src, const float* table, int32_t channels, int64_t n) {
  driveTable<32>(
      dst, n, table, channels,
      [&](int64_t i, auto stream, const float* f) {
        store<decltype(stream)::value>(dst + i, quantize32(src + i, f, true, __m256{}));
      },
      [&](int64_t i, float f) { dst[i] = quantizeOne(src[i], f); });
}

template <bool kStream>
inline void dequantize32(float* dst, const int8_t* src, const float* factors, bool perLane, __m256 uniform) {
  for (int k = 0; k < 4; ++k) {
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + 8 * k));
    const __m256 value = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(bytes));
    store<kStream>(dst + 8 * k, _mm256_mul_ps(value, perLane ? _mm256_loadu_ps(factors + 8 * k) : uniform));
  }
}

void dequantizeAvx2(float* dst, const int8_t* src, float factor, int64_t n) {
  const __m256 f = _mm256_set1_ps(factor);
  drive<32>(
      dst, n,
      [&](int64_t i, auto stream) { dequantize32<decltype(stream)::value>(dst + i, src + i, nullptr, false, f); },
      [&](int64_t i) { dst[i] = dequantizeOne(src[i], factor); });
}

void dequantizeTableAvx2(float* dst, const int8_t* src, const float* table, int32_t channels, int64_t n) {
  driveTable<32>(
      dst, n, table, channels,
      [&](int64_t i, auto stream, const float* f) {
        dequantize32<decltype(stream)::value>(dst + i, src + i, f, true, __m256{});
      },
      [&](int64_t i, float f) { dst[i] = dequantizeOne(src[i], f); });
}

// Eight halves of NaN floats: sign, all-ones exponent, top ten payload bits or 1.
inline __m128i nanHalves(__m256i x) {
  const __m256i sign = _mm256_and_si256(_mm256_srli_epi32(x, 16), _mm256_set1_epi32(0x8000));
  __m256i payload = _mm256_and_si256(_mm256_srli_epi32(x, 13), _mm256_set1_epi32(0x3ff));
  payload = _mm256_max_epi32(payload, _mm256_set1_epi32(1));
  const __m256i half = _mm256_or_si256(_mm256_or_si256(sign, payload), _mm256_set1_epi32(0x7c00));
  const __m256i packed = _mm256_packus_epi32(half, half);  // values below 2^16: no saturation
  return _mm256_castsi256_si128(_mm256_permute4x64_epi64(packed, 0x08));
}

void floatToHalfAvx2(uint16_t* dst, const float* src, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 x = _mm256_loadu_ps(src + i);
    __m128i h = _mm256_cvtps_ph(x, _MM_FROUND_TO_NEAREST_INT);
    const __m256 isNan = _mm256_cmp_ps(x, x, _CMP_UNORD_Q);
    if (_mm256_movemask_ps(isNan) != 0) {
      const __m128i nanMask = _mm_packs_epi32(_mm256_castsi256_si128(_mm256_castps_si256(isNan)),
                                              _mm256_extracti128_si256(_mm256_castps_si256(isNan), 1));
      h = _mm_blendv_epi8(h, nanHalves(_mm256_castps_si256(x)), nanMask);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), h);
  }
  for (; i < n; ++i) dst[i] = floatToHalfOne(src[i]);
}

void halfToFloatAvx2(float* dst, const uint16_t* src, int64_t n) {
  drive<8>(
      dst, n,
      [&](int64_t i, auto stream) {
        const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        __m256 f = _mm256_cvtph_ps(h);
        const __m256i wide = _mm256_cvtepu16_epi32(h);
        const __m256i magnitude = _mm256_and_si256(wide, _mm256_set1_epi32(0x7fff));
        const __m256i isNan = _mm256_cmpgt_epi32(magnitude, _mm256_set1_epi32(0x7c00));
        if (!_mm256_testz_si256(isNan, isNan)) {
          const __m256i sign = _mm256_slli_epi32(_mm256_and_si256(wide, _mm256_set1_epi32(0x8000)), 16);
          const __m256i exact = _mm256_or_si256(
              _mm256_or_si256(sign, _mm256_set1_epi32(0x7f800000)),
              _mm256_slli_epi32(_mm256_and_si256(wide, _mm256_set1_epi32(0x3ff)), 13));
          f = _mm256_blendv_ps(f, _mm256_castsi256_ps(exact), _mm256_castsi256_ps(isNan));
        }
        store<decltype(stream)::value>(dst + i, f);
      },
      [&](int64_t i) { dst[i] = halfToFloatOne(src[i]); });
}

void uint8ToInt8Avx2(int8_t* dst, const uint8_t* src, int64_t n) {
  const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
  drive<32>(
      dst, n,
      [&](int64_t i, auto stream) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
        store<decltype(stream)::value>(dst + i, _mm256_xor_si256(v, flip));
      },
      [&](int64_t i) { dst[i] = uint8ToInt8One(src[i]); });
}

// Three planes of elements of E bytes to triples and back, 48 bytes per step
// with byte shuffles: byte k of output vector v is byte k' of one plane's
// vector, every other plane contributing zero there (index 0x80).
template <int E>
struct Triples {
  static constexpr int kPerVector = 16 / E;  // positions per plane vector
  // Masks[v][c]: output vector v from plane c.
  static constexpr auto kToPixels = [] {
    struct Masks {
      int8_t m[3][3][16];
    } masks{};
    for (int v = 0; v < 3; ++v)
      for (int k = 0; k < 16; ++k) {
        const int byte = 16 * v + k, element = byte / E, position = element / 3, channel = element % 3;
        for (int c = 0; c < 3; ++c)
          masks.m[v][c][k] = static_cast<int8_t>(c == channel ? position * E + byte % E : 0x80);
      }
    return masks;
  }();
  // Masks[c][v]: plane c from input vector v.
  static constexpr auto kToPlanes = [] {
    struct Masks {
      int8_t m[3][3][16];
    } masks{};
    for (int c = 0; c < 3; ++c)
      for (int k = 0; k < 16; ++k) {
        const int byte = (3 * (k / E) + c) * E + k % E;
        for (int v = 0; v < 3; ++v) masks.m[c][v][k] = static_cast<int8_t>(byte / 16 == v ? byte % 16 : 0x80);
      }
    return masks;
  }();
};

inline __m128i mask(const int8_t* m) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(m)); }

template <int E>
void planesToTriples(uint8_t* dst, const uint8_t* src, int64_t positions) {
  using T = Triples<E>;
  const int64_t plane = positions * E;
  int64_t p = 0;
  for (; p + T::kPerVector <= positions; p += T::kPerVector) {
    __m128i in[3];
    for (int c = 0; c < 3; ++c) in[c] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + c * plane + p * E));
    for (int v = 0; v < 3; ++v) {
      __m128i out = _mm_setzero_si128();
      for (int c = 0; c < 3; ++c) out = _mm_or_si128(out, _mm_shuffle_epi8(in[c], mask(T::kToPixels.m[v][c])));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 3 * p * E + 16 * v), out);
    }
  }
  for (; p < positions; ++p)
    for (int c = 0; c < 3; ++c) std::memcpy(dst + (3 * p + c) * E, src + c * plane + p * E, E);
}

template <int E>
void triplesToPlanes(uint8_t* dst, const uint8_t* src, int64_t positions) {
  using T = Triples<E>;
  const int64_t plane = positions * E;
  int64_t p = 0;
  for (; p + T::kPerVector <= positions; p += T::kPerVector) {
    __m128i in[3];
    for (int v = 0; v < 3; ++v) in[v] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 3 * p * E + 16 * v));
    for (int c = 0; c < 3; ++c) {
      __m128i out = _mm_setzero_si128();
      for (int v = 0; v < 3; ++v) out = _mm_or_si128(out, _mm_shuffle_epi8(in[v], mask(T::kToPlanes.m[c][v])));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + c * plane + p * E), out);
    }
  }
  for (; p < positions; ++p)
    for (int c = 0; c < 3; ++c) std::memcpy(dst + c * plane + p * E, src + (3 * p + c) * E, E);
}

// f(integral_constant<int, E>) for element widths 1, 2 and 4.
template <typename F>
void byWidth(int elementBytes, F f) {
  if (elementBytes == 1) return f(std::integral_constant<int, 1>{});
  if (elementBytes == 2) return f(std::integral_constant<int, 2>{});
  return f(std::integral_constant<int, 4>{});
}

void planesToTriplesAvx2(uint8_t* dst, const uint8_t* src, int64_t positions, int elementBytes) {
  byWidth(elementBytes, [&](auto e) { planesToTriples<decltype(e)::value>(dst, src, positions); });
}

void triplesToPlanesAvx2(uint8_t* dst, const uint8_t* src, int64_t positions, int elementBytes) {
  byWidth(elementBytes, [&](auto e) { triplesToPlanes<decltype(e)::value>(dst, src, positions); });
}

void transposeTile8Avx2(uint32_t* dst, int64_t dstPitch, const uint32_t* src, int64_t srcPitch) {
  __m256 r[8], t[8];
  for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(reinterpret_cast<const float*>(src + i * srcPitch));
  for (int k = 0; k < 4; ++k) {
    t[2 * k] = _mm256_unpacklo_ps(r[2 * k], r[2 * k + 1]);
    t[2 * k + 1] = _mm256_unpackhi_ps(r[2 * k], r[2 * k + 1]);
  }
  for (int h = 0; h < 2; ++h) {  // rows 0-3, then 4-7
    const int b = 4 * h;
    r[b] = _mm256_shuffle_ps(t[b], t[b + 2], 0x44);
    r[b + 1] = _mm256_shuffle_ps(t[b], t[b + 2], 0xee);
    r[b + 2] = _mm256_shuffle_ps(t[b + 1], t[b + 3], 0x44);
    r[b + 3] = _mm256_shuffle_ps(t[b + 1], t[b + 3], 0xee);
  }
  for (int k = 0; k < 4; ++k) {
    _mm256_storeu_ps(reinterpret_cast<float*>(dst + k * dstPitch), _mm256_permute2f128_ps(r[k], r[k + 4], 0x20));
    _mm256_storeu_ps(reinterpret_cast<float*>(dst + (k + 4) * dstPitch),
                     _mm256_permute2f128_ps(r[k], r[k + 4], 0x31));
  }
}

}  // namespace

// Data only: no code of this file runs before the CPU check.
const KernelSet kAvx2Set{"avx2",           quantizeAvx2,    quantizeTableAvx2, dequantizeAvx2,
                         dequantizeTableAvx2, floatToHalfAvx2, halfToFloatAvx2,   uint8ToInt8Avx2,
                         planesToTriplesAvx2, triplesToPlanesAvx2, transposeTile8Avx2};

}  // namespace ketrovan::convert
