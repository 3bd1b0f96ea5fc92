// Placing a relocatable model's blocks (see the header).
#include "vyruntime/model/relocatable_placement.h"

#include <algorithm>
#include <limits>

namespace ketrovan {
namespace {

// The starts of one piece holding every block in key order, each at the
// piece's start plus the sizes of the blocks before it; false when the blocks'
// starts allow none.
bool pieceStarts(const RelocatableDemand& demand, uint64_t& total, uint64_t& first, uint64_t& last) {
  total = 0;
  first = 0;
  last = std::numeric_limits<uint64_t>::max();
  for (const auto& [key, block] : demand.blocks) {
    const BlockPlace& place = demand.places.at(key);
    if (place.last < total) return false;
    first = std::max(first, place.first >= total ? place.first - total : 0);
    last = std::min(last, place.last - total);
    if (__builtin_add_overflow(total, block.size, &total)) return false;
  }
  return first <= last;
}

}  // namespace

bool placeBlocks(ModelMemory& memory, const RelocatableDemand& demand, BlockPlacement& placement) {
  placement = {};
  if (demand.blocks.empty()) return true;
  uint64_t total = 0, first = 0, last = 0, address = 0;
  if (pieceStarts(demand, total, first, last) && takeWithin(memory, total, first, last, address)) {
    placement.taken.push_back(address);
    for (const auto& [key, block] : demand.blocks) {
      placement.bases[key] = address;
      address += block.size;
    }
    return true;
  }
  std::vector<uint64_t> order;
  for (const auto& [key, block] : demand.blocks) order.push_back(key);
  std::stable_sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) {
    const BlockPlace& x = demand.places.at(a);
    const BlockPlace& y = demand.places.at(b);
    return x.last - x.first < y.last - y.first;
  });
  for (const uint64_t key : order) {
    const BlockPlace& place = demand.places.at(key);
    if (!takeWithin(memory, demand.blocks.at(key).size, place.first, place.last, address)) {
      for (const uint64_t taken : placement.taken) memory.give(taken);
      placement.taken.clear();
      placement.bases.clear();
      placement.refused = key;
      return false;
    }
    placement.taken.push_back(address);
    placement.bases[key] = address;
  }
  return true;
}

}  // namespace ketrovan
