// Masks, selection and clamping: each operation's broadcast rule (the in-place
// masked operations pad the mask with leading 1s and never widen this tensor;
// masked_select, where and clamp broadcast both ways), NaN, -0.0 and inf, the
// refusals with their exact messages, and tensors left unchanged by them.
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/heap_limit.h"
#include "support/log_capture.h"
#include "tavrel/failures.h"
#include "tavrel/free_functions.h"
#include "tavrel/indexing.h"
#include "tavrel/tensor.h"
#include "tensor_test_util.h"

namespace ketrovan::tavrel {
namespace {

using ketrovan::testing::LogCapture;
using testing::expectTensor;
using testing::kInf;
using testing::kNaN;
using testing::typed;
using testing::vec;

// Shape and values are given separately, so an empty shape with one value makes a 0-d mask, which
// a flat list could not express.
Tensor mask(const std::vector<int64_t>& shape, const std::vector<double>& values) {
  return typed(shape, values, DType::kBool);
}
Tensor f32(const std::vector<int64_t>& shape, const std::vector<double>& values) {
  return typed(shape, values, DType::kF32);
}


// Applies an in-place operation to a fresh 2 x 3 tensor 0..5 and returns it.
Tensor onGrid(DType dtype, const std::function<void(Tensor&)>& op) {
  // Each call builds its own tensor, so a refused operation must hand back exactly 0..5, and no
  // case sees the writes of another.
  Tensor t = typed({2, 3}, {0, 1, 2, 3, 4, 5}, dtype);
  op(t);
  return t;
}

TEST(MasksTest, MaskedFillAndScatter) {
  // Padded to [1, 3], this mask selects columns 0 and 2 of both rows: four positions, with flat
  // indices 0, 2, 3 and 5.
  const Tensor cols = mask({3}, {1, 0, 1});
  // Each row ends with the expected log lines, empty when the operation succeeds. The refused rows
  // expect the grid's original values, which proves that the checks run before the first write. A
  // mask of shape [2] pads to [1, 2] and so fails against the inner size 3, while [2, 1] fits and
  // selects whole rows. Further down, filling uint8 with 300 wraps to 300 - 256 = 44, and any
  // nonzero fill value such as 0.5 is true for bool.
  testing::runValueCases({
      {"fill, trailing mask", [&] { return onGrid(DType::kF32, [&](Tensor& t) { t.masked_fill_(cols, 1.5); }); },
       DType::kF32, {2, 3}, {1.5, 1, 1.5, 1.5, 4, 1.5}, {}},
      {"fill int32 truncates", [&] { return onGrid(DType::kI32, [&](Tensor& t) { t.masked_fill_(cols, 2.7); }); },
       DType::kI32, {2, 3}, {2, 1, 2, 2, 4, 2}, {}},
      {"fill, [2, 1] mask selects rows", [&] { return onGrid(DType::kF64, [&](Tensor& t) { t.masked_fill_(mask({2, 1}, {0, 1}), kNaN); }); },
       DType::kF64, {2, 3}, {0, 1, 2, kNaN, kNaN, kNaN}, {}},
      {"fill, 0-d mask", [&] { return onGrid(DType::kI8, [&](Tensor& t) { t.masked_fill_(mask({}, {1}), -1); }); },
       DType::kI8, {2, 3}, {-1, -1, -1, -1, -1, -1}, {}},
      {"fill, mask [2] does not broadcast", [&] { return onGrid(DType::kF32, [&](Tensor& t) { t.masked_fill_(mask({2}, {1, 1}), 9); }); },
       DType::kF32, {2, 3}, {0, 1, 2, 3, 4, 5},
       {"masked_fill_: shape mismatch \u2014 mask tensor (shape: [2]) cannot be broadcast to this tensor (shape: [2, 3])."}},
      {"fill, uint8 mask", [&] { return onGrid(DType::kF32, [&](Tensor& t) { t.masked_fill_(vec({1, 1, 1}, DType::kU8), 9); }); },
       DType::kF32, {2, 3}, {0, 1, 2, 3, 4, 5},
       {"masked_fill_: expected `mask` tensor of type bool, but received uint8."}},
      {"fill, mask of more dimensions", [&] { return onGrid(DType::kF32, [&](Tensor& t) { t.masked_fill_(mask({1, 2, 3}, {1, 1, 1, 1, 1, 1}), 9); }); },
       DType::kF32, {2, 3}, {0, 1, 2, 3, 4, 5},
       {"masked_fill_: The number of dimensions of mask tensor (3) must be less than or equal to that of this tensor (2)."}},
      {"scatter in row-major order", [&] {
         // The mask has three true positions and the source four values. A longer source is
         // accepted: 7, 8 and 9 are used and 10 is left over.
         Tensor t = f32({2, 2}, {0, 1, 2, 3});
         return t.masked_scatter_(mask({2, 2}, {1, 0, 1, 1}), f32({4}, {7, 8, 9, 10}));
       }, DType::kF32, {2, 2}, {7, 1, 8, 9}, {}},
      {"scatter, broadcast mask and strided source", [&] {
         // The source is read in its own row-major order: [[7, 8], [9, 10]]
         // transposed reads 7, 9, 8, 10.
         return onGrid(DType::kF32, [&](Tensor& t) {
           // The four selected positions take 7, 9, 8, 10 in turn. Reading the source in memory
           // order would swap the middle two and put 8 at index 2.
           t.masked_scatter_(cols, f32({2, 2}, {7, 8, 9, 10}).transpose(0, 1));
         });
       }, DType::kF32, {2, 3}, {7, 1, 9, 8, 4, 10}, {}},
      {"scatter, source shorter than the true count", [&] {
         // The count is taken after broadcasting: two true values over two rows need four source
         // elements, so three are too few and nothing is written.
         return onGrid(DType::kF32, [&](Tensor& t) { t.masked_scatter_(cols, f32({3}, {7, 8, 9})); });
       }, DType::kF32, {2, 3}, {0, 1, 2, 3, 4, 5},
       {"masked_scatter_: source tensor has 3 elements but mask tensor selects 4 positions."}},
      {"scatter, source of another type", [&] {
         // The source has the four elements needed, so the element type alone causes the refusal;
         // values are not converted on the way in.
         return onGrid(DType::kF32, [&](Tensor& t) { t.masked_scatter_(cols, vec({7, 8, 9, 10}, DType::kF64)); });
       }, DType::kF32, {2, 3}, {0, 1, 2, 3, 4, 5},
       {"masked_scatter_: Not implemented yet for the case where this tensor and rhs tensor have different type."}},
      {"scatter, mask does not broadcast", [&] {
         return onGrid(DType::kF32, [&](Tensor& t) { t.masked_scatter_(mask({2}, {1, 1}), f32({4}, {7, 8, 9, 10})); });
       }, DType::kF32, {2, 3}, {0, 1, 2, 3, 4, 5},
       {"masked_scatter_: shape mismatch \u2014 mask tensor (shape: [2]) cannot be broadcast to this tensor (shape: [2, 3])."}},
      {"scatter, int mask", [&] {
         // An integer mask is refused by its type, although its 1, 0, 1 would select the same
         // columns as the bool mask.
         return onGrid(DType::kF32, [&](Tensor& t) { t.masked_scatter_(vec({1, 0, 1}, DType::kI32), f32({4}, {7, 8, 9, 10})); });
       }, DType::kF32, {2, 3}, {0, 1, 2, 3, 4, 5},
       {"masked_scatter_: expected `mask` tensor of type bool, but received int32."}},
      {"fill_ bool 0.5", [] { return mask({2}, {0, 0}).fill_(0.5); }, DType::kBool, {2}, {1, 1}, {}},
      {"fill_ uint8 300", [] { return vec({1, 2}, DType::kU8).fill_(300.0); }, DType::kU8, {2}, {44, 44}, {}},
      {"fill_ strided view writes through", [] {
         Tensor t = f32({2, 2}, {0, 1, 2, 3});
         // The fill goes through a temporary view, and the base tensor is what gets returned, so
         // the case passes only if the view shares its memory.
         t.transpose(0, 1).fill_(-0.0);
         return t;
       }, DType::kF32, {2, 2}, {-0.0, -0.0, -0.0, -0.0}, {}},
  });
}

TEST(MasksTest, MaskedSelectWhereAndNonzero) {
  const Tensor grid = f32({2, 3}, {1, 2, 3, 4, 5, 6});
  // masked_select returns a flat list, so its length is the number of true positions after
  // broadcasting. nonzero returns one row per nonzero element and one column per dimension. That
  // is why a 0-d tensor gives shape [1, 0] when true and [0, 0] when false: there are no
  // coordinates to list, and only the row count tells the two apart. For where, a [2, 1] condition
  // against size 3 gives a [2, 3] result whose first row comes from this tensor and whose second
  // comes from other.
  testing::runValueCases({
      {"select, trailing mask", [&] { return grid.masked_select(mask({3}, {1, 0, 1})); }, DType::kF32, {4}, {1, 3, 4, 6}, {}},
      {"select, [2, 1] mask", [&] { return grid.masked_select(mask({2, 1}, {1, 0})); }, DType::kF32, {3}, {1, 2, 3}, {}},
      {"select, this broadcast by the mask", [] {
         // This tensor is widened here, which the in-place operations never do. Its rows become
         // {5, 6} three times; the mask rows {1, 1}, {0, 1}, {1, 0} then pick 5 6, 6 and 5.
         return vec({5, 6}, DType::kI16).masked_select(mask({3, 2}, {1, 1, 0, 1, 1, 0}));
       }, DType::kI16, {4}, {5, 6, 6, 5}, {}},
      {"select, strided this", [&] { return grid.transpose(0, 1).masked_select(mask({3, 1}, {0, 1, 1})); },
       DType::kF32, {4}, {2, 5, 3, 6}, {}},
      {"select, int mask returns this", [&] { return grid.masked_select(vec({1, 0, 1}, DType::kI32)); },
       DType::kF32, {2, 3}, {1, 2, 3, 4, 5, 6},
       {"masked_select: expected `mask` tensor of type bool, but received int32."}},
      {"where promotes", [] { return vec({1, 2}, DType::kI32).where(mask({2}, {1, 0}), f32({2}, {0.5, 0.5})); },
       DType::kF32, {2}, {1, 0.5}, {}},
      {"where broadcasts cond [2, 1]", [] { return f32({3}, {1, 2, 3}).where(mask({2, 1}, {1, 0}), f32({3}, {-0.0, kNaN, kInf})); },
       DType::kF32, {2, 3}, {1, 2, 3, -0.0, kNaN, kInf}, {}},
      {"where keeps NaN and -0.0", [] { return f32({2}, {kNaN, -0.0}).where(mask({2}, {1, 1}), f32({}, {0})); },
       DType::kF32, {2}, {kNaN, -0.0}, {}},
      {"nonzero 2-D", [] { return vec({0, 1, 2, 0}, DType::kI32).reshape({2, 2}).nonzero(); },
       DType::kI64, {2, 2}, {0, 1, 1, 0}, {}},
      {"nonzero 1-D", [] { return vec({0, 3, 0, 4}, DType::kI64).nonzero(); }, DType::kI64, {2, 1}, {1, 3}, {}},
      {"nonzero floats: -0.0 is zero, NaN is not", [] { return vec({-0.0, kNaN, 0}, DType::kF64).nonzero(); },
       DType::kI64, {1, 1}, {1}, {}},
      {"nonzero of a transposed view", [] { return mask({2, 2}, {0, 1, 0, 0}).transpose(0, 1).nonzero(); },
       DType::kI64, {1, 2}, {1, 0}, {}},
      {"where over an empty dimension", [] { return f32({0, 2}, {}).where(mask({2}, {1, 0}), f32({1}, {3})); },
       DType::kF32, {0, 2}, {}, {}},
      {"select from an empty tensor", [] { return f32({0, 3}, {}).masked_select(mask({3}, {1, 0, 1})); },
       DType::kF32, {0}, {}, {}},
      {"nonzero 0-d true", [] { return typed({}, {2}, DType::kI8).nonzero(); }, DType::kI64, {1, 0}, {}, {}},
      {"nonzero 0-d false", [] { return typed({}, {0}, DType::kI8).nonzero(); }, DType::kI64, {0, 0}, {}, {}},
  });
  // These refusals return an undefined tensor, so there is no dtype, shape or value list to
  // compare and they need a table of their own. The operation is stored as a function so that it
  // runs while the log is being captured.
  struct Refusal {
    const char* name;
    std::function<Tensor()> op;
    std::string message;
  };
  // The where cases each break one rule: the type of the condition, the common shape, and the
  // presence of other. Sizes 2 and 3 clash in the shape cases because neither of them is 1.
  for (const auto& r : std::vector<Refusal>{
           {"select shapes", [&] { return grid.masked_select(mask({2}, {1, 0})); },
            "masked_select: shape mismatch \u2014 this tensor (shape: [2, 3]) and mask tensor (shape: [2]) are not broadcastable."},
           {"where int cond", [&] { return grid.where(vec({1}, DType::kU8), grid); }, "where: `cond` is not boolean."},
           {"where shapes", [&] { return grid.where(mask({2}, {1, 0}), grid); },
            "where: `cond`, `this` and `other` cannot be broadcasted together."},
           {"where undefined other", [&] { return grid.where(mask({1}, {1}), Tensor()); },
            "where: `this` and `other` must be defined."},
           {"clamp shapes", [&] { return grid.clamp(f32({2}, {0, 0}), f32({}, {1})); },
            "clamp: `this`, `min` and `other` cannot be broadcasted together."},
       }) {
    SCOPED_TRACE(r.name);
    LogCapture log;
    EXPECT_FALSE(r.op().defined());
    // Comparing the whole list also checks that exactly one line is logged for each refusal.
    EXPECT_EQ(log.messages(), std::vector<std::string>{r.message});
  }
  // The refused masked_select shares this tensor's memory.
  LogCapture log;
  // Equal values in the table above could also come from a copy; equal data pointers show that the
  // result aliases the grid. A caller that writes into the result of a refused select therefore
  // changes the original.
  EXPECT_EQ(grid.masked_select(vec({1}, DType::kI64)).data(), grid.data());
}

TEST(MasksTest, Clamp) {
  // One input covers the special cases: NaN must stay NaN under any bounds, both infinities are
  // cut by finite bounds, and -0.0 compares equal to a lower bound of 0, so it is not replaced.
  const Tensor special = f32({6}, {kNaN, -kInf, kInf, -0.0, 3, 7});
  // The lower bound is applied before the upper one, which settles reversed bounds: -3 is raised
  // to 6 and then lowered to 0, so every element ends at 0. A NaN bound compares false with
  // everything and so limits nothing. In the float64 case the input 0.1 lies slightly below 0.1
  // rounded to float, so it is raised to that rounded value and does not come back as it was.
  testing::runValueCases({
      {"int8 with double bounds is float32", [] { return vec({-3, 4, 9}, DType::kI8).clamp(0.0, 6.0); },
       DType::kF32, {3}, {0, 4, 6}, {}},
      {"reversed bounds give the upper one", [] { return vec({-3, 4, 9}, DType::kI8).clamp(6.0, 0.0); },
       DType::kF32, {3}, {0, 0, 0}, {}},
      {"float64 stays float64, bounds rounded to float", [] { return vec({0.1, 1}, DType::kF64).clamp(0.1, 0.5); },
       DType::kF64, {2}, {static_cast<float>(0.1), static_cast<float>(0.5)}, {}},
      {"NaN, inf and -0.0", [&] { return special.clamp(0.0, 6.0); }, DType::kF32, {6}, {kNaN, 0, 6, -0.0, 3, 6}, {}},
      {"NaN lower bound leaves the low side open", [&] { return special.clamp(kNaN, 6.0); },
       DType::kF32, {6}, {kNaN, -kInf, 6, -0.0, 3, 6}, {}},
      {"NaN upper bound leaves the high side open", [&] { return special.clamp(0.0, kNaN); },
       DType::kF32, {6}, {kNaN, 0, kInf, -0.0, 3, 7}, {}},
      {"tensor bounds broadcast both ways", [] {
         // The lower bounds form a column {2, 6} and widen the three inputs to two rows. Row 0
         // clamps 1, 5, 9 to the range 2..8, giving 2, 5, 8; row 1 uses 6..8, giving 6, 6, 8. The
         // int16 upper bound does not change the int32 result type.
         return vec({1, 5, 9}, DType::kI32).clamp(typed({2, 1}, {2, 6}, DType::kI32), vec({8}, DType::kI16));
       }, DType::kI32, {2, 3}, {2, 5, 8, 6, 6, 8}, {}},
      {"int64 bounds keep 64-bit values", [] {
         // The values are 2^53 + 2 and 2^53. The table passes numbers as double, which holds both
         // of these exactly but could not hold 2^53 + 1.
         return vec({9007199254740994.0, 0}, DType::kI64).clamp(vec({1}, DType::kI64), vec({9007199254740992.0}, DType::kI64));
       }, DType::kI64, {2}, {9007199254740992.0, 1}, {}},
      {"bool is not clamped and comes back zeroed", [] {
         // An unsupported dtype still yields a defined tensor of the right shape and type. It is
         // filled with zeros, so only the log line tells a caller that nothing was clamped.
         return mask({2}, {1, 1}).clamp(mask({}, {1}), mask({}, {0}));
       }, DType::kBool, {2}, {0, 0}, {"clamp: not implemented for the dtype \"bool\"."}},
  });
}

TEST(MasksTest, IndexAndIndexPutWithABoolMask) {
  // 3 x 4 grid 0..11.
  const auto grid = [] { return typed({3, 4}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, DType::kI32); };
  // Selects the flat positions 0, 3, 5, 8 and 11, with at least one in every row.
  const Tensor five = mask({3, 4}, {1, 0, 0, 1, 0, 1, 0, 0, 1, 0, 0, 1});
  const Tensor rows = mask({3}, {1, 0, 1});
  // Returns the tensor and not the result of index_put_, so that the refused cases can check the
  // target itself against the unchanged values.
  const auto put = [&](const Tensor& m, const Tensor& rhs) {
    Tensor t = grid();
    t.index_put_({m}, rhs);
    return t;
  };
  const std::vector<double> unchanged = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  // A mask of k dimensions matches the leading k dimensions and replaces them by one dimension,
  // the number of true values. The rows mask therefore gives [2, 4], and a full-shape mask gives
  // [5]. A 0-d mask matches no dimension and adds a leading one, of size 1 when true and 0 when
  // false. The right-hand side of a put must broadcast to that result shape: [4] is repeated for
  // both rows, [2, 4] is used row by row, and [3, 4] is refused although it has the shape of the
  // whole grid.
  testing::runValueCases({
      {"full-shape mask", [&] { return grid().index({five}); }, DType::kI32, {5}, {0, 3, 5, 8, 11}, {}},
      {"leading mask selects rows", [&] { return grid().index({rows}); }, DType::kI32, {2, 4},
       {0, 1, 2, 3, 8, 9, 10, 11}, {}},
      {"rows of a transposed view", [&] { return grid().transpose(0, 1).index({mask({4}, {0, 1, 0, 1})}); },
       DType::kI32, {2, 3}, {1, 5, 9, 3, 7, 11}, {}},
      {"0-d true mask", [&] { return grid().index({mask({}, {1})}); }, DType::kI32, {1, 3, 4}, unchanged, {}},
      {"0-d false mask", [&] { return grid().index({mask({}, {0})}); }, DType::kI32, {0, 3, 4}, {}, {}},
      {"put one row into both selected rows", [&] { return put(rows, vec({-1, -2, -3, -4}, DType::kI32)); },
       DType::kI32, {3, 4}, {-1, -2, -3, -4, 4, 5, 6, 7, -1, -2, -3, -4}, {}},
      {"put two rows in order", [&] { return put(rows, typed({2, 4}, {-1, -2, -3, -4, -5, -6, -7, -8}, DType::kI32)); },
       DType::kI32, {3, 4}, {-1, -2, -3, -4, 4, 5, 6, 7, -5, -6, -7, -8}, {}},
      {"put a scalar at five positions", [&] { return put(five, typed({}, {-9}, DType::kI32)); },
       DType::kI32, {3, 4}, {-9, 1, 2, -9, 4, -9, 6, 7, -9, 9, 10, -9}, {}},
      {"put of another dtype", [&] { return put(rows, vec({1, 2, 3, 4}, DType::kF32)); }, DType::kI32, {3, 4}, unchanged,
       {"index_put_: Not implemented yet for the case where this tensor and rhs tensor have different type."}},
      {"put rhs that does not broadcast", [&] { return put(rows, typed({3, 4}, unchanged, DType::kI32)); },
       DType::kI32, {3, 4}, unchanged,
       {"index_put_: rhs tensor (shape: [3, 4]) is not broadcastable to the target shape [[2, 4]]."}},
      {"put with a mismatched mask", [&] { return put(mask({4}, {1, 1, 1, 1}), vec({1}, DType::kI32)); },
       DType::kI32, {3, 4}, unchanged,
       {"index_put_: bool tensor shape [4] does not match this tensor shape [3, 4] at dimension 0."}},
      {"put with two indices", [&] {
         Tensor t = grid();
         // The integer index would be valid by itself; a bool mask is accepted only as the sole
         // index.
         t.index_put_({rows, indexing::TensorIndex(0)}, vec({1}, DType::kI32));
         return t;
       }, DType::kI32, {3, 4}, unchanged,
       {"index_put_: Expected exactly one index when indexing with a bool tensor, but got 2."}},
      {"put with a mask of more dimensions", [&] { return put(mask({3, 4, 1}, std::vector<double>(12, 1)), vec({1}, DType::kI32)); },
       DType::kI32, {3, 4}, unchanged,
       {"index_put_: When indexing with a bool tensor, the number of its dimensions (3) must not exceed that of this tensor (2)."}},
  });
  struct Refusal {
    const char* name;
    std::vector<indexing::TensorIndex> indices;
    std::string message;
  };
  // A mask is compared from dimension 0 on and not aligned at the end as masked_fill_ does it.
  // Shape [4] is therefore refused on [3, 4], even though it equals the last size.
  for (const auto& r : std::vector<Refusal>{
           {"mask [4] on [3, 4]", {mask({4}, {1, 0, 0, 1})},
            "index: bool tensor shape [4] does not match this tensor shape [3, 4] at dimension 0."},
           {"two indices", {rows, indexing::TensorIndex(1)},
            "index: Expected exactly one index when indexing with a bool tensor, but got 2."},
           {"mask of more dimensions", {mask({3, 4, 1}, std::vector<double>(12, 1))},
            "index: When indexing with a bool tensor, the number of its dimensions (3) must not exceed that of this tensor (2)."},
       }) {
    SCOPED_TRACE(r.name);
    LogCapture log;
    // Unlike masked_select with an integer mask, a refused index returns an undefined tensor and
    // not this one.
    EXPECT_FALSE(grid().index(r.indices).defined());
    EXPECT_EQ(log.messages(), std::vector<std::string>{r.message});
  }
}

// A view with broadcast dimensions (stride 0) gives the positions its dense
// copy gives, in the same row-major order, wherever those dimensions lie.
TEST(MasksTest, NonzeroOfBroadcastViewsMatchesTheirDenseCopy) {
  struct Case {
    const char* name;
    Tensor view;
  };
  // Six stored values are read four times each along the middle dimension. Three of them are
  // nonzero, so 3 * 4 = 12 positions are expected. The two transpositions below move the repeated
  // dimension to either end without touching the data.
  const Tensor middle = typed({2, 1, 3}, {0, 1, 2, 3, 0, 0}, DType::kF64).expand({2, 4, 3});
  // The repeated dimensions lie in front, behind, between and around the stored ones, because
  // row-major order interleaves the repeats differently in each layout. The last rows cover
  // results without any position and expansions that repeat nothing.
  const std::vector<Case> cases = {
      {"leading", vec({1, 0, 2}, DType::kI32).expand({4, 3})},
      {"trailing", typed({3, 1}, {1, 0, 2}, DType::kF32).expand({3, 4})},
      {"between real dimensions", middle},
      {"around a real dimension", typed({1, 3, 1}, {5, 0, 7}, DType::kI8).expand({2, 3, 4})},
      {"three of four", typed({1, 2, 1, 1}, {1, 0}, DType::kI16).expand({3, 2, 2, 3})},
      {"moved outermost by a transposition", middle.transpose(0, 1)},
      {"moved innermost by a transposition", middle.transpose(1, 2)},
      {"one value", typed({1}, {3}, DType::kU8).expand({6})},
      {"bool", mask({2, 1}, {1, 0}).expand({2, 5})},
      {"-0.0 is zero, NaN is not", vec({-0.0, kNaN}, DType::kF64).expand({3, 2})},
      {"every element zero", typed({1, 3}, {0, 0, 0}, DType::kF32).expand({5, 3})},
      {"no element", typed({1, 3}, {1, 1, 1}, DType::kF32).expand({0, 3})},
      {"size 1 only", typed({1, 1}, {4}, DType::kI64).expand({1, 1})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    const Tensor dense = c.view.contiguous();
    // The expected positions must come from a tensor without repeated dimensions. If contiguous()
    // returned the view as it is, the test would compare a result with itself.
    ASSERT_TRUE(dense.is_contiguous());
    const Tensor expected = dense.nonzero();
    const Tensor actual = c.view.nonzero();
    // Stops this test before the shape and values of an undefined tensor are read.
    ASSERT_TRUE(actual.defined());
    EXPECT_EQ(actual.dtype(), DType::kI64);
    // Shapes are compared on their own because a flat value list hides them: with no position
    // found, a result of any width gives the same empty list.
    EXPECT_EQ(actual.mShape, expected.mShape);
    EXPECT_EQ(testing::valuesOf<int64_t>(actual), testing::valuesOf<int64_t>(expected));
    EXPECT_TRUE(log.messages().empty());
  }
  // The order spelled out: rows of a [2, 1] column {1, 0} widened to 3.
  expectTensor(mask({2, 1}, {1, 0}).expand({2, 3}).nonzero(), DType::kI64, {3, 2}, {0, 0, 0, 1, 0, 2});
}

// Positions that no allocation holds are refused with the allocation's line
// and a counted failure, never a throw: a broadcast view is counted without
// walking its repeats (an expansion of one value to 2^40 elements reads one),
// a dense tensor by its walk. Under a heap capped a few megabytes above its
// use, so that a list of positions grown one by one would fail at once too.
TEST(MasksTest, NonzeroRefusesPositionsNoAllocationHolds) {
  constexpr int64_t k31 = int64_t{1} << 31;
  constexpr int64_t k40 = int64_t{1} << 40;
  const Tensor one = typed({1}, {1}, DType::kF32);
  // Takes 16 MiB itself, so it has to exist before the heap is capped.
  const Tensor ones = testing::floats({int64_t{1} << 22}, std::vector<float>(std::size_t{1} << 22, 1.0f));
  struct Case {
    const char* name;
    Tensor tensor;
    std::string line;
  };
  // The byte size is positions times dimensions times 8, the size of an int64. For 2^40 rows of
  // {1, 0, 1} that is 2 * 2^40 positions of two coordinates, 2^45 bytes. The column {0, 2} has one
  // nonzero row, hence 2^40 * 2 * 8 = 2^44 bytes. The count 2^31 + 256 exceeds what a signed
  // 32-bit integer can hold and must still give the exact size.
  const std::vector<Case> cases = {
      {"one value expanded to 2^40", one.expand({k40}), "Failed to allocate memory of bytesize: 8796093022208"},
      {"one value expanded to 2^31 + 256", one.expand({k31 + 256}), "Failed to allocate memory of bytesize: 17179871232"},
      {"2^40 rows of {1, 0, 1}", typed({1, 3}, {1, 0, 1}, DType::kF32).expand({k40, 3}),
       "Failed to allocate memory of bytesize: 35184372088832"},
      {"a column {0, 2} widened to 2^40", typed({2, 1}, {0, 2}, DType::kI8).expand({2, k40}),
       "Failed to allocate memory of bytesize: 17592186044416"},
      {"2^22 dense ones", ones, "Failed to allocate memory of bytesize: 33554432"},
  };
  ketrovan::testing::HeapLimit limit;
  // 32 MiB is exactly what the smallest case, 2^22 dense ones, asks for. Where the host grants
  // that much, the allocation would succeed and the case would prove nothing.
  if (!limit.refuses(std::size_t{32} << 20)) GTEST_SKIP() << "this host does not cap the data segment";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    // The failure counter keeps running, so the test looks at its increase and not at its absolute
    // value.
    const uint64_t before = failureCount();
    EXPECT_FALSE(c.tensor.nonzero().defined());
    EXPECT_EQ(failureCount() - before, 1u);
    EXPECT_EQ(log.messages(), std::vector<std::string>{c.line});
  }
}

}  // namespace
}  // namespace ketrovan::tavrel
