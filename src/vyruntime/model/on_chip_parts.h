// What a model writes into cores' own (on-chip) memory, and which cores are
// held when it does. Launch writes its sections and clears its caches holding
// the cores whose memory they are. A run holds only the cores of its
// watchdog's lock and writes only their own memory: its programs (and a
// supplementary program with the programs written back after it), its
// register images and its inputs with their write-backs, and the card its
// outputs; one that would lie in another core's memory is the file's fault,
// found before anything is written. The parts are claimed at launch: a cache
// lives on between runs, and so does what launch wrote where the lock running
// its designated core does not hold the memory (LaunchDataRule: no run writes
// it again), so no other model's part may lie over either.
#pragma once

#include <optional>
#include <vector>

#include <vyruntime/status.h>
#include <vyruntime/types.h>

#include "vyruntime/card/card_memory_map.h"

namespace ketrovan {

class ModelImpl;

// The one rule for what launch writes into cores' own memory (a section, with
// data or cleared), per designation: the claims and the image the runs write
// again both ask it. The lock of the model's runs that holds the designated
// core writes the bytes again before its runs where it holds their memory;
// elsewhere launch writes them once, holding the memory's cores, and the model
// keeps them from its launch on, claimed against every other model's part
// there. A section designated for several cores at one place gets each
// designation's answer.
class LaunchDataRule {
 public:
  LaunchDataRule(CoreMode mode, const std::vector<CoreId>& cores);
  // The first core of the lock whose runs write the size bytes at address
  // again, or none where the model keeps them from its launch.
  std::optional<CoreId> restorer(const CoreId& designated, uint64_t address, uint64_t size) const;

 private:
  CoreMode mMode;
  std::vector<std::vector<CoreId>> mLocks;
};

// Per bundle, whether the host moves its inputs (outputs, with their
// write-backs) at some activation slot's copy on some of the model's cores in
// cores' own memory: another model's run may write there as soon as the core
// is let go, so the host moves them holding the core.
struct RunDataOnChip {
  std::vector<bool> inputs;
  std::vector<bool> outputs;

  bool inputsOf(size_t bundle) const { return bundle < inputs.size() && inputs[bundle]; }
  bool outputsOf(size_t bundle) const { return bundle < outputs.size() && outputs[bundle]; }
};

// Every part of the model in on-chip memory: its sections and caches, and
// what its runs write there at every activation slot's copy. Model_BrokenZRB,
// with a line naming the part, its address, the core it is designated for and
// the core whose memory it is, where a run would write the own memory of a
// core its lock does not hold. Fills runData where given.
StatusCode onChipPartsOf(const ModelImpl& model, std::vector<OnChipPart>& parts, RunDataOnChip* runData = nullptr);
// The same for the model on these of its cores, without a line where report
// is false.
StatusCode onChipPartsOf(const ModelImpl& model, const std::vector<CoreId>& cores, std::vector<OnChipPart>& parts,
                         bool report = true);

// The core whose own memory [begin, end) touches, to name in a line: its
// first compute core (a global core names some of its first compute core's
// memories too), else its first core.
CoreId onChipOwner(uint64_t begin, uint64_t end);

// The first part of `a` and part of `b` that overlap where one of the two
// lasts between runs; false when there are none.
bool firstLastingOverlap(const std::vector<OnChipPart>& a, const std::vector<OnChipPart>& b, const OnChipPart*& inA,
                       const OnChipPart*& inB);

}  // namespace ketrovan
