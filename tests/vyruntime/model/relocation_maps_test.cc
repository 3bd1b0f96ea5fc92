// Address maps of relocatable models: each rule by a case whose expected map is
// written out by hand, so that flipping the rule changes the result.
#include "vyruntime/model/relocation_maps.h"

#include <algorithm>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/card_addresses.h"
#include "support/log_capture.h"
#include "support/reloc_records.h"

namespace ketrovan {
namespace {

using testing::designationAt;
using testing::relocBundle;
using testing::relocRecord;

constexpr uint8_t G = 0, A = 1, OA = 2, S = 3, PT = 4, SB = 5, PTB = 6;
using testing::kModelMemory;

TEST(RelocationMaps, ContainingBlockIsTheNearestBlockBelowWithAnExclusiveEnd) {
  BlockMap blocks{{0x1000, {0x1000, 0x1000, S}}, {0x1100, {0x1100, 0x10, S}}, {0x3000, {0x3000, 0x100, PT}}};
  struct Case {
    uint64_t address;
    int64_t expected;  // block address, -1 none
  };
  const Case cases[] = {
      {0x0fff, -1},
      {0x1000, 0x1000},
      {0x10ff, 0x1000},
      {0x1100, 0x1100},
      {0x110f, 0x1100},
      {0x1110, -1},  // covered by the long block at 0x1000, but only the nearest one is examined
      {0x30ff, 0x3000},
      {0x3100, -1},  // a block's end is outside it
  };
  for (const auto& c : cases) {
    const Block* block = findContainingBlock(blocks, c.address);
    if (c.expected < 0) {
      EXPECT_EQ(block, nullptr) << std::hex << c.address;
    } else {
      ASSERT_NE(block, nullptr) << std::hex << c.address;
      EXPECT_EQ(block->start, static_cast<uint64_t>(c.expected)) << std::hex << c.address;
    }
  }
  // A block reaching the top of the address space does not wrap.
  BlockMap top{{~0ull - 0xff, {~0ull - 0xff, 0x100, S}}};
  EXPECT_NE(findContainingBlock(top, ~0ull), nullptr);
}

TEST(RelocationMaps, CollectBlocksKeepsTheFirstBlockAndMergesOnlyOverlappingGroupedBlocks) {
  const std::vector<zrb::Bundle> bundles{
      relocBundle({relocRecord({{0x1000, 0x100, G}, {0x1080, 0x180, G}, {0x2000, 0x100, S}}),
                   relocRecord({{0x3000, 0x100, G}, {0x3100, 0x100, G}})}),
      relocBundle({relocRecord({{0x2000, 0x200, PT}, {0x5000, 0x40, G}}), relocRecord({{0x5000, 0x10, G}}),
                   relocRecord({{0x6000, 0x100, S}}), relocRecord({{0x6000, 0x80, G}, {0x6010, 0x10, G}})}),
  };
  BlockMap table, merged;
  collectBlocks(bundles, table, merged);
  const BlockMap expectedMerged{
      {0x1000, {0x1000, 0x200, G}},  // [0x1000, 0x1100) and [0x1080, 0x1200) overlap
      {0x3000, {0x3000, 0x100, G}},  // [0x3000, 0x3100) and [0x3100, 0x3200) only touch
      {0x3100, {0x3100, 0x100, G}},
      {0x5000, {0x5000, 0x40, G}},
      {0x6000, {0x6000, 0x80, G}},  // swallows [0x6010, 0x6020)
  };
  auto same = [](const BlockMap& a, const BlockMap& b) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
      if (i->first != j->first || i->second.start != j->second.start || i->second.size != j->second.size ||
          i->second.blockType != j->second.blockType) {
        return false;
      }
    }
    return true;
  };
  EXPECT_TRUE(same(merged, expectedMerged));
  const BlockMap expectedTable{
      {0x1000, {0x1000, 0x200, G}}, {0x2000, {0x2000, 0x100, S}},  // first met wins over the PerTarget one
      {0x3000, {0x3000, 0x100, G}}, {0x3100, {0x3100, 0x100, G}}, {0x5000, {0x5000, 0x40, G}},
      {0x6000, {0x6000, 0x100, S}},  // the Shared block keeps the address; the interval is absent
  };
  EXPECT_TRUE(same(table, expectedTable));

  // Without Grouped blocks no interval appears; both maps are cleared first.
  collectBlocks({relocBundle({relocRecord({{0x10, 0x10, S}})})}, table, merged);
  EXPECT_TRUE(merged.empty());
  EXPECT_TRUE(same(table, BlockMap{{0x10, {0x10, 0x10, S}}}));
}

TEST(RelocationMaps, GroupsAreRunsOfGroupedIntervalsSplitByOtherBlocks) {
  const BlockMap table{
      {0x1000, {0x1000, 0x100, G}}, {0x1100, {0x1100, 0x100, G}},  // touching: one group
      {0x1400, {0x1400, 0x100, G}},                                // gap counts in the extent
      {0x2000, {0x2000, 0x10, S}},                                 // ends the run
      {0x3000, {0x3000, 0x80, G}},
  };
  std::map<uint64_t, uint64_t> extents;
  const GroupTable groups = buildBlockGroups(table, extents);
  ASSERT_EQ(groups.size(), 2u);
  const BlockGroup& first = groups.at(0x1000);
  EXPECT_EQ(first.start, 0x1000u);
  EXPECT_EQ(first.extent, 0x500u);
  ASSERT_EQ(first.members.size(), 3u);
  EXPECT_EQ(first.members[2].first, 0x1400u);
  EXPECT_EQ(groups.at(0x3000).extent, 0x80u);
  EXPECT_EQ(extents, (std::map<uint64_t, uint64_t>{{0x1000, 0x500}, {0x1100, 0x500}, {0x1400, 0x500}, {0x3000, 0x80}}));
}

// One model-wide table for the layout cases: two activation blocks in an offset
// group, a group of two intervals with a gap, a PerTarget block, a Shared block
// far above the cursor and a PerTargetBinary block that overlaps it.
struct Layout {
  BlockMap table{
      {0x100, {0x100, 0x40, A}},        {0x200, {0x200, 0x80, OA}},
      {0x1000, {0x1000, 0x100, G}},     {0x1400, {0x1400, 0x100, G}},
      {0x3000, {0x3000, 0x100, PT}},    {0x900000000, {0x900000000, 0x80, S}},
      {0x900000020, {0x900000020, 0x20, PTB}},
  };
  std::vector<OffsetGroup> offsetGroups{OffsetGroup{0xc0, {0}, {0x100, 0x200}, 2}};
  std::map<uint64_t, uint64_t> extents;
  GroupTable groups = buildBlockGroups(table, extents);
};

TEST(RelocationMaps, CommonLayoutPlacesOffsetGroupsFirstThenBlocksInAddressOrder) {
  Layout layout;
  const AddressMap map = buildCommonAddressMap(layout.table, layout.groups, layout.offsetGroups, 3, 2);
  const AddressMap expected{
      {0x100, kModelMemory},            // offset group: packed, 3 copies of stride 0xc0 reserved
      {0x200, kModelMemory + 0x40},
      {0x1000, kModelMemory + 0x240},   // group base = cursor; members packed (gap left out)
      {0x1400, kModelMemory + 0x340},   // 2 x extent 0x500 reserved -> cursor kModelMemory + 0xc40
      {0x3000, kModelMemory + 0xc40},   // PerTarget: 2 x 0x100 -> cursor kModelMemory + 0xe40
      {0x900000000, 0x900000000},  // Shared above the cursor keeps its own address
      {0x900000020, 0x900000080},  // the next block goes after it, not to its own address
  };
  EXPECT_EQ(map, expected);

  // A group whose own start lies beyond the cursor keeps it.
  Layout far;
  far.table = BlockMap{{0x900001000, {0x900001000, 0x100, G}}, {0x900001200, {0x900001200, 0x100, G}}};
  far.groups = buildBlockGroups(far.table, far.extents);
  EXPECT_EQ(buildCommonAddressMap(far.table, far.groups, {}, 1, 1),
            (AddressMap{{0x900001000, 0x900001000}, {0x900001200, 0x900001100}}));
}

TEST(RelocationMaps, LaterPlacementOfTheSameAddressOverwrites) {
  // The offset group places 0x100 first; the Shared block at 0x100 is placed later and wins.
  const BlockMap table{{0x100, {0x100, 0x40, S}}, {0x200, {0x200, 0x40, A}}};
  const std::vector<OffsetGroup> groups{OffsetGroup{0x80, {0}, {0x100, 0x200}, 0}};
  std::map<uint64_t, uint64_t> extents;
  const AddressMap map = buildCommonAddressMap(table, buildBlockGroups(table, extents), groups, 1, 1);
  EXPECT_EQ(map, (AddressMap{{0x100, kModelMemory + 0x80}, {0x200, kModelMemory + 0x40}}));
}

TEST(RelocationMaps, RefusesUnknownBlockTypesAndLayoutsPastTheAddressSpace) {
  testing::LogCapture log;
  const BlockMap table{{0x100, {0x100, 0x40, S}}, {0x200, {0x200, 0x40, 7}}};
  std::map<uint64_t, uint64_t> extents;
  EXPECT_TRUE(buildCommonAddressMap(table, buildBlockGroups(table, extents), {}, 1, 1).empty());
  EXPECT_TRUE(log.contains("unexpected block type 7"));
  EXPECT_TRUE(buildTargetMaps<Cluster>({}, table, extents, {}, {Cluster::Cluster0}, {{0x100, 0}}, false).empty());

  log.clear();
  const BlockMap huge{{0x100, {0x100, 0x8000000000000000ull, PT}}};
  EXPECT_TRUE(buildCommonAddressMap(huge, {}, {}, 2, 2).empty());
  EXPECT_TRUE(log.contains("[RELOCATION] layout of block 0x100 passes the end of the card address space"));

  log.clear();
  EXPECT_FALSE(checkBlockBounds({relocBundle({relocRecord({{~0ull - 0xff, 0x200, S}})})}));
  EXPECT_TRUE(log.contains("[RELOCATION] block 0xffffffffffffff00 of size 0x200 ends past the card address space"));
  EXPECT_TRUE(checkBlockBounds({relocBundle({relocRecord({{~0ull - 0xff, 0xff, S}})})}));
}

TEST(RelocationMaps, TargetMapsMoveEachBlockTypeByItsRule) {
  Layout layout;
  const std::vector<zrb::Bundle> bundles{relocBundle({relocRecord({}, {0x1010, 0x3100, 0x50})})};
  const AddressMap common = buildCommonAddressMap(layout.table, layout.groups, layout.offsetGroups, 2, 2);
  for (const bool activationMode : {false, true}) {
    const std::vector<Cluster> targets{Cluster::Cluster1, Cluster::Cluster0};
    const TargetMaps maps = buildTargetMaps(bundles, layout.table, layout.extents, layout.offsetGroups, targets,
                                            common, activationMode);
    ASSERT_EQ(maps.size(), 2u);
    const AddressMap& t0 = maps.at(0x20000);  // target index 0
    const AddressMap& t1 = maps.at(0x10000);  // target index 1
    AddressMap expected0 = common;  // target 0 moves nothing; the interior address joins
    expected0[0x1010] = common.at(0x1000) + 0x10;
    EXPECT_EQ(t0, expected0) << activationMode;
    const uint64_t group = activationMode ? 0 : 0xc0;
    EXPECT_EQ(t1.at(0x100), common.at(0x100) + group) << activationMode;
    EXPECT_EQ(t1.at(0x200), common.at(0x200) + group) << activationMode;
    EXPECT_EQ(t1.at(0x1000), common.at(0x1000) + 0x500);  // group extent
    EXPECT_EQ(t1.at(0x1400), common.at(0x1400) + 0x500);
    EXPECT_EQ(t1.at(0x1010), t1.at(0x1000) + 0x10);
    EXPECT_EQ(t1.at(0x3000), common.at(0x3000) + 0x100);  // block size
    EXPECT_EQ(t1.at(0x900000000), common.at(0x900000000));  // Shared stays
    EXPECT_EQ(t1.at(0x900000020), common.at(0x900000020) + 0x20);
    EXPECT_EQ(t1.count(0x3100), 0u);  // the PerTarget block's end lies in no block
    EXPECT_EQ(t1.count(0x50), 0u);
  }
  // Core targets are keyed by cluster | core.
  const TargetMaps cores = buildTargetMaps(bundles, layout.table, layout.extents, layout.offsetGroups,
                                           std::vector<CoreId>{{Cluster::Cluster1, Core::Core2}}, common, false);
  EXPECT_EQ(cores.count(0x20003), 1u);
}

TEST(RelocationMaps, InteriorAddressesAndRelocatedEntriesKeepTheirOffset) {
  const BlockMap blocks{{0x1000, {0x1000, 0x100, S}}, {0x2000, {0x2000, 0x100, S}}};
  AddressMap map{{0x1000, 0x5000}, {0x2000, 0x7000}, {0x1020, 0x9999}};
  addInteriorAddresses({relocBundle({relocRecord({}, {0x1010, 0x1020, 0x1100, 0x20ff})})}, blocks, map);
  EXPECT_EQ(map, (AddressMap{{0x1000, 0x5000},
                             {0x1010, 0x5010},
                             {0x1020, 0x9999},  // already present: unchanged
                             {0x2000, 0x7000},
                             {0x20ff, 0x70ff}}));  // 0x1100 is the end of its block: absent

  const auto moved = relocateEntries(blocks, map, {designationAt(0x1040), designationAt(0x1100), designationAt(0x2000)});
  ASSERT_EQ(moved.size(), 3u);
  EXPECT_EQ(moved[0].address, 0x5040u);
  EXPECT_EQ(moved[1].address, 0x1100u);  // at a block's end: unchanged
  EXPECT_EQ(moved[2].address, 0x7000u);

  const AddressMap missing{{0x1000, 0x5000}};
  EXPECT_THROW(
      {
        try {
          relocateEntries(blocks, missing, {designationAt(0x2010)});
        } catch (const std::out_of_range& e) {
          EXPECT_STREQ(e.what(), "invalid map<K, T> key");
          throw;
        }
      },
      std::out_of_range);
}

// The finder keeps the last block between searches; in either direction it must
// give what the materialised extended map holds: nested blocks (nearest block
// below only), map keys inside a block, a key outside every block, block ends.
TEST(RelocationMaps, FinderMovesAddressesAsTheExtendedMapDoes) {
  const BlockMap blocks{{0x1000, {0x1000, 0x100, S}},
                        {0x1080, {0x1080, 0x10, S}},
                        {0x2000, {0x2000, 0x100, S}},
                        {0x3000, {0x3000, 0x40, S}}};
  const AddressMap map{{0x1000, 0x5000}, {0x1040, 0x9999}, {0x1080, 0x6000},
                       {0x2000, 0x7000}, {0x20f0, 0x1},    {0x4000, 0x8000}};
  std::vector<uint64_t> addresses;
  for (uint64_t a = 0xff8; a <= 0x2108; a += 8) addresses.push_back(a);
  addresses.push_back(0x4000);
  zrb::RelocEntry record;
  for (const uint64_t a : addresses) record.addresses.emplace(a, {});
  AddressMap extended = map;
  addInteriorAddresses({relocBundle({record})}, blocks, extended);

  for (const bool ascending : {true, false}) {
    RelocationFinder finder(map, blocks);
    std::vector<uint64_t> order = addresses;
    if (!ascending) std::reverse(order.begin(), order.end());
    for (const uint64_t a : order) {
      uint64_t moved = 0;
      const bool found = finder.find(a, moved);
      const auto expected = extended.find(a);
      ASSERT_EQ(found, expected != extended.end()) << std::hex << a;
      if (found) {
        EXPECT_EQ(moved, expected->second) << std::hex << a;
      }
    }
  }
  EXPECT_EQ(extended.at(0x1088), 0x6008u);     // the nested block
  EXPECT_EQ(extended.count(0x1090), 0u);       // past it: no block, though inside 0x1000's
  EXPECT_EQ(extended.at(0x20f8), 0x70f8u);     // after a key inside a block: the block again
  // A block the map lacks raises the out-of-range error, as building the map
  // would, also when it lies inside a block the finder has just used.
  BlockMap unmapped = blocks;
  unmapped.emplace(0x2080, Block{0x2080, 0x10, S});
  RelocationFinder finder(map, unmapped);
  uint64_t moved = 0;
  ASSERT_TRUE(finder.find(0x2008, moved));
  EXPECT_EQ(moved, 0x7008u);
  EXPECT_THROW(finder.find(0x2088, moved), std::out_of_range);
  EXPECT_THROW(finder.find(0x3010, moved), std::out_of_range);
}

TEST(RelocationMaps, ExpandEntriesGivesOneCopyPerTargetAtTheSameOffset) {
  const TargetMaps maps{{0x10000, {{0x1000, 0x800000000}}}, {0x20000, {{0x1000, 0x800000100}}}};
  const auto copies = expandEntries(std::vector<Cluster>{Cluster::Cluster0, Cluster::Cluster1}, maps,
                                    designationAt(0x1040, {Cluster::Cluster0, Core::Core2}), 0x1000);
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies[0].address, 0x800000040u);
  EXPECT_EQ(copies[1].address, 0x800000140u);
  EXPECT_EQ(copies[1].config.core, (CoreId{Cluster::Cluster1, Core::Core2}));  // cluster target keeps the core

  const TargetMaps coreMaps{{0x20004, {{0x1000, 0x800000000}}}};
  const auto onCore = expandEntries(std::vector<CoreId>{{Cluster::Cluster1, Core::Core3}}, coreMaps,
                                    designationAt(0x1000, {Cluster::Cluster0, Core::Core0}), 0x1000);
  EXPECT_EQ(onCore.at(0).config.core, (CoreId{Cluster::Cluster1, Core::Core3}));
  EXPECT_THROW(expandEntries(std::vector<Cluster>{Cluster::Cluster1}, coreMaps, designationAt(0x1000), 0x1000),
               std::out_of_range);
}

TEST(RelocationMaps, CoreByImemBaseSearchesClusterZeroOnly) {
  struct Case {
    uint64_t address;
    Core expected;
  };
  const Case cases[] = {
      {0x100800000, Core::Core0}, {0x103800000, Core::Core3}, {0x108800000, Core::GlobalCore},
      {0x110800000, Core::Error},  // Core0 of cluster 1
      {0x100900000, Core::Error},  // a CLMEM base
      {0, Core::Error},
  };
  for (const auto& c : cases) EXPECT_EQ(findCoreByImemBase(c.address), c.expected) << std::hex << c.address;
  EXPECT_EQ(getTargetCoreDesc(Cluster::Cluster1, Core::Core1).getMemoryAddress(MemoryType::DLMEM), 0x111a00000u);
  EXPECT_EQ(getTargetCoreDesc(CoreId{Cluster::Cluster0, Core::GlobalCore}).getMemoryAddress(MemoryType::IMEM),
            0x108800000u);
}

}  // namespace
}  // namespace ketrovan
