// Where the card's memory lies, read once from the built-in hardware
// description. Each core names the start of its DDR window and of its on-chip
// memories; a window runs up to the next start of its kind (DDR or on-chip),
// the highest as far as the one below it. Models are given card memory in the
// DDR windows; an on-chip memory belongs to the cores that name it, and is
// written only under their lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <vyruntime/types.h>

namespace ketrovan {

class Platform;

struct CardRange {
  uint64_t begin = 0;
  uint64_t end = 0;  // past the last byte
};

// What a model writes, or keeps, in cores' own (on-chip) memory. A cache
// lives on between runs, and so does data its launch wrote where the lock
// running its designated core does not write it again: nothing else may be
// written over either.
struct OnChipPart {
  // Written again before the model's runs need it; kept from its launch on; a
  // cache; data one bundle of a request leaves there for a later one.
  enum class Life { Run, Launch, Cache, Passed };
  CardRange range;
  Life life = Life::Run;
  std::string what;  // "batch 0 of cache 1", "input 0 of bundle 0 at activation slot 0", ...

  bool lasting() const { return life != Life::Run; }
};

class CardMemoryMap {
 public:
  enum class Kind { None, ModelMemory, OnChip };

  // The map of the built-in description.
  static const CardMemoryMap& builtIn();
  explicit CardMemoryMap(const Platform& platform);

  // Where [begin, end) lies as a whole: in the DDR windows, in on-chip
  // memories, or neither (also when it straddles the two).
  Kind kindOf(uint64_t begin, uint64_t end) const;
  // Bytes of all DDR windows: the most card memory a model can be given.
  uint64_t modelMemoryBytes() const { return mModelMemoryBytes; }
  // The stretches of model memory, sorted: DDR windows that meet one another
  // joined into one.
  const std::vector<CardRange>& modelMemory() const { return mModelMemory; }
  // The stretches of the cores' own memories, sorted, joined as modelMemory's.
  const std::vector<CardRange>& onChipMemory() const { return mOnChipMemory; }
  // The core's DDR base; false for a core the chip lacks.
  bool ddrBase(CoreId core, uint64_t& base) const;

  // How to hold every core whose on-chip memory [begin, end) touches: one
  // core alone in Single mode, else the cluster through its global core in
  // Multi mode, or both clusters in Global8 mode. False when it touches none.
  struct Holder {
    CoreId core;
    CoreMode mode = CoreMode::Single;
  };
  bool onChipHolder(uint64_t begin, uint64_t end, Holder& holder) const;
  // The cores naming the on-chip memories [begin, end) touches, sorted; none
  // where it touches none. A cluster's global core names some memories of
  // its first compute core too.
  std::vector<CoreId> onChipCores(uint64_t begin, uint64_t end) const;

 private:
  struct Window {
    uint64_t begin;
    uint64_t end;
    std::vector<CoreId> cores;  // the cores naming it
  };
  // Windows of one kind from the starts its cores name, sorted.
  static std::vector<Window> windowsFrom(std::vector<std::pair<uint64_t, CoreId>> starts);
  // The windows as stretches, those that meet one another joined.
  static std::vector<CardRange> stretchesOf(const std::vector<Window>& windows);
  // Whether [begin, end) lies in windows that meet one another.
  static bool covers(const std::vector<Window>& windows, uint64_t begin, uint64_t end);

  std::vector<Window> mDdr;
  std::vector<Window> mOnChip;
  std::map<CoreId, uint64_t> mDdrBases;
  std::vector<CardRange> mModelMemory;
  std::vector<CardRange> mOnChipMemory;
  uint64_t mModelMemoryBytes = 0;
};

}  // namespace ketrovan
