// Where a relocatable model's blocks go in the card's model memory: each only
// at the starts its programs allow (RelocatableDemand). Tried in this order:
//   1. one piece holding every block in key order, where the blocks' starts
//      allow one: the card's own choice serves in the ordinary case, else its
//      free stretches are walked until one holds the piece;
//   2. every block where the model file lays it out, where those places are
//      among its starts and free;
//   3. block by block. Up to kMostSearchedBlocks blocks, an exact search: over
//      the orders of the blocks by address, each block at the lowest start it
//      may have in the free stretches past the end of the block before it (any
//      place of every block can be slid down so); an order whose blocks placed
//      so far end no lower than where another order placed the same blocks is
//      not followed further. It finds a place whenever the free stretches hold
//      one, unless it gives up after kMostSearchSteps looks at a stretch.
//      Past kMostSearchedBlocks blocks, the blocks one by one, the one with
//      the fewest starts first, each at the lowest start it may have.
// The same placement on an empty card (EmptyModelMemory) tells whether any card
// can hold the model.
#pragma once

#include <cstdint>
#include <vector>

#include "vyruntime/card/model_memory_search.h"
#include "vyruntime/model/relocatable_demand.h"
#include "vyruntime/model/relocation_maps.h"

namespace ketrovan {

inline constexpr size_t kMostSearchedBlocks = 16;
inline constexpr uint64_t kMostSearchSteps = uint64_t{1} << 24;

struct BlockPlacement {
  AddressMap bases;             // block key to its card address
  std::vector<uint64_t> taken;  // the pieces of model memory taken
  uint64_t refused = 0;         // the key of a block no room was found for
  bool certain = false;         // refused where the memory as found holds the blocks nowhere
};

// False, with nothing taken, when the blocks find no room (placement.refused
// names a block that did not; placement.certain tells whether there is none).
bool placeBlocks(ModelMemory& memory, const RelocatableDemand& demand, BlockPlacement& placement);

}  // namespace ketrovan
