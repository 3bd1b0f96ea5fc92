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
// or 16/17 with a model-end section, tables in DDR, in a core's on-chip
// memory or in another core's, scratch sections, caches at one place for all
// the model's cores (in DDR, in the first core's on-chip memory or another
// core's), cleared sections in another core's on-chip memory, and a model
// holding small pieces all over a 4 GiB window. Relocatable models: compiled
// for Cluster0 Core0 and expanded to one or two cores, blocks holding their
// buffers, tables, scratch and caches, 1 to 8 activation slots, two bundles
// sharing a block, programs keeping any 4 GiB window of model memory (an
// input and output block across two windows), blocks nothing is written to.
//
// Meeting models (meetingModels, from a stream of their own so that a seed's
// other models stay as they were) lay their on-chip parts over one another:
// a Single model on two cores with one section (data or cleared) at one place
// of one core's memory, designated for both cores, for the other core alone
// or for its own, each designated core's program reading it there; a Multi
// model reading a table in its own cluster's memory or the other cluster's;
// models whose tables, cleared tables and caches lie at those places and at
// tables other models keep in another core's memory, from the core whose
// memory it is or from another; and a pair under automatic allocation (one
// core chosen of two) whose candidates each keep their table in the other
// candidate's cluster memory, launched at once. Whether a designation's data
// is written again by the runs or kept from launch is decided per designation
// by the lock that runs its core (onChipPartsOf); kept parts meet no other
// model's part. Run-data models (Single, one core) keep their input and
// output in their core's cluster memory, at places other such models on the
// core use too: each call must read back its own result, and the card notes
// any host read there while no one holds the core. Some are called with
// several batch parameters, so that a call runs the bundle several times on
// one chunk of data in the core's memory.
//
// Several runs of a run-data model each read their own register value (the
// run's cache id, RmemType 15) as an offset into a table they add.
//
// Passing models (passingModels, from a third stream): two or three bundles in
// a layer graph, each adding a constant to what the one before left for it as
// IOType 5, fixed (Single on one or two cores, each with its own copy, or
// Multi; in DDR with or without slots, or all in the cores' own memory) or
// relocatable (bundles sharing their blocks), some with a variant of one
// bundle of their own called with several items; models whose output lies over
// such data in a core's own memory; and bundles of several IOType-1/2
// iterations at two slots, each adding a constant to what the one before
// wrote back. Data passed between bundles in a core's own memory is kept from
// launch (onChipPartsOf): no other model's part may lie over it.
//
// Each plan carries the checker's own reckoning of what the model holds: a
// fixed model's parts per core, worked out from its file the way the runtime
// works out a footprint, and a relocatable model's place as one piece (and,
// by blockStarts, the starts of each block for a place block by block); a
// damaged relocatable model's blocks of 2 or 4 GiB or its slot count, the
// refusal the runtime's reckoning of its blocks makes due where no card
// holds them.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <vyruntime/model_config.h>
#include <vyruntime/status.h>

#include "support/zrb_writer.h"

namespace ketrovan::testing::randommodels {

// Layouts the runtime got or gets wrong; each can be left out of a run.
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
  kOtherCoresMemory = 1u << 9,          // sections and caches of one core's model in another core's own memory
  kOnChipCaches = 1u << 10,             // caches in a core's own memory beside the core's other models
  kWindowPlacement = 1u << 11,          // relocatable blocks across two windows; a window held in pieces
  kNoCardLayouts = 1u << 12,            // damaged relocatable blocks of 2 and 4 GiB, at two slots too
  kOnChipMeetings = 1u << 13,           // models' sections, tables and caches at one place of a core's own memory
  kAutomaticAllocation = 1u << 14,      // models launched at once, each choosing its core
  kBlockPlacement = 1u << 15,           // relocatable blocks only placement block by block serves; caches refused
                                        // after placement and launched again
  kOnChipRunData = 1u << 16,            // models' inputs and outputs at one place of a core's own memory
  kPassingData = 1u << 17,              // bundles passing data on the card (IOType 5) to the next of a request
  kWriteBacks = 1u << 18,               // IOType-1/2 iterations written back at an activation slot's copy
  kLaneRequests = 1u << 19,             // requests keeping a lane or slot per request: BatchParam lists, a
                                        // bundle run twice, host layers between bundles (varyGraph)
  kWalkItems = 1u << 20,                // walks whose host layers change the item count before or between the
                                        // bundles of such requests (widenWalk)
  kEarlyEnds = 1u << 21,                // walks failing at a host layer between such bundles (failBetween)
  kTaskSlotLists = 1u << 22,            // BatchParam lists to relocatable models handing out slots task by task
  kSteadyTraffic = 1u << 23,            // BatchParam calls amid callers that never pause (trafficModel)
  kIdleCores = 1u << 24,                // a lone call and a walk passing nothing on two idle cores at the end
};
inline constexpr uint32_t kAllFaultClasses = (1u << 25) - 1;

// "fixed-slot-registers,on-chip-data,...", "none" for none, "all" for all.
std::string faultClassNames(uint32_t classes);
// A comma-separated list of names, "all" or "none"; false on an unknown or empty name.
bool parseFaultClasses(const std::string& text, uint32_t& classes);

// The cache ids a call with several batch parameters draws from: ids below
// this, each a byte offset into a run table (ModelPlan::runTable).
inline constexpr uint32_t kRunIds = 16;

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

bool overlaps(const Range& a, const Range& b);

// Where card memory lies for the runtime: in the DDR windows models are given,
// in the cores' own (on-chip) memories, or where the card has none for models
// (also a range that straddles the two, or one past the address space).
enum class Where { ModelMemory, OnChip, Nowhere };

// A piece of a fixed model's card memory on one core, as the runtime reckons
// it: per bundle and data core the activations from the lowest buffer start to
// the highest buffer end at each slot's copy, every section launch writes,
// every cache batch.
struct Part {
  enum class Kind { Activations, Section, Cache };
  Kind kind = Kind::Activations;
  size_t owner = 0;  // the bundle (the cache of a batch)
  size_t index = 0;  // the slot, section or batch
  Range range;
  Where where = Where::ModelMemory;
};

// Card bytes a model keeps and never writes.
struct KeptBytes {
  uint64_t address = 0;  // 0: where relocation put it, found after launch
  std::string bytes;
  bool onChip = false;  // in a core's own memory: kept only while no other model writes there
  uint32_t copies = 1;  // of a relocatable table: one per target core or one for all
};

// A relocatable program's address word: the 4 GiB window of model memory its
// bits 32-39 keep.
struct WindowSite {
  uint64_t address = 0;  // in the file's own terms
  uint64_t window = 0;
};

// Where a relocatable model's blocks can go as one piece: total bytes from a
// start within [low, high]. Where the card has room there, its launch must
// find it; high < low where no card holds it so.
struct Placement {
  uint64_t total = 0;
  uint64_t low = 0;
  uint64_t high = 0;
};

// What a model of the on-chip meetings is made to show (ModelPlan::shows).
enum Shows : uint32_t {
  kSeveralCoresAtOnePlace = 1u << 0,  // a section designated for two or more cores at one address
  kClearedFromOther = 1u << 1,        // a cleared section a core reads in another core's memory
  kOverOthers = 1u << 2,              // its part lies where another model's section, table or cache lies
  kRunDataShared = 1u << 3,           // its input or output lies where another model's input or output lies
  kSeveralRuns = 1u << 4,             // each call runs its bundle several times on one chunk
  kPassesData = 1u << 5,              // two or three bundles passing data on the card (IOType 5)
  kPassedOnChip = 1u << 6,            // ... in its cores' own memory
  kPassedAtSlots = 1u << 7,           // ... with activation slots (a fixed model's)
  kPassedOnCores = 1u << 8,           // ... in Single mode on two cores, each with its own copy
  kOverPassed = 1u << 9,              // its output lies where another model passes data in a core's own memory
  kIterates = 1u << 10,               // a bundle of several IOType-1/2 iterations, written back in between
  kReadsRunValues = 1u << 11,         // its several runs per call each read their own register values
  kLoneVariant = 1u << 12,            // a model passing data with a variant of one bundle of its own
  // Layer graphs of a model keeping a lane (or an activation slot) per
  // request, described again by varyGraph:
  kBatchLists = 1u << 13,   // flagged for BatchParam lists (calls of one to three runs per chunk)
  kBundleAgain = 1u << 14,  // its last layer runs its first bundle again
  kHostBetween = 1u << 15,  // a host layer between its first two bundles
  kWidened = 1u << 16,      // host layers change its walk's item count (widenWalk)
  kFailsBetween = 1u << 17,  // its walk fails, for some inputs, between its first two bundles (failBetween)
  kTaskSlots = 1u << 18,     // a relocatable model handing out slots task by task, flagged for BatchParam lists
};

// An item of a walk's result (ModelPlan::walkItems): the call's one input
// item, or its host Relu, plus the model's addend this many times.
struct WalkItem {
  bool relu = false;
  uint32_t passes = 1;
};

struct ModelPlan {
  std::string name;
  std::string layout;  // what was drawn, on one line
  zrbfile::ModelFile file;
  ModelConfig config;
  bool relocatable = false;
  bool multi = false;  // a call takes up to four items, item j on compute core j
  bool graph = false;  // two NPU layers: the model walks its layer graph, which takes float arrays
  // Its description marks it for batched language models: a call of float
  // arrays with this many batch parameters (two or more) runs the bundle that
  // many times on one chunk, each run computing the whole result again.
  uint32_t batchRuns = 0;
  // Flagged for BatchParam lists by varyGraph: a call of float arrays draws
  // one to three batch parameters, each one more run of every bundle on one
  // chunk; the result is the same for any number of runs.
  bool drawsRuns = false;
  // Of such a model: its first bundle's runs each add, from byte c of this
  // table on, where c is the run's batch parameter cache_id (an RmemType-15
  // register the program reads); the last run's sum is the result.
  std::string runTable;  // itemBytes() + kRunIds bytes
  // A bundle of IOType-1/2 input and output run this many iterations per call
  // (the call's input of this many items' height), each adding addend to what
  // the one before wrote back: the result is the first item plus iterations x
  // addend.
  uint32_t iterations = 0;
  // Of a model passing data, a variant of its own beside the layer graph: one
  // bundle of IOType-0 input and output in model memory, items of loneHeight
  // x width x 64 (another height than the graph's), adding loneAdd; called
  // with several items at once, each a chunk of its own.
  uint32_t loneHeight = 0;
  uint8_t loneAdd = 0;
  // A walk taking a host Relu first: its result's items, in order; empty
  // for a walk of the input's one item, or one changing its item count
  // (kWidened), whose result the checker works out by running it.
  std::vector<WalkItem> walkItems;
  uint32_t height = 1, width = 1;
  std::vector<uint8_t> addend;  // added to each item: the sum of the tables
  bool cache = false;           // adds the first cache's batch 0, then keeps the input there
  std::vector<uint64_t> cacheSizes;  // bytes of each cache's batch
  int cacheBatches = 0;
  std::vector<uint32_t> cores;  // the target cores (a Multi model's cluster as its global core)
  // A fixed model's card memory per core (per cluster under its global core in
  // Multi mode), worked out from its file (reckonParts).
  std::map<uint32_t, std::vector<Part>> parts;
  // On-chip memory its launch and runs write: programs, slot registers,
  // sections, caches.
  std::vector<Range> onChipWrites;
  std::vector<KeptBytes> kept;
  // Relocatable: the file's blocks, the windows its programs keep, and what
  // follows from them.
  std::vector<zrbfile::Block> blocks;
  std::vector<uint64_t> blockHolds;  // per block, the bytes from its start that lie in it
  std::vector<WindowSite> sites;
  uint64_t leastBytes = 0;  // the least card memory its blocks need
  bool ownLayoutIsPlace = false;  // laid out in model memory where its programs keep its blocks
  Placement placement;
  bool slotted = false;  // activation registers: slots move its activations
  uint32_t classes = 0;  // the fault classes its layout belongs to
  uint32_t shows = 0;    // Shows
  // Policy Auto: its launch chooses one of cores (its candidates, in order),
  // and it holds only that core's parts.
  bool automatic = false;
  std::string damage;    // what was damaged; empty for a sound model
  // Launched, a damaged model still computes its function: all damage but a
  // buffer's size (the calls then have another shape) and a cache's size (the
  // cache may then reach the model's own data).
  bool keepsFunction = true;
  // A damaged model's due refusal, at creation or at launch: the file's fault
  // or the configuration's. OK where the damage leaves a model the card may
  // hold; what its launch owes then follows from its reckoning.
  StatusCode due = StatusCode::OK;
  // Refusals accepted beside the reckoned ones, where the damage makes a
  // layout whose refusal the reckoning cannot pin down.
  std::vector<StatusCode> alsoAccepted;

  uint64_t itemBytes() const { return uint64_t{height} * width * 64; }
  uint64_t loneBytes() const { return uint64_t{loneHeight} * width * 64; }
};

// What the runtime's memory map says of [begin, begin + size).
Where whereIs(uint64_t begin, uint64_t size);
// A fixed model's parts per core, from its file and target cores.
std::map<uint32_t, std::vector<Part>> reckonParts(const ModelPlan& plan);
// Whether a fixed model has a part where the card has no memory for models,
// two of its cores designate the same memory for different data, or two
// batches of one cache meet (the file's fault each way).
bool partsOutside(const ModelPlan& plan);
bool coresOverlap(const ModelPlan& plan);
bool batchesOverlap(const ModelPlan& plan);
// The model memory a fixed model claims: its parts there, joined where they
// overlap or touch.
std::vector<Range> claimsOf(const ModelPlan& plan);
// A relocatable model's least card memory and its place as one piece.
void reckonPlacement(ModelPlan& plan);

// A piece of what a model writes in cores' own memory, by the rule both its
// launch's claims and its runs follow: the lock that runs a designation's
// core decides. Memory that lock holds its runs write again when another
// model ran there; memory it does not hold is written once, at launch, and
// kept (as is a cache). Kept parts meet no other model's parts. Imprecise:
// the checker does not know the bytes exactly (register images, a
// relocatable model's programs), so a meeting there may go either way.
struct OnChipPart {
  Range range;
  bool kept = false;
  bool precise = true;
  bool section = false;  // a section the launch writes
  // Data one bundle passes to the next (IOType 5) of a model of two or more
  // bundles: kept from launch (a lasting part), the runtime's claim at least
  // this range, so that any part over it is due a refusal.
  bool passed = false;
  std::string what;
};
// Whether the lock that runs the core (its cluster's in Multi mode) holds
// the whole range: every core naming memory the range touches is held (a
// global core names some of its first compute core's memory too).
bool lockHolds(uint32_t core, bool multi, const Range& range);
// A model's parts in cores' own memory for these target cores (a Multi
// model's as global cores).
std::vector<OnChipPart> onChipPartsOf(const ModelPlan& plan, const std::vector<uint32_t>& cores);
// How two models' on-chip parts meet: none, a meeting only imprecise parts
// make (it may be refused), or one due a refusal; the parts that meet.
enum class Meeting { None, Maybe, Due };
Meeting keptMeeting(const std::vector<OnChipPart>& a, const std::vector<OnChipPart>& b, std::string& what);
// Whether two models' restored sections meet on a core's own memory.
bool restoredMeet(const std::vector<OnChipPart>& a, const std::vector<OnChipPart>& b);
// The plan held on these target cores alone: its parts reckoned for them.
ModelPlan onCores(const ModelPlan& plan, const std::vector<uint32_t>& cores);

// The refusal a relocatable model's file and configuration are due before
// anything is allocated, by the runtime's reckoning of its blocks (offset
// groups, slot copies, copies per target, the windows its programs keep):
// the file's or the configuration's fault where no card holds the blocks
// (the configuration's where one slot's copies would fit) or the copies of
// its slots pass the card; OK where an empty card holds them. Unsure where the
// figures lie too near a limit to say, or where the host's memory decides.
struct Refusal {
  StatusCode status = StatusCode::OK;
  bool unsure = false;
};
Refusal relocatableRefusal(const ModelPlan& plan);

// A relocatable model's block as the runtime lays it out (an activation
// offset group's blocks as one block of every copy, a block of one copy per
// target once per target) with the starts its programs allow: each address
// a program keeps stays in its window, and the block lies within those
// windows and model memory.
struct BlockStarts {
  uint64_t size = 0;
  uint64_t first = 0;
  uint64_t last = 0;
};
// False where the checker cannot tell the starts (a block laid out from
// several of the file's, or of several copies, kept in two windows), or the
// model has more blocks than the runtime searches exhaustively (16).
bool blockStarts(const ModelPlan& plan, std::vector<BlockStarts>& blocks);
// Whether the blocks fit in model memory outside held, each on its own at a
// start of its starts on the grain: some order of them, each at its lowest
// such start past the one before, does.
bool roomBlockByBlock(const std::vector<BlockStarts>& blocks, std::vector<Range> held, uint64_t grain);

// A model of two or three bundles in a layer graph whose requests each keep
// a lane or an activation slot from their first bundle to their last (one
// passing data on the card, or a relocatable one whose bundles share a block
// at activation slots), described again with what the draws give: flagged
// for BatchParam lists (ModelPlan::drawsRuns), a last layer running its first
// bundle again on the result (what that leaves no one reads), a host layer
// between its first two bundles (beside them, copying the input, where the
// card passes the data; in their row, copying it, where the host does).
// False, the plan as it was, for any other model or where nothing was drawn.
bool varyGraph(ModelPlan& plan, Rng& rng);

// A walk of such a model changing the number of items its bundles get, from
// the one the call gives (random_walk_models.cc): one to three runs of its
// row of bundles, each on a number of items drawn first (mostly within the
// model's lanes, and more than the run before), made by host layers whose
// items the shapes tell, in the shapes that stress a count of them (Tile of
// repeats shorter than, as long as and longer than the operand's rank, all 1
// or not; Concatenate on axis 0, -4 and other negative axes; element-wise
// layers broadcasting constants and operands of lower rank or of several
// items; Cast, comparisons, Where, Mod); and, on a model with a variant of
// one bundle of its own, that bundle (passing nothing on) on more chunks than
// the lanes, now and then alone. Its result and the items each bundle gets
// are the checker's to work out by running the graph (checker/host_walk.h).
// Its draws are its own, seeded by two of rng's. False, the plan as it was,
// for a model keeping no lane per request, with a cache, or already varied.
bool widenWalk(ModelPlan& plan, Rng& rng);
// A host layer beside such a model's row between its first two bundles that
// fails where the call's input holds a byte outside [-kGatherBound,
// kGatherBound): a Gather on the item's last axis, of the input's bytes as
// indices. The walk then ends after its first bundle with
// Model_PredictError. False, the plan as it was, for another model.
inline constexpr int kGatherBound = 64;
bool failBetween(ModelPlan& plan);
// A sound relocatable model of one bundle at activation slots without a
// cache, whose slots the runtime hands out task by task, described as a host
// Relu of the input, then the bundle flagged for BatchParam lists
// (ModelPlan::drawsRuns). False, the plan
// as it was, for another.
bool flagTaskSlotLists(ModelPlan& plan);
// The lanes the runtime builds for a model: one per watchdog (target core,
// or cluster in Multi mode) and agreeing slot (where every bundle keeps the
// data it passes on at one offset) for a fixed model passing data, one per
// agreeing slot for a relocatable one, one per slot for a relocatable one
// whose requests keep a slot without passing data; 0 for a model without.
size_t walkLanes(const ModelPlan& plan);
// Chunks of the items a bundle of the model gets: four items each in Multi
// mode, one else.
size_t chunksOf(const ModelPlan& plan, size_t items);
// The result a call of the plain walk of one item input owes.
std::vector<int8_t> walkResult(const ModelPlan& plan, const std::vector<int8_t>& input);
// A model for steady traffic (random_walk_models.cc), flagged for BatchParam
// lists, a host Relu before its bundles, each of whose programs sleeps 2 ms
// and adds a constant or a table; its result is the input's Relu plus its
// addend. Without lanes: fixed, Single mode on the first-th compute core (of
// the eight, cluster by cluster, round), one bundle, its activations past
// every other model's zones of the core's DDR window. With lanes:
// Generator::steadyRelocatable, three lanes.
ModelPlan trafficModel(const std::string& name, Rng& rng, bool lanes, size_t first);

// A sound relocatable model of one bundle on one core without slots whose
// programs keep one window of model memory, laid out in model memory where they keep it:
// every file address in a block moved into that window, so that the file's
// own layout is a place; false, with the plan as it was, for any other.
bool layOutInModelMemory(ModelPlan& plan);
// count more blocks nothing is written to, after the plan's others in the
// file; of at most largest bytes each where it is not 0.
void addEmptyBlocks(ModelPlan& plan, size_t count, Rng& rng, uint64_t largest = 0);
// A model laid out in model memory (layOutInModelMemory) with more than 16
// blocks, one a byte larger than the smallest its programs keep at its
// window's start, below the others, and the rest no larger than that one: where the card's model
// memory is held but for the file's own layout, only that layout holds the
// blocks (one by one with the fewest starts first, the smallest goes below
// the others and leaves the one there no room). False where the model does
// not allow it.
bool ownLayoutOnly(ModelPlan& plan, Rng& rng);

class Generator {
 public:
  Generator(uint64_t seed, uint32_t classes)
      : mRng(seed),
        mMeetRng(seed ^ 0x6d656574696e6773ull),
        mPassRng(seed ^ 0x70617373696e6773ull),
        mClasses(classes) {}

  ModelPlan fixedModel(const std::string& name);
  ModelPlan relocatableModel(const std::string& name);
  // A fixed model on Cluster0 Core0 and Core1 whose activations fill both
  // cores' DDR windows: the card's first 4 GiB, now and then but a little
  // at its end.
  ModelPlan crowdingModel(const std::string& name);
  // A fixed model that also holds 64 KiB every few MiB of a 4 GiB window
  // above the first, where relocatable models must find room between.
  ModelPlan fragmentingModel(const std::string& name);
  // One size or address word of a fresh model damaged.
  ModelPlan damagedModel(const std::string& name);
  // Models meeting on cores' own memory, drawn from a stream of their own
  // (the other models of a seed stay as they were): sections designated for
  // several cores at one place read by each, cleared sections read from
  // another core, and models whose sections, tables and caches lie over
  // those places and over tables in another core's memory (named o0, o1,
  // ...); and a pair of models under automatic allocation meant to be
  // launched at once (a0, a1), each keeping launch data in the other
  // candidate core's memory.
  std::vector<ModelPlan> meetingModels();
  // A sound relocatable model only placement block by block serves: its
  // table kept two windows from its other blocks, so no piece holds them,
  // and now and then two blocks no room is found for where the one with the
  // fewer starts goes lowest first (Y, kept in a window from its start,
  // nearly filling it, and S after it, kept there and in the next window).
  ModelPlan blockPlacementModel(const std::string& name);
  // A relocatable model of two bundles sharing a block at three activation
  // slots moved by a register word, each program sleeping 2 ms first: each
  // request keeps a slot of the three from its first bundle to its last.
  ModelPlan steadyRelocatable(const std::string& name);
  // Models whose bundles pass data on the card (random_passing_models.cc),
  // from a stream of draws of their own: two or three bundles in a layer
  // graph, each adding a constant (or a table) to what the one before left
  // for it as IOType 5, in model memory or in their cores' own memory, fixed
  // with or without activation slots, on one or two Single-mode cores or in
  // Multi mode, and relocatable (p0, p1, ...); models whose output lies where
  // one of those passes its data in a core's own memory (z0, ...); and
  // bundles of several IOType-1/2 iterations at activation slots (i0, ...).
  std::vector<ModelPlan> passingModels();

  Rng& rng() { return mRng; }
  bool allows(uint32_t faultClass) const { return (mClasses & faultClass) != 0; }

 private:
  ModelPlan fixedSingle(const std::string& name);
  ModelPlan fixedMulti(const std::string& name);
  // How a relocatable model's blocks may be placed: in one piece; only block
  // by block (its table two windows away); only block by block and not with
  // the fewest starts first.
  enum class Placing { OnePiece, TableApart, FewestStartsTrap };
  // A relocatable model whose programs keep this 4 GiB window; with chain
  // (2 or 3), of that many bundles sharing their blocks in a row, passing
  // the data between them as IOType 5 where passOnCard; with registerSlots,
  // that many activation slots moved by a register word, whatever was
  // drawn; its programs sleeping sleepMs first.
  ModelPlan relocatable(const std::string& name, uint64_t window, Placing placing = Placing::OnePiece,
                        size_t chain = 0, bool passOnCard = false, int32_t registerSlots = 0, uint32_t sleepMs = 0);
  void damageFixed(ModelPlan& plan);
  void damageRelocatable(ModelPlan& plan);
  std::string tableBytes(uint64_t size);
  // Where in a DDR window a model's parts begin; for a model meeting others
  // on a core's own pages, in zones past those of the rest.
  uint64_t zoneStart();
  uint64_t meetingZone();
  // A compute core, most often one of the seed's few favourites.
  uint32_t computeCore();
  // A compute core none of these, most often a favourite.
  uint32_t otherCore(const std::vector<uint32_t>& taken);
  // Pages of a core's on-chip memory no other model of the seed writes; 0
  // when that memory has no more.
  uint64_t ownPages(uint64_t memory, uint64_t bytes);
  // One of the first four pages of a core's cluster memory, which its models
  // share: most often one an earlier model took.
  uint64_t sharedPage(uint32_t core);
  // A 4 GiB window of model memory for a relocatable program: the first most
  // often.
  uint64_t programWindow();
  // The meeting models (random_meeting_models.cc).
  ModelPlan spreadModel(const std::string& name, size_t index);
  ModelPlan overModel(const std::string& name, size_t index);
  ModelPlan multiMeetingModel(const std::string& name, size_t index);
  std::vector<ModelPlan> automaticPair();
  // A model whose input and output lie in its core's own memory, at places
  // other such models on the core use too.
  ModelPlan runDataModel(const std::string& name, size_t index);
  // A place of a core's own memory for a table of these bytes that models
  // meet at, most often one taken before.
  struct MeetingPlace {
    uint64_t address = 0;
    uint32_t holder = 0;  // the core whose memory it is
  };
  MeetingPlace meetingPlace(uint32_t nearCore);
  // The passing models (random_passing_models.cc).
  ModelPlan passingFixed(const std::string& name);
  ModelPlan passingMulti(const std::string& name);
  ModelPlan passingRelocatable(const std::string& name);
  ModelPlan overPassedModel(const std::string& name, const ModelPlan& passing, const MeetingPlace& at);
  ModelPlan iterationModel(const std::string& name);

  Rng mRng;
  Rng mMeetRng;
  Rng mPassRng;
  uint32_t mClasses;
  std::vector<uint32_t> mHot;
  std::vector<uint64_t> mGaps;  // where gaps of a few pages begin between earlier fixed models' parts
  uint64_t mPiecesWindow = 0;   // the window the fragmenting model holds in pieces
  uint64_t mPiecesStep = 0;     // how far apart its pieces lie
  std::map<uint64_t, uint64_t> mOwnPages;  // per on-chip memory, the next page no model writes yet
  // Per core, the shared pages of its cluster memory earlier models' tables
  // and caches take.
  std::map<uint32_t, std::vector<uint64_t>> mSharedPages;
  // Places in cores' own memory other models' tables lie at: those of the
  // meeting models and tables in another core's memory.
  std::vector<MeetingPlace> mMeetingPlaces;
  // The run-data places of cores' own memory models took, and their cores.
  std::vector<uint64_t> mRunDataPlaces;
  std::vector<uint32_t> mRunDataCores;
  size_t mPassingSlices = 0;  // the DDR slices the passing models took
};

}  // namespace ketrovan::testing::randommodels
