// The card-sharing checker's end on idle cores: after every model of a seed
// is disposed, models of support/adding_models.h on Core0 and Core1. s0
// (passingWithThird, a lane on each core): its lone call must run on its
// lowest lane, Core0's, and its walk passing nothing of two chunks one chunk
// of each pass on each core. s1 (relocatableKeepingMid at four slots, two
// lanes on each core): its walk of two items passing data, while a run of s2
// holds Core0 (held on a flag), must take a lane on each core. A task the
// runtime still counts towards a core, both chunks on one lane, or both
// lanes on one core fail the seed, naming the starts on each core.
#pragma once

#include <functional>
#include <string>

#include <vyruntime/accelerator.h>

#include "emu/emulated_card.h"
#include "seed_watch.h"
#include "support/temp_dir.h"

namespace ketrovan::testing::checker {

struct IdleCores {
  std::function<bool()> abandoned;  // the seed's threads are left as they are
  std::function<void(const std::string&)> fail;
  std::function<void(const std::string&)> count;
};

// Runs the models, their files written in dir, on the idle cores of the
// card, the threads it starts seated at board; nothing where another user
// holds their memory.
void sideBySide(Accelerator& accelerator, emu::EmulatedCard& card, const TempDir& dir, Board& board,
                const IdleCores& run);

}  // namespace ketrovan::testing::checker
