// Unary operations: result types, the element formulas at their edges (wrap,
// NaN, -0.0), refusals with their messages, and the memory order of results
// for dense, permuted, sliced and expanded inputs.
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "tavrel/free_functions.h"
#include "tavrel/loop.h"
#include "tavrel/operator_table.h"
#include "tavrel/tensor.h"
#include "tavrel/vector_math_kernels.h"
#include "tensor_test_util.h"

namespace ketrovan::tavrel {
namespace {

using ketrovan::testing::LogCapture;
using testing::expectTensor;
using testing::makeTensor;
using testing::typed;
using testing::valuesOf;

using testing::kInf;
using testing::kNaN;

using UnaryFn = std::function<Tensor(const Tensor&)>;

// Applies unary operations to small tensors and compares type, shape and row-major values with
// literals. In the main table a row's doubles are converted to the input type, passed through the
// operation and read back as doubles, so one table serves integer, bool and floating types.
// Further tests follow the same pattern for refused operations, for the strides a result receives
// and for inputs with no elements or no dimensions. The last test skips the operators and runs the
// constant-fill kernels directly.
struct UnaryCase {
  const char* name;
  UnaryFn op;
  DType in;
  std::vector<double> values;
  DType out;
  std::vector<double> expected;
};

TEST(UnaryOpsTest, FormulasAndResultTypes) {
  // The lambdas give member functions and operators one signature, so a table row can hold either.
  // Their names hide the C math functions inside this test, which is why the expected values spell
  // out std::.
  const UnaryFn abs = [](const Tensor& t) { return t.abs(); };
  const UnaryFn neg = [](const Tensor& t) { return -t; };
  // On bool this must flip truth and not bits: the bitwise complement of the byte 1 is 254, which
  // is still nonzero.
  const UnaryFn bitNot = [](const Tensor& t) { return ~t; };
  // Integer squares keep the low bits of the product. For int8, 16 * 16 = 256 leaves 0 and 12 * 12
  // = 144 becomes 144 - 256 = -112. For int32, 46341 * 46341 = 2147488281 becomes that minus 2^32,
  // which is -2147479015.
  const UnaryFn square = [](const Tensor& t) { return t.square(); };
  const UnaryFn logicalNot = [](const Tensor& t) { return t.logical_not(); };
  const UnaryFn erf = [](const Tensor& t) { return t.erf(); };
  // The rows for exp, log and tanh are compared for equality with the C library's result, with no
  // tolerance. A new row needs an input where both round to the same value; accuracy in general is
  // measured in vector_math_test.cc.
  const UnaryFn exp = [](const Tensor& t) { return t.exp(); };
  const UnaryFn log = [](const Tensor& t) { return t.log(); };
  const UnaryFn sqrt = [](const Tensor& t) { return t.sqrt(); };
  const UnaryFn tanh = [](const Tensor& t) { return t.tanh(); };
  const UnaryFn sigmoid = [](const Tensor& t) { return t.sigmoid(); };
  // The expected values follow x * min(max(x + 3, 0), 6) / 6. For -1 that is -1 * 2 / 6 = -1/3,
  // for 1 it is 4/6, and from 3 upward the factor is 1. At -4 the clamp gives 0, and -4 * 0 is
  // -0.0, so the sign matters in that row.
  const UnaryFn hardswish = [](const Tensor& t) { return t.hardswish(); };
  const std::vector<UnaryCase> cases = {
      {"abs int8 wraps at the minimum", abs, DType::kI8, {-128, -5, 7}, DType::kI8, {-128, 5, 7}},
      {"abs uint8 unchanged", abs, DType::kU8, {255, 0}, DType::kU8, {255, 0}},
      {"abs clears the sign bit", abs, DType::kF32, {-0.0, -2.5, kNaN}, DType::kF32, {0.0, 2.5, kNaN}},
      {"negate uint8 wraps", neg, DType::kU8, {1, 0}, DType::kU8, {255, 0}},
      {"negate int16 minimum", neg, DType::kI16, {-32768, 3}, DType::kI16, {-32768, -3}},
      {"negate flips the sign of zero", neg, DType::kF32, {0.0, -1.5}, DType::kF32, {-0.0, 1.5}},
      {"negate float64", neg, DType::kF64, {-0.0}, DType::kF64, {0.0}},
      {"bitwise_not int32", bitNot, DType::kI32, {0, 5}, DType::kI32, {-1, -6}},
      {"bitwise_not uint8", bitNot, DType::kU8, {0, 255}, DType::kU8, {255, 0}},
      {"not of bool is logical", bitNot, DType::kBool, {1, 0}, DType::kBool, {0, 1}},
      {"square int8 keeps the low bits", square, DType::kI8, {16, 12, -3}, DType::kI8, {0, -112, 9}},
      {"square int32 wraps", square, DType::kI32, {65536, 46341}, DType::kI32, {0, -2147479015}},
      {"square of bool is int64", square, DType::kBool, {1, 0}, DType::kI64, {1, 0}},
      {"logical_not of floats", logicalNot, DType::kF32, {kNaN, -0.0, 2.5}, DType::kBool, {0, 1, 0}},
      {"logical_not of int16", logicalNot, DType::kI16, {0, -7}, DType::kBool, {1, 0}},
      {"erf int8 in float32", erf, DType::kI8, {1, -2}, DType::kF32,
       {std::erf(1.0f), std::erf(-2.0f)}},
      {"erf of true", erf, DType::kBool, {1}, DType::kF32, {std::erf(1.0f)}},
      {"erf float64 stays double", erf, DType::kF64, {0.5}, DType::kF64, {std::erf(0.5)}},
      {"exp int32 rounds to float first", exp, DType::kI32, {16777217, 1}, DType::kF32,
       {std::exp(16777216.0f), std::exp(1.0f)}},
      {"exp int64 gives float32", exp, DType::kI64, {2}, DType::kF32, {std::exp(2.0f)}},
      {"exp of NaN", exp, DType::kF32, {kNaN, -kInf}, DType::kF32, {kNaN, 0.0}},
      {"log of zero and negatives", log, DType::kF32, {0.0, -1.0, 4.0}, DType::kF32,
       {-kInf, kNaN, std::log(4.0f)}},
      {"sqrt of uint8", sqrt, DType::kU8, {9, 2}, DType::kF32, {3.0, std::sqrt(2.0f)}},
      {"sqrt keeps -0.0", sqrt, DType::kF32, {-0.0, -1.0}, DType::kF32, {-0.0, kNaN}},
      {"sqrt float64", sqrt, DType::kF64, {2.0}, DType::kF64, {std::sqrt(2.0)}},
      {"tanh int16", tanh, DType::kI16, {1}, DType::kF32, {std::tanh(1.0f)}},
      {"sigmoid uint8 zero", sigmoid, DType::kU8, {0}, DType::kF32, {0.5}},
      {"sigmoid float32", sigmoid, DType::kF32, {2.0}, DType::kF32, {1.0f / (1.0f + std::exp(-2.0f))}},
      {"sigmoid float64", sigmoid, DType::kF64, {2.0}, DType::kF64, {1.0 / (1.0 + std::exp(-2.0))}},
      {"hardswish float32", hardswish, DType::kF32, {-4, -1, 1, 3, 4, kNaN}, DType::kF32,
       {-0.0, -1.0f / 3.0f, 2.0f / 3.0f, 3, 4, kNaN}},
      {"hardswish float64", hardswish, DType::kF64, {-1, 10}, DType::kF64, {-1.0 / 3.0, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Inputs are one-dimensional, with a length taken from the row's values, and the result is
    // expected to keep exactly that shape.
    const Tensor input = typed({static_cast<int64_t>(c.values.size())}, c.values, c.in);
    expectTensor(c.op(input), c.out, input.mShape, c.expected);
  }
}

// Two outcomes are told apart. Some calls give back the undefined tensor, while others have a
// valid result type but no kernel for the input, and they return a zero-filled tensor of that
// type. Both log exactly one line.
TEST(UnaryOpsTest, RefusalsAndMissingKernels) {
  struct Case {
    const char* name;
    // Takes no argument because the rows capture their inputs by reference, so those tensors have
    // to be declared before the table and live as long as it does.
    std::function<Tensor()> op;
    std::string message;
    DType resultType;  // kUndefined: the undefined tensor
    std::vector<int64_t> shape;
  };
  const Tensor flags = typed({2}, {1, 0}, DType::kBool);
  const Tensor floats = typed({2, 2}, {1, 2, 3, 4}, DType::kF32);
  const Tensor ints = typed({3}, {1, 2, 3}, DType::kI32);
  const std::vector<Case> cases = {
      {"abs of bool", [&] { return flags.abs(); },
       "Operator \"abs\" is not implemented for dtype \"bool\".", DType::kUndefined, {}},
      {"negate of bool", [&] { return -flags; },
       "Operator \"negate\" is not implemented for dtype \"bool\".", DType::kUndefined, {}},
      {"bitwise_not of float32", [&] { return ~floats; },
       "Operator \"bitwise_not\" is not implemented for the dtype \"float32\".", DType::kF32,
       {2, 2}},
      {"hardswish of int32", [&] { return ints.hardswish(); },
       "Operator \"hardswish\" is not implemented for the dtype \"int32\".", DType::kF32, {3}},
      {"exp of undefined", [] { return Tensor().exp(); },
       "Operator \"exp\" is not implemented for the dtype \"undefined\".", DType::kUndefined, {}},
      // Nothing requested and no presence bit: the result type has no element size.
      {"abs of an unset float32", [] {
         return Tensor(std::vector<int64_t>{64}, OptionalDType(DType::kF32, false)).abs();
       },
       "Operator \"abs\" is not implemented for the dtype \"undefined\".", DType::kUndefined, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    const Tensor result = c.op();
    // Compared as a whole list, so a second message from a deeper layer would fail the row too.
    EXPECT_EQ(log.messages(), std::vector<std::string>{c.message});
    if (c.resultType == DType::kUndefined) {
      EXPECT_FALSE(result.defined());
      // The rows leave the shape empty here, whereas the undefined tensor has shape {0}, so the
      // comparison below would fail.
      continue;
    }
    // The input's shape and the output type, with nothing left uninitialised.
    expectTensor(result, c.resultType, c.shape,
                 std::vector<double>(static_cast<std::size_t>(result.numel()), 0.0));
  }
}

TEST(UnaryOpsTest, ResultFollowsTheInputsMemoryOrder) {
  // A dense 3 x 2 int8 block seen transposed as [2, 3] with byte strides [1, 2].
  const Tensor block = makeTensor<int8_t>({3, 2}, {0, 1, 2, 3, 4, 5}, DType::kI8);
  // Only shape and strides change. The first dimension now has the smallest stride, which makes it
  // the innermost one in memory.
  const Tensor transposed = block.transpose(0, 1);
  const Tensor result = transposed.exp();
  // The result keeps the first dimension innermost: 4 bytes for a float32, then 4 * 2 = 8 for the
  // second dimension. A row-major result would have strides {12, 4}.
  EXPECT_EQ(result.mStrides, (std::vector<int64_t>{4, 8}));
  using internal::expOf;
  // Listed in index order, where the transposed view reads 0, 2, 4, 1, 3, 5 from the block.
  expectTensor(result, DType::kF32, {2, 3},
               {expOf(0.0f), expOf(2.0f), expOf(4.0f), expOf(1.0f), expOf(3.0f), expOf(5.0f)});
}

TEST(UnaryOpsTest, StridedInputsGiveDenseRowMajorResults) {
  const Tensor values = typed({6}, {-1, 2, -3, 4, -5, 6}, DType::kF32);
  Tensor lastElement = values;
  // The copy shares the block with values and changes only its own offset: 5 elements of 4 bytes
  // lead to the sixth value, 6.
  lastElement.mOffset = 5 * 4;
  // A stride of -8 bytes steps back two float32 values at a time and visits 6, 4, 2.
  const Tensor reversed = as_strided(lastElement, {3}, {-8});
  struct Case {
    const char* name;
    Tensor input;
    std::vector<int64_t> shape;
    std::vector<double> expected;
  };
  // None of these inputs can pass its strides on to a result. The first two skip elements, and the
  // expanded ones show the same element at several indices: two stored values stand for six
  // results, each of which needs its own place.
  const std::vector<Case> cases = {
      {"every other element", as_strided(values, {3}, {8}), {3}, {1, 3, 5}},
      {"reversed", reversed, {3}, {6, 4, 2}},
      {"expanded", typed({1, 2}, {-7, 8}, DType::kF32).expand({3, 2}), {3, 2}, {7, 8, 7, 8, 7, 8}},
      {"column broadcast", typed({2, 1}, {-7, 8}, DType::kF32).expand({2, 3}), {2, 3},
       {7, 7, 7, 8, 8, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Tensor result = c.input.abs();
    // Gaps, backward steps and repeats must all be gone from the result, whatever the input's
    // strides were.
    EXPECT_TRUE(result.is_contiguous());
    expectTensor(result, DType::kF32, c.shape, c.expected);
  }
}

TEST(UnaryOpsTest, EmptyAndZeroDimensionalInputs) {
  // An empty shape holds one element, so the operation has to run once and not zero times.
  const Tensor scalar = typed({}, {-2}, DType::kI64);
  expectTensor(-scalar, DType::kI64, {}, {2});
  const Tensor empty(std::vector<int64_t>{2, 0, 3}, DType::kF32);
  // With no elements nothing is computed, but the sizes around the 0 must survive.
  const Tensor result = empty.sqrt();
  EXPECT_EQ(result.mShape, (std::vector<int64_t>{2, 0, 3}));
  EXPECT_EQ(result.numel(), 0);
}

TEST(UnaryOpsTest, FillRecordsWriteTheirConstant) {
  // Walks the type codes from 0 up to kNumDTypes, so the codes have to be consecutive, and a type
  // added inside that range is tested without any edit here.
  for (int code = 0; code < kNumDTypes; ++code) {
    const auto dtype = static_cast<DType>(code);
    SCOPED_TRACE(std::string(dtypeName(dtype)));
    const Tensor t(std::vector<int64_t>{3}, dtype);
    // A fill has no inputs, hence the empty list; the kernel is picked by the output type alone.
    internal::runElementwise(t, {}, internal::kOnes.kernelFor(dtype), nullptr);
    expectTensor(t, dtype, {3}, {1, 1, 1});
    // Zeros come second on purpose for the check: the block now holds ones, so memory that merely
    // started out as zero cannot make it pass.
    internal::runElementwise(t, {}, internal::kZeros.kernelFor(dtype), nullptr);
    expectTensor(t, dtype, {3}, {0, 0, 0});
  }
}

}  // namespace
}  // namespace ketrovan::tavrel
