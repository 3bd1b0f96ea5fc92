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
  lendBlock(&kModelA, first, 64);
  lendBlock(&kModelB, second, 32);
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
    EXPECT_EQ(isLentRange(c.data, c.size), c.lent) << static_cast<const char*>(c.data) - first << " +" << c.size;
    EXPECT_EQ(isLentRange(&kModelA, c.data, c.size), c.byA)
        << static_cast<const char*>(c.data) - first << " +" << c.size;
  }
  EXPECT_TRUE(isLentBlock(&kModelA, first));
  EXPECT_FALSE(isLentBlock(&kModelA, first + 16)) << "a block is given back by its start only";
  EXPECT_FALSE(isLentBlock(&kModelB, first)) << "lent by the other model";
  EXPECT_FALSE(isLentBlock(&kModelA, nullptr));

  EXPECT_FALSE(returnBlock(&kModelB, first));
  EXPECT_TRUE(isLentRange(first, 64)) << "a model cannot give back another's block";
  EXPECT_TRUE(returnBlock(&kModelA, first));
  EXPECT_FALSE(isLentRange(first, 1));
  EXPECT_FALSE(isLentRange(first + 16, 8));
  EXPECT_TRUE(isLentRange(second, 32));
  EXPECT_FALSE(returnBlock(&kModelA, first)) << "given back twice";
  EXPECT_TRUE(returnBlock(&kModelB, second));
  EXPECT_FALSE(isLentRange(second, 0));
}

TEST(LentBlocksTest, DisposingOrClosingTheCardForgetsTheBlocks) {
  alignas(16) static char a[16];
  alignas(16) static char b[16];
  noteLaunch(&kModelA, &kCard);
  noteLaunch(&kModelB, &kCard);
  lendBlock(&kModelA, a, 16);
  lendBlock(&kModelB, b, 16);
  EXPECT_TRUE(isLaunched(&kModelA) && isLaunched(&kModelB));

  forgetModel(&kModelA);
  EXPECT_FALSE(isLaunched(&kModelA));
  EXPECT_FALSE(isLentRange(a, 16));
  EXPECT_TRUE(isLentRange(b, 16));

  noteLaunch(&kModelA, &kCard);
  lendBlock(&kModelA, a, 16);
  forgetCard(&kCard);
  EXPECT_FALSE(isLaunched(&kModelA) || isLaunched(&kModelB));
  EXPECT_FALSE(isLentRange(a, 16) || isLentRange(b, 16));
}

// A running call marks the blocks it works on; each mark is undone by the start
// useBlock gave, counted, and the marks of a forgotten block go with it.
TEST(LentBlocksTest, BlocksInUseByRunningCalls) {
  alignas(16) static char area[64];
  lendBlock(&kModelA, area, 64);
  EXPECT_EQ(useBlock(&kModelB, area), nullptr) << "lent by the other model";
  EXPECT_EQ(useBlock(&kModelA, nullptr), nullptr);
  EXPECT_EQ(useBlock(&kModelA, area + 70), nullptr);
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
