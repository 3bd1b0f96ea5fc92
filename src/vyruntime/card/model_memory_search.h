// Room in the card's model memory for a block that may start only within a
// range of addresses. The card's interface lists nothing of what is held: it
// gives memory at an address asked for, or where it chooses, and takes it back.
// The search asks for the card's own choice first; where that lies outside the
// range, it walks the card's free stretches one by one, each offered by the
// card, measured by asking for the memory beside it, and held while the next is
// asked for, so that a stretch that fits is found whoever holds the rest.
#pragma once

#include <cstdint>
#include <map>

#include "vyruntime/card/driver.h"

namespace ketrovan {

class ModelMemory {
 public:
  virtual ~ModelMemory() = default;
  // size bytes at wanted, or where the memory chooses for wanted 0; false when refused.
  virtual bool take(uint64_t size, uint64_t wanted, uint64_t& address) = 0;
  virtual void give(uint64_t address) = 0;
};

// The model memory of a card, through its device.
class DeviceModelMemory : public ModelMemory {
 public:
  explicit DeviceModelMemory(Driver& device) : mDevice(device) {}
  bool take(uint64_t size, uint64_t wanted, uint64_t& address) override;
  void give(uint64_t address) override;

 private:
  Driver& mDevice;
};

// The model memory of an empty card of the built-in memory map: where any card
// can hold what it is asked for. Its own choice is the lowest place that fits.
class EmptyModelMemory : public ModelMemory {
 public:
  bool take(uint64_t size, uint64_t wanted, uint64_t& address) override;
  void give(uint64_t address) override { mHeld.erase(address); }

 private:
  bool fits(uint64_t size, uint64_t at) const;

  std::map<uint64_t, uint64_t> mHeld;  // start to end
};

// Takes size bytes that start at or after first and at or before last (a
// page boundary where one lies there); false, with nothing taken, when no
// free stretch holds them there.
bool takeWithin(ModelMemory& memory, uint64_t size, uint64_t first, uint64_t last, uint64_t& address);

}  // namespace ketrovan
