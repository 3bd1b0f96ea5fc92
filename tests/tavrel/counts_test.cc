// Broadcast views whose element count does not fit in int64: every kernel
// that merges or multiplies their sizes refuses them, with a line and a
// counted failure, before any loop; products of the same views that do fit
// (views, positions, strides of inserted dimensions) still give their results.
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "tavrel/failures.h"
#include "tavrel/free_functions.h"
#include "tavrel/indexing.h"
#include "tensor_test_util.h"

namespace ketrovan::tavrel {
namespace {

using indexing::TensorIndex;
using indexing::TensorIndexType;
using ketrovan::testing::LogCapture;
using Shape = std::vector<int64_t>;
using testing::floats;
using testing::valuesOf;

constexpr int64_t k31 = int64_t{1} << 31;
constexpr int64_t k32 = int64_t{1} << 32;
constexpr int64_t k40 = int64_t{1} << 40;
constexpr int64_t k62 = int64_t{1} << 62;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// One value everywhere in shape, in the memory of a single float32.
Tensor filledView(const Shape& shape, float value) {
  return floats(Shape(shape.size(), 1), {value}).expand(shape);
}

// 2^64 elements both ways: 2^62 x 4, and (2^32 + 512) x (2^32 - 512) = 2^64 - 2^18.
Tensor twos() { return filledView({k62, 4}, 2.0f); }
Tensor ones() { return filledView({k32 + 512, k32 - 512}, 1.0f); }

const std::string kTwosText = "[4611686018427387904, 4]";
const std::string kOnesText = "[4294967808, 4294966784]";
const std::string kSquareText = "[1099511627776, 1099511627776]";

// True everywhere in shape, in the memory of a single bool.
Tensor trueMask(const Shape& shape) {
  return testing::typed(Shape(shape.size(), 1), {1}, DType::kBool).expand(shape);
}

struct Refused {
  std::string what;
  std::function<Tensor()> op;
  std::string line;  // the one error line
};

TEST(CountsTest, ViewsOfMoreElementsThanInt64AreRefused) {
  const Tensor square = filledView({k40, k40}, 1.0f);
  const std::vector<Refused> cases = {
      // Reductions merged the sizes into a wrapped count and gave 0.
      {"sum of 2^62 x 4", [] { return twos().sum(); }, "sum: a tensor of shape " + kTwosText + " holds too many elements."},
      {"sum of (2^32 + 512) x (2^32 - 512)", [] { return ones().sum(); },
       "sum: a tensor of shape " + kOnesText + " holds too many elements."},
      {"sum along a dimension", [] { return twos().sum(0, false); },
       "sum: a tensor of shape " + kTwosText + " holds too many elements."},
      {"sum along both dimensions", [] { return ones().sum(Shape{0, 1}, false); },
       "sum: a tensor of shape " + kOnesText + " holds too many elements."},
      {"mean", [] { return twos().mean(); }, "mean: a tensor of shape " + kTwosText + " holds too many elements."},
      {"prod", [] { return ones().prod(); }, "prod: a tensor of shape " + kOnesText + " holds too many elements."},
      {"max", [] { return twos().max(); }, "max: a tensor of shape " + kTwosText + " holds too many elements."},
      {"min along a dimension", [] { return ones().min(1, true).second; },
       "min: a tensor of shape " + kOnesText + " holds too many elements."},
      {"argmax", [] { return twos().argmax(0, false); },
       "argmax: a tensor of shape " + kTwosText + " holds too many elements."},
      {"cumsum", [] { return twos().cumsum(1); }, "cumsum: a tensor of shape " + kTwosText + " holds too many elements."},
      // The element count saturated on both sides of the count check, and the
      // strides were products past int64.
      {"reshape of 2^40 x 2^40 to [-1]", [&] { return square.reshape(Shape{-1}); },
       "reshape: a tensor of shape " + kSquareText + " holds too many elements."},
      {"view of 2^40 x 2^40 as [-1]", [&] { return square.view(Shape{-1}); },
       "view: a tensor of shape " + kSquareText + " holds too many elements."},
      {"flatten", [&] { return square.flatten(); },
       "reshape: a tensor of shape " + kSquareText + " holds too many elements."},
      // An index tensor (as ScatterND picks its updates) gives the leading
      // dimension the selected part's element count as its stride.
      {"index tensor over [1, 2^40, 2^40]",
       [] { return filledView({1, k40, k40}, 1.0f).index({TensorIndex(from_vector({0}))}); },
       "index: a tensor of shape " + kSquareText + " holds too many elements."},
      {"None over 2^40 x 2^40", [&] { return square.index({TensorIndex(TensorIndexType::None)}); },
       "index: a tensor of shape " + kSquareText + " holds too many elements."},
      // The walks of the loop engine count nothing themselves: each operation
      // refuses the shape it would walk.
      {"masked_select", [] { return twos().masked_select(trueMask({4})); },
       "masked_select: a tensor of shape " + kTwosText + " holds too many elements."},
      {"index by a bool mask", [] { return twos().index({TensorIndex(trueMask({k62}))}); },
       "index: a tensor of shape " + kTwosText + " holds too many elements."},
      {"gather by an index of 2^64 positions",
       [] { return twos().gather(1, from_vector({0}).reshape(Shape{1, 1}).expand({k62, 4})); },
       "Failed to allocate memory of bytesize: -1"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    const uint64_t before = failureCount();
    EXPECT_FALSE(c.op().defined());
    EXPECT_GE(failureCount() - before, 1u);
    ketrovan::testing::expectErrors(log, {c.line});
  }
}

// Walks the loop engine and the element iterator took over such a view: they
// wrapped their count or ran for 2^64 elements.
TEST(CountsTest, WalksOverSuchViewsAreRefused) {
  LogCapture log;
  uint64_t before = failureCount();
  Tensor target = filledView({k62, 4}, 0.0f);
  target.copy_(floats({4}, {1, 2, 3, 4}));
  EXPECT_EQ(failureCount() - before, 1u);
  EXPECT_EQ(valuesOf<float>(target.select(0, 0)), (std::vector<float>{0, 0, 0, 0}));
  ketrovan::testing::expectErrors(log, {"loop: a tensor of shape " + kTwosText + " holds too many elements."});

  // The in-place walks of a mask refuse the view before they write.
  const std::vector<std::pair<std::string, std::function<void(Tensor&)>>> masked = {
      {"masked_scatter_", [](Tensor& t) { t.masked_scatter_(trueMask({4}), floats({4}, {1, 2, 3, 4})); }},
      {"index_put_", [](Tensor& t) { t.index_put_({TensorIndex(trueMask({k62}))}, floats({4}, {1, 2, 3, 4})); }},
  };
  for (const auto& [op, write] : masked) {
    SCOPED_TRACE(op);
    log.clear();
    before = failureCount();
    Tensor view = filledView({k62, 4}, 0.0f);
    write(view);
    EXPECT_EQ(failureCount() - before, 1u);
    EXPECT_EQ(valuesOf<float>(view.select(0, 0)), (std::vector<float>{0, 0, 0, 0}));
    ketrovan::testing::expectErrors(log, {op + ": a tensor of shape " + kTwosText + " holds too many elements."});
  }

  log.clear();
  before = failureCount();
  EXPECT_FALSE(ones().nonzero().defined());
  EXPECT_EQ(failureCount() - before, 1u);
  ketrovan::testing::expectErrors(log, {"nonzero: a tensor of shape " + kOnesText + " holds too many elements."});

  log.clear();
  before = failureCount();
  EXPECT_TRUE(valuesOf<float>(twos()).empty());
  EXPECT_EQ(failureCount() - before, 1u);
}

// The same views where every count and product fits: no failure, and the
// results their sizes give.
TEST(CountsTest, ProductsAtTheEdgeThatFitStillWork) {
  LogCapture log;
  const uint64_t before = failureCount();
  // The largest count there is, split by one of its factors.
  const Tensor widest = filledView({kMax}, 3.0f).reshape(Shape{7, -1});
  EXPECT_EQ(widest.mShape, (Shape{7, kMax / 7}));
  EXPECT_EQ(widest.mStrides, (Shape{0, 0}));
  // 2^62 elements seen in another shape and back.
  const Tensor quarter = filledView({k31, k31}, 1.0f).reshape(Shape{-1});
  EXPECT_EQ(quarter.mShape, (Shape{k62}));
  EXPECT_EQ(quarter.view(Shape{k31, -1}).mShape, (Shape{k31, k31}));
  EXPECT_EQ(filledView({k31, k31}, 1.0f).flatten().mShape, (Shape{k62}));
  // An index tensor over 2^62 elements: the leading stride is their count.
  const Tensor picked = filledView({1, k31, k31}, 1.0f).index({TensorIndex(from_vector({0}))});
  EXPECT_EQ(picked.mShape, (Shape{1, k31, k31}));
  EXPECT_EQ(picked.mStrides, (Shape{k62, 0, 0}));
  EXPECT_EQ(filledView({k31, k31}, 1.0f).index({TensorIndex(TensorIndexType::None)}).mShape, (Shape{1, k31, k31}));
  // Positions in views of 2^64 elements need no count of them.
  EXPECT_EQ(valuesOf<float>(twos().select(0, k62 - 1).sum()), std::vector<float>{8});
  EXPECT_EQ(valuesOf<float>(filledView({k32 + 512, 3}, 2.0f).slice(0, k32 + 508).sum()), std::vector<float>{24});
  EXPECT_EQ(valuesOf<float>(twos().gather(1, from_vector({3, 0}).reshape(Shape{1, 2}))),
            (std::vector<float>{2, 2}));
  // No element, though the sizes around the sorted dimension multiply to 2^80.
  const Tensor empty = Tensor(Shape{0}, DType::kF32).view(Shape{k40, 0, k40});
  EXPECT_EQ(empty.sort(1, false).second.mShape, (Shape{k40, 0, k40}));
  EXPECT_EQ(failureCount(), before);
  EXPECT_TRUE(log.messages().empty());
}

}  // namespace
}  // namespace ketrovan::tavrel
