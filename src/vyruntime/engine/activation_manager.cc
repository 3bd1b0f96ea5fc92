// Activation offsets and slots of a model (see the header).
#include "vyruntime/engine/activation_manager.h"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "vyruntime/base/internal_utils.h"
#include "vyruntime/base/log.h"
#include "vyruntime/base/runtime_statics.h"
#include "vyruntime/base/saturating.h"
#include "vyruntime/card/card_memory_map.h"
#include "vyruntime/engine/host_memory_reservation.h"
#include "vyruntime/model/relocation_maps.h"

namespace ketrovan {
namespace {

// Works out how far each activation slot's copy of a bundle's inputs and outputs lies from the
// addresses in the model file, and hands the slots out. initialize reads the mode from the
// register entries, then builds either a table of offsets (calcActivationOffsets) or, for a
// relocatable model with activation registers, offset groups that are turned into strides per
// bundle. The lookups getOffset, stride and forSlotsMeeting tell the two forms apart by whether
// inputStrides is empty. initialize has to succeed before lookups or acquire, because it settles
// count and sizes the slot set from it.
constexpr uint64_t kActivationAlignment = 4096;
// One register entry of this type in any bundle holds a relocatable model with activation
// registers to a single slot, whatever count was configured.
constexpr uint8_t kRmemKvCache = 2;

// value rounded up to a multiple of alignment; value itself when that passes 64 bits.
uint64_t roundUp(uint64_t value, uint64_t alignment) {
  uint64_t sum = 0;
  if (alignment == 0 || __builtin_add_overflow(value, alignment - 1, &sum)) return value;
  // The division drops the remainder: with alignment 4096, 4097 becomes 8192 / 4096 * 4096 = 8192,
  // while 4096 becomes 8191 / 4096 * 4096 and stays 4096.
  return sum / alignment * alignment;
}

// The two values are combined without a shift, so a key identifies a core only as long as Cluster
// and Core values use separate bits.
uint32_t packedCore(const CoreId& core) {
  return static_cast<uint32_t>(core.cluster) | static_cast<uint32_t>(core.core);
}

// The legacy core wins unless both of its parts are Error; only then does the core of the
// configuration count.
CoreId effectiveCore(const zrb::Designation& designation) {
  const CoreId error{Cluster::Error, Core::Error};
  return designation.legacyCore == error ? designation.config.core : designation.legacyCore;
}

// The size of an output's buffer; false when the file's values make it exceed
// the 32-bit range the card's sizes live in.
bool outputSize(const zrb::Bundle& bundle, const zrb::Output& output, uint64_t alignment, uint64_t& size) {
  constexpr uint64_t kLimit = std::numeric_limits<uint32_t>::max();
  auto product = [&](std::initializer_list<uint64_t> factors) {
    // Each factor fits 32 bits; stop as soon as the running product leaves that range.
    uint64_t result = 1;
    for (const uint64_t factor : factors) {
      // kLimit + 1 stands for "too large" and survives further use: passed on as a factor it fails
      // this test again, and roundUp never lowers it, so the final check on size sees it. The test
      // for a zero factor keeps the division valid.
      if (factor > kLimit || (factor != 0 && result > kLimit / factor)) return kLimit + 1;
      result *= factor;
    }
    return result;
  };
  const auto cacheFactor = static_cast<uint32_t>(output.maxSequenceLength);
  // A nonzero maxSequenceLength takes precedence over ioType: a length of 128 with original sizes
  // 64, 1 and 1 gives 8192 bytes.
  if (cacheFactor != 0) {
    size = product({cacheFactor, output.originalChannel, output.originalWidth, output.originalHeight});
  } else if (output.ioType == 4) {
    const auto& lengths = bundle.getSequenceLengths();
    StatusCode status = StatusCode::OK;
    const uint64_t sw = getMaxSequenceSize(lengths, output.widthSequenceIndex, status);
    if (status != StatusCode::OK) return false;
    const uint64_t sh = getMaxSequenceSize(lengths, output.heightSequenceIndex, status);
    if (status != StatusCode::OK) return false;
    const uint64_t sc = getMaxSequenceSize(lengths, output.channelSequenceIndex, status);
    if (status != StatusCode::OK) return false;
    // Each dimension takes the larger of its sequence-scaled original size and its stored size: a
    // longest sequence of 4 with original width 10 gives 40, which beats a stored width of 32.
    const uint64_t width = std::max(product({sw, output.originalWidth}), uint64_t{output.width});
    const uint64_t height = std::max(product({sh, output.originalHeight}), uint64_t{output.height});
    // Only the scaled channel count is rounded up, and before the comparison: 3 times 20 is 60,
    // which becomes 64 at an alignment of 64.
    const uint64_t channel = std::max(roundUp(product({sc, output.originalChannel}), alignment),
                                      uint64_t{output.channel});
    size = product({width, height, channel});
  } else {
    size = product({output.channel, output.width, output.height});
  }
  if (size > kLimit) {
    VY_LOG_ERROR("Output {} of {} bytes exceeds the 32-bit buffer sizes of the card", output.name, size);
    return false;
  }
  return true;
}

// Whether the card and the host can hold slots activation slots of a
// relocatable model: every slot's copy of the offset groups' blocks in the
// card's model memory, and the slot bits in the host's available memory. A
// count beyond either is the configuration's fault; one slot's copy past the
// card alone is the file's.
StatusCode checkSlotDemand(const std::vector<OffsetGroup>& groups, int32_t slots, bool slotsSet) {
  // A single slot uses the blocks where the file puts them, so there are no further copies to
  // account for.
  if (slots <= 1) return StatusCode::OK;
  const auto count = static_cast<uint64_t>(slots);
  const uint64_t cardBytes = CardMemoryMap::builtIn().modelMemoryBytes();
  uint64_t perSlot = 0;
  for (const OffsetGroup& group : groups) {
    // A sum past 64 bits sticks at the maximum, so the comparison below reports it as the file's
    // fault instead of seeing a small wrapped value.
    if (__builtin_add_overflow(perSlot, group.stride, &perSlot)) perSlot = std::numeric_limits<uint64_t>::max();
  }
  if (perSlot > cardBytes) {
    VY_LOG_ERROR("One activation slot's copy of the model's activation blocks takes {} bytes, more than the card's {} "
                 "bytes of model memory: the model file is broken.",
                 perSlot, cardBytes);
    return StatusCode::Model_BrokenZRB;
  }
  uint64_t copies = 0;
  // A perSlot of 0 gives 0 copies and never gets in here, which keeps the division in the message
  // valid. With 3 MiB per slot and 8 MiB on the card, 4 slots are refused and the message names 2
  // as the most that fit.
  if (__builtin_mul_overflow(perSlot, count, &copies) || copies > cardBytes) {
    VY_LOG_ERROR("The {} need {} bytes of card memory each for their copies of the activation blocks, more than the "
                 "card's {} bytes of model memory hold (the copies of at most {} slots fit): configure fewer "
                 "activation slots.",
                 activationSlotWords(slots, slotsSet), perSlot, cardBytes, cardBytes / perSlot);
    return StatusCode::Model_ZRBAndModelConfigNotMatch;
  }
  // The offsets are worked out from the strides, and a lane on a slot from
  // its index: a slot costs the host about a bit among the model's free
  // slots, and one among its free lanes.
  const uint64_t slotBytes = 2 * SlotSet::bytesFor(count);
  const uint64_t available = HostMemoryReservation::available();
  if (slotBytes > available) {
    VY_LOG_ERROR("The {} need {} bytes of host memory to keep track of, more than the {} bytes available: configure "
                 "fewer activation slots.",
                 activationSlotWords(slots, slotsSet), slotBytes, available);
    return StatusCode::Model_ZRBAndModelConfigNotMatch;
  }
  return StatusCode::OK;
}

}  // namespace

std::string activationSlotWords(int32_t count, bool set) {
  if (set) return fmt::format("{} activation slots of the model's configuration", count);
  return fmt::format("{} activation slots its core mode gives a model by default (the configuration sets none)",
                     count);
}

std::vector<std::vector<uint64_t>> calcActivationOffsets(const std::vector<zrb::Bundle>& bundles,
                                                        bool activations) {
  std::vector<std::vector<uint64_t>> rows;
  // No activation registers means nothing can shift the addresses, so each bundle gets one slot at
  // offset 0.
  if (!activations) {
    rows.assign(bundles.size(), std::vector<uint64_t>{0});
    return rows;
  }
  // An empty result is how this function reports failure: initialize turns it into Model_BrokenZRB
  // for a model that is not relocatable.
  if (bundles.empty()) return rows;
  const auto& firstSections = bundles.front().getSectionBinaries();
  if (firstSections.empty() || firstSections.front().designations.empty()) {
    VY_LOG_ERROR("Failed to find the reference core: the first bundle has no section binary on a core");
    return rows;
  }
  // Offsets are measured on one core only, the first one the first bundle names, and the resulting
  // row serves the whole bundle.
  const CoreId reference = effectiveCore(firstSections.front().designations.front());
  const uint32_t referenceKey = packedCore(reference);
  auto matches = [&](const zrb::Designation& designation) {
    const CoreId core = effectiveCore(designation);
    // A set flag widens the match from the exact core to any core of the reference cluster.
    return packedCore(core) == referenceKey || (designation.flag && core.cluster == reference.cluster);
  };

  uint64_t modelEnd = 0;
  for (const auto& bundle : bundles) {
    for (const auto& section : bundle.getSectionBinaries()) {
      const uint32_t type = section.sectionType;
      // Sections of other types do not push modelEnd up, so the space they occupy is not kept
      // clear of the second copies.
      if (!((type >= 15 && type <= 20) || type == 30)) continue;
      for (const auto& designation : section.designations) {
        if (packedCore(effectiveCore(designation)) != referenceKey) continue;
        uint64_t end = 0;
        if (__builtin_add_overflow(designation.address, section.size, &end)) {
          VY_LOG_ERROR("Section binary at 0x{:x} of {} bytes ends past the card address space",
                       designation.address, section.size);
          return {};
        }
        modelEnd = std::max(modelEnd, end);
      }
    }
  }
  // The second copies start at the first 4096-byte boundary at or past the end of the counted
  // sections.
  uint64_t free = roundUp(modelEnd, kActivationAlignment);

  const int64_t defaultAlignment = internal::relocationPlatform().getGeneralParam(10);
  for (size_t b = 0; b < bundles.size(); ++b) {
    const zrb::Bundle& bundle = bundles[b];
    const auto& cores = bundle.getCores();
    // The bundle's own alignment counts only from 2 upwards; otherwise the platform default is
    // used, raised to at least 1 so that it can serve as a divisor.
    const uint64_t alignment = !cores.empty() && cores.front().legacyWord0 >= 2
                                   ? cores.front().legacyWord0
                                   : static_cast<uint64_t>(std::max<int64_t>(defaultAlignment, 1));
    // Optionals keep "no designation matched" apart from a real address of 0. value_or lets the
    // first match set the bound, and later ones only widen the range.
    std::optional<uint64_t> low, high;
    for (const auto& input : bundle.getInputs()) {
      for (const auto& designation : input.designations) {
        if (matches(designation)) low = std::min(low.value_or(designation.address), designation.address);
      }
    }
    for (const auto& output : bundle.getOutputs()) {
      uint64_t size = 0;
      // The size is checked before any core is compared, so an oversized output fails the model
      // even when none of its designations match the reference core.
      if (!outputSize(bundle, output, alignment, size)) return {};
      for (const auto& designation : output.designations) {
        if (!matches(designation)) continue;
        const uint64_t end = designation.address + size;  // size < 2^32; the card wraps the same way
        high = std::max(high.value_or(end), end);
      }
    }
    // Besides missing ends, this refuses an output end below the lowest input, for which the range
    // length taken below would wrap to a huge value.
    if (!low || !high || *high < *low) {
      VY_LOG_ERROR("Failed to find the activation range of bundle {} on core 0x{:x}", b, referenceKey);
      return {};
    }
    // Slot 1 moves low onto free. With low 0x10000, high 0x13000 and free 0x40000 the offset is
    // 0x30000 and the next bundle starts at 0x43000. If low lies above free the difference wraps
    // modulo 2^64, and adding it to low still gives free.
    rows.push_back({0, free - *low});
    // Advancing past this bundle's range keeps the second copies of different bundles from
    // overlapping.
    free = roundUp(free + (*high - *low), kActivationAlignment);
  }
  return rows;
}

StatusCode ActivationManager::initialize(const zrb::ZRB& zrb, bool relocatable, int32_t configuredSlots,
                                         bool slotsSet) {
  const auto& bundles = zrb.getBundles();
  mode = 0;
  // The first deciding entry in bundle order sets the mode and ends both loops, so later entries
  // of the other pair have no effect.
  for (const auto& bundle : bundles) {
    for (const auto& id : bundle.getRmemIds()) {
      if (id.type == 13 || id.type == 14) mode = 1;
      if (id.type == 16 || id.type == 17) mode = 2;
      if (mode != 0) break;
    }
    if (mode != 0) break;
  }
  // Results of an earlier call must go first: stale strides would make the lookups ignore a table
  // built now.
  offsets.clear();
  inputStrides.clear();
  outputStrides.clear();
  offsetGroups.clear();
  slotPerRequest = false;

  if (!relocatable) {
    offsets = calcActivationOffsets(bundles, mode != 0);
    if (offsets.empty()) {
      VY_LOG_ERROR("Failed to build the activation offsets of the model");
      return StatusCode::Model_BrokenZRB;
    }
    // Registers that take separate input and output offsets read the same
    // copy: each slot's offset moves a bundle's inputs and outputs alike.
    count = static_cast<int32_t>(offsets.front().size());
  } else {
    // The groups are built in mode 0 too, so a relocatable model with a misplaced input or output
    // block is refused whether or not it has activation registers.
    StatusCode status = buildOffsetGroups(bundles);
    if (status != StatusCode::OK) return status;
    if (mode != 0) {
      bool kvCache = false;
      for (const auto& bundle : bundles) {
        for (const auto& id : bundle.getRmemIds()) kvCache = kvCache || id.type == kRmemKvCache;
      }
      // The configured count is checked only where it is used; with the cache entry present, even
      // 0 is accepted and replaced by 1.
      if (!kvCache && configuredSlots < 1) {
        VY_LOG_ERROR("Invalid activation slot count {}", configuredSlots);
        return StatusCode::Model_BrokenZRB;
      }
      int32_t slots = kvCache ? 1 : configuredSlots;
      // This has to come before the next two calls, since it can raise strides that both the
      // memory check and the per-bundle strides are taken from.
      if (mode == 1) equalizeSingleOffsetStrides();
      status = checkSlotDemand(offsetGroups, slots, slotsSet);
      if (status != StatusCode::OK) return status;
      status = calcRelocatedStrides(bundles.size(), slots);
      if (status != StatusCode::OK) return status;
      // One offset moves a bundle's inputs and outputs alike: the strides agree.
      if (mode == 1) outputStrides = inputStrides;
      count = slots;
    } else {
      VY_LOG_WARN("Relocation supported models are recommended to support Multi activation.");
      // inputStrides stays empty on this path, which sends the lookups to this table of zeros.
      offsets = calcActivationOffsets(bundles, false);
      count = 1;
    }
  }
  mSlots.reset(static_cast<size_t>(count));
  return StatusCode::OK;
}

// Finds the block behind each input and output address, joins bundles that use a common block into
// sets, and turns each set into one or two groups. A group's stride is the sum of its blocks'
// sizes, so one slot's copy holds them all.
StatusCode ActivationManager::buildOffsetGroups(const std::vector<zrb::Bundle>& bundles) {
  const size_t n = bundles.size();
  std::vector<BlockMap> blocksOf(n);
  for (size_t b = 0; b < n; ++b) {
    for (const auto& record : bundles[b].getRelocAddrs()) {
      for (const auto& [address, block] : record.blocks) blocksOf[b].emplace(address, block);
    }
  }
  // Per bundle, the blocks holding its inputs and its outputs (start to size).
  std::vector<std::map<uint64_t, uint64_t>> inputBlocks(n), outputBlocks(n);
  std::vector<size_t> parent(n);
  // Each bundle starts as the root of its own set; a shared block later hangs one root below
  // another.
  for (size_t b = 0; b < n; ++b) parent[b] = b;
  // Halving the path on the way keeps every walk short, however the bundles
  // come to share blocks.
  auto root = [&](size_t b) {
    while (parent[b] != b) {
      parent[b] = parent[parent[b]];
      b = parent[b];
    }
    return b;
  };
  std::unordered_map<uint64_t, size_t> firstUser;
  for (size_t b = 0; b < n; ++b) {
    auto visit = [&](const std::vector<zrb::Designation>& designations, const char* what,
                     std::map<uint64_t, uint64_t>& used) {
      for (const auto& designation : designations) {
        const Block* block = findContainingBlock(blocksOf[b], designation.address);
        if (block == nullptr) {
          VY_LOG_ERROR("Unable to find {} block 0x{:x}.", what, designation.address);
          return false;
        }
        if (block->blockType != static_cast<uint8_t>(BlockType::Activation) &&
            block->blockType != static_cast<uint8_t>(BlockType::OutputActivation)) {
          VY_LOG_ERROR("BlockType error with {} block 0x{:x}", what, designation.address);
          return false;
        }
        // Keyed by block start, so a block reached through several designations is counted once in
        // the stride.
        used.emplace(block->start, block->size);
        // Remembering just the first user is enough: each later bundle on the block is joined to
        // that one, so all users end up in one set.
        const auto [user, fresh] = firstUser.emplace(block->start, b);
        if (!fresh && user->second != b) {
          // The roots are joined, not the bundles themselves; overwriting the parent of a bundle
          // that is not a root would cut it from a set it had already joined.
          const size_t a = root(user->second), rb = root(b);
          if (a != rb) parent[rb] = a;
        }
      }
      return true;
    };
    for (const auto& input : bundles[b].getInputs()) {
      if (!visit(input.designations, "input", inputBlocks[b])) return StatusCode::Model_BrokenZRB;
    }
    for (const auto& output : bundles[b].getOutputs()) {
      if (!visit(output.designations, "output", outputBlocks[b])) return StatusCode::Model_BrokenZRB;
    }
  }
  std::map<size_t, std::vector<int32_t>> sets;
  // Visiting bundles in order keeps each member list ascending.
  for (size_t b = 0; b < n; ++b) sets[root(b)].push_back(static_cast<int32_t>(b));
  auto addGroup = [&](const std::vector<int32_t>& members, uint8_t kind, bool inputs, bool outputs) {
    // Merging into one map drops duplicates across the members: bundle 0 with blocks of 0x1000 and
    // 0x2000 bytes and bundle 1 with only the second give a stride of 0x3000, not 0x5000.
    std::map<uint64_t, uint64_t> blocks;
    for (const int32_t b : members) {
      const auto index = static_cast<size_t>(b);
      if (inputs) blocks.insert(inputBlocks[index].begin(), inputBlocks[index].end());
      if (outputs) blocks.insert(outputBlocks[index].begin(), outputBlocks[index].end());
    }
    OffsetGroup group;
    group.bundles = members;
    group.kind = kind;
    for (const auto& [start, size] : blocks) {
      group.blocks.insert(start);
      if (__builtin_add_overflow(group.stride, size, &group.stride)) {
        VY_LOG_ERROR("Activation blocks of bundle {} exceed the card address space", members.front());
        return false;
      }
    }
    offsetGroups.push_back(std::move(group));
    return true;
  };
  // A bundle whose inputs and outputs share a block moves them as one group,
  // as bundles sharing a block do: the block is laid out and copied once.
  auto sharesBlock = [&](size_t b) {
    return std::any_of(inputBlocks[b].begin(), inputBlocks[b].end(),
                       [&](const auto& block) { return outputBlocks[b].count(block.first) != 0; });
  };
  for (const auto& [r, members] : sets) {
    // A lone bundle with separate blocks gets its input group and directly after it its output
    // group. equalizeSingleOffsetStrides relies on the two being neighbours.
    const bool ok = members.size() >= 2 || sharesBlock(static_cast<size_t>(members.front()))
                        ? addGroup(members, 2, true, true)
                        : addGroup(members, 0, true, false) && addGroup(members, 1, false, true);
    if (!ok) return StatusCode::Model_BrokenZRB;
    // Only a set of two or more bundles turns this on; one bundle whose inputs and outputs share a
    // block does not.
    slotPerRequest = slotPerRequest || members.size() >= 2;
  }
  return StatusCode::OK;
}

void ActivationManager::equalizeSingleOffsetStrides() {
  // The card adds one activation offset to every input and output address of
  // a bundle, so a bundle's input and output copies must lie the same distance
  // apart: a single bundle's two groups take the larger of their strides.
  for (size_t g = 0; g + 1 < offsetGroups.size(); ++g) {
    OffsetGroup& inputs = offsetGroups[g];
    OffsetGroup& outputs = offsetGroups[g + 1];
    // Only a neighbouring input and output pair of the same bundles is evened out; a group of kind
    // 2 already moves both with one stride.
    if (inputs.kind != 0 || outputs.kind != 1 || inputs.bundles != outputs.bundles) continue;
    // Strides of 0x2000 and 0x5000 both become 0x5000; taking the smaller would let consecutive
    // copies of the outputs overlap.
    inputs.stride = outputs.stride = std::max(inputs.stride, outputs.stride);
  }
}

StatusCode ActivationManager::calcRelocatedStrides(size_t bundleCount, int32_t slots) {
  inputStrides.assign(bundleCount, 0);
  outputStrides.assign(bundleCount, 0);
  // Kept apart from the strides because 0 is a valid stride: a group without blocks has it, and
  // its bundle still counts as covered.
  std::vector<bool> inputsMoved(bundleCount), outputsMoved(bundleCount);
  for (const auto& group : offsetGroups) {
    uint64_t last = 0;
    // The last slot has the largest offset, so once this product fits 64 bits, the multiplication
    // in getOffset cannot overflow for any valid slot.
    if (__builtin_mul_overflow(static_cast<uint64_t>(std::max(slots - 1, 0)), group.stride, &last)) {
      VY_LOG_ERROR("Activation stride 0x{:x} times {} slots passes the card address space", group.stride, slots);
      return StatusCode::Model_BrokenZRB;
    }
    if (group.kind > 2) {
      VY_LOG_ERROR("Unexpected offset group {}.", group.kind);
      return StatusCode::Model_BrokenZRB;
    }
    for (const int32_t b : group.bundles) {
      const auto index = static_cast<size_t>(b);
      // Kinds 0 and 2 set the input stride, kinds 1 and 2 the output stride, so a group of kind 2
      // passes both tests.
      if (group.kind != 1) {
        inputStrides.at(index) = group.stride;
        inputsMoved[index] = true;
      }
      if (group.kind != 0) {
        outputStrides.at(index) = group.stride;
        outputsMoved[index] = true;
      }
    }
  }
  // A bundle that no group covers on one side would keep stride 0 there, and all its slots would
  // share one copy unnoticed.
  for (size_t b = 0; b < bundleCount; ++b) {
    if (!inputsMoved[b] || !outputsMoved[b]) {
      VY_LOG_ERROR("ZRB doesn't have enough activation information for each bundle.");
      return StatusCode::Model_BrokenZRB;
    }
  }
  return StatusCode::OK;
}

uint64_t ActivationManager::widestStride() const {
  uint64_t widest = 0;
  for (const OffsetGroup& group : offsetGroups) widest = std::max(widest, group.stride);
  return widest;
}

int32_t ActivationManager::acquire() { return mSlots.acquire(); }

void ActivationManager::release(int32_t actIdx) {
  // An index at or past count is turned away before the slot set is asked; the slot set judges the
  // rest, negative ones included.
  if (actIdx >= count || !mSlots.release(actIdx))
    VY_LOG_ERROR("Received a release request with an invalid act_idx {}.", actIdx);
}

void ActivationManager::stop() { mSlots.stop(); }

void ActivationManager::restart() { mSlots.restart(); }

uint64_t ActivationManager::getOffset(int32_t bundle, int32_t slot, bool input) const {
  if (slot == -1) return 0;
  if (inputStrides.empty()) {
    if (offsets.empty()) return 0;
    // Both lookups are bounds-checked, and a negative index becomes a huge unsigned one, so it
    // throws as well.
    return offsets.at(static_cast<size_t>(bundle)).at(static_cast<size_t>(slot));
  }
  const uint64_t step = stride(bundle, input);
  // A product has no bounds of its own as the table has, so the slot is checked here; the bundle
  // was already checked inside stride.
  if (slot < 0 || slot >= count) throw std::out_of_range("activation slot " + std::to_string(slot));
  // Within the card's 32-bit activation offset: launch refuses the slot
  // counts whose copies lie past it.
  return static_cast<uint64_t>(slot) * step;
}

uint64_t ActivationManager::stride(int32_t bundle, bool input) const {
  const auto b = static_cast<size_t>(bundle);
  if (!inputStrides.empty()) return (input ? inputStrides : outputStrides).at(b);
  const std::vector<uint64_t>& row = offsets.at(b);
  // A row with a single slot has no second copy to measure a distance to, hence 0.
  return row.size() >= 2 ? row[1] - row[0] : 0;
}

bool ActivationManager::forSlotsMeeting(int32_t bundle, bool input, uint64_t address, uint64_t bytes,
                                        const std::vector<CardRange>& ranges,
                                        const std::function<bool(int32_t)>& visit) const {
  // Treating a count below 1 as one slot keeps slots - 1 from going negative before it is made
  // unsigned.
  const int32_t slots = std::max(count, 1);
  if (inputStrides.empty()) {
    for (int32_t slot = 0; slot < slots; ++slot)
      if (!visit(slot)) return false;
    return true;
  }
  // Copy k, [address + k * step, + bytes), meets [begin, end) from the first
  // k whose copy ends past begin to the last that starts before end.
  const uint64_t step = stride(bundle, input);
  const auto lastSlot = static_cast<uint64_t>(slots - 1);
  const uint64_t firstEnd = saturatingAdd(address, bytes);
  uint64_t next = 0;
  for (const CardRange& range : ranges) {
    // Besides skipping ranges that no copy can meet, these tests protect the arithmetic below:
    // range.end - 1 - address cannot go below zero, and the division by step is reached only with
    // a nonzero step.
    if (bytes == 0 || range.begin >= range.end || range.end <= address || (step == 0 && firstEnd <= range.begin))
      continue;
    // With address 0x1000, 0x1000 bytes, step 0x4000 and range [0x9000, 0xA000), copy 0 ends at
    // 0x2000, so first is 0x7000 / 0x4000 + 1 = 2. last is 0x8FFF / 0x4000 = 2, so just slot 2 is
    // visited.
    const uint64_t first = firstEnd > range.begin ? 0 : (range.begin - firstEnd) / step + 1;
    // With step 0 the copies coincide, so if one meets the range they all do, up to the last slot.
    const uint64_t last = step == 0 ? lastSlot : std::min((range.end - 1 - address) / step, lastSlot);
    // Starting no lower than next keeps a slot whose copy spans two ranges from being visited
    // twice. When a range falls between two copies, first exceeds last and nothing is visited.
    for (uint64_t k = std::max(first, next); k <= last; ++k)
      if (!visit(static_cast<int32_t>(k))) return false;
    // Copies up to last are finished with: those not visited end before this range, and the ranges
    // still to come lie higher.
    next = std::max(next, last + 1);
  }
  return true;
}

}  // namespace ketrovan
