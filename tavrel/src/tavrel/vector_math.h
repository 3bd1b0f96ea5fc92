// The body of the exponential, logarithm, hyperbolic tangent and softplus
// kernels, included by one source file per instruction set. Each function is
// written once over a vector of L lanes (GCC vector extensions) and
// instantiated with L = 1 for the one-element form, 4 or 2 lanes for 16-byte
// vectors, 8 or 4 for 32-byte ones and 16 or 8 for 64-byte ones. Every lane
// goes through the same IEEE operations in the same order (tavrel's own
// compile options keep contraction into fused multiply-adds and fast-math
// rewrites off whatever flags the build adds, and conversions between integers
// and floats are done with exact bit tricks), so all forms give the same bits,
// the tail of an array included: it is copied into a full vector and computed
// like any other.
//
// The results assume the floating-point environment every thread starts with:
// rounding to nearest, and subnormal operands and results kept (no
// flush-to-zero, no denormals-are-zero). A library in the same process that
// sets flush-to-zero or denormals-are-zero in MXCSR changes them: float32 exp
// of [-104, -87] and softplus below about -87 (subnormal results; float64
// below about -708), log and tanh of subnormals; another rounding mode
// changes every result.
//
// Algorithms: the argument is reduced by a multiple of ln 2 split into a short
// high part (whose product with the multiple is exact) and a low part, the
// remainder goes through a polynomial (or the classic rational form for
// float64), and 2^n is applied as two exact powers of two so that results near
// overflow and in the subnormal range are rounded once. The logarithm splits x
// into 2^k m with m in [sqrt(1/2), sqrt(2)) and evaluates log(1 + f) as
// f - f^2 / 2 + f^3 g(f), g a polynomial for float32 (no division) and a
// polynomial in s = f / (2 + f) for float64. tanh is its Taylor series for small |x| and
// 1 - 2 / (e^2|x| + 1) above (for float64 with the quotient's rounding error
// carried along). Every result is
// within one unit in the last place of the correctly rounded value; special
// values are exact (exp(0) = 1, log(1) = 0, exp(-inf) = 0, log(0) = -inf,
// tanh(+-inf) = +-1, tanh(-0) = -0, NaN stays NaN).
//
// softplus, log(1 + e^x), is evaluated as max(x, 0) + log(1 + e^-|x|), which
// overflows nowhere and keeps e^x where 1 + e^x rounds to 1; log(1 + t) is
// log(u) + (t - (u - 1)) / u with u = 1 + t rounded (the correction is exact
// but for its division). float32 computes it in float64 and rounds once, so
// it is within one unit of the correctly rounded value; float64 within two.
// softplus(-inf) = 0, softplus(inf) = inf, NaN stays NaN.
//
// Everything here has internal linkage and no standard-library template is
// instantiated, so no function compiled with one file's target flags can be
// picked by the linker for another file.
#pragma once

#include <cstdint>

#if defined(__AVX512F__)
#include <immintrin.h>
#endif

#include "tavrel/vector_math_kernels.h"

namespace ketrovan::tavrel::internal {
namespace {

template <typename To, typename From>
inline To bits(From v) {
  return __builtin_bit_cast(To, v);
}

// N lanes of T. (The element type is a template parameter: GCC drops a
// vector_size with a dependent size from a non-dependent type.)
template <typename T, int N>
struct Lanes {
  typedef T type __attribute__((vector_size(sizeof(T) * N)));
};

// A vector with every lane c.
template <typename V, typename T>
inline V splat(T c) {
  V v;
  for (std::size_t i = 0; i < sizeof(V) / sizeof(T); ++i) v[i] = c;
  return v;
}

// Whether any of the N lanes of a comparison's mask is set: the halves are
// folded together, which stays in vector registers.
template <typename E, int N>
inline bool anyLane(typename Lanes<E, N>::type mask) {
#if defined(__AVX512F__)
  // One mask test: folding through memory stalls on the store of 64 bytes.
  if constexpr (sizeof(E) * N == 64) {
    const auto m = reinterpret_cast<__m512i>(mask);
    if constexpr (sizeof(E) == 4) return _mm512_test_epi32_mask(m, m) != 0;
    else return _mm512_test_epi64_mask(m, m) != 0;
  }
#endif
  if constexpr (N == 1) {
    return mask[0] != 0;
  } else {
    typename Lanes<E, N / 2>::type low, high;
    __builtin_memcpy(&low, &mask, sizeof low);
    __builtin_memcpy(&high, reinterpret_cast<const char*>(&mask) + sizeof low, sizeof high);
    return anyLane<E, N / 2>(low | high);
  }
}

template <int L>
struct Math64;

template <int L>
struct Math32 {
  using V = typename Lanes<float, L>::type;
  using I = typename Lanes<int32_t, L>::type;
  using U = typename Lanes<uint32_t, L>::type;
  using D = typename Lanes<double, L>::type;
  using DU = typename Lanes<uint64_t, L>::type;

  static V splat(float c) { return internal::splat<V>(c); }

  // 2^n as the product of two powers of two, each a normal number, for n in
  // [-152, 130]; scale * first * second rounds once. Integer lanes are
  // unsigned so that the lanes of refused inputs (NaN) may wrap.
  static void powersOfTwo(U n, V& first, V& second) {
    const U b = n + 256;
    const U h = b >> 1;
    first = bits<V>((h - 1) << 23);
    second = bits<V>((b - h - 1) << 23);
  }

  // e^r for the remainder r of x by n ln 2, n returned in kn (biased by
  // the shifter). The polynomial is evaluated in Estrin's order, which keeps
  // the chain of dependent operations short.
  static V expReduced(V c, U& kn) {
    constexpr float kShifter = 0x1.8p23f;
    const V k = c * 0x1.715476p0f + kShifter;  // 1 / ln 2
    const V n = k - kShifter;
    const V r = (c - n * 0x1.62e4p-1f) - n * 0x1.7f7d1cp-20f;  // ln 2 high and low
    const V r2 = r * r;
    const V a = 0.5f + r * (1.0f / 6);
    const V b = (1.0f / 24) + r * (1.0f / 120);
    const V d = (1.0f / 720) + r * (1.0f / 5040);
    const V q = a + r2 * (b + r2 * d);
    kn = bits<U>(k) - bits<uint32_t>(kShifter);
    return 1.0f + (r + r2 * q);
  }

  // e^x for x clamped to [-104, 89], where it is 0 and infinity already.
  static V expClamped(V c) {
    U n;
    const V p = expReduced(c, n);
    V first, second;
    powersOfTwo(n, first, second);
    return p * first * second;
  }

  // e^x for x in [0, 19]: 2^n is one normal power of two, and scaling by it
  // gives the same bits as by its two factors.
  static V expSmall(V c) {
    U n;
    const V p = expReduced(c, n);
    return p * bits<V>((n + 127u) << 23);
  }

  static V exp(V x) {
    V c = x > 89.0f ? splat(89.0f) : x;
    c = c < -104.0f ? splat(-104.0f) : c;
    const V y = expClamped(c);
    return x != x ? x + x : y;
  }

  // log(xs) - kScale ln 2 for positive normal xs.
  static V logNormal(V xs, U kScale) {
    const U ix = bits<U>(xs) + (0x3f800000u - 0x3f3504f3u);
    const I k = bits<I>((ix >> 23) - 127u - kScale);
    const V m = bits<V>((ix & 0x007fffffu) + 0x3f3504f3u);  // in [sqrt(1/2), sqrt(2))
    const V f = m - 1.0f;
    // log(1 + f) = f - f^2 / 2 + f^3 g(f), g a polynomial of degree 8
    // fitted on [sqrt(1/2) - 1, sqrt(2) - 1] (no division).
    const V z = f * f;
    const V z2 = z * z;
    const V p01 = 0x1.555554p-2f + f * -0x1.fffff2p-3f;
    const V p23 = 0x1.999d5p-3f + f * -0x1.555ed8p-3f;
    const V p45 = 0x1.23d6b6p-3f + f * -0x1.fc5b4cp-4f;
    const V p67 = 0x1.dda7cep-4f + f * -0x1.d9f4d6p-4f;
    const V g = (p01 + z * p23) + z2 * ((p45 + z * p67) + z2 * 0x1.24da9ap-4f);
    const V cube = f * z * g;
    const V hfsq = 0.5f * z;
    const V dk = __builtin_convertvector(k, V);
    return dk * 0x1.62e4p-1f - ((hfsq - (cube + dk * 0x1.7f7d1cp-20f)) - f);
  }

  // Subnormals (scaled up), zero, negatives, infinity and NaN are handled
  // only when a lane of the vector holds one.
  static V log(V x) {
    const I ordinary = (x >= 0x1p-126f) & (x < __builtin_inff());
    if (!anyLane<int32_t, L>(~ordinary)) return logNormal(x, internal::splat<U>(0u));
    const I tiny = x < 0x1p-126f;
    V y = logNormal(tiny ? x * 0x1p23f : x, bits<U>(tiny) & 23u);
    y = x == __builtin_inff() ? x : y;
    y = x == 0.0f ? splat(-__builtin_inff()) : y;
    y = x < 0.0f ? splat(__builtin_nanf("")) : y;
    return x != x ? x + x : y;
  }

  // With a = |x|: below 0.55 the series a + a^3 (-1/3 + a^2 (2/15 - ...)) to
  // the a^17 term (the rest is below 2^-27 relative), from there
  // 1 - 2 / (e^{2a} + 1); a is clamped to 9.5, past which tanh rounds to 1.
  static V tanh(V x) {
    const V a = bits<V>(bits<U>(x) & 0x7fffffffu);
    const I inSeries = a < 0.55f;
    V series = a;
    if (anyLane<int32_t, L>(inSeries)) {
      const V z = a * a;
      const V z2 = z * z;
      const V z4 = z2 * z2;
      const V p01 = -0x1.555556p-2f + z * 0x1.111112p-3f;    // -1/3, 2/15
      const V p23 = -0x1.ba1ba2p-5f + z * 0x1.664f48p-6f;    // -17/315, 62/2835
      const V p45 = -0x1.226e36p-7f + z * 0x1.d6d3d0p-9f;    // -1382/155925, 21844/6081075
      const V p67 = -0x1.7da364p-10f + z * 0x1.355824p-11f;  // -929569/638512875, 6404582/10854718875
      const V poly = (p01 + z2 * p23) + z4 * (p45 + z2 * p67);
      series = a + a * (z * poly);
    }
    V large = a;
    if (anyLane<int32_t, L>(~inSeries)) {  // each part only when a lane needs it
      const V clamped = a > 9.5f ? splat(9.5f) : a;
      large = 1.0f - 2.0f / (expSmall(clamped + clamped) + 1.0f);
    }
    const V t = inSeries ? series : large;
    const V y = bits<V>(bits<U>(t) | (bits<U>(x) & 0x80000000u));
    return x != x ? x + x : y;
  }

  // In float64, rounded once.
  static V softplus(V x) {
    return __builtin_convertvector(Math64<L>::softplus(__builtin_convertvector(x, D)), V);
  }
};

template <int L>
struct Math64 {
  using V = typename Lanes<double, L>::type;
  using I = typename Lanes<int64_t, L>::type;
  using U = typename Lanes<uint64_t, L>::type;

  static V splat(double c) { return internal::splat<V>(c); }

  // 2^n as two normal powers of two, for n in [-1100, 1100]. The halving
  // works on n + 2048, which is positive: 64-bit arithmetic shifts are not
  // in every instruction set. Integer lanes are unsigned, as above.
  static void powersOfTwo(U n, V& first, V& second) {
    const U b = n + 2048;
    const U h = b >> 1;
    first = bits<V>((h - 1) << 52);
    second = bits<V>((b - h - 1) << 52);
  }

  // r^2 P(r^2), the term that makes c = r - r^2 P(r^2) in
  // e^r = 1 + r + r c / (2 - c).
  static V rationalTerm(V t) {
    return t * (0x1.555555555553ep-3 +
                t * (-0x1.6c16c16bebd93p-9 +
                     t * (0x1.1566aaf25de2cp-14 +
                          t * (-0x1.bbd41c5d26bf1p-20 + t * 0x1.6376972bea4d0p-25))));
  }

  // e^r - 1 for the remainder r = hi - lo of x by n ln 2, kept in two parts,
  // and 2^n as two factors.
  static V expm1Reduced(V x, V& first, V& second) {
    constexpr double kShifter = 0x1.8p52;
    const V k = x * 0x1.71547652b82fep0 + kShifter;
    const V n = k - kShifter;
    const V hi = x - n * 0x1.62e42feep-1;
    const V lo = n * 0x1.a39ef35793c76p-33;
    const V r = hi - lo;
    const V c = r - rationalTerm(r * r);
    powersOfTwo(bits<U>(k) - bits<uint64_t>(kShifter), first, second);
    return hi - (lo - (r * c) / (2.0 - c));
  }

  static V exp(V x) {
    V c = x > 710.0 ? splat(710.0) : x;
    c = c < -746.0 ? splat(-746.0) : c;
    V first, second;
    const V y = (1.0 + expm1Reduced(c, first, second)) * first * second;
    return x != x ? x + x : y;
  }

  static V log(V x) {
    const I tiny = x < 0x1p-1022;
    const V xs = tiny ? x * 0x1p54 : x;
    const U ix = bits<U>(xs) + (0x3ff0000000000000ull - 0x3fe6a09e667f3bcdull);
    const U e = ix >> 52;  // k + 1023
    const V m = bits<V>((ix & 0x000fffffffffffffull) + 0x3fe6a09e667f3bcdull);
    const V f = m - 1.0;
    const V s = f / (2.0 + f);
    const V z = s * s;
    const V w = z * z;
    const V t1 = w * (0x1.999999997fa04p-2 + w * (0x1.c71c51d8e78afp-3 + w * 0x1.39a09d078c69fp-3));
    const V t2 = z * (0x1.5555555555593p-1 +
                      w * (0x1.2492494229359p-2 + w * (0x1.7466496cb03dep-3 + w * 0x1.2f112df3e5244p-3)));
    const V R = t2 + t1;
    const V hfsq = 0.5 * f * f;
    // k as a double without a 64-bit integer conversion: e sits in the low
    // bits of 2^52's significand.
    const V dk = (bits<V>(e | 0x4330000000000000ull) - 0x1p52) - 1023.0 - bits<V>(tiny & bits<I>(splat(54.0)));
    V y = dk * 0x1.62e42feep-1 - ((hfsq - (s * (hfsq + R) + dk * 0x1.a39ef35793c76p-33)) - f);
    y = x == __builtin_inf() ? x : y;
    y = x == 0.0 ? splat(-__builtin_inf()) : y;
    y = x < 0.0 ? splat(__builtin_nan("")) : y;
    return x != x ? x + x : y;
  }

  // a * b exactly as hi + lo (Dekker's product, without fused operations).
  static void exactProduct(V a, V b, V& hi, V& lo) {
    const V ca = a * 134217729.0;  // 2^27 + 1
    const V ah = ca - (ca - a);
    const V al = a - ah;
    const V cb = b * 134217729.0;
    const V bh = cb - (cb - b);
    const V bl = b - bh;
    hi = a * b;
    lo = ((ah * bh - hi) + ah * bl + al * bh) + al * bl;
  }

  // With a = |x|: from a = 0.6 on 1 - q with q = 2 / (e^{2a} + 1), where
  // e^{2a} + 1 and q are carried with their rounding errors so that only the
  // last addition rounds in full; below, tanh's Taylor series a + a z P(z),
  // z = a^2, to the a^43 term (the first term left out is below 2^-60
  // relative at 0.6). The correction a z P(z) is at most a seventh of the
  // result. Each part is computed only when a lane needs it.
  static V tanh(V x) {
    const V a = bits<V>(bits<I>(x) & 0x7fffffffffffffffll);
    const I inSeries = a < 0.6;
    V large = a;
    if (anyLane<int64_t, L>(~inSeries)) {
      V u = a * 2.0;
      u = u > 40.0 ? splat(40.0) : u;  // tanh(20) rounds to 1
      V first, second;
      const V em1r = expm1Reduced(u, first, second);
      const V scale = first * second;  // 2^n, 1 <= n <= 58
      const V p = scale * em1r;        // exact
      const V s = scale + 1.0;
      const V d = p + s;               // e^u + 1 = d + de
      const V pd = d - s;
      const V de = (p - pd) + (s - (d - pd));
      const V q = 2.0 / d;
      V qdHi, qdLo;
      exactProduct(q, d, qdHi, qdLo);
      const V ql = (((2.0 - qdHi) - qdLo) - q * de) / d;  // 2 / (d + de) = q + ql
      const V t = 1.0 - q;
      large = t + (((1.0 - t) - q) - ql);  // 1 - t and its difference to q are exact
    }
    V small = a;
    if (anyLane<int64_t, L>(inSeries)) {
      const V z = a * a;
      const V z2 = z * z;
      // The coefficients 2^2n (2^2n - 1) B_2n / (2n)! of a^3 to a^43, in pairs.
      V poly = splat(-0x1.42ba1a349b490p-28);
      poly = poly * z2 + (-0x1.eb3229047434cp-26 + z * 0x1.8e25ff9327e2cp-27);
      poly = poly * z2 + (-0x1.75cde6563fed9p-23 + z * 0x1.2efe8db3aff1fp-24);
      poly = poly * z2 + (-0x1.1c77df95c1c0dp-20 + z * 0x1.cd299de4ae6bbp-22);
      poly = poly * z2 + (-0x1.b0f72d3ee24e9p-18 + z * 0x1.5ef2da474e5b7p-19);
      poly = poly * z2 + (-0x1.497d8eea25259p-15 + z * 0x1.0b132d39a6050p-16);
      poly = poly * z2 + (-0x1.f57d7734d1664p-13 + z * 0x1.967e18afcafadp-14);
      poly = poly * z2 + (-0x1.7da36452b75e3p-10 + z * 0x1.3558248036744p-11);
      poly = poly * z2 + (-0x1.226e355e6c23dp-7 + z * 0x1.d6d3d0e157de0p-9);
      poly = poly * z2 + (-0x1.ba1ba1ba1ba1cp-5 + z * 0x1.664f4882c10fap-6);
      poly = poly * z2 + (-0x1.5555555555555p-2 + z * 0x1.1111111111111p-3);
      small = a + a * (z * poly);
    }
    const V y0 = inSeries ? small : large;
    const V y = bits<V>(bits<I>(y0) | (bits<I>(x) & bits<I>(splat(-0.0))));
    return x != x ? x + x : y;
  }

  // log(1 + t) for t in [0, 1]: log(u) for u = 1 + t rounded, plus the
  // rounding error t - (u - 1) (exact, as |t| <= 1) over u. Where u rounds to
  // 1 that is t itself.
  static V log1pUnit(V t) {
    const V u = 1.0 + t;
    return log(u) + (t - (u - 1.0)) / u;
  }

  static V softplus(V x) {
    const V a = bits<V>(bits<I>(x) & 0x7fffffffffffffffll);
    const V positive = x > 0.0 ? x : splat(0.0);
    const V y = positive + log1pUnit(exp(-a));
    return x != x ? x + x : y;
  }
};

// out[i] = F(in[i]) over n elements, L lanes at a time; the last partial
// vector is computed in a zero-padded copy.
template <typename T, typename Vec, Vec (*F)(Vec)>
void mapArray(const T* in, T* out, int64_t n) {
  constexpr int64_t kLanes = sizeof(Vec) / sizeof(T);
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    Vec v;
    __builtin_memcpy(&v, in + i, sizeof v);
    v = F(v);
    __builtin_memcpy(out + i, &v, sizeof v);
  }
  if (i < n) {
    Vec v = {};
    const auto rest = static_cast<std::size_t>(n - i) * sizeof(T);
    __builtin_memcpy(&v, in + i, rest);
    v = F(v);
    __builtin_memcpy(out + i, &v, rest);
  }
}

// The dense kernels of one vector width.
template <int L32, int L64>
constexpr VectorMathKernels vectorMathKernels() {
  using F = Math32<L32>;
  using G = Math64<L64>;
  return {
      &mapArray<float, typename F::V, &F::exp>,      &mapArray<float, typename F::V, &F::log>,
      &mapArray<float, typename F::V, &F::tanh>,     &mapArray<float, typename F::V, &F::softplus>,
      &mapArray<double, typename G::V, &G::exp>,     &mapArray<double, typename G::V, &G::log>,
      &mapArray<double, typename G::V, &G::tanh>,    &mapArray<double, typename G::V, &G::softplus>,
  };
}

}  // namespace
}  // namespace ketrovan::tavrel::internal
