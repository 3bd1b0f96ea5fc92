// What a launch writes into its cores' own (on-chip) memory. That memory
// belongs to whatever runs on the core now, so any other model's launch or run
// there may replace it. What the launch-data rule (on_chip_parts.h) has a lock
// of the model's runs write again, the model keeps (on-chip memories are
// small) and that lock's watchdog writes, before the programs, when something
// else ran on its cores since its last run; the rest lives on from the launch,
// claimed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include <vyruntime/status.h>
#include <vyruntime/types.h>

#include "vyruntime/card/card_memory_map.h"

namespace ketrovan {

class ModelImpl;

// The last bytes written at each on-chip address that a lock of the model's
// runs writes again, per lock (its first core), in disjoint ranges: a write
// over an earlier one keeps only its own bytes there, so the image never
// outgrows the memory it covers.
class OnChipImage {
 public:
  // A launch's write: filed under the lock whose runs write it again, or under
  // none where the model keeps it; either way it replaces the bytes other
  // locks' ranges had there.
  void put(const std::optional<CoreId>& restorer, uint64_t address, const uint8_t* bytes, uint64_t size);
  // Forgets [begin, end) whoever writes it again: memory whose contents the
  // model does not keep from its launch (a cache, which lives on between runs).
  void drop(uint64_t begin, uint64_t end);
  // Hands the image to the model as its on-chip data, in host DMA buffers of
  // its pool, each upload naming the first core of the lock that writes it.
  // The pool's status when a buffer cannot be had.
  StatusCode keepIn(ModelImpl& model) const;

 private:
  using Ranges = std::map<uint64_t, std::vector<uint8_t>>;  // by start
  std::map<CoreId, Ranges> mRestorers;
};

}  // namespace ketrovan
