// A client of libvyruntime.so that includes only the umbrella header.
#include <vyruntime/vyruntime.h>

#include <cstdlib>

#include <gtest/gtest.h>

namespace {

using namespace ketrovan;

TEST(PublicApi, StatusNamesLogLevelAndArrays) {
  EXPECT_EQ(getStatusCodeName(StatusCode::Model_BrokenZRB), "Model_BrokenZRB");
  setLogLevel(LogLevel::Warn);
  setLogLevel(LogLevel::Info);

  StatusCode status = StatusCode::InternalError;
  NDArray<float> array({2, 2}, status);
  ASSERT_EQ(status, StatusCode::OK);
  array.data()[3] = 1.5f;
  NDArray<float> copy = array;
  EXPECT_EQ(copy.data(), array.data());
  EXPECT_EQ(copy.data()[3], 1.5f);
}

// The shipped library carries the emulated platform: card 0 by default.
TEST(PublicApi, AvailableDeviceNumbers) {
  ::unsetenv("VYRUNTIME_VISIBLE_DEVICES");
  EXPECT_EQ(getAvailableDeviceNumbers(), std::vector<int32_t>{0});
}

}  // namespace
