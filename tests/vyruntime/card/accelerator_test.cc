// Opening and closing an accelerator, and the staged host-card copies.
#include "vyruntime/card/accelerator_impl.h"

#include <algorithm>
#include <numeric>

#include <gtest/gtest.h>

#include "os/device_io.h"
#include "support/card_addresses.h"
#include "support/emulated_card.h"
#include "support/env_guard.h"
#include "support/log_capture.h"

namespace ketrovan {
namespace {

using testing::EmulatedCardTest;
using testing::EnvGuard;
using testing::LogCapture;
using testing::recordOf;

using testing::kModelMemory;

// Runs AcceleratorImpl against the emulated card, from choosing a card by index to copying host
// data in pieces. Tests open through the fixture's helper, act on the accelerator, and then read
// back what the card recorded: requests, open handles, mappings and its protocol log. The
// accelerator owns the card handle, so it has to be destroyed before the same card can be opened
// again. Request and protocol logs accumulate on the card, which is why tests clear them before
// the step they measure.
class AcceleratorTest : public EmulatedCardTest {
 protected:
  // Captures and drops what opening prints to stdout, so only the status and the returned pointer
  // reach the test.
  std::unique_ptr<AcceleratorImpl> open(int index, StatusCode& status) {
    ::testing::internal::CaptureStdout();
    auto accelerator = AcceleratorImpl::create(index, status);
    ::testing::internal::GetCapturedStdout();
    return accelerator;
  }
};

TEST_F(AcceleratorTest, VisibleDevicesMapIndices) {
  useCards({1, 2, 3});
  struct Case {
    const char* visible;
    int index;
    int card;  // -1: refused
  };
  // With "3,1" the index is a position in the list: index 1 gives card 1, index 0 gives card 3,
  // and 2 and -1 fall outside. The value "0" does not restrict anything here, since index 2 still
  // opens card 2. A list that repeats a card, "1,1", is refused even for index 0.
  const Case cases[] = {
      {"3,1", 1, 1}, {"3,1", 0, 3}, {"3,1", 2, -1}, {"3,1", -1, -1}, {"0", 2, 2}, {"1,1", 0, -1},
  };
  for (const Case& c : cases) {
    EnvGuard env("VYRUNTIME_VISIBLE_DEVICES", c.visible);
    LogCapture log;
    StatusCode status = StatusCode::OK;
    // Each iteration destroys its accelerator at the end, so a later case finds the card free.
    auto accelerator = open(c.index, status);
    EXPECT_EQ(status, c.card < 0 ? StatusCode::Driver_NotInitialized : StatusCode::OK);
    EXPECT_EQ(accelerator != nullptr, c.card >= 0);
    if (c.card >= 0) {
      // The count is taken on the expected card, which proves that the index was mapped and not
      // merely that some card opened.
      EXPECT_EQ(emu::card(c.card)->openHandleCount(), 1u) << c.visible << c.index;
    }
    if (c.card < 0 && std::string(c.visible) == "3,1") {
      EXPECT_EQ(log.messages(),
                std::vector<std::string>{"Device #" + std::to_string(c.index) +
                                         " is not visible (VYRUNTIME_VISIBLE_DEVICES='3,1'). Please "
                                         "make sure that `VYRUNTIME_VISIBLE_DEVICES` is properly set."});
    }
  }
}

TEST_F(AcceleratorTest, OpensVelan2DirectAndHoldsTheCard) {
  StatusCode status = StatusCode::InternalError;
  // The status starts as an error, so OK can only come from create().
  auto accelerator = open(0, status);
  ASSERT_EQ(status, StatusCode::OK);
  EXPECT_FALSE(accelerator->interleave());
  const auto writes = requestsOf(kIoctlRegister);
  ASSERT_EQ(writes.size(), 1u);
  const RegisterRecord mode = recordOf<RegisterRecord>(writes[0]);
  EXPECT_EQ(mode.operation, kRegisterWrite);
  // The record carries the register address less 0x6F0000: 0x1030206C is sent as 0x0FC1206C. The
  // value 0 goes with interleave() being false.
  EXPECT_EQ(mode.address, 0x1030206Cu - 0x6F0000u);
  EXPECT_EQ(mode.value, 0u);

  StatusCode second = StatusCode::OK;
  EXPECT_FALSE(open(0, second));
  EXPECT_EQ(second, StatusCode::Driver_NotInitialized);
  accelerator.reset();
  EXPECT_EQ(card()->openHandleCount(), 0u);
}

TEST_F(AcceleratorTest, RefusedTimerResolutionOnlyWarns) {
  os::setTimerPeriodAnswer(97);
  LogCapture log;
  StatusCode status = StatusCode::InternalError;
  auto accelerator = open(0, status);
  EXPECT_EQ(status, StatusCode::OK);
  // The second message comes from the destructor, so the accelerator must go before the log is
  // compared.
  accelerator.reset();
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"Failed to call `timeBeginPeriod(1), ret = 97`",
                                                      "Failed to call `timeEndPeriod(1), ret = 97`"}));
}

TEST_F(AcceleratorTest, StagedCopiesMoveAtMostOneMebibytePerTransfer) {
  StatusCode status = StatusCode::InternalError;
  auto accelerator = open(0, status);
  ASSERT_TRUE(accelerator);
  const uint64_t size = 5 << 19;  // 2.5 MiB
  // The offset of 64 applies to the host pointer as well as the card address, so both buffers need
  // 64 bytes more than the copy.
  std::vector<uint8_t> source(size + 64), back(size + 64, 0);
  std::iota(source.begin(), source.end(), uint8_t{7});
  // Drops the requests made while opening, so that the DMA count below belongs to the copy alone.
  card()->clearRequests();
  ASSERT_EQ(accelerator->loadToNPU(source.data(), kModelMemory, 64, size), StatusCode::OK);
  const auto dmas = requestsOf(kIoctlDma);
  ASSERT_EQ(dmas.size(), 3u);
  const std::pair<uint64_t, uint32_t> pieces[] = {{0, 1 << 20}, {1 << 20, 1 << 20}, {2 << 20, 1 << 19}};
  for (size_t i = 0; i < 3; ++i) {
    const DMARecord dma = recordOf<DMARecord>(dmas[i]);
    EXPECT_EQ(dma.cardAddress, kModelMemory + 64 + pieces[i].first);
    EXPECT_EQ(dma.size, pieces[i].second);
  }
  ASSERT_EQ(accelerator->dumpFromNPU(back.data(), kModelMemory, 64, size), StatusCode::OK);
  EXPECT_TRUE(std::equal(source.begin() + 64, source.end(), back.begin() + 64));
  // The byte just before the offset stays 0, so the dump did not start early.
  EXPECT_EQ(back[63], 0);

  card()->clearRequests();
  EXPECT_EQ(accelerator->loadToNPU(source.data(), kModelMemory, 0, 0), StatusCode::OK);
  EXPECT_EQ(accelerator->dumpFromNPU(back.data(), kModelMemory, 0, 0), StatusCode::OK);
  // A zero-sized copy succeeds without any DMA request, and no staging buffer stays mapped
  // afterwards.
  EXPECT_TRUE(requestsOf(kIoctlDma).empty());
  EXPECT_EQ(card()->mappingCount(), 0u);

  card()->setFaults({.refuseMapping = true});
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(accelerator->loadToNPU(source.data(), kModelMemory, 0, 16),
            StatusCode::Driver_FailedToAllocateHostMemory);
  ::testing::internal::GetCapturedStdout();
}

// A piece the card refuses stops the copy with the failure status: pieces
// before it stay copied, and nothing of the refused piece reaches the caller.
TEST_F(AcceleratorTest, RefusedPiecesFailTheStagedCopies) {
  StatusCode status = StatusCode::InternalError;
  auto accelerator = open(0, status);
  ASSERT_TRUE(accelerator);
  constexpr uint64_t kMiB = 1 << 20;
  constexpr uint64_t kDdrEnd = 0x1000000000;
  struct Case {
    // goodBytes counts what is copied before the refusal, and refusedPiece is the size the error
    // message must name.
    uint64_t address, size, goodBytes, refusedPiece;
  };
  // A piece is refused whole: at kDdrEnd - 8, eight of the 16 bytes would fit, yet none is copied.
  // In the last case the first 1 MiB ends exactly at kDdrEnd and passes, and the remaining 524288
  // bytes start at the end and are refused.
  const Case cases[] = {
      {0, 16, 0, 16},
      {kDdrEnd - 8, 16, 0, 16},
      {~uint64_t{0} - 15, 64, 0, 64},              // the range wraps
      {kDdrEnd - kMiB, kMiB + kMiB / 2, kMiB, kMiB / 2},  // the second piece passes the end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.address);
    // Two different fill values let each byte of back tell whether the dump reached it.
    std::vector<uint8_t> source(c.size, 0x77), back(c.size, 0xAB);
    LogCapture log;
    EXPECT_EQ(accelerator->loadToNPU(source.data(), c.address, 0, c.size),
              StatusCode::Driver_FailedToWriteMemoryBuffer);
    EXPECT_EQ(accelerator->dumpFromNPU(back.data(), c.address, 0, c.size),
              StatusCode::Driver_FailedToReadMemoryBuffer);
    const std::string piece = std::to_string(c.refusedPiece);
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{
                  "Failed to load to NPU - writeMemoryBuffer wrote 0 bytes, expected " + piece +
                      " bytes.",
                  "Failed to dump From NPU - readMemoryBuffer read 0 bytes, expected " + piece +
                      " bytes."}));
    for (const std::string& line : log.lines()) EXPECT_EQ(line.front(), 'E') << line;
    EXPECT_TRUE(std::all_of(back.begin(), back.begin() + c.goodBytes, [](uint8_t b) { return b == 0x77; }));
    EXPECT_TRUE(std::all_of(back.begin() + c.goodBytes, back.end(), [](uint8_t b) { return b == 0xAB; }));
    // One entry for the load and one for the dump: the accepted pieces of the last case add none,
    // and the copy does not go on after a refusal.
    EXPECT_EQ(card()->protocolLog(),
              std::vector<std::string>(2, "DMA out of range of card memory"));
    card()->clearProtocolLog();
  }
  EXPECT_EQ(card()->mappingCount(), 0u);  // the staging buffers went back
}

}  // namespace
}  // namespace ketrovan
