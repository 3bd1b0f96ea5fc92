// Where a relocatable model's blocks go in the card's model memory: each only
// at the starts its programs allow (RelocatableDemand). In one piece where
// those allow it, which the card's own choice serves in the ordinary case;
// else block by block, the block with the fewest starts first. The same
// placement on an empty card (EmptyModelMemory) tells whether any card can
// hold the model.
#pragma once

#include <cstdint>
#include <vector>

#include "vyruntime/card/model_memory_search.h"
#include "vyruntime/model/model_footprint.h"
#include "vyruntime/model/relocation_maps.h"

namespace ketrovan {

struct BlockPlacement {
  AddressMap bases;             // block key to its card address
  std::vector<uint64_t> taken;  // the pieces of model memory taken
  uint64_t refused = 0;         // the key of the block no room was found for
};

// False, with nothing taken, when a block finds no room (placement.refused
// names it).
bool placeBlocks(ModelMemory& memory, const RelocatableDemand& demand, BlockPlacement& placement);

}  // namespace ketrovan
