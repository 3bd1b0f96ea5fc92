// The exported free functions: available device numbers over sparse emulated
// cards and the visible list; version, vendor and product texts.
#include <vyruntime/functions.h>

#include <optional>

#include <gtest/gtest.h>

#include "support/emulated_card.h"
#include "support/env_guard.h"
#include "vyruntime/base/runtime_statics.h"

namespace ketrovan {
namespace {

// Sets up emulated cards and a visible list, then compares the device numbers reported for each
// pairing. The guard for the list lives for one pass of the loop, so no case sees the value of
// another. The other tests run without this fixture and check fixed texts, the form of the git
// version and the load-time platforms.
class AvailableDevices : public testing::EmulatedCardTest {};

TEST_F(AvailableDevices, CardsAndVisibleList) {
  useCards({0, 1});
  // Numbers are positions in the list: "5,1" gives 1 because position 0 names an absent card. A
  // repeated or unreadable entry leaves nothing, and "0" alone gives the same as no list.
  const std::pair<std::optional<std::string>, std::vector<int32_t>> cases[] = {
      {std::nullopt, {0, 1}}, {"0", {0, 1}}, {"1", {0}}, {"5,1", {1}}, {"1,1", {}}, {"x", {}},
      {"1,0", {0, 1}},
  };
  for (const auto& [visible, numbers] : cases) {
    testing::EnvGuard env("VYRUNTIME_VISIBLE_DEVICES", visible);
    EXPECT_EQ(getAvailableDeviceNumbers(), numbers) << visible.value_or("<unset>");
  }
  useCards({2, 9});
  EXPECT_EQ(getAvailableDeviceNumbers(), (std::vector<int32_t>{2, 9}));
}

TEST(ExportedFunctions, Versions) {
  EXPECT_EQ(getVyRuntimeVersion(), "v1.2.0");
  const std::string git = getVyRuntimeGitVersion();
  ASSERT_EQ(git.size(), 8u);
  for (char c : git) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << git;
}

TEST(ExportedFunctions, VendorAndProduct) {
  EXPECT_EQ(getVyRuntimeVendor(), "ketrovan");
  EXPECT_EQ(getVyRuntimeProduct(), "velan2-v4");
}

TEST(RuntimeStatics, LoadTimeHardwareDescriptions) {
  const Platform& relocation = internal::relocationPlatform();
  const Platform& configuration = internal::configurationPlatform();
  // The two descriptions must be separate objects, so addresses are compared.
  EXPECT_NE(&relocation, &configuration);
  EXPECT_EQ(relocation.getName(), "Velan2");
  EXPECT_EQ(configuration.getClusters().size(), 2u);
  EXPECT_FALSE(internal::traceRecorder().isEnabled());
}

}  // namespace
}  // namespace ketrovan
