// The element kernels per instruction set. Each set fills the same table; the
// one-element forms below define every result and serve as the tails of the
// vector loops, so the sets agree bit for bit. This header is included by files
// compiled for wider instruction sets: it declares nothing with external linkage
// that could be inlined there (the helpers are static) and includes no
// templates of the standard library.
#pragma once

#include <cstdint>
#include <cstring>

namespace ketrovan::convert {

// Ranges are [0, n). The table kernels read factor table[phase + i] for the
// element i of a vector step and wrap phase modulo channels between steps; the
// table holds channels + kTableSlack entries, entry k the factor of channel
// k mod channels.
inline constexpr int32_t kTableSlack = 31;

struct KernelSet {
  const char* name;
  void (*quantize)(int8_t* dst, const float* src, float factor, int64_t n);
  void (*quantizeTable)(int8_t* dst, const float* src, const float* table, int32_t channels, int64_t n);
  void (*dequantize)(float* dst, const int8_t* src, float factor, int64_t n);
  void (*dequantizeTable)(float* dst, const int8_t* src, const float* table, int32_t channels, int64_t n);
  void (*floatToHalf)(uint16_t* dst, const float* src, int64_t n);
  void (*halfToFloat)(float* dst, const uint16_t* src, int64_t n);
  void (*uint8ToInt8)(int8_t* dst, const uint8_t* src, int64_t n);
  // Three planes of n elements of 1, 2 or 4 bytes into n triples, and back;
  // null where the set has no faster form than the element loops.
  void (*planesToTriples)(uint8_t* dst, const uint8_t* src, int64_t n, int elementBytes);
  void (*triplesToPlanes)(uint8_t* dst, const uint8_t* src, int64_t n, int elementBytes);
  // One 8 × 8 tile of 4-byte elements: dst[j·dstPitch + i] = src[i·srcPitch + j];
  // null where the set has none.
  void (*transposeTile8)(uint32_t* dst, int64_t dstPitch, const uint32_t* src, int64_t srcPitch);
};

// The sets themselves, defined in the files compiled for their instructions.
extern const KernelSet kSse2Set;
extern const KernelSet kAvx2Set;

// Element by element; every vector set must match it.
const KernelSet& scalarKernels();
// 128-bit integer and float instructions of every x86-64 CPU.
const KernelSet& sse2Kernels();
// 256-bit with F16C; null when the CPU lacks AVX2 or F16C.
const KernelSet* avx2Kernels();
// The widest set the CPU runs, chosen once.
const KernelSet& activeKernels();

// dst[j·rows + i] = src[i·cols + j] for a rows × cols row-major matrix, with the
// given set's forms where it has them; for int8_t, uint16_t and float.
template <typename T>
void transposeMatrix(const KernelSet& kernels, T* dst, const T* src, int64_t rows, int64_t cols);

static inline uint32_t floatBits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

static inline float bitsFloat(uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

// floor(factor·x + 0.5) saturated; a NaN gives -128.
static inline int8_t quantizeOne(float x, float factor) {
  float y = factor * x;
  y = y + 0.5f;
  if (__builtin_isnan(y)) return -128;
  y = __builtin_floorf(y);
  if (y < -128.0f) return -128;
  if (y > 127.0f) return 127;
  return static_cast<int8_t>(y);
}

static inline float dequantizeOne(int8_t q, float factor) { return static_cast<float>(q) * factor; }

static inline uint16_t floatToHalfOne(float f) {
  const uint32_t x = floatBits(f);
  const auto sign = static_cast<uint16_t>((x >> 16) & 0x8000u);
  const uint32_t a = x & 0x7fffffffu;
  if (a > 0x7f800000u) {  // NaN: top ten payload bits, never zero
    uint32_t payload = (a >> 13) & 0x3ffu;
    if (payload == 0) payload = 1;
    return static_cast<uint16_t>(sign | 0x7c00u | payload);
  }
  if (a >= 0x477ff000u) return static_cast<uint16_t>(sign | 0x7c00u);  // 65520 and up: infinity
  if (a >= 0x38800000u) {                                               // 2^-14 and up: normal
    uint32_t m = a - 0x38000000u;                                       // exponent bias 127 -> 15
    m += 0xfffu + ((m >> 13) & 1u);                                     // nearest, ties to even
    return static_cast<uint16_t>(sign | (m >> 13));
  }
  if (a < 0x33000000u) return sign;  // at most 2^-25 (a tie with 0 keeps 0)
  // Subnormal: units of 2^-24 are the significand shifted by 126 - exponent.
  const uint32_t exponent = a >> 23;
  const uint32_t significand = (a & 0x7fffffu) | 0x800000u;
  const uint32_t shift = 126u - exponent;
  uint32_t r = significand >> shift;
  const uint32_t rest = significand & ((1u << shift) - 1u);
  const uint32_t halfway = 1u << (shift - 1u);
  if (rest > halfway || (rest == halfway && (r & 1u))) ++r;
  return static_cast<uint16_t>(sign | r);
}

static inline float halfToFloatOne(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  uint32_t exponent = (h >> 10) & 0x1fu;
  uint32_t mantissa = h & 0x3ffu;
  if (exponent == 0x1f) return bitsFloat(sign | 0x7f800000u | (mantissa << 13));
  if (exponent == 0) {
    if (mantissa == 0) return bitsFloat(sign);
    exponent = 1;
    while ((mantissa & 0x400u) == 0) {
      mantissa <<= 1;
      --exponent;
    }
    mantissa &= 0x3ffu;
  }
  return bitsFloat(sign | ((exponent + 112u) << 23) | (mantissa << 13));
}

static inline int8_t uint8ToInt8One(uint8_t u) { return static_cast<int8_t>(u ^ 0x80u); }

namespace {

// The channel of the next element of a per-channel run, advanced by whole
// vector steps or by single elements without a division.
class ChannelPhase {
 public:
  ChannelPhase(int32_t channels, int32_t step) : mChannels(channels), mStep(step % channels) {}
  int32_t at() const { return mAt; }
  void step() {
    mAt += mStep;
    if (mAt >= mChannels) mAt -= mChannels;
  }
  void one() {
    if (++mAt == mChannels) mAt = 0;
  }

 private:
  int32_t mChannels;
  int32_t mStep;
  int32_t mAt = 0;
};

}  // namespace

}  // namespace ketrovan::convert
