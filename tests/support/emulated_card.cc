// Emulated-card fixtures: platform reset, stepped clock and the protocol-log check.
#include "support/emulated_card.h"

#include "os/device_io.h"
#include "os/os_clock.h"

namespace ketrovan::testing {

void EmulatedCardTest::SetUp() {
  emu::resetPlatform();
  os::useSteppedClock(true);
  os::setTimerPeriodAnswer(0);
}

void EmulatedCardTest::TearDown() {
  for (int number : emu::cardNumbers()) {
    EXPECT_EQ(emu::card(number)->protocolLog(), std::vector<std::string>{}) << "card " << number;
  }
  os::useSteppedClock(false);
  emu::resetPlatform();
}

void EmulatedCardTest::useCards(const std::vector<int>& numbers) { emu::setCardNumbers(numbers); }

std::vector<emu::LoggedRequest> EmulatedCardTest::requestsOf(uint32_t code, int number) {
  std::vector<emu::LoggedRequest> result;
  for (auto& request : emu::card(number)->requests()) {
    if (request.code == code) result.push_back(std::move(request));
  }
  return result;
}

}  // namespace ketrovan::testing
