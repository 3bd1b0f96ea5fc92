// The library's exp, log, tanh and softplus: within one unit in the last
// place of the correctly rounded value (float64 softplus within two; sampled
// here, bench/tavrel/math_ulp_check.cc walks every float32), special values
// exact, softplus far out on both sides, and the same bits from the
// one-element form and the 16-, 32- and 64-byte kernels, array tails included.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tavrel/functional.h"
#include "tavrel/tensor.h"
#include "tavrel/vector_math_kernels.h"
#include "tensor_test_util.h"

namespace ketrovan::tavrel {
namespace {

using internal::ArrayMathFn;
using internal::VectorMathKernels;

// Distance in representable values between a and b (same sign side or not).
template <typename T>
int64_t ulpDistance(T a, T b) {
  using I = std::conditional_t<sizeof(T) == 4, int32_t, int64_t>;
  // Turns a value into an integer that orders like the value itself. Positive bit patterns already
  // do, and negative ones become minus their magnitude bits, so 0.0 and -0.0 both map to 0 and the
  // smallest subnormals of either sign to 1 and -1.
  const auto ordered = [](T v) {
    I i;
    std::memcpy(&i, &v, sizeof i);
    return i < 0 ? -static_cast<int64_t>(i & std::numeric_limits<I>::max()) : static_cast<int64_t>(i);
  };
  // Infinity counts as one step beyond the largest finite value. NaN patterns lie beyond infinity
  // and give a meaningless distance, so callers sort NaN out first.
  return std::llabs(ordered(a) - ordered(b));
}

template <typename T>
struct Function {
  const char* name;
  T (*one)(T);
  // Names a slot, not a function: applied to a kernel table, it selects the same operation in that
  // table, so one row serves every instruction set.
  ArrayMathFn<T> VectorMathKernels::*array;
  // Worked out in long double, which on x86-64 with GCC or Clang has more significand bits than
  // float64, and rounded to T once by the caller.
  long double (*reference)(long double);
  int64_t allowed;  // largest distance to the rounded reference
};

// log(1 + e^x), in a form that does not overflow.
long double softplusReference(long double x) { return x > 0 ? x + log1pl(expl(-x)) : log1pl(expl(x)); }

// The operation names are overloaded for float and double; the field type T (*)(T) picks the float
// version here and the double version in the next table.
const Function<float> kFloat[] = {
    {"exp", &internal::expOf, &VectorMathKernels::expF32, [](long double x) { return expl(x); }, 1},
    {"log", &internal::logOf, &VectorMathKernels::logF32, [](long double x) { return logl(x); }, 1},
    {"tanh", &internal::tanhOf, &VectorMathKernels::tanhF32, [](long double x) { return tanhl(x); }, 1},
    {"softplus", &internal::softplusOf, &VectorMathKernels::softplusF32, &softplusReference, 1},
};

const Function<double> kDouble[] = {
    {"exp", &internal::expOf, &VectorMathKernels::expF64, [](long double x) { return expl(x); }, 1},
    {"log", &internal::logOf, &VectorMathKernels::logF64, [](long double x) { return logl(x); }, 1},
    {"tanh", &internal::tanhOf, &VectorMathKernels::tanhF64, [](long double x) { return tanhl(x); }, 1},
    {"softplus", &internal::softplusOf, &VectorMathKernels::softplusF64, &softplusReference, 2},
};

// Every 997th float32 bit pattern, and float64 values spread over the
// exponents and the ranges where each function changes behaviour.
std::vector<float> floatSamples() {
  std::vector<float> v;
  // The counter is 64 bits wide because a 32-bit one would wrap before reaching 2^32 and the loop
  // would never end. The step is odd, so the low bits of the patterns vary too; about 4.3 million
  // values result, NaNs and infinities among them.
  for (uint64_t u = 0; u < (uint64_t{1} << 32); u += 997) {
    const auto bitsOf = static_cast<uint32_t>(u);
    float f;
    std::memcpy(&f, &bitsOf, sizeof f);
    v.push_back(f);
  }
  return v;
}

std::vector<double> doubleSamples() {
  // A fixed seed repeats the same generator sequence on each run, so a failing input can be found
  // again.
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<double> v;
  for (int i = 0; i < 200000; ++i) {
    const double m = unit(random);
    // The exponent runs from -54 to 9, so magnitudes stay below 512 and crowd toward zero; the
    // sign alternates with i.
    v.push_back(std::ldexp(m, static_cast<int>(random() % 64) - 54) * (i % 2 ? 1 : -1));
    // Covers -745 to 745: e^x overflows float64 above about 709.8 and is down to the smallest
    // subnormal near -745.
    v.push_back((2 * m - 1) * 745.0);
    v.push_back((2 * m - 1) * 2.0);  // where tanh changes formulation
    // Any 64-bit pattern is allowed, including NaN, infinities and subnormals, so the comparison
    // has to cope with all of them.
    uint64_t u = random();
    double any;
    std::memcpy(&any, &u, sizeof any);
    v.push_back(any);
  }
  return v;
}

template <typename T>
void expectWithinUlp(const Function<T>& f, const std::vector<T>& inputs) {
  std::vector<T> out(inputs.size());
  (internal::vectorMath().*f.array)(inputs.data(), out.data(), static_cast<int64_t>(inputs.size()));
  // The largest distance is kept and checked once at the end, so a bad kernel reports its worst
  // input and not one failure per sample.
  int64_t worst = 0;
  T worstInput = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const T reference = static_cast<T>(f.reference(inputs[i]));
    // NaN has to appear on both sides or on neither, for example for the log of a negative number.
    // The continue keeps it away from ulpDistance.
    if (std::isnan(reference) || std::isnan(out[i])) {
      EXPECT_EQ(std::isnan(reference), std::isnan(out[i])) << f.name << "(" << inputs[i] << ")";
      continue;
    }
    const int64_t d = ulpDistance(out[i], reference);
    if (d > worst) {
      worst = d;
      worstInput = inputs[i];
    }
  }
  EXPECT_LE(worst, f.allowed) << f.name << " is " << worst << " units off at " << worstInput;
}

TEST(VectorMathTest, Float32WithinOneUlpOfTheRoundedValue) {
  const std::vector<float> inputs = floatSamples();
  for (const auto& f : kFloat) expectWithinUlp(f, inputs);
}

TEST(VectorMathTest, Float64WithinOneUlpOfTheRoundedValue) {
  const std::vector<double> inputs = doubleSamples();
  for (const auto& f : kDouble) expectWithinUlp(f, inputs);
}

template <typename T>
void expectSameBits(const Function<T>& f, const std::vector<T>& inputs) {
  const auto n = static_cast<int64_t>(inputs.size());
  // The baseline table is always compared. The wider ones join only when the processor reports
  // support, since calling them elsewhere would stop the test with an illegal instruction.
  std::vector<const VectorMathKernels*> tables{&internal::vectorMathBaseline()};
  if (__builtin_cpu_supports("avx2")) tables.push_back(&internal::vectorMathAvx2());
  if (__builtin_cpu_supports("avx512f")) tables.push_back(&internal::vectorMathAvx512());
  for (const VectorMathKernels* table : tables) {
    // Every tail length: arrays of n - 0 ... n - 16 elements.
    for (int64_t cut = 0; cut <= 16; ++cut) {
      // Prefilled with 7 so that a write beyond the n - cut elements asked for shows up in the
      // last loop. The inputs must number at least 16, or n - cut would go negative.
      std::vector<T> out(inputs.size(), T{7});
      (table->*f.array)(inputs.data(), out.data(), n - cut);
      for (int64_t i = 0; i < n - cut; ++i) {
        const T one = f.one(inputs[i]);
        // Bytes are compared instead of values: equal NaNs then match, and 0.0 does not pass for
        // -0.0.
        ASSERT_EQ(std::memcmp(&one, &out[i], sizeof(T)), 0)
            << f.name << "(" << inputs[i] << ") cut " << cut << ": " << one << " vs " << out[i];
      }
      for (int64_t i = n - cut; i < n; ++i) EXPECT_EQ(out[i], T{7}) << "written past the end";
    }
  }
}

TEST(VectorMathTest, EveryInstructionSetGivesTheSameBits) {
  std::vector<float> floats = floatSamples();
  // Seventeen consecutive lengths, 40003 down to 39987, cover every remainder for 4, 8 and 16
  // elements per vector. The cut also bounds the cost, since each function runs 17 times per
  // table.
  floats.resize(40003);
  std::vector<double> doubles = doubleSamples();
  doubles.resize(40003);
  for (const auto& f : kFloat) expectSameBits(f, floats);
  for (const auto& f : kDouble) expectSameBits(f, doubles);
}

template <typename T>
void expectSpecialValues() {
  constexpr T inf = std::numeric_limits<T>::infinity();
  const T nan = std::numeric_limits<T>::quiet_NaN();
  const T tiny = std::numeric_limits<T>::denorm_min();
  struct Case {
    T (*f)(T);
    T x;
    T expected;
  };
  // The results follow from rounding. 1000 lies above the overflow point of e^x in both types, and
  // e^tiny is too close to 1 to be anything else. 1 - tanh(30) is about 2e-26, less than half a
  // unit, so the result is 1. For large x, softplus adds only log(1 + e^-x), which vanishes next
  // to 1e4 or the largest finite value.
  const Case cases[] = {
      {internal::expOf, 0, 1},        {internal::expOf, T(-0.0), 1},   {internal::expOf, -inf, 0},
      {internal::expOf, inf, inf},    {internal::expOf, 1000, inf},    {internal::expOf, -1000, 0},
      {internal::expOf, tiny, 1},     {internal::logOf, 1, 0},         {internal::logOf, 0, -inf},
      {internal::logOf, T(-0.0), -inf}, {internal::logOf, inf, inf},   {internal::logOf, -1, nan},
      {internal::logOf, -inf, nan},   {internal::tanhOf, inf, 1},      {internal::tanhOf, -inf, -1},
      {internal::tanhOf, 0, 0},       {internal::tanhOf, T(-0.0), T(-0.0)},
      {internal::tanhOf, tiny, tiny}, {internal::tanhOf, -tiny, -tiny}, {internal::tanhOf, 30, 1},
      {internal::softplusOf, -inf, 0}, {internal::softplusOf, inf, inf}, {internal::softplusOf, -1e4, 0},
      {internal::softplusOf, 1e4, 1e4}, {internal::softplusOf, std::numeric_limits<T>::max(),
                                         std::numeric_limits<T>::max()},
  };
  for (const Case& c : cases) {
    const T got = c.f(c.x);
    std::vector<T> array{c.x};
    // For NaN only the kind of result is required; its sign and payload bits are left open.
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(got)) << c.x;
    } else {
      // A bytewise check, so tanh(-0.0) has to return -0.0 and not 0.0.
      EXPECT_EQ(std::memcmp(&got, &c.expected, sizeof(T)), 0) << c.x << " gives " << got;
    }
  }
  using One = T (*)(T);
  // The explicit One conversions choose the overload for T; a bare overloaded name would give the
  // list no type to deduce.
  for (One f : {One{&internal::expOf}, One{&internal::logOf}, One{&internal::tanhOf}, One{&internal::softplusOf}}) {
    EXPECT_TRUE(std::isnan(f(nan)));
  }
  // log of a power of two is exact in the reduction's terms; of the smallest
  // subnormal, k is counted past the normal range.
  EXPECT_EQ(internal::logOf(T(2)), static_cast<T>(std::log(2.0L)));
  EXPECT_LE(ulpDistance(internal::logOf(tiny), static_cast<T>(logl(tiny))), 1);
}

TEST(VectorMathTest, SpecialValuesAreExact) {
  expectSpecialValues<float>();
  expectSpecialValues<double>();
}

// The tensor operations use the same functions on every road: dense runs
// through the arrays, strided runs and integer inputs element by element.
TEST(VectorMathTest, TensorOperationsMatchTheOneElementForm) {
  // The values reach past both ends for float32: e^-90 is subnormal, e^88 is still finite and
  // e^100 overflows. The negative ones and 0 also give log its NaN and -infinity results.
  const Tensor x = testing::typed({3, 5}, {-90, -3, -1, -0.5, 0, 0.25, 0.5, 1, 2, 3, 9, 20, 80, 88, 100},
                                  DType::kF32);
  // The same block with swapped dimensions, so neighbours in index order are no longer neighbours
  // in memory.
  const Tensor t = x.transpose(0, 1);
  struct Case {
    Tensor (Tensor::*op)() const;
    float (*one)(float);
  };
  for (const Case& c : {Case{&Tensor::exp, &internal::expOf}, Case{&Tensor::log, &internal::logOf},
                        Case{&Tensor::tanh, &internal::tanhOf}}) {
    for (const Tensor& in : {x, t}) {
      // Input and result are both read in index order, so entry i of one belongs to entry i of the
      // other even when their strides differ.
      const std::vector<float> values = testing::valuesOf<float>(in);
      const std::vector<float> got = testing::valuesOf<float>((in.*c.op)());
      ASSERT_EQ(got.size(), values.size());
      for (std::size_t i = 0; i < values.size(); ++i) {
        const float expected = c.one(values[i]);
        // Compares bits because log gives NaN for the negative inputs, and NaN is never equal to
        // itself.
        EXPECT_EQ(std::memcmp(&got[i], &expected, sizeof(float)), 0) << values[i];
      }
    }
  }
  // The integers are converted to float32 first, so the result has to equal the float form and not
  // a rounded float64 one.
  const std::vector<float> fromInt = testing::valuesOf<float>(testing::typed({2}, {3, -2}, DType::kI32).exp());
  EXPECT_EQ(fromInt, (std::vector<float>{internal::expOf(3.0f), internal::expOf(-2.0f)}));
  const std::vector<float> sigmoid = testing::valuesOf<float>(x.sigmoid());
  const std::vector<float> values = testing::valuesOf<float>(x);
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Exact equality is possible because the expectation uses the library's own exp. At -90, e^90
    // overflows to infinity and the quotient is 0; at 100, e^-100 disappears next to 1 and the
    // result is 1.
    EXPECT_EQ(sigmoid[i], 1.0f / (1.0f + internal::expOf(-values[i]))) << values[i];
  }
}

// softplus through the tensor function the host layers call: about x above
// 88.72, where e^x overflows float32, and about e^x below -16.6, where
// e^x + 1 rounds to 1; the special values, zeros and subnormals; dense and
// strided inputs of both floating types alike.
template <typename T>
void expectSoftplusEdges(DType dtype, int64_t allowed) {
  constexpr T inf = std::numeric_limits<T>::infinity();
  const T tiny = std::numeric_limits<T>::denorm_min();
  const std::vector<T> xs = {88.75, 89, 100, 1e10, 1e30, std::numeric_limits<T>::max(), inf,
                             -16.625, -17, -20, -50, -87.5, -100, -103.5, -104, -150, -1e30, -inf,
                             0, T(-0.0), tiny, -tiny, std::numeric_limits<T>::min(), 1, -1, 0.5,
                             std::numeric_limits<T>::quiet_NaN(), 710, -700, -745, -750};
  // The detour through double loses nothing, since every float32 value, subnormals included, has
  // an exact double.
  std::vector<double> asDoubles(xs.begin(), xs.end());
  const Tensor dense = testing::typed({static_cast<int64_t>(xs.size())}, asDoubles, dtype);
  // Column 0 of an [n, 2] tensor: consecutive elements lie two apart, 8 bytes for float32 and 16
  // for float64.
  Tensor strided = Tensor(std::vector<int64_t>{static_cast<int64_t>(xs.size()), 2}, dtype).select(1, 0);
  // Fills column 0 alone, so a loop that ignored the stride would pick up numbers from the other
  // column.
  strided.copy_(dense);
  for (const Tensor& in : {dense, strided}) {
    const Tensor out = nn::functional::softplus(in);
    ASSERT_EQ(out.dtype(), dtype);
    const std::vector<T> got = testing::valuesOf<T>(out);
    ASSERT_EQ(got.size(), xs.size());
    for (std::size_t i = 0; i < xs.size(); ++i) {
      // Rounding to T decides which check applies. For float32, e^-103.5 is about 1.1e-45 and
      // rounds to the smallest subnormal, while e^-104 is about 6.8e-46, under half of it, and
      // becomes 0.
      const auto expected = static_cast<T>(softplusReference(xs[i]));
      if (std::isnan(xs[i])) {
        EXPECT_TRUE(std::isnan(got[i]));
      } else if (std::isinf(expected) || expected == 0) {
        // Zero and infinity are required exactly: a result one unit away would be a subnormal or
        // the largest finite value, which the distance check would accept.
        EXPECT_EQ(got[i], expected) << xs[i];
      } else {
        EXPECT_LE(ulpDistance(got[i], expected), allowed) << xs[i] << ": " << got[i] << " vs " << expected;
      }
    }
  }
}

TEST(VectorMathTest, SoftplusFarOutAndAtItsEdges) {
  // The allowances repeat those in the softplus rows of kFloat and kDouble, so a change to one
  // belongs in the other as well.
  expectSoftplusEdges<float>(DType::kF32, 1);
  expectSoftplusEdges<double>(DType::kF64, 2);
}

}  // namespace
}  // namespace ketrovan::tavrel
