// Copying: copy_ with broadcasting and its refusals, clone, contiguous, and the
// tiled walk used for transposed sources.
#include <cstdint>
#include <string>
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

// Runs copy_, clone and contiguous and compares the resulting elements with listed values for
// small tensors and with index formulas for large ones. In the copy_ tables a LogCapture opened
// before the call tells the outcomes apart: an accepted copy leaves it empty, a refused one leaves
// exactly one message and an unchanged destination. The view, clone and contiguous tests look at
// memory instead: which block a result lives in, its strides in bytes, and which elements a write
// through a view reaches.
constexpr const char* kNotBroadcastable =
    "copy_: src tensor must be broadcastable to this tensor but it is not.";

TEST(CopyTest, BroadcastsTheSource) {
  struct Case {
    const char* name;
    std::vector<int64_t> dst;
    Tensor src;
    std::vector<float> expected;
  };
  // A [1] source fits a 0-d destination although it has one dimension more, while the [1, 1]
  // source in Refusals does not.
  const std::vector<Case> cases = {
      {"row into rows", {2, 3}, floats({3}, {1, 2, 3}), {1, 2, 3, 1, 2, 3}},
      {"column into columns", {2, 3}, floats({2, 1}, {1, 2}), {1, 1, 1, 2, 2, 2}},
      {"[1] into 0-d", {}, floats({1}, {9}), {9}},
      {"0-d into rows", {2, 2}, floats({}, {4}), {4, 4, 4, 4}},
      {"same shape", {2, 2}, floats({2, 2}, {1, 2, 3, 4}), {1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Tensor dst(c.dst, DType::kF32);
    dst.copy_(c.src);
    EXPECT_EQ(valuesOf<float>(dst), c.expected);
    EXPECT_TRUE(log.messages().empty());
  }
}

TEST(CopyTest, Refusals) {
  struct Case {
    const char* name;
    Tensor dst;
    Tensor src;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"[2] into [2, 3]", floats({2, 3}, {0, 0, 0, 0, 0, 0}), floats({2}, {1, 2}), kNotBroadcastable},
      {"[1, 1] into 0-d", floats({}, {0}), floats({1, 1}, {1}), kNotBroadcastable},
      {"other type", floats({2}, {0, 0}), makeTensor<int32_t>({2}, {1, 2}, DType::kI32),
       "copy_: Not implemented yet for the case where this tensor and src tensor have different "
       "type."},
  };
  // Taken by value because cases is const, while the Tensor& returned by copy_ must be bound and
  // compared with the address of c.dst.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    // Read before the call so that a refusal that had already written some elements would show up.
    const std::vector<float> before = valuesOf<float>(c.dst);
    Tensor& result = c.dst.copy_(c.src);
    EXPECT_EQ(&result, &c.dst);
    EXPECT_EQ(valuesOf<float>(c.dst), before);
    EXPECT_EQ(log.messages(), std::vector<std::string>{c.message});
  }
}

TEST(CopyTest, SelfAndDefaultTensorsCopyNothing) {
  LogCapture log;
  Tensor t = floats({2}, {1, 2});
  t.copy_(t);
  EXPECT_EQ(valuesOf<float>(t), (std::vector<float>{1, 2}));
  Tensor a;
  a.copy_(Tensor());
  EXPECT_TRUE(log.messages().empty());
}

TEST(CopyTest, WritesThroughViewsAndIntoSharedBlocks) {
  Tensor t = iota({3, 3});
  // Strides count bytes: 12 is one row of three 4-byte floats, so the view holds elements 0, 3 and
  // 6, the first column of t.
  Tensor column = as_strided(t, {3}, {12});
  column.copy_(floats({1}, {-1}));
  EXPECT_EQ(valuesOf<float>(t), (std::vector<float>{-1, 1, 2, -1, 4, 5, -1, 7, 8}));
  // Into an expanded view every write lands on the same element; the last row wins.
  Tensor cell = floats({1, 1}, {0});
  Tensor repeated = cell.expand({2, 1});
  repeated.copy_(floats({2, 1}, {5, 6}));
  EXPECT_EQ(valuesOf<float>(cell), std::vector<float>{6});
}

// Empty tensors whose other sizes multiply past 64 bits go through every
// element-wise path without overflowing arithmetic.
TEST(CopyTest, EmptyTensorsWithHugeSizes) {
  // Sizes {2^40, 2^40, 0} multiplied from the left pass 2^80 before they reach the 0, so a plain
  // running product would overflow although the count is 0.
  const int64_t big = int64_t{1} << 40;
  const Tensor empty = Tensor(std::vector<int64_t>{0}, DType::kF32).view({big, big, 0});
  ASSERT_EQ(empty.numel(), 0);
  EXPECT_EQ(empty.clone().numel(), 0);
  EXPECT_EQ(empty.contiguous().numel(), 0);
  EXPECT_EQ(empty.to(DType::kI32).numel(), 0);
  EXPECT_EQ((empty + empty).numel(), 0);
  EXPECT_EQ(empty.abs().numel(), 0);
  EXPECT_EQ(empty.transpose(0, 2).clone().numel(), 0);
  EXPECT_EQ((empty + floats({1, 1, 1}, {1})).numel(), 0);
  EXPECT_EQ((floats({1}, {1}) < empty).numel(), 0);
  EXPECT_EQ((empty * 2.0).numel(), 0);
  EXPECT_EQ(empty.flip({0, 1}).contiguous().numel(), 0);
  EXPECT_EQ(empty.permute({2, 0, 1}).abs().numel(), 0);
  EXPECT_EQ(Tensor(std::vector<int64_t>{big, big, 0}, DType::kI8).to(DType::kF32).numel(), 0);
  // The second copy broadcasts a one-element source over a destination without elements, so
  // nothing may be written.
  Tensor target = empty.clone();
  target.copy_(empty);
  target.copy_(floats({1}, {1}));
  EXPECT_TRUE(to_vector(empty).empty());
}

TEST(CloneTest, DenseCopiesOfAnyLayout) {
  const Tensor expanded = floats({3, 1}, {1, 2, 3}).expand({3, 2});
  const Tensor cloned = expanded.clone();
  // The dense layout replaces that of the expanded view: a row of two 4-byte floats spans 8 bytes,
  // and neighbours lie 4 apart.
  EXPECT_EQ(cloned.mStrides, (std::vector<int64_t>{8, 4}));
  EXPECT_EQ(valuesOf<float>(cloned), (std::vector<float>{1, 1, 2, 2, 3, 3}));
  EXPECT_NE(cloned.storage(), expanded.storage());

  const Tensor flags = makeTensor<uint8_t>({2}, {1, 0}, DType::kBool).clone();
  EXPECT_EQ(flags.dtype(), DType::kBool);
  EXPECT_EQ(valuesOf<uint8_t>(flags), (std::vector<uint8_t>{1, 0}));

  const Tensor undefined = Tensor().clone();
  EXPECT_FALSE(undefined.defined());
}

TEST(ContiguousTest, SharesDenseTensorsCopiesOthers) {
  const Tensor dense = iota({2, 3});
  // An equal data pointer shows that no copy was made, so writes to either tensor would reach the
  // other.
  EXPECT_EQ(dense.contiguous().data(), dense.data());
  const Tensor transposed = dense.transpose(0, 1);
  const Tensor copy = transposed.contiguous();
  EXPECT_NE(copy.data(), dense.data());
  EXPECT_TRUE(copy.is_contiguous());
  EXPECT_EQ(valuesOf<float>(copy), (std::vector<float>{0, 3, 1, 4, 2, 5}));
}

TEST(ContiguousTest, LargeTransposesAndPermutes) {
  // Sizes that are not multiples of the tile, for every element width.
  for (DType dtype : {DType::kU8, DType::kI16, DType::kF32, DType::kF64}) {
    SCOPED_TRACE(std::string(dtypeName(dtype)));
    // The values run up to 3014, past the range of uint8. Because original is read from source
    // after the conversion, the check does not depend on how such values convert.
    const Tensor source = iota({67, 45}).to(dtype);
    const Tensor copy = source.transpose(0, 1).contiguous();
    const std::vector<double> values = to_vector(copy);
    const std::vector<double> original = to_vector(source);
    // Stops the test on a wrong count, before the loops index past the end of the shorter vector.
    ASSERT_EQ(values.size(), original.size());
    for (int r = 0; r < 45; ++r) {
      // The copy has 45 rows of 67, the source 67 rows of 45. For r = 1, c = 2 the copy's element
      // 69 must equal the source's element 91.
      for (int c = 0; c < 67; ++c) ASSERT_EQ(values[r * 67 + c], original[c * 45 + r]);
    }
  }
  // NCHW to NHWC with a leading batch dimension.
  const Tensor nchw = iota({2, 5, 7, 9});
  const std::vector<float> nhwc = valuesOf<float>(nchw.permute({0, 2, 3, 1}).contiguous());
  const std::vector<float> source = valuesOf<float>(nchw);
  for (int n = 0; n < 2; ++n) {
    for (int h = 0; h < 7; ++h) {
      for (int w = 0; w < 9; ++w) {
        for (int c = 0; c < 5; ++c) {
          // Both sides name the same element in their own order. For w = 1, c = 2 and n = h = 0
          // that is position 7 in NHWC and 127 in NCHW.
          ASSERT_EQ(nhwc[((n * 7 + h) * 9 + w) * 5 + c], source[((n * 5 + c) * 7 + h) * 9 + w]);
        }
      }
    }
  }
}

}  // namespace
}  // namespace ketrovan::tavrel
