// Tensor-building functions: ranges for both signs of step, fills, cat and
// stack (including regions whose copy is refused), split views, zero padding,
// tile against a reference for every type and layout, an integer minus a
// tensor, and the refusals of bad sizes, pads, repeats, dimensions and results
// too large to hold.
#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "tavrel/free_functions.h"
#include "tavrel/indexing.h"
#include "tavrel/operator_table.h"
#include "tavrel/tensor.h"
#include "tensor_test_util.h"

namespace ketrovan::tavrel {
namespace {

using indexing::Slice;
using ketrovan::testing::expectErrors;  // each refusal logs exactly these lines, at error level
using ketrovan::testing::LogCapture;
using testing::expectTensor;
using testing::iota;
using testing::typed;

TEST(BuildingTest, Arange) {
  struct Case {
    int start;
    int end;
    int step;
    std::vector<double> expected;
  };
  // The range is half open, and it is empty when start equals end or when step points away from
  // end. Otherwise the count is the distance over the step, rounded up: 0 to 5 by 2 gives 3
  // elements. The last two rows have bounds further apart than an int can hold. INT_MIN to INT_MAX
  // by 2^30 is a distance of 4294967295, just under 4 steps, so 4 elements. INT_MAX down by 2^31
  // reaches -1, and one more step would fall below end.
  const std::vector<Case> cases = {
      {0, 5, 1, {0, 1, 2, 3, 4}},
      {0, 5, 2, {0, 2, 4}},
      {1, 10, 3, {1, 4, 7}},
      {3, 3, 1, {}},
      {5, 0, 1, {}},
      {5, 0, -1, {5, 4, 3, 2, 1}},
      {5, 0, -2, {5, 3, 1}},
      {0, 5, -1, {}},
      {0, -1, 2, {}},
      {-3, 0, 1, {-3, -2, -1}},
      {INT_MIN, INT_MAX, 1 << 30, {-2147483648.0, -1073741824.0, 0, 1073741824.0}},
      {INT_MAX, INT_MIN, INT_MIN, {2147483647.0, -1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + ", " + std::to_string(c.end) + ", " +
                 std::to_string(c.step));
    // The result is int64 although the arguments here are ints, and the empty cases still give a
    // defined tensor of shape {0}.
    expectTensor(arange(c.start, c.end, c.step), DType::kI64,
                 {static_cast<int64_t>(c.expected.size())}, c.expected);
  }
  LogCapture log;
  // A zero step would never reach end, so it is told apart from an empty range: the tensor is
  // undefined and an error is logged.
  EXPECT_FALSE(arange(0, 5, 0).defined());
  expectErrors(log, {"arange: step must not be 0."});
}

// Bounds past 32 bits are used as they are; bounds up to 2^64 - 1 apart
// count exactly, and only a count past int64 is refused.
TEST(BuildingTest, ArangeOf64BitBounds) {
  constexpr int64_t k32 = int64_t{1} << 32;
  constexpr int64_t k62 = int64_t{1} << 62;
  constexpr int64_t k61 = int64_t{1} << 61;
  // This is 2^62 as a double. It is a power of two, so it and its halves and doubles are exact and
  // can stand as expected values.
  constexpr double d62 = 4611686018427387904.0;
  expectTensor(arange(-k62, k62, k61), DType::kI64, {4}, {-d62, -d62 / 2, 0, d62 / 2});
  // The distance is 2^63, one more than int64 can hold, yet the count is 2. Computing end - start
  // in signed arithmetic would overflow here.
  expectTensor(arange(INT64_MIN, 0, k62), DType::kI64, {2}, {-2 * d62, -d62});
  // The widest distance, 2^64 - 1, is just short of four steps of 2^62 and rounds up to 4
  // elements.
  expectTensor(arange(INT64_MIN, INT64_MAX, k62), DType::kI64, {4}, {-2 * d62, -d62, 0, d62});
  expectTensor(arange(k62, -k62, -k61), DType::kI64, {4}, {d62, d62 / 2, 0, -d62 / 2});
  // The values are read as int64 below because a double cannot hold INT64_MAX; it would round to
  // 2^63.
  const Tensor fromTheTop = arange(INT64_MAX, INT64_MIN, INT64_MIN);
  // Fatal checks, because the reads below need a block with two elements in it.
  ASSERT_TRUE(fromTheTop.defined());
  ASSERT_EQ(fromTheTop.numel(), 2);
  EXPECT_EQ(static_cast<const int64_t*>(fromTheTop.data())[0], INT64_MAX);
  EXPECT_EQ(static_cast<const int64_t*>(fromTheTop.data())[1], -1);
  expectTensor(arange(k32, k32 + 3, 1), DType::kI64, {3},
               {4294967296.0, 4294967297.0, 4294967298.0});
  // The next value would be INT64_MAX itself, which is the excluded end, so one element remains.
  expectTensor(arange(INT64_MAX - 1, INT64_MAX, 1), DType::kI64, {1}, {static_cast<double>(INT64_MAX - 1)});
  // A second element would be INT64_MIN + INT64_MAX = -1, already past end. The step is far larger
  // than the distance of 2, and the count still rounds up to 1.
  expectTensor(arange(INT64_MIN, INT64_MIN + 2, INT64_MAX), DType::kI64, {1}, {static_cast<double>(INT64_MIN)});
  // Each count is too large for int64. The first is 2^64 - 1; the other two are 2^63, exceeding
  // INT64_MAX by one, so they mark the exact limit for steps of -1.
  const struct {
    int64_t start, end, step;
  } refused[] = {{INT64_MIN, INT64_MAX, 1}, {INT64_MAX, -1, -1}, {0, INT64_MIN, -1}};
  for (const auto& c : refused) {
    LogCapture log;
    EXPECT_FALSE(arange(c.start, c.end, c.step).defined());
    expectErrors(log, {"arange: the range from " + std::to_string(c.start) + " to " + std::to_string(c.end) +
                           " in steps of " + std::to_string(c.step) + " is too long."});
  }
}

TEST(BuildingTest, FullAndZeros) {
  expectTensor(full({2, 3}, 1.5f), DType::kF32, {2, 3}, std::vector<double>(6, 1.5));
  // An empty shape means a 0-d tensor, which holds one element, unlike the shape {0} below, which
  // holds none.
  expectTensor(full({}, -2.0f), DType::kF32, {}, {-2});
  // Walks the type codes from 0 up to kNumDTypes, so the enum values of the real types must stay
  // contiguous from 0 for this loop to reach them.
  for (int code = 0; code < kNumDTypes; ++code) {
    const auto dtype = static_cast<DType>(code);
    SCOPED_TRACE(std::string(dtypeName(dtype)));
    expectTensor(zeros({2, 2}, dtype), dtype, {2, 2}, {0, 0, 0, 0});
    expectTensor(zeros({0}, dtype), dtype, {0}, {});
  }
  // Only the elements of a view are written.
  Tensor block = iota({2, 3});
  // The view starts at column 1 and steps over column 0 of each row, so 0 and 3 must survive. A
  // fill that treated the view as one solid run of four elements would overwrite the 3 and miss
  // the last element.
  block.slice(1, 1).fillWithTable(internal::kZeros);
  expectTensor(block, DType::kF32, {2, 3}, {0, 0, 0, 3, 0, 0});

  struct Case {
    const char* name;
    // The call is wrapped so that it runs inside the loop, after the LogCapture exists; a tensor
    // built in the table itself would log too early to be checked.
    std::function<Tensor()> op;
    std::vector<std::string> messages;
  };
  // In the allocation rows the element count is 2^58, and at 4 bytes each that is 2^60 bytes. Both
  // numbers fit in int64, so it is the allocation that fails and not a size check.
  const std::vector<Case> cases = {
      {"negative size", [] { return full({2, -1}, 1.0f); }, {"Invalid size (-1) in shape [2, -1]."}},
      {"negative size of zeros", [] { return zeros({-3}, DType::kI8); },
       {"Invalid size (-3) in shape [-3]."}},
      {"undefined dtype", [] { return zeros({2}, DType::kUndefined); }, {"Invalid dtype"}},
      {"allocation failure", [] { return zeros({int64_t{1} << 30, int64_t{1} << 28}, DType::kF32); },
       {"Failed to allocate memory of bytesize: 1152921504606846976"}},
      {"allocation failure of full", [] { return full({int64_t{1} << 30, int64_t{1} << 28}, 1.0f); },
       {"Failed to allocate memory of bytesize: 1152921504606846976"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    EXPECT_FALSE(c.op().defined());
    expectErrors(log, c.messages);
  }
}

TEST(BuildingTest, CatAndStack) {
  const Tensor a = iota({2, 3});
  const Tensor b = iota({4, 3}) + 10.0;
  expectTensor(cat({a, b}, 0), DType::kF32, {6, 3},
               {0, 1, 2, 3, 4, 5, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21});
  const Tensor column = typed({2, 1}, {-1, -2}, DType::kF32);
  // Dim -1 is dim 1 here. The inputs may differ in size along it, 3 and 1, and each result row is
  // a row of the first followed by the matching row of the second.
  expectTensor(cat({a, column}, -1), DType::kF32, {2, 4}, {0, 1, 2, -1, 3, 4, 5, -2});
  // Non-contiguous and empty inputs.
  expectTensor(cat({a.transpose(0, 1), iota({3, 0})}, 1), DType::kF32, {3, 2}, {0, 3, 1, 4, 2, 5});
  expectTensor(cat({a}, 1), DType::kF32, {2, 3}, {0, 1, 2, 3, 4, 5});
  // The new dimension goes in front, so the two blocks follow one another whole.
  expectTensor(stack({a, a + 6.0}, 0), DType::kF32, {2, 2, 3}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  // A negative dim counts in the rank of the result, 3, so -1 puts the new dimension last and
  // pairs up matching elements: 0 with 6, 1 with 7.
  expectTensor(stack({a, a + 6.0}, -1), DType::kF32, {2, 3, 2}, {0, 6, 1, 7, 2, 8, 3, 9, 4, 10, 5, 11});
  // Every element type, with an expanded (stride 0) and a transposed input.
  for (int code = 0; code < kNumDTypes; ++code) {
    const auto dtype = static_cast<DType>(code);
    SCOPED_TRACE(std::string(dtypeName(dtype)));
    // Three rows of (1, 0) that share one stored row. The values stay at 0 and 1 so that bool can
    // hold them as well.
    const Tensor row = typed({1, 2}, {1, 0}, dtype).expand({3, 2});
    // Read in view order the rows are (0, 1), (1, 0), (1, 0), while the stored order is 0 1 1 1 0
    // 0. A copy that ignored strides would give different values.
    const Tensor columns = typed({2, 3}, {0, 1, 1, 1, 0, 0}, dtype).transpose(0, 1);
    expectTensor(cat({row, columns}, -1), dtype, {3, 4}, {1, 0, 0, 1, 1, 0, 1, 0, 1, 0, 1, 0});
    // Stacking on dim 1 puts the same pairs side by side as the cat above, so the values match in
    // order and just the shape differs.
    expectTensor(stack({row, columns}, 1), dtype, {3, 2, 2}, {1, 0, 0, 1, 1, 0, 1, 0, 1, 0, 1, 0});
  }
}

TEST(BuildingTest, CatRegionsWhoseCopyIsRefusedAreZero) {
  // Large enough that fresh memory is not all zero by chance under the
  // sanitiser's allocation fill.
  const Tensor a = iota({2, 300});
  const Tensor wrongType = typed({1, 300}, std::vector<double>(300, 5), DType::kI32);
  const Tensor wrongShape = iota({1, 2});
  LogCapture log;
  // The joined size is the sum over all inputs, 2 + 1 + 1 + 2 = 6 rows, with the width of 300
  // taken from the first. The two refused inputs keep their rows in the result, and the last input
  // must still land at row 4.
  const Tensor result = cat({a, wrongType, wrongShape, a}, 0);
  expectErrors(log,
               {"copy_: Not implemented yet for the case where this tensor and src tensor have "
                "different type.",
                "copy_: src tensor must be broadcastable to this tensor but it is not."});
  std::vector<double> expected = to_vector(a);
  // One row of 300 zeros for each refused input, between the two copies of a.
  expected.resize(expected.size() + 2 * 300, 0.0);
  const std::vector<double> again = to_vector(a);
  expected.insert(expected.end(), again.begin(), again.end());
  expectTensor(result, DType::kF32, {6, 300}, expected);
}

TEST(BuildingTest, CatAndStackRefusals) {
  const Tensor a = iota({2, 3});
  struct Case {
    const char* name;
    std::function<Tensor()> op;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {"no tensor", [] { return cat(std::vector<Tensor>{}, 0); },
       {"cat: Expected a non-empty list of tensors."}},
      {"dim out of range", [&] { return cat({a, a}, 2); }, {"cat: dim (2) is out of range (ndim: 2)"}},
      {"a tensor without the dim", [&] { return cat({a, iota({3})}, 1); },
       {"cat: Tensor 1 (shape: [3]) has no dimension 1."}},
      {"undefined first tensor", [&] { return cat({Tensor(), a}, 0); },
       {"cat: The first tensor is undefined."}},
      {"joined size overflows", [] {
         // One stored element expanded to 2^62 with stride 0, so a huge size costs no memory. Two
         // of them join to 2^63, which does not fit in int64.
         const Tensor huge = iota({1}).expand({int64_t{1} << 62});
         return cat({huge, huge}, 0);
       },
       {"cat: The joined size overflows."}},
      {"stack past the new rank", [&] { return stack({a, a}, 4); },
       {"Dim (4) is out of range", "Dim (4) is out of range", "cat: dim (4) is out of range (ndim: 2)"}},
  };
  // In the last case, stacking rank 2 tensors allows dims up to 2. The range error is logged
  // twice, and the line from cat then reports ndim 2, which shows that the rank was not raised.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    EXPECT_FALSE(c.op().defined());
    expectErrors(log, c.messages);
  }
}

TEST(BuildingTest, SplitGivesViews) {
  Tensor input = iota({5, 4});
  const std::vector<Tensor> pieces = split(input, {2, 3}, 0);
  ASSERT_EQ(pieces.size(), 2U);
  expectTensor(pieces[0], DType::kF32, {2, 4}, {0, 1, 2, 3, 4, 5, 6, 7});
  expectTensor(pieces[1], DType::kF32, {3, 4}, {8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19});
  Tensor piece = pieces[1];
  // The second piece starts at row 2, so its element (0, 0) is element (2, 0) of the input. The
  // write changes input for the rest of this test, which from here on compares shapes, storage and
  // the untouched last row.
  piece.index_put_({0, 0}, -1.0);
  EXPECT_EQ(input.index({2, 0}).item<float>(), -1.0f);

  struct Case {
    const char* name;
    std::vector<int64_t> sizes;
    int64_t dim;
    std::vector<std::vector<int64_t>> shapes;
    std::vector<std::string> messages;
  };
  // A sum that differs from the size is logged, but the pieces are still returned, each clipped to
  // what is left: sizes 3, 3, 2 over 5 rows give 3, 2 and 0. A bad dim or a negative size returns
  // no pieces at all. In the overflowing row the reported sum is -1, the first piece takes all 4
  // columns and the second is left empty.
  const std::vector<Case> cases = {
      {"negative dim", {1, 3}, -1, {{5, 1}, {5, 3}}, {}},
      {"short sizes", {2, 2}, 0, {{2, 4}, {2, 4}},
       {"Sum of split_size (4) does not equal to tensor's size (5)."}},
      {"sizes past the end are clipped", {3, 3, 2}, 0, {{3, 4}, {2, 4}, {0, 4}},
       {"Sum of split_size (8) does not equal to tensor's size (5)."}},
      {"dim out of range", {5}, 2, {}, {"Dim (2) is out of range. Ndim is 2."}},
      {"negative size", {6, -1}, 0, {}, {"split: Invalid split size (-1)."}},
      {"sizes that overflow", {INT64_MAX, INT64_MAX}, 1, {{5, 4}, {5, 0}},
       {"Sum of split_size (-1) does not equal to tensor's size (4)."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    const std::vector<Tensor> result = split(input, c.sizes, c.dim);
    // Fatal on a mismatch, since the loop below uses the same index for both lists.
    ASSERT_EQ(result.size(), c.shapes.size());
    for (std::size_t i = 0; i < result.size(); ++i) {
      EXPECT_EQ(result[i].mShape, c.shapes[i]);
      // Clipped and even empty pieces share the storage of the input; nothing is copied.
      EXPECT_EQ(result[i].storage(), input.storage());
    }
    expectErrors(log, c.messages);
  }
  // The index -1 counts from the end of the piece, not of the input. Both end at row 4, whose
  // values are 16 to 19.
  expectTensor(split(input, {2, 3}, 0)[1].index({Slice{-1}}), DType::kF32, {1, 4},
               {16, 17, 18, 19});
}

TEST(BuildingTest, ConstantPad) {
  const Tensor x = typed({1, 2, 3}, {1, 2, 3, 4, 5, 6}, DType::kF32);
  struct Case {
    const char* name;
    std::vector<int64_t> pad;
    double value;
    std::vector<int64_t> shape;
    std::vector<double> expected;
    std::vector<std::string> messages;
  };
  // Pad holds (before, after) pairs starting from the last dimension and moving forward. So {1, 1,
  // 0, 2} widens 3 columns to 5 and then adds two rows after the existing 2, giving {1, 4, 5}.
  // With three pairs the last one reaches dimension 0, where a zero block comes first. The value
  // -0.0 equals 0.0 and logs nothing; 3.0 is reported, and zeros are written all the same.
  const std::vector<Case> cases = {
      {"last dimension", {1, 2}, 0.0, {1, 2, 6}, {0, 1, 2, 3, 0, 0, 0, 4, 5, 6, 0, 0}, {}},
      {"two dimensions", {1, 1, 0, 2}, 0.0, {1, 4, 5},
       {0, 1, 2, 3, 0, 0, 4, 5, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {}},
      {"an odd entry is ignored", {1, 2, 3}, -0.0, {1, 2, 6}, {0, 1, 2, 3, 0, 0, 0, 4, 5, 6, 0, 0},
       {}},
      {"another value still pads zeros", {0, 1}, 3.0, {1, 2, 4}, {1, 2, 3, 0, 4, 5, 6, 0},
       {"Currently, pad supports fill value 0.0 only."}},
      {"every dimension", {0, 0, 0, 0, 1, 0}, 0.0, {2, 2, 3}, {0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6},
       {}},
      {"no pad", {}, 0.0, {1, 2, 3}, {1, 2, 3, 4, 5, 6}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    expectTensor(constant_pad_nd(x, c.pad, c.value), DType::kF32, c.shape, c.expected);
    expectErrors(log, c.messages);
  }
  // The transposed input reads as rows (1, 3) and (2, 4), and each gains one zero in front. The
  // element type is kept.
  expectTensor(constant_pad_nd(typed({2, 2}, {1, 2, 3, 4}, DType::kU8).transpose(0, 1), {1, 0}, 0.0),
               DType::kU8, {2, 3}, {0, 1, 3, 0, 2, 4});

  // Unlike an odd entry or an unsupported value, these give no tensor. Eight entries make 4 pairs
  // for 3 dimensions, and INT64_MAX added to the last size, 3, no longer fits in int64.
  const std::vector<std::pair<std::vector<int64_t>, std::string>> refusals = {
      {{1, -1}, "constant_pad_nd: Negative pad (-1) is not supported."},
      {{0, 0, 0, 0, 0, 0, 1, 1}, "constant_pad_nd: 4 pad pairs for a tensor of 3 dimensions."},
      {{INT64_MAX, 0}, "constant_pad_nd: The padded size overflows."},
  };
  for (const auto& [pad, message] : refusals) {
    SCOPED_TRACE(message);
    LogCapture log;
    EXPECT_FALSE(constant_pad_nd(x, pad, 0.0).defined());
    expectErrors(log, {message});
  }
}

// The bytes tile must give: every element of the result read from the input
// element its index maps to (each index modulo the input's size, the input's
// dimensions lined up with the last ones), through the input's own strides.
std::vector<uint8_t> referenceTile(const Tensor& x, const std::vector<int64_t>& shape) {
  const int64_t n = static_cast<int64_t>(shape.size());
  // The number of dimensions the result has in front of those of the input. They have no stride to
  // follow, so the loop over d stops at lead and their repeats read the same elements again.
  const int64_t lead = n - x.dim();
  int64_t count = 1;
  for (int64_t size : shape) count *= size;
  const auto* base = static_cast<const uint8_t*>(x.data());
  std::vector<uint8_t> bytes;
  // Flat numbers the result's elements in row-major order. If a size is 0 the count is 0 and the
  // body does not run, so the divisions by sizes below cannot meet a zero.
  for (int64_t flat = 0; flat < count; ++flat) {
    int64_t rest = flat;
    int64_t offset = 0;
    for (int64_t d = n - 1; d >= lead; --d) {
      // Peels off one index per dimension, last first. For {2, 3} floats tiled to {4, 9}, flat 13
      // gives index 4 and rest 1, then index 1. The input element is (1 % 2, 4 % 3) = (1, 1), at
      // byte 1 * 12 + 1 * 4 = 16. Strides are in bytes, hence the byte pointer.
      const int64_t at = rest % shape[d];
      rest /= shape[d];
      offset += (at % x.mShape[d - lead]) * x.mStrides[d - lead];
    }
    bytes.insert(bytes.end(), base + offset, base + offset + x.mElementSize);
  }
  return bytes;
}

// t is a dense tensor of dtype and shape holding exactly bytes.
void expectDenseBytes(const Tensor& t, DType dtype, const std::vector<int64_t>& shape,
                      const std::vector<uint8_t>& bytes) {
  // Compared by name so that a failure prints readable types.
  EXPECT_EQ(dtypeName(t.dtype()), dtypeName(dtype));
  // A fatal check leaves this helper alone; the calling test goes on with its next case.
  ASSERT_EQ(t.mShape, shape);
  EXPECT_TRUE(t.is_contiguous());
  // The lengths must agree before bytes.size() bytes are read from the tensor.
  ASSERT_EQ(t.numel() * t.mElementSize, static_cast<int64_t>(bytes.size()));
  const auto* data = static_cast<const uint8_t*>(t.data());
  const std::vector<uint8_t> actual(data, data + bytes.size());
  // Bytes are compared, not values, so a NaN matches itself and -0.0 differs from 0.0. A plain
  // true or false also keeps large vectors out of the failure text.
  EXPECT_TRUE(actual == bytes) << "the tiled bytes differ from the reference";
}

TEST(BuildingTest, Tile) {
  const Tensor row = typed({2}, {1, 2}, DType::kF32);
  expectTensor(row.tile({2}), DType::kF32, {4}, {1, 2, 1, 2});
  expectTensor(row.tile({2, 1}), DType::kF32, {2, 2}, {1, 2, 1, 2});
  const Tensor block = iota({2, 3});
  // When every repeat is 1 the result shares the block instead of copying it. Extra leading ones
  // do not raise the rank either: {1, 1, 1} on a {2, 3} tensor keeps the shape {2, 3}. An empty
  // list counts as all ones.
  EXPECT_EQ(block.tile({1, 1, 1}).storage(), block.storage());
  EXPECT_EQ(block.tile({1, 1, 1}).mShape, block.mShape);
  EXPECT_EQ(block.tile({}).storage(), block.storage());
  struct Case {
    Tensor x;
    std::vector<int64_t> repeats;
    std::vector<int64_t> shape;
  };
  // Repeats line up with the last dimensions, so {3} on {2, 3} gives {2, 9}, and surplus ones add
  // dimensions in front. The expanded input keeps its stride of 0, while the transposed one is
  // made dense by the type conversion before it is tiled.
  const std::vector<Case> cases = {
      {block, {2, 3}, {4, 9}},
      {block, {3}, {2, 9}},
      {block, {2, 1, 2}, {2, 2, 6}},
      {block.transpose(0, 1).to(DType::kI16), {2, 2}, {6, 4}},
      {iota({1, 3}).to(DType::kF64).expand({2, 3}), {1, 2}, {2, 6}},
      {block, {0, 2}, {0, 6}},
      {typed({}, {7}, DType::kI64), {3}, {3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ArrayView<int64_t>(c.shape).toString());
    expectDenseBytes(c.x.tile(c.repeats), c.x.dtype(), c.shape, referenceTile(c.x, c.shape));
  }
  LogCapture log;
  EXPECT_FALSE(block.tile({2, -1}).defined());
  expectErrors(log, {"tile: Negative repeat (-1) is not supported."});
}

// A dense tensor whose bytes run through every value (bool: 0 and 1), so that
// floating elements hold NaNs, infinities and subnormals as well.
Tensor patterned(const std::vector<int64_t>& shape, DType dtype) {
  Tensor t(shape, dtype);
  auto* p = static_cast<uint8_t*>(t.data());
  const int64_t bytes = t.numel() * t.mElementSize;
  for (int64_t i = 0; i < bytes; ++i) {
    // 37 is odd, so i * 37 passes through all 256 byte values before it repeats. The slow term i /
    // 251 then shifts the pattern, so bytes 256 apart differ and a block copied from the wrong
    // multiple of 256 shows up. For bool, every third byte is 1, since other values are not valid
    // there.
    p[i] = dtype == DType::kBool ? static_cast<uint8_t>(i % 3 == 1)
                                 : static_cast<uint8_t>(i * 37 + 11 + i / 251);
  }
  return t;
}

TEST(BuildingTest, TileMatchesReferenceForEveryTypeAndLayout) {
  struct Case {
    const char* name;
    std::function<Tensor(DType)> x;
    std::vector<int64_t> repeats;
    std::vector<int64_t> shape;
  };
  const auto dense = [](std::vector<int64_t> shape) {
    // The shape is captured by copy because the returned function outlives this call. It is a
    // function and not a tensor because the type is chosen later, in the loop over codes.
    return [shape](DType dtype) { return patterned(shape, dtype); };
  };
  // Sizes range from one element to blocks of 70000 elements, with repeats of 0, 1 and many, so
  // short spans and long runs are both met. The rows from "transposed" on are views, with swapped
  // strides, a start inside the block or a stride of 0. For example, {3, 5} cut to columns 1 to 3
  // and rows 1 to 2 is {2, 3}, and {2, 2} makes it {4, 6}.
  const std::vector<Case> cases = {
      {"both dimensions", dense({2, 3}), {2, 3}, {4, 9}},
      {"fewer repeats than dimensions", dense({2, 3}), {3}, {2, 9}},
      {"more repeats than dimensions", dense({2, 3}), {2, 1, 2}, {2, 2, 6}},
      {"0-d by one repeat", dense({}), {3}, {3}},
      {"0-d by two repeats", dense({}), {2, 2}, {2, 2}},
      {"repeat 0", dense({5}), {0}, {0}},
      {"repeat 0 of one dimension", dense({2, 3}), {0, 2}, {0, 6}},
      {"size 0", dense({2, 0, 3}), {2, 1, 3}, {4, 0, 9}},
      {"rank 4, repeats of 1 between", dense({2, 1, 3, 2}), {1, 3, 1, 2}, {2, 3, 3, 4}},
      {"one element many times", dense({1}), {100000}, {100000}},
      {"one element past the stored prefix", dense({1}), {100}, {100}},
      {"small block, large count", dense({3, 4}), {5000, 1}, {15000, 4}},
      {"middle dimension, large count", dense({2, 1, 3}), {1, 700, 1}, {2, 700, 3}},
      {"many short spans", dense({4096, 1}), {1, 16}, {4096, 16}},
      {"short spans in two dimensions", dense({3, 2, 1}), {2, 3, 5}, {6, 6, 5}},
      {"spans of rows", dense({64, 1, 2}), {1, 8, 1}, {64, 8, 2}},
      {"large block, small count", dense({300, 70}), {2, 3}, {600, 210}},
      {"block past the chunk", dense({70000}), {3}, {210000}},
      {"transposed", [](DType t) { return patterned({3, 4}, t).transpose(0, 1); }, {2, 3}, {8, 9}},
      {"sliced, with an offset",
       [](DType t) { return patterned({3, 5}, t).slice(1, 1, 4).slice(0, 1); }, {2, 2}, {4, 6}},
      {"contiguous rows at an offset", [](DType t) { return patterned({3, 4}, t).slice(0, 1); },
       {2, 2}, {4, 8}},
      {"one row of a column block", [](DType t) { return patterned({4, 3}, t).slice(0, 2, 3); },
       {3, 1, 2}, {3, 1, 6}},
      {"expanded", [](DType t) { return patterned({1, 3}, t).expand({4, 3}); }, {2, 1}, {8, 3}},
      {"flipped", [](DType t) { return patterned({2, 5}, t).flip({1}); }, {1, 3}, {2, 15}},
      {"permuted, more repeats",
       [](DType t) { return patterned({2, 3, 4}, t).permute({2, 0, 1}); }, {2, 1, 1, 2},
       {2, 4, 2, 6}},
  };
  for (int code = 0; code < kNumDTypes; ++code) {
    const auto dtype = static_cast<DType>(code);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(dtypeName(dtype)) + ", " + c.name);
      // Built once, so that tile and the reference read the same input.
      const Tensor x = c.x(dtype);
      LogCapture log;
      expectDenseBytes(x.tile(c.repeats), dtype, c.shape, referenceTile(x, c.shape));
      EXPECT_TRUE(log.messages().empty());
    }
  }
}

TEST(BuildingTest, TileRefusesResultsThatDoNotFit) {
  constexpr int64_t kHuge = int64_t{1} << 62;
  struct Case {
    const char* name;
    std::vector<int64_t> shape;
    std::vector<int64_t> repeats;
    std::vector<std::string> messages;
  };
  // Each row passes the limits of the ones before it. 3 * 2^62 is too large as a size. Sizes of
  // 2^32 and 3 * 2^31 fit, but their product does not. 2^62 elements fit, but not at 4 bytes each.
  // In the last row 2^62 bytes fit in int64, so the refusal comes from the allocation.
  const std::vector<Case> cases = {
      {"a size overflows", {3}, {kHuge},
       {"tile: Repeating shape [3] by [4611686018427387904] overflows."}},
      {"the element count overflows", {2, 3}, {int64_t{1} << 31, int64_t{1} << 31},
       {"tile: Repeating shape [2, 3] by [2147483648, 2147483648] overflows."}},
      {"the byte size overflows", {2}, {int64_t{1} << 61},
       {"tile: Repeating shape [2] by [2305843009213693952] overflows."}},
      {"more bytes than can be allocated", {1}, {int64_t{1} << 60},
       {"Failed to allocate memory of bytesize: 4611686018427387904"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    EXPECT_FALSE(patterned(c.shape, DType::kF32).tile(c.repeats).defined());
    expectErrors(log, c.messages);
  }
  // A size of 0 leaves nothing to allocate, however large the other sizes.
  LogCapture log;
  // The same repeat of 2^62 is accepted here, because the 0 in the other dimension makes the
  // element count 0.
  const Tensor empty = patterned({1, 0}, DType::kF32).tile({kHuge, 1});
  EXPECT_EQ(empty.mShape, (std::vector<int64_t>{kHuge, 0}));
  EXPECT_TRUE(log.messages().empty());
}

TEST(BuildingTest, InputsWithoutMemoryAreNeverRead) {
  // A tensor whose block is missing (as after a failed allocation).
  const Tensor missing(nullptr, std::vector<int64_t>{2, 3}, DType::kF32);
  EXPECT_FALSE(missing.tile({2, 1}).defined());
  EXPECT_FALSE(constant_pad_nd(missing, {1, 1}, 0.0).defined());
  // Cat still knows the shape of the missing input, so its two rows are reserved and hold zeros,
  // as for a refused copy.
  expectTensor(cat({iota({1, 3}), missing}, 0), DType::kF32, {3, 3}, {0, 1, 2, 0, 0, 0, 0, 0, 0});
  EXPECT_FALSE(missing.sum(0).defined());
  EXPECT_FALSE(missing.max(1).first.defined());
  EXPECT_FALSE(missing.cumsum(0).defined());
  // The index tensors here and below are valid and in range, which leaves the missing block as the
  // reason for the undefined result.
  EXPECT_FALSE(missing.index_select(0, from_vector({0})).defined());
  EXPECT_FALSE(missing.gather(0, typed({1, 1}, {0}, DType::kI64)).defined());
}

TEST(BuildingTest, IntegerMinusTensor) {
  expectTensor(10 - typed({3}, {1, 2, 3}, DType::kI32), DType::kI32, {3}, {9, 8, 7});
  // The integer takes the tensor's type, so 0.5 is not truncated, and 1 - (-0.0) is 1.
  expectTensor(1 - typed({2}, {0.5, -0.0}, DType::kF32), DType::kF32, {2}, {0.5, 1});
  // The result stays uint8 and wraps: 300 - 1 = 299, and 299 - 256 = 43.
  expectTensor(300 - typed({1}, {1}, DType::kU8), DType::kU8, {1}, {43});
  struct Case {
    const char* name;
    Tensor t;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {"bool", typed({1}, {1}, DType::kBool),
       {"Operator \"-\" is not implemented for the dtype \"bool\"."}},
      {"undefined", Tensor(),
       {"Invalid dtype", "Operator \"-\" is not implemented for the dtype \"undefined\"."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    // The undefined tensor logs two lines, and the first comes from the type itself being invalid;
    // the bool tensor logs just the missing operator.
    EXPECT_FALSE((1 - c.t).defined());
    expectErrors(log, c.messages);
  }
}

}  // namespace
}  // namespace ketrovan::tavrel
