// Building and applying the address maps of relocatable models (see the header).
#include "vyruntime/model/relocation_maps.h"

#include <algorithm>

#include "vyruntime/base/log.h"
#include "vyruntime/base/map_at.h"
#include "vyruntime/base/runtime_statics.h"

namespace ketrovan {
namespace {

// The sum is written even when true is returned, and then holds the wrapped value, so callers must
// test the result before using it. Operands are passed by value, so the same variable can be both
// an operand and the output.
bool addOverflows(uint64_t a, uint64_t b, uint64_t& sum) { return __builtin_add_overflow(a, b, &sum); }

// a + n * b, false when it leaves the 64-bit space.
bool placeAfter(uint64_t a, uint64_t n, uint64_t b, uint64_t& result) {
  // A failed multiplication short-circuits and leaves result untouched, while a failed addition
  // leaves a wrapped value there. With a = 0x1000, n = 3 and b = 0x200 the result is 0x1600.
  uint64_t product = 0;
  return !__builtin_mul_overflow(n, b, &product) && !addOverflows(a, product, result);
}

// Visits blocks record by record in bundle order, so an address that several records list reaches
// fn once per record. The callers have to cope with these repeats.
template <typename Fn>
void forEachBlock(const std::vector<zrb::Bundle>& bundles, Fn&& fn) {
  for (const auto& bundle : bundles) {
    for (const auto& record : bundle.getRelocAddrs()) {
      for (const auto& [address, block] : record.blocks) fn(address, block);
    }
  }
}

}  // namespace

// Steps back from the first block above address to the nearest one starting at or below it, and
// tests only that one. A block at 0x1000 of size 0x100 holds 0x10ff but not 0x1100, and a
// zero-sized block holds nothing. Blocks in the map are expected not to overlap, since a longer
// block starting earlier is not tried. The returned pointer refers into the map and lives no
// longer than the entry.
const Block* findContainingBlock(const BlockMap& blocks, uint64_t address) {
  auto it = blocks.upper_bound(address);
  if (it == blocks.begin()) return nullptr;
  --it;
  // address >= key here, so the difference cannot wrap.
  return address - it->first < it->second.size ? &it->second : nullptr;
}

// A block whose end is exactly 2^64 is refused too, because its end wraps to 0. Later steps add
// start and size without checking and rely on this having passed.
bool checkBlockBounds(const std::vector<zrb::Bundle>& bundles) {
  bool ok = true;
  forEachBlock(bundles, [&](uint64_t address, const Block& block) {
    uint64_t end = 0;
    // Testing ok first limits the log to the first bad block, though the walk still visits the
    // rest.
    if (ok && addOverflows(address, block.size, end)) {
      VY_LOG_ERROR("[RELOCATION] block 0x{:x} of size 0x{:x} ends past the card address space",
                   address, block.size);
      ok = false;
    }
  });
  return ok;
}

// Blocks that are not Grouped go straight into blockTable. Grouped ones are gathered first,
// because they may overlap and must be merged into disjoint intervals, which are then entered in
// both maps. Both outputs are cleared at the start, so earlier contents do not survive.
void collectBlocks(const std::vector<zrb::Bundle>& bundles, BlockMap& blockTable,
                   BlockMap& mergedGroupedIntervals) {
  blockTable.clear();
  mergedGroupedIntervals.clear();
  std::vector<Block> grouped;
  forEachBlock(bundles, [&](uint64_t address, const Block& block) {
    if (block.blockType != static_cast<uint8_t>(BlockType::Grouped)) {
      // The map key serves as the block's start, and emplace keeps the first block seen when
      // several records list the same address.
      blockTable.emplace(address, Block{address, block.size, block.blockType});
    } else {
      grouped.push_back(Block{address, block.size, block.blockType});
    }
  });
  // The merge below reads grouped.front(), so an empty list has to leave here.
  if (grouped.empty()) return;
  // Ends cannot wrap: checkBlockBounds runs before any map is built.
  std::sort(grouped.begin(), grouped.end(), [](const Block& a, const Block& b) {
    if (a.start != b.start) return a.start < b.start;
    return a.start + a.size < b.start + b.size;
  });
  auto close = [&](uint64_t start, uint64_t end) {
    const Block interval{start, end - start, static_cast<uint8_t>(BlockType::Grouped)};
    mergedGroupedIntervals.emplace(start, interval);
    blockTable.emplace(start, interval);
  };
  uint64_t start = grouped.front().start;
  uint64_t end = start + grouped.front().size;
  for (size_t i = 1; i < grouped.size(); ++i) {
    const Block& block = grouped[i];
    // Sorting by start means one pass suffices. The comparison is strict, so intervals that merely
    // touch stay separate: 0x1000 to 0x1100 and 0x1080 to 0x1200 merge into 0x1000 to 0x1200,
    // while a block starting at 0x1200 opens a new interval.
    if (block.start < end) {
      // The maximum matters when a block lies wholly inside the open interval, whose end must not
      // shrink.
      end = std::max(end, block.start + block.size);
    } else {
      close(start, end);
      start = block.start;
      end = block.start + block.size;
    }
  }
  // The loop closes an interval only when a later block starts beyond it, so the last one is still
  // open here.
  close(start, end);
}

// Joins neighbouring Grouped entries, in address order, into one group. A gap between members does
// not end a run, but an entry of another type does. groupExtentByMember is filled without being
// cleared, and gives the extent of the whole group under every member's address.
GroupTable buildBlockGroups(const BlockMap& blockTable, std::map<uint64_t, uint64_t>& groupExtentByMember) {
  GroupTable groups;
  // A run is open from its first Grouped entry on, whatever its size, so every
  // Grouped entry (a zero-sized one too) belongs to the group that starts with
  // the run's first member.
  bool open = false;
  BlockGroup run;
  auto emit = [&] {
    // The extent is final only when the run ends, so it is handed to the members here, before the
    // run is moved away. The moved-from run is then replaced by a fresh one.
    for (const auto& member : run.members) groupExtentByMember[member.first] = run.extent;
    groups.emplace(run.start, std::move(run));
    run = BlockGroup{};
    open = false;
  };
  for (const auto& [address, block] : blockTable) {
    if (block.blockType == static_cast<uint8_t>(BlockType::Grouped)) {
      if (!open) {
        run.start = address;
        open = true;
      }
      run.members.emplace_back(address, block);
      // Overwritten at each member, so the last one decides and gaps count. Members at 0x1000 of
      // size 0x100 and at 0x1200 of size 0x80 give an extent of 0x280.
      run.extent = address + block.size - run.start;
    } else if (open) {
      emit();
    }
  }
  // A run that reaches the end of the table has no following entry to close it.
  if (open) emit();
  return groups;
}

// Lays blocks out with a cursor that only moves up: the offset groups first, then the table in
// address order. Each block gets the address of its first copy, and room for the further copies is
// reserved behind it. Failure is logged and returned as an empty map, whereas an offset group
// naming an address that blockTable lacks raises through mapAt.
AddressMap buildCommonAddressMap(const BlockMap& blockTable, const GroupTable& groupTable,
                                 const std::vector<OffsetGroup>& offsetGroups, uint64_t copies,
                                 uint64_t count) {
  AddressMap map;
  uint64_t cursor = kCommonAddressBase;
  auto overflow = [&](uint64_t address) {
    VY_LOG_ERROR("[RELOCATION] layout of block 0x{:x} passes the end of the card address space", address);
    return AddressMap{};
  };
  // Blocks of a group are packed back to back, and the whole group repeats at its stride. Blocks
  // of 0x100 and 0x40 land at cursor and cursor + 0x100; with a stride of 0x200 and 3 copies the
  // next group starts 0x600 after this one.
  for (const auto& group : offsetGroups) {
    uint64_t offset = 0;
    for (const uint64_t address : group.blocks) {
      uint64_t placed = 0;
      if (addOverflows(cursor, offset, placed) || addOverflows(offset, mapAt(blockTable, address).size, offset)) {
        return overflow(address);
      }
      map[address] = placed;
    }
    if (!placeAfter(cursor, copies, group.stride, cursor)) {
      return overflow(group.blocks.empty() ? 0 : *group.blocks.begin());
    }
  }
  // The loop advances in its body because a Grouped entry consumes its whole group at once.
  for (auto it = blockTable.begin(); it != blockTable.end();) {
    const uint64_t address = it->first;
    const Block& block = it->second;
    switch (block.blockType) {
      case static_cast<uint8_t>(BlockType::Grouped): {
        // The jump past each group's last member means that a Grouped entry met here should be the
        // first of its group. A miss shows that the two tables do not belong together.
        const auto found = groupTable.find(address);
        if (found == groupTable.end()) {
          VY_LOG_ERROR("[RELOCATION] grouped block 0x{:x} starts no group", address);
          return {};
        }
        const BlockGroup& group = found->second;
        // A group stays at its own start if the cursor has not passed it, and otherwise moves up
        // to the cursor.
        const uint64_t base = std::max(cursor, group.start);
        uint64_t offset = 0;
        for (const auto& [member, memberBlock] : group.members) {
          uint64_t placed = 0;
          if (addOverflows(base, offset, placed) || addOverflows(offset, memberBlock.size, offset)) {
            return overflow(member);
          }
          map[member] = placed;
        }
        // Members are packed without their gaps, yet each copy reserves the full extent, which is
        // the same step buildTargetBlockMaps uses between targets.
        if (!placeAfter(base, count, group.extent, cursor)) return overflow(address);
        it = blockTable.upper_bound(group.members.back().first);
        continue;
      }
      case static_cast<uint8_t>(BlockType::Shared):
      case static_cast<uint8_t>(BlockType::SharedBinary): {
        // One copy serves every target, so the cursor moves by a single size. With the cursor at
        // 0x1000, a block at 0x3000 stays there and one at 0x800 moves to 0x1000.
        const uint64_t placed = std::max(cursor, address);
        map[address] = placed;
        if (addOverflows(placed, block.size, cursor)) return overflow(address);
        break;
      }
      case static_cast<uint8_t>(BlockType::PerTarget):
      case static_cast<uint8_t>(BlockType::PerTargetBinary): {
        const uint64_t placed = std::max(cursor, address);
        map[address] = placed;
        // Reserves one consecutive copy per target; the map entry names the first of them.
        if (!placeAfter(placed, count, block.size, cursor)) return overflow(address);
        break;
      }
      // These blocks get addresses only from the offset group pass above, so they take no room
      // here.
      case static_cast<uint8_t>(BlockType::Activation):
      case static_cast<uint8_t>(BlockType::OutputActivation):
        break;
      default:
        VY_LOG_ERROR("unexpected block type {}", block.blockType);
        return {};
    }
    ++it;
  }
  return map;
}

// Block addresses must be mapped first, since each interior address is derived from the entry of
// its block. An unexpected block type yields an empty result, and the loop then has nothing to
// extend.
template <typename Target>
TargetMaps buildTargetMaps(const std::vector<zrb::Bundle>& bundles, const BlockMap& blockTable,
                           const std::map<uint64_t, uint64_t>& groupExtentByMember,
                           const std::vector<OffsetGroup>& offsetGroups,
                           const std::vector<Target>& targets, const AddressMap& commonAddressMap,
                           bool activationMode) {
  TargetMaps result =
      buildTargetBlockMaps(blockTable, groupExtentByMember, offsetGroups, targets, commonAddressMap, activationMode);
  for (auto& [key, map] : result) addInteriorAddresses(bundles, blockTable, map);
  return result;
}

// A target's position in targets selects its copy: position 0 uses the common map unchanged, and
// position d is shifted by d steps. The common map must hold every shifted block and must have
// been laid out for at least as many copies as there are targets. A PerTarget block of size 0x100
// placed at 0x3000 is at 0x3200 for position 2.
template <typename Target>
TargetMaps buildTargetBlockMaps(const BlockMap& blockTable, const std::map<uint64_t, uint64_t>& groupExtentByMember,
                                const std::vector<OffsetGroup>& offsetGroups, const std::vector<Target>& targets,
                                const AddressMap& commonAddressMap, bool activationMode) {
  TargetMaps result;
  for (size_t d = 0; d < targets.size(); ++d) {
    AddressMap map = commonAddressMap;
    // Address arithmetic wraps like the card's; buildCommonAddressMap has already
    // refused layouts whose copies leave the address space.
    if (!activationMode) {
      // In activation mode this shift is skipped, so all targets keep the common addresses of
      // these blocks.
      for (const auto& group : offsetGroups) {
        for (const uint64_t address : group.blocks) map[address] += d * group.stride;
      }
    }
    for (const auto& [address, block] : blockTable) {
      switch (block.blockType) {
        case static_cast<uint8_t>(BlockType::Grouped):
          // All members move by the extent of the group, not by their own size, so the layout
          // inside each copy is preserved.
          map[address] += d * mapAt(groupExtentByMember, address);
          break;
        case static_cast<uint8_t>(BlockType::PerTarget):
        case static_cast<uint8_t>(BlockType::PerTargetBinary):
          map[address] += d * block.size;
          break;
        case static_cast<uint8_t>(BlockType::Activation):
        case static_cast<uint8_t>(BlockType::OutputActivation):
        case static_cast<uint8_t>(BlockType::Shared):
        case static_cast<uint8_t>(BlockType::SharedBinary):
          break;
        default:
          VY_LOG_ERROR("unexpected block type {}", block.blockType);
          return {};
      }
    }
    result[targetKey(targets[d])] = std::move(map);
  }
  return result;
}

// The template bodies live in this source file, so other files can link only against the
// instantiations listed here. A new target type needs its own lines.
template TargetMaps buildTargetMaps<Cluster>(const std::vector<zrb::Bundle>&, const BlockMap&,
                                             const std::map<uint64_t, uint64_t>&,
                                             const std::vector<OffsetGroup>&, const std::vector<Cluster>&,
                                             const AddressMap&, bool);
template TargetMaps buildTargetMaps<CoreId>(const std::vector<zrb::Bundle>&, const BlockMap&,
                                            const std::map<uint64_t, uint64_t>&,
                                            const std::vector<OffsetGroup>&, const std::vector<CoreId>&,
                                            const AddressMap&, bool);

template TargetMaps buildTargetBlockMaps<Cluster>(const BlockMap&, const std::map<uint64_t, uint64_t>&,
                                                  const std::vector<OffsetGroup>&, const std::vector<Cluster>&,
                                                  const AddressMap&, bool);
template TargetMaps buildTargetBlockMaps<CoreId>(const BlockMap&, const std::map<uint64_t, uint64_t>&,
                                                 const std::vector<OffsetGroup>&, const std::vector<CoreId>&,
                                                 const AddressMap&, bool);

// Sorting comes before unique, which removes only adjacent repeats. The ascending result suits
// RelocationFinder, whose search resumes where the last one ended.
std::vector<uint64_t> relocationAddresses(const std::vector<zrb::Bundle>& bundles) {
  std::vector<uint64_t> result;
  for (const auto& bundle : bundles) {
    for (const auto& record : bundle.getRelocAddrs()) {
      for (const auto& entry : record.addresses) result.push_back(entry.first);
    }
  }
  std::sort(result.begin(), result.end());
  result.erase(std::unique(result.begin(), result.end()), result.end());
  return result;
}

// A new finder is built per call, so nothing learned from one address helps the next. For a long
// ascending list, keep one RelocationFinder instead.
bool findRelocation(const AddressMap& map, const BlockMap& blocks, uint64_t address, uint64_t& moved) {
  return RelocationFinder(map, blocks).find(address, moved);
}

namespace {

// The first element of map after from whose key is not below key (orEqual:
// above key); from's key is at most key, so every earlier element is below it.
// A short walk, else a search.
template <typename Map>
typename Map::const_iterator boundFrom(const Map& map, typename Map::const_iterator from, uint64_t key,
                                       bool orEqual) {
  constexpr int kWalk = 16;
  auto passed = [&](typename Map::const_iterator it) { return orEqual ? it->first <= key : it->first < key; };
  // A hint at the end or beyond the key says nothing about the elements before it, so the whole
  // map is searched.
  if (from == map.end() || from->first > key) return orEqual ? map.upper_bound(key) : map.lower_bound(key);
  for (int i = 0; i < kWalk && from != map.end() && passed(from); ++i) ++from;
  // The walk stopped on the answer or at the end of the map; otherwise its steps ran out and the
  // search below takes over.
  if (from == map.end() || !passed(from)) return from;
  return orEqual ? map.upper_bound(key) : map.lower_bound(key);
}

}  // namespace

// An entry for the address itself wins; failing that, the address moves with the block containing
// it. Either way a window may be remembered in which addresses move by mBase plus their distance
// from mStart. False means neither applied, and moved is then left as it was.
bool RelocationFinder::search(uint64_t address, uint64_t& moved) {
  // Addresses ascend: the bounds lie at or just after the last window's end.
  const auto entry = boundFrom(mMap, mNextEntry, address, false);
  const bool exact = entry != mMap.end() && entry->first == address;
  const auto above = boundFrom(mBlocks, mNextBlock, address, true);
  // The end iterator stands for no block at or below address; stepping back from begin would be
  // undefined.
  const auto block = above == mBlocks.begin() ? mBlocks.end() : std::prev(above);
  const bool inside = block != mBlocks.end() && address - block->first < block->second.size;
  // Keeps the window from `from` to the block's end (saturated), the next block
  // and the next map key.
  auto keep = [&](uint64_t from, uint64_t base, typename AddressMap::const_iterator nextEntry) {
    mFrom = from;
    mStart = block->second.start;
    mBase = base;
    const uint64_t size = block->second.size;
    mTo = size > UINT64_MAX - block->first ? UINT64_MAX : block->first + size;
    // The window must stop at the next block, which would become the containing one, and below at
    // the next map key, whose own entry takes precedence over the block's.
    if (above != mBlocks.end()) mTo = std::min(mTo, above->first);
    if (nextEntry != mMap.end()) mTo = std::min(mTo, nextEntry->first);
    mNextEntry = nextEntry;
    mNextBlock = above;
  };
  if (exact) {
    moved = entry->second;
    // The entry of a block's own address moves the addresses after it in the block.
    if (inside && block->second.start == address && address != UINT64_MAX) {
      // The window starts one past the address because the exact entry has been answered. An exact
      // entry inside a block, away from its start, opens no window, as its value says nothing
      // about its neighbours.
      keep(address + 1, entry->second, std::next(entry));
    }
    return true;
  }
  if (!inside) return false;
  // Raises if the block itself has no entry. For a block at 0x1000 mapped to 0x9000, address
  // 0x1010 moves to 0x9010.
  const uint64_t base = mapAt(mMap, block->second.start);
  keep(address, base, entry);
  moved = base + (address - block->second.start);
  return true;
}

// Gives each relocation address inside a block an entry of its own, so that patching can look it
// up directly.
void addInteriorAddresses(const std::vector<zrb::Bundle>& bundles, const BlockMap& blocks,
                          AddressMap& map) {
  for (const auto& bundle : bundles) {
    for (const auto& record : bundle.getRelocAddrs()) {
      for (const auto& entry : record.addresses) {
        const uint64_t address = entry.first;
        // One search serves twice: it detects an existing entry, which is kept, and it gives the
        // insertion hint.
        const auto position = map.lower_bound(address);
        if (position != map.end() && position->first == address) continue;
        const Block* block = findContainingBlock(blocks, address);
        // An address outside every block gets no entry and is not an error.
        if (block == nullptr) continue;
        const uint64_t moved = mapAt(map, block->start) + (address - block->start);
        map.emplace_hint(position, address, moved);
      }
    }
  }
}

// Returns one designation per input in the same order. Those outside every block keep their
// address; the others keep their offset within the block. Raises if a containing block has no
// entry in the map.
std::vector<zrb::Designation> relocateEntries(const BlockMap& blocks, const AddressMap& map,
                                              const std::vector<zrb::Designation>& designations) {
  std::vector<zrb::Designation> result;
  result.reserve(designations.size());
  for (const auto& designation : designations) {
    result.push_back(designation);
    const Block* block = findContainingBlock(blocks, designation.address);
    if (block != nullptr) {
      result.back().address = mapAt(map, block->start) + (designation.address - block->start);
    }
  }
  return result;
}

// Makes one copy per target, in target order, each at the same offset from its block. With
// blockAddress 0x1000, a designation at 0x1040 and a target that maps the block to 0x9200, the
// copy is at 0x9240. A target or block absent from the maps raises.
template <typename Target>
std::vector<zrb::Designation> expandEntries(const std::vector<Target>& targets,
                                            const TargetMaps& targetMaps,
                                            const zrb::Designation& designation,
                                            uint64_t blockAddress) {
  std::vector<zrb::Designation> result;
  result.reserve(targets.size());
  for (const auto& target : targets) {
    zrb::Designation copy = designation;
    copy.config.core = onTarget(designation.config.core, target);
    copy.address = mapAt(mapAt(targetMaps, targetKey(target)), blockAddress) +
                   (designation.address - blockAddress);
    result.push_back(std::move(copy));
  }
  return result;
}

template std::vector<zrb::Designation> expandEntries<Cluster>(const std::vector<Cluster>&,
                                                              const TargetMaps&,
                                                              const zrb::Designation&, uint64_t);
template std::vector<zrb::Designation> expandEntries<CoreId>(const std::vector<CoreId>&,
                                                             const TargetMaps&,
                                                             const zrb::Designation&, uint64_t);

// Compares with the IMEM bases of Cluster0 only, and for equality, so an address inside the memory
// or a base found only in another cluster gives Core::Error.
Core findCoreByImemBase(uint64_t address) {
  const ClusterDesc& cluster = internal::relocationPlatform().getCluster(Cluster::Cluster0);
  for (const Core core : {Core::Core0, Core::Core1, Core::Core2, Core::Core3, Core::GlobalCore}) {
    const CoreDesc& desc = cluster.getCore(core);
    // Cores without IMEM are passed over before their address is requested.
    if (desc.hasAddress(MemoryType::IMEM) && desc.getMemoryAddress(MemoryType::IMEM) == address) {
      return core;
    }
  }
  return Core::Error;
}

// Returns a copy, so the caller holds no reference into the platform description.
CoreDesc getTargetCoreDesc(Cluster cluster, Core core) {
  return internal::relocationPlatform().getCluster(cluster).getCore(core);
}

CoreDesc getTargetCoreDesc(const CoreId& core) { return getTargetCoreDesc(core.cluster, core.core); }

}  // namespace ketrovan
