// Emulated-card fixtures: platform reset, stepped clock and the protocol-log check.
#include "support/emulated_card.h"

#include <cstring>

#include "os/device_io.h"
#include "os/os_clock.h"
#include "support/wait_until.h"

namespace ketrovan::testing {

// Brackets each test with a reset of the emulated platform and its clock, and reads the cards'
// request logs to tell what the runtime did. The platform is shared state reached through
// emu::card(number), and the helpers dereference its result unchecked, so the number must belong
// to a present card. The waiting helpers poll that state through waitUntil.
void EmulatedCardTest::SetUp() {
  emu::resetPlatform();
  os::useSteppedClock(true);
  os::setTimerPeriodAnswer(0);
  os::setAvailableMemoryAnswer(std::nullopt);
}

void EmulatedCardTest::TearDown() {
  // The logs have to be read before the platform is reset below. Comparing with an empty list,
  // rather than asking for emptiness, makes a failure print the logged entries.
  for (int number : emu::cardNumbers()) {
    EXPECT_EQ(emu::card(number)->protocolLog(), std::vector<std::string>{}) << "card " << number;
    EXPECT_EQ(emu::card(number)->strayReads(), std::vector<std::string>{}) << "card " << number;
  }
  os::useSteppedClock(false);
  os::setAvailableMemoryAnswer(std::nullopt);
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

void EmulatedCardTest::expectNothingAllocatedOrWritten(int number) {
  EXPECT_EQ(emu::card(number)->modelBlockCount(), 0u);
  // requestsOf filters by code alone, so a DMA read from the card fails this check as well.
  EXPECT_TRUE(requestsOf(kIoctlDma, number).empty());
  EXPECT_TRUE(requestsOf(kIoctlDirectWrite, number).empty());
}

size_t writesAt(const emu::EmulatedCard& card, uint64_t address) {
  size_t writes = 0;
  for (const emu::LoggedRequest& request : card.requests()) {
    if (request.code == kIoctlDma && request.input.size() == sizeof(DMARecord)) {
      DMARecord record{};
      std::memcpy(&record, request.input.data(), sizeof(record));
      // Only a transfer that starts exactly at the address counts, not one that merely covers it.
      writes += record.direction == kDmaToCard && record.cardAddress == address ? 1 : 0;
    } else if (request.code == kIoctlDirectWrite && request.input.size() == sizeof(DirectWriteRecord)) {
      // A direct write names the low half of an on-chip address (high half 1).
      DirectWriteRecord record{};
      std::memcpy(&record, request.input.data(), sizeof(record));
      // For 0x100002000 the high half is 1 and the low half 0x2000 is compared; a plain 0x2000
      // matches no direct write.
      writes += address >> 32 == 1 && record.addressLow == static_cast<uint32_t>(address) ? 1 : 0;
    }
  }
  return writes;
}

bool EmulatedCardTest::waitForLockWaiters(size_t count, int number) {
  return waitUntil([&] { return emu::card(number)->waitingLocks() == count; });
}

void EmulatedCardTest::setFlag(uint64_t address, uint8_t value, int number) {
  EXPECT_TRUE(emu::card(number)->writeMemory(address, &value, 1)) << "no card memory at " << address;
}

bool EmulatedCardTest::waitForHold(int cluster, int core, int number) {
  return waitUntil([&] { return emu::card(number)->held(cluster, core); });
}

}  // namespace ketrovan::testing
