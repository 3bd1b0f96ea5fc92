// Placing a relocatable model's blocks (see the header).
#include "vyruntime/model/relocatable_placement.h"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "vyruntime/base/saturating.h"
#include "vyruntime/card/card_memory_map.h"

namespace ketrovan {
namespace {

constexpr uint64_t kNowhere = std::numeric_limits<uint64_t>::max();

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

bool inOnePiece(ModelMemory& memory, const RelocatableDemand& demand, BlockPlacement& placement) {
  uint64_t total = 0, first = 0, last = 0, address = 0;
  if (!pieceStarts(demand, total, first, last) || !memory.takeWithin(total, first, last, address)) return false;
  placement.taken.push_back(address);
  for (const auto& [key, block] : demand.blocks) {
    placement.bases[key] = address;
    address += block.size;
  }
  return true;
}

// Gives back what placement took and forgets its bases.
void undo(ModelMemory& memory, BlockPlacement& placement) {
  for (const uint64_t taken : placement.taken) memory.give(taken);
  placement.taken.clear();
  placement.bases.clear();
}

// Takes every block at its start in starts (a block of no bytes takes
// nothing); false, with nothing taken, where the memory refuses one.
bool takeAt(ModelMemory& memory, const RelocatableDemand& demand, const AddressMap& starts,
            BlockPlacement& placement) {
  for (const auto& [key, block] : demand.blocks) {
    const uint64_t start = starts.at(key);
    uint64_t address = 0;
    if (block.size != 0) {
      if (!memory.take(block.size, start, address)) {
        undo(memory, placement);
        placement.refused = key;
        return false;
      }
      placement.taken.push_back(address);
    }
    placement.bases[key] = start;
  }
  return true;
}

// Every block where the model file lays it out, where those places are among
// its starts, apart from one another and free.
bool atHome(ModelMemory& memory, const RelocatableDemand& demand, BlockPlacement& placement) {
  AddressMap homes;
  uint64_t end = 0;
  std::vector<CardRange> laidOut;
  for (const auto& [key, block] : demand.blocks) {
    const BlockPlace& place = demand.places.at(key);
    if (place.home < place.first || place.home > place.last) return false;
    homes[key] = place.home;
    laidOut.push_back({place.home, place.home + block.size});
  }
  std::sort(laidOut.begin(), laidOut.end(), [](const CardRange& a, const CardRange& b) { return a.begin < b.begin; });
  for (const CardRange& range : laidOut) {
    if (range.begin < end) return false;
    end = range.end;
  }
  return takeAt(memory, demand, homes, placement);
}

// The bytes of model memory within [begin, end).
uint64_t memoryWithin(uint64_t begin, uint64_t end) {
  uint64_t bytes = 0;
  for (const CardRange& run : CardMemoryMap::builtIn().modelMemory()) {
    const uint64_t low = std::max(run.begin, begin), high = std::min(run.end, end);
    if (low < high) bytes += high - low;
  }
  return bytes;
}

// Whether the blocks' bytes alone show that no card holds them: those that
// must lie within some windows take more than the model memory there, or all
// take more than the card's. Names a block of the windows found too small.
bool beyondAnyCard(const RelocatableDemand& demand, uint64_t& refused) {
  uint64_t total = 0;
  for (const auto& [key, block] : demand.blocks) total = saturatingAdd(total, block.size);
  if (total > CardMemoryMap::builtIn().modelMemoryBytes()) {
    refused = demand.blocks.begin()->first;
    return true;
  }
  // Per windows some block's programs keep (a card has few), the bytes of the
  // blocks that must lie within them. The places have the blocks' keys, in
  // the same order.
  std::vector<std::pair<CardRange, uint64_t>> windows;
  for (const auto& [key, place] : demand.places) {
    const CardRange range{place.windowsBegin, place.windowsEnd};
    if (range.begin != range.end && std::none_of(windows.begin(), windows.end(), [&](const auto& w) {
          return w.first.begin == range.begin && w.first.end == range.end;
        }))
      windows.push_back({range, 0});
  }
  auto place = demand.places.begin();
  for (const auto& [key, block] : demand.blocks) {
    const BlockPlace& kept = (place++)->second;
    if (kept.windowsBegin == kept.windowsEnd) continue;
    for (auto& [range, bytes] : windows)
      if (kept.windowsBegin >= range.begin && kept.windowsEnd <= range.end) bytes = saturatingAdd(bytes, block.size);
  }
  for (const auto& [range, bytes] : windows) {
    if (bytes <= memoryWithin(range.begin, range.end)) continue;
    for (const auto& [key, kept] : demand.places) {
      if (kept.windowsBegin != range.begin || kept.windowsEnd != range.end) continue;
      refused = key;
      break;
    }
    return true;
  }
  return false;
}

// The exact search over the orders of up to kMostSearchedBlocks blocks by
// address (see the header).
class OrderSearch {
 public:
  enum class Result { Found, None, GaveUp };

  OrderSearch(const RelocatableDemand& demand, ModelMemory& memory, size_t mostQuestions)
      : mMemory(memory), mMostQuestions(mostQuestions), mReach(reachOf(demand)) {
    for (const auto& [key, block] : demand.blocks) mBlocks.push_back({key, block.size, demand.places.at(key)});
    // Blocks with fewer starts are tried first: an order that serves is most
    // often found at once.
    std::stable_sort(mBlocks.begin(), mBlocks.end(),
                     [](const Block& a, const Block& b) { return a.place.starts() < b.place.starts(); });
    mLowestEnd.assign(size_t{1} << mBlocks.size(), kNowhere);
    for (const Block& block : mBlocks)
      if (block.size != 0) mLeast = std::min(mLeast, block.size);
  }

  Result run(AddressMap& starts, uint64_t& refused) {
    mStarts.assign(mBlocks.size(), 0);
    // A memory that walks its free stretches for each answer lists them once.
    if (!mMemory.answersRoomAtOnce()) listStretches();
    if (descend(0, 0)) {
      for (size_t i = 0; i < mBlocks.size(); ++i) starts[mBlocks[i].key] = mStarts[i];
      return Result::Found;
    }
    refused = blamed();
    return mSteps > kMostSearchSteps ? Result::GaveUp : Result::None;
  }

 private:
  struct Block {
    uint64_t key;
    uint64_t size;
    BlockPlace place;
  };

  // With the blocks of placed lying below from, places the others past it.
  bool descend(uint32_t placed, uint64_t from) {
    if (placed + 1 == mLowestEnd.size()) return true;
    if (__builtin_popcount(placed) > __builtin_popcount(mDeepest)) mDeepest = placed;
    for (size_t i = 0; i < mBlocks.size(); ++i) {
      const uint32_t with = placed | (uint32_t{1} << i);
      uint64_t start = 0;
      if (with == placed || !lowestStart(mBlocks[i], from, start)) continue;
      const uint64_t end = start + mBlocks[i].size;
      if (end >= mLowestEnd[with]) continue;
      mLowestEnd[with] = end;
      mStarts[i] = start;
      if (descend(with, end)) return true;
      if (mSteps > kMostSearchSteps) return false;
    }
    return false;
  }

  // The lowest start at or past from the block may have in a free stretch.
  bool lowestStart(const Block& block, uint64_t from, uint64_t& start) {
    const uint64_t lowest = std::max(from, block.place.first);
    // After a wrong answer nothing more is asked, and the search winds down.
    if (lowest > block.place.last || mMemory.fault() != StatusCode::OK) return false;
    if (block.size == 0) {
      start = lowest;
      return true;
    }
    ++mSteps;
    CardRange room;
    if (!lowestRoom(block.size, lowest, room)) return false;
    // An answer that names no room as asked would take a block where it does
    // not fit, or ask from the same place again: the memory's fault.
    if (!holdsRoom(room, block.size, lowest)) {
      mMemory.wrongRoom(block.size, lowest, room);
      return false;
    }
    start = room.begin;
    return start <= block.place.last;
  }

  // The memory's answer, asked once per size and address: a free stretch
  // found before answers any later question from within it where it has room.
  // Past mMostQuestions questions, the free stretches where the blocks may lie
  // are listed once and answer the rest, so that a long search neither asks
  // the memory at every step nor keeps an answer per step.
  bool lowestRoom(uint64_t size, uint64_t from, CardRange& room) {
    auto known = mKnown.upper_bound(from);
    if (known != mKnown.begin() && (--known)->second > from && known->second - from >= size) {
      room = {std::max(known->first, from), known->second};
      return true;
    }
    if (mAsked.size() >= mMostQuestions && !mListed) listStretches();
    if (mListed) return lowestRoomIn(mKnown, size, from, room);
    const auto [asked, fresh] = mAsked.try_emplace({size, from}, CardRange{});
    if (fresh) {
      if (!mMemory.lowestRoom(size, from, asked->second)) asked->second = {};
      // Only room as asked answers later questions.
      if (holdsRoom(asked->second, size, from)) mKnown.emplace(asked->second.begin, asked->second.end);
    }
    room = asked->second;
    return room.end > room.begin;
  }

  // Every free stretch that holds the smallest block within the blocks' reach.
  void listStretches() {
    mKnown.clear();
    mMemory.listRoom(mLeast, mReach.begin, mReach.end, mKnown);
    mListed = true;
    mAsked.clear();
  }

  // The block to name for a refusal: one that has no start even alone, else,
  // of those the deepest order left out, the one with the fewest starts.
  uint64_t blamed() {
    for (const Block& block : mBlocks) {
      uint64_t start = 0;
      if (!lowestStart(block, 0, start)) return block.key;
    }
    for (size_t i = 0; i < mBlocks.size(); ++i)
      if ((mDeepest & (uint32_t{1} << i)) == 0) return mBlocks[i].key;
    return mBlocks.front().key;
  }

  std::vector<Block> mBlocks;  // fewest starts first
  ModelMemory& mMemory;
  const size_t mMostQuestions;
  const CardRange mReach;
  std::map<uint64_t, uint64_t> mKnown;                                // free stretches found: start to end
  std::map<std::pair<uint64_t, uint64_t>, CardRange> mAsked;          // by size and address; empty: no room
  bool mListed = false;                                               // mKnown holds every free stretch with room
  uint64_t mLeast = kNowhere;                                         // bytes of the smallest block (not 0)
  // Per set of blocks (bit i for block i), the lowest end an order of them reached.
  std::vector<uint64_t> mLowestEnd;
  std::vector<uint64_t> mStarts;
  uint32_t mDeepest = 0;
  uint64_t mSteps = 0;
};

bool searched(ModelMemory& memory, const RelocatableDemand& demand, BlockPlacement& placement,
              size_t mostQuestions) {
  AddressMap starts;
  OrderSearch search(demand, memory, mostQuestions);
  switch (search.run(starts, placement.refused)) {
    case OrderSearch::Result::Found:
      return takeAt(memory, demand, starts, placement);
    case OrderSearch::Result::None:
      placement.certain = true;
      return false;
    case OrderSearch::Result::GaveUp:
      break;
  }
  return false;
}

// The blocks one by one, the one with the fewest starts first.
bool fewestStartsFirst(ModelMemory& memory, const RelocatableDemand& demand, BlockPlacement& placement) {
  struct Entry {
    uint64_t key;
    uint64_t size;
    const BlockPlace* place;
  };
  std::vector<Entry> order;
  order.reserve(demand.blocks.size());
  // The places have the blocks' keys, in the same order.
  auto place = demand.places.begin();
  for (const auto& [key, block] : demand.blocks) order.push_back({key, block.size, &(place++)->second});
  std::stable_sort(order.begin(), order.end(),
                   [](const Entry& a, const Entry& b) { return a.place->starts() < b.place->starts(); });
  for (const auto& [key, size, where] : order) {
    const BlockPlace& place = *where;
    uint64_t address = place.first;
    if (size != 0 && !memory.takeWithin(size, place.first, place.last, address)) {
      undo(memory, placement);
      placement.refused = key;
      return false;
    }
    if (size != 0) placement.taken.push_back(address);
    placement.bases.emplace_hint(placement.bases.end(), key, address);
  }
  return true;
}

}  // namespace

CardRange reachOf(const RelocatableDemand& demand) {
  CardRange reach{std::numeric_limits<uint64_t>::max(), 0};
  for (const auto& [key, block] : demand.blocks) {
    const BlockPlace& place = demand.places.at(key);
    reach.begin = std::min(reach.begin, place.first);
    reach.end = std::max(reach.end, saturatingAdd(place.last, block.size));
  }
  return reach;
}

bool placeBlocks(ModelMemory& memory, const RelocatableDemand& demand, BlockPlacement& placement,
                 size_t mostQuestions) {
  placement = {};
  if (demand.blocks.empty()) return true;
  if (beyondAnyCard(demand, placement.refused)) {
    placement.certain = true;
    return false;
  }
  const auto sound = [&] { return memory.fault() == StatusCode::OK; };
  const auto blockByBlock = [&] {
    return demand.blocks.size() <= kMostSearchedBlocks ? searched(memory, demand, placement, mostQuestions)
                                                       : fewestStartsFirst(memory, demand, placement);
  };
  const bool placed = inOnePiece(memory, demand, placement) || (sound() && atHome(memory, demand, placement)) ||
                      (sound() && blockByBlock());
  if (sound()) return placed;
  // The card's driver answered wrongly: nothing is kept on its word.
  undo(memory, placement);
  placement.fault = memory.fault();
  placement.certain = false;
  return false;
}

}  // namespace ketrovan
