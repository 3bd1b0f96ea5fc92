// The names of the status codes.
#include <vyruntime/status.h>

#include <gtest/gtest.h>

namespace ketrovan {
namespace {

TEST(StatusCodeName, NamedCodes) {
  // The codes are written as numbers, not enumerators, so that renumbering a code fails here.
  const std::pair<int32_t, const char*> cases[] = {
      {0, "OK"},
      {1, "Driver_NotInitialized"},
      {3, "Model_FailedToLoadZRB"},
      {16, "Model_ZRBAndModelConfigNotMatch"},
      {20, "Model_BrokenZRB"},
      {23, "InternalError"},
      {26, "Model_IsPacked"},
      {30, "MemoryPool_AllocatorNotSet"},
      {32, "Model_FailedToAllocMemory"},
      {39, "BadAlloc"},
      {58, "Future_NotValid"},
      {66, "Model_InvalidBatchParam"},
  };
  for (const auto& [code, name] : cases) {
    EXPECT_EQ(getStatusCodeName(static_cast<StatusCode>(code)), name) << code;
  }
}

TEST(StatusCodeName, NumbersWithoutCodeGiveEmptyText) {
  // 24, 25 and 31 are gaps inside the range, and 67 is the first number past its end.
  for (int32_t code : {24, 25, 31, 67, 1000, -1, INT32_MIN}) {
    EXPECT_EQ(getStatusCodeName(static_cast<StatusCode>(code)), "") << code;
  }
}

// 0 to 66 are 67 numbers, and without the gaps 24, 25 and 31 there remain 64. A code added or
// dropped in this range changes the count.
TEST(StatusCodeName, SixtyFourNamedCodes) {
  int named = 0;
  for (int32_t code = 0; code <= 66; ++code) {
    named += !getStatusCodeName(static_cast<StatusCode>(code)).empty();
  }
  EXPECT_EQ(named, 64);
}

}  // namespace
}  // namespace ketrovan
