// What the card-sharing checker reckons of placement in model memory: where
// model memory lies, whether a relocatable model's one piece or its own
// layout finds room among the blocks held, and the odd holes another user of
// the card leaves in a window for the seed's relocatable models.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "support/random_models.h"

namespace ketrovan::testing::checker {

using Blocks = std::vector<std::pair<uint64_t, uint64_t>>;

constexpr uint64_t kModelMemory = 0x800000000, kModelMemoryEnd = 0xC00000000;
// Where a search for room in model memory may be expected to try: any start
// (the card names free stretches of any alignment), or, on a card without the
// find request, page starts (the stretches its own choices lead to).
constexpr uint64_t kPlaceGrain = 1;
constexpr uint64_t kFindlessGrain = 0x1000;
constexpr uint64_t kWindowBytes = 0x100000000;

uint64_t roundUp(uint64_t value, uint64_t alignment);

// Whether one piece of card memory the placement allows is free of the
// blocks held: at its lowest start, or right after a block, on the grain.
bool room(const Blocks &held, const randommodels::Placement &placement, uint64_t grain);

// Whether the blocks hold every byte of the ranges.
bool covered(const std::vector<randommodels::Range> &ranges, Blocks blocks);

// The window of model memory a relocatable model's programs keep, whose
// one piece is what the checker reckons (one core, one bundle, no slots);
// 0 for any other.
uint64_t onePieceWindow(const randommodels::ModelPlan &plan);

uint64_t smallestBlock(const randommodels::ModelPlan &plan);

// Whether a model laid out in model memory finds its own layout free.
bool ownLayoutFree(const randommodels::ModelPlan &plan, const Blocks &held);

// Holes in a window of model memory another user holds but for them: for
// the first one or two of the models kept in it a hole of just the bytes of
// its one piece (for a piece less than a page larger than its smallest
// block, one with less room past its first page boundary than that block,
// which a card choosing page-aligned starts never offers: neverOffered of
// them), then a few of any size too small for any of their blocks.
struct OddHoles {
  std::vector<randommodels::Range> free;
  size_t neverOffered = 0;
};
OddHoles drawOddHoles(uint64_t window, const std::vector<const randommodels::ModelPlan *> &kept,
                      randommodels::Rng &rng);

}  // namespace ketrovan::testing::checker
