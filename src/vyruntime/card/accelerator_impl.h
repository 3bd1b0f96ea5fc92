// AcceleratorImpl: one opened card. It owns the card's device, asks for the
// 1 ms timer resolution while it lives, knows whether the chip's card memory is
// interleaved, and copies host memory to and from card memory through a 1 MiB
// staging buffer. It is the allocator of its models' host-buffer pools.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vyruntime/card/card_memory_map.h"
#include "vyruntime/card/core_locks.h"
#include "vyruntime/card/driver.h"

namespace ketrovan {

class ModelImpl;
namespace zrb {
struct Designation;
}  // namespace zrb
class NPUTaskScheduler;
class OnChipImage;
class ProgramPatches;
struct FootprintPart;
struct ModelFootprint;
class TaskQueue;

class AcceleratorImpl {
 public:
  // index is mapped through VYRUNTIME_VISIBLE_DEVICES when that variable is on.
  static std::unique_ptr<AcceleratorImpl> create(int index, StatusCode& status);
  // Disposes every model still launched on it first.
  ~AcceleratorImpl();
  AcceleratorImpl(const AcceleratorImpl&) = delete;
  AcceleratorImpl& operator=(const AcceleratorImpl&) = delete;

  // Every copy below holds the cores whose on-chip memory it touches, as a run
  // does (see holdingOnChip).
  // Any host memory; offset moves both the host pointer and the card address.
  StatusCode loadToNPU(const void* source, uint64_t address, uint64_t offset, uint64_t size);
  StatusCode dumpFromNPU(void* destination, uint64_t address, uint64_t offset, uint64_t size);
  // The same with the host side handled piece by piece in the staging buffer:
  // produce fills, and consume takes, bytes done .. done + size - 1 of the
  // copy; a status other than OK from either ends the copy with that status.
  using StagedPiece = std::function<StatusCode(uint8_t* piece, uint64_t done, uint64_t size)>;
  StatusCode loadToNPU(uint64_t address, uint64_t offset, uint64_t size, const StagedPiece& produce);
  StatusCode dumpFromNPU(uint64_t address, uint64_t offset, uint64_t size, const StagedPiece& consume);

  // Allocator operations of a model's host-buffer pool: host DMA buffers of the
  // device. Neither takes the accelerator's mutex.
  StatusCode allocateHostMemory(void** block, uint64_t size) {
    return mDevice->allocateHostMemory(block, size);
  }
  StatusCode freeHostMemory(void* block) { return mDevice->freeHostMemory(block); }

  // Registers a model at launch: card memory (relocating a relocatable model
  // into it), section upload, task queue and scheduler. The model's queue, or
  // null with the failure in status and nothing left behind.
  TaskQueue* setModel(ModelImpl* model, StatusCode& status);
  // Closes and drains the model's queue, stops its scheduler and frees its card
  // memory; Acc_TaskQueueNotFound or Acc_NoSuchModel for what it did not find.
  StatusCode dispose(ModelImpl* model);
  // Ends the waits of the model's workers for cores that no task of this
  // process holds: their tasks fail at once instead of when the wait's limit
  // passes; a wait behind a task of this process still ends with its grant.
  // Called first by dispose.
  void stopLockWaits(const ModelImpl* model);
  // Clears the no-data sections and uploads the data and program sections of
  // the model's target cores.
  StatusCode uploadBinaries(ModelImpl* model);
  // Replaces the model's scheduler by a new one, whose threads start.
  StatusCode createScheduler(ModelImpl* model);

  bool isRegistered(const ModelImpl* model);
  // The card allocations held for the model: {core, address}.
  std::vector<std::pair<CoreId, uint64_t>> allocationsOf(const ModelImpl* model);

  Driver& device() { return *mDevice; }
  // Every core lock of the models' tasks is taken and given back through here.
  CoreLocks& coreLocks() { return mCoreLocks; }
  bool interleave() const { return mInterleave; }

 private:
  explicit AcceleratorImpl(std::unique_ptr<Driver> device);
  using Allocations = std::vector<std::pair<CoreId, uint64_t>>;
  // Card memory and cores' own memory claimed for the model where it will lie:
  // a fixed model chooses its cores and claims under one hold of the
  // accelerator's lock, so that no launch between the two chooses against
  // claims not yet made; a relocatable model chooses no cores, and is placed
  // and moved before it claims. OK or the failure, with the claims made so far.
  StatusCode claimFixed(ModelImpl* model);
  StatusCode claimRelocatable(ModelImpl* model);
  // What the model, where it lies now, keeps and writes in cores' own memory:
  // claimed, and its run data there noted in the model.
  StatusCode claimOnChipParts(ModelImpl* model);
  StatusCode allocateRelocatable(ModelImpl* model);
  StatusCode allocatePerCore(ModelImpl* model);
  // Under automatic allocation, a candidate core passed over: its parts do
  // not fit the card, would share memory with a core already chosen, or
  // would meet in its own memory what a launched model keeps there.
  bool passedOver(const ModelImpl& model, const ModelFootprint& footprint, const CoreId& core,
                  const std::vector<CoreId>& chosen);
  // Allocates the core's parts outside what the model claimed for its other
  // cores and adds them to claimed (kept sorted) and list; false, with none
  // of them kept, where the card refuses one.
  bool allocateParts(const CoreId& core, const std::vector<FootprintPart>& parts, std::vector<CardRange>& claimed,
                     Allocations& list);
  // Allocates the core's area in chunks of at most 4 GiB from base; on a
  // refused chunk frees the chunks of this call and returns false.
  bool allocateCoreArea(CoreId core, uint64_t base, uint64_t size, Allocations& list);
  void freeAllocations(const ModelImpl* model);
  // Registers the model's parts in the cores' own memory, unless one overlaps
  // a part of a launched model where either lasts between runs (a cache, or
  // data no run writes again): Acc_CoreAlreadyInUse then, with a line naming
  // both.
  StatusCode claimOnChip(const ModelImpl* model, std::vector<OnChipPart> parts);
  // The launched model with a part that overlaps one of parts where either
  // lasts between runs (mine and held name the two); null when there is none.
  const ModelImpl* onChipInUse(const ModelImpl* model, const std::vector<OnChipPart>& parts, const OnChipPart*& mine,
                               const OnChipPart*& held);
  // Frees the model's card memory and gives up its parts in on-chip memory.
  void releaseClaims(const ModelImpl* model);
  // Runs copy holding every core whose on-chip memory [address, address +
  // size) touches (none held where it touches none), as a run holds its
  // cores: no run sees that memory change under it or is read half-way, and
  // the card's owner tokens tell the next run there that something else ran.
  // copy learns how the range's on-chip memory is held (null where it touches
  // none); `what` names the copy in the line of a lock not granted.
  StatusCode holdingOnChip(uint64_t address, uint64_t size, const std::string& what,
                           const std::function<StatusCode(const CardMemoryMap::Holder* holder)>& copy);
  // Writes one designation of a section at launch, its pieces filled in the
  // staging buffer by fill (none: the buffer's zeros); what lands in on-chip
  // memory goes into kept as well.
  struct SectionWrite {
    size_t bundle;
    size_t section;
    uint64_t address;
    uint64_t size;
    std::optional<CoreId> restorer;  // the lock whose runs write it again (OnChipImage::put)
  };
  StatusCode writeSection(const SectionWrite& write, uint8_t* staging, const StagedPiece& fill, OnChipImage& kept);
  // Writes one designation of section i of bundle b with its bytes from the
  // model file (a relocatable model's program with its address words patched,
  // the patch of its relocations kept in patches for the programs sharing them).
  StatusCode writeSectionBytes(const ModelImpl& model, size_t b, size_t i, const zrb::Designation& designation,
                               const SectionWrite& write, uint8_t* staging, ProgramPatches& patches,
                               OnChipImage& kept);

  std::unique_ptr<Driver> mDevice;
  CoreLocks mCoreLocks;
  std::recursive_mutex mMutex;
  bool mInterleave = false;
  std::vector<ModelImpl*> mModels;
  std::map<const ModelImpl*, std::unique_ptr<TaskQueue>> mTaskQueues;
  std::map<const ModelImpl*, std::unique_ptr<NPUTaskScheduler>> mSchedulers;
  std::map<const ModelImpl*, Allocations> mAllocations;
  std::map<const ModelImpl*, std::vector<OnChipPart>> mOnChipParts;
};

}  // namespace ketrovan
