// Room in the card's model memory for a block that may start only within a
// range of addresses. The card's driver keeps what is held: asked for the
// lowest start at or past an address where some bytes are free, it names that
// start and the end of the free stretch holding it, whatever its alignment,
// in one request; memory below the address asked from is never looked at. A
// driver without that request only allocates where it chooses or at an
// address, and frees: its free stretches are then walked (each one it offers
// measured by asking for the memory beside it and held while the next is
// asked for), so holes it never offers go unseen and the requests grow with
// its free stretches. The walk looks only where the blocks asked for may lie:
// it measures nothing past the highest address they may take and ends where
// the card offers memory past it, and it never claims a stretch whole to
// measure it, so another user of the card finds room while it walks. Every
// answer is checked where it comes in; one that names no room as asked is
// the driver's error, the memory's fault from then on, and every later
// question finds no room. Every model-memory request of the process is made
// under the accelerator's lock, so what is found free stays free until it is
// taken.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vyruntime/card/card_memory_map.h"
#include "vyruntime/card/driver.h"

namespace ketrovan {

// Whether room as asked for size bytes at or past from: [begin, end) starts at
// or past from and holds size bytes.
bool holdsRoom(const CardRange& room, uint64_t size, uint64_t from);

class ModelMemory {
 public:
  virtual ~ModelMemory() = default;
  // size bytes at wanted exactly, or where the memory chooses for wanted 0;
  // false, with nothing taken, when refused.
  virtual bool take(uint64_t size, uint64_t wanted, uint64_t& address) = 0;
  virtual void give(uint64_t address) = 0;
  // The lowest start at or past from where size bytes (at least 1) are free,
  // room.begin, and the end of the free stretch holding it, room.end; false
  // when no free stretch has room past from.
  virtual bool lowestRoom(uint64_t size, uint64_t from, CardRange& room) = 0;
  // Takes size bytes that start at or after first and at or before last (a
  // page boundary where one lies there, in the lowest free stretch with room);
  // false, with nothing taken, when no free stretch holds them there.
  virtual bool takeWithin(uint64_t size, uint64_t first, uint64_t last, uint64_t& address);
  // Adds the free stretches that hold least bytes (at least 1) and meet
  // [from, to), start to end, to stretches (the first may be cut at from);
  // false on the memory's fault.
  virtual bool listRoom(uint64_t least, uint64_t from, uint64_t to, std::map<uint64_t, uint64_t>& stretches);
  // False where each answer of lowestRoom walks the free stretches: a long
  // search then lists them at once.
  virtual bool answersRoomAtOnce() const { return true; }

  // OK until an answer named no room as asked: the driver's status then.
  StatusCode fault() const { return mFault; }
  // Notes lowestRoom's wrong answer (room for size bytes at or past from):
  // a line naming the request and the answer, and the memory's fault.
  void wrongRoom(uint64_t size, uint64_t from, const CardRange& answer);

 protected:
  // A line on the driver's error, and the memory's fault from then on.
  void driverFault(const std::string& line);

 private:
  StatusCode mFault = StatusCode::OK;
};

// In free stretches sorted by start (start to end), the lowest start at or past
// from where size bytes (at least 1) lie in one, and that stretch's end; false
// when none has room past from.
bool lowestRoomIn(const std::map<uint64_t, uint64_t>& free, uint64_t size, uint64_t from, CardRange& room);

// The model memory of a card, through its device. reach: the addresses the
// blocks placed through it may take (all model memory where not given);
// where the driver has no find request, lowestRoom and listRoom see only the
// free stretches there.
class DeviceModelMemory : public ModelMemory {
 public:
  explicit DeviceModelMemory(Driver& device);
  DeviceModelMemory(Driver& device, const CardRange& reach) : mDevice(device), mReach(reach) {}
  bool take(uint64_t size, uint64_t wanted, uint64_t& address) override;
  void give(uint64_t address) override;
  bool lowestRoom(uint64_t size, uint64_t from, CardRange& room) override;
  // Where the driver has no find request: the card's own choice where it
  // lies among the starts, else the first stretch it offers that holds the
  // bytes there.
  bool takeWithin(uint64_t size, uint64_t first, uint64_t last, uint64_t& address) override;
  bool answersRoomAtOnce() const override { return !mWalks; }

 private:
  enum class Asked { Room, None, Walk };
  // One find request (none once the device knows its driver lacks it):
  // Walk where it does.
  Asked ask(uint64_t size, uint64_t from, CardRange& room);
  // One allocation, and its free; a driver that places memory elsewhere than
  // at the address asked for is refused (and the memory freed).
  bool claim(uint64_t size, uint64_t wanted, uint64_t& address);
  void release(uint64_t address) { mDevice.freeModelMemory(address); }
  // Whether [at, at + bytes) is free: claimed and released at once.
  bool isFree(uint64_t at, uint64_t bytes);
  // How far the free memory beside edge reaches toward limit (up where limit
  // lies above edge, else down), at most to limit.
  uint64_t freeReach(uint64_t edge, uint64_t limit);
  // What a walk found and holds while it asks for more.
  struct Walk {
    std::vector<CardRange> stretches;  // the free stretches the card offered
    std::vector<CardRange> held;       // given back when the walk ends
  };
  // The card's next offer for size bytes, chosen (held), and the model-memory
  // run holding it; false when it offers no more, or memory of a stretch
  // offered before, or (the memory's fault) memory outside model memory or
  // that the walk holds.
  bool nextOffer(uint64_t size, Walk& walk, uint64_t& chosen, CardRange& run);
  // The free stretch around the offer [chosen, chosen + size) within run, as
  // far as it lies within reach: nothing past reach.end is looked at, nor
  // anything below reach.begin.
  CardRange stretchAround(uint64_t chosen, uint64_t size, const CardRange& run, const CardRange& reach);
  // Notes the stretch and holds it, chosen (of size bytes, held) and the
  // pieces beside it, so that the card offers another.
  void holdStretch(const CardRange& stretch, uint64_t chosen, uint64_t size, Walk& walk);
  void endWalk(Walk& walk);
  // Every free stretch within mReach the card offers least bytes in, into
  // mWalked; false on the memory's fault.
  bool walk(uint64_t least);

  Driver& mDevice;
  const CardRange mReach;
  bool mWalks = false;  // the driver has no find request: its free stretches are walked
  // The last walk's stretches and the bytes it asked for (0: none), which
  // answer lowestRoom for as many bytes or more until this memory takes or
  // gives.
  std::map<uint64_t, uint64_t> mWalked;
  uint64_t mWalkedLeast = 0;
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
  bool lowestRoom(uint64_t size, uint64_t from, CardRange& room) override;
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
