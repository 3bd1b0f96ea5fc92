// Strided iteration: run detection, walk order, broadcast ratios, empty walks.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "tavrel/free_functions.h"
#include "tavrel/tensor.h"
#include "tensor_test_util.h"

namespace ketrovan::tavrel {
namespace {

using ketrovan::testing::LogCapture;
using testing::iota;
using testing::valuesOf;

// Byte offsets, from the first element, of every element the walk visits.
std::vector<int64_t> walkOffsets(const Tensor& t, const std::vector<int64_t>* ratios = nullptr) {
  std::vector<int64_t> offsets;
  // Offsets are measured from data(), not from the start of the allocation, so a view with a
  // nonzero mOffset still reports 0 first and negative strides give negative offsets.
  const auto* first = static_cast<const uint8_t*>(t.data());
  Tensor::IterImpl<const uint8_t> it(t, true, ratios);
  // The end iterator gets the same ratios as the begin one, because the two must describe the same
  // walk for the comparison to stop it.
  const Tensor::IterImpl<const uint8_t> end(t, false, ratios);
  // The guard ends a walk that never meets its end after 1000 steps, so such an error shows as a
  // wrong offset list and not as a hang.
  for (int guard = 0; it != end && guard < 1000; ++it, ++guard) offsets.push_back(it.get() - first);
  return offsets;
}

// The offset is in bytes. Strides that run backwards need it: they must start at the last element,
// which for six floats is byte 20.
Tensor withOffset(Tensor t, int64_t offset) {
  t.mOffset = offset;
  return t;
}

TEST(FindContiguousRunTest, DenseAndTransposed) {
  const ContiguousRun dense = iota({2, 3}).findContiguousRun(nullptr);
  EXPECT_EQ(dense.unit, 4);
  EXPECT_EQ(dense.first, 0);
  EXPECT_EQ(dense.bytes, 24);

  // Transposing [3, 2] gives shape [2, 3] with strides {4, 8}. Only the inner dimension forms a
  // run: three steps of 8 bytes are 24, and the run starts at dimension 1.
  const ContiguousRun transposed = iota({3, 2}).transpose(0, 1).findContiguousRun(nullptr);
  EXPECT_EQ(transposed.unit, 8);
  EXPECT_EQ(transposed.first, 1);
  EXPECT_EQ(transposed.bytes, 24);

  // A ratio of 3 repeats the inner dimension, so no dimension can join the run and first equals
  // the rank, 2.
  const std::vector<int64_t> ratios = {1, 3};
  EXPECT_EQ(iota({2, 1}).findContiguousRun(&ratios).first, 2);
}

// Tensors the iterator never asks about, asked directly: no missing stride is
// read and no size product overflows.
TEST(FindContiguousRunTest, UndefinedAndEmptyTensors) {
  struct Case {
    const char* name;
    Tensor tensor;
    int64_t unit, bytes;
    int32_t first;
  };
  // Two such sizes multiply to 2^80, which int64_t cannot hold, so the run has to stop at the last
  // dimension with 4 * 2^40 bytes.
  const int64_t big = int64_t{1} << 40;
  const std::vector<Case> cases = {
      {"undefined", Tensor(), 0, 0, 0},
      {"0-d", iota({}), 4, 4, 0},
      {"[0]", iota({0}), 4, 0, 0},
      {"[0, 2^40, 2^40]", iota({0}).view({0, big, big}), 4, 4 * big, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ContiguousRun run = c.tensor.findContiguousRun(nullptr);
    EXPECT_EQ(run.unit, c.unit);
    EXPECT_EQ(run.first, c.first);
    EXPECT_EQ(run.bytes, c.bytes);
  }
}

TEST(IterImplTest, WalkOrders) {
  struct Case {
    const char* name;
    Tensor tensor;
    std::vector<int64_t> ratios;
    std::vector<int64_t> offsets;
  };
  // Empty ratios stand for passing none at all. In "sliced rows" the outer stride of 24 bytes is
  // two rows of 12, so rows 0 and 2 are visited.
  const std::vector<Case> cases = {
      {"dense", iota({2, 3}), {}, {0, 4, 8, 12, 16, 20}},
      {"transposed", iota({3, 2}).transpose(0, 1), {}, {0, 8, 16, 4, 12, 20}},
      {"0-d", iota({}), {}, {0}},
      {"ratio on the inner dim", iota({2, 1}), {1, 3}, {0, 0, 0, 4, 4, 4}},
      {"ratio on the outer dim", iota({1, 2}), {2, 1}, {0, 4, 0, 4}},
      {"zero outer stride", iota({3}).unsqueeze(0).expand({4, 3}), {},
       {0, 4, 8, 0, 4, 8, 0, 4, 8, 0, 4, 8}},
      {"zero inner stride", iota({3, 1}).expand({3, 4}), {}, {0, 0, 0, 0, 4, 4, 4, 4, 8, 8, 8, 8}},
      {"sliced rows", as_strided(iota({4, 3}), {2, 2}, {24, 4}), {}, {0, 4, 24, 28}},
      {"negative strides", withOffset(as_strided(iota({2, 3}), {2, 3}, {-12, -4}), 20), {},
       {0, -4, -8, -12, -16, -20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(walkOffsets(c.tensor, c.ratios.empty() ? nullptr : &c.ratios), c.offsets);
  }
}

TEST(IterImplTest, NegativeStridesVisitReversedValues) {
  const Tensor reversed = withOffset(as_strided(iota({2, 3}), {2, 3}, {-12, -4}), 20);
  EXPECT_EQ(valuesOf<float>(reversed), (std::vector<float>{5, 4, 3, 2, 1, 0}));
}

TEST(IterImplTest, EmptyWalks) {
  // A ratio of 0 repeats the unit dimension zero times, which empties the walk although the tensor
  // has three elements.
  const std::vector<int64_t> zeroRatio = {0, 1};
  EXPECT_TRUE(walkOffsets(iota({2, 0, 3})).empty());
  EXPECT_TRUE(walkOffsets(iota({1, 3}), &zeroRatio).empty());
  EXPECT_TRUE(walkOffsets(Tensor()).empty());
  Tensor noMemory = iota({2, 3});
  noMemory.mBase = nullptr;
  // With a null base the offset must not be added: begin has to equal end and get() has to stay
  // null, not become address 8.
  noMemory.mOffset = 8;
  Tensor::IterImpl<float> begin(noMemory, true);
  EXPECT_TRUE(begin == Tensor::IterImpl<float>(noMemory, false));
  EXPECT_EQ(begin.get(), nullptr);
}

TEST(IterImplTest, RatioOnNonUnitDimensionIsLoggedAndIgnored) {
  LogCapture log;
  // A ratio can only widen a dimension of size 1. Here it meets size 3, and the walk yields the
  // six plain offsets.
  const std::vector<int64_t> ratios = {2, 1};
  EXPECT_EQ(walkOffsets(iota({3, 2}), &ratios), (std::vector<int64_t>{0, 4, 8, 12, 16, 20}));
  // Once per iterator: the begin and the end iterator each check the ratios.
  EXPECT_EQ(log.messages(), std::vector<std::string>(2, "Both ratio (2) and shape(3) are not 1."));
}

TEST(IterImplTest, LockstepIteratorsVisitCorrespondingElements) {
  // The pattern element-wise code follows: drive by one iterator, advance the others.
  const Tensor a = iota({2, 3});
  const Tensor b = iota({1, 3});
  const std::vector<int64_t> ratios = {2, 1};
  Tensor out({2, 3}, DType::kF32);
  Tensor::IterImpl<const float> ia(a, true);
  const Tensor::IterImpl<const float> ea(a, false);
  Tensor::IterImpl<const float> ib(b, true, &ratios);
  Tensor::IterImpl<float> io(out, true);
  // Only ia is tested against an end, so the other two must yield as many elements. The ratio of 2
  // replays b's row {0, 1, 2}, and the second output row is 3+0, 4+1, 5+2.
  for (; ia != ea; ++ia, ++ib, ++io) *io = *ia + *ib;
  EXPECT_EQ(valuesOf<float>(out), (std::vector<float>{0, 2, 4, 3, 5, 7}));
}

}  // namespace
}  // namespace ketrovan::tavrel
