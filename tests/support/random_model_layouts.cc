// Relocatable files laid out anew for the card-sharing checker (see
// random_models.h): in model memory where their programs keep their blocks,
// and with blocks nothing is written to beside their others.
#include <algorithm>
#include <set>
#include <string>

#include <fmt/format.h>

#include "support/random_models.h"
#include "support/random_models_detail.h"

namespace ketrovan::testing::randommodels {

using detail::kModelMemory;
using detail::kModelMemoryEnd;
using detail::kPage;
using detail::kProgramWindowBytes;
using detail::roundUp;

namespace {

// Every file address of the plan that lies in one of its blocks moved by shift.
void moveBlocks(ModelPlan& plan, uint64_t shift) {
  const std::vector<zrbfile::Block> blocks = plan.blocks;
  const auto move = [&](uint64_t& address) {
    for (const zrbfile::Block& b : blocks)
      if (address >= b.start && address - b.start < b.size) {
        address += shift;
        return;
      }
  };
  for (zrbfile::Bundle& bundle : plan.file.bundles) {
    for (zrbfile::Tensor& tensor : bundle.inputs)
      for (zrbfile::Designation& d : tensor.designations) move(d.address);
    for (zrbfile::Tensor& tensor : bundle.outputs)
      for (zrbfile::Designation& d : tensor.designations) move(d.address);
    for (zrbfile::SectionBinary& section : bundle.binaries)
      for (zrbfile::Designation& d : section.designations) move(d.address);
    for (zrbfile::Cache& cache : bundle.caches)
      for (zrbfile::CacheEntry& entry : cache.entries)
        for (zrbfile::Designation& d : entry.designations) move(d.address);
    for (zrbfile::Reloc& reloc : bundle.relocs) {
      for (zrbfile::RelocAddr& entry : reloc.addresses) move(entry.address);
      for (uint64_t& address : reloc.addressList) move(address);
      for (zrbfile::Block& b : reloc.blocks) b.start += shift;
    }
  }
  for (WindowSite& site : plan.sites) move(site.address);
  for (zrbfile::Block& b : plan.blocks) b.start += shift;
}

}  // namespace

bool layOutInModelMemory(ModelPlan& plan) {
  std::set<uint64_t> windows;
  for (const WindowSite& site : plan.sites) windows.insert(site.window);
  // Two bundles sharing a block have their activation blocks laid out anew, one after another.
  if (!plan.relocatable || !plan.damage.empty() || plan.slotted || plan.cores.size() != 1 ||
      plan.file.bundles.size() != 1 || windows.size() != 1 ||
      *windows.begin() < kModelMemory || *windows.begin() >= kModelMemoryEnd)
    return false;
  const uint64_t window = *windows.begin();
  for (const zrbfile::Block& b : plan.blocks)
    if (b.start >= kProgramWindowBytes || b.size > kProgramWindowBytes - b.start) return false;
  moveBlocks(plan, window);
  plan.ownLayoutIsPlace = true;
  plan.layout += fmt::format("; laid out in model memory from 0x{:x}", window);
  reckonPlacement(plan);
  return true;
}

void addEmptyBlocks(ModelPlan& plan, size_t count, Rng& rng, uint64_t largest) {
  uint64_t end = 0;
  for (const zrbfile::Block& b : plan.blocks) end = std::max(end, b.start + b.size);
  std::string list;
  for (size_t i = 0; i < count; ++i) {
    const uint64_t at = roundUp(end, kPage) + rng.below(2) * kPage;
    const uint64_t size = largest != 0 ? rng.between(1, largest)
                                       : rng.between(1, 64) * 64 + rng.below(2) * rng.between(1, 16) * kPage;
    const zrbfile::Block block{at, size, 3};
    end = at + block.size;
    plan.blocks.push_back(block);
    plan.blockHolds.push_back(0);
    for (zrbfile::Bundle& bundle : plan.file.bundles) bundle.relocs[0].blocks.push_back(block);
    list += fmt::format(" 0x{:x}+0x{:x}", block.start, block.size);
  }
  plan.layout += fmt::format("; {} blocks nothing is written to:{}", count, list);
  reckonPlacement(plan);
}

bool ownLayoutOnly(ModelPlan& plan, Rng& rng) {
  if (!layOutInModelMemory(plan)) return false;
  uint64_t window = kModelMemoryEnd, smallest = kProgramWindowBytes;
  for (const WindowSite& site : plan.sites) window = std::min(window, site.window);
  // The smallest block its programs keep in their window.
  for (const zrbfile::Block& b : plan.blocks) {
    window = std::min(window, b.start & ~(kProgramWindowBytes - 1));
    if (std::any_of(plan.sites.begin(), plan.sites.end(),
                    [&](const WindowSite& site) { return site.address >= b.start && site.address - b.start < b.size; }))
      smallest = std::min(smallest, b.size);
  }
  uint64_t first = kModelMemoryEnd;
  for (const zrbfile::Block& b : plan.blocks) first = std::min(first, b.start);
  if (smallest + 1 > first - window) return false;
  // At the window's start, below the others: the smallest block goes there
  // first where the blocks go one by one with the fewest starts first.
  const zrbfile::Block below{window, smallest + 1, 3};
  plan.blocks.push_back(below);
  plan.blockHolds.push_back(0);
  for (zrbfile::Bundle& bundle : plan.file.bundles) bundle.relocs[0].blocks.push_back(below);
  plan.layout += fmt::format("; a block nothing is written to at 0x{:x}+0x{:x}", below.start, below.size);
  const size_t blocks = plan.blocks.size();
  // The others no larger than the smallest: the one below goes first of them, and finds no room.
  addEmptyBlocks(plan, blocks < 17 ? 17 - blocks + rng.below(4) : rng.below(4), rng, smallest);
  return true;
}

}  // namespace ketrovan::testing::randommodels
