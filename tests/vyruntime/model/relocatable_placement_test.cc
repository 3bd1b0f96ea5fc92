// Placing a relocatable model's blocks in model memory: on an empty card's
// map, and through take and give alone as on a card, with memory held
// elsewhere. Each block goes only at its starts; a place is found whenever one
// exists for up to 16 blocks, the file's own layout is always tried, and a
// refusal says whether no place exists.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/card_addresses.h"
#include "vyruntime/card/card_memory_map.h"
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
};

// A block kept wholly within one window.
TestBlock inWindow(uint64_t key, uint64_t size, uint64_t window, uint64_t home = 0) {
  return {key, size, window, window + kWindow - size, home};
}

// The layout: Y at the start of window 9 kept at its start, S after
// it kept 512 MiB in (window 9) and 2970 MiB in (window 0xA), Z in window 0xB.
std::vector<TestBlock> threeWindows(bool laidOut, uint64_t bytesY = 1200 * kMiB) {
  const uint64_t s = kW9 + bytesY;
  return {inWindow(kW9, bytesY, kW9, laidOut ? kW9 : 0),
          {s, 3072 * kMiB, kWA - 2970 * kMiB, kWA - 512 * kMiB - 1, laidOut ? s : 0},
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
    demand.places[b.key] = {b.first, b.last, 0, 0, b.home};
  }
  return demand;
}

// Model memory known only through take and give, as a card's is: the walks
// of ModelMemory over an empty card's map.
class ProbedMemory : public ModelMemory {
 public:
  bool take(uint64_t size, uint64_t wanted, uint64_t& address) override {
    ++mRequests;
    return mMemory.take(size, wanted, address);
  }
  void give(uint64_t address) override { mMemory.give(address); }
  std::vector<CardRange> actual() { return mMemory.freeStretches(1); }

  uint64_t mRequests = 0;

 private:
  EmptyModelMemory mMemory;
};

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

TEST(RelocatablePlacementTest, BlocksGoWhereverTheirStartsAllowIfAnywhere) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    {
      SCOPED_TRACE("an empty card's map");
      EmptyModelMemory memory;
      runCase(c, memory);
    }
    {
      SCOPED_TRACE("through take and give alone");
      ProbedMemory memory;
      runCase(c, memory);
    }
  }
}

// The free stretches found through take and give alone are those there are,
// and finding them leaves nothing taken.
TEST(RelocatablePlacementTest, TheFreeStretchesWalkedAreThoseThereAre) {
  ProbedMemory memory;
  std::vector<uint64_t> held;
  for (const uint64_t at : {kW8 + 0x3000, kW8 + 5 * kMiB + 0x123, kW9, kWB + 77 * kMiB})
    ASSERT_TRUE(memory.take(kMiB, at, held.emplace_back()));
  const std::vector<CardRange> actual = memory.actual();
  for (const uint64_t least : {uint64_t{1}, uint64_t{0x3000}, 5 * kMiB}) {
    SCOPED_TRACE(least);
    const std::vector<CardRange> walked = memory.freeStretches(least);
    std::vector<CardRange> expected;
    for (const CardRange& range : actual)
      if (range.end - range.begin >= least) expected.push_back(range);
    ASSERT_EQ(walked.size(), expected.size());
    for (size_t i = 0; i < walked.size(); ++i) {
      EXPECT_EQ(walked[i].begin, expected[i].begin);
      EXPECT_EQ(walked[i].end, expected[i].end);
    }
    EXPECT_EQ(memory.actual().size(), actual.size()) << "the walk left memory taken";
  }
}

// An empty card's map takes and gives back in any order, joining what is
// given back to its neighbours, and answers within a range from its free
// stretches.
TEST(RelocatablePlacementTest, AnEmptyCardsMapJoinsWhatIsGivenBack) {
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
