// Room in the card's model memory within a range of starts (see the header).
#include "vyruntime/card/model_memory_search.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "protocol/wire_records.h"
#include "vyruntime/base/log.h"
#include "vyruntime/base/saturating.h"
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

bool holdsRoom(const CardRange& room, uint64_t size, uint64_t from) {
  return FindReplyHolds(from, std::max<uint64_t>(size, 1), room.begin, room.end);
}

void ModelMemory::driverFault(const std::string& line) {
  VY_LOG_ERROR("{}", line);
  mFault = StatusCode::Driver_FailedToAllocateModelMemory;
}

void ModelMemory::wrongRoom(uint64_t size, uint64_t from, const CardRange& answer) {
  const char* why = answer.end <= from              ? "it ends at or below the address asked"
                    : answer.begin < from           ? "it starts below the address asked"
                    : answer.end <= answer.begin    ? "it ends at or below its start"
                                                    : "it holds fewer bytes than asked";
  driverFault(fmt::format("The card's driver answered the request to find free model memory (0x{:X}) for {} bytes "
                          "at or past 0x{:x} with 0x{:x} to 0x{:x}: {}. No model memory is looked for further on "
                          "this answer.",
                          kIoctlModelMemoryFind, size, from, answer.begin, answer.end, why));
}

bool ModelMemory::takeWithin(uint64_t size, uint64_t first, uint64_t last, uint64_t& address) {
  CardRange room;
  uint64_t start = 0;
  if (size == 0 || first > last || mFault != StatusCode::OK || !lowestRoom(size, first, room)) return false;
  if (!holdsRoom(room, size, first)) {
    wrongRoom(size, first, room);
    return false;
  }
  return startIn(room, size, first, last, start) && take(size, start, address);
}

bool ModelMemory::listRoom(uint64_t least, uint64_t from, uint64_t to, std::map<uint64_t, uint64_t>& stretches) {
  CardRange room;
  // Each answer ends past the address asked: the listing moves forward.
  while (from < to && mFault == StatusCode::OK && lowestRoom(least, from, room)) {
    if (!holdsRoom(room, least, from)) {
      wrongRoom(least, from, room);
      return false;
    }
    if (room.begin >= to) break;
    stretches[room.begin] = room.end;
    from = room.end;
  }
  return mFault == StatusCode::OK;
}

DeviceModelMemory::DeviceModelMemory(Driver& device)
    : DeviceModelMemory(device, {CardMemoryMap::builtIn().modelMemory().front().begin,
                                 CardMemoryMap::builtIn().modelMemory().back().end}) {}

bool DeviceModelMemory::claim(uint64_t size, uint64_t wanted, uint64_t& address) {
  if (mDevice.allocateModelMemory(size, &address, wanted) != StatusCode::OK) return false;
  if (wanted == 0 || address == wanted) return true;
  // A driver that rounds a wanted start to pages of its own answers another
  // place, which the blocks' starts may not allow.
  release(address);
  return false;
}

bool DeviceModelMemory::take(uint64_t size, uint64_t wanted, uint64_t& address) {
  mWalkedLeast = 0;
  return claim(size, wanted, address);
}

void DeviceModelMemory::give(uint64_t address) {
  mWalkedLeast = 0;
  release(address);
}

DeviceModelMemory::Asked DeviceModelMemory::ask(uint64_t size, uint64_t from, CardRange& room) {
  CardRange answer;
  const StatusCode status = mDevice.findModelMemory(from, size, &answer.begin, &answer.end);
  if (status == StatusCode::NotImplemented) {
    mWalks = true;
    return Asked::Walk;
  }
  if (status == StatusCode::BadAlloc) return Asked::None;
  if (status == StatusCode::OK && holdsRoom(answer, size, from)) {
    room = answer;
    return Asked::Room;
  }
  wrongRoom(size, from, answer);
  return Asked::None;
}

bool DeviceModelMemory::lowestRoom(uint64_t size, uint64_t from, CardRange& room) {
  if (size == 0 || fault() != StatusCode::OK) return false;
  if (!mWalks) {
    const Asked asked = ask(size, from, room);
    if (asked != Asked::Walk) return asked == Asked::Room;
  }
  if ((mWalkedLeast == 0 || mWalkedLeast > size) && !walk(size)) return false;
  return lowestRoomIn(mWalked, size, from, room);
}

bool DeviceModelMemory::isFree(uint64_t at, uint64_t bytes) {
  if (bytes == 0) return true;
  uint64_t got = 0;
  if (!claim(bytes, at, got)) return false;
  release(got);
  return true;
}

uint64_t DeviceModelMemory::freeReach(uint64_t edge, uint64_t limit) {
  const bool up = limit > edge;
  const auto gap = [&](uint64_t at) { return up ? limit - at : at - limit; };
  const auto freeBeside = [&](uint64_t at, uint64_t bytes) { return isFree(up ? at : at - bytes, bytes); };
  const auto past = [&](uint64_t at, uint64_t bytes) { return up ? at + bytes : at - bytes; };
  // Each piece asked for lies beside those found free before and is at most
  // one byte larger than all of them: the claim never takes the stretch
  // whole, and leaves what was found free to others while it is held. The
  // pieces double until one is not free, then the last one is halved.
  uint64_t reached = edge, piece = 1;
  while (reached != limit) {
    const uint64_t bytes = std::min(piece, gap(reached));
    if (!freeBeside(reached, bytes)) {
      // Some byte of these is held: the free memory ends among them.
      for (uint64_t unsure = bytes; unsure > 1;) {
        const uint64_t half = unsure / 2;
        if (freeBeside(reached, half)) {
          reached = past(reached, half);
          unsure -= half;
        } else {
          unsure = half;
        }
      }
      return reached;
    }
    reached = past(reached, bytes);
    piece = saturatingAdd(piece, piece);
  }
  return reached;
}

bool DeviceModelMemory::nextOffer(uint64_t size, Walk& walk, uint64_t& chosen, CardRange& run) {
  if (!claim(size, 0, chosen)) return false;
  run = {};
  for (const CardRange& memoryRun : CardMemoryMap::builtIn().modelMemory())
    if (memoryRun.begin <= chosen && chosen < memoryRun.end && size <= memoryRun.end - chosen) run = memoryRun;
  const bool inMemory = run.end != run.begin;
  const auto meets = [&](const std::vector<CardRange>& ranges) {
    return inMemory && std::any_of(ranges.begin(), ranges.end(), [&](const CardRange& range) {
             return chosen < range.end && chosen + size > range.begin;
           });
  };
  if (!inMemory || meets(walk.held)) {
    release(chosen);
    driverFault(fmt::format("The card's driver answered the request to allocate model memory (0x{:X}) for {} bytes "
                            "anywhere with 0x{:x}, which {}. No model memory is looked for further on this answer.",
                            kIoctlModelMemoryAlloc, size, chosen,
                            inMemory ? "it gave before and holds still" : "lies outside model memory"));
    return false;
  }
  // Memory of a stretch walked before that the walk could not hold (the card
  // refused it at its address): the card would offer it again and again.
  if (meets(walk.stretches)) {
    release(chosen);
    return false;
  }
  return true;
}

CardRange DeviceModelMemory::stretchAround(uint64_t chosen, uint64_t size, const CardRange& run,
                                           const CardRange& reach) {
  CardRange stretch{chosen, chosen + size};
  const uint64_t low = std::max(run.begin, reach.begin), high = std::min(run.end, reach.end);
  // An offer at or past the reach's end is not looked around at all; one
  // across it only below.
  if (chosen > low && chosen < high) stretch.begin = freeReach(chosen, low);
  if (stretch.end < high) stretch.end = freeReach(stretch.end, high);
  return stretch;
}

// The card offers memory it did not offer before only while the walk holds
// every stretch it offered: so each is held, whole, until the walk ends.
void DeviceModelMemory::holdStretch(const CardRange& stretch, uint64_t chosen, uint64_t size, Walk& walk) {
  walk.stretches.push_back(stretch);
  walk.held.push_back({chosen, chosen + size});
  for (const CardRange& piece : {CardRange{stretch.begin, chosen}, CardRange{chosen + size, stretch.end}}) {
    uint64_t at = 0;
    if (piece.end > piece.begin && claim(piece.end - piece.begin, piece.begin, at)) walk.held.push_back(piece);
  }
}

void DeviceModelMemory::endWalk(Walk& walk) {
  for (const CardRange& held : walk.held) release(held.begin);
  walk.held.clear();
}

bool DeviceModelMemory::walk(uint64_t least) {
  Walk walk;
  uint64_t chosen = 0;
  CardRange run;
  while (nextOffer(least, walk, chosen, run)) {
    const CardRange stretch = stretchAround(chosen, least, run, mReach);
    // A stretch that reaches the end of the reach is the last the walk needs:
    // the card, offering its lowest room first, has no other below it. It is
    // noted, not held: held with all seen before, it could leave the card
    // nothing free for anyone else.
    if (stretch.end >= mReach.end) {
      release(chosen);
      walk.stretches.push_back(stretch);
      break;
    }
    holdStretch(stretch, chosen, least, walk);
  }
  endWalk(walk);
  if (fault() != StatusCode::OK) return false;
  mWalked.clear();
  for (const CardRange& free : walk.stretches) mWalked.emplace(free.begin, free.end);
  mWalkedLeast = least;
  return true;
}

bool DeviceModelMemory::takeWithin(uint64_t size, uint64_t first, uint64_t last, uint64_t& address) {
  if (size == 0 || first > last || fault() != StatusCode::OK) return false;
  if (!mWalks) {
    CardRange room;
    uint64_t start = 0;
    switch (ask(size, first, room)) {
      case Asked::Room:
        return startIn(room, size, first, last, start) && take(size, start, address);
      case Asked::None:
        return false;
      case Asked::Walk:
        break;
    }
  }
  mWalkedLeast = 0;
  const CardRange reach{first, saturatingAdd(last, size)};
  Walk walk;
  uint64_t chosen = 0, start = 0;
  CardRange run;
  bool taken = false;
  while (nextOffer(size, walk, chosen, run)) {
    // The card's choice among the starts needs nothing measured.
    if (chosen >= first && chosen <= last) {
      taken = true;
      break;
    }
    const CardRange stretch = stretchAround(chosen, size, run, reach);
    if (startIn(stretch, size, first, last, start)) {
      release(chosen);
      taken = claim(size, start, chosen);
      break;
    }
    // Offered past the highest start: the card, offering its lowest room
    // first, has none among the starts.
    if (chosen > last) {
      release(chosen);
      break;
    }
    holdStretch(stretch, chosen, size, walk);
  }
  endWalk(walk);
  if (taken) address = chosen;
  return taken;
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

bool lowestRoomIn(const std::map<uint64_t, uint64_t>& free, uint64_t size, uint64_t from, CardRange& room) {
  size = std::max<uint64_t>(size, 1);
  auto run = free.upper_bound(from);
  if (run != free.begin()) --run;
  for (; run != free.end(); ++run) {
    const uint64_t start = std::max(run->first, from);
    if (start < run->second && run->second - start >= size) {
      room = {start, run->second};
      return true;
    }
  }
  return false;
}

bool EmptyModelMemory::lowestRoom(uint64_t size, uint64_t from, CardRange& room) {
  return size != 0 && lowestRoomIn(mFree, size, from, room);
}

std::vector<CardRange> EmptyModelMemory::freeStretches(uint64_t least) const {
  std::vector<CardRange> stretches;
  for (const auto& [begin, end] : mFree)
    if (end - begin >= std::max<uint64_t>(least, 1)) stretches.push_back({begin, end});
  return stretches;
}

}  // namespace ketrovan
