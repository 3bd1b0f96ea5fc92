// The card memory that a model that is not relocatable uses on each of its
// cores, worked out once per launch from its file, exactly: per bundle its
// activations, which its program keeps between its inputs and outputs (from
// the lowest buffer start to the highest buffer end, each buffer at its
// largest request), at every activation slot's copy; every section that launch
// writes; every batch of every cache at the cache's size. Launch claims the
// parts that lie in the card's model memory (merged only to be claimed);
// automatic allocation and the model's own checks read the same parts.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <vyruntime/status.h>
#include <vyruntime/types.h>

#include "vyruntime/card/card_memory_map.h"
#include "zrb/zrb.h"

namespace ketrovan {

class ModelImpl;

struct FootprintPart {
  enum class Kind { Activations, Section, Cache };
  CardRange range;
  Kind kind = Kind::Activations;
  size_t bundle = 0;  // of a cache: the index of the cache among the model's caches
  size_t index = 0;   // the activation slot, the section or the cache's batch
  bool onChip = false;  // in a core's own memory rather than the card's model memory

  std::string describe() const;
};

struct ModelFootprint {
  // Per target core; in Multi mode per cluster, under its global core.
  std::map<CoreId, std::vector<FootprintPart>> parts;
};

// The footprint of every target core of the model. Model_BrokenZRB, with a line
// naming the designation, for memory past the end of the address space or
// where the card has none for models.
StatusCode footprintOf(const ModelImpl& model, ModelFootprint& footprint);

// Where two cores' parts overlap other than on one section or cache batch
// designated at one place for both (shared data); false when nowhere.
bool firstOverlap(const std::vector<FootprintPart>& a, const std::vector<FootprintPart>& b, CardRange& overlap);

// What launch claims for a core: its parts in model memory, sorted, and merged
// where they overlap or lie under 64 KiB apart.
std::vector<CardRange> claimedRanges(const std::vector<FootprintPart>& parts);

// The sections a launch writes to the card: cleared (no-data) or uploaded.
bool writtenAtLaunch(const zrb::SectionBinary& section);

// The card address a buffer or cache designation names: as it stands when
// flagged absolute, else from its core's DDR base (wrapping, as the card's
// address arithmetic does).
uint64_t designatedAddress(const zrb::Designation& designation);

}  // namespace ketrovan
