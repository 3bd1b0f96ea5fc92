// The refusal a relocatable model is due before anything is allocated, by
// the runtime's reckoning of its blocks (see relocatableRefusal in
// random_models.h): its offset groups and their strides, the slot count the
// card holds and whether its 32-bit offset reaches every copy, the blocks as
// laid out for the copies of its slots and targets, and whether an empty card
// holds them each where its programs keep it.
#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "support/random_models.h"
#include "support/random_models_detail.h"
#include "vyruntime/base/saturating.h"

namespace ketrovan::testing::randommodels {
namespace {

using detail::kModelMemory;
using detail::kModelMemoryEnd;
using detail::kPage;
using detail::kProgramWindowBytes;

// A relocatable model's block as the runtime lays it out before placing it:
// an activation offset group's blocks as one block of every copy, a block of
// one copy per target once per target, each with the 4 GiB windows its
// programs keep its addresses in.
struct LaidOutBlock {
  uint64_t size = 0;
  uint64_t oneCopy = 0;  // an activation group's stride; 0 for other blocks
  std::vector<uint64_t> windows;
  // Each kept address's offset in the block and its window, where the block
  // is one copy of one of the file's blocks.
  std::vector<std::pair<uint64_t, uint64_t>> kept;
  bool offsetsKnown = false;
};

// A model's blocks as the runtime lays them out, or the refusal due before.
struct Layout {
  bool refused = false;
  Refusal early;
  std::vector<LaidOutBlock> blocks;
  int64_t slots = 1;
  bool unsure = false;
  bool pastOffset = false;  // the last slot's offset passes the card's 32 bits
};

enum class Fit { Fits, Unsure, NoStart, NoCard };

// Whether an empty card holds the blocks each where its programs keep it.
// Blocks kept in one window lie there together; a block kept in two spans
// their boundary, so its share of either is not known: near a limit with it,
// unsure. Blocks kept nowhere go anywhere in model memory.
Fit fitsEmptyCard(const std::vector<LaidOutBlock>& blocks) {
  std::map<uint64_t, uint64_t> alone, shared;  // per window, the bytes kept only there and the spanning blocks'
  uint64_t total = 0;
  for (const LaidOutBlock& block : blocks) {
    total = saturatingAdd(total, block.size);
    if (block.windows.empty()) continue;
    const uint64_t span = block.windows.back() + kProgramWindowBytes - block.windows.front();
    if (block.size > span) return Fit::NoStart;
    for (const uint64_t window : block.windows) {
      uint64_t& sum = block.windows.size() == 1 ? alone[window] : shared[window];
      sum = saturatingAdd(sum, block.size);
    }
  }
  // Starts go to page boundaries: a little room per block may be lost.
  const uint64_t slack = blocks.size() * kPage;
  bool unsure = total > kModelMemoryEnd - kModelMemory - kProgramWindowBytes;
  for (const auto& [window, bytes] : alone) {
    if (bytes > kProgramWindowBytes) return Fit::NoCard;
    unsure = unsure || saturatingAdd(bytes, slack) > kProgramWindowBytes;
  }
  for (const auto& [window, bytes] : shared)
    unsure = unsure || saturatingAdd(saturatingAdd(bytes, alone[window]), slack) > kProgramWindowBytes;
  return unsure ? Fit::Unsure : Fit::Fits;
}

Layout layOut(const ModelPlan& plan) {
  constexpr uint64_t kCardBytes = kModelMemoryEnd - kModelMemory;
  Layout layout;
  const auto refuse = [&](StatusCode status) {
    layout.refused = true;
    layout.early = {status};
    return layout;
  };
  const auto& bundles = plan.file.bundles;
  // The offset groups: bundles sharing an activation block move together, as
  // does a bundle whose input and output share one; else a bundle's inputs
  // and its outputs each move alone.
  // An address lies in the block of the highest start at or below it, if in any.
  const auto holder = [&](uint64_t address) -> const zrbfile::Block* {
    const zrbfile::Block* found = nullptr;
    for (const zrbfile::Block& block : plan.blocks)
      if (block.start <= address && (found == nullptr || block.start > found->start)) found = &block;
    return found != nullptr && address - found->start < found->size ? found : nullptr;
  };
  const auto activationBlock = [&](uint64_t address) -> const zrbfile::Block* {
    const zrbfile::Block* block = holder(address);
    return block != nullptr && block->blockType <= 2 ? block : nullptr;
  };
  std::vector<std::set<uint64_t>> ins(bundles.size()), outs(bundles.size());
  std::vector<size_t> parent(bundles.size());
  std::map<uint64_t, size_t> firstUser;
  const auto root = [&](size_t b) {
    while (parent[b] != b) b = parent[b];
    return b;
  };
  for (size_t b = 0; b < bundles.size(); ++b) {
    parent[b] = b;
    for (int side = 0; side < 2; ++side) {
      for (const zrbfile::Tensor& tensor : side == 0 ? bundles[b].inputs : bundles[b].outputs) {
        for (const zrbfile::Designation& d : tensor.designations) {
          const zrbfile::Block* block = activationBlock(d.address);
          if (block == nullptr) return refuse(StatusCode::Model_BrokenZRB);
          (side == 0 ? ins : outs)[b].insert(block->start);
          const auto [user, fresh] = firstUser.emplace(block->start, b);
          if (!fresh && root(user->second) != root(b)) parent[root(b)] = root(user->second);
        }
      }
    }
  }
  struct Group {
    std::set<uint64_t> blocks;
    uint64_t stride = 0;
    bool alone = false;  // the inputs or the outputs of one bundle
  };
  std::vector<Group> groups;
  std::map<size_t, std::vector<size_t>> sets;
  for (size_t b = 0; b < bundles.size(); ++b) sets[root(b)].push_back(b);
  for (const auto& [r, members] : sets) {
    const size_t first = members.front();
    const bool shares =
        std::any_of(ins[first].begin(), ins[first].end(), [&](uint64_t s) { return outs[first].count(s) != 0; });
    std::vector<std::set<uint64_t>> sides;
    if (members.size() >= 2 || shares) {
      std::set<uint64_t>& all = sides.emplace_back();
      for (const size_t b : members) {
        all.insert(ins[b].begin(), ins[b].end());
        all.insert(outs[b].begin(), outs[b].end());
      }
    } else {
      sides = {ins[first], outs[first]};
    }
    for (const std::set<uint64_t>& side : sides) {
      Group& group = groups.emplace_back();
      group.blocks = side;
      group.alone = sides.size() == 2;
      for (const zrbfile::Block& block : plan.blocks)
        if (side.count(block.start) != 0) group.stride = saturatingAdd(group.stride, block.size);
    }
  }
  uint32_t mode = 0;
  for (const zrbfile::Bundle& bundle : bundles)
    for (const zrbfile::RmemId& id : bundle.rmemIds)
      if (mode == 0 && (id.type == 13 || id.type == 14 || id.type == 16 || id.type == 17))
        mode = id.type <= 14 ? 1 : 2;
  // One offset moves a bundle's inputs and outputs alike: the larger stride for both.
  if (mode == 1)
    for (size_t g = 0; g + 1 < groups.size(); g += groups[g].alone ? 2 : 1)
      if (groups[g].alone) groups[g].stride = groups[g + 1].stride = std::max(groups[g].stride, groups[g + 1].stride);

  int64_t slots = mode != 0 ? plan.config.getActivationSlots() : 1;
  if (slots < 1) return refuse(StatusCode::Model_BrokenZRB);
  uint64_t perSlot = 0, widest = 0;
  for (const Group& group : groups) {
    perSlot = saturatingAdd(perSlot, group.stride);
    widest = std::max(widest, group.stride);
  }
  bool unsure = false;
  if (slots >= 2) {
    uint64_t copies = 0;
    if (perSlot > kCardBytes) return refuse(StatusCode::Model_BrokenZRB);
    if (__builtin_mul_overflow(perSlot, static_cast<uint64_t>(slots), &copies) || copies > kCardBytes)
      return refuse(StatusCode::Model_ZRBAndModelConfigNotMatch);
    // Offset tables past the host's memory are the configuration's fault too.
    unsure = static_cast<uint64_t>(slots) * 8 * 3 * bundles.size() > (64u << 20);
    // Copies past the 32-bit offset: the card cannot address them.
    uint64_t last = 0;
    layout.pastOffset =
        __builtin_mul_overflow(widest, static_cast<uint64_t>(slots - 1), &last) || last > 0xffffffffu;
  }
  layout.slots = slots;
  layout.unsure = unsure;

  const uint64_t targets = plan.cores.size();
  const auto laidOut = [&](uint64_t size, uint64_t oneCopy, const std::set<uint64_t>& starts, bool oneOfOne) {
    LaidOutBlock laid{size, oneCopy, {}, {}, oneOfOne};
    std::set<uint64_t> windows;
    for (const WindowSite& site : plan.sites) {
      const zrbfile::Block* block = holder(site.address);
      if (block == nullptr || starts.count(block->start) == 0) continue;
      windows.insert(site.window);
      laid.kept.emplace_back(site.address - block->start, site.window);
    }
    laid.windows.assign(windows.begin(), windows.end());
    return laid;
  };
  std::vector<LaidOutBlock>& blocks = layout.blocks;
  const uint64_t copies = mode != 0 ? static_cast<uint64_t>(slots) : targets;
  for (const Group& group : groups) {
    uint64_t size = 0;
    if (__builtin_mul_overflow(copies, group.stride, &size)) size = std::numeric_limits<uint64_t>::max();
    blocks.push_back(laidOut(size, group.stride, group.blocks, copies == 1 && group.blocks.size() == 1));
  }
  for (const zrbfile::Block& block : plan.blocks) {
    if (block.blockType <= 2) continue;
    const uint64_t times = block.blockType == 4 || block.blockType == 6 ? targets : 1;
    for (uint64_t t = 0; t < times; ++t) blocks.push_back(laidOut(block.size, 0, {block.start}, true));
  }
  return layout;
}

}  // namespace

Refusal relocatableRefusal(const ModelPlan& plan) {
  constexpr uint64_t kCardBytes = kModelMemoryEnd - kModelMemory;
  Layout layout = layOut(plan);
  if (layout.refused) return layout.early;
  std::vector<LaidOutBlock>& blocks = layout.blocks;
  const int64_t slots = layout.slots;
  const bool unsure = layout.unsure;
  const bool slotCopies = slots >= 2;

  uint64_t total = 0;
  for (const LaidOutBlock& block : blocks) {
    if (block.size > kCardBytes) return {StatusCode::Model_BrokenZRB};
    total = saturatingAdd(total, block.size);
  }
  const Fit fit = total > kCardBytes ? Fit::NoCard : fitsEmptyCard(blocks);
  if (!layout.pastOffset && (fit == Fit::Fits || fit == Fit::Unsure))
    return {StatusCode::OK, unsure || fit == Fit::Unsure};
  if (!slotCopies) return {StatusCode::Model_BrokenZRB, unsure};
  // The card cannot hold or address the copies of the configured slots: the
  // configuration's fault where it would hold one slot's.
  uint64_t oneTotal = 0;
  for (LaidOutBlock& block : blocks) {
    if (block.oneCopy != 0) block.size = block.oneCopy;
    oneTotal = saturatingAdd(oneTotal, block.size);
  }
  if (oneTotal > kCardBytes) return {StatusCode::Model_BrokenZRB, unsure};
  const Fit one = fitsEmptyCard(blocks);
  if (one == Fit::Unsure) return {StatusCode::Model_BrokenZRB, true};
  return {one == Fit::Fits ? StatusCode::Model_ZRBAndModelConfigNotMatch : StatusCode::Model_BrokenZRB, unsure};
}

bool blockStarts(const ModelPlan& plan, std::vector<BlockStarts>& blocks) {
  const Layout layout = layOut(plan);
  if (layout.refused || layout.blocks.size() > 16) return false;
  blocks.clear();
  for (const LaidOutBlock& laid : layout.blocks) {
    if (laid.size > kModelMemoryEnd - kModelMemory) return false;
    BlockStarts block{laid.size, kModelMemory, kModelMemoryEnd - laid.size};
    if (!laid.windows.empty()) {
      if (laid.windows.size() > 1 && !laid.offsetsKnown) return false;
      const uint64_t windowsEnd = laid.windows.back() + kProgramWindowBytes;
      block.first = std::max(block.first, laid.windows.front());
      block.last = windowsEnd < laid.size ? 0 : std::min(block.last, windowsEnd - laid.size);
      for (const auto& [offset, window] : laid.kept) {
        if (!laid.offsetsKnown) break;
        if (window >= offset) block.first = std::max(block.first, window - offset);
        block.last = window + kProgramWindowBytes - 1 >= offset
                         ? std::min(block.last, window + kProgramWindowBytes - 1 - offset)
                         : 0;
      }
    }
    blocks.push_back(block);
  }
  return true;
}

bool roomBlockByBlock(const std::vector<BlockStarts>& blocks, std::vector<Range> held, uint64_t grain) {
  if (blocks.size() > 16) return false;
  std::sort(held.begin(), held.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
  std::vector<Range> free;
  uint64_t at = kModelMemory;
  for (const Range& range : held) {
    if (range.begin > at) free.push_back({at, std::min(range.begin, kModelMemoryEnd)});
    at = std::max(at, range.end);
  }
  if (at < kModelMemoryEnd) free.push_back({at, kModelMemoryEnd});
  // The lowest start on the grain at or past from where the block fits.
  const auto lowest = [&](const BlockStarts& block, uint64_t from, uint64_t& start) {
    const uint64_t low = std::max(from, block.first);
    for (const Range& stretch : free) {
      if (stretch.end <= low) continue;
      const uint64_t s = (std::max(low, stretch.begin) + grain - 1) / grain * grain;
      if (s > block.last) return false;
      if (s + block.size <= stretch.end) {
        start = s;
        return true;
      }
    }
    return false;
  };
  // Per set of blocks placed in address order, the lowest end of the last.
  const size_t all = (size_t{1} << blocks.size()) - 1;
  std::vector<uint64_t> ends(all + 1, std::numeric_limits<uint64_t>::max());
  ends[0] = kModelMemory;
  for (size_t set = 0; set <= all; ++set) {
    if (ends[set] == std::numeric_limits<uint64_t>::max()) continue;
    if (set == all) return true;
    for (size_t i = 0; i < blocks.size(); ++i) {
      uint64_t start = 0;
      if ((set & (size_t{1} << i)) != 0 || !lowest(blocks[i], ends[set], start)) continue;
      uint64_t& end = ends[set | (size_t{1} << i)];
      end = std::min(end, start + blocks[i].size);
    }
  }
  return false;
}

}  // namespace ketrovan::testing::randommodels
