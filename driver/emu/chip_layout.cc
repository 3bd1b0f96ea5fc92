// The chip layout of the emulated card, read from the built-in hardware
// description: the on-chip memories of every core span one region (rounded out
// to 256 MiB); DDR and the windows of its four channels span 0x800000000 up to
// 0x1000000000, of which the lower 16 GiB serve model allocations. A core's
// on-chip memory runs from each start it names up to the next start any core
// names, the highest as far as the one below it.
#include "emu/chip_layout.h"

#include <algorithm>
#include <limits>
#include <map>

#include "chipdesc/platform.h"

namespace ketrovan::emu {
namespace {

constexpr uint64_t kRegionGranule = 0x10000000;
constexpr MemoryRegion kDdr = {0x800000000, 0x1000000000};
constexpr MemoryRegion kModelMemory = {0x800000000, 0xC00000000};

constexpr MemoryType kOnChip[] = {MemoryType::BUFFER, MemoryType::WMEM,  MemoryType::MEM26,
                                  MemoryType::IMEM,   MemoryType::DLMEM, MemoryType::CLMEM,
                                  MemoryType::RMEM,   MemoryType::GLOBALIMEM};

}  // namespace

ChipLayout currentChipLayout() {
  const Platform platform;
  ChipLayout layout;
  layout.name = platform.getName();
  uint64_t low = std::numeric_limits<uint64_t>::max(), high = 0;
  std::map<uint64_t, std::vector<int>> starts;
  int clusterIndex = 0;
  for (Cluster cluster : platform.getClusters()) {
    const ClusterDesc& clusterDesc = platform.getCluster(cluster);
    for (Core core : clusterDesc.getCores()) {
      const CoreDesc& desc = clusterDesc.getCore(core);
      const int coreIndex = core == Core::GlobalCore ? 4 : static_cast<int>(core) - 1;
      if (coreIndex < 0 || coreIndex > 4 || !desc.hasAddress(MemoryType::IMEM) ||
          !desc.hasAddress(MemoryType::RMEM)) {
        continue;
      }
      layout.cores.push_back({clusterIndex, coreIndex, desc.getMemoryAddress(MemoryType::IMEM),
                              desc.getMemoryAddress(MemoryType::RMEM)});
      for (MemoryType type : kOnChip) {
        if (!desc.hasAddress(type)) continue;
        low = std::min(low, desc.getMemoryAddress(type));
        high = std::max(high, desc.getMemoryAddress(type));
        std::vector<int>& owners = starts[desc.getMemoryAddress(type)];
        const int index = clusterIndex * 5 + coreIndex;
        if (std::find(owners.begin(), owners.end(), index) == owners.end()) owners.push_back(index);
      }
    }
    ++clusterIndex;
  }
  if (low <= high) {
    layout.regions.push_back(
        {low / kRegionGranule * kRegionGranule, (high / kRegionGranule + 1) * kRegionGranule});
  }
  layout.regions.push_back(kDdr);
  layout.modelMemory = kModelMemory;
  for (auto& [begin, cores] : starts) {
    if (!layout.onChip.empty()) layout.onChip.back().end = begin;
    layout.onChip.push_back({begin, begin, std::move(cores)});
  }
  if (layout.onChip.size() >= 2) {
    const OnChipWindow& below = layout.onChip[layout.onChip.size() - 2];
    layout.onChip.back().end = layout.onChip.back().begin + (below.end - below.begin);
  }
  return layout;
}

}  // namespace ketrovan::emu
