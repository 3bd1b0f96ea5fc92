// Room in the card's model memory within a range of starts (see the header).
#include "vyruntime/card/model_memory_search.h"

#include <algorithm>
#include <vector>

#include "vyruntime/card/card_memory_map.h"

namespace ketrovan {
namespace {

constexpr uint64_t kPage = 4096;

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
  CardRange stretch;
  uint64_t start = 0;
  return size != 0 && first <= last && lowestRoom(size, first, stretch) &&
         startIn(stretch, size, first, last, start) && take(size, start, address);
}

bool DeviceModelMemory::take(uint64_t size, uint64_t wanted, uint64_t& address) {
  if (mDevice.allocateModelMemory(size, &address, wanted) != StatusCode::OK) return false;
  if (wanted == 0 || address == wanted) return true;
  // A driver that rounds a wanted start to pages of its own answers another
  // place, which the blocks' starts may not allow.
  mDevice.freeModelMemory(address);
  return false;
}

void DeviceModelMemory::give(uint64_t address) { mDevice.freeModelMemory(address); }

bool DeviceModelMemory::lowestRoom(uint64_t size, uint64_t from, CardRange& stretch) {
  return size != 0 && mDevice.findModelMemory(from, size, &stretch.begin, &stretch.end) == StatusCode::OK &&
         stretch.end > stretch.begin;
}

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

bool lowestRoomIn(const std::map<uint64_t, uint64_t>& free, uint64_t size, uint64_t from, CardRange& stretch) {
  size = std::max<uint64_t>(size, 1);
  auto run = free.upper_bound(from);
  if (run != free.begin()) --run;
  for (; run != free.end(); ++run) {
    const uint64_t start = std::max(run->first, from);
    if (start < run->second && run->second - start >= size) {
      stretch = {start, run->second};
      return true;
    }
  }
  return false;
}

bool EmptyModelMemory::lowestRoom(uint64_t size, uint64_t from, CardRange& stretch) {
  return size != 0 && lowestRoomIn(mFree, size, from, stretch);
}

std::vector<CardRange> EmptyModelMemory::freeStretches(uint64_t least) const {
  std::vector<CardRange> stretches;
  for (const auto& [begin, end] : mFree)
    if (end - begin >= std::max<uint64_t>(least, 1)) stretches.push_back({begin, end});
  return stretches;
}

}  // namespace ketrovan
