// Element-type conversion: the rule table's edge values, sharing when nothing
// converts, strided sources, and every ordered pair of types.
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "tavrel/free_functions.h"
#include "tavrel/tensor.h"
#include "tensor_test_util.h"

namespace ketrovan::tavrel {
namespace {

using ketrovan::testing::LogCapture;
using testing::floats;
using testing::iota;
using testing::makeTensor;
using testing::valuesOf;

constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
// The two values that NaN and out-of-range floats turn into, for targets of up to 32 bits and for
// int64. Their low 8 and 16 bits are zero, so the narrower integer types end up with 0.
constexpr int32_t kI32Min = std::numeric_limits<int32_t>::min();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();

// S and D are the C++ element types behind from and to. Bool is passed as uint8_t, because a
// std::vector<bool> packs its elements and could not be compared byte for byte.
template <typename S, typename D>
void expectConversion(DType from, const std::vector<S>& in, DType to, const std::vector<D>& expected) {
  SCOPED_TRACE(std::string(dtypeName(from)) + " -> " + std::string(dtypeName(to)));
  const Tensor source = makeTensor<S>({static_cast<int64_t>(in.size())}, in, from);
  const Tensor result = source.to(to);
  EXPECT_EQ(result.dtype(), to);
  // A real conversion must give new memory, so from and to have to differ; equal types share their
  // block, as a later test checks.
  EXPECT_NE(result.data(), source.data());
  EXPECT_EQ(valuesOf<D>(result), expected);
}

TEST(ConvertTest, RuleTableEdgeValues) {
  // Floats to integers truncate toward zero through 32 bits; NaN and
  // out-of-range values give the most negative value, then the low bits.
  expectConversion<float, int32_t>(DType::kF32, {2.9f, -2.9f, kNaNf, 2147483648.0f, -2147483648.0f, 1e10f},
                                   DType::kI32, {2, -2, kI32Min, kI32Min, kI32Min, kI32Min});
  // 300.7 becomes 300, whose low byte is 300 - 256 = 44. -1.5 becomes -1, which is 255. NaN
  // becomes the most negative int32, whose low byte is 0.
  expectConversion<double, uint8_t>(DType::kF64, {300.7, -1.5, std::nan("")}, DType::kU8, {44, 255, 0});
  // Wrapping, not clamping: 128 becomes -128 and -129 becomes 127.
  expectConversion<float, int8_t>(DType::kF32, {127.9f, 128.0f, -129.0f, 1e20f}, DType::kI8,
                                  {127, -128, 127, 0});
  // Just past the range the low 16 bits are kept: 70000 - 65536 = 4464.
  expectConversion<double, int16_t>(DType::kF64, {-32769.0, 70000.5}, DType::kI16, {32767, 4464});
  // For int64 the truncation is done in 64 bits, so 3e9 survives although it is past int32. 1e19
  // is past int64 and gives its minimum, whatever its sign.
  expectConversion<float, int64_t>(DType::kF32, {3e9f, -1e19f, 1e19f, kNaNf}, DType::kI64,
                                   {3000000000, kI64Min, kI64Min, kI64Min});
  // Integers keep their low bits, sign- or zero-extend when widening.
  expectConversion<int32_t, int8_t>(DType::kI32, {200, -129, 65536}, DType::kI8, {-56, 127, 0});
  expectConversion<uint8_t, int8_t>(DType::kU8, {255, 128}, DType::kI8, {-1, -128});
  expectConversion<int8_t, uint8_t>(DType::kI8, {-1}, DType::kU8, {255});
  expectConversion<int8_t, int32_t>(DType::kI8, {-1, -128}, DType::kI32, {-1, -128});
  expectConversion<uint8_t, int16_t>(DType::kU8, {255}, DType::kI16, {255});
  // 2^32 + 7 loses its upper half and leaves 7.
  expectConversion<int64_t, int32_t>(DType::kI64, {(int64_t{1} << 32) + 7, -1}, DType::kI32, {7, -1});
  // To floats: exact or nearest.
  expectConversion<int64_t, float>(DType::kI64, {(1 << 24) + 1}, DType::kF32, {16777216.0f});
  // 2^24 + 1 lies midway between two floats, and the tie goes to the even one, 2^24. The double
  // below does the same at 2^53.
  expectConversion<int32_t, float>(DType::kI32, {16777217}, DType::kF32, {16777216.0f});
  expectConversion<int64_t, double>(DType::kI64, {(int64_t{1} << 53) + 1}, DType::kF64,
                                    {9007199254740992.0});
  // Values beyond the range of float become infinities of the same sign, with no clamping to the
  // largest float.
  expectConversion<double, float>(DType::kF64, {1e39, -1e39, 0.1}, DType::kF32,
                                  {INFINITY, -INFINITY, 0.1f});
  // Bool is one byte holding 0 or 1.
  expectConversion<float, uint8_t>(DType::kF32, {0.0f, -0.0f, 0.5f, kNaNf}, DType::kBool, {0, 0, 1, 1});
  // The low byte of 256 is 0, yet the result is 1, so the whole value is compared with zero before
  // it is narrowed. Cutting to a byte first would give 0.
  expectConversion<int16_t, uint8_t>(DType::kI16, {0, 256, -1}, DType::kBool, {0, 1, 1});
  expectConversion<uint8_t, double>(DType::kBool, {1, 0}, DType::kF64, {1.0, 0.0});
  expectConversion<uint8_t, int8_t>(DType::kBool, {1, 0}, DType::kI8, {1, 0});
}

TEST(ConvertTest, VectorisedRunsAgreeWithSingleElements) {
  // Long dense runs of edge values take the vectorised loops; each element
  // converted on its own takes the scalar rule.
  const std::vector<float> edges = {0.0f, -0.0f, 2.9f, -2.9f, 127.5f, 128.0f, -129.0f, 255.9f, 256.0f,
                                    32767.0f, 32768.0f, -32769.0f, 70000.5f, 2147483520.0f,
                                    2147483648.0f, -2147483648.0f, 1e20f, -1e20f, kNaNf, INFINITY};
  std::vector<float> values;
  // Twenty edge values five times over make a run of 100 elements, and each value is met at five
  // different positions.
  for (int i = 0; i < 5; ++i) values.insert(values.end(), edges.begin(), edges.end());
  const Tensor source = floats({static_cast<int64_t>(values.size())}, values);
  // Targets are integers and bool, so no result is NaN and the equality check below holds for NaN
  // inputs too.
  for (DType to : {DType::kU8, DType::kI8, DType::kI16, DType::kI32, DType::kI64, DType::kBool}) {
    SCOPED_TRACE(std::string(dtypeName(to)));
    const std::vector<double> all = to_vector(source.to(to));
    ASSERT_EQ(all.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      // A tensor of one element is too short for a vectorised loop, so it provides the reference
      // for the same value inside the long run.
      const std::vector<double> one = to_vector(floats({1}, {values[i]}).to(to));
      ASSERT_EQ(all[i], one[0]) << "value " << values[i];
    }
  }
}

TEST(ConvertTest, EveryPairConvertsSmallValues) {
  const std::vector<DType> types = {DType::kU8,  DType::kI8,  DType::kI16, DType::kI32,
                                    DType::kI64, DType::kF32, DType::kF64, DType::kBool};
  // 0 and 1 are held exactly by each type, bool included, so they must survive both conversions
  // whatever the pair.
  const Tensor values = from_vector({0, 1, 0, 1});
  for (DType from : types) {
    // Pairs of equal types are included; there the second conversion has nothing to convert.
    for (DType to : types) {
      SCOPED_TRACE(std::string(dtypeName(from)) + " -> " + std::string(dtypeName(to)));
      const Tensor result = values.to(from).to(to);
      ASSERT_EQ(result.dtype(), to);
      EXPECT_EQ(to_vector(result), (std::vector<double>{0, 1, 0, 1}));
    }
  }
}

TEST(ConvertTest, SameOrUnsetTypeSharesMemory) {
  const Tensor t = floats({2}, {1.0f, 2.0f});
  for (const OptionalDType request : {OptionalDType(), OptionalDType(DType::kF32)}) {
    Tensor shared = t.to(request);
    EXPECT_EQ(shared.data(), t.data());
    EXPECT_EQ(shared.storage(), t.storage());
    // Writing through the result must show in t, which proves that the memory is shared and not
    // merely equal.
    shared.copy_(floats({2}, {5.0f, 6.0f}));
    EXPECT_EQ(valuesOf<float>(t), (std::vector<float>{5.0f, 6.0f}));
  }
  // An unset request keeps the tensor's own code even if it carries another.
  EXPECT_EQ(t.to(OptionalDType(DType::kI8, false)).dtype(), DType::kF32);
}

TEST(ConvertTest, StridedSourcesGiveDenseResultsInViewOrder) {
  // The view has shape {4, 3}, but its elements lie in the stored order of {3, 4}. The result must
  // be dense in view order: 0, 4, 8 first, not 0, 1, 2.
  const Tensor transposed = iota({3, 4}).transpose(0, 1);
  const Tensor result = transposed.to(DType::kI16);
  EXPECT_TRUE(result.is_contiguous());
  EXPECT_EQ(result.mShape, (std::vector<int64_t>{4, 3}));
  EXPECT_EQ(valuesOf<int16_t>(result), (std::vector<int16_t>{0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11}));

  // Long runs take the vectorised path; a stepped view of the same values must agree.
  const Tensor big = iota({64, 33});
  const Tensor dense = big.to(DType::kI32);
  // Strides are in bytes: 33 * 4 steps one row of floats, and 12 steps three columns. Element (r,
  // c) of the view is therefore element (r, 3c) of big, and 11 columns reach up to column 30.
  const Tensor stepped = as_strided(big, {64, 11}, {33 * 4, 12}).to(DType::kI32);
  const std::vector<int32_t> all = valuesOf<int32_t>(dense);
  const std::vector<int32_t> some = valuesOf<int32_t>(stepped);
  for (int r = 0; r < 64; ++r) {
    for (int c = 0; c < 11; ++c) ASSERT_EQ(some[r * 11 + c], all[r * 33 + c * 3]);
  }
  EXPECT_EQ(all.back(), 64 * 33 - 1);

  // Each stored element is read twice through the stride of 0, and the result holds all six
  // values.
  const Tensor expanded = iota({3, 1}).expand({3, 2}).to(DType::kF64);
  EXPECT_EQ(valuesOf<double>(expanded), (std::vector<double>{0, 0, 1, 1, 2, 2}));
  EXPECT_EQ(valuesOf<uint8_t>(iota({}).to(DType::kU8)), std::vector<uint8_t>{0});
}

TEST(ConvertTest, UndefinedTypes) {
  LogCapture log;
  EXPECT_FALSE(Tensor().to(DType::kF32).defined());
  // An undefined source gives an undefined result silently. This is checked before the next call,
  // which does log, because the same capture collects both.
  EXPECT_TRUE(log.messages().empty());
  EXPECT_FALSE(iota({2}).to(DType::kUndefined).defined());
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"to: cannot convert from \"float32\" to \"undefined\"."});
}

}  // namespace
}  // namespace ketrovan::tavrel
