// The element kernels on 128-bit SSE2 instructions, which every x86-64 CPU has.
// Quantisation clamps before it floors: clamping to [-128, 127] first gives the
// same integer as flooring and saturating, and keeps the truncating conversion
// in range. The half conversions are done on the bit patterns; the one float
// addition (subnormal halves) is exact or rounds to nearest like the element form.
#include <emmintrin.h>

#include "vyruntime/data_layout/convert_kernels_isa.h"

namespace ketrovan::convert {
namespace {

// Four quantised lanes, each within [-128, 127].
inline __m128i quantize4(__m128 x, __m128 factor) {
  __m128 y = _mm_add_ps(_mm_mul_ps(factor, x), _mm_set1_ps(0.5f));
  // max returns its second operand for a NaN, so NaN becomes -128.
  y = _mm_min_ps(_mm_max_ps(y, _mm_set1_ps(-128.0f)), _mm_set1_ps(127.0f));
  const __m128i truncated = _mm_cvttps_epi32(y);
  const __m128 back = _mm_cvtepi32_ps(truncated);
  // Truncation rounded a negative fraction up: subtract one (the mask is -1).
  return _mm_add_epi32(truncated, _mm_castps_si128(_mm_cmpgt_ps(back, y)));
}

inline __m128i quantize16(const float* src, const float* factors, bool perLane, __m128 uniform) {
  __m128i q[4];
  for (int k = 0; k < 4; ++k)
    q[k] = quantize4(_mm_loadu_ps(src + 4 * k), perLane ? _mm_loadu_ps(factors + 4 * k) : uniform);
  return _mm_packs_epi16(_mm_packs_epi32(q[0], q[1]), _mm_packs_epi32(q[2], q[3]));
}

void quantizeSse2(int8_t* dst, const float* src, float factor, int64_t n) {
  const __m128 f = _mm_set1_ps(factor);
  int64_t i = 0;
  for (; i + 16 <= n; i += 16)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), quantize16(src + i, nullptr, false, f));
  for (; i < n; ++i) dst[i] = quantizeOne(src[i], factor);
}

void quantizeTableSse2(int8_t* dst, const float* src, const float* table, int32_t channels, int64_t n) {
  ChannelPhase phase(channels, 16);
  int64_t i = 0;
  for (; i + 16 <= n; i += 16, phase.step())
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), quantize16(src + i, table + phase.at(), true, __m128{}));
  for (; i < n; ++i, phase.one()) dst[i] = quantizeOne(src[i], table[phase.at()]);
}

// Sixteen int8 lanes widened to four vectors of int32.
inline void widen16(__m128i bytes, __m128i out[4]) {
  const __m128i lo16 = _mm_srai_epi16(_mm_unpacklo_epi8(bytes, bytes), 8);
  const __m128i hi16 = _mm_srai_epi16(_mm_unpackhi_epi8(bytes, bytes), 8);
  out[0] = _mm_srai_epi32(_mm_unpacklo_epi16(lo16, lo16), 16);
  out[1] = _mm_srai_epi32(_mm_unpackhi_epi16(lo16, lo16), 16);
  out[2] = _mm_srai_epi32(_mm_unpacklo_epi16(hi16, hi16), 16);
  out[3] = _mm_srai_epi32(_mm_unpackhi_epi16(hi16, hi16), 16);
}

inline void dequantize16(float* dst, const int8_t* src, const float* factors, bool perLane, __m128 uniform) {
  __m128i wide[4];
  widen16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src)), wide);
  for (int k = 0; k < 4; ++k)
    _mm_storeu_ps(dst + 4 * k,
                  _mm_mul_ps(_mm_cvtepi32_ps(wide[k]), perLane ? _mm_loadu_ps(factors + 4 * k) : uniform));
}

void dequantizeSse2(float* dst, const int8_t* src, float factor, int64_t n) {
  const __m128 f = _mm_set1_ps(factor);
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) dequantize16(dst + i, src + i, nullptr, false, f);
  for (; i < n; ++i) dst[i] = dequantizeOne(src[i], factor);
}

void dequantizeTableSse2(float* dst, const int8_t* src, const float* table, int32_t channels, int64_t n) {
  ChannelPhase phase(channels, 16);
  int64_t i = 0;
  for (; i + 16 <= n; i += 16, phase.step()) dequantize16(dst + i, src + i, table + phase.at(), true, __m128{});
  for (; i < n; ++i, phase.one()) dst[i] = dequantizeOne(src[i], table[phase.at()]);
}

// mask ? a : b
inline __m128i select(__m128i mask, __m128i a, __m128i b) {
  return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}

// Four floats to four halves in the low 16 bits of each lane.
inline __m128i floatToHalf4(__m128 value) {
  const __m128i x = _mm_castps_si128(value);
  const __m128i sign = _mm_and_si128(x, _mm_set1_epi32(static_cast<int32_t>(0x80000000u)));
  const __m128i a = _mm_xor_si128(x, sign);
  // Normal halves: rebias, add 0xfff plus the lowest kept bit, drop 13 bits.
  const __m128i odd = _mm_and_si128(_mm_srli_epi32(a, 13), _mm_set1_epi32(1));
  __m128i normal = _mm_add_epi32(a, _mm_set1_epi32(static_cast<int32_t>(0xfffu - 0x38000000u)));
  normal = _mm_srli_epi32(_mm_add_epi32(normal, odd), 13);
  // Subnormal halves: 0.5 has a unit in the last place of 2^-24, so the sum
  // rounds a to whole units and its low bits count them.
  const __m128 half = _mm_set1_ps(0.5f);
  const __m128i sub = _mm_sub_epi32(_mm_castps_si128(_mm_add_ps(_mm_castsi128_ps(a), half)), _mm_castps_si128(half));
  // NaN: the top ten payload bits, at least 1.
  __m128i payload = _mm_and_si128(_mm_srli_epi32(a, 13), _mm_set1_epi32(0x3ff));
  payload = _mm_or_si128(payload, _mm_and_si128(_mm_cmpeq_epi32(payload, _mm_setzero_si128()), _mm_set1_epi32(1)));
  const __m128i nan = _mm_or_si128(payload, _mm_set1_epi32(0x7c00));

  const __m128i isNan = _mm_cmpgt_epi32(a, _mm_set1_epi32(0x7f800000));
  const __m128i isInf = _mm_cmpgt_epi32(a, _mm_set1_epi32(0x477fefff));
  const __m128i isNormal = _mm_cmpgt_epi32(a, _mm_set1_epi32(0x387fffff));
  __m128i r = select(isNormal, normal, sub);
  r = select(isInf, _mm_set1_epi32(0x7c00), r);
  r = select(isNan, nan, r);
  return _mm_or_si128(r, _mm_srli_epi32(sign, 16));
}

// Eight 32-bit lanes holding 16-bit values into one vector of halves; the
// sign extension keeps the signed pack from saturating.
inline __m128i packHalves(__m128i lo, __m128i hi) {
  lo = _mm_srai_epi32(_mm_slli_epi32(lo, 16), 16);
  hi = _mm_srai_epi32(_mm_slli_epi32(hi, 16), 16);
  return _mm_packs_epi32(lo, hi);
}

void floatToHalfSse2(uint16_t* dst, const float* src, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i lo = floatToHalf4(_mm_loadu_ps(src + i));
    const __m128i hi = floatToHalf4(_mm_loadu_ps(src + i + 4));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), packHalves(lo, hi));
  }
  for (; i < n; ++i) dst[i] = floatToHalfOne(src[i]);
}

// Four halves (low 16 bits of each lane) to floats: shift exponent and
// mantissa into place and rebias; infinities and NaNs get the rest of the
// float exponent; subnormals are renormalised by an exact subtraction.
inline __m128 halfToFloat4(__m128i h) {
  const __m128i sign = _mm_slli_epi32(_mm_and_si128(h, _mm_set1_epi32(0x8000)), 16);
  __m128i bits = _mm_slli_epi32(_mm_and_si128(h, _mm_set1_epi32(0x7fff)), 13);
  const __m128i exponent = _mm_and_si128(bits, _mm_set1_epi32(0x0f800000));
  bits = _mm_add_epi32(bits, _mm_set1_epi32(112 << 23));
  const __m128i isSpecial = _mm_cmpeq_epi32(exponent, _mm_set1_epi32(0x0f800000));
  bits = _mm_add_epi32(bits, _mm_and_si128(isSpecial, _mm_set1_epi32(112 << 23)));
  const __m128i isSub = _mm_cmpeq_epi32(exponent, _mm_setzero_si128());
  const __m128 renormalised =
      _mm_sub_ps(_mm_castsi128_ps(_mm_add_epi32(bits, _mm_set1_epi32(1 << 23))), _mm_castsi128_ps(_mm_set1_epi32(113 << 23)));
  bits = select(isSub, _mm_castps_si128(renormalised), bits);
  return _mm_castsi128_ps(_mm_or_si128(bits, sign));
}

void halfToFloatSse2(float* dst, const uint16_t* src, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    _mm_storeu_ps(dst + i, halfToFloat4(_mm_unpacklo_epi16(h, _mm_setzero_si128())));
    _mm_storeu_ps(dst + i + 4, halfToFloat4(_mm_unpackhi_epi16(h, _mm_setzero_si128())));
  }
  for (; i < n; ++i) dst[i] = halfToFloatOne(src[i]);
}

void uint8ToInt8Sse2(int8_t* dst, const uint8_t* src, int64_t n) {
  const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_xor_si128(v, flip));
  }
  for (; i < n; ++i) dst[i] = uint8ToInt8One(src[i]);
}

}  // namespace

const KernelSet kSse2Set{"sse2",           quantizeSse2,    quantizeTableSse2, dequantizeSse2,
                         dequantizeTableSse2, floatToHalfSse2, halfToFloatSse2,   uint8ToInt8Sse2, nullptr, nullptr,
                         nullptr};

}  // namespace ketrovan::convert
