// Environment values: the flag test and the visible-devices list.
#include "vyruntime/base/env_var.h"

#include <optional>

#include <gtest/gtest.h>

#include "support/env_guard.h"
#include "support/log_capture.h"

namespace ketrovan {
namespace {

using testing::EnvGuard;

TEST(IsEnvFlagOn, OffOnlyWhenUnsetEmptyOrExactlyZero) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {"", false}, {"0", false},
      {"1", true},           {"00", true}, {"no", true}, {"false", true}, {" 0", true},
  };
  for (const auto& [value, on] : cases) {
    EnvGuard guard("VY_TEST_FLAG", value);
    EXPECT_EQ(isEnvFlagOn("VY_TEST_FLAG"), on) << value.value_or("<unset>");
  }
}

TEST(VisibleDevices, ParsesLeadingNumberList) {
  const std::pair<const char*, std::vector<int32_t>> cases[] = {
      {"2,0", {2, 0}},
      {"3,", {3}},
      {"", {}},
      {"1,,2", {1}},
      {"2 ,3", {2}},
      {" 1", {}},
      {"+1", {}},
      {"-", {}},
      {"1,0x2", {1, 0}},
      {"1-2", {1, -2}},
      {"-1", {-1}},
      {"7,99999999999,3", {7}},
      {"2147483647,-2147483648", {2147483647, -2147483648}},
      {"5,2147483648", {5}},
      {"5,-2147483649", {5}},
  };
  for (const auto& [value, expected] : cases) {
    EnvGuard guard("VYRUNTIME_VISIBLE_DEVICES", std::string(value));
    StatusCode status = StatusCode::InternalError;
    EXPECT_EQ(getVisibleDevicesFromEnv(status), expected) << value;
    EXPECT_EQ(status, StatusCode::OK) << value;
  }
}

TEST(VisibleDevices, UnsetAndDuplicatesAreInternalError) {
  {
    EnvGuard guard("VYRUNTIME_VISIBLE_DEVICES", std::nullopt);
    StatusCode status = StatusCode::OK;
    EXPECT_TRUE(getVisibleDevicesFromEnv(status).empty());
    EXPECT_EQ(status, StatusCode::InternalError);
  }
  EnvGuard guard("VYRUNTIME_VISIBLE_DEVICES", std::string("1,2,1"));
  testing::LogCapture log;
  StatusCode status = StatusCode::OK;
  EXPECT_TRUE(getVisibleDevicesFromEnv(status).empty());
  EXPECT_EQ(status, StatusCode::InternalError);
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_EQ(log.messages()[0], "Duplicate device IDs found in VYRUNTIME_VISIBLE_DEVICES='1,2,1'");
  EXPECT_EQ(log.lines()[0][0], 'E');
}

}  // namespace
}  // namespace ketrovan
