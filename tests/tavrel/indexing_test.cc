// Indexing: the views of integer, slice, None, Ellipsis and one-element tensor
// indices (shape, strides, offset, values), slices that run past their
// dimension, refusals of positions outside it, index_put_, and the gathering
// copies index_select and gather checked against element-by-element
// references on dense, transposed and expanded sources.
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "tavrel/free_functions.h"
#include "tavrel/indexing.h"
#include "tavrel/tensor.h"
#include "tensor_test_util.h"

namespace ketrovan::tavrel {
namespace {

using indexing::Slice;
using indexing::TensorIndex;
using indexing::TensorIndexType;
using ketrovan::testing::LogCapture;
using testing::expectTensor;
using testing::iota;
using testing::makeTensor;
using testing::typed;

// As an index entry it adds a dimension of size 1 and uses up none of the tensor's own, so
// {Slice{0, kEnd}, kNone} turns [2, 3, 4] into [2, 1, 3, 4].
const TensorIndex kNone(TensorIndexType::None);
// Serves the trace labels of the randomized tests, so a failure names the source's shape and not
// just the line that failed.
std::string shapeText(const Tensor& t) { return ArrayView<int64_t>(t.mShape).toString(); }
// Stands for however many whole dimensions the other entries leave over: {kEllipsis, 0} on a [2,
// 3, 4] tensor keeps the first two and takes position 0 of the last.
const TensorIndex kEllipsis(TensorIndexType::Ellipsis);
// As a slice stop it lies past any real dimension and is cut back to the size, so Slice{0, kEnd}
// covers the whole dimension.
constexpr int64_t kEnd = std::numeric_limits<int64_t>::max();

// Values 0..n-1 of a dense [2, 3, 4] float32 tensor at the listed positions.
std::vector<double> positions(std::initializer_list<int> list) {
  // An iota tensor holds at each row-major position the number of that position, so a list of
  // positions doubles as the list of expected values. The ints are widened to the double that the
  // expectations use.
  return std::vector<double>(list.begin(), list.end());
}

// Half-open like a slice, with to left out: range(0, 24, 4) gives 0, 4, ..., 20, the first element
// of each row of four. The step must be positive, or the loop would not move towards its end.
std::vector<double> range(int from, int to, int step = 1) {
  std::vector<double> values;
  for (int v = from; v < to; v += step) values.push_back(v);
  return values;
}

TEST(IndexingTest, ViewsOfIndexLists) {
  const Tensor x = iota({2, 3, 4});
  struct Case {
    const char* name;
    std::vector<TensorIndex> indices;
    std::vector<int64_t> shape;
    // Strides are in bytes: a dense float32 [2, 3, 4] has 48, 16, 4. An added dimension gets the
    // size times stride of the one behind it, so a leading None has 2 * 48 = 96 and one between
    // sizes 2 and 3 has 3 * 16 = 48; at the very end it gets the element size, 4.
    std::vector<int64_t> strides;  // empty: not checked
    std::vector<double> values;
  };
  // An integer removes its dimension while a slice of length one keeps it. For {Slice{0, 1}, -1},
  // the -1 becomes 2 in the dimension of size 3, the view starts at element 2 * 4 = 8, and the
  // shape is [1, 4] with values 8 to 11.
  const std::vector<Case> cases = {
      {"integer", {1}, {3, 4}, {16, 4}, range(12, 24)},
      {"slice then negative integer", {Slice{0, 1}, -1}, {1, 4}, {48, 4}, range(8, 12)},
      {"ellipsis then integer", {kEllipsis, 0}, {2, 3}, {48, 16}, range(0, 24, 4)},
      {"leading none", {kNone}, {1, 2, 3, 4}, {96, 48, 16, 4}, range(0, 24)},
      {"none after a slice", {Slice{0, kEnd}, kNone}, {2, 1, 3, 4}, {48, 48, 16, 4}, range(0, 24)},
      {"none after an ellipsis lands behind its dimensions", {kEllipsis, kNone}, {2, 3, 4, 1},
       {48, 16, 4, 4}, range(0, 24)},
      {"none after an integer", {1, kNone}, {1, 3, 4}, {}, range(12, 24)},
      {"stop -1 keeps all but the last", {kEllipsis, Slice{0, -1}}, {2, 3, 3}, {48, 16, 4},
       positions({0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 16, 17, 18, 20, 21, 22})},
      {"start -2 keeps the last two", {kEllipsis, Slice{-2}}, {2, 3, 2}, {},
       positions({2, 3, 6, 7, 10, 11, 14, 15, 18, 19, 22, 23})},
      {"0-d int64 tensor acts as an integer", {Slice{}, typed({}, {2}, DType::kI64)}, {2, 4}, {},
       positions({8, 9, 10, 11, 20, 21, 22, 23})},
      {"1-d int64 tensor also adds a leading dimension", {Slice{}, typed({1}, {2}, DType::kI64)},
       {1, 2, 4}, {}, positions({8, 9, 10, 11, 20, 21, 22, 23})},
      {"negative tensor position", {typed({}, {-1}, DType::kI64)}, {3, 4}, {}, range(12, 24)},
      {"stop past the end", {Slice{1, 100}}, {1, 3, 4}, {}, range(12, 24)},
      {"start past the end", {Slice{5, 10}}, {0, 3, 4}, {}, {}},
      {"start after stop", {Slice{2, 1}}, {0, 3, 4}, {}, {}},
      {"start before the beginning", {Slice{-10, 1}}, {1, 3, 4}, {}, range(0, 12)},
      {"stop before the beginning", {Slice{0, -10}}, {0, 3, 4}, {}, {}},
      {"every dimension", {1, 2, 3}, {}, {}, {23}},
      {"empty list", {}, {2, 3, 4}, {48, 16, 4}, range(0, 24)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The index tensors in the table were built before this capture starts, so the check for
    // silence below concerns the call to index alone.
    LogCapture log;
    const Tensor view = x.index(c.indices);
    EXPECT_TRUE(log.messages().empty());
    // Shared storage proves that the result is a view. A copy with the right values would pass the
    // value check but break writes through the view.
    EXPECT_EQ(view.storage(), x.storage());
    // A 0-d result also has an empty stride list, so the case that indexes every dimension skips
    // this check too.
    if (!c.strides.empty()) {
      EXPECT_EQ(view.mStrides, c.strides);
    }
    expectTensor(view, DType::kF32, c.shape, c.values);
  }
}

// The sources here are not laid out in row-major order, so an offset computed from the shape
// instead of the strides would pick wrong elements.
TEST(IndexingTest, ViewsOfStridedTensors) {
  // A transposed [4, 3] view of a dense [3, 4] block, and a row expanded to [3, 4].
  const Tensor transposed = iota({3, 4}).transpose(0, 1);
  // Element (i, j) of the transposed view is 4 * j + i. The -1 means j = 2 and the slice gives i =
  // 1 and 2, hence 9 and 10.
  expectTensor(transposed.index({Slice{1, 3}, -1}), DType::kF32, {2}, {9, 10});
  expectTensor(transposed.select(1, 0), DType::kF32, {4}, {0, 1, 2, 3});
  const Tensor expanded = iota({1, 4}).expand({3, 4});
  // Each expanded row reads 0, 1, 2, 3. Rows 1 and 2 are kept with columns 2 and 3, so the same
  // pair appears twice.
  expectTensor(expanded.index({Slice{1}, Slice{2}}), DType::kF32, {2, 2}, {2, 3, 2, 3});
  // None on an empty result still gives one stride per dimension.
  const Tensor empty = iota({2, 3}).index({Slice{3}, kNone});
  // The start 3 is cut back to the size 2, which leaves no rows. With no elements to compare, only
  // the shape and the number of strides can be checked.
  EXPECT_EQ(empty.mShape, (std::vector<int64_t>{0, 1, 3}));
  EXPECT_EQ(empty.mStrides.size(), 3U);
}

TEST(IndexingTest, SelectAndSlice) {
  const Tensor x = iota({2, 3});
  // select drops the dimension it picks from, giving [3], whereas the one-row slice at the end of
  // this test keeps it, giving [1, 3]. Both count negative dimensions and positions from the end.
  expectTensor(x.select(0, -1), DType::kF32, {3}, {3, 4, 5});
  expectTensor(x.select(-1, 1), DType::kF32, {2}, {1, 4});
  expectTensor(x.slice(1, 1), DType::kF32, {2, 2}, {1, 2, 4, 5});
  // An absent start means 0 and the stop -1 becomes 3 - 1 = 2, so columns 0 and 1 remain in each
  // row.
  expectTensor(x.slice(-1, std::nullopt, -1), DType::kF32, {2, 2}, {0, 1, 3, 4});
  expectTensor(x.slice(0, 1, 10), DType::kF32, {1, 3}, {3, 4, 5});
}

TEST(IndexingTest, RefusalsLogAndGiveTheUndefinedTensor) {
  const Tensor x = iota({2, 3, 4});
  struct Case {
    const char* name;
    // The call is deferred so that building the index also happens while the log is captured. The
    // index tensor without elements needs this: its first message comes from making the
    // TensorIndex and its second from index.
    std::function<Tensor()> op;
    std::vector<std::string> messages;
  };
  // Messages quote the position as the caller gave it, -4 and not -4 + 3 = -1. The ellipsis does
  // not count as an index, so five entries around one are reported as four.
  const std::vector<Case> cases = {
      {"integer past the end", [&] { return x.index({2}); },
       {"index: Index 2 is out of range for dimension 0 with size 2."}},
      {"negative integer before the beginning", [&] { return x.index({Slice{}, -4}); },
       {"index: Index -4 is out of range for dimension 1 with size 3."}},
      {"tensor position past the end", [&] { return x.index({kEllipsis, typed({}, {4}, DType::kI64)}); },
       {"index: Index 4 is out of range for dimension 2 with size 4."}},
      {"index tensor without elements", [&] { return x.index({Tensor(std::vector<int64_t>{0}, DType::kI64)}); },
       {"Slicing with a tensor, which has other than 1 element, is only supported for bool tensor.",
        "index: An index tensor of shape [0] holds no position."}},
      {"too many indices", [&] { return x.index({0, 0, 0, 0}); },
       {"index: Too many indices (4) for a tensor of 3 dimensions."}},
      {"too many indices around an ellipsis", [&] { return x.index({0, kEllipsis, 0, 0, 0}); },
       {"index: Too many indices (4) for a tensor of 3 dimensions."}},
      {"integer into a dimension of size 0", [&] { return iota({0, 2}).index({0}); },
       {"index: Index 0 is out of range for dimension 0 with size 0."}},
      {"bool mask of the wrong size", [&] { return x.index({typed({3}, {1, 0, 1}, DType::kBool)}); },
       {"index: bool tensor shape [3] does not match this tensor shape [2, 3, 4] at dimension 0."}},
      {"select dim", [&] { return x.select(3, 0); }, {"select: dim (3) is out of range (ndim: 3)"}},
      {"select position", [&] { return x.select(1, 3); },
       {"index: Index 3 is out of range for dimension 1 with size 3."}},
      {"select of a 0-d tensor", [] { return typed({}, {1}, DType::kF32).select(0, 0); },
       {"select: dim (0) is out of range (ndim: 0)"}},
      {"slice dim", [&] { return x.slice(-4, 0, 1); }, {"slice: dim (-4) is out of range (ndim: 3)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    // The operation has to run before the messages are read. Refusal is signalled by an undefined
    // tensor plus the log, so both are checked.
    EXPECT_FALSE(c.op().defined());
    EXPECT_EQ(log.messages(), c.messages);
    // messages() holds the bare text, while lines() keeps the prefix in front of it, whose first
    // letter marks the severity.
    for (const std::string& line : log.lines()) EXPECT_EQ(line.front(), 'E');
  }
}

TEST(IndexingTest, TensorIndexMessages) {
  struct Case {
    const char* name;
    // The operations return nothing because just the logged text matters here; results are
    // discarded inside the lambdas.
    std::function<void()> op;
    std::string message;
  };
  // The mask case in the table captures this tensor by reference, so it must outlive the loop that
  // runs the cases.
  const Tensor mask = typed({2}, {1, 0}, DType::kBool);
  const std::vector<Case> cases = {
      {"several int64 elements", [] { TensorIndex(typed({2}, {1, 2}, DType::kI64)); },
       "Slicing with a tensor, which has other than 1 element, is only supported for bool "
       "tensor."},
      {"asSlice of None", [] { (void)kNone.asSlice(); },
       "TensorIndex::asSlice() must not be called when TensorIndexType == None; this type does "
       "not represent a valid slice."},
      {"asSlice of Ellipsis", [] { (void)kEllipsis.asSlice(); },
       "TensorIndex::asSlice() must not be called when TensorIndexType == Ellipsis; this type "
       "does not represent a valid slice."},
      {"asSlice of a mask", [&] { (void)TensorIndex(mask).asSlice(); },
       "TensorIndex::asSlice() must not be called when TensorIndexType == Tensor and the tensor "
       "is of type bool; this type does not represent a valid slice."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    c.op();
    EXPECT_EQ(log.messages(), std::vector<std::string>{c.message});
  }
  // A mask after the first index stands at position 0, after its message, and
  // adds its dimensions in front.
  LogCapture log;
  // The slice keeps both rows of [[0, 1, 2], [3, 4, 5]], and the mask, read as position 0 of the
  // columns, leaves 0 and 3. Its one dimension then goes in front, turning [2] into [1, 2].
  const Tensor view = iota({2, 3}).index({Slice{}, mask});
  EXPECT_EQ(log.messages().size(), 1U);
  expectTensor(view, DType::kF32, {1, 2}, {0, 3});
}

TEST(IndexingTest, IndexPutWritesThroughTheView) {
  Tensor x = iota({2, 3});
  // Copying a Tensor shares its storage. Checking this second handle shows that index_put_ writes
  // into the existing elements and does not give x new storage.
  const Tensor shared = x;
  x.index_put_({Slice{}, 1}, 1.5);
  expectTensor(shared, DType::kF32, {2, 3}, {0, 1.5, 2, 3, 1.5, 5});
  x.index_put_({1}, typed({3}, {7, 8, 9}, DType::kF32));
  expectTensor(shared, DType::kF32, {2, 3}, {0, 1.5, 2, 7, 8, 9});
  // The target is row 0, columns 1 and 2, a [1, 2] view; the 0-d value is spread over both
  // elements.
  x.index_put_({Slice{0, 1}, Slice{1}}, typed({}, {-1}, DType::kF32));
  expectTensor(shared, DType::kF32, {2, 3}, {0, -1, -1, 7, 8, 9});

  struct Case {
    const char* name;
    std::function<void(Tensor&)> op;
    std::string message;
  };
  // A plain index fails inside copy_, because the value goes through a view, while a mask takes a
  // separate path with its own type message. The out-of-range case passes an int32 value so that
  // the position is the only thing to refuse.
  const std::vector<Case> cases = {
      {"double into int32", [](Tensor& t) { t.index_put_({0}, 1.5); },
       "copy_: Not implemented yet for the case where this tensor and src tensor have different "
       "type."},
      {"position out of range", [](Tensor& t) { t.index_put_({2}, typed({}, {1}, DType::kI32)); },
       "index: Index 2 is out of range for dimension 0 with size 2."},
      {"mask with a double (float32) into int32", [](Tensor& t) { t.index_put_({typed({2}, {1, 1}, DType::kBool)}, 1.0); },
       "index_put_: Not implemented yet for the case where this tensor and rhs tensor have "
       "different type."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so a write by one case could not affect the next.
    Tensor ints = typed({2, 2}, {1, 2, 3, 4}, DType::kI32);
    LogCapture log;
    c.op(ints);
    EXPECT_EQ(log.messages(), std::vector<std::string>{c.message});
    // A refused write must leave all elements as they were, not stop halfway.
    expectTensor(ints, DType::kI32, {2, 2}, {1, 2, 3, 4});
  }
}

// index_select along dim by reading every element through select.
Tensor referenceIndexSelect(const Tensor& x, int64_t dim, const std::vector<int64_t>& rows) {
  // dim indexes this vector directly, so unlike index_select this helper needs a dimension that is
  // not negative.
  std::vector<int64_t> shape = x.mShape;
  shape[dim] = static_cast<int64_t>(rows.size());
  Tensor result(shape, x.mDType);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Both selects drop dim and so have equal shapes. The left one is a temporary view, but copy_
    // through it fills the storage of result; since i runs over the whole of dim, every element
    // gets written.
    result.select(dim, static_cast<int64_t>(i)).copy_(x.select(dim, rows[i]));
  }
  return result;
}

TEST(IndexingTest, IndexSelect) {
  const Tensor x = iota({5, 2});
  struct Case {
    const char* name;
    Tensor index;
    std::vector<double> expected;
  };
  // Row r of x holds 2r and 2r + 1. Float positions are cut towards zero, so 1.9 gives row 1 and
  // -0.5 gives row 0; rounding down would make it -1, the last row. Bool values count as positions
  // 1 and 0 here, not as a mask.
  const std::vector<Case> cases = {
      {"two runs", typed({4}, {2, 3, 4, 0}, DType::kI64), {4, 5, 6, 7, 8, 9, 0, 1}},
      {"negative counts from the end", typed({1}, {-1}, DType::kI64), {8, 9}},
      {"float positions truncate", typed({2}, {1.9, -0.5}, DType::kF32), {2, 3, 0, 1}},
      {"uint8 positions", typed({2}, {4, 4}, DType::kU8), {8, 9, 8, 9}},
      {"bool positions", typed({2}, {1, 0}, DType::kBool), {2, 3, 0, 1}},
      {"int32 positions", typed({3}, {3, 2, 1}, DType::kI32), {6, 7, 4, 5, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Tensor result = x.index_select(0, c.index);
    // Unlike the views from index, the result must own new storage.
    EXPECT_NE(result.storage(), x.storage());
    expectTensor(result, DType::kF32, {c.index.mShape[0], 2}, c.expected);
  }
  expectTensor(x.index_select(-1, typed({3}, {1, 1, 0}, DType::kI64)), DType::kF32, {5, 3},
               {1, 1, 0, 3, 3, 2, 5, 5, 4, 7, 7, 6, 9, 9, 8});
  // An empty index is valid here: the result is a defined tensor with no rows, not a refusal.
  expectTensor(x.index_select(0, Tensor(std::vector<int64_t>{0}, DType::kI64)), DType::kF32, {0, 2}, {});

  // Dense, transposed and expanded sources of several element types, against
  // row-by-row copies.
  std::mt19937 random(7);
  // The 120 values stay below the int16 limit, and the uint8 source uses only 0 to 19, so the
  // conversions lose nothing.
  const Tensor block = iota({4, 6, 5});
  const std::vector<Tensor> sources = {block, block.permute({2, 0, 1}), block.to(DType::kI16),
                                       iota({4, 1, 5}).to(DType::kU8).expand({4, 6, 5}),
                                       block.to(DType::kF64).transpose(0, 2)};
  for (const Tensor& source : sources) {
    for (int64_t dim = 0; dim < 3; ++dim) {
      std::vector<int64_t> rows;
      for (int i = 0; i < 9; ++i) {
        rows.push_back(static_cast<int64_t>(random() % source.mShape[dim]));
        // Every third draw is followed by its successor where one exists. This mixes runs of
        // neighbouring positions with scattered ones, giving 9 to 12 rows in total.
        if (i % 3 == 0 && rows.back() + 1 < source.mShape[dim]) rows.push_back(rows.back() + 1);
      }
      SCOPED_TRACE(shapeText(source) + " dim " + std::to_string(dim));
      const Tensor expected = referenceIndexSelect(source, dim, rows);
      expectTensor(source.index_select(dim, from_vector(rows)), source.dtype(), expected.mShape,
                   to_vector(expected));
    }
  }
}

// gather by reading element by element through index.
Tensor referenceGather(const Tensor& x, int64_t dim, const Tensor& index) {
  Tensor result(index.mShape, x.mDType);
  // to_vector lists the elements in row-major order, the same order in which the counter below
  // advances, so each position meets its own coordinates.
  const std::vector<double> positions = to_vector(index);
  std::vector<int64_t> at(index.mShape.size(), 0);
  for (double position : positions) {
    std::vector<TensorIndex> source(at.begin(), at.end());
    // Source and target coordinates differ in dim alone, which is the definition of gather. Since
    // every dimension gets an integer, one element is read and one is written.
    source[dim] = static_cast<int64_t>(position);
    std::vector<TensorIndex> target(at.begin(), at.end());
    result.index_put_(target, x.index(source));
    // Advances the coordinates like an odometer, last dimension first. For shape [2, 3], (0, 2)
    // overflows to 0 in the last place and carries to (1, 0). After the final element it wraps to
    // zeros, but the outer loop has ended by then.
    for (int64_t d = static_cast<int64_t>(at.size()) - 1; d >= 0; --d) {
      if (++at[d] < index.mShape[d]) break;
      at[d] = 0;
    }
  }
  return result;
}

TEST(IndexingTest, Gather) {
  const Tensor x = typed({2, 2}, {1, 2, 3, 4}, DType::kI32);
  // Along dimension 1, output (i, j) is x(i, index(i, j)): row 0 reads 1, 1 and row 1 reads 4, 3.
  // The next check goes along dimension 0 with a single index row and reads x(1, 0) = 3 and x(0,
  // 1) = 2.
  expectTensor(x.gather(1, typed({2, 2}, {0, 0, 1, 0}, DType::kI64)), DType::kI32, {2, 2},
               {1, 1, 4, 3});
  expectTensor(x.gather(0, typed({1, 2}, {1, 0}, DType::kI64)), DType::kI32, {1, 2}, {3, 2});
  expectTensor(x.gather(-1, Tensor(std::vector<int64_t>{2, 0}, DType::kI64)), DType::kI32, {2, 0}, {});

  std::mt19937 random(11);
  const Tensor block = iota({3, 7, 4});
  const std::vector<Tensor> sources = {block, block.transpose(0, 2).to(DType::kI8),
                                       iota({3, 1, 4}).to(DType::kF64).expand({3, 7, 4}),
                                       block.to(DType::kI64).permute({1, 2, 0})};
  for (const Tensor& source : sources) {
    for (int64_t dim = 0; dim < 3; ++dim) {
      SCOPED_TRACE(shapeText(source) + " dim " + std::to_string(dim));
      std::vector<int64_t> shape = source.mShape;
      shape[(dim + 1) % 3] -= 1;  // smaller than the source in another dimension
      // The size along dim is free, since it only counts how many positions are read, so 5 may
      // exceed the source's 3 or 4. The other dimensions must not be larger than the source's.
      shape[dim] = 5;
      Tensor index(shape, DType::kI64);
      auto* p = static_cast<int64_t*>(index.data());
      // The fresh index is dense, so it can be filled in memory order. Positions go 0, 1, 2, then
      // a random one, and the cap keeps them inside dimensions shorter than 3.
      for (int64_t i = 0; i < index.numel(); ++i) {
        // Runs of consecutive positions as well as random ones.
        p[i] = i % 4 == 3 ? static_cast<int64_t>(random() % source.mShape[dim])
                          : std::min<int64_t>(i % 4, source.mShape[dim] - 1);
      }
      const Tensor expected = referenceGather(source, dim, index);
      expectTensor(source.gather(dim, index), source.dtype(), shape, to_vector(expected));
      // The index seen transposed walks its elements out of memory order.
      const Tensor transposedIndex = index.transpose(0, 2).contiguous().transpose(0, 2);
      // The index has the same shape and elements as before, only a different layout, so the same
      // expected values apply.
      expectTensor(source.gather(dim, transposedIndex), source.dtype(), shape,
                   to_vector(expected));
    }
  }
}

TEST(IndexingTest, GatheringCopiesRefuseBadPositions) {
  const Tensor rows = iota({5, 2});
  const Tensor x = typed({2, 3}, {1, 2, 3, 4, 5, 6}, DType::kF32);
  const auto indexSelect = &Tensor::index_select;
  const auto gather = &Tensor::gather;
  struct Case {
    const char* name;
    // A reference, so rows and x have to outlive the table.
    const Tensor& source;
    Tensor (Tensor::*op)(int64_t, const Tensor&) const;
    int64_t dim;
    Tensor index;
    std::string message;
  };
  // The two operations differ in strictness: gather takes only int64 indices and refuses -1, which
  // index_select accepts as the last position. For index_select, -3 fails in a dimension of size 2
  // because -3 + 2 is still negative. The NaN case expects the lowest int64, which is out of range
  // for any size.
  const std::vector<Case> cases = {
      {"past the end", rows, indexSelect, 0, typed({2}, {0, 5}, DType::kI64),
       "index_select: Index 5 is out of range for dimension 0 with size 5."},
      {"before the beginning", rows, indexSelect, 1, typed({1}, {-3}, DType::kI64),
       "index_select: Index -3 is out of range for dimension 1 with size 2."},
      {"NaN position", rows, indexSelect, 0, typed({1}, {std::nan("")}, DType::kF32),
       "index_select: Index -9223372036854775808 is out of range for dimension 0 with size 5."},
      {"0-d index", rows, indexSelect, 0, typed({}, {1}, DType::kI64),
       "Index is in unexpected form, ndim is 0."},
      {"2-d index", rows, indexSelect, 0, typed({1, 1}, {1}, DType::kI64),
       "Index is in unexpected form, ndim is 2."},
      {"index_select dim out of range", rows, indexSelect, 2, typed({1}, {0}, DType::kI64),
       "index_select: dim (2) is out of range (ndim: 2)"},
      {"int32 index", x, gather, 1, typed({2, 1}, {0, 0}, DType::kI32),
       "gather: `index` tensor must have dtype kI64, but got int32."},
      {"rank mismatch", x, gather, 1, typed({2}, {0, 0}, DType::kI64),
       "this tensor (shape: [2, 3], ndim: 2) and index tensor (shape: [2], ndim: 1) must have "
       "the same number of dimensions."},
      {"gather position past the end", x, gather, 1, typed({2, 1}, {0, 3}, DType::kI64),
       "gather: Index 3 is out of range for dimension 1 with size 3."},
      {"negative gather position", x, gather, 0, typed({1, 3}, {0, -1, 0}, DType::kI64),
       "gather: Index -1 is out of range for dimension 0 with size 2."},
      {"index larger in another dimension", x, gather, 1, typed({3, 1}, {0, 0, 0}, DType::kI64),
       "gather: Index tensor (shape: [3, 1]) is larger than this tensor (shape: [2, 3]) at "
       "dimension 0."},
      {"gather dim out of range", x, gather, -3, typed({2, 1}, {0, 0}, DType::kI64),
       "gather: dim (-3) is out of range (ndim: 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    // The parentheses are required, because a call binds tighter than the .* operator that joins
    // the source to the member pointer.
    EXPECT_FALSE((c.source.*c.op)(c.dim, c.index).defined());
    EXPECT_EQ(log.messages(), std::vector<std::string>{c.message});
    EXPECT_EQ(log.lines().front().front(), 'E');
  }
}

}  // namespace
}  // namespace ketrovan::tavrel
