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
  // nullopt leaves the variable unset, while "" sets it to empty text; both read as off. The text
  // is compared, not its numeric value, so "00" and " 0" are on although they would parse as zero.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {"", false}, {"0", false},
      {"1", true},           {"00", true}, {"no", true}, {"false", true}, {" 0", true},
  };
  for (const auto& [value, on] : cases) {
    EnvGuard guard("VY_TEST_FLAG", value);
    EXPECT_EQ(isEnvFlagOn("VY_TEST_FLAG"), on) << value.value_or("<unset>");
  }
}

// Text that is no card number ends the list, with a warning naming what
// the list leaves out.
TEST(VisibleDevices, ParsesLeadingNumberList) {
  struct Case {
    const char* value;
    std::vector<int32_t> expected;
    const char* leftOut;  // null: the whole value was read
  };
  // A number is kept once its digits are read, even when bad text follows: "1,0x2" keeps 1 and 0
  // and leaves out "x2". A trailing comma is accepted, but an empty entry between commas ends the
  // list. A minus sign is allowed, a plus sign or leading space is not. A value outside int32_t is
  // left out whole, not cut down: 2147483647 is read, 2147483648 is not.
  const Case cases[] = {
      {"2,0", {2, 0}, nullptr},
      {"3,", {3}, nullptr},
      {"", {}, nullptr},
      {"1,,2", {1}, ",2"},
      {"2 ,3", {2}, " ,3"},
      {" 1", {}, " 1"},
      {"+1", {}, "+1"},
      {"-", {}, "-"},
      {"1,0x2", {1, 0}, "x2"},
      {"1-2", {1, -2}, nullptr},
      {"-1", {-1}, nullptr},
      {"7,99999999999,3", {7}, "99999999999,3"},
      {"2147483647,-2147483648", {2147483647, -2147483648}, nullptr},
      {"5,2147483648", {5}, "2147483648"},
      {"5,-2147483649", {5}, "-2147483649"},
  };
  for (const Case& c : cases) {
    EnvGuard guard("VYRUNTIME_VISIBLE_DEVICES", std::string(c.value));
    testing::LogCapture log;
    // Starts as an error so that the OK checked below must come from the call, even when the list
    // is cut short.
    StatusCode status = StatusCode::InternalError;
    EXPECT_EQ(getVisibleDevicesFromEnv(status), c.expected) << c.value;
    EXPECT_EQ(status, StatusCode::OK) << c.value;
    if (c.leftOut == nullptr) {
      EXPECT_TRUE(log.messages().empty()) << c.value;
      continue;
    }
    // Stops the test here on a wrong count, since the next checks index the first message.
    ASSERT_EQ(log.messages().size(), 1u) << c.value;
    EXPECT_EQ(log.messages()[0], "VYRUNTIME_VISIBLE_DEVICES='" + std::string(c.value) + "' has no card number from '" +
                                     c.leftOut + "' on: only the " + std::to_string(c.expected.size()) +
                                     " card number(s) before it are used.");
    EXPECT_EQ(log.lines()[0][0], 'W') << c.value;
  }
}

TEST(VisibleDevices, UnsetAndDuplicatesAreInternalError) {
  {
    // Unlike the empty value above, which gives an empty list with OK, an unset variable gives an
    // empty list with an error; only the status tells them apart.
    EnvGuard guard("VYRUNTIME_VISIBLE_DEVICES", std::nullopt);
    StatusCode status = StatusCode::OK;
    EXPECT_TRUE(getVisibleDevicesFromEnv(status).empty());
    EXPECT_EQ(status, StatusCode::InternalError);
  }
  // The two 1s are not neighbours, and the whole list is refused instead of being reduced to 1,2.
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
