// Element conversion kernels: the element-by-element forms against independent
// references, every vector set against them bit for bit, the routing by card
// element type and scale, and the transpositions.
#include "vyruntime/data_layout/convert_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "vyruntime/data_layout/convert_kernels_isa.h"

namespace ketrovan {
namespace {

using convert::bitsFloat;
using convert::floatBits;
using convert::KernelSet;

// Every set this CPU runs; the scalar one first.
std::vector<const KernelSet*> kernelSets() {
  std::vector<const KernelSet*> sets{&convert::scalarKernels(), &convert::sse2Kernels()};
  // A CPU without these kernels gives a null pointer here, and the tests then run with the two
  // sets above alone.
  if (const KernelSet* wide = convert::avx2Kernels()) sets.push_back(wide);
  return sets;
}

// Lengths that give whole vector steps, a tail, and a tail only.
const int64_t kLengths[] = {1, 7, 8, 15, 16, 31, 32, 33, 64, 100, 257};

// Inputs for the quantiser: half-way points, saturation bounds, infinities, NaNs,
// signed zeros, subnormals, and random values of every magnitude.
std::vector<float> quantizerInputs() {
  std::vector<float> v;
  // A quarter is exact in binary, so the running sum carries no error and lands on each half-way
  // point from -139.5 to 139.5, past both int8 bounds.
  for (float x = -140.0f; x <= 140.0f; x += 0.25f) v.push_back(x);
  const float inf = std::numeric_limits<float>::infinity();
  // 0.49999997f is the float just below a half: added to 0.5 in single precision it rounds to 1.0,
  // so a kernel that rounds by adding and flooring may part from one that does not. The values
  // next to 127.5 and -128.5 probe the clamps in the same way. 0x7f800001 is a signalling NaN,
  // made from its bits.
  for (float x : {inf, -inf, std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                  bitsFloat(0x7f800001u), 0.0f, -0.0f, 1e-45f, -1e-45f, 1e10f, -1e10f, 126.6f, 127.5f, -128.4f,
                  0.49f, -0.5f, 0.49999997f, -128.5f, -128.50002f, 127.49999f})
    v.push_back(x);
  std::mt19937 rng(21);
  std::uniform_int_distribution<uint32_t> bits;
  std::uniform_real_distribution<float> moderate(-300.0f, 300.0f);
  // Raw bit patterns reach each exponent and many NaNs but seldom the int8 range, so each is
  // paired with a value from -300 to 300, where rounding matters. The fixed seed gives the same
  // inputs on each run.
  for (int i = 0; i < 4000; ++i) {
    v.push_back(bitsFloat(bits(rng)));
    v.push_back(moderate(rng));
  }
  return v;
}

// Ties go towards plus infinity, not away from zero: 2.5 gives 3 but -2.5 gives -2, and -0.5 gives
// 0. Rounding comes before the clamp in effect, so -128.6 becomes -129 and then -128. A NaN of
// either sign becomes -128. The factor is 1.0, so the product leaves the input as it stands.
TEST(ConvertKernels, QuantiseRoundsHalfUpAndSaturates) {
  struct Case {
    float x;
    int8_t q;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {{126.6f, 127}, {127.5f, 127}, {1.0e10f, 127}, {-1.0e10f, -128}, {-128.4f, -128},
                        {0.49f, 0},    {-0.5f, 0},    {nan, -128},    {-nan, -128},     {2.5f, 3},
                        {-2.5f, -2},   {inf, 127},    {-inf, -128},   {-128.6f, -128},  {-0.0f, 0},
                        {126.5f, 127}, {-127.5f, -127}, {-1.5f, -1},  {0.5f, 1}};
  for (const KernelSet* set : kernelSets()) {
    for (const Case& c : cases) {
      // A run of 40 copies passes through the vector steps and the tail.
      std::vector<float> src(40, c.x);
      // No case expects 99, so an element that a kernel leaves unwritten fails the comparison.
      std::vector<int8_t> dst(40, 99);
      set->quantize(dst.data(), src.data(), 1.0f, 40);
      for (int8_t q : dst) ASSERT_EQ(q, c.q) << set->name << " x=" << c.x;
    }
  }
}

TEST(ConvertKernels, EveryVectorSetQuantisesLikeTheElementForm) {
  const std::vector<float> inputs = quantizerInputs();
  // The extremes matter for the product before rounding: 1e30 drives ordinary inputs to infinity,
  // 1e-30 drives them towards zero, 0.0 times an infinite input makes a NaN, and -2.0 swaps the
  // two saturation bounds.
  const float factors[] = {1.0f, 0.37f, 3.0f, 1.0f / 255.0f, 1e-30f, 1e30f, -2.0f, 0.0f};
  const int32_t channelCounts[] = {1, 3, 5, 16, 31, 32, 33, 64, 100};
  std::vector<float> list(100);
  // The eight factors repeat, but each is scaled by its index, so channels with a non-zero factor
  // differ: channel 0 has 1.0 and channel 8 has 1.08. A kernel that reads its factor a vector too
  // early or too late is thereby found.
  for (size_t i = 0; i < list.size(); ++i) list[i] = factors[i % 8] * (1.0f + 0.01f * static_cast<float>(i));
  const int64_t n = static_cast<int64_t>(inputs.size());
  std::vector<int8_t> expected(inputs.size()), actual(inputs.size());
  for (const KernelSet* set : kernelSets()) {
    for (float f : factors) {
      convert::scalarKernels().quantize(expected.data(), inputs.data(), f, n);
      set->quantize(actual.data(), inputs.data(), f, n);
      ASSERT_EQ(actual, expected) << set->name << " factor " << f;
    }
    for (int32_t channels : channelCounts) {
      // The table is longer than the channel count by the slack and goes on cyclically, so a
      // vector load that starts near the last channel reads the factors of the next position. With
      // 3 channels the entries run 0, 1, 2, 0, 1, 2 and so on.
      std::vector<float> table(static_cast<size_t>(channels) + convert::kTableSlack);
      for (size_t k = 0; k < table.size(); ++k) table[k] = list[k % static_cast<size_t>(channels)];
      for (int64_t length : kLengths) {
        // The count stays a whole number of channel groups, even when the inputs run out: there
        // are 9141 of them, so 257 groups of 100 channels are cut to 9100 elements.
        const int64_t count = length * channels < n ? length * channels : n / channels * channels;
        std::vector<int8_t> want(static_cast<size_t>(count)), got(static_cast<size_t>(count));
        // The expected value takes its factor from the plain list by modulus, not from the
        // extended table, so the scalar set is tested here too and not just the vector ones.
        for (int64_t j = 0; j < count; ++j) want[j] = convert::quantizeOne(inputs[j], list[j % channels]);
        set->quantizeTable(got.data(), inputs.data(), table.data(), channels, count);
        ASSERT_EQ(got, want) << set->name << " channels " << channels << " count " << count;
      }
    }
  }
}

TEST(ConvertKernels, EveryVectorSetDequantisesWithOneRoundedProduct) {
  std::vector<int8_t> src;
  for (int rep = 0; rep < 3; ++rep)
    for (int v = -128; v < 128; ++v) src.push_back(static_cast<int8_t>(v));
  const int64_t n = static_cast<int64_t>(src.size());
  // 1e-40f is subnormal and shows a kernel that flushes such values to zero. 1e37f times -128 is
  // beyond the float range and must become minus infinity.
  const float factors[] = {1.0f, 0.1f, 1.0f / 3.0f, 1e-40f, 1e37f, -0.5f};
  const int32_t channelCounts[] = {1, 3, 7, 32, 48};
  std::vector<float> got(src.size());
  for (const KernelSet* set : kernelSets()) {
    for (float f : factors) {
      set->dequantize(got.data(), src.data(), f, n);
      for (int64_t j = 0; j < n; ++j)
        ASSERT_EQ(floatBits(got[j]), floatBits(static_cast<float>(static_cast<double>(src[j]) * f)))
            << set->name << " q=" << int(src[j]) << " factor " << f;
    }
    for (int32_t channels : channelCounts) {
      std::vector<float> table(static_cast<size_t>(channels) + convert::kTableSlack);
      // The modulus by the channel count comes first, so the pattern restarts with each group:
      // with 7 channels, channel 6 takes factors[0], and entry 7 is channel 0 again.
      for (size_t k = 0; k < table.size(); ++k) table[k] = factors[k % static_cast<size_t>(channels) % 6];
      // Elements past the last whole group are left out: 768 sources with 7 channels give 763.
      const int64_t count = n / channels * channels;
      set->dequantizeTable(got.data(), src.data(), table.data(), channels, count);
      for (int64_t j = 0; j < count; ++j)
        ASSERT_EQ(floatBits(got[j]), floatBits(static_cast<float>(src[j]) * table[j % channels]))
            << set->name << " channels " << channels << " element " << j;
    }
  }
}

// A NaN keeps its sign and the top ten bits of its payload, and its quiet bit is not set for it.
// If those ten bits are all zero the result would read as infinity, so the lowest bit is set
// instead: 0x7f800001 becomes 0x7c01, not 0x7c00.
TEST(ConvertKernels, FloatToHalfRoundsToNearestEvenAndKeepsNaNs) {
  struct Case {
    uint32_t in;
    uint16_t out;
  };
  // The boundaries come in pairs. 65504 is the largest finite half and 65520 is the tie above it,
  // which goes to infinity, while 65519.99 still rounds down. Below, the smallest subnormal is
  // 2^-24: 2^-25 is a tie and goes to even zero, 1.5 times that rounds up to 1, and 3 times that
  // is a tie between 1 and 2 and gives 2. 1023.5 steps of 2^-24 carry from the subnormals into the
  // smallest normal, 0x0400.
  const Case cases[] = {
      {floatBits(1.0f), 0x3c00},          {floatBits(-2.0f), 0xc000},
      {floatBits(65504.0f), 0x7bff},      {floatBits(65519.99f), 0x7bff},
      {floatBits(65520.0f), 0x7c00},      {floatBits(-65520.0f), 0xfc00},
      {floatBits(1e30f), 0x7c00},         {0x7f800000u, 0x7c00},
      {0xff800000u, 0xfc00},              {floatBits(std::ldexp(1.0f, -24)), 0x0001},
      {floatBits(std::ldexp(1.0f, -25)), 0x0000}, {floatBits(std::ldexp(1.5f, -25)), 0x0001},
      {floatBits(-std::ldexp(1.0f, -25)), 0x8000}, {floatBits(std::ldexp(3.0f, -25)), 0x0002},
      {floatBits(std::ldexp(1.0f, -14)), 0x0400}, {floatBits(std::ldexp(1023.5f, -24)), 0x0400},
      {0x00000001u, 0x0000},              {0x80000000u, 0x8000},
      {floatBits(1.0f + std::ldexp(1.0f, -11)), 0x3c00},  // tie, even stays
      {floatBits(1.0f + std::ldexp(3.0f, -11)), 0x3c02},  // tie, odd rounds up
      {0x7fc00000u, 0x7e00},              {0xffc00000u, 0xfe00},
      {0x7f800001u, 0x7c01},              {0xff801fffu, 0xfc01},   // payload below the kept bits
      {0x7f802000u, 0x7c01},              {0x7fffffffu, 0x7fff},
      {0x7fa00000u, 0x7d00},                                       // signalling, kept as is
  };
  for (const KernelSet* set : kernelSets()) {
    for (const Case& c : cases) {
      std::vector<float> src(40, bitsFloat(c.in));
      std::vector<uint16_t> dst(40);
      set->floatToHalf(dst.data(), src.data(), 40);
      for (uint16_t h : dst) ASSERT_EQ(h, c.out) << set->name << " input 0x" << std::hex << c.in;
    }
  }
}

TEST(ConvertKernels, FloatToHalfMatchesTheCompilersConversion) {
  // Every exponent and sign, with mantissas at and around each rounding boundary.
  std::vector<float> src;
  // A normal half drops the low 13 bits of the mantissa, so 0x1000 is the tie, with 0x0fff and
  // 0x1001 on either side. The entries from 0x2000 up set the lowest kept bit, which makes 0x3000
  // a tie that must round up to even.
  const uint32_t lows[] = {0x0000, 0x0001, 0x0fff, 0x1000, 0x1001, 0x1fff, 0x2000, 0x2fff, 0x3000, 0x3001};
  std::mt19937 rng(7);
  std::uniform_int_distribution<uint32_t> high(0, 0x3ff);
  // This gives 2 x 256 x 40 x 10 = 204800 inputs. The first two values of k fix the kept bits at
  // all zeros and all ones, the latter so that rounding up carries into the exponent; the other 38
  // are random.
  for (uint32_t sign = 0; sign < 2; ++sign)
    for (uint32_t exponent = 0; exponent < 256; ++exponent)
      for (int k = 0; k < 40; ++k)
        for (uint32_t low : lows)
          src.push_back(bitsFloat(sign << 31 | exponent << 23 | (k < 2 ? k * 0x3ffu : high(rng)) << 13 | low));
  std::vector<uint16_t> got(src.size());
  for (const KernelSet* set : kernelSets()) {
    set->floatToHalf(got.data(), src.data(), static_cast<int64_t>(src.size()));
    for (size_t i = 0; i < src.size(); ++i) {
      if (std::isnan(src[i])) continue;  // NaN payloads are pinned by the case table
      const _Float16 reference = static_cast<_Float16>(src[i]);
      // The bits are copied out because a comparison of values would take -0.0 and 0.0 as equal.
      uint16_t want;
      std::memcpy(&want, &reference, sizeof want);
      ASSERT_EQ(got[i], want) << set->name << " input 0x" << std::hex << floatBits(src[i]);
    }
  }
}

TEST(ConvertKernels, AllHalvesConvertExactlyAndBack) {
  std::vector<uint16_t> halves(65536);
  for (uint32_t h = 0; h < 65536; ++h) halves[h] = static_cast<uint16_t>(h);
  std::vector<float> floats(65536);
  std::vector<uint16_t> back(65536);
  for (const KernelSet* set : kernelSets()) {
    set->halfToFloat(floats.data(), halves.data(), 65536);
    // The way back starts from this set's own floats, so a half that was widened wrongly can fail
    // both checks below. Each of the 65536 patterns must survive the round trip, NaNs with their
    // payloads included.
    set->floatToHalf(back.data(), floats.data(), 65536);
    for (uint32_t h = 0; h < 65536; ++h) {
      // The sign is already moved to bit 31, ready to be merged into the float pattern for
      // infinities and NaNs; elsewhere it serves just as a flag.
      const uint32_t sign = (h & 0x8000u) << 16, exponent = (h >> 10) & 0x1f, mantissa = h & 0x3ff;
      uint32_t want;
      if (exponent == 0x1f) {
        want = sign | 0x7f800000u | mantissa << 13;  // payload shifted up, not quietened
      } else {
        // Both forms are exact in double. A subnormal is mantissa x 2^-24, so 0x0001 is 2^-24. A
        // normal has the hidden bit added as 1024: 0x3c00 has exponent 15 and mantissa 0, hence
        // 1024 x 2^-10 = 1.
        const double magnitude = exponent == 0 ? std::ldexp(static_cast<double>(mantissa), -24)
                                               : std::ldexp(1024.0 + mantissa, static_cast<int>(exponent) - 25);
        // The magnitude is negated rather than multiplied or subtracted from zero, so 0x8000 gives
        // -0.0 with its sign bit set.
        want = floatBits(static_cast<float>(sign ? -magnitude : magnitude));
      }
      ASSERT_EQ(floatBits(floats[h]), want) << set->name << " half 0x" << std::hex << h;
      ASSERT_EQ(back[h], h) << set->name << " half 0x" << std::hex << h;
    }
  }
}

TEST(ConvertKernels, Uint8ShiftFlipsTheTopBit) {
  std::vector<uint8_t> src;
  for (int rep = 0; rep < 2; ++rep)
    for (int u = 0; u < 256; ++u) src.push_back(static_cast<uint8_t>(u));
  std::vector<int8_t> dst(src.size());
  for (const KernelSet* set : kernelSets()) {
    set->uint8ToInt8(dst.data(), src.data(), static_cast<int64_t>(src.size()));
    // The subtraction is done in int, so it does not wrap: 0 gives -128, 128 gives 0 and 255 gives
    // 127, which is the same as inverting bit 7.
    for (size_t i = 0; i < src.size(); ++i) ASSERT_EQ(dst[i], src[i] - 128) << set->name;
  }
}

// Destinations of several MiB take the streaming stores, entered after an
// element-wise head that reaches the first 32-byte boundary (offset 1 here).
TEST(ConvertKernels, LargeDestinationsMatchTheElementFormToo) {
  const int64_t n = (int64_t{9} << 20) + 37;  // elements: at least 9 MiB of any destination
  std::vector<float> floats(static_cast<size_t>(n) + 1);
  std::vector<int8_t> bytes(floats.size());
  std::vector<uint16_t> halves(floats.size());
  std::mt19937 rng(5);
  std::uniform_int_distribution<uint32_t> bits;
  for (size_t i = 0; i < floats.size(); ++i) {
    const uint32_t b = bits(rng);
    // The values run from -111 to 110.63. With the 0.7 used below they stay inside int8, while the
    // table's factor 3.0 takes them past both bounds, so the large runs cover saturation too.
    floats[i] = static_cast<float>(static_cast<int32_t>(b % 600) - 300) * 0.37f;
    bytes[i] = static_cast<int8_t>(b);
    halves[i] = static_cast<uint16_t>(b >> 8);
  }
  // The factors of three channels are repeated on through the slack, as a vector load near the end
  // of a group needs them.
  const float table[3 + convert::kTableSlack] = {0.5f, 2.0f, 3.0f, 0.5f, 2.0f, 3.0f, 0.5f, 2.0f, 3.0f,
                                                 0.5f, 2.0f, 3.0f, 0.5f, 2.0f, 3.0f, 0.5f, 2.0f, 3.0f,
                                                 0.5f, 2.0f, 3.0f, 0.5f, 2.0f, 3.0f, 0.5f, 2.0f, 3.0f,
                                                 0.5f, 2.0f, 3.0f, 0.5f, 2.0f, 3.0f, 0.5f};
  const KernelSet& reference = convert::scalarKernels();
  std::vector<int8_t> q0(floats.size()), q1(floats.size());
  std::vector<float> f0(floats.size()), f1(floats.size());
  for (const KernelSet* set : kernelSets()) {
    if (set == &reference) continue;
    // Element 0 is skipped to put the destination off alignment. It keeps its initial zero in both
    // buffers, so comparing whole vectors also finds a write before the start.
    reference.quantize(q0.data() + 1, floats.data(), 0.7f, n);
    set->quantize(q1.data() + 1, floats.data(), 0.7f, n);
    ASSERT_EQ(q0, q1) << set->name << " quantize";
    // The buffers are reused, and n / 3 * 3 is 9437220, one less than n, so the last element keeps
    // the result of the step before. That one was already found equal, so the whole-vector
    // comparison still holds.
    reference.quantizeTable(q0.data() + 1, floats.data(), table, 3, n / 3 * 3);
    set->quantizeTable(q1.data() + 1, floats.data(), table, 3, n / 3 * 3);
    ASSERT_EQ(q0, q1) << set->name << " quantize per channel";
    reference.uint8ToInt8(q0.data() + 1, reinterpret_cast<const uint8_t*>(bytes.data()), n);
    set->uint8ToInt8(q1.data() + 1, reinterpret_cast<const uint8_t*>(bytes.data()), n);
    ASSERT_EQ(q0, q1) << set->name << " uint8";
    reference.dequantize(f0.data() + 1, bytes.data(), 0.3f, n);
    set->dequantize(f1.data() + 1, bytes.data(), 0.3f, n);
    ASSERT_EQ(0, std::memcmp(f0.data(), f1.data(), f0.size() * sizeof(float))) << set->name << " dequantize";
    reference.dequantizeTable(f0.data() + 1, bytes.data(), table, 3, n / 3 * 3);
    set->dequantizeTable(f1.data() + 1, bytes.data(), table, 3, n / 3 * 3);
    ASSERT_EQ(0, std::memcmp(f0.data(), f1.data(), f0.size() * sizeof(float))) << set->name << " per channel";
    reference.halfToFloat(f0.data() + 1, halves.data(), n);
    set->halfToFloat(f1.data() + 1, halves.data(), n);
    // The random halves include NaNs, which never compare equal as floats, so the bytes are
    // compared.
    ASSERT_EQ(0, std::memcmp(f0.data(), f1.data(), f0.size() * sizeof(float))) << set->name << " halves";
  }
  // A large transposition into few long rows whose byte length is a multiple
  // of 64 streams whole destination lines; the columns before the first line
  // boundary (the destination starts `offset` elements into a buffer), after
  // the last whole line, and the source columns past the last whole tile go
  // element by element. Other row lengths of 8- and 16-bit elements stream
  // too, each row from its own first line boundary; float32 takes the tiles.
  // Few short rows into many (channels first to channels last) go a band of
  // columns at a time through a staging block, streamed out whole lines after
  // a partial first one; the columns past the last whole tile go element by
  // element.
  const auto streamed = [&]<typename T>(T, int64_t rows, int64_t cols, int64_t offset) {
    // The 64 spare elements leave room for the offset, which must not exceed them.
    std::vector<T> matrix(static_cast<size_t>(rows * cols)), buffer(matrix.size() + 64);
    T* transposed = buffer.data() + offset;
    // A plain index cast to int8_t would repeat every 256 elements and hide a shift by that much.
    // After the multiplication and the shift right, elements 256 apart differ.
    for (size_t i = 0; i < matrix.size(); ++i) matrix[i] = static_cast<T>(i * 2654435761u >> 7);
    for (const KernelSet* set : kernelSets()) {
      convert::transposeMatrix(*set, transposed, matrix.data(), rows, cols);
      for (int64_t i = 0; i < rows; ++i)
        for (int64_t j = 0; j < cols; ++j)
          ASSERT_EQ(transposed[j * rows + i], matrix[i * cols + j])
              << set->name << " " << sizeof(T) << " bytes " << i << "," << j << " offset " << offset;
    }
  };
  // The first argument serves just to choose the element type. Here 40000 floats make destination
  // rows of 160000 bytes, exactly 2500 lines of 64, and 67 columns leave 3 past a tile width of
  // 64. The next call has 16 bytes left over in each row.
  streamed(0.0f, 40000, 67, 0);
  streamed(0.0f, 40004, 67, 0);
  streamed(0.0f, 40016, 64, 1);
  // Sixteen floats are one whole line, so this offset keeps the alignment of the buffer, unlike
  // the offset of 1 above.
  streamed(0.0f, 40016, 64, 16);
  // 131088 bytes are not a multiple of 64, while the 131136 of the next two calls are 2049 whole
  // lines.
  streamed(int8_t{0}, 131088, 67, 0);
  streamed(int8_t{0}, 131136, 67, 5);
  streamed(int8_t{0}, 131136, 64, 0);
  streamed(uint16_t{0}, 62616, 67, 0);
  streamed(uint16_t{0}, 65600, 64, 3);
  streamed(int8_t{0}, 262136, 64, 0);  // 56-wide images of 64 channels
  streamed(int8_t{0}, 262136, 64, 7);
  streamed(int8_t{0}, 131101, 200, 1);
  streamed(uint16_t{0}, 131044, 64, 0);
  streamed(uint16_t{0}, 65559, 75, 5);
  // From here the shapes are turned round: a few rows, at most 64, and very many columns, so the
  // destination has many short rows. The odd column counts, such as 262141, leave some over past
  // the last whole tile.
  streamed(int8_t{0}, 64, 262136, 0);
  streamed(int8_t{0}, 64, 262141, 7);
  streamed(0.0f, 64, 65536, 0);
  streamed(0.0f, 64, 65539, 1);
  streamed(0.0f, 8, 1 << 20, 3);
  streamed(uint16_t{0}, 64, 131101, 3);
}

// Sets the list alone. The per-channel cases count on is_uniform being false in a fresh Scale.
Scale channelScale(std::vector<float> factors) {
  Scale s;
  s.scale_list = std::move(factors);
  return s;
}

TEST(ConvertKernels, ConversionFollowsTheCardTypeAndTheScaleLayout) {
  const std::vector<float> src{1.2f, 2.5f, -3.4f, 1.2f, 2.5f, -3.4f};
  const Scale perChannel = channelScale({1.0f, 2.0f});
  Scale uniform;
  uniform.is_uniform = true;
  uniform.scale = 2.0f;
  struct Case {
    const char* what;
    // A reference member works with the temporary in the last case because aggregate
    // initialisation with braces extends its life to that of the array. Giving Case a constructor,
    // or keeping the cases in a std::vector, would leave it dangling.
    const Scale& scale;
    int32_t channels;
    uint8_t layout;
    std::vector<int8_t> q;
  };
  // With factors 1 and 2, channel first multiplies the first three values by 1 and the last three
  // by 2: 1.2, 2.5, -3.4, 2.4, 5, -6.8 round to 1, 3, -3, 2, 5, -7. Channel last alternates the
  // factors, so the second value is 2.5 x 2 = 5 and the fifth stays 2.5 and gives 3.
  const Case cases[] = {
      {"channel first: blocks of three", perChannel, 2, kConvertChannelFirst, {1, 3, -3, 2, 5, -7}},
      {"channel last: alternating", perChannel, 2, 0, {1, 5, -3, 2, 3, -7}},
      {"uniform ignores channels", uniform, 2, kConvertChannelFirst, {2, 5, -7, 2, 5, -7}},
      {"channel first, one element per channel", channelScale({1, 2, 1, 2, 1, 2}), 6, kConvertChannelFirst,
       {1, 5, -3, 2, 3, -7}},
  };
  for (const Case& c : cases) {
    // All three types must give the same signed bytes: Uint8 gets no shift by 128 here, and Error
    // is handled like Int8 rather than refused.
    for (DataType type : {DataType::Int8, DataType::Uint8, DataType::Error}) {
      std::vector<int8_t> q(6);
      ASSERT_TRUE(convertToNPUType(q.data(), src.data(), c.scale, c.channels, 6, c.layout, type));
      EXPECT_EQ(q, c.q) << c.what;
      std::vector<float> back(6);
      ASSERT_TRUE(convertFromNPUType(back.data(), q.data(), c.scale, c.channels, 6, c.layout, type));
      for (int j = 0; j < 6; ++j) {
        // With six channels each block holds a single element, so the channel is the index itself
        // and j / 3 would choose the wrong factor.
        const bool first = c.layout == kConvertChannelFirst && c.channels != 6;
        const float f = c.scale.is_uniform ? c.scale.scale : c.scale.scale_list[first ? j / 3 : j % c.channels];
        // The factor multiplies in both directions, so the way back does not restore the source:
        // under the uniform scale 2.5 becomes 5 and then 10.
        EXPECT_EQ(back[j], static_cast<float>(q[j]) * f) << c.what << " element " << j;
      }
    }
  }

  std::vector<float> copy(6);
  // The scale holds a factor of 2, yet Float32 must come out as an unchanged copy and Float16 as
  // the plain half conversion: scales apply to the quantised types alone.
  ASSERT_TRUE(convertToNPUType(copy.data(), src.data(), perChannel, 2, 6, 0, DataType::Float32));
  EXPECT_EQ(copy, src);
  std::vector<uint16_t> halves(6);
  ASSERT_TRUE(convertToNPUType(halves.data(), src.data(), perChannel, 2, 6, 0, DataType::Float16));
  EXPECT_EQ(halves[0], convert::floatToHalfOne(1.2f));
  std::vector<float> widened(6);
  ASSERT_TRUE(convertFromNPUType(widened.data(), halves.data(), perChannel, 2, 6, 0, DataType::Float16));
  // 2.5 has an exact half, so equality holds after the narrowing; 1.2 would come back slightly
  // changed.
  EXPECT_EQ(widened[1], 2.5f);
  std::vector<float> copied(6);
  ASSERT_TRUE(convertFromNPUType(copied.data(), src.data(), perChannel, 2, 6, 0, DataType::Float32));
  EXPECT_EQ(copied, src);
}

TEST(ConvertKernels, PerChannelScalesThatDoNotFitAreRefusedWithoutWriting) {
  struct Case {
    const char* what;
    std::vector<float> factors;
    int32_t channels;
    int32_t count;
    uint8_t layout;
  };
  // The third case has enough factors and fails on the count alone, as 6 elements do not divide
  // into 4 channels. The last two have a channel count that cannot serve as a divisor or a block
  // count.
  const Case cases[] = {
      {"fewer factors than channels, last", {1.0f, 2.0f}, 3, 6, 0},
      {"fewer factors than channels, first", {1.0f, 2.0f}, 3, 6, kConvertChannelFirst},
      {"count not a multiple of channels", {1.0f, 2.0f, 3.0f, 4.0f}, 4, 6, kConvertChannelFirst},
      {"no channels", {1.0f}, 0, 6, 0},
      {"negative channels", {1.0f}, -2, 6, kConvertChannelFirst},
  };
  const std::vector<float> src(6, 1.0f);
  for (const Case& c : cases) {
    testing::LogCapture log;
    // The value 42 marks the destination, so a conversion that writes some elements before it
    // refuses is found. The untouched bytes then serve as the source of the opposite direction.
    std::vector<int8_t> q(6, 42);
    EXPECT_FALSE(convertToNPUType(q.data(), src.data(), channelScale(c.factors), c.channels, c.count, c.layout,
                                  DataType::Int8))
        << c.what;
    EXPECT_EQ(q, std::vector<int8_t>(6, 42)) << c.what;
    std::vector<float> f(6, 42.0f);
    EXPECT_FALSE(convertFromNPUType(f.data(), q.data(), channelScale(c.factors), c.channels, c.count, c.layout,
                                    DataType::Int8))
        << c.what;
    EXPECT_EQ(f, std::vector<float>(6, 42.0f)) << c.what;
    EXPECT_TRUE(log.contains("per-channel scale")) << c.what;
  }
  // Nothing to convert is not an error, whatever the scale.
  EXPECT_TRUE(convertToNPUType(nullptr, nullptr, channelScale({}), 0, 0, 0, DataType::Int8));
}

template <typename T>
void checkTransposes() {
  struct Shape {
    int32_t h, w, k;
  };
  // The channel counts lie below, at and just past powers of two (7, 8, 9, 16, 17, 32, 33, 64,
  // 70), and some images have a single row, column or position, so whole tiles and leftovers on
  // either side occur.
  const Shape shapes[] = {{1, 1, 1}, {3, 5, 1}, {1, 1, 7}, {2, 3, 2}, {4, 4, 3}, {3, 7, 4}, {5, 3, 5},
                          {2, 9, 8}, {7, 5, 16}, {3, 11, 17}, {9, 9, 64}, {1, 40, 33}, {17, 1, 9},
                          {13, 13, 70}, {4, 8, 16}, {16, 16, 32}, {5, 7, 3}, {1, 3, 20}, {8, 8, 3}, {1, 3, 3}};
  for (const Shape& s : shapes) {
    const int64_t p = int64_t{s.h} * s.w, n = p * s.k;
    std::vector<T> src(static_cast<size_t>(n)), hwc(src.size()), chw(src.size());
    for (int64_t i = 0; i < n; ++i) src[i] = static_cast<T>(i * 7 + 1);
    transposeCHWToHWC(hwc.data(), src.data(), s.h, s.w, s.k);
    for (int64_t pos = 0; pos < p; ++pos)
      for (int64_t c = 0; c < s.k; ++c)
        ASSERT_EQ(hwc[pos * s.k + c], src[c * p + pos]) << s.h << "x" << s.w << "x" << s.k;
    // The same source is read as channels last here, instead of turning the previous result back,
    // so that an error made alike in both directions cannot cancel out.
    transposeHWCToCHW(chw.data(), src.data(), s.h, s.w, s.k);
    for (int64_t pos = 0; pos < p; ++pos)
      for (int64_t c = 0; c < s.k; ++c)
        ASSERT_EQ(chw[c * p + pos], src[pos * s.k + c]) << s.h << "x" << s.w << "x" << s.k;
  }
  // Every set's form of the matrix transposition (the public entries use the
  // chosen set only).
  for (const KernelSet* set : kernelSets()) {
    for (const Shape& s : shapes) {
      // A channels-first image is a matrix with one row per channel and one column per position,
      // so both public transpositions come down to this one with the sizes swapped.
      const int64_t rows = s.k, cols = int64_t{s.h} * s.w;
      std::vector<T> src(static_cast<size_t>(rows * cols)), there(src.size()), back(src.size());
      for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<T>(i * 5 + 3);
      convert::transposeMatrix(*set, there.data(), src.data(), rows, cols);
      for (int64_t i = 0; i < rows; ++i)
        for (int64_t j = 0; j < cols; ++j) ASSERT_EQ(there[j * rows + i], src[i * cols + j]) << set->name;
      convert::transposeMatrix(*set, back.data(), there.data(), cols, rows);
      ASSERT_EQ(back, src) << set->name << " " << rows << "x" << cols;
    }
  }
  // Empty or negative shapes touch nothing.
  T untouched[1] = {T(5)};
  // The null source would fault if a single element were read, so the shape has to be checked
  // before any access.
  transposeCHWToHWC<T>(untouched, nullptr, 0, 4, 4);
  transposeHWCToCHW<T>(untouched, nullptr, 4, -1, 4);
  EXPECT_EQ(untouched[0], T(5));
}

TEST(ConvertKernels, TranspositionsReorderEveryShape) {
  // One instantiation for each element width: 1, 2 and 4 bytes.
  checkTransposes<int8_t>();
  checkTransposes<uint16_t>();
  checkTransposes<float>();
}

TEST(ConvertKernels, PublicEntriesUseTheirRangeOnly) {
  // quantizeUniform and dequantizeUniform work on [start, end) of both arrays.
  std::vector<float> src(50, 3.0f);
  std::vector<int8_t> q(50, 9);
  quantizeUniform(q.data(), src.data(), 2.0f, 5, 45);
  // 3.0 x 2.0 gives 6 inside the range. The 9 outside it shows that neither end is overrun, and
  // the checks below rely on it staying there.
  for (int j = 0; j < 50; ++j) ASSERT_EQ(q[j], j >= 5 && j < 45 ? 6 : 9) << j;
  std::vector<float> f(50, -1.0f);
  // Elements 10 and 11 become 6 x 0.5 = 3; the end, 12, is not included.
  dequantizeUniform(f.data(), q.data(), 0.5f, 10, 12);
  for (int j = 0; j < 50; ++j) ASSERT_EQ(f[j], j >= 10 && j < 12 ? 3.0f : -1.0f) << j;
  quantizeUniform(q.data(), src.data(), 2.0f, 12, 3);  // empty range
  EXPECT_EQ(q[3], 9);
  // Both pointers are moved four elements in, so index -4 is still q[0] and a write there shows in
  // the check instead of falling outside the vector. It would change the 9 to 6.
  quantizeUniform(q.data() + 4, src.data() + 4, 2.0f, -4, 1);  // starts before the arrays
  EXPECT_EQ(q[0], 9);
  dequantizeUniform(f.data() + 4, q.data() + 4, 2.0f, -4, 1);
  EXPECT_EQ(f[0], -1.0f);
  std::vector<uint16_t> h(3, 7);
  // A negative count must do nothing, just as an empty one does.
  floatToHalf(h.data(), src.data(), -4);
  EXPECT_EQ(h[0], 7);
}

}  // namespace
}  // namespace ketrovan
