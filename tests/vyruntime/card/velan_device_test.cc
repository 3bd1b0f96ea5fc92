// The card device on the emulated card: opening and refusals, host buffers and
// card memory, transfers, and the core commands with their records and waits.
#include "vyruntime/card/velan_device.h"

#include <vyruntime/functions.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "emu/card_program.h"
#include "os/os_clock.h"
#include "support/card_addresses.h"
#include "support/emulated_card.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "vyruntime/base/runtime_statics.h"
#include "vyruntime/base/trace.h"

namespace ketrovan {
namespace {

using testing::EmulatedCardTest;
using testing::LogCapture;
using testing::recordOf;

using testing::kModelMemory;
// Exercises VelanDevice end to end on the emulated card, comparing its return values with the
// requests, memory, locks and mappings that the card records. A test opens the device, obtains a
// DMA buffer for transfers, and for core work goes through lock, start, wait and unlock in that
// order. Faults set on the card stay in force until they are replaced, and request logs grow until
// cleared, so the placing of those calls matters. Waiting is measured on a stepped clock, which
// lets long time-outs be checked by exact figures.
const CoreId kCluster0Core0{Cluster::Cluster0, Core::Core0};

class VelanDeviceTest : public EmulatedCardTest {
 protected:
  // Opens a card and checks the pairing of result and status: a device comes with OK, and no
  // device with Driver_NotInitialized. What was printed is kept for tests that inspect it.
  std::unique_ptr<VelanDevice> open(int index = 0) {
    StatusCode status = StatusCode::InternalError;
    ::testing::internal::CaptureStdout();
    auto device = VelanDevice::create(index, status);
    mOpenOutput = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, device ? StatusCode::OK : StatusCode::Driver_NotInitialized);
    return device;
  }
  // Takes the newest core command on the card's request log; at least one must have been sent,
  // because back() on an empty vector is undefined.
  CoreCommandRecord lastCoreCommand() { return recordOf<CoreCommandRecord>(requestsOf(kIoctlCoreCommand).back()); }

  // Holds the output of the latest open() only, successful or not.
  std::string mOpenOutput;
};

TEST_F(VelanDeviceTest, RefusedCards) {
  struct Case {
    const char* name;
    emu::CardConfig config;
    // Null means that the refusal is checked without its log message.
    const char* log;
  };
  const Case cases[] = {
      {"generation 0", {.generation = 0}, "Velan #1 is not supported on this SDK."},
      {"generation 2", {.generation = 2}, "Unknown device version."},
      {"driver revision", {.driverRevision = 3}, nullptr},
  };
  for (const Case& c : cases) {
    card()->setConfig(c.config);
    LogCapture log;
    EXPECT_FALSE(open()) << c.name;
    if (c.log) {
      EXPECT_EQ(log.messages(), std::vector<std::string>{c.log}) << c.name;
    }
    // A refusal comes after the card was reached, so this checks that its handle was closed again.
    EXPECT_EQ(card()->openHandleCount(), 0u) << c.name;
  }
  EXPECT_FALSE(open(1));
  EXPECT_EQ(mOpenOutput,
            "*E: [SystemDriver] The system cannot find the file specified.\n"
            "*E: [SystemDriver] Device driver is not found.\n\n");
}

TEST_F(VelanDeviceTest, AnOpenCardIsHeldExclusively) {
  auto device = open();
  ASSERT_TRUE(device);
  EXPECT_NE(mOpenOutput.find("* PCIe Device Driver connection details."), std::string::npos);
  EXPECT_FALSE(open());
  // Enumeration leaves out a card that is already held, even when this same process holds it; it
  // is listed again once the device is gone.
  EXPECT_EQ(enumerateDevices(), std::vector<int>{});
  device.reset();
  EXPECT_EQ(enumerateDevices(), std::vector<int>{0});
}

TEST_F(VelanDeviceTest, EnumerationStopsAfterEightFailuresInARow) {
  // With cards 4 and 12, indices 5 to 11 are seven failures and 12 is still found. With 4 and 13
  // there are eight failures, 5 to 12, so the search ends before 13. A found card restarts the
  // count.
  const std::pair<std::vector<int>, std::vector<int>> cases[] = {
      {{}, {}}, {{0, 1}, {0, 1}}, {{4}, {4}}, {{4, 12}, {4, 12}}, {{4, 13}, {4}}, {{0, 63, 64}, {0}},
  };
  for (const auto& [cards, found] : cases) {
    useCards(cards);
    EXPECT_EQ(enumerateDevices(), found);
  }
}

TEST_F(VelanDeviceTest, HostBuffersAndTransfers) {
  auto device = open();
  ASSERT_TRUE(device);
  void* buffer = nullptr;
  ASSERT_EQ(device->allocateHostMemory(&buffer, 8192), StatusCode::OK);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer) % 256, 0u);
  std::memset(buffer, 0x3C, 8192);
  EXPECT_EQ(device->writeMemoryBuffer(kModelMemory, 0x100, 8192, buffer), 8192u);
  std::memset(buffer, 0, 8192);
  // Address and offset are simply added: 0x80 + 0x80 reaches the same place as the write's offset
  // 0x100.
  EXPECT_EQ(device->readMemoryBuffer(kModelMemory + 0x80, 0x80, 4096, buffer), 4096u);
  EXPECT_EQ(static_cast<uint8_t*>(buffer)[4095], 0x3C);

  card()->clearRequests();
  {
    LogCapture log;
    // Only the start of an allocated buffer is accepted as the host pointer; 16 bytes into it
    // counts as foreign memory.
    EXPECT_EQ(device->writeMemoryBuffer(kModelMemory, 0, 16, static_cast<uint8_t*>(buffer) + 16), 0u);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"This is not a DMA memory."});
  }
  EXPECT_EQ(device->writeMemoryBuffer(kModelMemory, 0, 0, buffer), 0u);
  EXPECT_EQ(device->readMemoryBuffer(kModelMemory, 0, 8193, buffer), 0u);
  // The foreign pointer, the zero size and the size one byte past the buffer were all turned down
  // before a request was sent.
  EXPECT_TRUE(card()->requests().empty());

  void* huge = nullptr;
  ::testing::internal::CaptureStdout();
  // 4 GiB is 2^32, one more than the largest 32-bit size.
  EXPECT_EQ(device->allocateHostMemory(&huge, 4ull << 30), StatusCode::Driver_FailedToAllocateHostMemory);
  ::testing::internal::GetCapturedStdout();
  // A failed free leaves the buffer allocated, which is why the proper pointer can still be freed
  // next.
  EXPECT_EQ(device->freeHostMemory(static_cast<uint8_t*>(buffer) + 1),
            StatusCode::Driver_FailedToAllocateHostMemory);
  EXPECT_EQ(device->freeHostMemory(buffer), StatusCode::OK);
  EXPECT_EQ(card()->mappingCount(), 0u);
}

// Transfers the card refuses report no bytes; a card address whose sum with the
// offset wraps is refused before anything is sent (it could wrap into DDR).
TEST_F(VelanDeviceTest, RefusedAndWrappingTransfersReportNoBytes) {
  auto device = open();
  ASSERT_TRUE(device);
  void* buffer = nullptr;
  ASSERT_EQ(device->allocateHostMemory(&buffer, 4096), StatusCode::OK);
  std::memset(buffer, 0x5A, 4096);
  struct Case {
    uint64_t address, offset, size;
    const char* refusal;  // the card's protocol-log line; null: refused before the wire
  };
  // The third address does not wrap when its offset of 0 is added, only when the size is, so the
  // card and not the device refuses it. The fourth sum is 0x120000000. The last sum wraps, so the
  // device stops it.
  const Case cases[] = {
      {0, 0, 16, "DMA out of range of card memory"},
      {0x1000000000 - 8, 0, 16, "DMA out of range of card memory"},
      {~uint64_t{0} - 15, 0, 64, "DMA out of range of card memory"},
      {0x11F000000, 0x1000000, 64, "direct write out of range"},  // past the on-chip memories
      {~uint64_t{0} - 0xFFF, kModelMemory + 0x2000, 16, nullptr},          // would wrap to kModelMemory + 0x1000
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.address << " + " << c.offset);
    card()->clearRequests();
    LogCapture log;
    EXPECT_EQ(device->writeMemoryBuffer(c.address, c.offset, c.size, buffer), 0u);
    if (c.refusal != nullptr) {
      EXPECT_EQ(device->readMemoryBuffer(c.address, c.offset, c.size, buffer), 0u);
      // The write and the read each leave an entry; clearing them keeps front() meaningful for the
      // next case.
      EXPECT_EQ(card()->protocolLog().front(), c.refusal);
      card()->clearProtocolLog();
      EXPECT_TRUE(log.lines().empty());
    } else {
      EXPECT_TRUE(card()->requests().empty());
      // Only the write is tried in this branch, so exactly one error line is expected.
      ASSERT_EQ(log.lines().size(), 1u);
      EXPECT_EQ(log.lines()[0].front(), 'E');
      EXPECT_EQ(log.messages()[0],
                "Card address 0xfffffffffffff000 with offset 0x800002000 passes the end of the "
                "address space.");
    }
  }
  // Reads the place where the wrapped sum would have landed; the buffer holds 0x5A, so a 0 shows
  // that nothing arrived.
  uint8_t back[16] = {};
  card()->readMemory(kModelMemory + 0x1000, back, sizeof(back));
  EXPECT_EQ(back[0], 0);
  EXPECT_EQ(device->freeHostMemory(buffer), StatusCode::OK);
}

// Counts the lines logged while the device mutex was held: another thread probes it.
class DeviceMutexProbe final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  int heldWhileLogging = 0;

 protected:
  // Runs inside the logging call, on the thread that logs, so the mutex is seen in the state it
  // had when the line was written.
  void sink_it_(const spdlog::details::log_msg&) override {
    bool free = false;
    // The probe needs its own thread because try_lock on a std::mutex that the calling thread
    // already holds is undefined. Joining at once makes the result ready to read and keeps the
    // captured local alive.
    std::thread([&free] {
      std::mutex& mutex = internal::runtimeStatics().deviceMutex;
      free = mutex.try_lock();
      if (free) mutex.unlock();
    }).join();
    if (!free) ++heldWhileLogging;
  }
  void flush_() override {}
};

TEST_F(VelanDeviceTest, NoLineIsLoggedUnderTheDeviceMutex) {
  auto device = open();
  ASSERT_TRUE(device);
  auto probe = std::make_shared<DeviceMutexProbe>();
  auto& sinks = spdlog::default_logger_raw()->sinks();
  // The probe joins the default logger's sinks, which outlive this test, and must be taken out
  // again below.
  sinks.push_back(probe);
  LogCapture log;
  uint8_t notDma[16] = {};
  EXPECT_EQ(device->writeMemoryBuffer(kModelMemory, 0, 16, notDma), 0u);
  EXPECT_EQ(device->readMemoryBuffer(kModelMemory, 0, 16, notDma), 0u);
  sinks.erase(std::find(sinks.begin(), sinks.end(), probe));
  // Two logged lines prove that the probe had something to observe, so its count of 0 carries
  // weight.
  EXPECT_EQ(log.messages().size(), 2u);
  EXPECT_EQ(probe->heldWhileLogging, 0);
}

TEST_F(VelanDeviceTest, ModelMemoryAndRegisters) {
  auto device = open();
  ASSERT_TRUE(device);
  uint64_t any = 0, exact = 0;
  // A wanted address of 0 lets the allocation go anywhere, while any other value asks for exactly
  // that place, as the next call does.
  EXPECT_EQ(device->allocateModelMemory(4096, &any, 0), StatusCode::OK);
  EXPECT_EQ(device->allocateModelMemory(64, &exact, 0x900000000), StatusCode::OK);
  EXPECT_EQ(exact, 0x900000000u);
  uint64_t clash = 0;
  // The block at 0x900000000 is still allocated, so the exact request fails instead of moving
  // elsewhere.
  EXPECT_EQ(device->allocateModelMemory(64, &clash, 0x900000000), StatusCode::BadAlloc);
  card()->clearRequests();
  // The device knows its own blocks and rejects an unknown address without asking the card.
  EXPECT_EQ(device->freeModelMemory(0x123), StatusCode::Driver_FailedToAllocateHostMemory);
  EXPECT_TRUE(card()->requests().empty());
  EXPECT_EQ(device->freeModelMemory(any), StatusCode::OK);
  EXPECT_EQ(card()->modelBlockCount(), 1u);

  EXPECT_EQ(device->writeRegister(0x1030206C, 7), 4);
  // The card sees the register at 0x6F0000 below the address given by the caller; reading back
  // applies the same shift.
  EXPECT_EQ(card()->registerValue(0x1030206C - 0x6F0000), 7u);
  EXPECT_EQ(device->readRegister(0x1030206C), 7u);

  // The device gives back what it still holds when it goes.
  void* buffer = nullptr;
  device->allocateHostMemory(&buffer, 4096);
  device.reset();
  EXPECT_EQ(card()->modelBlockCount(), 0u);
  EXPECT_EQ(card()->mappingCount(), 0u);
  // One free is the explicit one for the first block, and the other comes from the destructor for
  // the block at 0x900000000. The rejected address and the failed allocation add none.
  EXPECT_EQ(requestsOf(kIoctlModelMemoryFree).size(), 2u);
}

// The find request's answers as statuses: room, none, a wrong answer (the
// driver's status, the answer passed on) and a driver without the request,
// which the device tells once at warning level and asks no more.
TEST_F(VelanDeviceTest, FindModelMemoryAnswers) {
  auto device = open();
  ASSERT_TRUE(device);
  const uint64_t end = 0xC00000000;
  uint64_t begin = 0, stretchEnd = 0;
  // Nothing is allocated yet, so the free stretch runs from the address asked for up to the end of
  // the range.
  EXPECT_EQ(device->findModelMemory(kModelMemory + 8, 0x100, &begin, &stretchEnd), StatusCode::OK);
  EXPECT_EQ(begin, kModelMemory + 8);
  EXPECT_EQ(stretchEnd, end);
  // Only 0x10 bytes remain before the end, one fewer than the 0x11 wanted.
  EXPECT_EQ(device->findModelMemory(end - 0x10, 0x11, &begin, &stretchEnd), StatusCode::BadAlloc);
  // This answer ends where the requested range begins, so it cannot satisfy the request, yet both
  // values still reach the caller.
  card()->setFaults({.findReply = [](const ModelMemoryStretchRecord& asked, uint64_t& b, uint64_t& e) {
                       b = asked.from - 0x1000;
                       e = asked.from;
                     }});
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(device->findModelMemory(0x900000000, 0x100, &begin, &stretchEnd),
            StatusCode::Driver_FailedToAllocateModelMemory);
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("Model memory find (0x22204E)"), std::string::npos);
  EXPECT_EQ(begin, 0x900000000u - 0x1000);
  EXPECT_EQ(stretchEnd, 0x900000000u);
  card()->setFaults({.findUnsupported = true});
  LogCapture log;
  for (int asked = 0; asked < 3; ++asked)
    EXPECT_EQ(device->findModelMemory(kModelMemory, 0x100, &begin, &stretchEnd), StatusCode::NotImplemented);
  // Three requests came from the calls above and one from the first loop pass; the other two
  // passes are answered from what the device remembers.
  EXPECT_EQ(requestsOf(kIoctlModelMemoryFind).size(), 4u) << "asked once without an answer";
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_TRUE(log.allAtLevel('W'));
  EXPECT_TRUE(log.contains("does not answer the request to find free model memory (0x22204E)"));
  // Another device of the card asks again, and tells again.
  device.reset();
  device = open();
  ASSERT_TRUE(device);
  // The memory of the missing answer belongs to the device object, not to the card or process, so
  // the new device warns a second time.
  EXPECT_EQ(device->findModelMemory(kModelMemory, 0x100, &begin, &stretchEnd), StatusCode::NotImplemented);
  EXPECT_EQ(log.messages().size(), 2u);
}

TEST_F(VelanDeviceTest, LockRecordsAndLockedCore) {
  auto device = open();
  ASSERT_TRUE(device);
  std::vector<CoreId> all;
  for (Cluster cluster : {Cluster::Cluster0, Cluster::Cluster1}) {
    for (Core core : {Core::Core0, Core::Core1, Core::Core2, Core::Core3, Core::GlobalCore}) {
      all.push_back({cluster, core});
    }
  }
  // Relies on the loops above listing cluster 0 first, with five entries per cluster.
  const std::vector<CoreId> cluster1(all.begin() + 5, all.end());
  struct Case {
    std::vector<CoreId> cores;
    CoreMode mode;
    uint8_t mask0, mask1;
    uint32_t lockMode;
    CoreId locked;
  };
  // Masks hold one bit per core, with Core2 as 0x04 and GlobalCore as 0x10, so five cores give
  // 0x1F. Single sends lock mode 0; Global sends 1 for one cluster and 2 for both; Multi sends 1;
  // Global8 sends 2 even for a single listed core. In modes 1 and 2 the core reported as locked is
  // the GlobalCore of the first cluster involved.
  const Case cases[] = {
      {{{Cluster::Cluster1, Core::Core2}}, CoreMode::Single, 0, 0x04, 0, {Cluster::Cluster1, Core::Core2}},
      {all, CoreMode::Global, 0x1F, 0x1F, 2, {Cluster::Cluster0, Core::GlobalCore}},
      {cluster1, CoreMode::Global, 0, 0x1F, 1, {Cluster::Cluster1, Core::GlobalCore}},
      {cluster1, CoreMode::Multi, 0, 0x1F, 1, {Cluster::Cluster1, Core::GlobalCore}},
      {{kCluster0Core0}, CoreMode::Global8, 0x01, 0, 2, {Cluster::Cluster0, Core::GlobalCore}},
  };
  for (const Case& c : cases) {
    CoreId locked;
    uint64_t first = 0, second = 0;
    ASSERT_EQ(device->lockCore(c.cores, &locked, c.mode, &first, &second), StatusCode::OK);
    const CoreCommandRecord sent = lastCoreCommand();
    EXPECT_EQ(sent.command, kCoreLock);
    EXPECT_EQ(sent.masks[0], c.mask0);
    EXPECT_EQ(sent.masks[1], c.mask1);
    EXPECT_EQ(sent.word12, c.lockMode);
    EXPECT_EQ(locked, c.locked);
    // The grant's own token, and the one of the grant before it on those cores.
    EXPECT_NE(second, 0u);
    EXPECT_NE(first, second);
    ASSERT_EQ(device->unlockCore(locked, c.mode), StatusCode::OK);
    if (c.mode == CoreMode::Global && c.lockMode == 2) {
      // Global mode unlocks cluster by cluster even when it locked both at once.
      EXPECT_EQ(lastCoreCommand().word12, 1u);
      // Cluster 1 must be released as well, because the next case locks it and would otherwise
      // wait on the card.
      ASSERT_EQ(device->unlockCore({Cluster::Cluster1, Core::GlobalCore}, c.mode), StatusCode::OK);
    } else {
      EXPECT_EQ(lastCoreCommand().word12, c.lockMode);
    }
  }
}

TEST_F(VelanDeviceTest, CoreOperationsThatFailBeforeOrOnTheWire) {
  auto device = open();
  ASSERT_TRUE(device);
  CoreId locked;
  uint64_t first = 0, second = 0;
  card()->clearRequests();
  {
    LogCapture log;
    // Auto is not a mode that can be locked; it is rejected by number in the log before any
    // request.
    EXPECT_EQ(device->lockCore({kCluster0Core0}, &locked, CoreMode::Auto, &first, &second),
              StatusCode::Driver_FailedToLockCore);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Not supported core mode 14 for lock core"});
  }
  EXPECT_EQ(device->lockCore({{Cluster::Error, Core::Core0}}, &locked, CoreMode::Single, &first, &second),
            StatusCode::Driver_FailedToLockCore);
  EXPECT_EQ(device->postInfer({{Cluster::Cluster0, Core::All}}), StatusCode::Driver_FailedToPostInfer);
  EXPECT_EQ(device->unlockCore({Cluster::Cluster0, Core::Error}, CoreMode::Single),
            StatusCode::Driver_FailedToUnlockCore);
  EXPECT_FALSE(device->waitDone({Cluster::Error, Core::Core0}, 1, 0));
  // Invalid clusters, invalid cores and Core::All were all stopped in the device, so the card
  // received nothing.
  EXPECT_TRUE(card()->requests().empty());

  card()->setFaults({.refuseLock = true});
  EXPECT_EQ(device->lockCore({kCluster0Core0}, &locked, CoreMode::Single, &first, &second),
            StatusCode::Driver_FailedToLockCore);
  card()->setFaults({});
  // The refused lock left no owner behind, so the same core can be locked straight away.
  ASSERT_EQ(device->lockCore({kCluster0Core0}, &locked, CoreMode::Single, &first, &second), StatusCode::OK);
  card()->setFaults({.refuseUnlock = true, .refuseStart = true});
  EXPECT_EQ(device->postInfer({kCluster0Core0}), StatusCode::Driver_FailedToPostInfer);
  EXPECT_EQ(device->unlockCore(kCluster0Core0, CoreMode::Single), StatusCode::Driver_FailedToUnlockCore);
  card()->setFaults({});
  // The refused unlock kept the core locked; with the fault gone, the same call releases it.
  EXPECT_EQ(device->unlockCore(kCluster0Core0, CoreMode::Single), StatusCode::OK);
}

TEST_F(VelanDeviceTest, RunAndWaitForACore) {
  auto device = open();
  ASSERT_TRUE(device);
  void* buffer = nullptr;
  ASSERT_EQ(device->allocateHostMemory(&buffer, 4096), StatusCode::OK);
  // The program adds 5 to 16 bytes and then sleeps for 500 ms. Its destination is relative to the
  // activation address given at the start, so it lands at kModelMemory + 0x100 + 0x1000.
  const auto program = emu::CardProgram()
                           .add({kModelMemory}, {kModelMemory + 0x100, emu::AddressBase::Activation}, 16, 5)
                           .sleep(500)
                           .bytes();
  std::memcpy(buffer, program.data(), program.size());
  // The program and its input must both be in card memory before the core is started.
  ASSERT_EQ(device->writeMemoryBuffer(0x100800000, 0, program.size(), buffer), program.size());
  std::memset(buffer, 1, 16);
  device->writeMemoryBuffer(kModelMemory, 0, 16, buffer);

  CoreId locked;
  uint64_t first = 0, second = 0;
  ASSERT_EQ(device->lockCore({kCluster0Core0}, &locked, CoreMode::Single, &first, &second), StatusCode::OK);
  ASSERT_EQ(device->postInferWithActivation({kCluster0Core0}, 0x1000), StatusCode::OK);
  const CoreCommandRecord start = lastCoreCommand();
  // word12 carries the activation address of the start command.
  EXPECT_EQ(start.word12, 0x1000u);
  EXPECT_EQ(start.word16, 1u);
  EXPECT_TRUE(device->waitDone(kCluster0Core0, 1000000000, 0));
  // The wait advances in 200 ms steps, so a 500 ms sleep is noticed after the third step, at 600
  // ms and well within the one second allowed.
  EXPECT_EQ(os::steppedMs(), 600u);
  std::memset(buffer, 0, 16);
  device->readMemoryBuffer(kModelMemory + 0x1100, 0, 16, buffer);
  // The input bytes were 1, and 1 + 5 gives 6.
  EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + 16),
            std::vector<uint8_t>(16, 6));

  // A hanging core: the wait gives up after the time-out's 200 ms steps.
  const auto hang = emu::CardProgram().hang().bytes();
  std::memcpy(buffer, hang.data(), hang.size());
  device->writeMemoryBuffer(0x100800000, 0, hang.size(), buffer);
  ASSERT_EQ(device->postInfer({kCluster0Core0}), StatusCode::OK);
  // A time-out of 0 ns is one step, not an endless wait.
  const std::pair<uint64_t, uint64_t> waits[] = {{0, 200}, {1, 200}, {10000000000ull, 10000}};
  for (auto [timeoutNs, steppedMs] : waits) {
    // The stepped clock keeps running across waits, so each one is measured as a difference.
    const uint64_t before = os::steppedMs();
    EXPECT_FALSE(device->waitDone(kCluster0Core0, timeoutNs, 0));
    EXPECT_EQ(os::steppedMs() - before, steppedMs) << timeoutNs;
  }
  EXPECT_EQ(device->unlockCore(kCluster0Core0, CoreMode::Single), StatusCode::OK);
  device->freeHostMemory(buffer);
}

TEST_F(VelanDeviceTest, WaitSelectsTheCoreInByte8) {
  auto device = open();
  ASSERT_TRUE(device);
  // Bit 0 of the selector is the cluster and the core's position starts at bit 3: Core3 gives 3 *
  // 8 = 0x18, and GlobalCore of cluster 1 gives 4 * 8 + 1 = 0x21.
  const std::pair<CoreId, uint8_t> cases[] = {
      {{Cluster::Cluster1, Core::GlobalCore}, 0x21},
      {{Cluster::Cluster0, Core::Core3}, 0x18},
      {kCluster0Core0, 0x00},
  };
  for (auto [core, selector] : cases) {
    EXPECT_TRUE(device->waitDone(core, 1, 0));  // never started: done
    EXPECT_EQ(lastCoreCommand().masks[0], selector);
  }
}

TEST_F(VelanDeviceTest, TransfersAndLocksAreTraced) {
  auto device = open();
  ASSERT_TRUE(device);
  void* buffer = nullptr;
  ASSERT_EQ(device->allocateHostMemory(&buffer, 4096), StatusCode::OK);
  testing::TempDir dir;
  const std::string path = dir.file("trace.json");
  ASSERT_TRUE(startTracingEvents(path.c_str()));
  CoreId locked;
  uint64_t first = 0, second = 0;
  device->lockCore({kCluster0Core0}, &locked, CoreMode::Single, &first, &second);
  device->writeMemoryBuffer(kModelMemory, 0, 64, buffer);
  device->readMemoryBuffer(kModelMemory, 0, 64, buffer);
  device->unlockCore(kCluster0Core0, CoreMode::Single);
  // Tracing has to stop before the file is read, so that the events recorded so far are in it.
  stopTracingEvents();
  std::ifstream in(path);
  const std::string trace((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const char* name : {"lock core", "write device", "read device", "unlock core"}) {
    // The quotation mark before the name matters: without it, "lock core" would also match inside
    // "unlock core".
    EXPECT_NE(trace.find(std::string("\"name\":\"") + name + "\""), std::string::npos) << name;
  }
  device->freeHostMemory(buffer);
}

TEST_F(VelanDeviceTest, ABlockedLockWaitsUntilTheCardGrantsIt) {
  auto device = open();
  ASSERT_TRUE(device);
  card()->setFaults({.blockLock = true});
  // Clearing first lets the loop below take any core command as the worker's lock request.
  card()->clearRequests();
  StatusCode result = StatusCode::InternalError;
  CoreId locked;
  // The lock call does not return while the card holds the request, so it needs a thread of its
  // own. Its result and core are read only after the join.
  std::thread worker([&] {
    uint64_t first = 0, second = 0;
    result = device->lockCore({kCluster0Core0}, &locked, CoreMode::Single, &first, &second);
  });
  // Once the request is logged it is held by the card.
  while (requestsOf(kIoctlCoreCommand).empty()) std::this_thread::yield();
  // No owner yet, although the request has arrived: the card is holding it, not granting it.
  EXPECT_EQ(card()->lockOwner(0, 0), 0u);
  // Lifting the fault is what releases the held request and lets the worker finish.
  card()->setFaults({});
  worker.join();
  EXPECT_EQ(result, StatusCode::OK);
  EXPECT_EQ(locked, kCluster0Core0);
  EXPECT_NE(card()->lockOwner(0, 0), 0u);
  EXPECT_EQ(device->unlockCore(kCluster0Core0, CoreMode::Single), StatusCode::OK);
}

// A lock whose wait is given up ends without the lock; the card, released
// later, grants the abandoned request nothing.
TEST_F(VelanDeviceTest, ABlockedLockGivenUpEndsWithoutTheCore) {
  auto device = open();
  ASSERT_TRUE(device);
  card()->setFaults({.blockLock = true});
  CoreId locked;
  uint64_t first = 0, second = 0;
  const uint64_t start = os::steppedMs();
  // lockCore keeps waiting while this returns true, and its false after one second of stepped time
  // ends the wait.
  const auto forASecond = [start] { return os::steppedMs() - start < 1000; };
  EXPECT_EQ(device->lockCore({kCluster0Core0}, &locked, CoreMode::Single, &first, &second, forASecond),
            StatusCode::Driver_WaitDoneTimeout);
  EXPECT_GE(os::steppedMs() - start, 1000u);
  card()->setFaults({});
  EXPECT_EQ(card()->lockOwner(0, 0), 0u);
  // The second has already passed, so the predicate is false from the outset; a lock that is
  // granted at once succeeds all the same.
  EXPECT_EQ(device->lockCore({kCluster0Core0}, &locked, CoreMode::Single, &first, &second, forASecond), StatusCode::OK);
  EXPECT_EQ(device->unlockCore(kCluster0Core0, CoreMode::Single), StatusCode::OK);
}

// Six workers share the four cores of cluster 0: locks that find every core held
// wait on the card until another worker unlocks.
TEST_F(VelanDeviceTest, WorkersShareCoresConcurrently) {
  auto device = open();
  ASSERT_TRUE(device);
  const std::vector<CoreId> cluster0 = {{Cluster::Cluster0, Core::Core0},
                                        {Cluster::Cluster0, Core::Core1},
                                        {Cluster::Cluster0, Core::Core2},
                                        {Cluster::Cluster0, Core::Core3}};
  // Workers only count failures, and the main thread checks the total after joining them.
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int worker = 0; worker < 6; ++worker) {
    workers.emplace_back([&] {
      void* buffer = nullptr;
      // Each worker has its own host buffer, while the device and the card memory written to are
      // shared.
      if (device->allocateHostMemory(&buffer, 4096) != StatusCode::OK) ++failures;
      for (int round = 0; round < 20; ++round) {
        CoreId locked;
        uint64_t first = 0, second = 0;
        // lockCore picks a free core from the list and reports it in locked, which the later steps
        // must use. The chain runs strictly in order and stops at the first step that fails.
        if (device->lockCore(cluster0, &locked, CoreMode::Single, &first, &second) != StatusCode::OK ||
            device->writeMemoryBuffer(kModelMemory, 0, 4096, buffer) != 4096 ||
            device->postInfer({locked}) != StatusCode::OK ||
            !device->waitDone(locked, 1000000000, 0) ||
            device->unlockCore(locked, CoreMode::Single) != StatusCode::OK) {
          ++failures;
        }
      }
      device->freeHostMemory(buffer);
    });
  }
  // All workers must end before the owners are checked, since a running one may still hold a core,
  // and before the locals they refer to go away.
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(failures.load(), 0);
  for (int core = 0; core < 4; ++core) EXPECT_EQ(card()->lockOwner(0, core), 0u);
}

}  // namespace
}  // namespace ketrovan
