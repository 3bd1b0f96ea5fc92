// Address maps of relocatable models. A relocatable model file lists, per bundle,
// the card-memory blocks its programs and data occupy (the blocks of its
// relocation records). Expansion onto target cores or clusters and relocation
// into allocated card memory both rewrite every card address of the bundles
// through maps from a model-file address to its new address; this file builds
// and applies those maps. Everything here is a pure function of its arguments
// apart from the process-wide relocation Platform, which is only read.
//
// Map rules that the callers rely on: the first block met for an address keeps
// the entry of a block table; placements into an address map overwrite; Grouped
// blocks merge only when they overlap strictly; block ends are exclusive.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "chipdesc/platform.h"
#include "vyruntime/engine/activation_manager.h"
#include "zrb/zrb.h"

namespace ketrovan {

// The type of a relocation block; the file stores it in the low 5 bits of a word.
enum class BlockType : uint8_t {
  Grouped = 0,           // overlapping blocks merge; consecutive intervals form a group
  Activation = 1,        // placed through the activation offset groups
  OutputActivation = 2,  // as Activation; an outputs-only group is written back as this
  Shared = 3,            // one copy for every target
  PerTarget = 4,         // one copy per target
  SharedBinary = 5,      // one copy; a card-memory section in it keeps one designation
  PerTargetBinary = 6,   // one copy per target
};
inline constexpr uint8_t kLastBlockType = 6;

// A block: address (also its key), size and BlockType code.
using Block = zrb::RelocBlock;
using BlockMap = std::map<uint64_t, Block>;
// A model-file address to its address in the new layout.
using AddressMap = std::map<uint64_t, uint64_t>;

// A maximal run of merged Grouped intervals with no block of another type between
// them; the gaps between members count in its extent.
struct BlockGroup {
  uint64_t start = 0;
  uint64_t extent = 0;
  std::vector<std::pair<uint64_t, Block>> members;
};
using GroupTable = std::map<uint64_t, BlockGroup>;

// Target key (a Cluster value, or cluster | core of a core target) to that
// target's address map.
using TargetMaps = std::map<uint32_t, AddressMap>;

// The first address of the common layout of an expanded model.
inline constexpr uint64_t kCommonAddressBase = 0x800000000ull;

// Targets are Cluster values (Multi, Global4) or CoreId values (Single).
inline uint32_t targetKey(Cluster cluster) { return static_cast<uint32_t>(cluster); }
inline uint32_t targetKey(const CoreId& core) {
  return static_cast<uint32_t>(core.cluster) | static_cast<uint32_t>(core.core);
}
// A core id moved onto a target: a cluster target replaces only the cluster.
inline CoreId onTarget(const CoreId& original, Cluster cluster) { return {cluster, original.core}; }
inline CoreId onTarget(const CoreId&, const CoreId& core) { return core; }

// The block of blocks that contains address: the one with the greatest address
// not above it, when address lies below that block's end. No earlier block is
// examined. Null when there is none.
const Block* findContainingBlock(const BlockMap& blocks, uint64_t address);

// Refuses blocks whose end passes the 64-bit address space, with an error line;
// every later end computation relies on it.
bool checkBlockBounds(const std::vector<zrb::Bundle>& bundles);

// blockTable: every block of type 1 to 6 (first met per address) and every
// merged Grouped interval; mergedGroupedIntervals: the merged intervals only.
void collectBlocks(const std::vector<zrb::Bundle>& bundles, BlockMap& blockTable,
                   BlockMap& mergedGroupedIntervals);

// Groups the Grouped entries of blockTable; groupExtentByMember maps each member
// interval to its group's extent.
GroupTable buildBlockGroups(const BlockMap& blockTable, std::map<uint64_t, uint64_t>& groupExtentByMember);

// The dense layout from kCommonAddressBase: activation offset groups first (copies
// of each), then every block of blockTable in address order. Empty on a block type
// above 6 or a layout that leaves the address space (logged).
AddressMap buildCommonAddressMap(const BlockMap& blockTable, const GroupTable& groupTable,
                                 const std::vector<OffsetGroup>& offsetGroups, uint64_t copies,
                                 uint64_t count);

// One address map per target, keyed by targetKey. Empty on a block type above 6.
template <typename Target>
TargetMaps buildTargetMaps(const std::vector<zrb::Bundle>& bundles, const BlockMap& blockTable,
                           const std::map<uint64_t, uint64_t>& groupExtentByMember,
                           const std::vector<OffsetGroup>& offsetGroups,
                           const std::vector<Target>& targets, const AddressMap& commonAddressMap,
                           bool activationMode);

// As buildTargetMaps without the interior relocation addresses (see
// findRelocation): the same values for every block address.
template <typename Target>
TargetMaps buildTargetBlockMaps(const BlockMap& blockTable, const std::map<uint64_t, uint64_t>& groupExtentByMember,
                                const std::vector<OffsetGroup>& offsetGroups, const std::vector<Target>& targets,
                                const AddressMap& commonAddressMap, bool activationMode);

// Every relocation address of the bundles' records, sorted, each once.
std::vector<uint64_t> relocationAddresses(const std::vector<zrb::Bundle>& bundles);

// The entry that addInteriorAddresses gives a relocation address, without
// building the extended map: the map's own entry, else its offset in the new
// place of its containing block; false when there is neither. A containing
// block that the map lacks raises the out-of-range error.
bool findRelocation(const AddressMap& map, const BlockMap& blocks, uint64_t address, uint64_t& moved);

// findRelocation for the addresses of a record, which ascend: after a search,
// the addresses up to the next block or map key move by the same block without
// one.
class RelocationFinder {
 public:
  RelocationFinder(const AddressMap& map, const BlockMap& blocks)
      : mMap(map), mBlocks(blocks), mNextEntry(map.end()), mNextBlock(blocks.end()) {}
  bool find(uint64_t address, uint64_t& moved) {
    if (address >= mFrom && address < mTo) {
      moved = mBase + (address - mStart);
      return true;
    }
    return search(address, moved);
  }

 private:
  bool search(uint64_t address, uint64_t& moved);

  const AddressMap& mMap;
  const BlockMap& mBlocks;
  // Addresses in [mFrom, mTo) are no keys of the map and lie in the block at
  // mStart, whose new address is mBase.
  uint64_t mFrom = 1;
  uint64_t mTo = 0;
  uint64_t mStart = 0;
  uint64_t mBase = 0;
  // The map key and the block that end the window: the next search usually
  // starts there.
  AddressMap::const_iterator mNextEntry;
  BlockMap::const_iterator mNextBlock;
};

// Adds every relocation address of the bundles' records that the map lacks and
// that lies inside a block, keeping its offset within the moved block.
void addInteriorAddresses(const std::vector<zrb::Bundle>& bundles, const BlockMap& blocks,
                          AddressMap& map);

// Moves each designation that lies inside a block by its block's new address;
// the others are copied unchanged.
std::vector<zrb::Designation> relocateEntries(const BlockMap& blocks, const AddressMap& map,
                                              const std::vector<zrb::Designation>& designations);

// One copy of designation per target, on the target and at the same offset in
// the target's copy of the block at blockAddress.
template <typename Target>
std::vector<zrb::Designation> expandEntries(const std::vector<Target>& targets,
                                            const TargetMaps& targetMaps,
                                            const zrb::Designation& designation,
                                            uint64_t blockAddress);

// The cluster-0 core (Core0 to Core3, then GlobalCore) whose IMEM base is
// address; Core::Error when none.
Core findCoreByImemBase(uint64_t address);

// A copy of the relocation Platform's description of a core.
CoreDesc getTargetCoreDesc(Cluster cluster, Core core);
CoreDesc getTargetCoreDesc(const CoreId& core);

}  // namespace ketrovan
