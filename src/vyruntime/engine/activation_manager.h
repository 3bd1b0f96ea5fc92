// Activation slots of a model. A model's intermediate data lives in card memory
// at addresses fixed by the model file; each activation slot is another copy of
// that memory, so several requests of one model can be in flight at once. For
// every bundle and slot the manager knows the card-memory offset added to the
// bundle's input and output addresses, worked out once at model creation (as a
// table or as strides, below); the slots themselves are handed out while the
// model runs.
//
// A model that is not relocatable gets its offsets from the file's layout (one
// slot, or two with activation registers), kept in a table. A relocatable one
// gets offset groups (the activation blocks that move together, with their
// stride) from which expansion lays out the slot copies; its offsets are the
// slot times its groups' strides, worked out when asked: a model may have
// millions of slots.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <vyruntime/status.h>

#include "vyruntime/card/card_memory_map.h"
#include "vyruntime/engine/slot_set.h"
#include "zrb/zrb.h"

namespace ketrovan {

// Activation blocks that move together between slots.
struct OffsetGroup {
  uint64_t stride = 0;           // bytes between the copies of consecutive slots
  std::vector<int32_t> bundles;  // the group's bundles, ascending
  std::set<uint64_t> blocks;     // start addresses of the blocks counted into stride
  uint8_t kind = 0;              // 0 inputs, 1 outputs, 2 both
};

class ActivationManager {
 public:
  // Derives the mode from the register entries and builds the offsets (and, for a
  // relocatable model, the offset groups); then every slot is free. OK, or
  // Model_BrokenZRB after an error line; Model_ZRBAndModelConfigNotMatch for a
  // slot count whose copies exceed the card's whole model memory or whose
  // slot bits the host's memory (whether the card can address the copies,
  // its 32-bit offset and the programs' windows, the launch's demand tells).
  // slotsSet: the caller chose the count (else it is its core mode's
  // default), for the lines.
  StatusCode initialize(const zrb::ZRB& zrb, bool relocatable, int32_t configuredSlots, bool slotsSet = true);

  // The lowest free slot, marked taken; blocks while every slot is taken. -1 once
  // stop() was called, or when there are no slots at all.
  int32_t acquire();
  // Frees a slot and wakes one waiter; an index outside the slots is logged and ignored.
  void release(int32_t actIdx);
  // Ends every wait of acquire() and makes later calls return -1 (shutdown).
  void stop();
  // Clears the stop flag and frees every slot; called at launch, when no task is in flight.
  void restart();
  // The takers waiting for a slot now.
  size_t waiting() { return mSlots.waiting(); }

  // The offset of a bundle's inputs (input true) or outputs for a slot. 0 for slot
  // -1 or a table that initialize left empty; otherwise out of range throws
  // std::out_of_range.
  uint64_t getOffset(int32_t bundle, int32_t slot, bool input) const;
  // Bytes between the copies of consecutive slots of a bundle's inputs
  // (outputs): slot k's offset is getOffset(bundle, 0, input) + k * stride,
  // modulo 2^64 (a table's second slot may lie below its first). Out of
  // range throws std::out_of_range.
  uint64_t stride(int32_t bundle, bool input) const;
  // Calls visit(slot), ascending, for the slots whose copy of the bundle's
  // input (output) at [address, address + bytes) may meet ranges (sorted,
  // disjoint): a relocatable model's are those that do, found from the
  // strides (its copies lie within the address space); a table's are all of
  // its slots. Stops at, and returns, the first visit returning false.
  bool forSlotsMeeting(int32_t bundle, bool input, uint64_t address, uint64_t bytes,
                       const std::vector<CardRange>& ranges, const std::function<bool(int32_t)>& visit) const;

  // The widest stride of a relocatable model's offset groups: its last
  // slot's offset is (count - 1) times it. 0 without groups.
  uint64_t widestStride() const;

  int32_t count = 1;
  // Per bundle, per slot: the offsets of a model that is not relocatable (in
  // mode 2 for inputs and outputs alike), or of one without activation
  // registers (one slot at 0).
  std::vector<std::vector<uint64_t>> offsets;
  // Per bundle: the strides of a relocatable model's input and output copies
  // (mode 1: the inputs' move both); empty without activation registers.
  std::vector<uint64_t> inputStrides;
  std::vector<uint64_t> outputStrides;
  std::vector<OffsetGroup> offsetGroups;
  uint8_t mode = 0;  // 0 no activation registers; 1 RmemType 13/14; 2 RmemType 16/17
  bool slotPerRequest = false;

 private:
  StatusCode buildOffsetGroups(const std::vector<zrb::Bundle>& bundles);
  StatusCode calcRelocatedStrides(size_t bundleCount, int32_t slots);
  // Mode 1 of a relocatable model: evens out the strides of each bundle's input
  // and output groups.
  void equalizeSingleOffsetStrides();

  SlotSet mSlots;
};

// A slot count as lines name it: "4 activation slots of the model's
// configuration", or, where the caller set none, those its core mode gives.
std::string activationSlotWords(int32_t count, bool set);

// Per bundle, per slot: the activation offsets of a model that is not
// relocatable, moving each bundle's range from its lowest input to its highest
// output end past the model's card-memory sections. Without activations each
// row is {0}. Empty when the offsets cannot be built (logged).
std::vector<std::vector<uint64_t>> calcActivationOffsets(const std::vector<zrb::Bundle>& bundles,
                                                        bool activations);

}  // namespace ketrovan
