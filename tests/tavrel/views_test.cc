// Views and shape operations: resulting shapes and byte strides, sharing, the
// refusals and their messages, and flip.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "tavrel/free_functions.h"
#include "tavrel/tensor.h"
#include "tavrel/view_strides.h"
#include "tensor_test_util.h"

namespace ketrovan::tavrel {
namespace {

using ketrovan::testing::LogCapture;
using testing::iota;
using testing::valuesOf;
using Shape = std::vector<int64_t>;

// Each table pairs a finished result with the shape and byte strides it must have, and expectViews
// compares them and the block pointer with the input's. Inputs come from iota, which numbers float
// elements from 0 in row-major order, so the values read back show which elements a view or copy
// visits and in what order. Most refused operations return an undefined tensor and log a message,
// collected by a LogCapture that must be alive during the call. Out-of-range squeeze and unsqueeze
// log as well but keep the tensor.
struct ViewCase {
  const char* name;
  Tensor result;
  Shape shape;
  Shape strides;
};

// The results arrive ready made, so a whole table has been computed before its first check. The
// input must be the tensor they were made from, since its block is the one compared.
void expectViews(const Tensor& input, const std::vector<ViewCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.result.mShape, c.shape);
    EXPECT_EQ(c.result.mStrides, c.strides);
    EXPECT_EQ(c.result.mBase, input.mBase);  // shares the block
  }
}

TEST(ViewTest, ShapesAndStrides) {
  const Tensor t = iota({2, 3, 4});
  // The input strides are {48, 16, 4}. A -1 takes what is left, 24 / 4 = 6. flatten(1) joins 3 and
  // 4 into 12 at the inner stride 4, while permute and transpose only reorder the entries. An
  // unsqueezed dimension in front gets the size times the stride of the one behind it, 2 * 48 =
  // 96.
  expectViews(t, {
                     {"view -1", t.view({-1, 4}), {6, 4}, {16, 4}},
                     {"reshape", t.reshape({4, 6}), {4, 6}, {24, 4}},
                     {"flatten()", t.flatten(), {24}, {4}},
                     {"flatten(1)", t.flatten(1), {2, 12}, {48, 4}},
                     {"flatten(1, 1)", t.flatten(1, 1), {2, 3, 4}, {48, 16, 4}},
                     {"permute", t.permute({2, 0, 1}), {4, 2, 3}, {4, 48, 16}},
                     {"permute negative", t.permute({-1, 0, 1}), {4, 2, 3}, {4, 48, 16}},
                     {"transpose", t.transpose(0, -1), {4, 3, 2}, {4, 16, 48}},
                     {"transpose same", t.transpose(0, 0), {2, 3, 4}, {48, 16, 4}},
                     {"unsqueeze end", t.unsqueeze(3), {2, 3, 4, 1}, {48, 16, 4, 4}},
                     {"unsqueeze -1", t.unsqueeze(-1), {2, 3, 4, 1}, {48, 16, 4, 4}},
                     {"unsqueeze front", t.unsqueeze(0), {1, 2, 3, 4}, {96, 48, 16, 4}},
                 });
  const Tensor column = iota({3, 1});
  // Growing a dimension of size 1 gives it stride 0, so all four columns read the same element. A
  // -1 keeps the size, and a size that does not change keeps its stride.
  expectViews(column, {{"expand", column.expand({-1, 4}), {3, 4}, {4, 0}},
                       {"expand same", column.expand({3, 1}), {3, 1}, {4, 4}}});
  const Tensor ones = iota({1, 3, 1});
  expectViews(ones, {{"squeeze()", ones.squeeze(), {3}, {4}},
                     {"squeeze(1)", ones.squeeze(1), {1, 3, 1}, {12, 4, 4}},
                     {"squeeze(-1)", ones.squeeze(-1), {1, 3}, {12, 4}}});
  const Tensor one = iota({1});
  expectViews(one, {{"one element", one.reshape({1, 1, 1}), {1, 1, 1}, {4, 4, 4}},
                    {"squeeze to 0-d", one.squeeze(), {}, {}}});
  const Tensor empty = iota({0, 5});
  // The size 0 counts as 1 for the stride in front of it, which is 4 and not 0.
  expectViews(empty, {{"no elements", empty.reshape({5, 0}), {5, 0}, {4, 4}}});
  const Tensor scalar = iota({});
  expectViews(scalar, {{"0-d unsqueeze", scalar.unsqueeze(0), {1}, {4}}});
}

TEST(ViewTest, CalcViewStridesFollowsChunks) {
  // 2 x 3 x 4 transposed to 2 x 4 x 3: every dimension is a chunk of its own.
  const Shape oldShape = {2, 4, 3};
  const Shape oldStrides = {48, 4, 16};
  // Joining 4 and 3 would need an outer stride of 3 * 16 = 48, but it is 4. No strides can express
  // that, which the empty result reports.
  EXPECT_TRUE(calcViewStrides(Shape{2, 12}, oldShape, oldStrides).empty());
  // Splitting stays inside one chunk and so works: 4 at stride 4 becomes 2 x 2 at strides 2 * 4 =
  // 8 and 4.
  EXPECT_EQ(calcViewStrides(Shape{2, 2, 2, 3}, oldShape, oldStrides), (Shape{48, 8, 4, 16}));
  // Here 12 = 3 * 4, so both dimensions form one chunk of 6 at stride 4, and the leading 1 gets 6
  // * 4 = 24.
  EXPECT_EQ(calcViewStrides(Shape{1, 6}, Shape{2, 3}, Shape{12, 4}), (Shape{24, 4}));
  EXPECT_EQ(calcViewStrides(Shape{2, 1, 3, 1}, Shape{2, 3}, Shape{12, 4}), (Shape{12, 12, 4, 4}));
}

TEST(ViewTest, ReshapeCopiesOnlyWhatViewsCannotExpress) {
  // Shape {4, 3} with strides {4, 16}: stepping through a row moves 16 bytes, but the next row
  // starts 4 bytes after the last, so no single stride walks all 12 elements.
  const Tensor transposed = iota({3, 4}).transpose(0, 1);
  LogCapture log;
  EXPECT_FALSE(transposed.view({12}).defined());
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"view: Passed shape is not compatible with this tensor's size "
                                     "and stride. Use `reshape` instead."});
  const Tensor copy = transposed.reshape({12});
  EXPECT_NE(copy.mBase, transposed.mBase);
  EXPECT_EQ(valuesOf<float>(copy), (std::vector<float>{0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11}));
  // A transpose seen with a split dimension is still a view.
  const Tensor split = iota({2, 3, 4}).transpose(1, 2).view({2, 2, 2, 3});
  EXPECT_EQ(split.mStrides, (Shape{48, 8, 4, 16}));
  // Dimensions 4 and 3 still cannot be joined, so flatten copies on both sides; equal values show
  // that the split view keeps the transposed order.
  EXPECT_EQ(valuesOf<float>(split.flatten()), valuesOf<float>(iota({2, 3, 4}).transpose(1, 2)));
}

TEST(ViewTest, Refusals) {
  const Tensor t = iota({2, 3, 4});
  // With no elements, any target holding a 0 has a matching count, so the -1 and the negative size
  // need checks of their own.
  const Tensor empty = iota({0, 3});
  struct Case {
    const char* name;
    Tensor result;
    std::vector<std::string> messages;
  };
  // Takes the operation as a callable so that it runs while this case's own capture is alive; a
  // ready result would have logged before it.
  const auto run = [](const char* name, auto op, std::vector<std::string> messages) {
    LogCapture log;
    Case c{name, op(), {}};
    c.messages = log.messages();
    EXPECT_EQ(c.messages, messages) << name;
    return c;
  };
  // In the first case -1 becomes 24 / 5 = 4 by integer division, and 4 * 5 = 20 is the target_n of
  // the message. The reversed flatten range is caught only by the element count, hence the message
  // of reshape.
  const std::vector<Case> cases = {
      run("count", [&] { return t.view({-1, 5}); },
          {"view: The number of elements in the target shape is not the same as in the original "
           "shape. n: 24, target_n:20"}),
      run("reshape count", [&] { return t.reshape({5, 5}); },
          {"reshape: The number of elements in the target shape is not the same as in the original "
           "shape"}),
      run("two -1", [&] { return t.view({-1, -1}); }, {"There are 2 or more '-1's in shape."}),
      run("-1 beside 0", [&] { return empty.reshape({-1, 0}); },
          {"Cannot infer the '-1' size of shape [-1, 0], which holds a 0."}),
      run("negative size", [&] { return empty.view({-3, 0}); }, {"Invalid size (-3) in shape [-3, 0]."}),
      run("expand count", [&] { return iota({3, 1}).expand({3, 4, 1}); },
          {"expand: sizes don't match with shape."}),
      run("expand non-1", [&] { return iota({3, 2}).expand({3, 4}); },
          {"expand: Can't expand on non-1 dimension (1th)"}),
      run("expand negative", [&] { return iota({3, 1}).expand({3, -2}); },
          {"expand: Invalid size (-2) for dimension 1."}),
      run("permute count", [&] { return t.permute({0, 1}); }, {"Ndim mismatch, 3 vs. 2"}),
      run("permute range", [&] { return t.permute({0, 1, 3}); }, {"Dim (3) is out of range"}),
      run("transpose dim1", [&] { return t.transpose(0, 3); },
          {"transpose: dim1 (3) is out of range (ndim: 3)"}),
      run("transpose dim0", [&] { return t.transpose(-4, 0); },
          {"transpose: dim0 (-4) is out of range (ndim: 3)"}),
      run("flatten range", [&] { return t.flatten(1, 5); }, {"End dim (5) is out of range (ndim: 3)"}),
      run("flatten reversed", [&] { return t.flatten(2, 0); },
          {"reshape: The number of elements in the target shape is not the same as in the original "
           "shape"}),
      run("flip", [&] { return iota({2, 2}).flip({2}); },
          {"flip: dim (2) in dims is out of range (ndim: 2)"}),
  };
  for (const auto& c : cases) EXPECT_FALSE(c.result.defined()) << c.name;
}

TEST(ViewTest, OutOfRangeDimsThatKeepTheTensor) {
  const Tensor t = iota({1, 3, 1});
  LogCapture log;
  const Tensor squeezed = t.squeeze(5);
  const Tensor unsqueezed = t.unsqueeze(-5);
  EXPECT_EQ(squeezed.mShape, t.mShape);
  EXPECT_EQ(unsqueezed.mShape, t.mShape);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"Dim (5) is out of range", "Dim (-5) is out of range"}));

  log.clear();
  // A 0-d tensor has no dimension for the defaults 0 and -1 to name, so both are logged, yet the
  // result still has shape {1}.
  const Tensor flat = iota({}).flatten();
  EXPECT_EQ(flat.mShape, Shape{1});
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"Start dim (0) is out of range (ndim: 0)",
                                                      "End dim (-1) is out of range (ndim: 0)"}));
  EXPECT_EQ(log.lines().front().front(), 'W');
}

TEST(ViewTest, StrideMovesOfTheUndefinedTensor) {
  // Its one dimension of size 0 has no stride entry to swap, pick or negate.
  const Tensor undefined;
  // Dims 0 and -1 are in range for that one dimension, so these calls must stay silent, unlike the
  // refusals.
  LogCapture log;
  EXPECT_FALSE(undefined.transpose(0, -1).defined());
  EXPECT_FALSE(undefined.permute({0}).defined());
  EXPECT_FALSE(undefined.flip({0}).defined());
  EXPECT_TRUE(log.messages().empty());
}

TEST(ViewTest, EmptyShapesWhoseOtherSizesOverflow) {
  // A 0 makes the element count and the block 0, whatever the other sizes multiply to.
  constexpr int64_t kHuge = int64_t{1} << 40;
  LogCapture log;
  // Multiplied from the left, 2^40 * 2^40 = 2^80 leaves the int64 range before the 0 is reached.
  const Tensor empty(Shape{kHuge, kHuge, 0}, DType::kF32);
  EXPECT_EQ(empty.numel(), 0);
  EXPECT_EQ(empty.flatten().mShape, Shape{0});
  // With the 0 in front, a product built from the last size, as row-major strides are, meets the
  // large sizes first.
  EXPECT_EQ(iota({0}).view({0, kHuge, kHuge}).mShape, (Shape{0, kHuge, kHuge}));
  EXPECT_TRUE(log.messages().empty());
}

TEST(AsStridedTest, ReplacesShapeAndStridesKeepsOffset) {
  Tensor t = iota({4, 4});
  // Offset and strides count bytes: 4 skips one float, and 20 is one row of 16 plus one column of
  // 4, which visits 1, 6 and 11.
  t.mOffset = 4;
  const Tensor diagonal = as_strided(t, {3}, {20});
  EXPECT_EQ(valuesOf<float>(diagonal), (std::vector<float>{1, 6, 11}));
  EXPECT_EQ(diagonal.storage(), t.storage());
}

TEST(FlipTest, ReversesListedDimensionsIntoACopy) {
  const Tensor t = iota({2, 2});
  const Tensor rows = t.flip({0});
  EXPECT_NE(rows.mBase, t.mBase);
  EXPECT_EQ(valuesOf<float>(rows), (std::vector<float>{2, 3, 0, 1}));
  // A dimension listed twice is reversed twice, which restores its order.
  EXPECT_EQ(valuesOf<float>(t.flip({0, 0})), (std::vector<float>{0, 1, 2, 3}));
  EXPECT_EQ(valuesOf<float>(t.flip({-1, 0})), (std::vector<float>{3, 2, 1, 0}));
  // The transposed rows are {0, 3}, {1, 4} and {2, 5}, so flip has to follow the input's strides
  // rather than the order in the block.
  EXPECT_EQ(valuesOf<float>(iota({2, 3}).transpose(0, 1).flip({1})),
            (std::vector<float>{3, 0, 4, 1, 5, 2}));
  const Tensor scalar = iota({});
  const Tensor flipped = scalar.flip({7});  // dims are not looked at for one element
  EXPECT_EQ(flipped.mShape, Shape{});
  EXPECT_NE(flipped.mBase, scalar.mBase);
  EXPECT_EQ(iota({0, 3}).flip({0}).mShape, (Shape{0, 3}));
}

}  // namespace
}  // namespace ketrovan::tavrel
