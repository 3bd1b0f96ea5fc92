// The card-sharing checker's settings, read from its VY_CHECKER_* environment
// (card_sharing_checker_test.cc lists it). Every value is outside input: one
// the checker does not understand (a name it does not know, a number that is
// not one or out of range, settings that contradict each other) is refused
// with a line naming it, so that a typo never runs other seeds than asked, or
// none, and passes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "card_sharing_checker.h"

namespace ketrovan::testing::checker {

struct Settings {
  RunOptions options;           // all but the seed, the mode and the card's find request
  std::vector<uint64_t> list;   // the seeds listed (VY_CHECKER_SEED or VY_CHECKER_SEED_LIST), in order
  uint64_t first = 1;           // else seeds from this one,
  uint64_t count = 10;          // this many,
  uint64_t seconds = 0;         // or for this long (0: no limit)
  uint64_t enough = 5;          // failing seeds that end the run (0: never)
  std::string findless = "share";  // "share", "all" or "none"
};

// The value of a variable, null when unset.
using Lookup = std::function<const char*(const std::string& name)>;

// The settings the variables give; false, with error naming the first value
// not understood, where one is not. names: the VY_CHECKER_* variables set.
bool readSettings(const Lookup& lookup, const std::vector<std::string>& names, Settings& settings,
                  std::string& error);
// The VY_CHECKER_* variables of the process's environment.
std::vector<std::string> checkerVariables();

}  // namespace ketrovan::testing::checker
