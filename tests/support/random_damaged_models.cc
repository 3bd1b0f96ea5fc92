// Damaged models of the card-sharing checker (see random_models.h): a sound
// fixed-address or relocatable model with one size or address word damaged,
// and the refusal, if any, its damage is due.
#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "support/random_models.h"
#include "support/random_models_detail.h"
#include "support/reloc_models.h"

namespace ketrovan::testing::randommodels {

using namespace detail;  // NOLINT: the generators' shared helpers

ModelPlan Generator::damagedModel(const std::string& name) {
  if (mRng.chance(1, 2)) {
    ModelPlan plan = fixedSingle(name);
    damageFixed(plan);
    plan.parts = reckonParts(plan);
    plan.layout += "; damaged: " + plan.damage;
    return plan;
  }
  if (mRng.chance(1, 8)) {
    // A program that keeps a window where the card has no memory for models.
    const uint64_t window = mRng.pick(std::vector<uint64_t>{0, kModelMemoryEnd, 0xf00000000});
    ModelPlan plan = relocatable(name, window);
    plan.damage = fmt::format("a program keeping the window from 0x{:x}", window);
    plan.due = StatusCode::Model_BrokenZRB;
    plan.layout += "; damaged: " + plan.damage;
    return plan;
  }
  ModelPlan plan = relocatableModel(name);
  damageRelocatable(plan);
  reckonPlacement(plan);
  plan.layout += "; damaged: " + plan.damage;
  return plan;
}

namespace {

// The section of a bundle holding a table (the first data section of its kind).
zrbfile::SectionBinary* sectionOfType(zrbfile::Bundle& bundle, uint32_t type) {
  for (zrbfile::SectionBinary& section : bundle.binaries)
    if (section.sectionType == type && !section.noPayload) return &section;
  return nullptr;
}

void resizeItem(zrbfile::Tensor& tensor, uint32_t height, uint32_t width) {
  tensor.originalHeight = tensor.reshapedHeight = tensor.height = height;
  tensor.originalWidth = tensor.reshapedWidth = tensor.width = width;
}

}  // namespace

void Generator::damageFixed(ModelPlan& plan) {
  // A section whose size word passes its bytes is the file's fault at
  // creation; the rest the runtime reckons like the checker (a part where the
  // card has no memory for models, two cores' parts at one place, memory
  // another model holds).
  zrbfile::Bundle& bundle = plan.file.bundles[0];
  std::vector<int> kinds{0, 1, 2, 3, 6};
  if (plan.cache) kinds.push_back(4);
  if (plan.slotted) kinds.push_back(5);
  switch (mRng.pick(kinds)) {
    case 0: {
      const uint32_t height = static_cast<uint32_t>(mRng.pick(std::vector<uint64_t>{1024, 1u << 14}));
      resizeItem(mRng.chance(1, 2) ? bundle.inputs[0] : bundle.outputs[0], height, plan.width);
      plan.damage = fmt::format("a buffer of {} x {} x 64", height, plan.width);
      plan.keepsFunction = false;
      break;
    }
    case 1: {
      const uint64_t size = mRng.pick(std::vector<uint64_t>{1ull << 32, 1ull << 38, 1ull << 43});
      sectionOfType(bundle, kDataSection)->sizeWord = size;
      plan.damage = fmt::format("a table section of {} bytes", size);
      plan.due = StatusCode::Model_FailedToLoadZRB;
      break;
    }
    case 2: {
      const uint64_t address = mRng.pick(std::vector<uint64_t>{0x1000, 0xe00000000, 0xfffffffffffff000});
      zrbfile::Tensor& tensor = mRng.chance(1, 2) ? bundle.inputs[0] : bundle.outputs[0];
      tensor.designations[mRng.below(tensor.designations.size())].address = address;
      plan.damage = fmt::format("a buffer at 0x{:x}", address);
      break;
    }
    case 3: {
      const uint64_t address = mRng.pick(std::vector<uint64_t>{0xe00000000, 0xfffffffffffffff0});
      sectionOfType(bundle, kDataSection)->designations[0].address = address;
      plan.damage = fmt::format("a table section at 0x{:x}", address);
      break;
    }
    case 4: {
      const uint64_t size = mRng.pick(std::vector<uint64_t>{1ull << 24, 1ull << 40});
      bundle.caches[0].hash = plan.cacheSizes[0] = size;
      plan.keepsFunction = false;
      plan.damage = fmt::format("a cache of {} bytes", size);
      break;
    }
    case 5: {
      const uint64_t size = mRng.pick(std::vector<uint64_t>{1ull << 31, 1ull << 40});
      sectionOfType(bundle, kModelEndSection)->sizeWord = size;
      plan.damage = fmt::format("a model-end section of {} bytes", size);
      plan.due = StatusCode::Model_FailedToLoadZRB;
      break;
    }
    default: {
      // A cleared section reaching where the card has no memory for models:
      // past model memory, past a core's own memory, or nowhere.
      const uint64_t table = sectionOfType(bundle, kDataSection)->designations[0].address;
      const std::vector<std::pair<uint64_t, uint64_t>> places{
          {table, 1ull << 38},
          {kModelMemoryEnd - 0x1000, 0x2000},
          {memoryOf(plan.cores[0], MemoryType::CLMEM), 1ull << 30},
          {0x1000, 0x100}};
      const auto [at, size] = mRng.pick(places);
      bundle.binaries.push_back(section(kDataSection, {place(plan.cores[0], kSingleWord, at)}, size));
      plan.damage = fmt::format("a cleared section of {} bytes at 0x{:x}", size, at);
      break;
    }
  }
}

namespace {

void resizeBlock(ModelPlan& plan, uint64_t start, uint64_t size) {
  for (zrbfile::Bundle& bundle : plan.file.bundles)
    for (zrbfile::Block& block : bundle.relocs[0].blocks)
      if (block.start == start) block.size = size;
  for (zrbfile::Block& block : plan.blocks)
    if (block.start == start) block.size = size;
}

// The refusal the runtime's reckoning of the blocks makes due; both of the
// file's and the configuration's where the checker cannot say which.
void oweByBlocks(ModelPlan& plan) {
  const Refusal refusal = relocatableRefusal(plan);
  if (refusal.unsure)
    plan.alsoAccepted = {StatusCode::Model_BrokenZRB, StatusCode::Model_ZRBAndModelConfigNotMatch};
  else
    plan.due = refusal.status;
}

}  // namespace

void Generator::damageRelocatable(ModelPlan& plan) {
  zrbfile::Bundle& bundle = plan.file.bundles[0];
  std::vector<int> kinds{0, 1, 2};
  if (allows(kRelocatableBounds)) {
    kinds.push_back(3);
    if (plan.cache) kinds.push_back(4);
  }
  if (plan.slotted) kinds.push_back(5);
  if (allows(kRelocationSites)) kinds.push_back(6);
  // Caches past their small block and layouts no card holds are drawn
  // before the rest: the first are rare, the second need a kind of their own.
  const int kind = plan.cache && allows(kRelocatableBounds) && mRng.chance(1, 2) ? 4
                   : allows(kNoCardLayouts) && mRng.chance(1, 4)                  ? 7
                   : plan.slotted && allows(kHugeSlotCounts) && mRng.chance(1, 3) ? 5
                                                                                  : mRng.pick(kinds);
  switch (kind) {
    case 0: {
      std::vector<zrbfile::Block>& blocks = bundle.relocs[0].blocks;
      // Half the time an activation block smaller than the buffers in it:
      // where bundles share a block, slot copies lay it out beside the
      // other activation blocks that move with it.
      std::vector<size_t> holding;
      for (size_t i = 0; i < blocks.size() && i < plan.blockHolds.size(); ++i)
        if (blocks[i].blockType <= 2 && plan.blockHolds[i] > 0x40) holding.push_back(i);
      const bool shrink = allows(kRelocatableBounds) && !holding.empty() && mRng.chance(1, 2);
      const size_t which = shrink ? mRng.pick(holding) : mRng.below(blocks.size());
      zrbfile::Block& block = blocks[which];
      // A block of 2 GiB fits: it pushes other relocatable models past the
      // card's first 4 GiB. A block smaller than what lies in it is a
      // buffer, cache or section larger than its block (a buffer block of
      // one 64-byte item still holds it).
      std::vector<uint64_t> sizes{1ull << 40, 1ull << 55};
      if (allows(kHighPlacement)) sizes.push_back(1ull << 31);
      if (allows(kRelocatableBounds)) sizes.push_back(0x40);
      const uint64_t size = shrink ? 0x40 : mRng.pick(sizes);
      if (size == 1ull << 31) {
        plan.classes |= kHighPlacement;
      } else if (size == 0x40) {
        plan.classes |= kRelocatableBounds;
        // Also where slot copies, laid out by the strides of their groups,
        // would hold what the block cannot.
        if (plan.blockHolds[which] > size) plan.due = StatusCode::Model_BrokenZRB;
      } else {
        plan.due = StatusCode::Model_BrokenZRB;
      }
      plan.damage = fmt::format("the block at 0x{:x} (type {}) of {} bytes", block.start, block.blockType, size);
      resizeBlock(plan, block.start, size);
      if (size == 1ull << 31) oweByBlocks(plan);
      break;
    }
    case 1: {
      const uint64_t size = mRng.pick(std::vector<uint64_t>{0x10000, 1ull << 38});
      sectionOfType(bundle, kModelEndSection)->sizeWord = size;
      plan.damage = fmt::format("a table section of {} bytes", size);
      plan.due = StatusCode::Model_FailedToLoadZRB;
      break;
    }
    case 2: {
      zrbfile::Tensor& tensor = mRng.chance(1, 2) ? bundle.inputs[0] : bundle.outputs[0];
      tensor.designations[0].address += 0x100000;
      plan.damage = fmt::format("{} moved out of its block to 0x{:x}", tensor.name, tensor.designations[0].address);
      plan.due = StatusCode::Model_BrokenZRB;
      break;
    }
    case 3: {
      resizeItem(bundle.inputs[0], 512, 256);
      plan.keepsFunction = false;
      plan.classes |= kRelocatableBounds;
      plan.damage = "an input of 512 x 256 x 64 in its small block";
      plan.due = StatusCode::Model_BrokenZRB;
      break;
    }
    case 4: {
      const uint64_t size = mRng.pick(std::vector<uint64_t>{8ull << 20, 8ull << 20, 1ull << 40});
      bundle.caches[0].hash = plan.cacheSizes[0] = size;
      plan.keepsFunction = false;
      plan.classes |= kRelocatableBounds;
      plan.damage = fmt::format("a cache of {} bytes in its small block", size);
      plan.due = StatusCode::Model_BrokenZRB;
      break;
    }
    case 5: {
      // 0 and -1 leave the count configured before (not damage at all); the
      // card's memory cannot hold the copies of 2^31 - 1 slots; whether it
      // holds and addresses those of 2^24 depends on its strides.
      std::vector<int32_t> counts{0, -1};
      if (allows(kHugeSlotCounts)) counts.insert(counts.end(), {4096, 1 << 24, std::numeric_limits<int32_t>::max()});
      const int32_t count = mRng.pick(counts);
      if (count >= 4096) plan.classes |= kHugeSlotCounts;
      plan.config.setActivationSlots(count);
      plan.damage = fmt::format("{} activation slots configured", count);
      oweByBlocks(plan);
      break;
    }
    case 7: {
      // A block its programs keep in their window grown to 2 or 4 GiB, now
      // and then at two slots, whose copies of a 2 GiB activation block fill
      // the window.
      std::vector<size_t> kept;
      for (size_t i = 0; i < plan.blocks.size(); ++i)
        if (plan.blocks[i].blockType != 6 && plan.blockHolds[i] != 0) kept.push_back(i);
      const zrbfile::Block block = plan.blocks[mRng.pick(kept)];
      const uint64_t size = mRng.pick(std::vector<uint64_t>{1ull << 31, 1ull << 31, 1ull << 32});
      if (plan.slotted && mRng.chance(1, 2)) plan.config.setActivationSlots(2);
      plan.classes |= kNoCardLayouts;
      plan.damage = fmt::format("the block at 0x{:x} (type {}) of {} bytes, {} slot(s)", block.start, block.blockType,
                                size, plan.slotted ? plan.config.getActivationSlots() : 1);
      resizeBlock(plan, block.start, size);
      // Half of them past 16 blocks, where only the blocks' bytes show that
      // no card holds them; drawn apart, so the seed's other draws stay.
      if (Rng apart(block.start * 31 + size + plan.blocks.size()); apart.chance(1, 2)) {
        addEmptyBlocks(plan, 17 - std::min<size_t>(plan.blocks.size(), 16) + apart.below(4), apart);
        plan.damage += ", past 16 blocks";
      }
      oweByBlocks(plan);
      break;
    }
    default: {
      zrbfile::RelocAddr& site = bundle.relocs[0].addresses[mRng.below(bundle.relocs[0].addresses.size())];
      site.first = {static_cast<uint32_t>(mRng.pick(std::vector<uint64_t>{1000, 1u << 31}))};
      bundle.relocs[1].addresses = bundle.relocs[0].addresses;
      plan.classes |= kRelocationSites;
      plan.damage = fmt::format("the relocation site of 0x{:x} at word {}", site.address, site.first[0]);
      plan.due = StatusCode::Model_BrokenZRB;
      break;
    }
  }
}

}  // namespace ketrovan::testing::randommodels
