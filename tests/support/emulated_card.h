// Emulated-card fixtures: a fresh emulated platform with the stepped clock for
// each test (and the system's figure of available memory again after it), the
// check that no card logged a protocol violation, and the flags that hold a
// core's run while a test keeps them set.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emu/emulated_platform.h"
#include "protocol/wire_records.h"

namespace ketrovan::testing {

class EmulatedCardTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Replaces the cards of the platform (card 0 is there by default).
  void useCards(const std::vector<int>& numbers);
  std::shared_ptr<emu::EmulatedCard> card(int number = 0) { return emu::card(number); }
  // The logged requests of a card with this code.
  std::vector<emu::LoggedRequest> requestsOf(uint32_t code, int number = 0);
  // The card holds no model memory and logged no write since its requests
  // were last cleared: what a launch refused before it began leaves.
  void expectNothingAllocatedOrWritten(int number = 0);
  // Waits until exactly count lock requests wait on the card for their grant;
  // false after 20 s.
  bool waitForLockWaiters(size_t count, int number = 0);
  // Sets the flag byte at a card address: a run whose program holds while it
  // is set (CardProgram::holdWhile) goes on once it is 0. On the real clock
  // only: on the stepped clock the runtime's wait for the core would step
  // past its time-out at once.
  void setFlag(uint64_t address, uint8_t value, int number = 0);
  // Waits until the core's run is held by its program; false after 20 s.
  bool waitForHold(int cluster, int core, int number = 0);
};

// Writes into card memory that began at this address, DMA and direct, among
// the card's logged requests: a program's loads when it is the address of an
// instruction memory.
size_t writesAt(const emu::EmulatedCard& card, uint64_t address);

template <typename Record>
Record recordOf(const emu::LoggedRequest& request) {
  Record record{};
  EXPECT_EQ(request.input.size(), sizeof(Record));
  if (request.input.size() == sizeof(Record)) std::memcpy(&record, request.input.data(), sizeof(Record));
  return record;
}

}  // namespace ketrovan::testing
