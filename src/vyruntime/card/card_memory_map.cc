// The card's memory windows from the hardware description (see the header).
#include "vyruntime/card/card_memory_map.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "chipdesc/platform.h"
#include "vyruntime/base/runtime_statics.h"
#include "vyruntime/base/saturating.h"

namespace ketrovan {
namespace {

// Turns the start addresses in the platform description into sorted windows, one set for DDR and
// one for on-chip memory, and answers questions about address ranges from them. The description
// supplies only starts, so the ends are derived from neighbouring windows. Queries treat ranges as
// half-open and change nothing after construction. The lock choice for a copy builds on the list
// of cores whose windows the range overlaps.
constexpr MemoryType kOnChip[] = {MemoryType::BUFFER, MemoryType::WMEM,  MemoryType::MEM26,
                                  MemoryType::IMEM,   MemoryType::DLMEM, MemoryType::CLMEM,
                                  MemoryType::RMEM,   MemoryType::GLOBALIMEM};

}  // namespace

// The map is built on the first call, which the language makes safe across threads, and the
// reference stays valid until the process ends.
const CardMemoryMap& CardMemoryMap::builtIn() {
  static const CardMemoryMap map(internal::relocationPlatform());
  return map;
}

CardMemoryMap::CardMemoryMap(const Platform& platform) {
  std::vector<std::pair<uint64_t, CoreId>> ddr, onChip;
  for (Cluster cluster : platform.getClusters()) {
    const ClusterDesc& clusterDesc = platform.getCluster(cluster);
    for (Core core : clusterDesc.getCores()) {
      const CoreDesc& desc = clusterDesc.getCore(core);
      const CoreId id{cluster, core};
      if (desc.hasAddress(MemoryType::DDR)) ddr.emplace_back(desc.getMemoryAddress(MemoryType::DDR), id);
      for (MemoryType type : kOnChip)
        if (desc.hasAddress(type)) onChip.emplace_back(desc.getMemoryAddress(type), id);
    }
  }
  // The bases must be taken before the next line moves ddr away.
  for (const auto& [address, core] : ddr) mDdrBases.emplace(core, address);
  mDdr = windowsFrom(std::move(ddr));
  mOnChip = windowsFrom(std::move(onChip));
  for (const Window& window : mDdr) mModelMemoryBytes = saturatingAdd(mModelMemoryBytes, window.end - window.begin);
  mModelMemory = stretchesOf(mDdr);
  mOnChipMemory = stretchesOf(mOnChip);
}

// Windows must come sorted by start, since each is compared only with the last stretch: [0x1000,
// 0x3000) and [0x3000, 0x5000) become [0x1000, 0x5000).
std::vector<CardRange> CardMemoryMap::stretchesOf(const std::vector<Window>& windows) {
  std::vector<CardRange> stretches;
  for (const Window& window : windows) {
    if (!stretches.empty() && stretches.back().end == window.begin) {
      stretches.back().end = window.end;
    } else {
      stretches.push_back({window.begin, window.end});
    }
  }
  return stretches;
}

// Each window ends where the next begins, and cores with the same start share one. Starts 0x1000,
// 0x3000 and 0x4000 give [0x1000, 0x3000), [0x3000, 0x4000) and, with the size of the window below
// it, [0x4000, 0x5000). A lone window keeps the largest 64-bit value as its end.
std::vector<CardMemoryMap::Window> CardMemoryMap::windowsFrom(std::vector<std::pair<uint64_t, CoreId>> starts) {
  std::map<uint64_t, std::vector<CoreId>> byStart;
  for (const auto& [address, core] : starts) byStart[address].push_back(core);
  std::vector<Window> windows;
  for (auto& [address, cores] : byStart) {
    if (!windows.empty()) windows.back().end = address;
    windows.push_back({address, std::numeric_limits<uint64_t>::max(), std::move(cores)});
  }
  if (windows.size() >= 2) {
    const Window& below = windows[windows.size() - 2];
    windows.back().end = saturatingAdd(windows.back().begin, below.end - below.begin);
  }
  return windows;
}

bool CardMemoryMap::covers(const std::vector<Window>& windows, uint64_t begin, uint64_t end) {
  // The search finds the first window starting after begin, so the one before it is the only
  // candidate to hold begin. The loop then follows adjoining windows until end is reached.
  auto window = std::upper_bound(windows.begin(), windows.end(), begin,
                                 [](uint64_t address, const Window& w) { return address < w.begin; });
  if (window == windows.begin()) return false;
  --window;
  if (begin >= window->end) return false;
  while (end > window->end) {
    const auto next = std::next(window);
    if (next == windows.end() || next->begin != window->end) return false;
    window = next;
  }
  return true;
}

// A range must lie wholly in one kind of memory; one that leaves the DDR windows and is not
// covered by on-chip windows alone is None.
CardMemoryMap::Kind CardMemoryMap::kindOf(uint64_t begin, uint64_t end) const {
  if (covers(mDdr, begin, end)) return Kind::ModelMemory;
  if (covers(mOnChip, begin, end)) return Kind::OnChip;
  return Kind::None;
}

bool CardMemoryMap::ddrBase(CoreId core, uint64_t& base) const {
  const auto found = mDdrBases.find(core);
  if (found == mDdrBases.end()) return false;
  base = found->second;
  return true;
}

// The set lists a core once even when several of its memories are touched, and puts the cores in
// order.
std::vector<CoreId> CardMemoryMap::onChipCores(uint64_t begin, uint64_t end) const {
  std::set<CoreId> cores;
  for (const Window& window : mOnChip)
    if (window.begin < end && window.end > begin) cores.insert(window.cores.begin(), window.cores.end());
  return {cores.begin(), cores.end()};
}

// One ordinary core is held alone. A global core, or several cores of one cluster, takes that
// cluster's global core in Multi mode; cores of several clusters take the global core of the
// lowest cluster in Global8 mode. When no core is touched, holder is left unchanged.
bool CardMemoryMap::onChipHolder(uint64_t begin, uint64_t end, Holder& holder) const {
  const std::vector<CoreId> cores = onChipCores(begin, end);
  if (cores.empty()) return false;
  if (cores.size() == 1 && cores.front().core != Core::GlobalCore) {
    holder = {cores.front(), CoreMode::Single};
    return true;
  }
  std::set<Cluster> clusters;
  for (const CoreId& core : cores) clusters.insert(core.cluster);
  holder = {CoreId{*clusters.begin(), Core::GlobalCore}, clusters.size() == 1 ? CoreMode::Multi : CoreMode::Global8};
  return true;
}

}  // namespace ketrovan
