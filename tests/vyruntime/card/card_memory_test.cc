// Direct and interleaved card-memory transfers through the card device.
#include "vyruntime/card/card_memory.h"

#include <numeric>

#include <gtest/gtest.h>

#include "support/emulated_card.h"
#include "vyruntime/card/velan_device.h"

namespace ketrovan {
namespace {

using testing::EmulatedCardTest;
using testing::recordOf;

// Checks how a range is spread over four channels in 256-byte units, first with the split
// functions on plain vectors and then through writeCardMemory and readCardMemory on the emulated
// card. Channel windows lie 0x200000000 apart from 0x800000000, and an interleaved transfer
// becomes one DMA for each channel that the range reaches. The split keeps the 1024-byte stride:
// channel 1 of 2048 bytes has pieces at 0 and 1024, an extent of 1280. Each channel's pieces are
// put back separately, leaving the other channels' bytes alone.
TEST(Interleave, PiecesOfAChannel) {
  std::vector<uint8_t> source(2048), scratch(2048, 0xEE), back(2048, 0);
  std::iota(source.begin(), source.end(), uint8_t{0});
  struct Case {
    int channel, size, bytes;
  };
  const Case cases[] = {{1, 2048, 1280}, {1, 300, 44}, {2, 300, 0}, {3, 1024, 256}, {0, 1025, 1025}};
  for (const Case& c : cases) {
    EXPECT_EQ(interleaveData(scratch.data(), source.data(), c.channel, c.size), c.bytes);
  }
  interleaveData(scratch.data(), source.data(), 1, 2048);
  EXPECT_TRUE(std::equal(scratch.begin(), scratch.begin() + 256, source.begin() + 256));
  EXPECT_TRUE(std::equal(scratch.begin() + 1024, scratch.begin() + 1280, source.begin() + 1280));
  deinterleaveData(back.data(), scratch.data(), 1, 2048);
  EXPECT_TRUE(std::equal(back.begin() + 256, back.begin() + 512, source.begin() + 256));
  EXPECT_TRUE(std::equal(back.begin() + 1280, back.begin() + 1536, source.begin() + 1280));
  EXPECT_EQ(back[0], 0);
  EXPECT_EQ(back[512], 0);
}

class CardMemoryTest : public EmulatedCardTest {
 protected:
  void SetUp() override {
    EmulatedCardTest::SetUp();
    StatusCode status = StatusCode::InternalError;
    ::testing::internal::CaptureStdout();
    mDevice = VelanDevice::create(0, status);
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(mDevice);
    // The device hands out the DMA buffer that the transfers need; the fixture has no matching
    // free, because the device gives back what it still holds when it is destroyed.
    ASSERT_EQ(mDevice->allocateHostMemory(&mBuffer, 4096), StatusCode::OK);
    std::iota(bytes(), bytes() + 4096, uint8_t{1});
    // Opening and allocating also send requests, which must not show up in the first dmas() call.
    card()->clearRequests();
  }
  void TearDown() override {
    // Destroying the device here keeps its last requests ahead of the base fixture's teardown.
    mDevice.reset();
    EmulatedCardTest::TearDown();
  }
  uint8_t* bytes() { return static_cast<uint8_t*>(mBuffer); }
  // Card addresses and sizes of the DMA requests since the last clear.
  std::vector<std::pair<uint64_t, uint32_t>> dmas() {
    std::vector<std::pair<uint64_t, uint32_t>> result;
    for (const auto& request : requestsOf(kIoctlDma)) {
      const DMARecord dma = recordOf<DMARecord>(request);
      result.emplace_back(dma.cardAddress, dma.size);
    }
    // Clearing makes each call report only the transfers since the previous one, so a second call
    // in a row returns nothing.
    card()->clearRequests();
    return result;
  }

  std::unique_ptr<VelanDevice> mDevice;
  void* mBuffer = nullptr;
};

TEST_F(CardMemoryTest, OnlyTheInterleavedRegionIsSpread) {
  struct Case {
    uint64_t address;
    bool spread;
    uint64_t written;  // 0x7FFFFFFFF is no card memory: the card refuses it
  };
  // The cases sit around the region's bounds: 0x800000000 is inside, while 0xF00000000 is already
  // outside and goes out as one plain DMA even with the interleave flag set.
  const Case cases[] = {
      {0x7FFFFFFFF, false, 0}, {0xF00000000, false, 300}, {0x800000000, true, 300}, {0xEFFFFF000, true, 300}};
  for (auto [address, spread, written] : cases) {
    EXPECT_EQ(writeCardMemory(*mDevice, address, 0, 300, mBuffer, true), written);
    EXPECT_EQ(dmas().size(), spread ? 2u : 1u) << std::hex << address;  // channels 0 and 1
    EXPECT_EQ(writeCardMemory(*mDevice, address, 0, 300, mBuffer, false), written);
    EXPECT_EQ(dmas().size(), 1u);
  }
  // Two entries, because the address below the region is tried once with the flag and once
  // without.
  EXPECT_EQ(card()->protocolLog(), std::vector<std::string>(2, "DMA out of range of card memory"));
  card()->clearProtocolLog();
  EXPECT_EQ(writeCardMemory(*mDevice, 0x800000000, 0, 0, mBuffer, true), 0u);
  EXPECT_EQ(readCardMemory(*mDevice, 0x800000000, 0, 0, mBuffer, false), 0u);
  EXPECT_TRUE(dmas().empty());
}

TEST_F(CardMemoryTest, InterleavedWriteReachesEachChannelWindow) {
  ASSERT_EQ(writeCardMemory(*mDevice, 0x900001000, 0, 2048, mBuffer, true), 2048u);
  // The card addresses keep 0x1000 from 0x900001000 and replace the part above it with each
  // window's base. Channel 0 sends all 2048 bytes, while the others send only their extent of
  // 1280.
  const std::vector<std::pair<uint64_t, uint32_t>> expected = {
      {0x800001000, 2048}, {0xA00001000, 1280}, {0xC00001000, 1280}, {0xE00001000, 1280}};
  EXPECT_EQ(dmas(), expected);
  std::vector<uint8_t> window(1280);
  card()->readMemory(0xA00001000, window.data(), window.size());
  EXPECT_TRUE(std::equal(window.begin(), window.begin() + 256, bytes() + 256));
  EXPECT_TRUE(std::equal(window.begin() + 1024, window.end(), bytes() + 1280));

  ASSERT_EQ(writeCardMemory(*mDevice, 0x800000000, 0x100, 300, mBuffer, true), 300u);
  // 300 bytes reach 44 bytes into channel 1 and stop before channels 2 and 3, which get no
  // request. The offset 0x100 is added inside each window.
  const std::vector<std::pair<uint64_t, uint32_t>> short300 = {{0x800000100, 300}, {0xA00000100, 44}};
  EXPECT_EQ(dmas(), short300);
}

TEST_F(CardMemoryTest, InterleavedReadGathersTheWindows) {
  for (int channel = 0; channel < 4; ++channel) {
    std::vector<uint8_t> piece(256, static_cast<uint8_t>(0xA0 + channel));
    // Adding 4 and shifting by 33 gives the window bases: channel 0 is 0x800000000 and channel 1
    // is 0xA00000000.
    card()->writeMemory((uint64_t(channel) + 4) << 33, piece.data(), piece.size());
  }
  ASSERT_EQ(readCardMemory(*mDevice, 0x800000000, 0, 1024, mBuffer, true), 1024u);
  for (int i = 0; i < 1024; ++i) ASSERT_EQ(bytes()[i], 0xA0 + i / 256) << i;

  // Round trip of an odd size.
  std::vector<uint8_t> original(bytes(), bytes() + 4096);
  std::iota(bytes(), bytes() + 4096, uint8_t{9});
  original.assign(bytes(), bytes() + 4096);
  // 3001 bytes are two full rounds of 1024 and 953 more, so channel 3 ends with a short piece of
  // 185 bytes.
  ASSERT_EQ(writeCardMemory(*mDevice, 0x840000000, 0x40, 3001, mBuffer, true), 3001u);
  // Zeroing the buffer makes sure the comparison sees bytes from the card and not what was left
  // from the write.
  std::fill(bytes(), bytes() + 4096, 0);
  ASSERT_EQ(readCardMemory(*mDevice, 0x840000000, 0x40, 3001, mBuffer, true), 3001u);
  EXPECT_TRUE(std::equal(bytes(), bytes() + 3001, original.begin()));
}

TEST_F(CardMemoryTest, FailuresReportNoBytes) {
  card()->setFaults({.refuseMapping = true});
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(writeCardMemory(*mDevice, 0x800000000, 0, 64, mBuffer, true), 0u);
  EXPECT_EQ(readCardMemory(*mDevice, 0x800000000, 0, 64, mBuffer, true), 0u);
  ::testing::internal::GetCapturedStdout();
  card()->setFaults({});
  // A pointer one byte into the buffer is refused even though the memory behind it is mapped; the
  // next line asks for one byte more than the 4096 allocated.
  EXPECT_EQ(writeCardMemory(*mDevice, 0x800000000, 0, 64, bytes() + 1, false), 0u);
  EXPECT_EQ(readCardMemory(*mDevice, 0x800000000, 0, 4097, mBuffer, true), 0u);
  // A window offset that wraps (it would name window 0 + 0x800) sends nothing.
  card()->clearRequests();
  // This is 2^64 - 0x800, so adding it to the 0x1000 inside the window gives 0x800 modulo 2^64.
  const uint64_t wrapping = ~uint64_t{0} - 0x7FF;
  EXPECT_EQ(writeCardMemory(*mDevice, 0x800001000, wrapping, 64, mBuffer, true), 0u);
  EXPECT_EQ(readCardMemory(*mDevice, 0x800001000, wrapping, 64, mBuffer, true), 0u);
  EXPECT_TRUE(dmas().empty());
}

}  // namespace
}  // namespace ketrovan
