// The registry that decides whether memory behind a Python Buffer may be touched.
#include <gtest/gtest.h>

#include <cstdint>

#include "lent_blocks.h"

namespace ketrovan::python {
namespace {

TEST(LentBlocksTest, RangesInsideALentBlockOnly) {
  alignas(16) static char first[64];
  alignas(16) static char second[32];
  lendBlock(first, 64);
  lendBlock(second, 32);
  const struct {
    const void* data;
    uint64_t size;
    bool lent;
  } cases[] = {
      {first, 64, true},        {first, 0, true},        {first + 16, 48, true},   {first + 64, 0, true},
      {first, 65, false},       {first + 1, 64, false},  {first + 63, 2, false},   {second + 31, 1, true},
      {second, 33, false},      {nullptr, 0, false},     {first + 8, UINT64_MAX, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isLentRange(c.data, c.size), c.lent)
        << static_cast<const char*>(c.data) - first << " +" << c.size;
  }
  returnBlock(first);
  EXPECT_FALSE(isLentRange(first, 1));
  EXPECT_FALSE(isLentRange(first + 16, 8));
  EXPECT_TRUE(isLentRange(second, 32));
  returnBlock(second);
  EXPECT_FALSE(isLentRange(second, 0));
  returnBlock(second);  // giving back twice is harmless
}

}  // namespace
}  // namespace ketrovan::python
