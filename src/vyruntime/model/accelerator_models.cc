// Registering a model with an accelerator at launch (card memory, relocation,
// section upload, task queue and scheduler) and removing it at dispose.
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "chipdesc/platform.h"
#include "vyruntime/base/log.h"
#include "vyruntime/base/map_at.h"
#include "vyruntime/base/runtime_statics.h"
#include "vyruntime/base/saturating.h"
#include "vyruntime/base/trace.h"
#include "vyruntime/card/accelerator_impl.h"
#include "vyruntime/card/card_memory.h"
#include "vyruntime/card/card_memory_map.h"
#include "vyruntime/card/staging_buffer.h"
#include "vyruntime/engine/memory_pool.h"
#include "vyruntime/engine/npu_task_scheduler.h"
#include "vyruntime/engine/task_queue.h"
#include "vyruntime/model/model_checks.h"
#include "vyruntime/model/model_footprint.h"
#include "vyruntime/model/model_impl.h"
#include "vyruntime/model/on_chip_data.h"
#include "vyruntime/model/on_chip_parts.h"
#include "vyruntime/model/relocatable_placement.h"
#include "vyruntime/model/relocation_helper.h"
#include "vyruntime/model/section_file.h"

namespace ketrovan {
namespace {

// Brings a model onto the card and takes it off again. setModel claims card memory and on-chip
// ranges, uploads the sections, then registers the task queue and the scheduler; dispose undoes
// this, ending the scheduler before the memory is released. The maps keyed by model (mAllocations,
// mOnChipParts, mTaskQueues, mSchedulers) and mModels are guarded by mMutex, which must be
// recursive because locked methods call others that lock it again. Fixed models take the addresses
// their file names, while relocatable ones are placed first and have their programs patched during
// upload.
constexpr uint64_t kPieceSize = kStagingSize;
constexpr uint64_t kChunkSize = 0x100000000;
constexpr uint32_t kProgramMemorySection = 16;

// False, with the line, when two cores the model uses together designate the
// same card memory for different data: their runs would write each other's.
bool coresKeepApart(const ModelFootprint& footprint, const std::vector<CoreId>& cores) {
  // Compares each pair once: for three cores (0,1), (0,2) and (1,2).
  for (size_t i = 0; i < cores.size(); ++i) {
    for (size_t j = i + 1; j < cores.size(); ++j) {
      CardRange overlap;
      if (!firstOverlap(mapAt(footprint.parts, cores[i]), mapAt(footprint.parts, cores[j]), overlap)) continue;
      VY_LOG_ERROR("Cores [{:x}] and [{:x}] of the model designate the same card memory from 0x{:x} to 0x{:x}: the "
                   "model file is broken.",
                   model_checks::packedCoreKey(cores[i]), model_checks::packedCoreKey(cores[j]), overlap.begin,
                   overlap.end);
      return false;
    }
  }
  return true;
}

// Why mine may not lie over held, another launched model's part, as the
// line says it: what held keeps there, else what its runs would overwrite of
// what mine keeps.
const char* overlapRefusal(const OnChipPart& mine, const OnChipPart& held) {
  using Life = OnChipPart::Life;
  // What the held part keeps is asked first, since that is what the new model would damage. Only
  // when the held data belongs to a single run does the reason come from mine, whose own data the
  // other model would overwrite.
  switch (held.life) {
    case Life::Cache:
      return "which keeps its cache there";
    case Life::Launch:
      return "which keeps data there that its runs do not write again";
    case Life::Passed:
      return "which keeps data there from one bundle of a request to the next";
    case Life::Run:
      break;
  }
  switch (mine.life) {
    case Life::Cache:
      return "which writes there: the cache would be overwritten";
    case Life::Passed:
      return "which writes there: the data kept from one bundle of a request to the next would be overwritten";
    default:
      return "which writes there: the data would be overwritten";
  }
}

// The parts of ranges outside claimed (sorted, disjoint).
std::vector<CardRange> outside(const std::vector<CardRange>& ranges, const std::vector<CardRange>& claimed) {
  std::vector<CardRange> pieces;
  for (CardRange range : ranges) {
    // Cuts the claimed ranges out from left to right. Range [0, 100) with claimed [20, 30) and
    // [50, 120) gives [0, 20) and [30, 50). range.begin only moves forward, so an unsorted list
    // would let a claimed range that lies further left slip through.
    for (const CardRange& taken : claimed) {
      if (taken.end <= range.begin || taken.begin >= range.end) continue;
      if (taken.begin > range.begin) pieces.push_back({range.begin, taken.begin});
      range.begin = std::min(range.end, taken.end);
    }
    if (range.begin < range.end) pieces.push_back(range);
  }
  return pieces;
}

}  // namespace

// Reserves [base, base + size) in chunks of at most 4 GiB, each asked for at its own address: 10
// GiB becomes requests of 4, 4 and 2. It is all or nothing, since a refused chunk frees the
// earlier ones and leaves list untouched. A size of 0 succeeds without a request.
bool AcceleratorImpl::allocateCoreArea(CoreId core, uint64_t base, uint64_t size, Allocations& list) {
  Allocations taken;
  for (uint64_t done = 0; done < size; done += kChunkSize) {
    const uint64_t chunk = std::min(size - done, kChunkSize);
    uint64_t address = 0;
    if (mDevice->allocateModelMemory(chunk, &address, base + done) != StatusCode::OK) {
      for (const auto& [owner, at] : taken) mDevice->freeModelMemory(at);
      return false;
    }
    taken.emplace_back(core, address);
  }
  list.insert(list.end(), taken.begin(), taken.end());
  return true;
}

// Callers hold mMutex. A model with no entry is left alone, so a second call does no harm. The
// entry itself is erased, which ends any reference to the model's Allocations list.
void AcceleratorImpl::freeAllocations(const ModelImpl* model) {
  const auto found = mAllocations.find(model);
  if (found == mAllocations.end()) return;
  for (const auto& [core, address] : found->second) mDevice->freeModelMemory(address);
  mAllocations.erase(found);
}

// Returns the first other model whose lasting parts clash with these, or nullptr; the model's own
// earlier claim is skipped. Callers already hold mMutex, and claimOnChip keeps it until it has
// finished reading mine and held.
const ModelImpl* AcceleratorImpl::onChipInUse(const ModelImpl* model, const std::vector<OnChipPart>& parts,
                                              const OnChipPart*& mine, const OnChipPart*& held) {
  std::lock_guard lock(mMutex);
  for (const auto& [other, theirs] : mOnChipParts)
    if (other != model && firstLastingOverlap(parts, theirs, mine, held)) return other;
  return nullptr;
}

StatusCode AcceleratorImpl::claimOnChip(const ModelImpl* model, std::vector<OnChipPart> parts) {
  // Held across both the check and the record, so two models launching at once can't each find the
  // range free and both claim it.
  std::lock_guard lock(mMutex);
  const OnChipPart *mine = nullptr, *held = nullptr;
  if (const ModelImpl* other = onChipInUse(model, parts, mine, held); other != nullptr) {
    // The shared stretch runs from the later begin to the earlier end: [0x100, 0x300) and [0x200,
    // 0x400) meet in [0x200, 0x300).
    const CardRange overlap{std::max(mine->range.begin, held->range.begin), std::min(mine->range.end, held->range.end)};
    const char* why = overlapRefusal(*mine, *held);
    VY_LOG_ERROR("The own memory of core [{:x}] from 0x{:x} to 0x{:x} is already in use: {} of the model {} lies over "
                 "{} of the launched model {}, {}.",
                 model_checks::packedCoreKey(onChipOwner(overlap.begin, overlap.end)), overlap.begin, overlap.end,
                 mine->what, model->mPath, held->what, other->mPath, why);
    return StatusCode::Acc_CoreAlreadyInUse;
  }
  mOnChipParts[model] = std::move(parts);
  return StatusCode::OK;
}

// Gives back card memory and on-chip claims together. It works for a launch that stopped halfway
// too, since a model without entries in either map changes nothing.
void AcceleratorImpl::releaseClaims(const ModelImpl* model) {
  std::lock_guard lock(mMutex);
  freeAllocations(model);
  mOnChipParts.erase(model);
}

// Places the blocks of a relocatable model wherever the card has room within reach of its program,
// then tells the model the bases. The demand is worked out before the lock is taken, and worked
// keeps it alive while demand refers to it.
StatusCode AcceleratorImpl::allocateRelocatable(ModelImpl* model) {
  std::shared_ptr<const RelocatableDemand> worked;
  if (const StatusCode status = model->relocatableDemand(worked); status != StatusCode::OK) return status;
  const RelocatableDemand& demand = *worked;
  const CoreId owner = model->mTargetCores.empty() ? CoreId{} : model->mTargetCores.front();
  BlockPlacement placement;
  {
    std::lock_guard lock(mMutex);
    // Drops what the model may still hold from before, so that the new addresses don't mix with
    // old ones in its list.
    freeAllocations(model);
    Allocations& list = mAllocations[model];
    DeviceModelMemory memory(*mDevice, reachOf(demand));
    if (!placeBlocks(memory, demand, placement)) {
      freeAllocations(model);
      // Two failures look alike to placeBlocks' caller: a fault means the driver's answer was
      // wrong and is returned as it is, while OK here means a block found no room and
      // placement.refused tells which.
      if (placement.fault != StatusCode::OK) {
        VY_LOG_ERROR("Failed to allocate NPU memory for {}: the card's driver answered a request for model memory "
                     "wrongly (above).",
                     model->mPath);
        return placement.fault;
      }
      const zrb::RelocBlock& block = demand.blocks.at(placement.refused);
      const BlockPlace& place = demand.places.at(placement.refused);
      // Differing bounds mean that the program's addressing limits where the block may lie, so the
      // line names that range; equal bounds mean that the card had no room for it.
      if (place.windowsBegin != place.windowsEnd) {
        VY_LOG_ERROR("No room for {} ({} bytes) where its program's addresses stay within 0x{:x} to 0x{:x}, the {} "
                     "of card memory its program addresses.",
                     model->blockName(block, false), block.size, place.windowsBegin, place.windowsEnd,
                     place.windowsEnd - place.windowsBegin > kAddressWindowBytes ? "4 GiB windows" : "4 GiB window");
      } else {
        VY_LOG_ERROR("No room for {} ({} bytes) in the card's model memory.", model->blockName(block, false),
                     block.size);
      }
      VY_LOG_ERROR(
          "Failed to allocate NPU memory for model upload. Please try again after other models "
          "have finished being used.");
      return StatusCode::BadAlloc;
    }
    // From here freeAllocations can find the blocks, so a later failure in setModel gives them
    // back. They are listed under one core, as they are not placed per core.
    for (const uint64_t address : placement.taken) list.emplace_back(owner, address);
  }
  TraceScope span(&internal::traceRecorder(), TraceCategory{}, "relocate model");
  // Comes before the on-chip parts are collected and the sections uploaded, because both work from
  // the model's addresses.
  model->relocate(placement.bases);
  return StatusCode::OK;
}

// Reserves card memory core by core at the addresses the model file fixes. Under automatic
// allocation a core that can't be had is skipped and the next is tried; with cores given by the
// caller the first refusal fails the launch.
StatusCode AcceleratorImpl::allocatePerCore(ModelImpl* model) {
  const bool automatic = model->mConfig.getCoreAllocationPolicy() == CoreAllocationPolicy::Auto;
  if (automatic && model->mConfig.getCoreMode() != CoreMode::Single) {
    VY_LOG_ERROR("Auto core allocation not supported for coremode {}",
                 static_cast<int>(model->mConfig.getCoreMode()));
    return StatusCode::Model_ZRBAndModelConfigNotMatch;
  }
  ModelFootprint footprint;
  footprintOf(*model, footprint);
  if (!automatic) {
    // Every core given decides; under automatic allocation only those chosen.
    if (!footprint.unfit.empty()) {
      VY_LOG_ERROR("{}", footprint.unfit.begin()->second);
      return StatusCode::Model_BrokenZRB;
    }
    if (!coresKeepApart(footprint, model->mTargetCores)) return StatusCode::Model_BrokenZRB;
  }
  std::vector<CoreId> chosen;
  {
    std::lock_guard lock(mMutex);
    Allocations& list = mAllocations[model];
    // Card memory this model holds: data its cores share is claimed once.
    std::vector<CardRange> claimed;
    // A negative core count is raised to 0 before the cast, which would otherwise turn it into a
    // huge number.
    const size_t wanted = automatic ? static_cast<size_t>(std::max(model->mConfig.getNumCores(), 0)) : 0;
    for (const CoreId& core : model->mTargetCores) {
      if (automatic && chosen.size() >= wanted) break;
      const std::vector<FootprintPart>& parts = mapAt(footprint.parts, core);
      // With given cores, one for which the model has no parts needs no memory and is skipped.
      if (automatic ? passedOver(*model, footprint, core, chosen) : parts.empty()) continue;
      if (allocateParts(core, parts, claimed, list)) {
        // With two cores wanted out of A, B and C, and B's memory refused, chosen ends as {A, C}.
        chosen.push_back(core);
        continue;
      }
      if (automatic) continue;
      VY_LOG_ERROR(
          "core [{:x}] memory area is already in use. Recommend to use latest compiler to utilize memory "
          "flexible. Or use other core please.",
          model_checks::packedCoreKey(core));
      // allocateParts has already undone its own core; this gives back the memory of the cores
      // before it.
      freeAllocations(model);
      return StatusCode::Acc_CoreAlreadyInUse;
    }
    if (automatic && chosen.size() < wanted) {
      VY_LOG_ERROR("Core allocation failed - available cores : {} vs requested cores : {}", chosen.size(),
                   wanted);
      // Too few cores is a failure as a whole, so the memory of those that were found is freed
      // too.
      freeAllocations(model);
      return StatusCode::Acc_CoreAlreadyInUse;
    }
  }
  // Narrows the targets to the chosen cores. uploadBinaries writes only to target cores, so the
  // unchosen ones, whose memory isn't reserved, are left out.
  if (automatic) model->setTargetCoreIds(chosen);
  return StatusCode::OK;
}

// Decides for automatic allocation whether a core is skipped before any memory is asked for. It
// takes nothing from the card, so a skipped core needs no undoing.
bool AcceleratorImpl::passedOver(const ModelImpl& model, const ModelFootprint& footprint, const CoreId& core,
                                 const std::vector<CoreId>& chosen) {
  if (const auto unfit = footprint.unfit.find(core); unfit != footprint.unfit.end()) {
    VY_LOG_WARN("Core [{:x}] is passed over: {}", model_checks::packedCoreKey(core), unfit->second);
    return true;
  }
  // A candidate that would share memory with a core already chosen.
  const std::vector<FootprintPart>& parts = mapAt(footprint.parts, core);
  if (std::any_of(chosen.begin(), chosen.end(), [&](const CoreId& other) {
        CardRange overlap;
        return firstOverlap(parts, mapAt(footprint.parts, other), overlap);
      }))
    return true;
  // One where the model's parts in the core's own memory would meet what a
  // launched model keeps there (a cache), or what it keeps would meet
  // another's parts (a file whose runs there are refused is told so once the
  // cores are chosen).
  std::vector<OnChipPart> onChip;
  const OnChipPart *mine = nullptr, *held = nullptr;
  // When the parts can't be worked out the core is not skipped: claimOnChipParts asks again for
  // the chosen cores and returns that error.
  return onChipPartsOf(model, {core}, onChip, false) == StatusCode::OK &&
         onChipInUse(&model, onChip, mine, held) != nullptr;
}

// Reserves what this core needs beyond the ranges the model already holds. If core A holds [0,
// 100) and B needs [50, 150), only [100, 150) is requested for B. On refusal both claimed and list
// stay as they were.
bool AcceleratorImpl::allocateParts(const CoreId& core, const std::vector<FootprintPart>& parts,
                                    std::vector<CardRange>& claimed, Allocations& list) {
  const std::vector<CardRange> pieces = outside(claimedRanges(parts), claimed);
  Allocations taken;
  // Stops at the first refused piece. allocateCoreArea has cleaned up that piece itself, so taken
  // lists just the finished ones.
  const bool refused = std::any_of(pieces.begin(), pieces.end(), [&](const CardRange& piece) {
    return !allocateCoreArea(core, piece.begin, piece.end - piece.begin, taken);
  });
  if (refused) {
    for (const auto& [owner, address] : taken) mDevice->freeModelMemory(address);
    return false;
  }
  list.insert(list.end(), taken.begin(), taken.end());
  claimed.insert(claimed.end(), pieces.begin(), pieces.end());
  // outside() relies on this order when the next core is handled.
  std::sort(claimed.begin(), claimed.end(), [](const CardRange& a, const CardRange& b) { return a.begin < b.begin; });
  return true;
}

StatusCode AcceleratorImpl::claimFixed(ModelImpl* model) {
  // Kept over both steps, so the on-chip check that passedOver made while choosing cores still
  // holds when the claim is recorded.
  std::lock_guard lock(mMutex);
  const StatusCode status = allocatePerCore(model);
  return status != StatusCode::OK ? status : claimOnChipParts(model);
}

// Holds no lock across the two steps; each takes mMutex for itself, so relocation doesn't block
// other models.
StatusCode AcceleratorImpl::claimRelocatable(ModelImpl* model) {
  const StatusCode status = allocateRelocatable(model);
  return status != StatusCode::OK ? status : claimOnChipParts(model);
}

// Needs the final target cores and addresses, hence its place after allocation. If the claim is
// refused, the card memory is freed by Release in setModel.
StatusCode AcceleratorImpl::claimOnChipParts(ModelImpl* model) {
  std::vector<OnChipPart> parts;
  RunDataOnChip runData;
  if (const StatusCode status = onChipPartsOf(*model, parts, &runData); status != StatusCode::OK) return status;
  model->mRunDataOnChip = std::move(runData);
  return claimOnChip(model, std::move(parts));
}

// Launches a model and returns its queue, or nullptr with the reason in status. The upload runs
// without mMutex, so other models aren't held up by it, and registration then happens in one
// locked stretch: no other thread sees the model listed without its scheduler.
TaskQueue* AcceleratorImpl::setModel(ModelImpl* model, StatusCode& status) {
  // Frees the card memory of this call on every way out short of registration,
  // an exception (a lookup of relocation data, say) included.
  struct Release {
    AcceleratorImpl& accelerator;
    const ModelImpl* model;
    bool keep = false;
    ~Release() {
      if (!keep) accelerator.releaseClaims(model);
    }
  } release{*this, model};
  status = model->mRelocatable ? claimRelocatable(model) : claimFixed(model);
  if (status != StatusCode::OK) return nullptr;
  status = uploadBinaries(model);
  if (status != StatusCode::OK) return nullptr;
  std::lock_guard lock(mMutex);
  auto queue = TaskQueue::create(&mCoreLocks);
  queue->open();
  mTaskQueues[model] = std::move(queue);
  mModels.push_back(model);
  // The scheduler takes the model's queue when it is built.
  model->mTaskQueue = mTaskQueues[model].get();
  status = createScheduler(model);
  if (status != StatusCode::OK) {
    // Undoes the registration. The pointer in the model is cleared before the queue it refers to
    // goes away, and pop_back removes this very model because the lock has been held since
    // push_back.
    model->mTaskQueue = nullptr;
    mTaskQueues[model]->drain();
    mTaskQueues.erase(model);
    mModels.pop_back();
    return nullptr;
  }
  // From here the memory belongs to the registered model and is released by dispose.
  release.keep = true;
  return mTaskQueues[model].get();
}

// An earlier scheduler of the model is ended first, its dispatcher joined before the object is
// destroyed. A new one that reports an error is joined and erased as well, so mSchedulers keeps no
// failed entry.
StatusCode AcceleratorImpl::createScheduler(ModelImpl* model) {
  std::lock_guard lock(mMutex);
  StatusCode status = StatusCode::OK;
  auto& slot = mSchedulers[model];
  if (slot) {
    mTaskQueues[model]->close();
    if (slot->mDispatcher.joinable()) slot->mDispatcher.join();
    slot.reset();
  }
  slot = std::make_unique<NPUTaskScheduler>(*model, *this, status);
  if (status != StatusCode::OK) {
    if (slot->mDispatcher.joinable()) slot->mDispatcher.join();
    mSchedulers.erase(model);
  }
  return status;
}

// Copies one section to the card through the staging buffer, a piece at a time, each from the
// start of the buffer. A section of two and a half pieces takes three writes, the last with the
// remaining half. The first failure ends the loop.
StatusCode AcceleratorImpl::writeSection(const SectionWrite& write, uint8_t* staging, const StagedPiece& fill,
                                         OnChipImage& kept) {
  const std::string what = fmt::format("write section {} of bundle {}", write.section, write.bundle);
  return holdingOnChip(write.address, write.size, what, [&](const CardMemoryMap::Holder* holder) {
    for (uint64_t done = 0; done < write.size; done += kPieceSize) {
      const uint64_t piece = std::min(write.size - done, kPieceSize);
      // Without a fill the buffer goes out as it stands, which is how uploadBinaries writes its
      // zeros.
      if (const StatusCode status = fill ? fill(staging, done, piece) : StatusCode::OK; status != StatusCode::OK)
        return status;
      if (writeCardMemory(*mDevice, write.address, done, piece, staging, mInterleave) != piece) {
        VY_LOG_ERROR("Failed to write {} bytes of section {} of bundle {} to card address 0x{:x}.", piece,
                     write.section, write.bundle, write.address + done);
        return StatusCode::Driver_FailedToWriteMemoryBuffer;
      }
      // Recorded after the write and before the next fill, while staging still holds exactly the
      // bytes that went to this address.
      if (holder != nullptr) kept.put(write.restorer, write.address + done, staging, piece);
    }
    return StatusCode::OK;
  });
}

StatusCode AcceleratorImpl::uploadBinaries(ModelImpl* model) {
  StagingBuffer staging(*mDevice);
  if (staging.status() != StatusCode::OK) return staging.status();
  OnChipImage kept;
  const LaunchDataRule rule(model->mConfig.getCoreMode(), model->mTargetCores);
  // Each designation of a target core of the sections launch writes: the
  // cleared ones first, then those with bytes.
  auto each = [&](bool cleared, const std::function<StatusCode(size_t, size_t, const zrb::Designation&,
                                                                  const SectionWrite&)>& write) {
    const auto& bundles = model->mZRB.getBundles();
    for (size_t b = 0; b < bundles.size(); ++b) {
      const auto& sections = bundles[b].getSectionBinaries();
      for (size_t i = 0; i < sections.size(); ++i) {
        // Each pass takes one kind of section, so a payload section is written after the cleared
        // ones and its bytes survive where both cover the same address.
        if (sections[i].noPayload != cleared || !writtenAtLaunch(sections[i])) continue;
        for (const zrb::Designation& designation : sections[i].designations) {
          const CoreId core = model_checks::effectiveCore(designation);
          if (!model->isTarget(core)) continue;
          const uint64_t size = sections[i].size;
          const SectionWrite section{b, i, designation.address, size, rule.restorer(core, designation.address, size)};
          if (const StatusCode status = write(b, i, designation, section); status != StatusCode::OK) return status;
        }
      }
    }
    return StatusCode::OK;
  };
  // Zeroed once for the whole first pass, as nothing in that pass fills the buffer. The second
  // pass overwrites it, so the two can't be swapped.
  std::memset(staging.get(), 0, kPieceSize);
  StatusCode status = each(true, [&](size_t, size_t, const zrb::Designation&, const SectionWrite& section) {
    return writeSection(section, staging.get(), {}, kept);
  });
  ProgramPatches patches;
  if (status == StatusCode::OK)
    status = each(false, [&](size_t b, size_t i, const zrb::Designation& designation, const SectionWrite& section) {
      return writeSectionBytes(*model, b, i, designation, section, staging.get(), patches, kept);
    });
  if (status != StatusCode::OK) return status;
  // Buffers are each run's own: what launch wrote there is not kept, nor
  // written again over a request's inputs (the image holds on-chip writes only).
  for (const CardRange& buffer : onChipBufferRanges(*model)) kept.drop(buffer.begin, buffer.end);
  // A cache lives on between runs: its clear at launch is not kept.
  for (const ModelCacheEntry& entry : buildCacheEntries(model->mNPUOpDescs)) {
    for (const zrb::CacheDesignationEntry& batch : entry.batches) {
      for (const zrb::Designation& designation : batch.designations) {
        const uint64_t address = designatedAddress(designation);
        // An address near the top of the 64-bit range ends at the maximum instead of wrapping to a
        // small number, which would make the range empty.
        kept.drop(address, saturatingAdd(address, entry.size));
      }
    }
  }
  return kept.keepIn(*model);
}

StatusCode AcceleratorImpl::writeSectionBytes(const ModelImpl& model, size_t b, size_t i,
                                              const zrb::Designation& designation, const SectionWrite& write,
                                              uint8_t* staging, ProgramPatches& patches, OnChipImage& kept) {
  const zrb::SectionBinary& section = model.mZRB.getBundles()[b].getSectionBinaries()[i];
  SectionFile file;
  const StatusCode opened = file.open(section);
  if (opened == StatusCode::Model_FailedToOpenSectionBinary) {
    VY_LOG_ERROR("Could not find {}, Abort.", section.path);
  }
  if (opened != StatusCode::OK) return opened;
  // Other sections go to the card unchanged and are streamed, so their size needs no matching host
  // memory. The fill ignores its offset because writeSection asks for pieces in order and the file
  // reads on from where it stopped.
  if (!model.mRelocatable || section.sectionType != kProgramMemorySection) {
    return writeSection(
        write, staging,
        [&](uint8_t* piece, uint64_t, uint64_t size) {
          if (file.read(piece, size)) return StatusCode::OK;
          VY_LOG_ERROR("Section {} of bundle {} holds fewer than its {} bytes in the model file.", i, b, section.size);
          return StatusCode::Model_BrokenZRB;
        },
        kept);
  }
  // A relocatable model's program, its address words patched where its blocks lie.
  std::vector<uint8_t> program(section.size);
  if (const uint64_t read = file.readSome(program.data(), program.size()); read != program.size()) {
    VY_LOG_ERROR("Read {} bytes of a program section of {} bytes.", read, section.size);
    return StatusCode::Model_BrokenZRB;
  }
  // Looked up by bundle and designated address, because one program placed at two addresses may
  // have a table for each.
  const RelocationTable* listed = listedRelocations(model.mImemRelocations, b, designation.address);
  if (listed == nullptr) return StatusCode::Model_BrokenZRB;
  if (const StatusCode patched = applyProgramPatch(patches.of(*listed), program.data(), program.size());
      patched != StatusCode::OK)
    return patched;
  return writeSection(
      write, staging,
      [&](uint8_t* piece, uint64_t done, uint64_t size) {
        std::memcpy(piece, program.data() + done, size);
        return StatusCode::OK;
      },
      kept);
}

// Takes the model down even when some of its records are absent: a missing queue, registration or
// scheduler is noted in the result and the remaining steps still run.
StatusCode AcceleratorImpl::dispose(ModelImpl* model) {
  std::lock_guard lock(mMutex);
  StatusCode result = StatusCode::OK;
  const auto queue = mTaskQueues.find(model);
  if (queue != mTaskQueues.end()) {
    queue->second->drain();
  } else {
    VY_LOG_ERROR("Failed to get task queue.");
    result = StatusCode::Acc_TaskQueueNotFound;
  }
  const auto registered = std::find(mModels.begin(), mModels.end(), model);
  if (registered == mModels.end()) {
    VY_LOG_ERROR("Failed to dispose model.");
    // Replaces a missing-queue result, so an unknown model is reported as such.
    result = StatusCode::Acc_NoSuchModel;
  }
  StatusCode schedulerResult = StatusCode::OK;
  const auto scheduler = mSchedulers.find(model);
  if (scheduler != mSchedulers.end()) {
    scheduler->second->stop();
    // The dispatcher must have ended before its scheduler is erased, and the queue goes after the
    // scheduler, which took that queue when it was built.
    if (scheduler->second->mDispatcher.joinable()) scheduler->second->mDispatcher.join();
    mSchedulers.erase(scheduler);
  } else {
    schedulerResult = StatusCode::Acc_NoSuchModel;
  }
  if (queue != mTaskQueues.end()) mTaskQueues.erase(queue);
  if (registered != mModels.end()) mModels.erase(registered);
  // Last, so the card memory can't be handed to another model while this one's dispatcher may
  // still be running.
  releaseClaims(model);
  return result != StatusCode::OK ? result : schedulerResult;
}

// Stops the scheduler but neither joins nor removes it; that is left to dispose. Without a
// scheduler it does nothing.
void AcceleratorImpl::stopLockWaits(const ModelImpl* model) {
  std::lock_guard lock(mMutex);
  const auto scheduler = mSchedulers.find(model);
  if (scheduler != mSchedulers.end()) scheduler->second->stop();
}

bool AcceleratorImpl::isRegistered(const ModelImpl* model) {
  std::lock_guard lock(mMutex);
  return std::find(mModels.begin(), mModels.end(), model) != mModels.end();
}

// Returns a copy, which the caller can read after the lock is gone; a model that holds nothing
// gives an empty list.
AcceleratorImpl::Allocations AcceleratorImpl::allocationsOf(const ModelImpl* model) {
  std::lock_guard lock(mMutex);
  const auto found = mAllocations.find(model);
  return found == mAllocations.end() ? Allocations{} : found->second;
}

}  // namespace ketrovan
