// Element-type promotion and the broadcast checks.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "tavrel/free_functions.h"

namespace ketrovan::tavrel {
namespace {

using Shape = std::vector<int64_t>;

// A missing operand gives way to the other one, and a pair of missing operands yields no value.
// kUndefined is different: it is a value, so kF64 with kUndefined gives kUndefined and has_value()
// stays true.
TEST(PromoteTypesTest, BoolLowestThenByCode) {
  struct Case {
    OptionalDType a;
    OptionalDType b;
    OptionalDType expected;
  };
  const std::vector<Case> cases = {
      {DType::kU8, DType::kI8, DType::kI8},
      {DType::kBool, DType::kU8, DType::kU8},
      {DType::kI32, DType::kBool, DType::kI32},
      {OptionalDType(), DType::kBool, DType::kBool},
      {DType::kI16, OptionalDType(), DType::kI16},
      {DType::kF64, DType::kUndefined, DType::kUndefined},
      {DType::kI64, DType::kF32, DType::kF32},
      {DType::kF32, DType::kF32, DType::kF32},
  };
  for (const auto& c : cases) {
    const OptionalDType result = promoteTypes(c.a, c.b);
    EXPECT_EQ(result.code(), c.expected.code());
    EXPECT_TRUE(result.has_value());
  }
  EXPECT_FALSE(promoteTypes(OptionalDType(), OptionalDType()).has_value());
}

TEST(InferBroadcastShapeTest, TwoShapes) {
  struct Case {
    Shape a, b;
    bool ok;
    Shape shape, ratiosA, ratiosB;
  };
  // A ratio is how often an input repeats along a dimension: {3, 1} against {1, 4} gives {3, 4},
  // so the first repeats 1 and 4 times and the second 3 and 1 times. Size 0 also widens a 1, with
  // ratio 0 on that side, but does not match 2.
  const std::vector<Case> cases = {
      {{3, 1}, {1, 4}, true, {3, 4}, {1, 4}, {3, 1}},
      {{2, 3}, {1, 3}, true, {2, 3}, {1, 1}, {2, 1}},
      {{2, 3}, {1, 2}, false, {}, {}, {}},
      {{0}, {1}, true, {0}, {1}, {0}},
      {{0}, {2}, false, {}, {}, {}},
      {{5, 2, 3}, {3}, true, {3}, {1}, {1}},  // only the common trailing dimensions
  };
  for (const auto& c : cases) {
    Shape ra, rb, shape;
    ASSERT_EQ(inferBroadcastShape(c.a, c.b, ra, rb, shape), c.ok);
    // After a refusal the output vectors are not compared, so nothing here fixes their contents.
    if (!c.ok) continue;
    EXPECT_EQ(shape, c.shape);
    EXPECT_EQ(ra, c.ratiosA);
    EXPECT_EQ(rb, c.ratiosB);
  }
}

TEST(InferBroadcastShapeTest, ThreeShapes) {
  Shape ra, rb, rc, shape;
  ASSERT_TRUE(inferBroadcastShape(Shape{2, 1, 1}, Shape{1, 3, 1}, Shape{1, 1, 4}, ra, rb, rc, shape));
  EXPECT_EQ(shape, (Shape{2, 3, 4}));
  EXPECT_EQ(ra, (Shape{1, 3, 4}));
  EXPECT_EQ(rb, (Shape{2, 1, 4}));
  EXPECT_EQ(rc, (Shape{2, 3, 1}));
  Shape xa, xb, xc, xs;
  EXPECT_FALSE(inferBroadcastShape(Shape{2}, Shape{3}, Shape{1}, xa, xb, xc, xs));
}

TEST(InferExpandRatiosTest, SourceWidensToTarget) {
  Shape ratios;
  // The target comes first. The ratios cover the source's own dimensions, aligned at the end: 3 to
  // 3 is 1 and 1 to 4 is 4, while the leading 2 gets no entry.
  ASSERT_TRUE(inferExpandRatios(Shape{2, 3, 4}, Shape{3, 1}, ratios));
  EXPECT_EQ(ratios, (Shape{1, 4}));
  Shape refused;
  // A source with more dimensions than the target is refused even though the trailing sizes agree.
  EXPECT_FALSE(inferExpandRatios(Shape{3}, Shape{2, 3}, refused));
  Shape mismatch;
  EXPECT_FALSE(inferExpandRatios(Shape{3, 4}, Shape{2, 4}, mismatch));
}

}  // namespace
}  // namespace ketrovan::tavrel
