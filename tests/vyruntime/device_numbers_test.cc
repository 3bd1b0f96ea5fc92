// getAvailableDeviceNumbers over sparse emulated cards and the visible list.
#include <vyruntime/functions.h>

#include <optional>

#include <gtest/gtest.h>

#include "support/emulated_card.h"
#include "support/env_guard.h"

namespace ketrovan {
namespace {

using testing::EmulatedCardTest;
using testing::EnvGuard;

// Swaps the emulated cards under one query: two adjacent cards read through a table of environment
// values, then two cards with a gap between their numbers.
class DeviceNumbersTest : public EmulatedCardTest {};

TEST_F(DeviceNumbersTest, CardsAndVisibleList) {
  useCards({0, 1});
  // Renumbering follows list position: "1" makes card 1 number 0, while in "5,1" the absent card 5
  // still uses up position 0, leaving card 1 as number 1. A duplicate or non-numeric entry yields
  // no devices.
  const std::pair<std::optional<std::string>, std::vector<int32_t>> cases[] = {
      {std::nullopt, {0, 1}}, {"0", {0, 1}}, {"1", {0}}, {"5,1", {1}}, {"1,1", {}}, {"x", {}},
      {"1,0", {0, 1}},
  };
  for (const auto& [visible, numbers] : cases) {
    EnvGuard env("VYRUNTIME_VISIBLE_DEVICES", visible);
    EXPECT_EQ(getAvailableDeviceNumbers(), numbers) << visible.value_or("<unset>");
  }
  // Outside the loop no row's list applies, so the gap must survive: 2 and 9, not 0 and 1.
  useCards({2, 9});
  EXPECT_EQ(getAvailableDeviceNumbers(), (std::vector<int32_t>{2, 9}));
}

}  // namespace
}  // namespace ketrovan
