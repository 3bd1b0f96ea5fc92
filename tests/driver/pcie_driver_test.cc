// The driver-access layer against the emulated card: device paths, the opening
// checks and their messages, the choice of request, core-command waits,
// mapping failures and the driver-name list.
#include "pcie_driver.h"

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "driver_names.h"
#include "native_memory.h"
#include "os/os_clock.h"
#include "support/emulated_card.h"
#include "system_driver.h"

namespace {

using ketrovan::testing::EmulatedCardTest;
using ketrovan::testing::recordOf;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// These tests open drivers through CreateSystemDriver on an emulated card and judge them by what
// they return, by the exact text on stdout and by what the card recorded: requests, mappings, lock
// owners. The usual path is to set the card's configuration or faults, open a driver, run a table
// of cases and compare. Faults and recorded requests carry over from one case to the next, so
// loops set or clear them before each check. Drivers and buffers are given back by hand with
// Release, a buffer before the driver that made it. The tests of the base interface and of the
// name list need no card.
class PCIeDriverTest : public EmulatedCardTest {};
// The tests of threads racing one another, also run under ThreadSanitizer.
using PCIeDriverConcurrencyTest = PCIeDriverTest;

TEST_F(PCIeDriverTest, DevicePaths) {
  EXPECT_EQ(DevicePath(0), "\\\\.\\ketrovan_pcie");
  EXPECT_EQ(DevicePath(3), "\\\\.\\ketrovan_pcie3");
  // Cards are set up at 64 and -64 as well, so the refusals of those two indexes below come from
  // the index itself. Index 5 is the one with no card behind it.
  useCards({0, 3, 64, -64});
  for (int index : {0, 3}) {
    SystemDriver* driver = CreateSystemDriver(index, false);
    EXPECT_NE(driver, nullptr) << index;
    if (driver) driver->Release();
  }
  EXPECT_EQ(CreateSystemDriver(64, false), nullptr);
  EXPECT_EQ(CreateSystemDriver(-64, false), nullptr);
  EXPECT_EQ(CreateSystemDriver(5, false), nullptr);
}

TEST_F(PCIeDriverTest, QuietOpenNeedsOnlyTheHandle) {
  card()->setConfig({.answersDeviceInfo = false});
  CaptureStdout();
  SystemDriver* driver = CreateSystemDriver(0, false);
  EXPECT_EQ(GetCapturedStdout(), "");
  ASSERT_NE(driver, nullptr);
  // A probe shares; the exclusive opening of an accelerator is refused meanwhile.
  CaptureStdout();
  EXPECT_EQ(CreateSystemDriver(0, true), nullptr);
  EXPECT_EQ(GetCapturedStdout(),
            "*E: [SystemDriver] The process cannot access the file because it is being used by "
            "another process.\n*E: [SystemDriver] Device driver is not found.\n\n");
  // The probe has to be released before the next opening. Otherwise that one would fail on sharing
  // again, with its two lines, and not on the missing device information.
  driver->Release();
  // A verbose opening without device information fails silently.
  CaptureStdout();
  EXPECT_EQ(CreateSystemDriver(0, true), nullptr);
  EXPECT_EQ(GetCapturedStdout(), "");
}

TEST_F(PCIeDriverTest, VerboseOpenChecksRevisions) {
  // A printf format with two holes, filled in this order: the driver revision, then the firmware
  // revision as a digit of the sub-system DID. Firmware 4 gives DID:0x1401.
  const std::string details =
      "* PCIe Device Driver connection details.\n"
      "\t> Driver version : 1.4.0 (Revision %d)\n"
      "\t> PCIe Cards connection information.\n"
      "\t\t - Main-System(VID:0x1E52,DID:0x0020), Sub-System(VID:0x1E52,DID:0x1%d01), PCIe 4.0 - 8 "
      "Lanes\n";
  struct Case {
    uint16_t revision;
    uint8_t firmware, required;
    // What follows the connection details. A lone newline means the checks passed, so the first
    // character also tells whether a driver is expected.
    const char* verdict;
  };
  // The revision is checked against 2: a driver at 3 blames the runtime, one at 1 blames the
  // driver. The firmware is checked against the card's required value: 5 where 4 is required
  // blames the driver, 3 blames the firmware. Each failing case breaks one check only, so its
  // message can't come from the other.
  const Case cases[] = {
      {2, 4, 4, "\n"},
      {3, 4, 4,
       "*E: Driver revision number is not matched. (Required : 2)\n"
       "    vy Runtime is too old, please update to latest version.\n"},
      {1, 4, 4,
       "*E: Driver revision number is not matched. (Required : 2)\n"
       "    Driver is too old, please update to latest version.\n"},
      {2, 5, 4,
       "*E: Firmware revision number is not matched. (Required : 4, Actual : 5)\n"
       "    Driver is too old, please update to latest version.\n"},
      {2, 3, 4,
       "*E: Firmware revision number is not matched. (Required : 4, Actual : 3)\n"
       "    Firmware is too old, please update to latest version.\n"},
  };
  for (const Case& c : cases) {
    card()->setConfig({.firmwareRevision = c.firmware, .driverRevision = c.revision,
                       .requiredFirmware = c.required});
    CaptureStdout();
    SystemDriver* driver = CreateSystemDriver(0, true);
    char expected[512];
    std::snprintf(expected, sizeof(expected), details.c_str(), c.revision, c.firmware);
    EXPECT_EQ(GetCapturedStdout(), std::string(expected) + c.verdict);
    EXPECT_EQ(driver != nullptr, c.verdict[0] == '\n');
    if (driver) driver->Release();
  }
}

TEST_F(PCIeDriverTest, WritesUpTo2048BytesToOnChipMemoryGoDirect) {
  SystemDriver* driver = CreateSystemDriver(0, false);
  ASSERT_NE(driver, nullptr);
  NativeMemory* memory = driver->AllocateMemory(4096, 256);
  ASSERT_NE(memory, nullptr);
  std::memset(memory->GetHostAddress(), 0x42, 4096);
  // The first two cases share an address and sit on either side of the size limit, 2048 and 2049
  // bytes. The third is far below the limit but outside on-chip memory, so a small size alone
  // doesn't make a write direct.
  const std::tuple<uint64_t, uint64_t, uint32_t> cases[] = {
      {0x100004000, 2048, kIoctlDirectWrite},
      {0x100004000, 2049, kIoctlDma},
      {0x800000000, 16, kIoctlDma},
  };
  for (auto [address, size, code] : cases) {
    // Cleared for each case, so that the count of one below also shows that a transfer isn't split
    // into several requests.
    card()->clearRequests();
    EXPECT_TRUE(memory->Transfer(true, address, 0, size));
    const auto requests = card()->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].code, code) << std::hex << address << " " << size;
    std::vector<uint8_t> back(size);
    card()->readMemory(address, back.data(), size);
    EXPECT_EQ(back, std::vector<uint8_t>(size, 0x42));
  }
  // Ranges that leave the buffer never reach the card; 0 means the rest.
  card()->clearRequests();
  // 4000 + 97 is 4097, one byte past the 4096-byte buffer. In the next call the offset itself lies
  // past the end, so a size of 0 has no rest to stand for and fails too.
  EXPECT_FALSE(memory->Transfer(true, 0x800000000, 4000, 97));
  EXPECT_FALSE(memory->Transfer(false, 0x800000000, 4097, 0));
  EXPECT_TRUE(card()->requests().empty());
  EXPECT_TRUE(memory->Transfer(false, 0x800000000, 4000, 0));
  // The rest from offset 4000 is 4096 - 4000 = 96 bytes, and the card must be given that number,
  // not the 0 passed in.
  EXPECT_EQ(recordOf<DMARecord>(card()->requests().at(0)).size, 96u);
  // Transfers the card refuses are reported, direct writes included.
  const std::pair<uint64_t, const char*> refused[] = {
      {0x0, "DMA out of range of card memory"},
      {0x1FFFFFF00, "direct write out of range"},
  };
  // One address for each kind of request: 0x0 goes by DMA, 0x1FFFFFF00 by direct write. The log is
  // compared whole, so it is emptied after each case.
  for (auto [address, message] : refused) {
    EXPECT_FALSE(memory->Transfer(true, address, 0, 16)) << message;
    EXPECT_EQ(card()->protocolLog(), std::vector<std::string>{message});
    card()->clearProtocolLog();
  }
  EXPECT_FALSE(memory->Transfer(false, 0x0, 0, 16));
  card()->clearProtocolLog();
  memory->Release();
  // Checked while the driver is still open, so it is the buffer's release that must have removed
  // the mapping, not the closing of the handle.
  EXPECT_EQ(card()->mappingCount(), 0u);
  driver->Release();
}

TEST_F(PCIeDriverTest, TransfersOfAnUnmappedBufferAreRefusedWithALine) {
  SystemDriver* driver = CreateSystemDriver(0, false);
  ASSERT_NE(driver, nullptr);
  // Built directly and not through AllocateMemory, so it has neither host memory nor a mapping on
  // the card.
  auto* memory = new NativeMemory(driver);
  card()->clearRequests();
  CaptureStdout();
  // Going through GetDriver skips the checks in Transfer and reaches the driver's own refusal. The
  // two expected lines differ: the one for writes carries a second "*E:" inside.
  EXPECT_FALSE(driver->GetDriver()->MemoryWrite(memory, 0x100004000, 0, 16));
  EXPECT_FALSE(driver->GetDriver()->MemoryRead(memory, 0x800000000, 0, 16));
  EXPECT_EQ(GetCapturedStdout(),
            "*E: [SystemDriver] *E: MemoryWrite - None DMA operation.\n\n"
            "*E: [SystemDriver] MemoryRead - None DMA operation.\n\n");
  // Without host memory nothing moves, and Transfer says so.
  EXPECT_FALSE(memory->Transfer(true, 0x800000000, 0, 16));
  EXPECT_FALSE(memory->Transfer(false, 0x800000000, 0, 16));
  EXPECT_TRUE(card()->requests().empty());
  memory->Release();
  driver->Release();
}

TEST_F(PCIeDriverTest, CoreCommandWaitsOnlyWhenAskedAndInSteps) {
  SystemDriver* driver = CreateSystemDriver(0, false);
  ASSERT_NE(driver, nullptr);
  // A record whose command stays 0 asks for a lock, here of core 0. The core is free, so the grant
  // comes at once and the clock doesn't move.
  CoreCommandRecord lock{};
  lock.masks[0] = 0x01;
  EXPECT_EQ(driver->CoreCommand(&lock, 0), 0u);
  EXPECT_EQ(ketrovan::os::steppedMs(), 0u);

  // The program never finishes, so each wait below can end only by its timeout.
  const auto hang = ketrovan::emu::CardProgram().hang().bytes();
  card()->writeMemory(0x100800000, hang.data(), hang.size());
  CoreCommandRecord start{};
  start.command = kCoreStart;
  start.masks[0] = 0x01;
  driver->CoreCommand(&start, 0);
  // Timeout asked for and time that passes, in milliseconds. Waiting goes in steps of 200, so a
  // timeout is rounded up to whole steps: 300 takes two steps and 400 ms, 1 takes one step and 200
  // ms, while 200 and 1000 come out even.
  const std::pair<uint32_t, uint64_t> cases[] = {{300, 400}, {200, 200}, {1, 200}, {1000, 1000}};
  for (auto [timeout, waited] : cases) {
    const uint64_t before = ketrovan::os::steppedMs();
    CoreCommandRecord wait{};
    wait.command = kCoreWait;
    EXPECT_EQ(driver->CoreCommand(&wait, timeout), kWaitTimedOut);
    EXPECT_EQ(ketrovan::os::steppedMs() - before, waited) << timeout;
  }
  driver->Release();
}

// A wait of no fixed length keeps its one request with the card, asking
// between steps whether to go on: a lock the card grants later ends it with
// the grant; a "no" cancels the request, and the card keeps nothing for it.
TEST_F(PCIeDriverTest, CoreCommandWhileKeepsOneRequestUntilTold) {
  SystemDriver* driver = CreateSystemDriver(0, false);
  ASSERT_NE(driver, nullptr);
  for (const bool granted : {true, false}) {
    SCOPED_TRACE(granted ? "granted" : "given up");
    card()->setFaults({.blockLock = true});
    card()->clearRequests();
    const uint64_t before = ketrovan::os::steppedMs();
    int asked = 0;
    CoreCommandRecord lock{};
    lock.masks[0] = 0x01;
    // The callback says "go on" four times. On the fifth call it either lifts the fault and goes
    // on, or gives up. Lifting it in here makes the grant arrive while the request is still
    // waiting on the card.
    const uint32_t result = driver->CoreCommandWhile(&lock, [&] {
      EXPECT_EQ(card()->waitingLocks(), 1u);
      if (++asked < 5) return true;
      if (granted) card()->setFaults({});
      return granted;
    });
    EXPECT_EQ(result, granted ? 0u : kWaitTimedOut);
    EXPECT_EQ(asked, 5);
    // Five questions, one after each 200 ms step. The total is the same in both rounds, so a grant
    // is noticed without a further step.
    EXPECT_EQ(ketrovan::os::steppedMs() - before, 1000u);
    EXPECT_EQ(card()->requests().size(), 1u);
    EXPECT_EQ(card()->waitingLocks(), 0u);
    EXPECT_EQ(card()->lockOwner(0, 0) != 0, granted);
    // The lock must be given back before the second round, which expects core 0 to have no owner
    // once the request is cancelled.
    if (granted) {
      EXPECT_NE(lock.command & kCoreReplyOk, 0);
      CoreCommandRecord unlock{};
      unlock.command = kCoreUnlock;
      unlock.masks[0] = 0x01;
      EXPECT_EQ(driver->CoreCommand(&unlock, 0), 0u);
    }
  }
  card()->setFaults({});
  driver->Release();
}

// A lock the card grants just as the host's wait for it ends is taken, not
// left on the card with no one to unlock it: a thread asks for core 0 with the
// shortest wait while another clears and sets the blocking fault; every lock
// taken is given back and core 0 ends free.
TEST_F(PCIeDriverConcurrencyTest, ALockGrantedAsItsWaitEndsIsKept) {
  SystemDriver* driver = CreateSystemDriver(0, false);
  ASSERT_NE(driver, nullptr);
  std::atomic<bool> done{false};
  std::atomic<bool> leaked{false};
  std::thread locker([&] {
    // The rounds are bounded, and a leak ends them early. Either way done is set after the loop,
    // which lets the main thread stop toggling the fault.
    for (int round = 0; round < 20000 && !leaked.load(); ++round) {
      CoreCommandRecord lock{};
      lock.masks[0] = 0x01;
      // A lock counts as taken only when the call returns 0 and the reply carries kCoreReplyOk.
      // Anything else is treated as a wait that ended without it.
      if (driver->CoreCommand(&lock, 1) != 0 || (lock.command & kCoreReplyOk) == 0) {
        // Timed out: the core must not be left locked by this handle.
        if (card()->lockOwner(0, 0) != 0) leaked = true;
        continue;
      }
      CoreCommandRecord unlock{};
      unlock.command = kCoreUnlock;
      unlock.masks[0] = 0x01;
      driver->CoreCommand(&unlock, 0);
    }
    done = true;
  });
  while (!done.load()) {
    card()->setFaults({.blockLock = true});
    std::this_thread::yield();
    card()->setFaults({});
  }
  // The thread uses the driver, so it must be joined before the owner is checked and the driver
  // released.
  locker.join();
  card()->setFaults({});
  // This also reports a leak seen by the thread: it stops there without unlocking, so core 0 would
  // still have an owner.
  EXPECT_EQ(card()->lockOwner(0, 0), 0u);
  driver->Release();
}

TEST_F(PCIeDriverTest, FailedMappingsPrintTheirSize) {
  // Units that come to zero are left out: there is no KB part here, and the plain 1 << 20 below
  // prints no bytes.
  EXPECT_EQ(FormatMemorySize((3ull << 30) + (5ull << 20) + 7), "3GB 5MB 7 Byte");
  EXPECT_EQ(FormatMemorySize(1 << 20), "1MB");
  EXPECT_EQ(FormatMemorySize(1536), "1KB 512 Byte");
  SystemDriver* driver = CreateSystemDriver(0, false);
  ASSERT_NE(driver, nullptr);
  const std::pair<ketrovan::emu::CardFaults, std::string> cases[] = {
      {{.refuseMapping = true}, "*E: [SystemDriver] S/G DMA memory can't mapping : 1048576 bytes\n"},
      {{.mappingUnsupported = true}, "*E: [SystemDriver] S/G DMA memory is not supported.\n\n"},
  };
  // Two lines are expected for each failure: the first depends on why the mapping failed, the
  // second is the same for both and gives the size as text, 1 << 20 bytes being 1MB.
  for (const auto& [faults, first] : cases) {
    card()->setFaults(faults);
    CaptureStdout();
    EXPECT_EQ(driver->AllocateMemory(1 << 20, 256), nullptr);
    EXPECT_EQ(GetCapturedStdout(), first + "*E: Sorry! No more linear physical heap memory : 1MB\n");
  }
  // The map record carries 32 bits of size: 4 GiB is refused, not truncated.
  card()->setFaults({});
  CaptureStdout();
  // 4 << 30 is 2^32, which would become 0 in 32 bits. The printed size shows that the full value
  // was kept up to the refusal.
  EXPECT_EQ(driver->AllocateMemory(4ull << 30, 256), nullptr);
  EXPECT_NE(GetCapturedStdout().find("can't mapping : 4294967296 bytes"), std::string::npos);
  EXPECT_EQ(card()->mappingCount(), 0u);
  driver->Release();
}

// A find reply is read against what was asked: room from the address asked
// on that holds the size, none, or no bytes (a driver without the request,
// silently); any other reply is the driver's error, with a line naming it.
TEST_F(PCIeDriverTest, FindRepliesAreCheckedAgainstTheQuestion) {
  constexpr uint64_t kFrom = 0x800001000, kSize = 0x800, kEnd = 0xC00000000;
  using Reply = std::function<void(const ModelMemoryStretchRecord&, uint64_t&, uint64_t&)>;
  struct Case {
    const char* name;
    ketrovan::emu::CardFaults faults;
    FindAnswer answer;
    uint64_t begin, end;  // of the record afterwards
  };
  // Builds a card reply that ignores the question and answers with a fixed range. The bounds are
  // captured by value because the returned function outlives this call.
  const auto reply = [](uint64_t begin, uint64_t end) -> Reply {
    return [=](const ModelMemoryStretchRecord&, uint64_t& b, uint64_t& e) { b = begin, e = end; };
  };
  // The wrong replies each miss by a little: a range that ends exactly where the search starts,
  // one that is a byte short of 0x800, and one that has ample room but starts 0x10 too low. The
  // record keeps the card's range even when the answer is Wrong.
  const Case cases[] = {
      {"room", {}, FindAnswer::Room, kFrom, kEnd},
      {"no room", {.findReply = reply(0, 0)}, FindAnswer::NoRoom, 0, 0},
      {"no bytes", {.findUnsupported = true}, FindAnswer::NotSupported, 0, 0},
      {"ends at the address asked", {.findReply = reply(kFrom - 0x1000, kFrom)}, FindAnswer::Wrong,
       kFrom - 0x1000, kFrom},
      {"holds less than asked", {.findReply = reply(kFrom, kFrom + kSize - 1)}, FindAnswer::Wrong, kFrom,
       kFrom + kSize - 1},
      {"starts below the address asked", {.findReply = reply(kFrom - 0x10, kEnd)}, FindAnswer::Wrong, kFrom - 0x10,
       kEnd},
  };
  SystemDriver* driver = CreateSystemDriver(0, false);
  ASSERT_NE(driver, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    card()->setFaults(c.faults);
    // Begin and end start at 0, so the case where the card returns no bytes must leave them so.
    ModelMemoryStretchRecord record{kFrom, kSize, 0, 0};
    CaptureStdout();
    EXPECT_EQ(driver->ModelMemoryFind(&record), c.answer);
    const std::string printed = GetCapturedStdout();
    EXPECT_EQ(record.begin, c.begin);
    EXPECT_EQ(record.end, c.end);
    if (c.answer == FindAnswer::Wrong) {
      char line[256];
      std::snprintf(line, sizeof(line),
                    "*E: [SystemDriver] Model memory find (0x22204E) for 2048 bytes at or past 0x800001000 answered "
                    "0x%llx-0x%llx in 32 bytes, no room as asked.\n",
                    static_cast<unsigned long long>(c.begin), static_cast<unsigned long long>(c.end));
      EXPECT_EQ(printed, line);
    } else {
      EXPECT_EQ(printed, "");
    }
  }
  card()->setFaults({});
  // Finding room only asks; no block may be left reserved on the card after any of the replies.
  EXPECT_EQ(card()->modelBlockCount(), 0u);
  driver->Release();
}

// The base mapping only allocates; an allocation that fails is a failed mapping.
TEST(SystemDriverInterfaceTest, BaseMappingReportsAFailedAllocation) {
  // Stubs for what the interface requires, so that MapMemory and UnmapMemory below are the base
  // versions.
  struct Plain final : SystemDriverInterface {
    const DeviceInfoRecord* GetDeviceInfo() override { return nullptr; }
    void RegisterWrite(uint32_t, uint32_t) override {}
    uint32_t RegisterRead(uint32_t) override { return 0; }
    bool MemoryWrite(NativeMemory*, uint64_t, uint64_t, uint64_t) override { return false; }
    bool MemoryRead(NativeMemory*, uint64_t, uint64_t, uint64_t) override { return false; }
    bool ModelMemoryAlloc(ModelMemoryRecord*) override { return false; }
    bool ModelMemoryFree(ModelMemoryRecord*) override { return false; }
    FindAnswer ModelMemoryFind(ModelMemoryStretchRecord*) override { return FindAnswer::NotSupported; }
  } plain;
  auto* memory = new NativeMemory(nullptr);
  EXPECT_TRUE(plain.MapMemory(memory, 64, 256));
  EXPECT_NE(memory->GetHostAddress(), nullptr);
  plain.UnmapMemory(memory);
  // The size is 2^64 - 9, which no allocation can satisfy; rounded up to a multiple of 256 it
  // would wrap to 0. After the failure the buffer must hold no host address.
  EXPECT_FALSE(plain.MapMemory(memory, ~uint64_t{0} - 8, 256));
  EXPECT_EQ(memory->GetHostAddress(), nullptr);
  memory->Release();
}

TEST(DriverNames, NewNamesGoInFrontOnce) {
  DriverNameList list;
  list.Add("PCIe(WDF) driver");
  list.Add("PCIe(WDF) driver");
  list.Add(nullptr);
  EXPECT_EQ(list.Get(), "PCIe(WDF) driver");
  list.Add("USB driver");
  EXPECT_EQ(list.Get(), "USB driver,PCIe(WDF) driver");
  // "USB" is no entry of its own, but it is contained in the "USB driver" already listed, and the
  // list stays as it is.
  list.Add("USB");
  EXPECT_EQ(list.Get(), "USB driver,PCIe(WDF) driver");
}

TEST_F(PCIeDriverTest, EveryDriverAddsItsNameToTheProcessList) {
  SystemDriver* driver = CreateSystemDriver(0, false);
  ASSERT_NE(driver, nullptr);
  // The list belongs to the process, and other tests may have opened drivers before this one. The
  // exact match holds because adding a name again changes nothing.
  EXPECT_STREQ(driver->GetDriverNames(), "PCIe(WDF) driver");
  driver->Release();
}

}  // namespace
