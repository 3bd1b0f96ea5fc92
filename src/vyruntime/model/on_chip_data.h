// What a launch writes into its cores' own (on-chip) memory. That memory
// belongs to whatever runs on the core now, so any other model's launch or run
// there may replace it: the model keeps the bytes (on-chip memories are small)
// and its watchdog writes them again, before the programs, when something else
// ran on the core since its last run. A run writes only the own memory of the
// cores its lock holds, so the model keeps only what lies there: what its
// launch wrote into another core's memory is written once, at launch, holding
// that core.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include <vyruntime/status.h>
#include <vyruntime/types.h>

#include "vyruntime/card/card_memory_map.h"

namespace ketrovan {

class ModelImpl;

// The last bytes written at each on-chip address, per holder of the memory
// written (the cores a lock must take to write there), in disjoint ranges: a
// write over an earlier one keeps only its own bytes there, so the image
// never outgrows the memory it covers.
class OnChipImage {
 public:
  void put(const CardMemoryMap::Holder& holder, uint64_t address, const uint8_t* bytes, uint64_t size);
  // Forgets [begin, end) whoever holds it: memory whose contents the model does
  // not keep from its launch (a cache, which lives on between runs).
  void drop(uint64_t begin, uint64_t end);
  // Hands the image to the model as its on-chip data, in host DMA buffers of
  // its pool: the ranges that a lock of one of its watchdogs holds. The
  // pool's status when a buffer cannot be had.
  StatusCode keepIn(ModelImpl& model) const;

 private:
  using Ranges = std::map<uint64_t, std::vector<uint8_t>>;  // by start
  std::map<std::pair<CoreId, CoreMode>, Ranges> mHolders;
};

}  // namespace ketrovan
