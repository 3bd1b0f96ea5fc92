// Room in the card's model memory within a range of starts (see the header).
#include "vyruntime/card/model_memory_search.h"

#include <algorithm>
#include <vector>

#include "vyruntime/card/card_memory_map.h"

namespace ketrovan {
namespace {

constexpr uint64_t kPage = 4096;

// Whether [at, at + bytes) is free: taken and given back at once.
bool isFree(ModelMemory& memory, uint64_t at, uint64_t bytes) {
  if (bytes == 0) return true;
  uint64_t got = 0;
  if (!memory.take(bytes, at, got)) return false;
  memory.give(got);
  return got == at;
}

// The free stretch around [at, at + size), which the caller holds: as far down
// and up as nothing is held, within the model memory around it. Freeness only
// grows as the lower end rises or the upper end falls, so each end is found by
// halving.
CardRange stretchAround(ModelMemory& memory, uint64_t at, uint64_t size) {
  CardRange run{at, at + size};
  for (const CardRange& memoryRun : CardMemoryMap::builtIn().modelMemory())
    if (memoryRun.begin <= at && at + size <= memoryRun.end) run = memoryRun;
  uint64_t low = run.begin, high = at;
  while (low < high) {
    const uint64_t mid = low + (high - low) / 2;
    if (isFree(memory, mid, at - mid)) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  const uint64_t begin = low;
  low = at + size;
  high = run.end;
  while (low < high) {
    const uint64_t mid = high - (high - low) / 2;
    if (isFree(memory, at + size, mid - (at + size))) {
      low = mid;
    } else {
      high = mid - 1;
    }
  }
  return {begin, low};
}

// A start in [first, last] whose size bytes lie in the stretch, on a page
// boundary where one does; false when there is none.
bool startIn(const CardRange& stretch, uint64_t size, uint64_t first, uint64_t last, uint64_t& start) {
  if (stretch.end - stretch.begin < size) return false;
  const uint64_t lowest = std::max(stretch.begin, first);
  const uint64_t highest = std::min(stretch.end - size, last);
  if (lowest > highest) return false;
  const uint64_t page = lowest + (kPage - lowest % kPage) % kPage;
  start = page >= lowest && page <= highest ? page : lowest;
  return true;
}

}  // namespace

bool DeviceModelMemory::take(uint64_t size, uint64_t wanted, uint64_t& address) {
  return mDevice.allocateModelMemory(size, &address, wanted) == StatusCode::OK;
}

void DeviceModelMemory::give(uint64_t address) { mDevice.freeModelMemory(address); }

bool EmptyModelMemory::fits(uint64_t size, uint64_t at) const {
  uint64_t end = 0;
  if (size == 0 || __builtin_add_overflow(at, size, &end)) return false;
  const auto& runs = CardMemoryMap::builtIn().modelMemory();
  if (std::none_of(runs.begin(), runs.end(), [&](const CardRange& run) { return run.begin <= at && end <= run.end; }))
    return false;
  const auto next = mHeld.lower_bound(at);
  if (next != mHeld.end() && next->first < end) return false;
  return next == mHeld.begin() || std::prev(next)->second <= at;
}

bool EmptyModelMemory::take(uint64_t size, uint64_t wanted, uint64_t& address) {
  if (wanted != 0) {
    if (!fits(size, wanted)) return false;
    address = wanted;
  } else {
    // The lowest fit lies at the start of a stretch of model memory or right
    // after a held piece.
    std::vector<uint64_t> candidates;
    for (const CardRange& run : CardMemoryMap::builtIn().modelMemory()) candidates.push_back(run.begin);
    for (const auto& [start, end] : mHeld) candidates.push_back(end);
    std::sort(candidates.begin(), candidates.end());
    const auto fit = std::find_if(candidates.begin(), candidates.end(), [&](uint64_t at) { return fits(size, at); });
    if (fit == candidates.end()) return false;
    address = *fit;
  }
  mHeld.emplace(address, address + size);
  return true;
}

bool takeWithin(ModelMemory& memory, uint64_t size, uint64_t first, uint64_t last, uint64_t& address) {
  if (size == 0 || first > last) return false;
  uint64_t chosen = 0;
  if (!memory.take(size, 0, chosen)) return false;
  if (chosen >= first && chosen <= last) {
    address = chosen;
    return true;
  }
  // Each stretch the card offers that cannot serve stays held, so that it
  // offers another, until one serves or it has none left (or, should others
  // take and give memory meanwhile, after a bound far past any card's count
  // of stretches).
  constexpr int kMostStretches = 1 << 16;
  std::vector<uint64_t> held;
  bool found = false;
  for (int walked = 0; walked < kMostStretches; ++walked) {
    const CardRange stretch = stretchAround(memory, chosen, size);
    uint64_t start = 0, at = 0;
    bool holdsChosen = true;
    if (startIn(stretch, size, first, last, start)) {
      memory.give(chosen);
      if (memory.take(size, start, at)) {
        if (at == start) {
          address = at;
          found = true;
          break;
        }
        memory.give(at);
      }
      // Taken meanwhile by someone else: the stretch is held as far as it still can be.
      holdsChosen = false;
      if (memory.take(size, chosen, at)) {
        holdsChosen = at == chosen;
        if (!holdsChosen) memory.give(at);
      }
    }
    if (holdsChosen) held.push_back(chosen);
    for (const CardRange& piece : {CardRange{stretch.begin, chosen}, CardRange{chosen + size, stretch.end}}) {
      if (piece.end > piece.begin && memory.take(piece.end - piece.begin, piece.begin, at)) held.push_back(at);
    }
    if (!memory.take(size, 0, chosen)) break;
    if (chosen >= first && chosen <= last) {
      address = chosen;
      found = true;
      break;
    }
    if (walked + 1 == kMostStretches) held.push_back(chosen);
  }
  for (const uint64_t at : held) memory.give(at);
  return found;
}

}  // namespace ketrovan
