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

// Holds the stretch the caller found free around chosen (of size bytes, which
// it holds): chosen and the pieces beside it, so the card offers another.
void holdStretch(ModelMemory& memory, const CardRange& stretch, uint64_t chosen, uint64_t size,
                 std::vector<uint64_t>& held) {
  held.push_back(chosen);
  for (const CardRange& piece : {CardRange{stretch.begin, chosen}, CardRange{chosen + size, stretch.end}}) {
    uint64_t at = 0;
    if (piece.end > piece.begin && memory.take(piece.end - piece.begin, piece.begin, at)) held.push_back(at);
  }
}

}  // namespace

bool startIn(const CardRange& stretch, uint64_t size, uint64_t first, uint64_t last, uint64_t& start) {
  if (stretch.end < stretch.begin || stretch.end - stretch.begin < size) return false;
  const uint64_t lowest = std::max(stretch.begin, first);
  const uint64_t highest = std::min(stretch.end - size, last);
  if (lowest > highest) return false;
  const uint64_t page = lowest + (kPage - lowest % kPage) % kPage;
  start = page >= lowest && page <= highest ? page : lowest;
  return true;
}

bool ModelMemory::takeWithin(uint64_t size, uint64_t first, uint64_t last, uint64_t& address) {
  if (size == 0 || first > last) return false;
  std::vector<uint64_t> held;
  uint64_t chosen = 0;
  bool found = false;
  while (take(size, 0, chosen)) {
    if (chosen >= first && chosen <= last) {
      address = chosen;
      found = true;
      break;
    }
    const CardRange stretch = stretchAround(*this, chosen, size);
    uint64_t start = 0;
    if (startIn(stretch, size, first, last, start)) {
      give(chosen);
      if (take(size, start, address)) {
        found = address == start;
        if (!found) give(address);
      }
      break;
    }
    holdStretch(*this, stretch, chosen, size, held);
  }
  for (const uint64_t at : held) give(at);
  return found;
}

std::vector<CardRange> ModelMemory::freeStretches(uint64_t least) {
  least = std::max<uint64_t>(least, 1);
  std::vector<CardRange> stretches;
  std::vector<uint64_t> held;
  uint64_t chosen = 0;
  while (take(least, 0, chosen)) {
    const CardRange stretch = stretchAround(*this, chosen, least);
    stretches.push_back(stretch);
    holdStretch(*this, stretch, chosen, least, held);
  }
  for (const uint64_t at : held) give(at);
  std::sort(stretches.begin(), stretches.end(), [](const CardRange& a, const CardRange& b) { return a.begin < b.begin; });
  return stretches;
}

bool DeviceModelMemory::take(uint64_t size, uint64_t wanted, uint64_t& address) {
  return mDevice.allocateModelMemory(size, &address, wanted) == StatusCode::OK;
}

void DeviceModelMemory::give(uint64_t address) { mDevice.freeModelMemory(address); }

EmptyModelMemory::EmptyModelMemory() {
  for (const CardRange& run : CardMemoryMap::builtIn().modelMemory()) addFree(run.begin, run.end);
}

void EmptyModelMemory::addFree(uint64_t begin, uint64_t end) {
  mFree.emplace(begin, end);
  mFreeBySize.emplace(end - begin, begin);
}

void EmptyModelMemory::eraseFree(std::map<uint64_t, uint64_t>::iterator free) {
  mFreeBySize.erase({free->second - free->first, free->first});
  mFree.erase(free);
}

void EmptyModelMemory::hold(std::map<uint64_t, uint64_t>::iterator free, uint64_t at, uint64_t size) {
  const CardRange stretch{free->first, free->second};
  eraseFree(free);
  if (stretch.begin < at) addFree(stretch.begin, at);
  if (at + size < stretch.end) addFree(at + size, stretch.end);
  mHeld.emplace(at, at + size);
}

bool EmptyModelMemory::take(uint64_t size, uint64_t wanted, uint64_t& address) {
  if (size == 0) return false;
  if (wanted == 0) {
    const auto smallest = mFreeBySize.lower_bound({size, 0});
    if (smallest == mFreeBySize.end()) return false;
    address = smallest->second;
    hold(mFree.find(address), address, size);
    return true;
  }
  auto free = mFree.upper_bound(wanted);
  if (free == mFree.begin()) return false;
  --free;
  uint64_t end = 0;
  if (__builtin_add_overflow(wanted, size, &end) || end > free->second) return false;
  address = wanted;
  hold(free, wanted, size);
  return true;
}

void EmptyModelMemory::give(uint64_t address) {
  const auto held = mHeld.find(address);
  if (held == mHeld.end()) return;
  CardRange freed{held->first, held->second};
  mHeld.erase(held);
  auto next = mFree.lower_bound(freed.begin);
  if (next != mFree.end() && next->first == freed.end) {
    freed.end = next->second;
    eraseFree(next);
  }
  next = mFree.lower_bound(freed.begin);
  if (next != mFree.begin() && std::prev(next)->second == freed.begin) {
    freed.begin = std::prev(next)->first;
    eraseFree(std::prev(next));
  }
  addFree(freed.begin, freed.end);
}

bool EmptyModelMemory::takeWithin(uint64_t size, uint64_t first, uint64_t last, uint64_t& address) {
  if (size == 0 || first > last) return false;
  auto free = mFree.upper_bound(first);
  if (free != mFree.begin()) --free;
  for (; free != mFree.end() && free->first <= last; ++free) {
    if (startIn({free->first, free->second}, size, first, last, address)) {
      hold(free, address, size);
      return true;
    }
  }
  return false;
}

std::vector<CardRange> EmptyModelMemory::freeStretches(uint64_t least) {
  std::vector<CardRange> stretches;
  for (const auto& [begin, end] : mFree)
    if (end - begin >= least) stretches.push_back({begin, end});
  return stretches;
}

}  // namespace ketrovan
