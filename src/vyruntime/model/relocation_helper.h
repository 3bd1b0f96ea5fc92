// Moving a relocatable model. Expansion (once, at model creation) copies every
// bundle from the cores or clusters the model was compiled for onto the targets
// the configuration names, in a common card-address space from 0x800000000;
// relocation (at every launch) moves the expanded bundles into the card memory
// the accelerator allocated and rebuilds the per-bundle maps from which NPU
// programs are patched; applyBinaryRelocations patches a program image.
//
// All operations are pure: they read bundles and build new ones, and the caller
// replaces the model file's bundles only on a valid result. A malformed model is
// an error line and an invalid result; an address that a map must hold but does
// not raises std::out_of_range("invalid map<K, T> key").
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include <vyruntime/status.h>

#include "vyruntime/engine/activation_manager.h"
#include "vyruntime/model/relocation_maps.h"
#include "zrb/zrb.h"

namespace ketrovan {

struct RelocationResult {
  bool valid = false;
  std::vector<zrb::Bundle> bundles;  // one per bundle of the model, in order; empty when invalid
  // Of an expansion: each block of the new bundles to the block of the model
  // file it lays out (an activation group's block to the group's first).
  AddressMap origins;
};

// A record's relocations: an embedded card address to the program words holding
// it (shared by every copy of the record).
using RelocationSites = zrb::RelocAddr;
using RelocationTable = zrb::RelocAddrTable;
// Per bundle: a program address to the relocations of the record that lists it.
using BinaryRelocationMaps = std::vector<std::map<uint64_t, RelocationTable>>;

class RelocationHelper {
 public:
  // Core mode Single: the targets are the model's target cores (sorted).
  RelocationResult expandCores(const std::vector<zrb::Bundle>& bundles, const std::vector<CoreId>& cores,
                               const std::vector<OffsetGroup>& offsetGroups, bool activationMode,
                               int32_t slots) const;
  // Core modes Multi and Global4: the targets are the configuration's clusters.
  RelocationResult expandClusters(const std::vector<zrb::Bundle>& bundles,
                                  const std::vector<Cluster>& clusters,
                                  const std::vector<OffsetGroup>& offsetGroups, bool activationMode,
                                  int32_t slots) const;
  // Core mode Global8: one target, the whole chip; used with activation slots only.
  RelocationResult expandGlobal8(const std::vector<zrb::Bundle>& bundles,
                                 const std::vector<OffsetGroup>& offsetGroups, int32_t slots) const;

  // Moves every card address of the model's bundles by addressMap (a block's
  // address to its allocated card address) and rebuilds both binary relocation
  // maps from the moved records. Always valid.
  RelocationResult relocate(const zrb::ZRB& zrb, BinaryRelocationMaps& imemRelocations,
                            BinaryRelocationMaps& initStartRelocations, const AddressMap& addressMap) const;
};

// Rebuilds both lists with one map per bundle: every program address of a record
// of kind 0 (imemRelocations) or 1 (initStartRelocations) to the record's
// relocations; the first record listing an address wins; other kinds add nothing.
void buildBinaryRelocationMaps(const std::vector<zrb::Bundle>& bundles,
                               BinaryRelocationMaps& imemRelocations,
                               BinaryRelocationMaps& initStartRelocations);

// The relocations of the program that bundle holds at address, or null (logged)
// when no record of the map lists it: such a program cannot be patched.
const RelocationTable* listedRelocations(const BinaryRelocationMaps& maps, size_t bundle, uint64_t address);

// Writes the mapped value of every relocation address into the program's 64-bit
// little-endian words: the low 32 bits into the low half of each low32 word, bits
// 32 to 39 into byte 1 or byte 0 of the other words. Addresses the map lacks and
// word indices past the program (trailing bytes of a partial word included) are
// skipped. A mapped value with bits above 39 cannot be written: its words are
// left alone, an error line says so and the result is Model_BrokenZRB.
StatusCode applyBinaryRelocations(const RelocationTable& relocations, uint8_t* program,
                                  uint64_t byteCount, const AddressMap& addressMap);

// What patching with a table does to a program's words, worked out once for
// all the programs that share the table: per word index, ascending, the bits
// kept and the bits written, its relocations applied in address order. Its
// status is Model_BrokenZRB (logged once) where an address cannot be written.
struct ProgramPatch {
  struct Word {
    uint32_t index = 0;
    uint64_t keep = ~uint64_t{0};
    uint64_t value = 0;
  };
  std::vector<Word> words;
  StatusCode status = StatusCode::OK;
};

// The patch of relocations through addressMap; with none, each relocation
// address is written as it stands.
ProgramPatch planBinaryRelocations(const RelocationTable& relocations, const AddressMap* addressMap = nullptr);

// Patches the program's whole words as planned; the patch's status.
StatusCode applyProgramPatch(const ProgramPatch& patch, uint8_t* program, uint64_t byteCount);

// The patches of a launch, one per table that the programs share: a program
// costs the words its patch writes, not the table's length.
class ProgramPatches {
 public:
  // The patch writing each relocation address of the table as it stands.
  const ProgramPatch& of(const RelocationTable& relocations);

 private:
  std::map<const void*, ProgramPatch> mPatches;
};

}  // namespace ketrovan
