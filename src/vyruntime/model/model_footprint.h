// The card memory that a model that is not relocatable uses on each of its
// cores, worked out once per launch from its file, exactly: per bundle its
// activations, which its program keeps between its inputs and outputs (from
// the lowest buffer start to the highest buffer end, each buffer at its
// largest request), at every activation slot's copy; every section that launch
// writes; every batch of every cache at the cache's size. Launch claims exactly
// the parts that lie in the card's model memory; automatic allocation and the
// model's own checks read the same parts.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <vyruntime/status.h>
#include <vyruntime/types.h>

#include "vyruntime/card/card_memory_map.h"
#include "vyruntime/engine/memory_pool.h"
#include "zrb/zrb.h"

namespace ketrovan {

class ModelImpl;
struct IOBufferGeometry;
struct NPUIODesc;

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
  // The cores whose memory cannot lie on the card (past the end of the address
  // space, or where the card has none for models), each with a line that says
  // where: the model file does not fit the card on those cores.
  std::map<CoreId, std::string> unfit;
};

// The footprint of every target core of the model.
void footprintOf(const ModelImpl& model, ModelFootprint& footprint);

// Where two cores' parts overlap; false when nowhere. A section or cache batch
// both cores have at one place (shared data) overlaps nothing of either.
bool firstOverlap(const std::vector<FootprintPart>& a, const std::vector<FootprintPart>& b, CardRange& overlap);

// What launch claims for a core: its parts in model memory, sorted, and joined
// where they overlap or touch.
std::vector<CardRange> claimedRanges(const std::vector<FootprintPart>& parts);

// Calls visit(bundle, input, index, designation, bytes) for every input and
// output designation on the model's target cores, bytes its buffer's largest
// request; stops at the first visit that returns false (and returns false).
using BufferVisit = std::function<bool(size_t bundle, bool input, size_t index, const zrb::Designation& designation,
                                       uint64_t bytes)>;
bool forEachBuffer(const ModelImpl& model, const BufferVisit& visit);

// Where the input and output buffers of the model lie on its target cores, at
// their largest request and every activation slot's copy that may meet the
// cores' own memory (a table's slots: all): what each run writes or reads
// anew there.
std::vector<CardRange> onChipBufferRanges(const ModelImpl& model);

// Bytes of the buffer's largest request: every axis at its sequence capacity,
// a capacity that is no multiple of the original size rounded up; false where
// they cannot be told (model creation refuses such a buffer).
bool largestBufferBytes(const IOBufferGeometry& geometry, uint64_t& bytes);

// The sections a launch writes to the card: cleared (no-data) or uploaded.
bool writtenAtLaunch(const zrb::SectionBinary& section);

// The card address a buffer or cache designation names: as it stands when
// flagged absolute, else from its core's DDR base (wrapping, as the card's
// address arithmetic does).
uint64_t designatedAddress(const zrb::Designation& designation);

// Why bytes at the place a designation names cannot lie on the card: they run
// past the end of the card memory (model memory, or the cores' own) that the
// address lies in, or, at an address in none, they are more than all of the
// card's model memory (where such an address may lie, launch says). Empty
// where they can. Asked of a buffer before anything sized by it is built.
std::string bufferOffCard(const zrb::Designation& designation, uint64_t bytes);

// How the designations of a buffer are held against the card.
struct BufferHolding {
  // The designations held; all where empty.
  std::function<bool(const zrb::Designation&)> counted;
  // Of a designation of input (input true) or output index of bundle b in a
  // relocation block: whether the buffer's bytes fit there (OK, or the
  // refusal with its line logged); nothing for one outside the blocks, which
  // lies in the card memory it names (bufferOffCard).
  std::function<std::optional<StatusCode>(size_t b, bool input, size_t index, const zrb::Designation&,
                                          uint64_t bytes)>
      inBlock;
  // Whether every such designation must lie on the card, or one of them.
  bool everyDesignation = true;
};

// Whether data of bytes at designations lies on the card as holding asks
// (holding.counted and everyDesignation; inBlock, when set, decides a
// designation in a relocation block first): OK where it does, the status
// other than OK that inBlock gives (its line logged), else Model_BrokenZRB
// with the first reason (bufferOffCard's) in refusal and nothing logged.
using DesignationInBlock = std::function<std::optional<StatusCode>(const zrb::Designation&)>;
StatusCode holdOnCard(const std::vector<zrb::Designation>& designations, uint64_t bytes,
                      const BufferHolding& holding, const DesignationInBlock& inBlock, std::string& refusal);

// Model_BrokenZRB, with one line naming the buffer, where its size at its
// largest request cannot be told or its designations do not lie on the card
// as holding asks. Asked of input (input true) or output index of bundle b
// once it is described, before anything sized by it is built, at model
// creation and in the summary alike.
StatusCode checkBufferOnCard(const zrb::Bundle& bundle, size_t b, bool input, size_t index, const NPUIODesc& desc,
                             const BufferHolding& holding);

}  // namespace ketrovan
