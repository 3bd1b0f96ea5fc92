// Where a relocatable model's blocks go in the card's model memory: each only
// at the starts its programs allow (RelocatableDemand). First, where the
// blocks' bytes alone show that no card holds them (those that must lie within
// some windows take more than the model memory there, or all more than the
// card's), they are refused as certain, whatever their count. Then tried in
// this order:
//   1. one piece holding every block in key order, where the blocks' starts
//      allow one: at the lowest start they allow where the memory has room;
//   2. every block where the model file lays it out, where those places are
//      among its starts and free;
//   3. block by block. Up to kMostSearchedBlocks blocks, an exact search: over
//      the orders of the blocks by address, each block at the lowest start it
//      may have in the free stretches past the end of the block before it (any
//      place of every block can be slid down so); an order whose blocks placed
//      so far end no lower than where another order placed the same blocks is
//      not followed further. Each lowest start is one question to the memory
//      (asked once per size and address; a stretch found answers later ones
//      within it), so the questions grow with the search's steps, not with the
//      free stretches, and none looks below the block's first start; past
//      kMostQuestions questions (at once where the memory walks its free
//      stretches for each answer) the free stretches where the blocks may lie
//      that hold the smallest block are listed once and answer the rest. It
//      finds a place whenever the memory's free stretches hold one, whatever
//      their alignment, unless it gives up after kMostSearchSteps steps.
//      Past kMostSearchedBlocks blocks, the blocks one by one, the one with
//      the fewest starts first, each at the lowest start it may have.
// A memory that walks its free stretches (a card without the find request)
// sees only those its own choices lead to within the blocks' reach (reachOf),
// and takes a piece or a block in the first of them that holds it rather
// than the lowest. An answer of the memory that names no room as asked ends
// the placement with its fault. The same placement on an empty card
// (EmptyModelMemory) tells whether any card can hold the model.
#pragma once

#include <cstdint>
#include <vector>

#include "vyruntime/card/model_memory_search.h"
#include "vyruntime/model/relocatable_demand.h"
#include "vyruntime/model/relocation_maps.h"

namespace ketrovan {

inline constexpr size_t kMostSearchedBlocks = 16;
inline constexpr uint64_t kMostSearchSteps = uint64_t{1} << 24;
// Questions to the memory an exact search asks before it lists the free
// stretches where its blocks may lie.
inline constexpr size_t kMostQuestions = 4096;

struct BlockPlacement {
  AddressMap bases;             // block key to its card address
  std::vector<uint64_t> taken;  // the pieces of model memory taken
  uint64_t refused = 0;         // the key of a block no room was found for
  bool certain = false;         // refused where the memory as found holds the blocks nowhere (or no card does)
  StatusCode fault = StatusCode::OK;  // refused as the card's driver answered wrongly (the memory's fault)
};

// The addresses the blocks may take: from the lowest first start of any to
// the end of the highest place one may take (beginning past its end for no
// blocks).
CardRange reachOf(const RelocatableDemand& demand);

// False, with nothing taken, when the blocks find no room (placement.refused
// names a block that did not; placement.certain tells whether there is none)
// or the memory answered wrongly (placement.fault).
bool placeBlocks(ModelMemory& memory, const RelocatableDemand& demand, BlockPlacement& placement,
                 size_t mostQuestions = kMostQuestions);

}  // namespace ketrovan
