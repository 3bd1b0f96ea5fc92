// The registry that decides whether memory behind a Python Buffer may be touched.
#include <gtest/gtest.h>

#include <cstdint>

#include "lent_blocks.h"

namespace ketrovan::python {
namespace {

// Stand-ins for models and cards: only their addresses matter.
char kModelA;
char kModelB;
char kCard;

TEST(LentBlocksTest, RangesInsideALentBlockOnly) {
  alignas(16) static char area[128];  // a gap between the blocks
  char* first = area;
  char* second = area + 80;
  const uint64_t a = lendBlock(&kModelA, first, 64);
  const uint64_t b = lendBlock(&kModelB, second, 32);
  ASSERT_NE(a, 0u);
  ASSERT_NE(a, b);
  // Each block's own lending, whatever the range.
  const auto lendingAt = [&](const void* data) { return data >= second ? b : a; };
  const struct {
    const void* data;
    uint64_t size;
    bool lent;
    bool byA;  // lent by model A
  } cases[] = {
      {first, 64, true, true},         {first, 0, true, true},          {first + 16, 48, true, true},
      {first + 64, 0, true, true},     {first, 65, false, false},       {first + 1, 64, false, false},
      {first + 63, 2, false, false},   {second + 31, 1, true, false},   {second, 33, false, false},
      {nullptr, 0, false, false},      {first + 8, UINT64_MAX, false, false},
  };
  for (const auto& c : cases) {
    const uint64_t lending = lendingAt(c.data);
    EXPECT_EQ(isLentRange(c.data, c.size, lending), c.lent)
        << static_cast<const char*>(c.data) - first << " +" << c.size;
    EXPECT_EQ(isLentRange(&kModelA, c.data, c.size, lending), c.byA)
        << static_cast<const char*>(c.data) - first << " +" << c.size;
  }
  EXPECT_FALSE(isLentRange(first, 64, b)) << "another lending's number";
  EXPECT_FALSE(isLentRange(&kModelA, first, 64, 0));
  EXPECT_TRUE(isLentBlock(&kModelA, first, a));
  EXPECT_FALSE(isLentBlock(&kModelA, first, b));
  EXPECT_FALSE(isLentBlock(&kModelA, first + 16, a)) << "a block is given back by its start only";
  EXPECT_FALSE(isLentBlock(&kModelB, first, a)) << "lent by the other model";
  EXPECT_FALSE(isLentBlock(&kModelA, nullptr, a));

  EXPECT_FALSE(returnBlock(&kModelB, first));
  EXPECT_TRUE(isLentRange(first, 64, a)) << "a model cannot give back another's block";
  EXPECT_TRUE(returnBlock(&kModelA, first));
  EXPECT_FALSE(isLentRange(first, 1, a));
  EXPECT_FALSE(isLentRange(first + 16, 8, a));
  EXPECT_TRUE(isLentRange(second, 32, b));
  EXPECT_FALSE(returnBlock(&kModelA, first)) << "given back twice";
  EXPECT_TRUE(returnBlock(&kModelB, second));
  EXPECT_FALSE(isLentRange(second, 0, b));
}

// The pool lends a returned block again for a request of its size: the new
// lending is a block of its own, and what the earlier lending's Buffer names
// is refused even though address and size are the same.
TEST(LentBlocksTest, ABlockLentAgainIsNotTheEarlierLending) {
  alignas(16) static char area[64];
  const uint64_t earlier = lendBlock(&kModelA, area, 64);
  EXPECT_TRUE(returnBlock(&kModelA, area));
  const uint64_t later = lendBlock(&kModelA, area, 64);
  EXPECT_NE(later, earlier);
  EXPECT_TRUE(isLentRange(&kModelA, area, 64, later));
  EXPECT_FALSE(isLentRange(&kModelA, area, 64, earlier));
  EXPECT_FALSE(isLentRange(area, 1, earlier));
  EXPECT_FALSE(isLentBlock(&kModelA, area, earlier));
  EXPECT_EQ(lendBlock(&kModelA, nullptr, 8), 0u) << "no memory, no lending";
  EXPECT_TRUE(returnBlock(&kModelA, area));
}

TEST(LentBlocksTest, DisposingOrClosingTheCardForgetsTheBlocks) {
  alignas(16) static char a[16];
  alignas(16) static char b[16];
  noteLaunch(&kModelA, &kCard);
  noteLaunch(&kModelB, &kCard);
  uint64_t byA = lendBlock(&kModelA, a, 16);
  const uint64_t byB = lendBlock(&kModelB, b, 16);
  EXPECT_TRUE(isLaunched(&kModelA) && isLaunched(&kModelB));

  forgetModel(&kModelA);
  EXPECT_FALSE(isLaunched(&kModelA));
  EXPECT_FALSE(isLentRange(a, 16, byA));
  EXPECT_TRUE(isLentRange(b, 16, byB));

  noteLaunch(&kModelA, &kCard);
  byA = lendBlock(&kModelA, a, 16);
  forgetCard(&kCard);
  EXPECT_FALSE(isLaunched(&kModelA) || isLaunched(&kModelB));
  EXPECT_FALSE(isLentRange(a, 16, byA) || isLentRange(b, 16, byB));
}

// A Buffer keeps the launch that lent it: that launch is over once its model
// is disposed or its card closed, and stays over when the model is launched
// again.
TEST(LentBlocksTest, ALaunchEndsWithItsModelOrCard) {
  noteLaunch(&kModelA, &kCard);
  const uint64_t first = launchOf(&kModelA);
  EXPECT_NE(first, 0u);
  EXPECT_FALSE(hasLaunchEnded(first));
  EXPECT_FALSE(hasLaunchEnded(0)) << "a Buffer made in Python was lent by no launch";
  forgetModel(&kModelA);
  EXPECT_EQ(launchOf(&kModelA), 0u);
  EXPECT_TRUE(hasLaunchEnded(first));

  noteLaunch(&kModelA, &kCard);
  noteLaunch(&kModelB, &kCard);
  const uint64_t second = launchOf(&kModelA);
  const uint64_t byB = launchOf(&kModelB);
  EXPECT_NE(second, first);
  EXPECT_NE(byB, second);
  EXPECT_TRUE(hasLaunchEnded(first)) << "launched again, the earlier launch stays over";
  EXPECT_FALSE(hasLaunchEnded(second) || hasLaunchEnded(byB));
  forgetCard(&kCard);
  EXPECT_TRUE(hasLaunchEnded(second) && hasLaunchEnded(byB));
}

// A running call marks the blocks it works on; each mark is undone by the start
// useBlock gave, counted, and the marks of a forgotten block go with it.
TEST(LentBlocksTest, BlocksInUseByRunningCalls) {
  alignas(16) static char area[80];  // the block and a few bytes past it
  lendBlock(&kModelA, area, 64);
  EXPECT_EQ(useBlock(&kModelB, area), nullptr) << "lent by the other model";
  EXPECT_EQ(useBlock(&kModelA, nullptr), nullptr);
  EXPECT_EQ(useBlock(&kModelA, area + 70), nullptr) << "past the block";
  EXPECT_FALSE(isBlockInUse(&kModelA, area));

  const void* first = useBlock(&kModelA, area + 16);
  const void* second = useBlock(&kModelA, area);
  EXPECT_EQ(first, area);
  EXPECT_EQ(second, area);
  EXPECT_TRUE(isBlockInUse(&kModelA, area));
  EXPECT_FALSE(isBlockInUse(&kModelB, area));
  endBlockUse(first);
  EXPECT_TRUE(isBlockInUse(&kModelA, area)) << "one call still runs";
  endBlockUse(second);
  EXPECT_FALSE(isBlockInUse(&kModelA, area));
  endBlockUse(second);  // more ends than uses change nothing
  EXPECT_FALSE(isBlockInUse(&kModelA, area));

  useBlock(&kModelA, area);
  forgetModel(&kModelA);
  EXPECT_FALSE(isBlockInUse(&kModelA, area));
  endBlockUse(area);
  lendBlock(&kModelA, area, 64);
  EXPECT_FALSE(isBlockInUse(&kModelA, area)) << "a block lent again starts unused";
  EXPECT_TRUE(returnBlock(&kModelA, area));
}

}  // namespace
}  // namespace ketrovan::python
