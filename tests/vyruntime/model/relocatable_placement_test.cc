// Placing a relocatable model's blocks in model memory: on an empty card's
// map and on the emulated card through its device, with memory held
// elsewhere (also at addresses off every page). Each block goes only at its
// starts; a place is found whenever one exists for up to 16 blocks, the
// file's own layout is always tried, a refusal says whether no place exists
// (past 16 blocks only where the blocks' bytes prove it), and the card is
// asked a number of questions that does not grow with its free stretches.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/card_addresses.h"
#include "support/emulated_card.h"
#include "vyruntime/card/card_memory_map.h"
#include "vyruntime/card/velan_device.h"
#include "vyruntime/card/model_memory_search.h"
#include "vyruntime/model/relocatable_placement.h"

namespace ketrovan::testing {
namespace {

constexpr uint64_t kWindow = uint64_t{1} << 32;
constexpr uint64_t kW8 = 0x800000000, kW9 = 0x900000000, kWA = 0xA00000000, kWB = 0xB00000000;

struct TestBlock {
  uint64_t key;
  uint64_t size;
  uint64_t first;
  uint64_t last;
  uint64_t home = 0;
  uint64_t windowsBegin = 0;  // where its programs keep it; none: anywhere
  uint64_t windowsEnd = 0;
};

// A block kept wholly within one window.
TestBlock inWindow(uint64_t key, uint64_t size, uint64_t window, uint64_t home = 0) {
  return {key, size, window, window + kWindow - size, home, window, window + kWindow};
}

// The layout: Y at the start of window 9 kept at its start, S after
// it kept 512 MiB in (window 9) and 2970 MiB in (window 0xA), Z in window 0xB.
std::vector<TestBlock> threeWindows(bool laidOut, uint64_t bytesY = 1200 * kMiB) {
  const uint64_t s = kW9 + bytesY;
  return {inWindow(kW9, bytesY, kW9, laidOut ? kW9 : 0),
          {s, 3072 * kMiB, kWA - 2970 * kMiB, kWA - 512 * kMiB - 1, laidOut ? s : 0, kW9, kWB},
          inWindow(kWB, kMiB, kWB, laidOut ? kWB : 0)};
}

// Blocks of 1 MiB anywhere in model memory, one after another in the file
// from 0x800000000 on.
std::vector<TestBlock> anywhere(size_t count, bool laidOut) {
  std::vector<TestBlock> blocks;
  const uint64_t end = CardMemoryMap::builtIn().modelMemory().back().end;
  for (size_t i = 0; i < count; ++i) {
    const uint64_t key = 0x10000 + i * kMiB;
    blocks.push_back({key, kMiB, kW8, end - kMiB, laidOut ? kW8 + i * kMiB : 0});
  }
  return blocks;
}

RelocatableDemand demandOf(const std::vector<TestBlock>& blocks) {
  RelocatableDemand demand;
  for (const TestBlock& b : blocks) {
    demand.blocks[b.key] = {b.key, b.size, 3};
    demand.places[b.key] = {b.first, b.last, b.windowsBegin, b.windowsEnd, b.home};
  }
  return demand;
}

// The model memory of the emulated card 0 through its device, counting the
// questions and requests placement makes of the card.
class CardMemory : public ModelMemory {
 public:
  CardMemory() {
    StatusCode status = StatusCode::InternalError;
    ::testing::internal::CaptureStdout();
    mDevice = VelanDevice::create(0, status);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, StatusCode::OK);
    if (mDevice) mMemory = std::make_unique<DeviceModelMemory>(*mDevice);
  }
  bool take(uint64_t size, uint64_t wanted, uint64_t& address) override {
    ++mRequests;
    return mMemory->take(size, wanted, address);
  }
  void give(uint64_t address) override { mMemory->give(address); }
  bool lowestRoom(uint64_t size, uint64_t from, CardRange& stretch) override {
    ++mRequests;
    return mMemory->lowestRoom(size, from, stretch);
  }
  // The free stretches of the card's model memory, from the blocks it holds.
  std::vector<CardRange> freeStretches(uint64_t least) const {
    std::vector<CardRange> free;
    uint64_t at = kModelMemory;
    const uint64_t end = CardMemoryMap::builtIn().modelMemory().back().end;
    for (const auto& [address, size] : emu::card(0)->modelBlocks()) {
      if (address - at >= least && address > at) free.push_back({at, address});
      at = address + size;
    }
    if (end > at && end - at >= least) free.push_back({at, end});
    return free;
  }

  uint64_t mRequests = 0;

 private:
  std::unique_ptr<VelanDevice> mDevice;
  std::unique_ptr<DeviceModelMemory> mMemory;
};

class RelocatablePlacementTest : public EmulatedCardTest {};

struct Case {
  const char* name;
  std::vector<TestBlock> blocks;
  std::vector<CardRange> held;  // taken before the placement
  bool placed;
  bool certain = false;  // of a refusal: no place exists
};

std::vector<Case> cases() {
  // Past the search: 19 blocks.
  std::vector<TestBlock> manyOnFile = anywhere(16, true), manyNowhere = anywhere(16, false);
  for (const TestBlock& b : threeWindows(true)) manyOnFile.push_back(b);
  for (const TestBlock& b : threeWindows(false)) manyNowhere.push_back(b);
  // Past the search, 8 blocks kept in window 9 beside 16 that go anywhere:
  // more than the window holds, or just not.
  const auto crowdedWindow = [](uint64_t bytes) {
    std::vector<TestBlock> blocks = anywhere(16, false);
    for (uint64_t i = 0; i < 8; ++i) blocks.push_back(inWindow(kW9 + i * bytes, bytes, kW9));
    return blocks;
  };
  std::vector<TestBlock> pastTheCard = anywhere(16, false);
  for (TestBlock& b : pastTheCard) b.size = kWindow / 4;
  pastTheCard.push_back({0x40000000000, kWindow / 4 + 1, kW8, kWB});
  // An input and an output of 1 KiB kept in window 8, a program anywhere.
  const std::vector<TestBlock> adding = {inWindow(0x1000, 0x400, kW8), inWindow(0x2000, 0x400, kW8),
                                         {0x4000, 0x1000, kW8, kWB + kWindow - 0x1000}};
  const uint64_t hole = kW8 + 0x40000800;
  return {
      {"Y, S and Z where the file lays them out", threeWindows(true), {}, true},
      {"Y, S and Z, the file's places not among their starts: an order of them", threeWindows(false), {}, true},
      {"Y, S and Z with Y's place held: Y past the memory held, S after it", threeWindows(true),
       {{kW9 + 1000 * kMiB, kW9 + 1100 * kMiB}}, true},
      {"Y of 3600 MiB, which S leaves no room for in window 9", threeWindows(true, 3600 * kMiB), {}, false, true},
      {"window 9 held for its first 2400 MiB, Y and S each fitting alone", threeWindows(true),
       {{kW9, kW9 + 2400 * kMiB}}, false, true},
      {"19 blocks where the file lays them out", manyOnFile, {}, true},
      {"19 blocks the file lays out nowhere they may go: refused without knowing", manyNowhere, {}, false, false},
      {"16 blocks of 1 MiB in 16 MiB with one page held: nowhere", anywhere(16, false),
       {{kW8 + 16 * kMiB, CardMemoryMap::builtIn().modelMemory().back().end},
        {kW8 + 8 * kMiB, kW8 + 8 * kMiB + 0x1000}},
       false, true},
      {"window 8 held but for 2 KiB off every page, which holds the input and the output", adding,
       {{kW8, hole}, {hole + 0x800, kW9}}, true},
      {"window 8 held but for 2 KiB off every page, 1 byte too few", adding, {{kW8, hole}, {hole + 0x7ff, kW9}},
       false, true},
      {"24 blocks, 8 of 512 MiB and 1 KiB kept in window 9: more than it holds", crowdedWindow(512 * kMiB + 0x400),
       {}, false, true},
      {"24 blocks, 8 of 512 MiB less 1 KiB kept in window 9", crowdedWindow(512 * kMiB - 0x400), {}, true},
      {"17 blocks a byte more than the card's model memory", pastTheCard, {}, false, true},
  };
}

void checkPlacement(const Case& c, const BlockPlacement& placement) {
  std::vector<CardRange> taken;
  for (const TestBlock& b : c.blocks) {
    ASSERT_EQ(placement.bases.count(b.key), 1u) << std::hex << "0x" << b.key;
    const uint64_t base = placement.bases.at(b.key);
    EXPECT_GE(base, b.first) << std::hex << "0x" << b.key;
    EXPECT_LE(base, b.last) << std::hex << "0x" << b.key;
    taken.push_back({base, base + b.size});
  }
  for (const CardRange& range : c.held) taken.push_back(range);
  std::sort(taken.begin(), taken.end(), [](const CardRange& a, const CardRange& b) { return a.begin < b.begin; });
  for (size_t i = 1; i < taken.size(); ++i)
    EXPECT_LE(taken[i - 1].end, taken[i].begin) << std::hex << "0x" << taken[i].begin << " overlaps";
}

template <typename Memory>
void runCase(const Case& c, Memory& memory) {
  const std::vector<CardRange> before = memory.freeStretches(1);
  std::vector<uint64_t> held;
  for (const CardRange& range : c.held) ASSERT_TRUE(memory.take(range.end - range.begin, range.begin, held.emplace_back()));
  const std::vector<CardRange> free = memory.freeStretches(1);
  BlockPlacement placement;
  const bool placed = placeBlocks(memory, demandOf(c.blocks), placement);
  ASSERT_EQ(placed, c.placed);
  if (placed) {
    checkPlacement(c, placement);
    for (const uint64_t address : placement.taken) memory.give(address);
  } else {
    EXPECT_EQ(placement.certain, c.certain);
    EXPECT_TRUE(placement.taken.empty());
    const bool named = std::any_of(c.blocks.begin(), c.blocks.end(),
                                   [&](const TestBlock& b) { return b.key == placement.refused; });
    EXPECT_TRUE(named) << "the refusal names no block";
  }
  // A refused placement, or a given-back one, leaves the memory as it found it.
  const std::vector<CardRange> after = memory.freeStretches(1);
  ASSERT_EQ(after.size(), free.size());
  for (size_t i = 0; i < free.size(); ++i) {
    EXPECT_EQ(after[i].begin, free[i].begin);
    EXPECT_EQ(after[i].end, free[i].end);
  }
  for (const uint64_t address : held) memory.give(address);
  EXPECT_EQ(memory.freeStretches(1).size(), before.size());
}

TEST_F(RelocatablePlacementTest, BlocksGoWhereverTheirStartsAllowIfAnywhere) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    {
      SCOPED_TRACE("an empty card's map");
      EmptyModelMemory memory;
      runCase(c, memory);
    }
    {
      SCOPED_TRACE("the emulated card");
      CardMemory memory;
      runCase(c, memory);
    }
  }
}

// The card names the lowest room there is at or past an address, in a
// stretch of any alignment: as an empty card's map with the same memory held
// does.
TEST_F(RelocatablePlacementTest, TheCardNamesTheLowestRoomWhateverItsAlignment) {
  CardMemory card;
  EmptyModelMemory map;
  const std::vector<CardRange> held = {{kW8, kW8 + 0x800},           {kW8 + 0xc00, kW8 + 0x3001},
                                       {kW8 + 0x3801, kW8 + 0x10000}, {kW8 + 0x10123, kW9},
                                       {kW9 + 0x1000, kW9 + 0x1400},  {kWB, kWB + kWindow}};
  std::vector<uint64_t> taken;
  for (ModelMemory* memory : {static_cast<ModelMemory*>(&card), static_cast<ModelMemory*>(&map)})
    for (const CardRange& range : held)
      ASSERT_TRUE(memory->take(range.end - range.begin, range.begin, taken.emplace_back()));
  const uint64_t lastRoom = CardMemoryMap::builtIn().modelMemory().back().end;
  for (const uint64_t size : {uint64_t{1}, uint64_t{0x400}, uint64_t{0x800}, uint64_t{0x801}, uint64_t{0x10000}}) {
    for (const uint64_t from : {uint64_t{0}, kW8, kW8 + 0x900, kW8 + 0x3000, kW8 + 0x37ff, kW8 + 0x10000, kW9,
                                kWA - 0x10, kWB, lastRoom - 1}) {
      SCOPED_TRACE(::testing::Message() << std::hex << "0x" << size << " bytes from 0x" << from);
      CardRange named, expected;
      const bool found = card.lowestRoom(size, from, named);
      ASSERT_EQ(found, map.lowestRoom(size, from, expected));
      if (!found) continue;
      EXPECT_EQ(named.begin, expected.begin);
      EXPECT_EQ(named.end, expected.end);
    }
  }
  CardRange stretch;
  ASSERT_TRUE(card.lowestRoom(0x400, kW8, stretch));
  EXPECT_EQ(stretch.begin, kW8 + 0x800) << "the first hole, off every page";
  EXPECT_EQ(stretch.end, kW8 + 0xc00);
  EXPECT_EQ(card.freeStretches(1).size(), map.freeStretches(1).size()) << "asking took nothing";
  for (size_t i = 0; i < taken.size(); ++i) (i < held.size() ? static_cast<ModelMemory&>(card) : map).give(taken[i]);
}

// A placement asks the card a number of questions that does not grow with the
// free stretches below the windows its blocks may lie in, nor with those in
// them too small for its blocks: the model of the launch benchmark (its blocks
// kept in window 9) and one whose program block may go anywhere, beside holes
// of 12 KiB.
TEST_F(RelocatablePlacementTest, QuestionsDoNotGrowWithTheHoles) {
  constexpr uint64_t kPiece = 0x1000, kHole = 0x3000;
  const std::vector<TestBlock> inWindow9 = {inWindow(0x1000, 0x4000, kW9), inWindow(0x8000, 0x4000, kW9),
                                            inWindow(0x10000, 0x10000, kW9)};
  const std::vector<TestBlock> programAnywhere = {inWindow(0x1000, 0x4000, kW9), inWindow(0x8000, 0x4000, kW9),
                                                  {0x10000, 0x10000, kW8, kWB + kWindow - 0x10000}};
  for (const auto& [name, blocks] : {std::pair{"kept in window 9", inWindow9},
                                      std::pair{"a program anywhere", programAnywhere}}) {
    SCOPED_TRACE(name);
    std::vector<uint64_t> asked;
    for (const uint64_t holes : {uint64_t{10}, uint64_t{1000}}) {
      CardMemory memory;
      std::vector<uint64_t> held;
      uint64_t at = kW8;
      for (uint64_t k = 0; k <= holes; ++k, at += kPiece + kHole)
        ASSERT_TRUE(memory.take(k < holes ? kPiece : kW9 - at, at, held.emplace_back()));
      memory.mRequests = 0;
      BlockPlacement placement;
      ASSERT_TRUE(placeBlocks(memory, demandOf(blocks), placement));
      asked.push_back(memory.mRequests);
      for (const uint64_t address : placement.taken) memory.give(address);
      for (const uint64_t address : held) memory.give(address);
    }
    EXPECT_EQ(asked[0], asked[1]) << "with 10 holes and with 1000";
    EXPECT_LE(asked[1], 8u);
  }
}

// A search of many steps asks the card few questions (a stretch found answers
// those from within it) and still knows there is no place: 16 blocks of 1, 2,
// 4, ... 32768 pages, whose orders all end apart, in a free stretch a page
// short of them.
TEST_F(RelocatablePlacementTest, ALongSearchAsksTheCardFewQuestions) {
  constexpr uint64_t kPage = 0x1000;
  std::vector<TestBlock> blocks;
  const uint64_t end = CardMemoryMap::builtIn().modelMemory().back().end;
  for (uint64_t i = 0; i < 16; ++i) blocks.push_back({0x10000 + i * 0x10000, kPage << i, kW8, end - (kPage << i)});
  for (const bool onCard : {false, true}) {
    SCOPED_TRACE(onCard ? "the emulated card" : "an empty card's map");
    CardMemory card;
    EmptyModelMemory map;
    ModelMemory& memory = onCard ? static_cast<ModelMemory&>(card) : map;
    uint64_t held = 0;
    ASSERT_TRUE(memory.take(end - (kW8 + 0xfffe * kPage), kW8 + 0xfffe * kPage, held));
    card.mRequests = 0;
    BlockPlacement placement;
    EXPECT_FALSE(placeBlocks(memory, demandOf(blocks), placement));
    EXPECT_TRUE(placement.certain);
    if (onCard) {
      EXPECT_LE(card.mRequests, 4096u + 8u);
    }
    memory.give(held);
  }
}

// An empty card's map takes and gives back in any order, joining what is
// given back to its neighbours, and answers within a range from its free
// stretches.
TEST_F(RelocatablePlacementTest, AnEmptyCardsMapJoinsWhatIsGivenBack) {
  EmptyModelMemory memory;
  const std::vector<CardRange> whole = memory.freeStretches(1);
  std::vector<uint64_t> taken;
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(memory.take(kMiB, 0, taken.emplace_back()));
  uint64_t at = 0;
  EXPECT_FALSE(memory.take(kMiB, taken[3], at)) << "taken twice";
  ASSERT_TRUE(memory.takeWithin(kMiB, kW9 + 0x10, kW9 + kMiB, at));
  EXPECT_EQ(at, kW9 + 0x1000) << "the first page boundary among the starts";
  taken.push_back(at);
  for (const size_t i : {size_t{3}, size_t{1}, size_t{2}, size_t{8}, size_t{0}, size_t{7}, size_t{5}, size_t{4},
                         size_t{6}})
    memory.give(taken[i]);
  const std::vector<CardRange> after = memory.freeStretches(1);
  ASSERT_EQ(after.size(), whole.size());
  for (size_t i = 0; i < whole.size(); ++i) {
    EXPECT_EQ(after[i].begin, whole[i].begin);
    EXPECT_EQ(after[i].end, whole[i].end);
  }
}

}  // namespace
}  // namespace ketrovan::testing
