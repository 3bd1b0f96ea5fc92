// Expansion of relocatable models onto targets, launch-time relocation and
// program patching (see the header).
#include "vyruntime/model/relocation_helper.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "vyruntime/base/log.h"
#include "vyruntime/base/map_at.h"

namespace ketrovan {
namespace {

constexpr uint8_t kGroupedType = static_cast<uint8_t>(BlockType::Grouped);
constexpr uint8_t kActivationType = static_cast<uint8_t>(BlockType::Activation);
constexpr uint8_t kOutputActivationType = static_cast<uint8_t>(BlockType::OutputActivation);

bool isCardMemorySection(uint32_t type) { return (type >= 15 && type <= 20) || type == 30; }

// The card area that a fixed section is written to on its core; false for a
// section type that expansion does not handle.
bool fixedSectionArea(uint32_t type, MemoryType& area) {
  switch (type) {
    case 0:
    case 5:
    case 7:
      area = MemoryType::IMEM;
      return true;
    case 1:
      area = MemoryType::CLMEM;
      return true;
    case 2:
      area = MemoryType::DLMEM;
      return true;
    case 3:
      area = MemoryType::MEM26;
      return true;
    default:
      return false;
  }
}

// Inserts unless the key is present (the first entry stays). Rewritten keys
// mostly arrive in ascending order, so the end is tried first.
template <typename Map, typename Value>
void insertFirst(Map& map, uint64_t key, const Value& value) {
  if (map.empty() || std::prev(map.end())->first < key) {
    map.try_emplace(map.end(), key, value);
  } else {
    map.try_emplace(key, value);
  }
}

// Blocks of a rewritten record for the activation offset groups: one per group,
// of copies x stride bytes, at the new address of the group's lowest block.
// Groups without blocks (a bundle without inputs) contribute nothing.
template <typename Lookup>
void addOffsetGroupBlocks(const std::vector<OffsetGroup>& offsetGroups, uint64_t copies,
                          Lookup&& newAddress, std::map<uint64_t, Block>& blocks) {
  for (const auto& group : offsetGroups) {
    if (group.blocks.empty()) continue;
    const uint64_t address = newAddress(*group.blocks.begin());
    const uint8_t type = group.kind == 1 ? kOutputActivationType : kActivationType;
    insertFirst(blocks, address, Block{address, copies * group.stride, type});
  }
}

// An address through the map when the map holds exactly it, else unchanged.
uint64_t mapIfPresent(const AddressMap& map, uint64_t address) {
  const auto found = map.find(address);
  return found == map.end() ? address : found->second;
}

// A copy of the members that expansion and relocation keep as they are; the
// caller sets the rewritten lists. The size check flags a member added to
// zrb::Bundle that this copy would drop.
static_assert(sizeof(zrb::Bundle) == 8 + 9 * sizeof(std::vector<int>), "copy the new member of zrb::Bundle here");
zrb::Bundle keptMembers(const zrb::Bundle& source) {
  zrb::Bundle bundle;
  bundle.setIndex(source.getIndex());
  bundle.setCores(std::vector<zrb::CoreConfig>(source.getCores()));
  bundle.setSequenceLengths(std::vector<zrb::SequenceLength>(source.getSequenceLengths()));
  bundle.setMetadata(std::vector<zrb::Metadatum>(source.getMetadata()));
  bundle.setRmemIds(std::vector<zrb::RmemId>(source.getRmemIds()));
  return bundle;
}

// The parts of the rebuild shared by both kinds of target.
template <typename Target>
class BundleExpander {
 public:
  BundleExpander(const std::vector<Target>& targets, const BlockMap& blockTable,
                 const BlockMap& mergedGroupedIntervals, const std::vector<OffsetGroup>& offsetGroups,
                 const TargetMaps& targetMaps, const std::vector<uint64_t>& relocations, uint64_t copies,
                 bool activationMode)
      : mTargets(targets),
        mBlockTable(blockTable),
        mRelocations(relocations),
        mMerged(mergedGroupedIntervals),
        mOffsetGroups(offsetGroups),
        mTargetMaps(targetMaps),
        mGroupCopies(activationMode ? copies : 1) {}

  bool expand(const zrb::Bundle& source, zrb::Bundle& bundle) const {
    bundle = keptMembers(source);
    std::vector<zrb::CoreConfig> cores;
    cores.reserve(source.getCores().size() * mTargets.size());
    for (const auto& core : source.getCores()) {
      for (const auto& target : mTargets) {
        cores.push_back(core);
        cores.back().core = onTarget(core.core, target);
      }
    }
    bundle.setCores(std::move(cores));

    auto inputs = source.getInputs();
    for (auto& input : inputs) {
      if (!expandDesignations(input.designations, "input")) return false;
    }
    bundle.setInputs(std::move(inputs));
    auto outputs = source.getOutputs();
    for (auto& output : outputs) {
      if (!expandDesignations(output.designations, "output")) return false;
    }
    bundle.setOutputs(std::move(outputs));

    auto sections = source.getSectionBinaries();
    for (auto& section : sections) {
      if (!expandSection(section)) return false;
    }
    bundle.setSectionBinaries(std::move(sections));

    auto caches = source.getCacheDesignations();
    for (auto& cache : caches) {
      for (auto& batch : cache.entries) {
        if (!expandDesignations(batch.designations, "cache")) return false;
      }
    }
    bundle.setCacheDesignations(std::move(caches));

    std::vector<zrb::RelocEntry> records;
    records.reserve(source.getRelocAddrs().size() * mTargets.size());
    for (const auto& record : source.getRelocAddrs()) {
      for (const auto& target : mTargets) {
        records.emplace_back();
        if (!expandRecord(record, target, records.back())) return false;
      }
    }
    bundle.setRelocAddrs(std::move(records));
    return true;
  }

 private:
  // One designation per target in place of each designation; false when one
  // lies in no block.
  bool expandDesignations(std::vector<zrb::Designation>& designations, const char* what,
                          bool sharedKeepsOne = false) const {
    std::vector<zrb::Designation> expanded;
    expanded.reserve(designations.size() * mTargets.size());
    for (const auto& designation : designations) {
      const Block* block = findContainingBlock(mBlockTable, designation.address);
      if (block == nullptr) {
        VY_LOG_ERROR("[Relocation] Failed to find related block with {} 0x{:x}", what, designation.address);
        return false;
      }
      auto copies = expandEntries(mTargets, mTargetMaps, designation, block->start);
      if (sharedKeepsOne && block->blockType == static_cast<uint8_t>(BlockType::SharedBinary)) {
        copies.resize(1);
      }
      expanded.insert(expanded.end(), copies.begin(), copies.end());
    }
    designations = std::move(expanded);
    return true;
  }

  bool expandSection(zrb::SectionBinary& section) const {
    if (isCardMemorySection(section.sectionType)) {
      return expandDesignations(section.designations, "binary", true);
    }
    MemoryType area;
    if (!fixedSectionArea(section.sectionType, area)) {
      VY_LOG_ERROR("[RELOCATION] unexpected section binary found : {}", section.sectionType);
      return false;
    }
    std::vector<zrb::Designation> expanded;
    expanded.reserve(section.designations.size() * mTargets.size());
    for (const auto& designation : section.designations) {
      for (const auto& target : mTargets) {
        expanded.push_back(designation);
        expanded.back().config.core = onTarget(designation.config.core, target);
        expanded.back().address = getTargetCoreDesc(expanded.back().config.core).getMemoryAddress(area);
      }
    }
    section.designations = std::move(expanded);
    return true;
  }

  bool expandRecord(const zrb::RelocEntry& source, const Target& target, zrb::RelocEntry& record) const {
    const AddressMap& map = mapAt(mTargetMaps, targetKey(target));
    record.coreMode = source.coreMode;
    record.code = source.code;
    // Only blocks that are kept are looked up: the interior Grouped blocks of a
    // merged interval have no entry of their own.
    for (const auto& [address, block] : source.blocks) {
      if (block.blockType <= kOutputActivationType) continue;
      const uint64_t moved = mapAt(map, address);
      insertFirst(record.blocks, moved, Block{moved, block.size, block.blockType});
    }
    addOffsetGroupBlocks(mOffsetGroups, mGroupCopies, [&](uint64_t a) { return mapAt(map, a); },
                         record.blocks);
    for (const auto& [start, interval] : mMerged) {
      const uint64_t moved = mapAt(map, start);
      insertFirst(record.blocks, moved, Block{moved, interval.size, kGroupedType});
    }
    RelocationFinder finder(map, mBlockTable);
    std::vector<zrb::RelocAddrTable::value_type> addresses;
    addresses.reserve(source.addresses.size());
    for (const auto& [address, sites] : source.addresses) {
      uint64_t moved = 0;
      addresses.emplace_back(finder.find(address, moved) ? moved : mapAt(map, address), sites);
    }
    record.addresses = zrb::RelocAddrTable(std::move(addresses), source.addresses);
    record.addressList.reserve(source.addressList.size());
    for (const uint64_t address : source.addressList) {
      if (source.code != 1) {
        const bool relocation = std::binary_search(mRelocations.begin(), mRelocations.end(), address);
        record.addressList.push_back(relocation ? relocated(map, address) : mapAt(map, address));
        continue;
      }
      const Core core = findCoreByImemBase(address);
      if (core == Core::Error) {
        VY_LOG_ERROR("INITSTART relocation info has wrong address : 0x{:x}", address);
        return false;
      }
      const CoreId onCore = onTarget(CoreId{Cluster::Cluster0, core}, target);
      record.addressList.push_back(getTargetCoreDesc(onCore).getMemoryAddress(MemoryType::IMEM));
    }
    return true;
  }

  // A relocation address through the target map extended by the interior
  // relocation addresses.
  uint64_t relocated(const AddressMap& map, uint64_t address) const {
    uint64_t moved = 0;
    return findRelocation(map, mBlockTable, address, moved) ? moved : mapAt(map, address);
  }

  const std::vector<Target>& mTargets;
  const BlockMap& mBlockTable;
  const std::vector<uint64_t>& mRelocations;
  const BlockMap& mMerged;
  const std::vector<OffsetGroup>& mOffsetGroups;
  const TargetMaps& mTargetMaps;
  uint64_t mGroupCopies;
};

template <typename Target>
std::vector<zrb::Bundle> buildBundles(const std::vector<zrb::Bundle>& bundles, const std::vector<Target>& targets,
                                      const BlockMap& blockTable, const BlockMap& mergedGroupedIntervals,
                                      const std::vector<OffsetGroup>& offsetGroups, const TargetMaps& targetMaps,
                                      const std::vector<uint64_t>& relocations, uint64_t copies,
                                      bool activationMode) {
  const BundleExpander<Target> expander(targets, blockTable, mergedGroupedIntervals, offsetGroups, targetMaps,
                                        relocations, copies, activationMode);
  std::vector<zrb::Bundle> result(bundles.size());
  for (size_t i = 0; i < bundles.size(); ++i) {
    if (!expander.expand(bundles[i], result[i])) return {};
  }
  return result;
}

// The model's blocks collected, merged and grouped; false (logged) for blocks
// that leave the address space or copies of activation groups below 1.
struct BlockLayout {
  BlockMap table;
  BlockMap merged;
  std::map<uint64_t, uint64_t> extentByMember;
  GroupTable groups;

  bool collect(const std::vector<zrb::Bundle>& bundles, int64_t copies) {
    if (copies < 1) {
      VY_LOG_ERROR("[RELOCATION] activation slot count {} must be >= 1", copies);
      return false;
    }
    if (!checkBlockBounds(bundles)) return false;
    collectBlocks(bundles, table, merged);
    groups = buildBlockGroups(table, extentByMember);
    return true;
  }
};

template <typename Target>
RelocationResult expandTargets(const std::vector<zrb::Bundle>& bundles, const std::vector<Target>& targets,
                               const std::vector<OffsetGroup>& offsetGroups, bool activationMode, int32_t slots) {
  RelocationResult result;
  if (targets.empty()) {
    VY_LOG_ERROR("number of target cores must be >= 1");
    return result;
  }
  const uint64_t count = targets.size();
  const int64_t copies = activationMode ? slots : static_cast<int64_t>(count);
  BlockLayout layout;
  if (!layout.collect(bundles, copies)) return result;
  const AddressMap common = buildCommonAddressMap(layout.table, layout.groups, offsetGroups,
                                                  static_cast<uint64_t>(copies), count);
  if (common.empty()) return result;
  // The target maps hold the block addresses only; the interior relocation
  // addresses are found through their blocks. Every map has the keys of the
  // common one, so a relocation address whose block has no place is refused
  // here, before any rewriting, as building the extended maps would.
  const TargetMaps targetMaps =
      buildTargetBlockMaps(layout.table, layout.extentByMember, offsetGroups, targets, common, activationMode);
  if (targetMaps.empty()) return result;
  const std::vector<uint64_t> relocations = relocationAddresses(bundles);
  for (const uint64_t address : relocations) {
    uint64_t moved = 0;
    findRelocation(common, layout.table, address, moved);
  }
  result.bundles = buildBundles(bundles, targets, layout.table, layout.merged, offsetGroups, targetMaps,
                                relocations, static_cast<uint64_t>(copies), activationMode);
  result.valid = !result.bundles.empty();
  for (const auto& [target, map] : targetMaps)
    for (const auto& [address, moved] : map) result.origins.try_emplace(moved, address);
  return result;
}

// Inputs, outputs, section binaries and cache batches of a copy of bundle, each
// designation moved by its containing block in blocks (others unchanged).
void relocateDesignations(const zrb::Bundle& source, const BlockMap& blocks, const AddressMap& map,
                          zrb::Bundle& bundle) {
  auto inputs = source.getInputs();
  for (auto& input : inputs) input.designations = relocateEntries(blocks, map, input.designations);
  bundle.setInputs(std::move(inputs));
  auto outputs = source.getOutputs();
  for (auto& output : outputs) output.designations = relocateEntries(blocks, map, output.designations);
  bundle.setOutputs(std::move(outputs));
  auto sections = source.getSectionBinaries();
  for (auto& section : sections) section.designations = relocateEntries(blocks, map, section.designations);
  bundle.setSectionBinaries(std::move(sections));
  auto caches = source.getCacheDesignations();
  for (auto& cache : caches) {
    for (auto& batch : cache.entries) batch.designations = relocateEntries(blocks, map, batch.designations);
  }
  bundle.setCacheDesignations(std::move(caches));
}

// Record addresses moved where one address map holds exactly them.
struct ExactMoves {
  const AddressMap& map;
  auto relocations() const {
    return [this](uint64_t address) { return mapIfPresent(map, address); };
  }
  uint64_t address(uint64_t address) const { return mapIfPresent(map, address); }
};

// Record addresses moved through the extended map of a launch (the allocated
// addresses plus every relocation address of the model that lies inside a
// block, at its offset in the block's new place), without building it: a
// relocation address is found by its containing block directly, and a block or
// program address is moved that way only when it is a relocation address too.
class LaunchMoves {
 public:
  LaunchMoves(const std::vector<zrb::Bundle>& bundles, const BlockMap& blocks, const AddressMap& allocated)
      : mRelocations(relocationAddresses(bundles)), mBlocks(blocks), mAllocated(allocated) {}

  // An address absent from the allocation whose block the allocation lacks
  // raises the out-of-range error, as building the extended map would.
  // Moves the ascending relocation addresses of one record.
  auto relocations() const {
    return [finder = RelocationFinder(mAllocated, mBlocks)](uint64_t address) mutable {
      uint64_t moved = 0;
      return finder.find(address, moved) ? moved : address;
    };
  }

  uint64_t address(uint64_t address) const {
    const auto found = mAllocated.find(address);
    if (found != mAllocated.end()) return found->second;
    uint64_t moved = 0;
    return isRelocation(address) && findRelocation(mAllocated, mBlocks, address, moved) ? moved : address;
  }

 private:
  bool isRelocation(uint64_t address) const {
    return std::binary_search(mRelocations.begin(), mRelocations.end(), address);
  }

  const std::vector<uint64_t> mRelocations;  // every record's, ascending, each once
  const BlockMap& mBlocks;
  const AddressMap& mAllocated;
};

// Each bundle copied with its designations moved by their containing blocks in
// blocks (through map) and each record rewritten: its blocks, relocations and
// program addresses through moves; a block or relocation whose new address is
// taken is dropped.
template <typename Moves>
std::vector<zrb::Bundle> moveBundles(const std::vector<zrb::Bundle>& bundles, const BlockMap& blocks,
                                     const AddressMap& map, const Moves& moves,
                                     const std::vector<OffsetGroup>* offsetGroups = nullptr, uint64_t copies = 0,
                                     const BlockMap* merged = nullptr) {
  std::vector<zrb::Bundle> result;
  result.reserve(bundles.size());
  for (const auto& source : bundles) {
    zrb::Bundle bundle = keptMembers(source);
    relocateDesignations(source, blocks, map, bundle);
    std::vector<zrb::RelocEntry> records(source.getRelocAddrs().size());
    for (size_t r = 0; r < records.size(); ++r) {
      const zrb::RelocEntry& from = source.getRelocAddrs()[r];
      zrb::RelocEntry& to = records[r];
      // With offset groups (whole-chip expansion) the activation blocks are
      // replaced by one block per group and the Grouped ones by the merged intervals.
      for (const auto& [address, block] : from.blocks) {
        if (offsetGroups != nullptr && block.blockType <= kOutputActivationType) continue;
        const uint64_t moved = moves.address(address);
        insertFirst(to.blocks, moved, Block{moved, block.size, block.blockType});
      }
      if (offsetGroups != nullptr) {
        addOffsetGroupBlocks(*offsetGroups, copies, [&](uint64_t a) { return mapAt(map, a); }, to.blocks);
        for (const auto& [start, interval] : *merged) {
          const uint64_t moved = moves.address(start);
          insertFirst(to.blocks, moved, Block{moved, interval.size, kGroupedType});
        }
      }
      auto relocation = moves.relocations();
      std::vector<zrb::RelocAddrTable::value_type> addresses;
      addresses.reserve(from.addresses.size());
      for (const auto& [address, sites] : from.addresses) addresses.emplace_back(relocation(address), sites);
      to.addresses = zrb::RelocAddrTable(std::move(addresses), from.addresses);
      to.addressList.reserve(from.addressList.size());
      for (const uint64_t address : from.addressList) to.addressList.push_back(moves.address(address));
      to.coreMode = from.coreMode;
      to.code = from.code;
    }
    bundle.setRelocAddrs(std::move(records));
    result.push_back(std::move(bundle));
  }
  return result;
}

}  // namespace

RelocationResult RelocationHelper::expandCores(const std::vector<zrb::Bundle>& bundles,
                                               const std::vector<CoreId>& cores,
                                               const std::vector<OffsetGroup>& offsetGroups, bool activationMode,
                                               int32_t slots) const {
  return expandTargets(bundles, cores, offsetGroups, activationMode, slots);
}

RelocationResult RelocationHelper::expandClusters(const std::vector<zrb::Bundle>& bundles,
                                                  const std::vector<Cluster>& clusters,
                                                  const std::vector<OffsetGroup>& offsetGroups,
                                                  bool activationMode, int32_t slots) const {
  return expandTargets(bundles, clusters, offsetGroups, activationMode, slots);
}

RelocationResult RelocationHelper::expandGlobal8(const std::vector<zrb::Bundle>& bundles,
                                                 const std::vector<OffsetGroup>& offsetGroups,
                                                 int32_t slots) const {
  RelocationResult result;
  BlockLayout layout;
  if (!layout.collect(bundles, slots)) return result;
  const uint64_t copies = static_cast<uint64_t>(slots);
  AddressMap map = buildCommonAddressMap(layout.table, layout.groups, offsetGroups, copies, 1);
  if (map.empty()) return result;
  for (const auto& [address, moved] : map) result.origins.try_emplace(moved, address);
  addInteriorAddresses(bundles, layout.table, map);

  result.bundles = moveBundles(bundles, layout.table, map, ExactMoves{map}, &offsetGroups, copies, &layout.merged);
  result.valid = true;
  return result;
}

RelocationResult RelocationHelper::relocate(const zrb::ZRB& zrb, BinaryRelocationMaps& imemRelocations,
                                            BinaryRelocationMaps& initStartRelocations,
                                            const AddressMap& addressMap) const {
  const auto& bundles = zrb.getBundles();
  RelocationResult result;
  BlockMap blockUnion;
  for (const auto& bundle : bundles) {
    for (const auto& record : bundle.getRelocAddrs()) {
      for (const auto& [address, block] : record.blocks) {
        blockUnion.emplace(address, Block{address, block.size, block.blockType});
      }
    }
  }
  // A block's own address is in the extended map only when the allocation holds
  // it, so designations move through the allocation itself.
  result.bundles = moveBundles(bundles, blockUnion, addressMap, LaunchMoves(bundles, blockUnion, addressMap));
  buildBinaryRelocationMaps(result.bundles, imemRelocations, initStartRelocations);
  result.valid = true;
  return result;
}

void buildBinaryRelocationMaps(const std::vector<zrb::Bundle>& bundles, BinaryRelocationMaps& imemRelocations,
                               BinaryRelocationMaps& initStartRelocations) {
  imemRelocations.assign(bundles.size(), {});
  initStartRelocations.assign(bundles.size(), {});
  for (size_t d = 0; d < bundles.size(); ++d) {
    for (const auto& record : bundles[d].getRelocAddrs()) {
      if (record.code > 1) continue;
      auto& target = record.code == 0 ? imemRelocations[d] : initStartRelocations[d];
      for (const uint64_t address : record.addressList) {
        target.try_emplace(address, record.addresses);
      }
    }
  }
}

const RelocationTable* listedRelocations(const BinaryRelocationMaps& maps, size_t bundle, uint64_t address) {
  if (bundle < maps.size()) {
    const auto found = maps[bundle].find(address);
    if (found != maps[bundle].end()) return &found->second;
  }
  VY_LOG_ERROR("[RELOCATION] No relocation record lists the program at 0x{:x} of bundle {}.", address, bundle);
  return nullptr;
}

StatusCode applyBinaryRelocations(const RelocationTable& relocations, uint8_t* program, uint64_t byteCount,
                                  const AddressMap& addressMap) {
  return applyProgramPatch(planBinaryRelocations(relocations, &addressMap), program, byteCount);
}

ProgramPatch planBinaryRelocations(const RelocationTable& relocations, const AddressMap* addressMap) {
  ProgramPatch patch;
  // Each write in the order the relocations make it, then folded per word.
  struct Write {
    uint32_t index;
    uint64_t keep;
    uint64_t value;
  };
  std::vector<Write> writes;
  for (const auto& [address, sites] : relocations) {
    uint64_t value = address;
    if (addressMap != nullptr) {
      const auto found = addressMap->find(address);
      if (found == addressMap->end()) continue;
      value = found->second;
    }
    if (value >> 40 != 0) {
      VY_LOG_ERROR("[RELOCATION] address 0x{:x} for 0x{:x} does not fit the program's 40-bit address fields",
                   value, address);
      patch.status = StatusCode::Model_BrokenZRB;
      continue;
    }
    if (sites == nullptr) continue;
    const uint64_t high = (value >> 32) & 0xff;
    for (const uint32_t i : sites->first) writes.push_back({i, 0xffffffff00000000ull, value & 0xffffffffull});
    for (const uint32_t i : sites->second) writes.push_back({i, ~0xff00ull, high << 8});
    for (const uint32_t i : sites->third) writes.push_back({i, ~0xffull, high});
  }
  std::stable_sort(writes.begin(), writes.end(), [](const Write& a, const Write& b) { return a.index < b.index; });
  for (const Write& write : writes) {
    if (patch.words.empty() || patch.words.back().index != write.index) patch.words.push_back({write.index});
    ProgramPatch::Word& word = patch.words.back();
    word.keep &= write.keep;
    word.value = (word.value & write.keep) | write.value;
  }
  return patch;
}

StatusCode applyProgramPatch(const ProgramPatch& patch, uint8_t* program, uint64_t byteCount) {
  const uint64_t words = byteCount / 8;
  for (const ProgramPatch::Word& patched : patch.words) {
    if (patched.index >= words) break;
    uint8_t* at = program + uint64_t{patched.index} * 8;
    uint64_t word = 0;
    std::memcpy(&word, at, 8);
    word = (word & patched.keep) | patched.value;
    std::memcpy(at, &word, 8);
  }
  return patch.status;
}

const ProgramPatch& ProgramPatches::of(const RelocationTable& relocations) {
  const auto [found, added] = mPatches.try_emplace(relocations.storage());
  if (added) found->second = planBinaryRelocations(relocations);
  return found->second;
}

}  // namespace ketrovan
