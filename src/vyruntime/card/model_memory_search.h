// Room in the card's model memory for a block that may start only within a
// range of addresses. The card's driver keeps what is held: asked for the
// lowest start at or past an address where some bytes are free, it names the
// free stretch that holds them, whatever its alignment, in one request; memory
// below the address asked from is never looked at. Every model-memory request
// of the process is made under the accelerator's lock, so what is found free
// stays free until it is taken.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "vyruntime/card/card_memory_map.h"
#include "vyruntime/card/driver.h"

namespace ketrovan {

class ModelMemory {
 public:
  virtual ~ModelMemory() = default;
  // size bytes at wanted exactly, or where the memory chooses for wanted 0;
  // false, with nothing taken, when refused.
  virtual bool take(uint64_t size, uint64_t wanted, uint64_t& address) = 0;
  virtual void give(uint64_t address) = 0;
  // The lowest start at or past from where size bytes (at least 1) are free,
  // stretch.begin, and the end of the free stretch holding it, stretch.end;
  // false when no free stretch has room past from.
  virtual bool lowestRoom(uint64_t size, uint64_t from, CardRange& stretch) = 0;
  // Takes size bytes that start at or after first and at or before last (a
  // page boundary where one lies there, in the lowest free stretch with room);
  // false, with nothing taken, when no free stretch holds them there.
  bool takeWithin(uint64_t size, uint64_t first, uint64_t last, uint64_t& address);
};

// In free stretches sorted by start (start to end), the lowest start at or past
// from where size bytes (at least 1) lie in one, and that stretch's end; false
// when none has room past from.
bool lowestRoomIn(const std::map<uint64_t, uint64_t>& free, uint64_t size, uint64_t from, CardRange& stretch);

// The model memory of a card, through its device.
class DeviceModelMemory : public ModelMemory {
 public:
  explicit DeviceModelMemory(Driver& device) : mDevice(device) {}
  bool take(uint64_t size, uint64_t wanted, uint64_t& address) override;
  void give(uint64_t address) override;
  bool lowestRoom(uint64_t size, uint64_t from, CardRange& stretch) override;

 private:
  Driver& mDevice;
};

// The model memory of an empty card of the built-in memory map: where any card
// can hold what it is asked for. It keeps its free stretches sorted by address
// and by size, so a take or give takes logarithmic time in the pieces held,
// and lowestRoom walks only the stretches from the address asked from that
// are too small. Its own choice is the smallest free stretch that holds the
// request, the lowest of equal ones.
class EmptyModelMemory : public ModelMemory {
 public:
  EmptyModelMemory();
  bool take(uint64_t size, uint64_t wanted, uint64_t& address) override;
  void give(uint64_t address) override;
  bool lowestRoom(uint64_t size, uint64_t from, CardRange& stretch) override;
  // The free stretches that hold least bytes (at least 1), sorted.
  std::vector<CardRange> freeStretches(uint64_t least) const;

 private:
  // Takes [at, at + size) from the free stretch free, which holds it.
  void hold(std::map<uint64_t, uint64_t>::iterator free, uint64_t at, uint64_t size);
  void addFree(uint64_t begin, uint64_t end);
  void eraseFree(std::map<uint64_t, uint64_t>::iterator free);

  std::map<uint64_t, uint64_t> mFree;                  // start to end
  std::set<std::pair<uint64_t, uint64_t>> mFreeBySize;  // bytes and start of each free stretch
  std::map<uint64_t, uint64_t> mHeld;                  // start to end
};

// A start in [first, last] whose size bytes lie in the stretch, on a page
// boundary where one does; false when there is none.
bool startIn(const CardRange& stretch, uint64_t size, uint64_t first, uint64_t last, uint64_t& start);

}  // namespace ketrovan
