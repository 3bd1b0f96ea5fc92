// The checker's reckoning of placement in model memory (see the header).
#include "checker_placement.h"

#include <algorithm>
#include <set>

namespace ketrovan::testing::checker {

using randommodels::ModelPlan;
using randommodels::overlaps;
using randommodels::Placement;
using randommodels::Range;

// Reckons where pieces of model memory can lie, from lists of blocks and ranges and with no state
// of its own. room, covered and ownLayoutFree test a placement or layout against blocks, while
// drawOddHoles draws free holes with the caller's random numbers, moving a cursor up the window.
// The rounding here serves both: 0x1001 at 0x1000 gives 0x2000, and an aligned value stays as it
// is. The alignment must not be 0, and value + alignment - 1 must not wrap.
uint64_t roundUp(uint64_t value, uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }

bool room(const Blocks &held, const Placement &placement, uint64_t grain) {
  if (placement.high < placement.low) return false;
  std::vector<uint64_t> starts{roundUp(placement.low, grain)};
  for (const auto &[address, size] : held) starts.push_back(roundUp(address + size, grain));
  for (const uint64_t start : starts) {
    // The earlier tests leave start below kModelMemoryEnd, so the subtraction cannot wrap, as
    // start + total could for a huge total.
    if (start < placement.low || start > placement.high || start < kModelMemory || start >= kModelMemoryEnd ||
        placement.total > kModelMemoryEnd - start)
      continue;
    const Range piece{start, start + placement.total};
    if (std::none_of(held.begin(), held.end(), [&](const auto &block) {
          return overlaps(piece, {block.first, block.first + block.second});
        }))
      return true;
  }
  return false;
}

bool covered(const std::vector<Range> &ranges, Blocks blocks) {
  std::sort(blocks.begin(), blocks.end());
  for (const Range &range : ranges) {
    // Sorting lets one pass do: for 0x1000 to 0x4000, blocks of 0x2000 bytes at 0x1000 and 0x1000
    // bytes at 0x3000 move at to 0x3000, then 0x4000. A gap leaves it short of the end.
    uint64_t at = range.begin;
    for (const auto &[address, size] : blocks)
      if (address <= at && address + size > at) at = address + size;
    if (at < range.end) return false;
  }
  return true;
}

uint64_t onePieceWindow(const ModelPlan &plan) {
  std::set<uint64_t> windows;
  for (const randommodels::WindowSite &site : plan.sites) windows.insert(site.window);
  const Placement &p = plan.placement;
  if (!plan.relocatable || !plan.damage.empty() || plan.slotted || plan.cores.size() != 1 ||
      plan.file.bundles.size() != 1 || windows.size() != 1 || p.high < p.low || p.total < 0x100 || p.total > (16 << 20))
    return 0;
  const uint64_t window = *windows.begin();
  // Some start the placement allows must keep the whole piece in the window; the cap of 16 MiB on
  // total keeps the subtraction from wrapping.
  return window >= kModelMemory && window < kModelMemoryEnd && p.high >= window &&
                 p.low < window + kWindowBytes - p.total
             ? window
             : 0;
}

uint64_t smallestBlock(const ModelPlan &plan) {
  uint64_t least = UINT64_MAX;
  for (const auto &block : plan.blocks) least = std::min(least, block.size);
  return least;
}

bool ownLayoutFree(const ModelPlan &plan, const Blocks &held) {
  if (!plan.ownLayoutIsPlace) return false;
  return std::none_of(plan.blocks.begin(), plan.blocks.end(), [&](const auto &block) {
    return std::any_of(held.begin(), held.end(), [&](const auto &h) {
      return overlaps({block.start, block.start + block.size}, {h.first, h.first + h.second});
    });
  });
}

OddHoles drawOddHoles(uint64_t window, const std::vector<const ModelPlan *> &kept, randommodels::Rng &rng) {
  std::vector<Range> free;
  uint64_t at = window + rng.between(0, 16) * 0x10000,
           least = 0x3000;  // the smallest block
  size_t neverOffered = 0;
  for (size_t i = 0; i < kept.size() && i < 2; ++i) {
    const ModelPlan &plan = *kept[i];
    const Placement &p = plan.placement;
    const uint64_t smallest = smallestBlock(plan);
    uint64_t start = roundUp(std::max(at, p.low), 0x1000) + rng.pick(std::vector<uint64_t>{0x10, 0x123, 0x800, 0xfc0});
    // The offset just added puts start less than a page before the next boundary, so a piece of
    // 0x1000 + smallest or more still has room for its smallest block past it. A shorter piece
    // needs its start worked out backwards from a boundary.
    if (p.total < 0x1000 + smallest) {
      // Past the hole's first page boundary, fewer bytes than its smallest
      // block.
      const uint64_t past = std::min(rng.below(smallest), p.total - 1);
      // With at 0x800010000 above low, total and smallest 0x3000 and past 0x2800, start is
      // 0x800011000 - 0x800 = 0x800010800, which leaves 0x2800 bytes after the boundary.
      start = roundUp(std::max(at, p.low) + 0x1000, 0x1000) - (p.total - past);
      // On a page boundary the whole piece would be on offer, so the start moves a byte in.
      if (start % 0x1000 == 0) ++start;
      ++neverOffered;
    }
    if (start < p.low || start > p.high || start + p.total > window + kWindowBytes) continue;
    free.push_back({start, start + p.total});
    least = std::min(least, smallest);
    at = start + p.total + rng.between(1, 64) * 0x1000;
  }
  const size_t holes = free.size() + rng.between(2, 6);
  while (free.size() < holes) {
    const uint64_t start = at + rng.below(0x1000);
    free.push_back({start, start + rng.between(1, least - 1)});
    at = free.back().end + rng.between(1, 16) * 0x1000;
  }
  return {free, neverOffered};
}

}  // namespace ketrovan::testing::checker
