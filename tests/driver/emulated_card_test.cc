// The emulated card on the wire: memory, mapping and DMA checks, model memory,
// core locks, runs and waits, and its protocol log.
#include "emu/emulated_card.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "emu/chip_layout.h"
#include "emu/emulated_platform.h"
#include "os/os_clock.h"
#include "support/emulated_card.h"

namespace ketrovan::emu {
namespace {

using ketrovan::testing::EmulatedCardTest;

constexpr uint64_t kDdr = 0x800000000;
// Instruction and register memory of core 0 of cluster 0.
constexpr uint64_t kCoreImem = 0x100800000;
constexpr uint64_t kCoreRmem = 0x100c00000;

class CardWire : public EmulatedCardTest {
 protected:
  void SetUp() override {
    EmulatedCardTest::SetUp();
    os::OpenError error;
    mFile = os::DeviceFile::open(kDevicePathBase, false, error);
    ASSERT_TRUE(mFile);
  }
  void TearDown() override {
    mFile.reset();
    EmulatedCardTest::TearDown();
  }

  template <typename Record>
  uint32_t send(uint32_t code, Record& record, uint32_t waitMs = 0) {
    os::IoRequest request(true, true);
    mFile->control(code, &record, sizeof(record), &record, sizeof(record), request);
    if (request.wait(waitMs) == os::WaitResult::TimedOut) return 0xFFFFFFFF;
    return request.bytesReturned();
  }

  // Sends a wait for cluster 0 core 0, left open until its run ends: request
  // completes then, with the reply in wait.
  void openWait(CoreCommandRecord& wait, os::IoRequest& request) {
    wait = {};
    wait.command = kCoreWait;
    mFile->control(kIoctlCoreCommand, &wait, sizeof(wait), &wait, sizeof(wait), request);
  }

  uint8_t core(uint8_t command, uint8_t mask0, uint8_t mask1 = 0, uint32_t word12 = 0) {
    CoreCommandRecord record{};
    record.command = command;
    record.masks[0] = mask0;
    record.masks[1] = mask1;
    record.word12 = word12;
    send(kIoctlCoreCommand, record, 200);
    return record.command;
  }

  std::unique_ptr<os::DeviceFile> mFile;
};

TEST(ChipLayout, ReadFromTheHardwareDescription) {
  const ChipLayout layout = currentChipLayout();
  EXPECT_EQ(layout.name, "Velan2");
  ASSERT_EQ(layout.cores.size(), 10u);
  const CoreLayout& core3 = layout.cores[5 + 2];  // cluster 1, core 2 (the third)
  EXPECT_EQ(core3.imem, 0x112800000u);
  EXPECT_EQ(layout.cores[9].rmem, 0x118c00000u);  // global core of cluster 1
  ASSERT_EQ(layout.regions.size(), 2u);
  EXPECT_EQ(layout.regions[0].begin, 0x100000000u);
  EXPECT_EQ(layout.regions[0].end, 0x120000000u);
  // Who owns on-chip memory: core 0 and the global core the cluster memory
  // they both name, a core alone its own, every core of the cluster the global
  // instruction memory; nobody DDR.
  auto owners = [&](uint64_t address) {
    for (const OnChipWindow& window : layout.onChip)
      if (window.begin <= address && address < window.end) return window.cores;
    return std::vector<int>{};
  };
  EXPECT_EQ(owners(0x100900040), (std::vector<int>{0, 4}));
  EXPECT_EQ(owners(0x113a00000), std::vector<int>{8});
  EXPECT_EQ(owners(0x108800000), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(owners(0x800000000).empty());
}

TEST_F(CardWire, SparseMemoryReadsZeroAndGrowsOnlyOnNonZeroWrites) {
  auto c = card();
  std::vector<uint8_t> zeros(1 << 20), data(100, 0x5A), back(100, 1);
  EXPECT_TRUE(c->writeMemory(kDdr, zeros.data(), zeros.size()));
  EXPECT_EQ(c->residentBytes(), 0u);
  EXPECT_TRUE(c->writeMemory(kDdr + 65530, data.data(), data.size()));  // spans two pages
  EXPECT_EQ(c->residentBytes(), 2 * SparseMemory::kPageSize);
  EXPECT_TRUE(c->readMemory(kDdr + 65530, back.data(), back.size()));
  EXPECT_EQ(back, data);
  EXPECT_FALSE(c->writeMemory(0x200000000, data.data(), data.size()));

  c->setResidentCap(2 * SparseMemory::kPageSize);
  c->writeMemory(kDdr + (1 << 24), data.data(), data.size());
  EXPECT_EQ(c->protocolLog(), std::vector<std::string>{"card memory passed its resident cap"});
  c->clearProtocolLog();
}

// A page is made for a single non-zero byte wherever it lies in the write.
TEST(SparseMemoryTest, AnyNonZeroByteMakesItsPage) {
  constexpr uint64_t kPage = SparseMemory::kPageSize;
  struct Case {
    uint64_t at;  // of the one byte 0x01 in a page-long write; kPage: none
    uint64_t pages;
  };
  const Case cases[] = {{kPage, 0}, {0, 1}, {1, 1}, {kPage / 2, 1}, {kPage - 2, 1}, {kPage - 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    SparseMemory memory(4 * kPage);
    std::vector<uint8_t> bytes(kPage, 0);
    if (c.at < kPage) bytes[c.at] = 1;
    EXPECT_TRUE(memory.write(kPage, bytes.data(), bytes.size()));
    EXPECT_EQ(memory.residentBytes(), c.pages * kPage);
    std::vector<uint8_t> back(kPage, 0xee);
    memory.read(kPage, back.data(), back.size());
    EXPECT_EQ(back, bytes);
  }
  EXPECT_TRUE(allZero(nullptr, 0));
}

// Bytes are found where they were written, at the alignment asked, also
// across two pages; memory never written holds none.
TEST_F(CardWire, MemoryIsSearchedWhereItWasWritten) {
  auto c = card();
  const std::string bytes{"\0\0key\x07", 6};
  for (const uint64_t at : {kDdr + 0x40, kDdr + 0x83, kDdr + SparseMemory::kPageSize - 3})
    c->writeMemory(at, bytes.data(), bytes.size());
  EXPECT_EQ(c->findMemory(kDdr, kDdr + (1 << 20), bytes, 1),
            (std::vector<uint64_t>{kDdr + 0x40, kDdr + 0x83, kDdr + SparseMemory::kPageSize - 3}));
  EXPECT_EQ(c->findMemory(kDdr, kDdr + (1 << 20), bytes, 64), std::vector<uint64_t>{kDdr + 0x40});
  EXPECT_EQ(c->findMemory(kDdr + 0x41, kDdr + 0x89, bytes, 1), std::vector<uint64_t>{kDdr + 0x83});
  EXPECT_TRUE(c->findMemory(kDdr + 0x41, kDdr + 0x88, bytes, 1).empty());
  EXPECT_TRUE(c->findMemory(0x900000000, 0x900100000, bytes, 1).empty());
}

TEST_F(CardWire, DmaIsCheckedAgainstTheMappedBuffer) {
  std::vector<uint8_t> host(4096, 3);
  SGMapRecord map{0, reinterpret_cast<uint64_t>(host.data()), 4096, {}};
  ASSERT_EQ(send(kIoctlMapMemory, map), sizeof(map));
  ASSERT_NE(map.handle, 0u);

  // A refused transfer completes at once with a failed reply.
  auto refused = [&](DMARecord record) {
    os::IoRequest request(true, true);
    EXPECT_TRUE(mFile->control(kIoctlDma, &record, sizeof(record), nullptr, 0, request));
    return request.failed();
  };
  EXPECT_FALSE(refused({kDmaToCard, {}, map.handle, kDdr, 96, 4000}));
  std::vector<uint8_t> back(4000);
  card()->readMemory(kDdr, back.data(), back.size());
  EXPECT_EQ(back, std::vector<uint8_t>(4000, 3));

  const std::pair<DMARecord, const char*> bad[] = {
      {{kDmaToCard, {}, map.handle, kDdr, 97, 4000}, "DMA out of range of the host buffer"},
      {{kDmaToHost, {}, map.handle, 0x200000000, 0, 16}, "DMA out of range of card memory"},
      {{kDmaToHost, {}, map.handle + 1, kDdr, 0, 16}, "DMA with unknown mapping handle"},
      {{kDmaToHost, {1, 0, 0, 0}, map.handle, kDdr, 0, 16}, "DMA request with non-zero reserved bytes"},
      {{kDmaToCard, {}, map.handle, ~uint64_t{0} - 7, 0, 16}, "DMA out of range of card memory"},
  };
  for (auto [record, message] : bad) {
    EXPECT_TRUE(refused(record)) << message;
    EXPECT_EQ(card()->protocolLog(), std::vector<std::string>{message});
    card()->clearProtocolLog();
  }
  send(kIoctlUnmapMemory, map);
  EXPECT_EQ(card()->mappingCount(), 0u);
}

TEST_F(CardWire, ModelMemoryExactOrAnyAddressNeverOverlaps) {
  auto alloc = [&](uint64_t wanted, uint64_t size) {
    ModelMemoryRecord record{0, wanted, size, kModelMemoryTag};
    send(kIoctlModelMemoryAlloc, record);
    return record;
  };
  const ModelMemoryRecord first = alloc(0, 5000);
  EXPECT_EQ(first.cardAddress, kDdr);
  const ModelMemoryRecord second = alloc(0, 100);
  EXPECT_EQ(second.cardAddress, kDdr + 8192);
  EXPECT_EQ(alloc(kDdr + 4096, 16).handle, 0u);  // overlaps the first block
  const ModelMemoryRecord exact = alloc(0x900000000, 16);
  EXPECT_EQ(exact.cardAddress, 0x900000000u);
  EXPECT_NE(exact.handle, 0u);
  ModelMemoryRecord freed = first;
  send(kIoctlModelMemoryFree, freed);
  EXPECT_EQ(alloc(kDdr + 4096, 16).handle != 0, true);

  card()->setFaults({.memoryInUse = true});
  EXPECT_EQ(alloc(0, 16).handle, 0u);
  EXPECT_EQ(card()->modelBlockCount(), 3u);
  const std::vector<std::pair<uint64_t, uint64_t>> held{{kDdr + 4096, 16}, {kDdr + 8192, 100}, {0x900000000, 16}};
  EXPECT_EQ(card()->modelBlocks(), held);
}

// Asked where size bytes are free at or past an address, the card names the
// lowest such start, at any alignment, and the end of the free stretch of
// model memory holding it, and takes nothing; where none has room it names
// none. With the fault findUnsupported it answers no bytes, as a driver
// without the request does.
TEST_F(CardWire, ModelMemoryFindNamesTheLowestStretchWithRoom) {
  for (const auto& [at, size] : {std::pair{kDdr, uint64_t{0x800}}, std::pair{kDdr + 0xc00, uint64_t{0x2401}},
                                 std::pair{kDdr + 0x3801, uint64_t{0x1000}}}) {
    ModelMemoryRecord record{0, at, size, kModelMemoryTag};
    send(kIoctlModelMemoryAlloc, record);
    ASSERT_NE(record.handle, 0u);
  }
  const uint64_t end = 0xC00000000;
  struct Case {
    uint64_t from, size, begin, end;
  };
  const Case cases[] = {
      {0, 1, kDdr + 0x800, kDdr + 0xc00},
      {kDdr, 0x400, kDdr + 0x800, kDdr + 0xc00},
      {kDdr + 0x900, 0x300, kDdr + 0x900, kDdr + 0xc00},
      {kDdr + 0x900, 0x301, kDdr + 0x3001, kDdr + 0x3801},
      {kDdr + 0x3001, 0x800, kDdr + 0x3001, kDdr + 0x3801},
      {kDdr, 0x801, kDdr + 0x4801, end},
      {end - 0x10, 0x10, end - 0x10, end},
      {end - 0x10, 0x11, 0, 0},
      {end, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << "0x" << c.size << " bytes from 0x" << c.from);
    ModelMemoryStretchRecord record{c.from, c.size, 7, 7};
    ASSERT_EQ(send(kIoctlModelMemoryFind, record), sizeof(record));
    EXPECT_EQ(record.begin, c.begin);
    EXPECT_EQ(record.end, c.end);
  }
  EXPECT_EQ(card()->modelBlockCount(), 3u);
  ModelMemoryStretchRecord none{kDdr, 0, 0, 0};
  EXPECT_EQ(send(kIoctlModelMemoryFind, none), 0u);
  EXPECT_EQ(card()->protocolLog(), std::vector<std::string>{"bad model-memory request"});
  card()->clearProtocolLog();
  card()->setFaults({.findUnsupported = true});
  ModelMemoryStretchRecord unanswered{kDdr, 0x400, 0, 0};
  EXPECT_EQ(send(kIoctlModelMemoryFind, unanswered), 0u);
  EXPECT_EQ(unanswered.begin, 0u);
  EXPECT_TRUE(card()->protocolLog().empty());
}

// Writes where no model may write are served, and noted: into model memory no
// block holds (by the host or a run), into on-chip memory of cores no one holds
// (by the host). The test's own writes never count.
TEST_F(CardWire, StrayWritesAreNoted) {
  std::vector<uint8_t> host(256, 7);
  SGMapRecord map{0, reinterpret_cast<uint64_t>(host.data()), 256, {}};
  ASSERT_EQ(send(kIoctlMapMemory, map), sizeof(map));
  ModelMemoryRecord block{0, kDdr + 0x1000, 0x100, kModelMemoryTag};
  send(kIoctlModelMemoryAlloc, block);
  ASSERT_NE(block.handle, 0u);
  auto toCard = [&](uint64_t address, uint32_t size) {
    DMARecord record{kDmaToCard, {}, map.handle, address, 0, size};
    send(kIoctlDma, record);
  };
  const uint64_t kClmem = 0x100900000;  // core 0 of cluster 0
  struct Case {
    std::function<void()> write;
    std::vector<std::string> noted;
  };
  const Case cases[] = {
      {[&] { toCard(kDdr + 0x1000, 0x100); }, {}},
      {[&] { card()->writeMemory(kDdr, host.data(), 16); }, {}},
      {[&] { toCard(kDdr + 0x10c0, 0x80); },
       {"DMA of 128 bytes at 0x8000010c0-0x800001140 writes model memory 0x800001100-0x800001140 that no block "
        "holds"}},
      {[&] { toCard(kDdr + 0xff0, 0x20); },
       {"DMA of 32 bytes at 0x800000ff0-0x800001010 writes model memory 0x800000ff0-0x800001000 that no block holds"}},
      {[&] { toCard(kClmem, 16); },
       {"DMA of 16 bytes at 0x100900000-0x100900010 writes on-chip memory 0x100900000-0x100900010 of cores no one "
        "holds"}},
      {[&] {
         core(kCoreLock, 0x01);
         toCard(kClmem, 16);
         const auto program = CardProgram().copy({kDdr + 0x1000}, {kDdr + 0x2000}, 4).bytes();
         card()->writeMemory(kCoreImem, program.data(), program.size());
         core(kCoreStart, 0x01);
         core(kCoreUnlock, 0x01);
       },
       {"a run of cluster 0 core 0 of 4 bytes at 0x800002000-0x800002004 writes model memory 0x800002000-0x800002004 "
        "that no block holds"}},
  };
  for (const Case& c : cases) {
    c.write();
    EXPECT_EQ(card()->strayWrites(), c.noted);
    EXPECT_EQ(card()->strayWriteCount(), c.noted.size());
    card()->clearStrayWrites();
  }
  EXPECT_TRUE(card()->protocolLog().empty());
  send(kIoctlModelMemoryFree, block);
  send(kIoctlUnmapMemory, map);
}

// Host reads of on-chip memory while no one holds a core that owns it are
// served and noted apart from stray writes; the test's own reads and a run's
// never count.
TEST_F(CardWire, StrayReadsAreNoted) {
  std::vector<uint8_t> host(64, 0);
  SGMapRecord map{0, reinterpret_cast<uint64_t>(host.data()), 64, {}};
  ASSERT_EQ(send(kIoctlMapMemory, map), sizeof(map));
  auto fromCard = [&](uint64_t address, uint32_t size) {
    DMARecord record{kDmaToHost, {}, map.handle, address, 0, size};
    send(kIoctlDma, record);
  };
  const uint64_t kClmem = 0x100900000;  // core 0 of cluster 0
  struct Case {
    std::function<void()> read;
    std::vector<std::string> noted;
  };
  const Case cases[] = {
      {[&] { fromCard(kClmem, 16); },
       {"DMA of 16 bytes at 0x100900000-0x100900010 reads on-chip memory 0x100900000-0x100900010 of cores no one "
        "holds"}},
      {[&] {
         core(kCoreLock, 0x01);
         fromCard(kClmem, 16);
         core(kCoreUnlock, 0x01);
       },
       {}},
      {[&] { card()->readMemory(kClmem, host.data(), 16); }, {}},
      {[&] { fromCard(kDdr, 16); }, {}},
  };
  for (const Case& c : cases) {
    c.read();
    EXPECT_EQ(card()->strayReads(), c.noted);
    EXPECT_EQ(card()->strayReadCount(), c.noted.size());
    EXPECT_EQ(card()->strayWriteCount(), 0u);
    card()->clearStrayReads();
  }
  EXPECT_TRUE(card()->protocolLog().empty());
  send(kIoctlUnmapMemory, map);
}

TEST_F(CardWire, LocksStartsAndWaits) {
  // Single mode picks the first free core among the candidates.
  EXPECT_EQ(core(kCoreLock, 0x03), CoreReplyByte(kCoreLock, true));
  EXPECT_NE(card()->lockOwner(0, 0), 0u);
  CoreCommandRecord second{};
  second.masks[0] = 0x03;
  send(kIoctlCoreCommand, second);
  EXPECT_EQ(second.masks[0], 0x02);
  // A cluster lock waits while a core of it is held; cancelled, it is dropped.
  EXPECT_EQ(core(kCoreLock, 0x1F, 0, 1), CoreReplyByte(kCoreLock, false, true));

  // Fill, add into the activation area, copy from a register-relative address.
  const auto program = CardProgram()
                           .fill({kDdr}, 64, 0x11)
                           .add({kDdr}, {kDdr + 0x40, AddressBase::Activation}, 64, 1)
                           .copy({kDdr, AddressBase::Register, 2}, {kDdr + 0x2000}, 8)
                           .sleep(300)
                           .bytes();
  card()->writeMemory(kCoreImem, program.data(), program.size());
  const uint32_t word2 = 0x1040;
  card()->writeMemory(kCoreRmem + 8, &word2, 4);
  CoreCommandRecord start{};
  start.command = kCoreStart;
  start.masks[0] = 0x01;
  start.word12 = 0x1000;
  start.word16 = 1;
  send(kIoctlCoreCommand, start);
  EXPECT_EQ(start.command, CoreReplyByte(kCoreStart, true));

  // Busy for 300 ms: the wait completes on the second 200 ms step.
  CoreCommandRecord wait{};
  os::IoRequest request(true, true);
  openWait(wait, request);
  EXPECT_EQ(wait.command, CoreReplyByte(kCoreWait, false, true));
  EXPECT_EQ(request.wait(200), os::WaitResult::TimedOut);
  EXPECT_EQ(request.wait(200), os::WaitResult::Signalled);
  EXPECT_EQ(wait.command, CoreReplyByte(kCoreWait, true));

  std::vector<uint8_t> added(64), copied(8);
  card()->readMemory(kDdr + 0x1040, added.data(), added.size());
  card()->readMemory(kDdr + 0x2000, copied.data(), copied.size());
  EXPECT_EQ(added, std::vector<uint8_t>(64, 0x12));
  EXPECT_EQ(copied, std::vector<uint8_t>(8, 0x12));
  EXPECT_EQ(core(kCoreUnlock, 0x01), CoreReplyByte(kCoreUnlock, true));
  EXPECT_EQ(core(kCoreUnlock, 0x02), CoreReplyByte(kCoreUnlock, true));
}

// Owner tokens of a grant: the second is the grant's own, never handed out
// before; the first is the second of the grant that last held the granted
// cores, or 0 when they had none or not one in common.
TEST_F(CardWire, LockRepliesChainTheGrantsOfTheirCores) {
  struct Grant {
    uint64_t first;
    uint64_t second;
  };
  auto lock = [&](uint8_t mask0, uint32_t mode) {
    CoreCommandRecord record{};
    record.command = kCoreLock;
    record.masks[0] = mask0;
    record.word12 = mode;
    send(kIoctlCoreCommand, record, 200);
    EXPECT_EQ(record.command, CoreReplyByte(kCoreLock, true));
    EXPECT_EQ(core(kCoreUnlock, mode == 0 ? mask0 : 0x1F, 0, mode), CoreReplyByte(kCoreUnlock, true));
    return Grant{record.word24, record.word16};
  };
  std::vector<uint64_t> seen;
  auto fresh = [&](uint64_t token) {
    EXPECT_NE(token, 0u);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), token), 0) << token;
    seen.push_back(token);
  };
  const Grant a = lock(0x01, 0);  // core 0, never granted before
  EXPECT_EQ(a.first, 0u);
  fresh(a.second);
  const Grant b = lock(0x01, 0);  // core 0 again: follows a
  EXPECT_EQ(b.first, a.second);
  fresh(b.second);
  const Grant c = lock(0x02, 0);  // core 1: its own chain
  EXPECT_EQ(c.first, 0u);
  fresh(c.second);
  const Grant d = lock(0x1F, 1);  // the cluster: cores 0 and 1 last held by different grants
  EXPECT_EQ(d.first, 0u);
  fresh(d.second);
  const Grant e = lock(0x1F, 1);  // the cluster again: every core last held by d
  EXPECT_EQ(e.first, d.second);
  fresh(e.second);
  const Grant f = lock(0x04, 0);  // core 2 alone, last held by e
  EXPECT_EQ(f.first, e.second);
  fresh(f.second);
  const Grant g = lock(0x1F, 1);  // the cluster, core 2 held by f since
  EXPECT_EQ(g.first, 0u);
  fresh(g.second);
}

// A wait still open on a hung core ends with the core's next run, also one that
// finishes at once.
TEST_F(CardWire, AnOpenWaitEndsWithTheNextRun) {
  core(kCoreLock, 0x01);
  const auto hang = CardProgram().hang().bytes();
  card()->writeMemory(kCoreImem, hang.data(), hang.size());
  core(kCoreStart, 0x01);
  CoreCommandRecord wait{};
  os::IoRequest request(true, true);
  openWait(wait, request);
  EXPECT_EQ(request.wait(200), os::WaitResult::TimedOut);
  const auto done = CardProgram().bytes();
  card()->writeMemory(kCoreImem, done.data(), done.size());
  core(kCoreStart, 0x01);
  EXPECT_EQ(request.wait(0), os::WaitResult::Signalled);
  EXPECT_EQ(wait.command, CoreReplyByte(kCoreWait, true));
  EXPECT_EQ(core(kCoreUnlock, 0x01), CoreReplyByte(kCoreUnlock, true));
}

// A run held while its flag byte is set keeps its core busy, whatever else is
// written there, and goes on from its hold once the flag is zero: written by
// the test, by the host's DMA or by another core's run. Its sleeps count from
// there. A flag already zero holds nothing.
TEST_F(CardWire, AHeldRunGoesOnOnceItsFlagIsZero) {
  constexpr uint64_t kFlag = kDdr + 0x100, kOut = kDdr + 0x200;
  const uint64_t core1Imem = currentChipLayout().cores[1].imem;
  const auto held = CardProgram().fill({kOut}, 4, 0x11).holdWhile({kFlag}).fill({kOut}, 4, 0x22).sleep(300).bytes();
  card()->writeMemory(kCoreImem, held.data(), held.size());
  const auto clearing = CardProgram().fill({kFlag}, 1, 0).bytes();
  card()->writeMemory(core1Imem, clearing.data(), clearing.size());
  const auto out = [&] {
    uint8_t byte = 0;
    card()->readMemory(kOut, &byte, 1);
    return byte;
  };
  const auto setFlag = [&](uint8_t value) { card()->writeMemory(kFlag, &value, 1); };
  std::vector<uint8_t> zero(4);
  SGMapRecord map{0, reinterpret_cast<uint64_t>(zero.data()), 4, {}};
  ASSERT_EQ(send(kIoctlMapMemory, map), sizeof(map));
  const std::pair<const char*, std::function<void()>> releases[] = {
      {"the test", [&] { setFlag(0); }},
      {"a DMA",
       [&] {
         DMARecord record{kDmaToCard, {}, map.handle, kFlag, 0, 1};
         send(kIoctlDma, record);
       }},
      {"a run of another core", [&] { core(kCoreStart, 0x02); }},
  };
  EXPECT_EQ(core(kCoreLock, 0x03), CoreReplyByte(kCoreLock, true));
  EXPECT_EQ(core(kCoreLock, 0x03), CoreReplyByte(kCoreLock, true));
  for (const auto& [who, release] : releases) {
    SCOPED_TRACE(who);
    setFlag(1);
    core(kCoreStart, 0x01);
    CoreCommandRecord wait{};
    os::IoRequest request(true, true);
    openWait(wait, request);
    EXPECT_EQ(request.wait(200), os::WaitResult::TimedOut);
    EXPECT_TRUE(card()->held(0, 0));
    EXPECT_EQ(out(), 0x11);
    setFlag(2);
    EXPECT_EQ(request.wait(200), os::WaitResult::TimedOut) << "held while the flag is set";
    release();
    EXPECT_FALSE(card()->held(0, 0));
    EXPECT_EQ(out(), 0x22);
    // Busy for its 300 ms from the release: done on the second 200 ms step.
    EXPECT_EQ(request.wait(200), os::WaitResult::TimedOut);
    EXPECT_EQ(request.wait(200), os::WaitResult::Signalled);
    EXPECT_EQ(wait.command, CoreReplyByte(kCoreWait, true));
  }
  core(kCoreStart, 0x01);
  EXPECT_FALSE(card()->held(0, 0)) << "a flag already zero";
  send(kIoctlUnmapMemory, map);
  EXPECT_EQ(core(kCoreUnlock, 0x01), CoreReplyByte(kCoreUnlock, true));
  EXPECT_EQ(core(kCoreUnlock, 0x02), CoreReplyByte(kCoreUnlock, true));
}

TEST_F(CardWire, ProtocolViolationsAreLogged) {
  const std::pair<std::function<void()>, const char*> cases[] = {
      {[&] { core(kCoreStart, 0x01); }, "start on an unlocked core"},
      {[&] { core(kCoreUnlock, 0x01); }, "unlock of a core not locked"},
      {[&] { core(kCoreWait | 0x08, 0); }, "core command with non-zero reserved bytes"},
      {[&] {
         SGMapRecord map{0, 0, 0, {}};
         send(kIoctlUnmapMemory, map);
       },
       "unmap of unknown mapping handle"},
  };
  for (const auto& [action, message] : cases) {
    action();
    EXPECT_EQ(card()->protocolLog(), std::vector<std::string>{message});
    card()->clearProtocolLog();
  }
}

// A long run of bad requests keeps the first 64 entries and counts them all.
TEST_F(CardWire, ProtocolLogKeepsTheFirstEntriesAndACount) {
  core(kCoreUnlock, 0x01);
  for (int i = 0; i < 10000; ++i) core(kCoreStart, 0x01);
  const std::vector<std::string> log = card()->protocolLog();
  ASSERT_EQ(log.size(), 64u);
  EXPECT_EQ(log.front(), "unlock of a core not locked");
  EXPECT_EQ(log.back(), "start on an unlocked core");
  EXPECT_EQ(card()->violationCount(), 10001u);
  card()->clearProtocolLog();
  EXPECT_EQ(card()->violationCount(), 0u);
  EXPECT_TRUE(card()->protocolLog().empty());
}

TEST_F(CardWire, ClosingAHandleReleasesItsLocksAndBlocks) {
  core(kCoreLock, 0, 0x1F, 1);
  ModelMemoryRecord block{0, 0, 64, kModelMemoryTag};
  send(kIoctlModelMemoryAlloc, block);
  EXPECT_NE(card()->lockOwner(1, 4), 0u);
  mFile.reset();
  EXPECT_EQ(card()->lockOwner(1, 4), 0u);
  EXPECT_EQ(card()->modelBlockCount(), 0u);
  EXPECT_EQ(card()->openHandleCount(), 0u);
}

TEST_F(CardWire, ProgramOutcomes) {
  struct Case {
    CardProgram program;
    uint8_t reply;  // of a wait after one 200 ms step, 0xFF when still pending
  };
  const Case cases[] = {
      {CardProgram().fail(), CoreReplyByte(kCoreWait, false)},
      {CardProgram().hang(), 0xFF},
      {CardProgram().copy({0x200000000}, {kDdr}, 4), CoreReplyByte(kCoreWait, false)},  // no such memory
      {CardProgram(), CoreReplyByte(kCoreWait, true)},
  };
  core(kCoreLock, 0x01);
  for (const auto& c : cases) {
    const auto bytes = c.program.bytes();
    card()->writeMemory(kCoreImem, bytes.data(), bytes.size());
    core(kCoreStart, 0x01);
    CoreCommandRecord wait{};
    wait.command = kCoreWait;
    const uint32_t bytesBack = send(kIoctlCoreCommand, wait, 200);
    EXPECT_EQ(bytesBack == 0xFFFFFFFF ? 0xFF : wait.command, c.reply);
  }
  // A C++ behaviour stands in for the program.
  card()->setBehaviour(0, 0, [](const CoreStart& start, CoreMemory& memory) {
    const uint8_t mark = 0x77;
    memory.write(kDdr + start.activationOffset, &mark, 1);
    return CoreRun{};
  });
  core(kCoreStart, 0x01);
  uint8_t mark = 0;
  card()->readMemory(kDdr, &mark, 1);
  EXPECT_EQ(mark, 0x77);
  EXPECT_EQ(core(kCoreUnlock, 0x01), CoreReplyByte(kCoreUnlock, true));
}

// An op whose operand runs past the end of card memory fails the run before
// any byte moves, however large its size: no chunk is written first, and a
// size of 2^62 costs no walk through the card's memory; the card prints why.
TEST_F(CardWire, OpsReachingPastCardMemoryFailBeforeAnyByteMoves) {
  constexpr uint64_t kDdrEnd = 0x1000000000, kNearEnd = kDdrEnd - 0x20000;
  const std::vector<uint8_t> ones(0x40000, 1), zeros(0x20000, 0);
  // Each failed run's one line on standard output names the op and the range.
  const std::pair<CardProgram, std::string> programs[] = {
      {CardProgram().fill({kNearEnd}, 0x40000, 0x5a),
       "op 0 (fill): its destination, 0x40000 bytes from 0xffffe0000, lies past card memory"},
      {CardProgram().add({kDdr}, {kNearEnd}, 0x40000, 1),
       "op 0 (add): its destination, 0x40000 bytes from 0xffffe0000, lies past card memory"},
      {CardProgram().accumulate({kDdr}, {kNearEnd}, 0x40000),
       "op 0 (accumulate): its destination, 0x40000 bytes from 0xffffe0000, lies past card memory"},
      {CardProgram().copy({kDdr}, {kNearEnd}, uint64_t{1} << 62),
       "op 0 (copy): its source, 0x4000000000000000 bytes from 0x800000000, lies past card memory"},
      {CardProgram().copy({kNearEnd}, {kDdr}, 0x40000),
       "op 0 (copy): its source, 0x40000 bytes from 0xffffe0000, lies past card memory"},
  };
  core(kCoreLock, 0x01);
  for (size_t i = 0; i < std::size(programs); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(card()->writeMemory(kDdr, ones.data(), ones.size()));
    ASSERT_TRUE(card()->writeMemory(kNearEnd, zeros.data(), zeros.size()));
    const auto bytes = programs[i].first.bytes();
    card()->writeMemory(kCoreImem, bytes.data(), bytes.size());
    ::testing::internal::CaptureStdout();
    core(kCoreStart, 0x01);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "*E: [EmulatedCard] cluster 0 core 0: " + programs[i].second + "; the run fails\n");
    CoreCommandRecord wait{};
    wait.command = kCoreWait;
    ASSERT_NE(send(kIoctlCoreCommand, wait, 200), 0xFFFFFFFF);
    EXPECT_EQ(wait.command, CoreReplyByte(kCoreWait, false));
    std::vector<uint8_t> near(0x20000, 0xee), start(ones.size(), 0);
    ASSERT_TRUE(card()->readMemory(kNearEnd, near.data(), near.size()));
    ASSERT_TRUE(card()->readMemory(kDdr, start.data(), start.size()));
    EXPECT_EQ(near, zeros);
    EXPECT_EQ(start, ones);
  }
  EXPECT_EQ(core(kCoreUnlock, 0x01), CoreReplyByte(kCoreUnlock, true));
}

// A run that fails on an operand's base byte (as a model file may hold it,
// past what the builder takes) fails its wait and prints why, as a run
// reaching past memory does, before any byte moves.
TEST_F(CardWire, ARunFailingOnItsBaseBytePrintsWhy) {
  const auto program = [](uint8_t code, uint8_t srcBase, uint8_t dstBase) {
    const uint32_t header[2] = {kProgramMagic, 1};
    const ProgramOp op{code, srcBase, dstBase, 0, 0, kDdr, kDdr + 0x100, 4};
    std::vector<uint8_t> bytes(sizeof(header) + sizeof(op));
    std::memcpy(bytes.data(), header, sizeof(header));
    std::memcpy(bytes.data() + sizeof(header), &op, sizeof(op));
    return bytes;
  };
  const uint8_t copy = static_cast<uint8_t>(OpCode::Copy), fill = static_cast<uint8_t>(OpCode::Fill);
  const std::pair<std::vector<uint8_t>, std::string> programs[] = {
      {program(copy, 2 << kShiftBit, 0),
       "op 0 (copy): its source, an absolute address, has a shift of 2; only a register word takes one"},
      {program(copy, 0, 1 | 1 << kShiftBit),
       "op 0 (copy): its destination, relative to the activation, has a shift of 1; only a register word takes one"},
      {program(fill, 0, 7), "op 0 (fill): its destination's base byte 0x07 names no base the card knows"},
  };
  const std::vector<uint8_t> ones(0x200, 1);
  core(kCoreLock, 0x01);
  for (const auto& [bytes, failure] : programs) {
    SCOPED_TRACE(failure);
    ASSERT_TRUE(card()->writeMemory(kDdr, ones.data(), ones.size()));
    card()->writeMemory(kCoreImem, bytes.data(), bytes.size());
    ::testing::internal::CaptureStdout();
    core(kCoreStart, 0x01);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "*E: [EmulatedCard] cluster 0 core 0: " + failure + "; the run fails\n");
    CoreCommandRecord wait{};
    wait.command = kCoreWait;
    ASSERT_NE(send(kIoctlCoreCommand, wait, 200), 0xFFFFFFFF);
    EXPECT_EQ(wait.command, CoreReplyByte(kCoreWait, false));
    std::vector<uint8_t> after(ones.size(), 0);
    ASSERT_TRUE(card()->readMemory(kDdr, after.data(), after.size()));
    EXPECT_EQ(after, ones);
  }
  EXPECT_EQ(core(kCoreUnlock, 0x01), CoreReplyByte(kCoreUnlock, true));
}

}  // namespace
}  // namespace ketrovan::emu
