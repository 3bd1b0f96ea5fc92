// The tensor object: construction, strides, sharing, queries, single values.
#include "tavrel/tensor.h"

#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "tavrel/expanding_array.h"
#include "tavrel/free_functions.h"
#include "tensor_test_util.h"

namespace ketrovan::tavrel {
namespace {

using ketrovan::testing::LogCapture;
using testing::floats;
using testing::makeTensor;
using testing::valuesOf;

// Builds tensors through the constructors and the literal helpers, then compares their public
// fields (shape, byte strides, element size, base and offset) and their row-major values with
// literals. The order runs from an undefined tensor through dense, borrowed, shared and offset
// memory to single-value reads and allocations that fail. The closing tests cover the value store,
// the vector conversions and the two small array types. Where a message is expected, a LogCapture
// has to be alive before the call that logs it.
TEST(DTypeTest, NamesAndSizes) {
  const std::vector<std::pair<DType, std::pair<const char*, int>>> table = {
      {DType::kU8, {"uint8", 1}},   {DType::kI8, {"int8", 1}},     {DType::kI16, {"int16", 2}},
      {DType::kI32, {"int32", 4}},  {DType::kI64, {"int64", 8}},   {DType::kF32, {"float32", 4}},
      {DType::kF64, {"float64", 8}}, {DType::kBool, {"bool", 1}}, {DType::kUndefined, {"undefined", 0}}};
  for (const auto& [dtype, expected] : table) {
    EXPECT_EQ(dtypeName(dtype), expected.first);
    EXPECT_EQ(elementSize(dtype), expected.second);
  }
  const OptionalDType unset;
  EXPECT_FALSE(unset.has_value());
  EXPECT_TRUE(OptionalDType(DType::kF32).has_value());
}

TEST(TensorTest, DefaultTensorIsUndefined) {
  const Tensor t;
  EXPECT_FALSE(t.defined());
  // The shape is {0} and not {}, because an empty shape means zero dimensions and therefore one
  // element, as the float64 row of the next test shows.
  EXPECT_EQ(t.mShape, std::vector<int64_t>{0});
  EXPECT_TRUE(t.mStrides.empty());
  EXPECT_EQ(t.numel(), 0);
  EXPECT_EQ(t.mElementSize, 0);
  EXPECT_EQ(t.data(), nullptr);
  // The presence bit is set even here, so has_value() cannot stand in for defined().
  EXPECT_TRUE(t.mDType.has_value());
  Tensor copy = t;
  // Starts as a defined tensor so that the assignment has to replace real state, not just leave a
  // default in place.
  Tensor assigned = floats({1}, {1.0f});
  assigned = t;
  EXPECT_FALSE(copy.defined());
  EXPECT_FALSE(assigned.defined());
}

TEST(TensorTest, DenseStridesAndElementCounts) {
  struct Case {
    std::vector<int64_t> shape;
    DType dtype;
    std::vector<int64_t> strides;
    int64_t numel;
  };
  // Strides are in bytes and grow from the last dimension: [2, 3, 4] of int16 gives 2, then 2 * 4
  // = 8, then 8 * 3 = 24. A size of 0 counts as 1 in that product, so [2, 0, 3] of float32 gives
  // 4, 12, 12 and not zeros.
  const std::vector<Case> cases = {
      {{2, 0, 3}, DType::kF32, {12, 12, 4}, 0},
      {{}, DType::kF64, {}, 1},
      {{2, 3, 4}, DType::kI16, {24, 8, 2}, 24},
  };
  LogCapture log;
  for (const auto& c : cases) {
    const Tensor t(c.shape, c.dtype);
    EXPECT_EQ(t.mStrides, c.strides);
    EXPECT_EQ(t.numel(), c.numel);
    EXPECT_TRUE(t.is_contiguous());
    EXPECT_TRUE(t.defined());
  }
  EXPECT_TRUE(log.messages().empty());  // a 0-byte block is not a failure
}

TEST(TensorTest, CallerMemoryIsViewedNotOwned) {
  std::vector<int32_t> values = {1, 2, 3, 4, 5, 6};
  const Tensor t(values.data(), {2, 3}, DType::kI32);
  // A null storage marks borrowed memory: the tensor holds no share in it, so the vector has to
  // outlive t.
  EXPECT_EQ(t.storage(), nullptr);
  EXPECT_EQ(t.data(), values.data());
  EXPECT_EQ(t.mStrides, (std::vector<int64_t>{12, 4}));
  // The transpose swaps the strides to {4, 12} over shape [3, 2], so the walk reads byte offsets
  // 0, 12, 4, 16, 8, 20.
  EXPECT_EQ(valuesOf<int32_t>(t.transpose(0, 1)), (std::vector<int32_t>{1, 4, 2, 5, 3, 6}));
}

TEST(TensorTest, CopiesShareStorage) {
  const Tensor a = floats({2}, {1.0f, 2.0f});
  Tensor b = a;
  EXPECT_EQ(a.storage(), b.storage());
  // Exactly a and b are counted, so this also requires that storage() adds no owner of its own.
  EXPECT_EQ(a.storage().use_count(), 2);
  // copy_ writes into the block b already has instead of giving b a new one, which is why a sees 7
  // and 8.
  b.copy_(floats({2}, {7.0f, 8.0f}));
  EXPECT_EQ(valuesOf<float>(a), (std::vector<float>{7.0f, 8.0f}));
  b = b;  // self-assignment keeps everything
  EXPECT_EQ(b.data(), a.data());
}

TEST(TensorTest, ContiguityAndSizes) {
  Tensor t = testing::iota({2, 3, 4});
  EXPECT_EQ(t.size(-1), 4);
  EXPECT_EQ(t.size(0), 2);
  Tensor odd = testing::iota({3, 1});
  odd.mStrides[1] = 100;  // a size-1 dimension's stride is never compared
  EXPECT_TRUE(odd.is_contiguous());
  // The transposed view has shape [3, 2] with strides {4, 12}, while a dense one would have {8,
  // 4}.
  EXPECT_FALSE(testing::iota({2, 3}).transpose(0, 1).is_contiguous());
}

TEST(TensorTest, DataIncludesOffset) {
  Tensor t = testing::iota({4});
  // The offset counts bytes, not elements: 8 bytes are two float32 values, so the first element
  // becomes 2.0.
  t.mOffset = 8;
  EXPECT_EQ(t.data(), static_cast<char*>(t.mBase) + 8);
  EXPECT_EQ(t.item<float>(), 2.0f);
}

TEST(TensorTest, ItemReadsTheFirstElement) {
  const Tensor f = floats({2}, {-2.7f, 5.0f});
  // Conversion to an integer cuts toward zero, so -2.7 gives -2 and not -3.
  EXPECT_EQ(f.item<int>(), -2);
  EXPECT_EQ(f.item<int64_t>(), -2);
  EXPECT_FLOAT_EQ(f.item<float>(), -2.7f);
  // The stored value is a float32 widened to double, which differs from the double literal -2.7.
  EXPECT_EQ(f.item<double>(), static_cast<double>(-2.7f));

  const Tensor big = makeTensor<int64_t>({}, {(int64_t{1} << 32) + 5}, DType::kI64);
  // Reading int64 as int keeps the low 32 bits: 2^32 + 5 leaves 5.
  EXPECT_EQ(big.item<int>(), 5);
  EXPECT_EQ(big.item<int64_t>(), (int64_t{1} << 32) + 5);
  EXPECT_EQ(big.item<double>(), 4294967301.0);
  // 2^53 + 1 lies halfway between two doubles, and the tie goes to the even one, 2^53.
  const Tensor odd = makeTensor<int64_t>({}, {(int64_t{1} << 53) + 1}, DType::kI64);
  EXPECT_EQ(odd.item<double>(), 9007199254740992.0);  // nearest double

  const Tensor flag = makeTensor<uint8_t>({1}, {1}, DType::kBool);
  EXPECT_EQ(flag.item<int>(), 1);
  EXPECT_EQ(flag.item<float>(), 1.0f);
  EXPECT_EQ(flag.item<double>(), 1.0);

  // Out-of-range floats take the most negative value instead of undefined behaviour.
  EXPECT_EQ(floats({}, {3e9f}).item<int>(), std::numeric_limits<int32_t>::min());
}

TEST(TensorTest, ItemOfOtherTypesIsNotImplemented) {
  LogCapture log;
  const Tensor t = makeTensor<int32_t>({1}, {7}, DType::kI32);
  EXPECT_EQ(t.item<float>(), 0.0f);
  EXPECT_EQ(t.item<double>(), 0.0);
  // One line per call, and the 7 held by the tensor never shows up as a converted value.
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"Not yet implemented.", "Not yet implemented."}));
}

TEST(TensorTest, FailedAllocationLeavesNullBase) {
  LogCapture log;
  // 2^60 one-byte elements ask for 2^60 bytes, more than an allocation can deliver.
  const Tensor t({int64_t{1} << 60}, DType::kU8);
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"Failed to allocate memory of bytesize: 1152921504606846976"});
  EXPECT_EQ(t.mBase, nullptr);
  EXPECT_EQ(t.mStrides, std::vector<int64_t>{1});
  // A tensor whose allocation failed still has its type and strides and counts as defined, so only
  // mBase tells it apart from a usable one.
  EXPECT_TRUE(t.defined());
  log.clear();
  // Nothing writes through the null block: such results are the undefined tensor.
  EXPECT_FALSE(t.to(DType::kF32).defined());
  EXPECT_FALSE(t.clone().defined());
  // Begin equals end over a null base, so a loop runs zero times although the shape names 2^60
  // elements.
  Tensor::IterImpl<const uint8_t> begin(t, true);
  EXPECT_TRUE(begin == Tensor::IterImpl<const uint8_t>(t, false));
}

TEST(TensorTest, FailedResultAllocationGivesTheUndefinedTensor) {
  uint8_t byte = 3;
  // The view claims 2^60 elements over a single byte, which works only because the result block is
  // requested before any element is read.
  const Tensor huge(&byte, {int64_t{1} << 60}, DType::kU8);  // never read: the results fail first
  LogCapture log;
  EXPECT_FALSE(huge.to(DType::kI16).defined());
  EXPECT_FALSE(huge.clone().defined());
  EXPECT_EQ(log.messages().size(), 2u);
  EXPECT_TRUE(log.contains("Failed to allocate memory of bytesize: "));
  EXPECT_EQ(byte, 3);
}

TEST(AssignValueTest, StoresByType) {
  uint64_t word = 0;
  internal::assignValue(&word, DType::kI64, -1);
  EXPECT_EQ(word, ~uint64_t{0});
  uint8_t byte = 9;
  // Integer stores keep the low bits: 300 - 256 = 44.
  internal::assignValue(&byte, DType::kU8, 300);
  EXPECT_EQ(byte, 44);
  // Bool stores test for nonzero, so -5 becomes 1 and not its low byte, 251.
  internal::assignValue(&byte, DType::kBool, -5);
  EXPECT_EQ(byte, 1);
  float f = 0;
  // 2^24 + 1 has no float32 value, and the tie rounds to the even neighbour, 16777216.
  internal::assignValue(&f, DType::kF32, 16777217);
  EXPECT_EQ(f, 16777216.0f);

  LogCapture log;
  // Reset to a value no earlier store left behind, so an untouched byte can be recognised.
  byte = 9;
  internal::assignValue(&byte, DType::kUndefined, 1);
  EXPECT_EQ(byte, 9);
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Invalid dtype"});
}

TEST(FromVectorTest, TypesAndEmptyLists) {
  const Tensor empty = from_vector({});
  EXPECT_EQ(empty.mShape, std::vector<int64_t>{0});
  EXPECT_EQ(empty.dtype(), DType::kI64);
  // 2^40 would not survive a pass through 32 bits, so it shows that the default type is int64 all
  // the way.
  EXPECT_EQ(valuesOf<int64_t>(from_vector({1, -2, int64_t{1} << 40})),
            (std::vector<int64_t>{1, -2, int64_t{1} << 40}));
  EXPECT_EQ(valuesOf<uint8_t>(from_vector({0, 5, -1}, DType::kBool)), (std::vector<uint8_t>{0, 1, 1}));
  EXPECT_EQ(valuesOf<uint8_t>(from_vector({300}, DType::kU8)), std::vector<uint8_t>{44});
  EXPECT_EQ(valuesOf<double>(from_vector({-3}, DType::kF64)), std::vector<double>{-3.0});

  LogCapture log;
  EXPECT_FALSE(from_vector({1}, DType::kUndefined).defined());
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Invalid dtype"});
}

TEST(ToVectorTest, ReadsAsDoublesInRowMajorOrder) {
  EXPECT_EQ(to_vector(from_vector({1, 2, 3})), (std::vector<double>{1.0, 2.0, 3.0}));
  // The order follows the view's indices, not memory: the block holds 0, 1, 2, 3 and the
  // transposed view reads 0, 2, 1, 3.
  EXPECT_EQ(to_vector(testing::iota({2, 2}).transpose(0, 1)), (std::vector<double>{0, 2, 1, 3}));
  EXPECT_TRUE(to_vector(Tensor()).empty());
}

TEST(ArrayViewTest, ToString) {
  EXPECT_EQ(ArrayView<int64_t>().toString(), "[]");
  EXPECT_EQ(ArrayView<int64_t>({2, 3, 4}).toString(), "[2, 3, 4]");
  const int64_t one = -7;
  EXPECT_EQ(ArrayView<int64_t>(one).toString(), "[-7]");
}

TEST(ExpandingArrayTest, TakesExactlyNValues) {
  const ExpandingArray<4, int64_t> pads({1, 2, 3, 4});
  EXPECT_EQ(pads[2], 3);
  LogCapture log;
  const ExpandingArray<2, int64_t> wrong({5, 6, 7});
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Expected 2 values, but instead got 3"});
  // A wrong count copies nothing, not even the values that would fit: slot 0 stays 0 and does not
  // become 5.
  EXPECT_EQ(wrong[0], 0);
}

}  // namespace
}  // namespace ketrovan::tavrel
