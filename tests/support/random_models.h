// Random sound model files for the emulated card, and the same with one size
// or address word damaged, for the card-sharing checker. A seed decides
// everything; the draws use a fixed engine and distributions of our own, so a
// seed gives the same models with any standard library.
//
// Every model computes a function the checker can verify: an item is
// height x width x 64 int8 bytes (the card's layout is the host's), and a call
// returns each input item plus, bytewise modulo 256, the tables the model
// keeps (one per bundle), plus, for a model with a cache, what the previous
// call left in its cache, which then holds the call's input. Programs reach
// their data the way the runtime moves it: through the activation offset of
// the run or the register word that holds the slot's offset where slots move
// it, absolute (and relocated) elsewhere.
//
// Fixed-address models: Single mode on one or two compute cores or Multi mode
// on a cluster, one or two bundles, buffers in the cores' DDR windows (their
// own or another's), no activation registers or registers of RmemType 13, 14
// or 16/17 with a model-end section, tables in DDR or in a core's on-chip
// memory, scratch sections, caches at one place for all the model's cores.
// Relocatable models: compiled for Cluster0 Core0 and expanded to one or two
// cores, blocks holding their buffers, tables, scratch and caches, 1 to 8
// activation slots, two bundles sharing a block.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <vyruntime/model_config.h>

#include "support/zrb_writer.h"

namespace ketrovan::testing::randommodels {

// Layouts the runtime is known to get wrong; each can be left out of a run.
enum FaultClass : uint32_t {
  kFixedSlotRegisters = 1u << 0,        // fixed models with slot registers of RmemType 16/17
  kOnChipData = 1u << 1,                // fixed models keeping launch data in a core's on-chip memory
  kGapClaims = 1u << 2,                 // neighbours in the gaps between a fixed model's parts
  kSharedCacheInActivations = 1u << 3,  // a cache of two cores inside one core's activations
  kHighPlacement = 1u << 4,             // the card's first 4 GiB held: relocatable models above
  kRelocatableBounds = 1u << 5,         // damaged relocatable caches and buffers past their blocks
  kHugeSlotCounts = 1u << 6,            // damaged slot counts of 2^12 and more
  kRelocationSites = 1u << 7,           // damaged relocation sites
  kSharedActivationBlock = 1u << 8,     // relocatable input and output in one block on two cores without slots
};
inline constexpr uint32_t kAllFaultClasses = (1u << 9) - 1;

// "fixed-slot-registers,on-chip-data,...", "none" for none, "all" for all.
std::string faultClassNames(uint32_t classes);
// A comma-separated list of names, "all" or "none"; false on an unknown name.
bool parseFaultClasses(const std::string& text, uint32_t& classes);

// Draws of a seeded engine whose sequence the standard fixes.
class Rng {
 public:
  explicit Rng(uint64_t seed) : mEngine(seed) {}
  uint64_t next() { return mEngine(); }
  // In [0, n); 0 for n = 0.
  uint64_t below(uint64_t n) { return n == 0 ? 0 : mEngine() % n; }
  uint64_t between(uint64_t low, uint64_t high) { return low + below(high - low + 1); }
  bool chance(uint64_t numerator, uint64_t denominator) { return below(denominator) < numerator; }
  template <typename T>
  const T& pick(const std::vector<T>& values) {
    return values[below(values.size())];
  }

 private:
  std::mt19937_64 mEngine;
};

struct Range {
  uint64_t begin = 0;
  uint64_t end = 0;  // past the last byte
};

// Card bytes a model keeps and never writes.
struct KeptBytes {
  uint64_t address = 0;
  std::string bytes;
};

struct ModelPlan {
  std::string name;
  std::string layout;  // what was drawn, on one line
  zrbfile::ModelFile file;
  ModelConfig config;
  bool relocatable = false;
  bool multi = false;  // a call takes up to four items, item j on compute core j
  bool graph = false;  // two NPU layers: the model walks its layer graph, which takes float arrays
  uint32_t height = 1, width = 1;
  std::vector<uint8_t> addend;  // added to each item: the sum of the tables
  bool cache = false;           // adds the first cache's batch 0, then keeps the input there
  std::vector<uint64_t> cacheSizes;  // bytes of each cache's batch
  int cacheBatches = 0;
  // A fixed model's card memory in the card's model memory, per core (per
  // cluster under its global core in Multi mode): per bundle and data core the
  // activations from the lowest buffer start to the highest buffer end at every
  // slot's copy, the sections launch writes, every cache batch.
  std::map<uint32_t, std::vector<Range>> footprint;
  std::vector<KeptBytes> kept;
  uint64_t leastBytes = 0;  // relocatable: the least card memory its blocks need
  bool slotted = false;  // activation registers: slots move its activations
  uint32_t classes = 0;  // the fault classes its layout belongs to
  std::string damage;    // what was damaged; empty for a sound model
  // Launched, a damaged model still computes its function: all damage but a
  // buffer's size (the calls then have another shape) and a cache's size (the
  // cache may then reach the model's own data).
  bool keepsFunction = true;
  // The damage is the configuration's (a slot count the card cannot hold):
  // refused, it is refused as the configuration's fault, not the file's.
  bool configurationFault = false;

  uint64_t itemBytes() const { return uint64_t{height} * width * 64; }
};

class Generator {
 public:
  Generator(uint64_t seed, uint32_t classes) : mRng(seed), mClasses(classes) {}

  ModelPlan fixedModel(const std::string& name);
  ModelPlan relocatableModel(const std::string& name);
  // A fixed model on Cluster0 Core0 and Core1 whose activations fill both
  // cores' DDR windows: the card's first 4 GiB.
  ModelPlan crowdingModel(const std::string& name);
  // One size or address word of a fresh model damaged.
  ModelPlan damagedModel(const std::string& name);

  Rng& rng() { return mRng; }
  bool allows(uint32_t faultClass) const { return (mClasses & faultClass) != 0; }

 private:
  ModelPlan fixedSingle(const std::string& name);
  ModelPlan fixedMulti(const std::string& name);
  void damageFixed(ModelPlan& plan);
  void damageRelocatable(ModelPlan& plan);
  std::string tableBytes(uint64_t size);
  // Where in a DDR window a model's parts begin.
  uint64_t zoneStart();
  // A compute core, most often one of the seed's few favourites.
  uint32_t computeCore();

  Rng mRng;
  uint32_t mClasses;
  std::vector<uint32_t> mHot;
  std::vector<uint64_t> mGaps;  // where gaps of a few pages begin between earlier fixed models' parts
};

}  // namespace ketrovan::testing::randommodels
