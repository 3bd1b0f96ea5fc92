// Binary operations: promotion by the library's own rule (not numpy's), scalar
// operands, broadcasting and its fast paths, integer wrap, NaN and -0.0, the
// integer power, refusals with their messages, and scalar_tensor's storing
// rules.
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "tavrel/free_functions.h"
#include "tavrel/operator_table.h"
#include "tavrel/tensor.h"
#include "tensor_test_util.h"

namespace ketrovan::tavrel {
namespace {

using ketrovan::testing::LogCapture;
using testing::expectTensor;
using testing::makeTensor;
using testing::kInf;
using testing::kNaN;
using testing::typed;
using testing::vec;


// Runs binary operations on small tensors and compares the dtype, shape and elements of each
// result with values worked out by hand. Most tests are tables for runValueCases, whose rows hold
// a name, a lambda that computes the result, and the expected dtype, shape and elements. The
// float32 comparisons are checked against the plain C++ operators instead, and refused operations
// by an undefined result plus the captured log message. The tests share no state and can run in
// any order.
TEST(BinaryOpsTest, PromotionAndScalarOperands) {
  // 200 does not fit int8 and becomes -56 there. The sum with 100 is then 44, and the comparison
  // with 0 is true, whereas 200 < 0 in uint8 would be false.
  const Tensor u8 = vec({200}, DType::kU8);
  const Tensor i8 = vec({100}, DType::kI8);
  // Wrapped results come from reduction modulo 256: 300 becomes 44 in uint8 and 250 + 44 = 294
  // becomes 38; in int8, 100 * 3 = 300 becomes 44. 16777217 is 2^24 + 1, which float32 cannot
  // hold, so 16777216 shows that the addition's operand was converted. Integer division goes
  // through float32, which is why 1 / 0 and 0 / 0 give infinity and NaN.
  testing::runValueCases({
      {"uint8 + int8 is int8", [&] { return u8 + i8; }, DType::kI8, {1}, {44}},
      {"uint8 < int8 compares as int8", [&] { return u8 < vec({0}, DType::kI8); }, DType::kBool,
       {1}, {1}},
      {"int32 / int32 is float32", [] { return vec({7, 1, 0}, DType::kI32) / vec({2, 0, 0}, DType::kI32); },
       DType::kF32, {3}, {3.5, kInf, kNaN}},
      {"float64 / int8 is float64", [] { return vec({1}, DType::kF64) / vec({4}, DType::kI8); },
       DType::kF64, {1}, {0.25}},
      {"int64 + float32 is float32", [] { return vec({16777217}, DType::kI64) + vec({0}, DType::kF32); },
       DType::kF32, {1}, {16777216}},
      {"int32 + 2.5 is float32", [] { return vec({1}, DType::kI32) + 2.5; }, DType::kF32, {1}, {3.5}},
      {"float64 * 2.0 stays float64", [] { return vec({0.1}, DType::kF64) * 2.0; }, DType::kF64,
       {1}, {0.2}},
      {"uint8 + 300 wraps the operand", [] { return vec({250}, DType::kU8) + 300; }, DType::kU8,
       {1}, {38}},
      {"int8 * int keeps int8", [] { return vec({100}, DType::kI8) * 3; }, DType::kI8, {1}, {44}},
      {"int16 - int", [] { return vec({-32768}, DType::kI16) - 1; }, DType::kI16, {1}, {32767}},
      {"bool + 1 is all true", [] { return vec({0, 1}, DType::kBool) + 1; }, DType::kBool, {2},
       {1, 1}},
      {"bool * bool is AND", [] { return vec({0, 1, 1}, DType::kBool) * vec({1, 0, 1}, DType::kBool); },
       DType::kBool, {3}, {0, 0, 1}},
      {"bool + bool is OR", [] { return vec({0, 1, 1}, DType::kBool) + vec({0, 0, 1}, DType::kBool); },
       DType::kBool, {3}, {0, 1, 1}},
      {"int / double is float32", [] { return vec({3}, DType::kI32) / 2.0; }, DType::kF32, {1}, {1.5}},
      {"bool clamp_max is float32", [] { return vec({1, 0}, DType::kBool).clamp_max(0.5); },
       DType::kF32, {2}, {0.5, 0}},
      {"int < int", [] { return vec({-1, 5}, DType::kI32) < 0; }, DType::kBool, {2}, {1, 0}},
      {"int64 < 2.5 in float32", [] { return vec({2, 3}, DType::kI64) < 2.5; }, DType::kBool, {2},
       {1, 0}},
  });
}

TEST(BinaryOpsTest, IntegerWrap) {
  // Both ends of the range, so that adding 1 wraps the first element and subtracting 1 wraps the
  // second. Doubling gives 2^32 - 2 and -2^32, whose low 32 bits are -2 and 0.
  const Tensor i32 = makeTensor<int32_t>({2}, {INT32_MAX, INT32_MIN}, DType::kI32);
  // Negating the minimum gives 2^63, one past the maximum, which wraps back to the minimum. That
  // value is a power of two, so the expected double holds it exactly.
  const Tensor i64 = makeTensor<int64_t>({1}, {INT64_MIN}, DType::kI64);
  // In the 8-bit rows -128 * -1 = 128 wraps to -128, 16 * 16 = 256 leaves 0, and 1 - 2 in uint8 is
  // 255.
  testing::runValueCases({
      {"int32 + wraps", [&] { return i32 + 1; }, DType::kI32, {2}, {INT32_MIN, INT32_MIN + 1}},
      {"int32 - wraps", [&] { return i32 - 1; }, DType::kI32, {2}, {INT32_MAX - 1, INT32_MAX}},
      {"int32 * wraps", [&] { return i32 * 2; }, DType::kI32, {2}, {-2, 0}},
      {"int64 * -1 of the minimum", [&] { return i64 * -1; }, DType::kI64, {1},
       {static_cast<double>(INT64_MIN)}},
      {"int8 * int8 keeps the low bits", [] { return vec({-128, 16}, DType::kI8) * vec({-1, 16}, DType::kI8); },
       DType::kI8, {2}, {-128, 0}},
      {"uint8 - uint8 wraps", [] { return vec({1}, DType::kU8) - vec({2}, DType::kU8); }, DType::kU8,
       {1}, {255}},
  });
}

TEST(BinaryOpsTest, FloatEdgeRules) {
  // Together with the next tensor this puts a NaN in each pair, on the left in the first and on
  // the right in the second. Every ordered comparison and == must be false for both pairs and !=
  // true. For maximum the same pairs show that the side matters: the expected result is the left
  // operand each time.
  const Tensor nan1 = vec({kNaN, 1.0}, DType::kF32);
  const Tensor one = vec({1.0, kNaN}, DType::kF32);
  // One element each for below the bound, above it, NaN and negative zero. Clamping to a NaN bound
  // is expected to change nothing, as a comparison with NaN is false.
  const Tensor x = vec({-1, 2, kNaN, -0.0}, DType::kF32);
  // The two remainders differ when the signs do: -7 and 3 give 2 for remainder, since -7 + 9 = 2,
  // but -1 for fmod. Remainder of two int32 tensors is also expected as float32. The logical rows
  // count any nonzero value as true, so 3 xor -1 is false.
  testing::runValueCases({
      {"<", [&] { return nan1 < one; }, DType::kBool, {2}, {0, 0}},
      {"<=", [&] { return nan1 <= one; }, DType::kBool, {2}, {0, 0}},
      {">", [&] { return nan1 > one; }, DType::kBool, {2}, {0, 0}},
      {">=", [&] { return nan1 >= one; }, DType::kBool, {2}, {0, 0}},
      {"==", [&] { return nan1 == one; }, DType::kBool, {2}, {0, 0}},
      {"!=", [&] { return nan1.binaryOp(internal::kNotEqual, one, {}, true); }, DType::kBool, {2}, {1, 1}},
      {"logical_and counts NaN as true", [&] { return nan1.logical_and(one); }, DType::kBool, {2},
       {1, 1}},
      {"logical_or", [] { return vec({0, -0.0, 2}, DType::kF64).logical_or(vec({0, 0, 0}, DType::kF64)); },
       DType::kBool, {3}, {0, 0, 1}},
      {"logical_xor", [] { return vec({0, 3, 3}, DType::kI16).logical_xor(vec({0, 0, -1}, DType::kI16)); },
       DType::kBool, {3}, {0, 1, 0}},
      {"maximum keeps a NaN on the left, not on the right", [&] { return nan1.maximum(one); },
       DType::kF32, {2}, {kNaN, 1}},
      {"clamp_min", [&] { return x.clamp_min(0.0); }, DType::kF32, {4}, {0, 2, kNaN, -0.0}},
      {"clamp_max", [&] { return x.clamp_max(1.0); }, DType::kF32, {4}, {-1, 1, kNaN, -0.0}},
      {"clamp_min with a NaN bound", [&] { return x.clamp_min(kNaN); }, DType::kF32, {4},
       {-1, 2, kNaN, -0.0}},
      {"relu keeps NaN and -0.0", [&] { return x.relu(); }, DType::kF32, {4}, {0, 2, kNaN, -0.0}},
      {"relu int8", [] { return vec({-3, 4}, DType::kI8).relu(); }, DType::kI8, {2}, {0, 4}},
      {"relu of a 0-d tensor is [1]", [] { return typed({}, {-1}, DType::kF64).relu(); },
       DType::kF64, {1}, {0}},
      {"remainder takes the divisor's sign", [] { return vec({-7, 7, 6}, DType::kI32).remainder(vec({3, -3, 3}, DType::kI32)); },
       DType::kF32, {3}, {2, -2, 0}},
      {"fmod takes the dividend's sign", [] { return vec({-7, 7}, DType::kF64).fmod(vec({3, -3}, DType::kI8)); },
       DType::kF64, {2}, {-1, 1}},
      {"/ by signed zeros", [] { return vec({1, 1, -1}, DType::kF32) / vec({0, -0.0, 0}, DType::kF32); },
       DType::kF32, {3}, {kInf, -kInf, -kInf}},
      {"int8 & int8", [] { return vec({6}, DType::kI8) & vec({3}, DType::kI8); }, DType::kI8, {1}, {2}},
      {"bool & bool", [] { return vec({1, 1}, DType::kBool) & vec({0, 1}, DType::kBool); },
       DType::kBool, {2}, {0, 1}},
  });
}

TEST(BinaryOpsTest, VectorisedComparisonsAgreeWithScalarOnes) {
  // Long dense float32 runs take the vectorised loop, the tail the scalar one.
  const std::vector<double> edges = {0.0, -0.0, 1.0, -1.0, kNaN, kInf, -kInf, 2.5, 1e-45};
  std::vector<double> left;
  std::vector<double> right;
  // The left operand steps through the nine edge values while the right one moves on after every
  // nine elements, so i = 14 pairs infinity with -0.0. In 41 elements the right side reaches the
  // first five edges, ending with NaN. The length is not a multiple of 4, 8 or 16, which leaves a
  // tail after vectors of those widths.
  for (std::size_t i = 0; i < 41; ++i) {
    left.push_back(edges[i % edges.size()]);
    right.push_back(edges[(i / edges.size()) % edges.size()]);
  }
  // Conversion to float32 turns 1e-45 into the smallest subnormal, which must still compare
  // greater than zero; a loop that flushed subnormals would fail here.
  const Tensor a = vec(left, DType::kF32);
  const Tensor b = vec(right, DType::kF32);
  struct Comparison {
    const char* name;
    Tensor result;
    std::function<bool(float, float)> expected;
  };
  // The tensor results are computed while this table is built; the lambdas are the scalar
  // reference applied to one pair at a time.
  const std::vector<Comparison> comparisons = {
      {"<", a < b, [](float x, float y) { return x < y; }},
      {"<=", a <= b, [](float x, float y) { return x <= y; }},
      {">", a > b, [](float x, float y) { return x > y; }},
      {">=", a >= b, [](float x, float y) { return x >= y; }},
      {"==", a == b, [](float x, float y) { return x == y; }},
      {"!=", a.binaryOp(internal::kNotEqual, b, {}, true), [](float x, float y) { return x != y; }},
  };
  for (const auto& c : comparisons) {
    SCOPED_TRACE(c.name);
    std::vector<double> expected;
    for (std::size_t i = 0; i < left.size(); ++i) {
      // The casts give the reference the same float32 values that the tensors hold; the bool
      // answer is stored as 0 or 1.
      expected.push_back(c.expected(static_cast<float>(left[i]), static_cast<float>(right[i])));
    }
    expectTensor(c.result, DType::kBool, {static_cast<int64_t>(left.size())}, expected);
  }
}

TEST(BinaryOpsTest, Pow) {
  // A C++ int exponent turns an int8 base into int64, while an int32 tensor exponent keeps an
  // int32 base as int32. An exponent of -3 counts as 3, so 2 gives 8, not a fraction or 0. 2^33
  // has no bits left in 32, hence 0, and 3^5 = 243 still fits uint8. The square root is computed
  // with float arguments so that the expected value is rounded as float32.
  testing::runValueCases({
      {"int8 to an int is int64", [] { return vec({3, -2}, DType::kI8).pow(2); }, DType::kI64, {2},
       {9, 4}},
      {"negative exponent acts as its magnitude", [] { return vec({2}, DType::kI32).pow(vec({-3}, DType::kI32)); },
       DType::kI32, {1}, {8}},
      {"0 to the 0", [] { return vec({0}, DType::kI32).pow(vec({0}, DType::kI32)); }, DType::kI32,
       {1}, {1}},
      {"int32 wraps", [] { return vec({2}, DType::kI32).pow(vec({33}, DType::kI32)); }, DType::kI32,
       {1}, {0}},
      {"uint8 exponent", [] { return vec({3}, DType::kU8).pow(vec({5}, DType::kU8)); }, DType::kU8,
       {1}, {243}},
      {"float32 powf", [] { return vec({2}, DType::kF32).pow(vec({0.5}, DType::kF32)); }, DType::kF32,
       {1}, {std::pow(2.0f, 0.5f)}},
      {"float32 to an int stays float32", [] { return vec({1.5}, DType::kF32).pow(2); }, DType::kF32,
       {1}, {2.25}},
      {"bool base becomes int64", [] { return vec({1, 0}, DType::kBool).pow(vec({3}, DType::kI32)); },
       DType::kI64, {2}, {1, 0}},
  });
}

TEST(BinaryOpsTest, BroadcastShapes) {
  // Column and row each stretch along the other's axis, giving 3 by 4 results: the first row is 1
  // added to 10, 20, 30 and 40.
  const Tensor col = vec({1, 2, 3}, DType::kF32).reshape({3, 1});
  const Tensor row = vec({10, 20, 30, 40}, DType::kF32).reshape({1, 4});
  const Tensor m = vec({1, 2, 3, 4, 5, 6}, DType::kI32).reshape({2, 3});
  // Shapes are aligned from the last axis, so [3] repeats along both rows of [2, 3], and [1, 1, 1]
  // raises the result to three dimensions although it adds no elements. A size of 1 also stretches
  // to 0, which makes [0] with [1] an empty result rather than a refusal. The last two rows use
  // transposed and expanded operands, whose elements are not read in plain dense order.
  testing::runValueCases({
      {"[3, 1] + [1, 4]", [&] { return col + row; }, DType::kF32, {3, 4},
       {11, 21, 31, 41, 12, 22, 32, 42, 13, 23, 33, 43}},
      {"[2, 3] + [3]", [&] { return m + vec({10, 20, 30}, DType::kI32); }, DType::kI32, {2, 3},
       {11, 22, 33, 14, 25, 36}},
      {"[3] - [2, 3]", [&] { return vec({10, 20, 30}, DType::kI32) - m; }, DType::kI32, {2, 3},
       {9, 18, 27, 6, 15, 24}},
      {"[1] * [2, 3]", [&] { return vec({2}, DType::kI32) * m; }, DType::kI32, {2, 3},
       {2, 4, 6, 8, 10, 12}},
      {"[2, 3] with [1, 1, 1]", [&] { return m + typed({1, 1, 1}, {1}, DType::kI32); }, DType::kI32,
       {1, 2, 3}, {2, 3, 4, 5, 6, 7}},
      {"two 0-d tensors", [] { return typed({}, {2}, DType::kF32) * typed({}, {3}, DType::kF32); },
       DType::kF32, {}, {6}},
      {"[0] with [1]", [] { return Tensor(std::vector<int64_t>{0}, DType::kF32) + vec({1}, DType::kF32); },
       DType::kF32, {0}, {}},
      {"channels [1, 2, 1, 1]", [] {
         // One value per channel: 10 is added to the first four elements and 20 to the last four.
         return typed({1, 2, 2, 2}, {1, 2, 3, 4, 5, 6, 7, 8}, DType::kF32) +
                typed({1, 2, 1, 1}, {10, 20}, DType::kF32);
       },
       DType::kF32, {1, 2, 2, 2}, {11, 12, 13, 14, 25, 26, 27, 28}},
      {"transposed operand", [&] { return m.transpose(0, 1) * vec({1, -1}, DType::kI32); },
       DType::kI32, {3, 2}, {1, -4, 2, -5, 3, -6}},
      {"expanded operands", [&] { return col.expand({3, 2}) >= typed({1, 2}, {2, 1}, DType::kF32).expand({3, 2}); },
       DType::kBool, {3, 2}, {0, 1, 1, 1, 1, 1}},
  });
}

TEST(BinaryOpsTest, Refusals) {
  struct Refusal {
    const char* name;
    // Kept as a function so that the operation runs inside the loop, after its LogCapture exists;
    // a tensor computed here would log too early.
    std::function<Tensor()> op;
    std::string message;
  };
  const Tensor flags = vec({1, 0}, DType::kBool);
  const Tensor floats = vec({1, 2}, DType::kF32);
  // The dtype messages name the operator as the library does, "-" as a symbol but & as
  // "bitwise_and". The shape cases have a plain message without the shapes. [0] with [2] is
  // refused, unlike [0] with [1], because 2 cannot stretch.
  const std::vector<Refusal> cases = {
      {"bool - bool", [&] { return flags - flags; },
       "Operator \"-\" is not implemented for the dtype \"bool\"."},
      {"float32 & float32", [&] { return floats & floats; },
       "Operator \"bitwise_and\" is not implemented for the dtype \"float32\"."},
      {"undefined operand", [&] { return floats + Tensor(); },
       "Operator \"+\" is not implemented for the dtype \"undefined\"."},
      {"bool exponent", [&] { return floats.pow(flags); },
       "Operator \"pow\" is not implemented for the dtype \"bool\"."},
      {"[2, 3] with [2]", [&] { return vec({1, 2, 3, 4, 5, 6}, DType::kF32).reshape({2, 3}) + floats; },
       "Cannot broadcast"},
      {"[0] with [2]", [&] { return Tensor(std::vector<int64_t>{0}, DType::kF32) * floats; },
       "Cannot broadcast"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps the messages of earlier cases out of the comparison below.
    LogCapture log;
    EXPECT_FALSE(c.op().defined());
    // Comparing the whole list also fails on a second message or on none.
    EXPECT_EQ(log.messages(), std::vector<std::string>{c.message});
  }
}

TEST(BinaryOpsTest, ScalarTensorStoringRules) {
  struct Stored {
    double value;
    DType dtype;
    double expected;
  };
  // Fractions are cut toward zero before the value wraps: 300.7 becomes 300 and then 44, -1.5
  // becomes -1 and then 255 in uint8, and 70000 - 65536 = 4464 in int16. For int32, NaN and the
  // too large 3e9 both give the minimum, while 3e9 fits int64 unchanged. For bool, NaN is true and
  // -0.0 false.
  const std::vector<Stored> cases = {
      {300.7, DType::kU8, 44},          {-1.5, DType::kU8, 255},
      {-1.5, DType::kI8, -1},           {kNaN, DType::kI8, 0},
      {70000.5, DType::kI16, 4464},     {kNaN, DType::kI32, INT32_MIN},
      {3e9, DType::kI32, INT32_MIN},    {-2.9, DType::kI32, -2},
      {kNaN, DType::kI64, static_cast<double>(INT64_MIN)}, {3e9, DType::kI64, 3e9},
      {0.1, DType::kF32, 0.1f},         {0.1, DType::kF64, 0.1},
      {-0.0, DType::kBool, 0},          {kNaN, DType::kBool, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + " as " + std::string(dtypeName(c.dtype)));
    // The empty shape means a 0-d tensor, not one of shape [1].
    expectTensor(scalar_tensor(c.value, c.dtype), c.dtype, {}, {c.expected});
  }
  // Integer arguments follow the same rules as the doubles above: 300 wraps to 44, and any nonzero
  // value is true as bool.
  expectTensor(scalar_tensor(300, DType::kU8), DType::kU8, {}, {44});
  expectTensor(scalar_tensor(-2, DType::kBool), DType::kBool, {}, {1});
  LogCapture log;
  // Unlike the refused operations, an invalid dtype is expected to yield a tensor that reports
  // zero dimensions, along with a single message.
  const Tensor invalid = scalar_tensor(1.5, DType::kUndefined);
  EXPECT_EQ(invalid.dim(), 0);
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Invalid dtype"});
}

}  // namespace
}  // namespace ketrovan::tavrel
