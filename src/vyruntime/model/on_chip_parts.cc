// A model's parts in cores' own memory, and the check that its runs write
// only the own memory of the cores they hold (see the header).
#include "vyruntime/model/on_chip_parts.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <map>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "vyruntime/base/log.h"
#include "vyruntime/base/saturating.h"
#include "vyruntime/card/core_locks.h"
#include "vyruntime/engine/npu_task_scheduler.h"
#include "vyruntime/engine/register_memory.h"
#include "vyruntime/model/model_checks.h"
#include "vyruntime/model/model_footprint.h"
#include "vyruntime/model/model_impl.h"

namespace ketrovan {
namespace {

// Borrows FootprintPart's wording for a message, setting just the three fields that name the part.
std::string described(FootprintPart::Kind kind, size_t bundle, size_t index) {
  FootprintPart part;
  part.kind = kind;
  part.bundle = bundle;
  part.index = index;
  return part.describe();
}

// One pass over a model for a given set of target cores. It gathers the ranges that touch on-chip
// memory into the caller's list, and checks for each watchdog lock that what its runs write stays
// within the memory the lock holds. Launch sections and caches are gathered without that check.
class OnChipWalk {
 public:
  // The model, the cores and the list are kept by reference and must outlive the walk. Earlier
  // contents of the list are discarded. The run-data flags get one entry per operation
  // description, which is what lets addCopies index them by bundle.
  OnChipWalk(const ModelImpl& model, const std::vector<CoreId>& cores, std::vector<OnChipPart>& parts, bool report,
             RunDataOnChip* runData = nullptr)
      : mModel(model), mCores(cores), mParts(parts), mMode(model.mConfig.getCoreMode()), mReport(report),
        mRunData(runData) {
    mParts.clear();
    if (mRunData != nullptr) {
      mRunData->inputs.assign(model.mNPUOpDescs.size(), false);
      mRunData->outputs.assign(model.mNPUOpDescs.size(), false);
    }
  }

  // Stops at the first part that fails, so after an error the list holds just the parts added up
  // to then.
  StatusCode walk() {
    addLaunchParts();
    for (const std::vector<CoreId>& lock : watchdogCores(mMode, mCores))
      if (!addPrograms(lock) || !addRegisters(lock) || !addBuffers(lock)) return StatusCode::Model_BrokenZRB;
    return StatusCode::OK;
  }

 private:
  // Adds [begin, begin + size) where it touches on-chip memory.
  void add(uint64_t begin, uint64_t size, OnChipPart::Life life, std::string what) {
    // The range is recorded whole, even where just a piece of it touches on-chip memory.
    const uint64_t end = saturatingAdd(begin, size);
    if (end == begin || CardMemoryMap::builtIn().onChipCores(begin, end).empty()) return;
    mParts.push_back({{begin, end}, life, std::move(what)});
  }

  // What a run holding lock writes (or its cores write): false, with the
  // line, where it lies in the own memory of a core the lock does not hold.
  bool written(const std::vector<CoreId>& lock, const CoreId& designated, uint64_t begin, uint64_t size,
               std::string what, OnChipPart::Life life = OnChipPart::Life::Run) {
    // The ownership check comes before add, so a refused range never enters the list. An empty
    // range passes without a check.
    const uint64_t end = saturatingAdd(begin, size);
    if (end == begin) return true;
    if (!CoreLocks::holdsOnChip(lock, mMode, begin, end)) {
      // A caller that is merely asking gets the failure without a line in the log.
      if (!mReport) return false;
      // The descriptions start in lower case, and here one opens the sentence: "the program in
      // section 2" becomes "The program in section 2". The cast to unsigned char is needed because
      // toupper is undefined for negative char values.
      what[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(what[0])));
      VY_LOG_ERROR("{} designated for core [{:x}] takes {} bytes at 0x{:x}, in the own memory of core [{:x}], which "
                   "the model's runs on core [{:x}] do not hold: the model file is broken.",
                   what, model_checks::packedCoreKey(designated), size, begin,
                   model_checks::packedCoreKey(onChipOwner(begin, end)), model_checks::packedCoreKey(lock.front()));
      return false;
    }
    add(begin, size, life, std::move(what));
    return true;
  }

  // Sets core to the designation's effective core even when it returns false. Targets are matched
  // by cluster and core alone.
  bool onTarget(const zrb::Designation& designation, CoreId& core) const {
    core = model_checks::effectiveCore(designation);
    return std::any_of(mCores.begin(), mCores.end(), [&](const CoreId& target) {
      return target.cluster == core.cluster && target.core == core.core;
    });
  }

  // Sections launch writes, each designation as the launch-data rule has it,
  // and every batch of every cache, on the target cores.
  void addLaunchParts() {
    // Built from the same mode and cores as walk(), so the rule divides the cores into the same
    // locks that are checked afterwards.
    const LaunchDataRule rule(mMode, mCores);
    const auto& bundles = mModel.mZRB.getBundles();
    for (size_t b = 0; b < bundles.size(); ++b) {
      const auto& sections = bundles[b].getSectionBinaries();
      for (size_t i = 0; i < sections.size(); ++i) {
        if (!writtenAtLaunch(sections[i])) continue;
        for (const zrb::Designation& designation : sections[i].designations) {
          CoreId core;
          if (!onTarget(designation, core)) continue;
          // True when no lock writes the section again: its bytes then have to last from the
          // launch, hence Life::Launch. With a restorer the section is renewed by the runs and
          // counts as Life::Run.
          const bool kept = !rule.restorer(core, designation.address, sections[i].size);
          add(designation.address, sections[i].size, kept ? OnChipPart::Life::Launch : OnChipPart::Life::Run,
              described(FootprintPart::Kind::Section, b, i));
        }
      }
    }
    const std::vector<ModelCacheEntry> caches = buildCacheEntries(mModel.mNPUOpDescs);
    for (size_t c = 0; c < caches.size(); ++c) {
      for (size_t batch = 0; batch < caches[c].batches.size(); ++batch) {
        // Each batch has designations of its own, but all batches of a cache share one size.
        for (const zrb::Designation& designation : caches[c].batches[batch].designations) {
          CoreId core;
          if (onTarget(designation, core))
            add(designatedAddress(designation), caches[c].size, OnChipPart::Life::Cache,
                described(FootprintPart::Kind::Cache, c, batch));
        }
      }
    }
  }

  // The programs a watchdog of these cores loads (of an Init bundle the first
  // alone), and a supplementary program with the programs written back after it.
  bool addPrograms(const std::vector<CoreId>& lock) {
    // Narrower than onTarget alone: the core must also belong to this lock, so a program for
    // another lock's core is left to that lock's turn.
    auto ours = [&](const zrb::Designation& designation, CoreId& core) {
      return onTarget(designation, core) && std::find(lock.begin(), lock.end(), core) != lock.end();
    };
    const auto& bundles = mModel.mZRB.getBundles();
    for (size_t b = 0; b < bundles.size(); ++b) {
      const auto& sections = bundles[b].getSectionBinaries();
      const ImemInitKind kind = imemInitKindOf(bundles[b]);
      // Starts afresh for each bundle and each lock, and counts designations rather than sections.
      // If an Init bundle has programs for this lock in sections 1 and 3, the one in section 1 is
      // checked and the one in section 3 is passed over; a second designation of section 1 would
      // be passed over too.
      bool loaded = false;
      for (size_t i = 0; i < sections.size(); ++i) {
        if (!isLoadedProgram(kind, sections[i].sectionType)) continue;
        for (const zrb::Designation& designation : sections[i].designations) {
          CoreId core;
          if (!ours(designation, core) || (kind == ImemInitKind::Init && loaded)) continue;
          loaded = true;
          if (!written(lock, core, designation.address, sections[i].size,
                       fmt::format("the program in section {} of bundle {}", i, b)))
            return false;
        }
      }
      // Here the main programs are gone through without the Init limit above, since they are
      // written back whichever was loaded first. A program that was also loaded can therefore
      // appear twice in the list, with the same range.
      if (!hasSupplementary(bundles[b])) continue;
      for (size_t i = 0; i < sections.size(); ++i) {
        const bool supplementary = isSupplementaryProgram(sections[i].sectionType);
        if (!supplementary && !isMainProgram(sections[i].sectionType)) continue;
        for (const zrb::Designation& designation : sections[i].designations) {
          CoreId core;
          if (ours(designation, core) &&
              !written(lock, core, designation.address, sections[i].size,
                       fmt::format("the {} in section {} of bundle {}",
                                   supplementary ? "supplementary program" : "program written back", i, b)))
            return false;
        }
      }
    }
    return true;
  }

  static bool hasSupplementary(const zrb::Bundle& bundle) {
    const auto& sections = bundle.getSectionBinaries();
    return std::any_of(sections.begin(), sections.end(),
                       [](const zrb::SectionBinary& section) { return isSupplementaryProgram(section.sectionType); });
  }

  // Each bundle's register image, on every register core of the watchdog,
  // where its set-up puts it; a supplementary program's argument registers.
  bool addRegisters(const std::vector<CoreId>& lock) {
    const CoreId own = lock.front();
    const std::vector<CoreId> cores = RegisterMemory::registerCores(lock, mCores);
    // The bases let an image described for the lock's first core be carried over to the other
    // register cores.
    const std::map<CoreId, uint64_t> bases = RegisterMemory::registerBases(cores);
    const auto ownBase = bases.find(own);
    const uint64_t base = ownBase == bases.end() ? 0 : ownBase->second;
    const auto& bundles = mModel.mZRB.getBundles();
    for (size_t b = 0; b < mModel.mNPUOpDescs.size(); ++b) {
      const CoreRmemMap& registers = mModel.mNPUOpDescs[b].mCoreRmemAddresses;
      const auto entries = registers.find(own);
      if (entries != registers.end() && !entries->second.empty()) {
        // Start values that any entry replaces; the check for an empty list above ensures there is
        // at least one.
        uint64_t lo = std::numeric_limits<uint64_t>::max(), hi = 0;
        for (const RmemAddress& entry : entries->second) {
          lo = std::min(lo, entry.address);
          hi = std::max(hi, entry.address);
        }
        // An image below the own core's register memory is refused at set-up.
        for (const CoreId& core : cores) {
          const auto at = bases.find(core);
          // The image keeps its distance from the own core's base, rounded down to a whole 4-byte
          // register. With an own base of 0x1000 and entries from 0x1008 to 0x1014, a core whose
          // base is 0x5000 gets 0x14 - 0x8 + 4 = 16 bytes at 0x5008; the + 4 takes in the last
          // register itself. The lo >= base test also keeps the unsigned subtraction from
          // wrapping.
          if (lo >= base && at != bases.end() &&
              !written(lock, core, at->second + (lo - base) / 4 * 4, hi - lo + 4,
                       fmt::format("the register image of bundle {}", b)))
            return false;
        }
      }
      // The loop runs over operation descriptions, so the index has to be checked before it is
      // used on the bundles.
      if (b >= bundles.size() || !hasSupplementary(bundles[b])) continue;
      for (const CoreId& core : lock) {
        const auto found = registers.find(core);
        if (found == registers.end()) continue;
        // Argument registers are taken at the address in each core's own entries, with no shift
        // between bases, and each as a separate 4-byte write.
        for (const RmemAddress& entry : found->second) {
          const bool argument = std::find(kSupplementaryArgumentTypes.begin(), kSupplementaryArgumentTypes.end(),
                                          entry.type) != kSupplementaryArgumentTypes.end();
          if (argument && !written(lock, core, entry.address, 4,
                                   fmt::format("register {} of bundle {}", entry.index, b)))
            return false;
        }
      }
    }
    return true;
  }

  // Inputs and outputs of the watchdog's data cores at their largest request
  // and every slot's copy, and the write-backs of IOType 1 and 2 outputs.
  bool addBuffers(const std::vector<CoreId>& lock) {
    const std::vector<CoreId> data = NPUOpDesc::dataCores(mMode, lock, mCores, lock.front());
    for (size_t b = 0; b < mModel.mNPUOpDescs.size(); ++b) {
      const NPUOpDesc& op = mModel.mNPUOpDescs[b];
      // Without its bundle a description has no input or output records to go through.
      if (op.mBundle == nullptr) continue;
      const auto& inputs = op.mBundle->getInputs();
      const auto& outputs = op.mBundle->getOutputs();
      // Creation describes every record; sized by a description, never guessed.
      const std::vector<uint64_t> inputBytes = largestBytes(inputGeometriesOf(op));
      const std::vector<uint64_t> outputBytes = largestBytes(outputGeometriesOf(op));
      // The sizes are looked up below by the record's index, so a differing count would pair a
      // buffer with the wrong size or read past the end.
      if (inputBytes.size() != inputs.size() || outputBytes.size() != outputs.size()) {
        VY_LOG_ERROR("Bundle {} has {} inputs and {} outputs but {} and {} buffer descriptions: the model file is "
                     "broken.",
                     b, inputs.size(), outputs.size(), inputBytes.size(), outputBytes.size());
        return false;
      }
      for (const CoreId& core : data) {
        for (size_t i = 0; i < inputs.size(); ++i)
          if (!addCopies(lock, core, b, i, designationOf(inputs[i], core), true, inputBytes[i], lifeOf(inputs[i])))
            return false;
        for (size_t o = 0; o < outputs.size(); ++o) {
          if (!addCopies(lock, core, b, o, designationOf(outputs[o], core), false, outputBytes[o], lifeOf(outputs[o])))
            return false;
          // A write-back pairs output o with input o by position, so an output beyond the last
          // input has no place to go back to.
          if (o >= inputs.size() || (outputs[o].ioType != 1 && outputs[o].ioType != 2)) continue;
          const zrb::Designation* back = designationOf(inputs[o], core);
          if (back == nullptr) continue;
          // A copy outside the cores' own memory is written under any lock.
          const auto bundle = static_cast<int32_t>(b);
          // The target is the input's address with the input's slot offsets (the true passed
          // below), but the length is the output's, since those are the bytes that get copied. For
          // output 1 of 256 bytes, slot s covers 256 bytes from input 1's address plus the input
          // offset of slot s.
          const uint64_t from = designatedAddress(*back);
          const bool held = mModel.mActivationManager.forSlotsMeeting(
              bundle, true, from, outputBytes[o], CardMemoryMap::builtIn().onChipMemory(), [&](int32_t slot) {
                const uint64_t at = saturatingAdd(from, mModel.mActivationManager.getOffset(bundle, slot, true));
                return written(lock, core, at, outputBytes[o],
                               fmt::format("the write-back of output {} of bundle {} at activation slot {}", o, b,
                                           slot));
              });
          if (!held) return false;
        }
      }
    }
    return true;
  }

  // Data the card keeps (IOType 5) in a model whose bundles pass it on lives
  // from one lock to a later one: no other model's run may write it between.
  template <typename Record>
  OnChipPart::Life lifeOf(const Record& record) const {
    // Both conditions are needed: IOType 5 data in a model that does not pass data on is treated
    // like any other run buffer.
    return mModel.mPassesData && record.ioType == 5 ? OnChipPart::Life::Passed : OnChipPart::Life::Run;
  }

  static std::vector<uint64_t> largestBytes(const std::vector<IOBufferGeometry>& geometries) {
    std::vector<uint64_t> bytes;
    for (const IOBufferGeometry& geometry : geometries) {
      // The start value also matters to the check: where largestBufferBytes leaves it alone, one
      // byte remains and the address is still tested, while a size of zero would pass written() as
      // an empty range.
      uint64_t largest = 1;  // creation refuses a buffer whose size is not told
      largestBufferBytes(geometry, largest);
      bytes.push_back(largest);
    }
    return bytes;
  }

  template <typename Record>
  static const zrb::Designation* designationOf(const Record& record, const CoreId& core) {
    // The first match wins. The pointer leads into the record, so it is valid as long as the
    // record's designations are left unchanged; null means that the record has nothing for this
    // core.
    for (const zrb::Designation& designation : record.designations)
      if (model_checks::effectiveCore(designation) == core) return &designation;
    return nullptr;
  }

  // Input (output) i of bundle b designated for core, at every slot's copy.
  bool addCopies(const std::vector<CoreId>& lock, const CoreId& core, size_t b, size_t i,
                 const zrb::Designation* designation, bool input, uint64_t bytes, OnChipPart::Life life) {
    // A buffer that is not designated for this core puts nothing there, so there is nothing to
    // refuse.
    if (designation == nullptr) return true;
    const ActivationManager& slots = mModel.mActivationManager;
    // At least one slot, since a count of zero would make the last slot below -1.
    const int32_t count = std::max(slots.count, 1);
    const auto bundle = static_cast<int32_t>(b);
    // Copies that all lie outside the cores' own memory (a relocatable
    // model's, in its blocks): one look at the span they cover, from the
    // first slot's to the last's (the copies lie a stride apart).
    const uint64_t first = slots.getOffset(bundle, 0, input), last = slots.getOffset(bundle, count - 1, input);
    // Ordered here because the last slot's offset may be the smaller one.
    const uint64_t low = std::min(first, last), high = std::max(first, last);
    const uint64_t address = designatedAddress(*designation);
    uint64_t begin = 0, span = 0;
    // With the address at 0x1000, four slots 0x100 apart and 0x80 bytes each, the span is 0x300 +
    // 0x80, so a single look at [0x1000, 0x1380) settles all four. If either sum overflows, the
    // shortcut is not taken and the slots are gone through below.
    if (!__builtin_add_overflow(address, low, &begin) && !__builtin_add_overflow(high - low, bytes, &span) &&
        CardMemoryMap::builtIn().onChipCores(begin, saturatingAdd(begin, span)).empty())
      return true;
    // Set before the slots are checked, and from the span rather than the copies. It can therefore
    // be true where just a gap between two copies meets on-chip memory, and it stays set when a
    // copy is refused.
    if (mRunData != nullptr) (input ? mRunData->inputs : mRunData->outputs)[b] = true;
    // A copy outside the cores' own memory is written under any lock.
    return slots.forSlotsMeeting(bundle, input, address, bytes, CardMemoryMap::builtIn().onChipMemory(),
                                 [&](int32_t slot) {
                                   return written(lock, core, address + slots.getOffset(bundle, slot, input), bytes,
                                                  fmt::format("{} {} of bundle {} at activation slot {}",
                                                              input ? "input" : "output", i, b, slot),
                                                  life);
                                 });
  }

  const ModelImpl& mModel;
  const std::vector<CoreId>& mCores;  // the target cores walked
  std::vector<OnChipPart>& mParts;
  const CoreMode mMode;
  const bool mReport;
  // Null when the caller did not ask which bundles have run data on-chip.
  RunDataOnChip* mRunData;
};

}  // namespace

// The locks are worked out once here, so asking for the restorer of many sections does not divide
// the cores again.
LaunchDataRule::LaunchDataRule(CoreMode mode, const std::vector<CoreId>& cores)
    : mMode(mode), mLocks(watchdogCores(mode, cores)) {}

// Two conditions must hold: some lock holds the designated core, and that same lock holds the
// memory written. Just the first lock holding the core is considered; if the range lies outside
// what it holds, the answer is none, even if another lock holds that memory. The lock is named by
// its first core, the key under which OnChipImage files its ranges.
std::optional<CoreId> LaunchDataRule::restorer(const CoreId& designated, uint64_t address, uint64_t size) const {
  const auto lock = std::find_if(mLocks.begin(), mLocks.end(), [&](const std::vector<CoreId>& cores) {
    return CoreLocks::holdsCore(cores, mMode, designated);
  });
  const bool holdsMemory =
      lock != mLocks.end() && CoreLocks::holdsOnChip(*lock, mMode, address, saturatingAdd(address, size));
  if (!holdsMemory) return std::nullopt;
  return lock->front();
}

// Walks all of the model's target cores and logs whatever it refuses. runData may be null.
StatusCode onChipPartsOf(const ModelImpl& model, std::vector<OnChipPart>& parts, RunDataOnChip* runData) {
  return OnChipWalk(model, model.mTargetCores, parts, true, runData).walk();
}

// For a choice of cores that need not be the model's own targets; report false turns a refusal
// into a status without the log line from written().
StatusCode onChipPartsOf(const ModelImpl& model, const std::vector<CoreId>& cores, std::vector<OnChipPart>& parts,
                         bool report) {
  return OnChipWalk(model, cores, parts, report).walk();
}

// A range can touch the memory of several cores. The first that is not a GlobalCore is preferred,
// then the first of any kind; a range outside on-chip memory gives a default CoreId, which does
// not tell the caller that no owner was found.
CoreId onChipOwner(uint64_t begin, uint64_t end) {
  const std::vector<CoreId> cores = CardMemoryMap::builtIn().onChipCores(begin, end);
  const auto compute =
      std::find_if(cores.begin(), cores.end(), [](const CoreId& core) { return core.core != Core::GlobalCore; });
  return compute != cores.end() ? *compute : cores.empty() ? CoreId{} : cores.front();
}

// Compares each pair in list order and stops at the first overlap in which at least one side is
// lasting; two parts that both do not last may share memory. Ranges are half-open, so [0x100,
// 0x200) and [0x200, 0x300) do not meet. On true, inA and inB point into the two lists, which must
// stay unchanged while the pointers are used; on false they are left as they were.
bool firstLastingOverlap(const std::vector<OnChipPart>& a, const std::vector<OnChipPart>& b, const OnChipPart*& inA,
                         const OnChipPart*& inB) {
  for (const OnChipPart& x : a) {
    for (const OnChipPart& y : b) {
      if ((x.lasting() || y.lasting()) && x.range.begin < y.range.end && y.range.begin < x.range.end) {
        inA = &x;
        inB = &y;
        return true;
      }
    }
  }
  return false;
}

}  // namespace ketrovan
