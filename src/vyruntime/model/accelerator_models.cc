// Registering a model with an accelerator at launch (card memory, relocation,
// section upload, task queue and scheduler) and removing it at dispose.
#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <vector>

#include "chipdesc/platform.h"
#include "vyruntime/base/log.h"
#include "vyruntime/base/map_at.h"
#include "vyruntime/base/runtime_statics.h"
#include "vyruntime/base/trace.h"
#include "vyruntime/card/accelerator_impl.h"
#include "vyruntime/card/card_memory.h"
#include "vyruntime/card/staging_buffer.h"
#include "vyruntime/engine/memory_pool.h"
#include "vyruntime/engine/npu_task_scheduler.h"
#include "vyruntime/engine/task_queue.h"
#include "vyruntime/model/model_checks.h"
#include "vyruntime/model/model_impl.h"
#include "vyruntime/model/relocation_helper.h"
#include "vyruntime/model/section_file.h"

namespace ketrovan {
namespace {

constexpr uint64_t kPieceSize = kStagingSize;
constexpr uint64_t kChunkSize = 0x100000000;
constexpr uint32_t kProgramMemorySection = 16;
// Claimed ranges of one core closer than this are claimed as one.
constexpr uint64_t kSmallGap = 0x10000;

// The card memory that a model that is not relocatable designates on each of
// its cores: every input and output buffer (at every activation slot's
// offset, at its largest request) and every section, where they lie in the
// card's DDR. The model owns it while it is launched: another model's run
// there would overwrite its data between its run and the read of its
// outputs. On-chip memories belong to the core, whose programs and register
// words a run loads again whenever something else ran there.
struct Range {
  uint64_t begin;
  uint64_t end;  // past the last byte
};
struct CoreAreas {
  std::map<CoreId, std::vector<Range>> ranges;  // sorted, merged across small gaps
  StatusCode status = StatusCode::OK;
};

// Where the card's DDR begins: the lowest DDR address of any core; below it
// lie the cores' own memories.
uint64_t ddrBegin() {
  static const uint64_t begin = [] {
    uint64_t lowest = std::numeric_limits<uint64_t>::max();
    const Platform& platform = internal::relocationPlatform();
    for (Cluster cluster : platform.getClusters()) {
      const ClusterDesc& clusterDesc = platform.getCluster(cluster);
      for (Core core : clusterDesc.getCores()) {
        const CoreDesc& desc = clusterDesc.getCore(core);
        if (desc.hasAddress(MemoryType::DDR)) lowest = std::min(lowest, desc.getMemoryAddress(MemoryType::DDR));
      }
    }
    return lowest;
  }();
  return begin;
}

// Bytes of the buffer's largest request: every axis at its sequence capacity,
// a capacity that is no multiple of the original size rounded up.
uint64_t largestBufferBytes(const IOBufferGeometry& geometry) {
  const BufferInfo& info = geometry.buffer_info;
  auto factor = [](uint32_t maximum, uint32_t original) {
    const uint64_t times = original != 0 ? (uint64_t{maximum} + original - 1) / original : 0;
    return static_cast<int32_t>(std::clamp<uint64_t>(times, 1, std::numeric_limits<int32_t>::max()));
  };
  const int32_t factors[3] = {factor(info.max_height, info.original_height),
                              factor(info.max_width, info.original_width),
                              factor(info.max_channel, info.original_channel)};
  uint64_t bytes = 0;
  return ioBufferBytes(geometry, factors, bytes) == StatusCode::OK ? bytes : 1;
}

// Every activation slot's offset for the bundle's inputs (outputs); {0}
// without slots. An offset may wrap: the copy lies below the first.
std::vector<uint64_t> slotOffsets(const ActivationManager& slots, size_t bundle, bool input) {
  const auto& table = slots.mode == 2 ? (input ? slots.inputOffsets : slots.outputOffsets) : slots.offsets;
  if (bundle >= table.size() || table[bundle].empty()) return {0};
  return table[bundle];
}

CoreAreas coreAreas(ModelImpl& model) {
  CoreAreas areas;
  for (const CoreId& core : model.mTargetCores) areas.ranges[core];
  const bool multi = model.mConfig.getCoreMode() == CoreMode::Multi;
  const uint64_t ddr = ddrBegin();
  // False, with the line, for memory past the end of the address space
  // (wrapped: its address did not fit in 64 bits either).
  auto claim = [&](const zrb::Designation& designation, uint64_t address, uint64_t bytes, bool wrapped,
                   const char* what, size_t index, size_t bundle) {
    const CoreId core = model_checks::effectiveCore(designation);
    if (!model.isTarget(core)) return true;
    const auto area = areas.ranges.find(multi ? CoreId{core.cluster, Core::GlobalCore} : core);
    if (area == areas.ranges.end()) return true;
    uint64_t end = 0;
    if (wrapped || __builtin_add_overflow(address, bytes, &end)) {
      VY_LOG_ERROR("The model designates card memory outside the card on core [{:x}]: {} {} of bundle {} takes {} "
                   "bytes at 0x{:x}, past the end of the address space.",
                   model_checks::packedCoreKey(core), what, index, bundle, bytes, address);
      return false;
    }
    if (address >= ddr && bytes != 0) area->second.push_back({address, end});
    return true;
  };
  const auto& bundles = model.mZRB.getBundles();
  for (size_t b = 0; b < bundles.size(); ++b) {
    const NPUOpDesc* desc = nullptr;
    std::vector<IOBufferGeometry> geometries[2];
    if (b < model.mNPUOpDescs.size() && model.mNPUOpDescs[b].mBundle != nullptr) {
      desc = &model.mNPUOpDescs[b];
      geometries[0] = inputGeometriesOf(*desc);
      geometries[1] = outputGeometriesOf(*desc);
    }
    // Inputs and outputs alike, each designation at every slot's offset.
    auto claimBuffers = [&](const auto& records, bool input) {
      const std::vector<IOBufferGeometry>& geometry = geometries[input ? 0 : 1];
      const std::vector<uint64_t> offsets = slotOffsets(model.mActivationManager, b, input);
      for (size_t i = 0; i < records.size(); ++i) {
        const uint64_t bytes = i < geometry.size() ? largestBufferBytes(geometry[i]) : 1;
        for (const zrb::Designation& designation : records[i].designations) {
          // A buffer's designation is relative to its core's DDR unless flagged absolute.
          uint64_t address = designation.address;
          bool wrapped = false;
          if (!designation.flag && desc != nullptr) {
            const auto registers = desc->mCoreAddresses.find(model_checks::effectiveCore(designation));
            if (registers != desc->mCoreAddresses.end())
              wrapped = __builtin_add_overflow(address, registers->second.ddr, &address);
          }
          for (const uint64_t offset : offsets)
            if (!claim(designation, address + offset, bytes, wrapped, input ? "input" : "output", i, b)) return false;
        }
      }
      return true;
    };
    auto claimSections = [&] {
      const auto& sections = bundles[b].getSectionBinaries();
      for (size_t i = 0; i < sections.size(); ++i)
        for (const zrb::Designation& designation : sections[i].designations)
          if (!claim(designation, designation.address, sections[i].size, false, "section", i, b)) return false;
      return true;
    };
    if (!claimBuffers(bundles[b].getInputs(), true) || !claimBuffers(bundles[b].getOutputs(), false) ||
        !claimSections()) {
      areas.status = StatusCode::Model_BrokenZRB;
      return areas;
    }
  }
  for (auto& [core, ranges] : areas.ranges) {
    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
    std::vector<Range> merged;
    for (const Range& range : ranges) {
      if (!merged.empty() && range.begin - std::min(range.begin, merged.back().end) < kSmallGap)
        merged.back().end = std::max(merged.back().end, range.end);
      else
        merged.push_back(range);
    }
    ranges = std::move(merged);
  }
  return areas;
}

// False, with the line, when two of the model's own cores designate the same
// card memory: their runs would write each other's data.
bool coresKeepApart(const CoreAreas& areas) {
  std::vector<std::pair<Range, CoreId>> all;
  for (const auto& [core, ranges] : areas.ranges)
    for (const Range& range : ranges) all.emplace_back(range, core);
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first.begin < b.first.begin; });
  for (size_t i = 1; i < all.size(); ++i) {
    const auto& [previous, previousCore] = all[i - 1];
    const auto& [range, core] = all[i];
    if (range.begin >= previous.end) continue;
    VY_LOG_ERROR("Cores [{:x}] and [{:x}] of the model designate the same card memory from 0x{:x} to 0x{:x}: the "
                 "model file is broken.",
                 model_checks::packedCoreKey(previousCore), model_checks::packedCoreKey(core), range.begin,
                 std::min(previous.end, range.end));
    return false;
  }
  return true;
}

}  // namespace

StatusCode AcceleratorImpl::allocateBlock(uint64_t size, uint64_t wanted, uint64_t& address) {
  const StatusCode status = mDevice->allocateModelMemory(size, &address, wanted);
  if (status == StatusCode::OK) mBlocks[address] = size;
  return status;
}

void AcceleratorImpl::freeBlock(uint64_t address) {
  mDevice->freeModelMemory(address);
  mBlocks.erase(address);
}

bool AcceleratorImpl::heldForAModel(uint64_t begin, uint64_t end) const {
  auto next = mBlocks.lower_bound(begin);
  if (next != mBlocks.end() && next->first < end) return true;
  if (next == mBlocks.begin()) return false;
  const auto& [address, size] = *std::prev(next);
  return address + size > begin;
}

bool AcceleratorImpl::allocateCoreArea(CoreId core, uint64_t base, uint64_t size, Allocations& list) {
  Allocations taken;
  for (uint64_t done = 0; done < size; done += kChunkSize) {
    const uint64_t chunk = std::min(size - done, kChunkSize);
    uint64_t address = 0;
    if (allocateBlock(chunk, base + done, address) != StatusCode::OK) {
      for (const auto& [owner, at] : taken) freeBlock(at);
      return false;
    }
    taken.emplace_back(core, address);
  }
  list.insert(list.end(), taken.begin(), taken.end());
  return true;
}

void AcceleratorImpl::freeAllocations(const ModelImpl* model) {
  const auto found = mAllocations.find(model);
  if (found == mAllocations.end()) return;
  for (const auto& [core, address] : found->second) freeBlock(address);
  mAllocations.erase(found);
}

StatusCode AcceleratorImpl::allocateRelocatable(ModelImpl* model) {
  std::map<uint64_t, zrb::RelocBlock> blocks;
  for (const zrb::Bundle& bundle : model->mZRB.getBundles()) {
    for (const zrb::RelocEntry& entry : bundle.getRelocAddrs()) {
      for (const auto& [key, block] : entry.blocks) blocks.emplace(key, block);
    }
  }
  const CoreId owner = model->mTargetCores.empty() ? CoreId{} : model->mTargetCores.front();
  AddressMap bases;
  {
    std::lock_guard lock(mMutex);
    freeAllocations(model);
    Allocations& list = mAllocations[model];
    if (!blocks.empty()) {
      uint64_t total = 0;
      bool overflow = false;
      for (const auto& [key, block] : blocks) {
        overflow = overflow || block.size > std::numeric_limits<uint64_t>::max() - total;
        total += block.size;
      }
      uint64_t address = 0;
      if (!overflow && allocateBlock(total, 0, address) == StatusCode::OK) {
        list.emplace_back(owner, address);
        uint64_t next = address;
        for (const auto& [key, block] : blocks) {
          bases[key] = next;
          next += block.size;
        }
      } else {
        for (const auto& [key, block] : blocks) {
          const StatusCode status = allocateBlock(block.size, 0, address);
          if (status != StatusCode::OK) {
            freeAllocations(model);
            VY_LOG_ERROR(
                "Failed to allocate NPU memory for model upload. Please try again after other models "
                "have finished being used.");
            return status;
          }
          list.emplace_back(owner, address);
          bases[key] = address;
        }
      }
    }
  }
  TraceScope span(&internal::traceRecorder(), TraceCategory{}, "relocate model");
  model->relocate(bases);
  return StatusCode::OK;
}

StatusCode AcceleratorImpl::allocatePerCore(ModelImpl* model) {
  const bool automatic = model->mConfig.getCoreAllocationPolicy() == CoreAllocationPolicy::Auto;
  if (automatic && model->mConfig.getCoreMode() != CoreMode::Single) {
    VY_LOG_ERROR("Auto core allocation not supported for coremode {}",
                 static_cast<int>(model->mConfig.getCoreMode()));
    return StatusCode::Model_ZRBAndModelConfigNotMatch;
  }
  const CoreAreas areas = coreAreas(*model);
  if (areas.status != StatusCode::OK) return areas.status;
  if (!coresKeepApart(areas)) return StatusCode::Model_BrokenZRB;
  std::vector<CoreId> chosen;
  {
    std::lock_guard lock(mMutex);
    Allocations& list = mAllocations[model];
    const size_t wanted = automatic ? static_cast<size_t>(std::max(model->mConfig.getNumCores(), 0)) : 0;
    for (const CoreId& core : model->mTargetCores) {
      if (automatic && chosen.size() >= wanted) break;
      const std::vector<Range>& ranges = mapAt(areas.ranges, core);
      if (!automatic && ranges.empty()) continue;
      Allocations taken;
      const auto refused = std::find_if(ranges.begin(), ranges.end(), [&](const Range& range) {
        return !allocateCoreArea(core, range.begin, range.end - range.begin, taken);
      });
      if (refused == ranges.end()) {
        list.insert(list.end(), taken.begin(), taken.end());
        chosen.push_back(core);
        continue;
      }
      for (const auto& [owner, address] : taken) freeBlock(address);
      if (automatic) continue;
      if (heldForAModel(refused->begin, refused->end)) {
        VY_LOG_ERROR(
            "core [{:x}] memory area is already in use. Recommend to use latest compiler to utilize memory "
            "flexible. Or use other core please.",
            model_checks::packedCoreKey(core));
        freeAllocations(model);
        return StatusCode::Acc_CoreAlreadyInUse;
      }
      // No model holds it: the card has no memory for models there.
      VY_LOG_ERROR("core [{:x}] designates card memory from 0x{:x} to 0x{:x}, which the card does not give to models: "
                   "the model file does not fit this card.",
                   model_checks::packedCoreKey(core), refused->begin, refused->end);
      freeAllocations(model);
      return StatusCode::Model_BrokenZRB;
    }
    if (automatic && chosen.size() < wanted) {
      VY_LOG_ERROR("Core allocation failed - available cores : {} vs requested cores : {}", chosen.size(),
                   wanted);
      freeAllocations(model);
      return StatusCode::Acc_CoreAlreadyInUse;
    }
  }
  if (automatic) model->setTargetCoreIds(chosen);
  return StatusCode::OK;
}

TaskQueue* AcceleratorImpl::setModel(ModelImpl* model, StatusCode& status) {
  // Frees the card memory of this call on every way out short of registration,
  // an exception (a lookup of relocation data, say) included.
  struct Release {
    AcceleratorImpl& accelerator;
    const ModelImpl* model;
    bool keep = false;
    ~Release() {
      if (keep) return;
      std::lock_guard lock(accelerator.mMutex);
      accelerator.freeAllocations(model);
    }
  } release{*this, model};
  status = model->mRelocatable ? allocateRelocatable(model) : allocatePerCore(model);
  if (status != StatusCode::OK) return nullptr;
  status = uploadBinaries(model);
  if (status != StatusCode::OK) return nullptr;
  std::lock_guard lock(mMutex);
  auto queue = TaskQueue::create();
  queue->open();
  mTaskQueues[model] = std::move(queue);
  mModels.push_back(model);
  // The scheduler takes the model's queue when it is built.
  model->mTaskQueue = mTaskQueues[model].get();
  status = createScheduler(model);
  if (status != StatusCode::OK) {
    model->mTaskQueue = nullptr;
    mTaskQueues[model]->drain();
    mTaskQueues.erase(model);
    mModels.pop_back();
    return nullptr;
  }
  release.keep = true;
  return mTaskQueues[model].get();
}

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

void AcceleratorImpl::endRequest(const ModelImpl* model, uint64_t requestId) {
  std::lock_guard lock(mMutex);
  const auto scheduler = mSchedulers.find(model);
  if (scheduler != mSchedulers.end()) scheduler->second->endRequest(requestId);
}

StatusCode AcceleratorImpl::uploadBinaries(ModelImpl* model) {
  StagingBuffer staging(*mDevice);
  if (staging.status() != StatusCode::OK) return staging.status();
  const auto& bundles = model->mZRB.getBundles();
  std::memset(staging.get(), 0, kPieceSize);
  for (const zrb::Bundle& bundle : bundles) {
    for (const zrb::SectionBinary& section : bundle.getSectionBinaries()) {
      if (!section.noPayload || section.sectionType < 6) continue;
      for (const zrb::Designation& designation : section.designations) {
        if (!model->isTarget(model_checks::effectiveCore(designation))) continue;
        for (uint64_t done = 0; done < section.size; done += kPieceSize) {
          const uint64_t piece = std::min(section.size - done, kPieceSize);
          if (writeCardMemory(*mDevice, designation.address, done, piece, staging.get(), mInterleave) != piece) {
            return StatusCode::Driver_FailedToWriteMemoryBuffer;
          }
        }
      }
    }
  }
  for (size_t i = 0; i < bundles.size(); ++i) {
    for (const zrb::SectionBinary& section : bundles[i].getSectionBinaries()) {
      if (section.sectionType != 6 && section.sectionType <= 7) continue;
      if (section.noPayload) continue;
      for (const zrb::Designation& designation : section.designations) {
        if (!model->isTarget(model_checks::effectiveCore(designation))) continue;
        SectionFile file;
        const StatusCode opened = file.open(section);
        if (opened == StatusCode::Model_FailedToOpenSectionBinary) {
          VY_LOG_ERROR("Could not find {}, Abort.", section.path);
        }
        if (opened != StatusCode::OK) return opened;
        if (model->mRelocatable && section.sectionType == kProgramMemorySection) {
          std::vector<uint8_t> program(section.size);
          if (const uint64_t read = file.readSome(program.data(), program.size()); read != program.size()) {
            VY_LOG_ERROR("Read {} bytes of a program section of {} bytes.", read, section.size);
            return StatusCode::Model_BrokenZRB;
          }
          const RelocationTable* listed = listedRelocations(model->mImemRelocations, i, designation.address);
          if (listed == nullptr) return StatusCode::Model_BrokenZRB;
          const RelocationTable& relocations = *listed;
          AddressMap identity;
          for (const auto& [address, sites] : relocations) identity[address] = address;
          const StatusCode patched =
              applyBinaryRelocations(relocations, program.data(), program.size(), identity);
          if (patched != StatusCode::OK) return patched;
          for (uint64_t done = 0; done < program.size(); done += kPieceSize) {
            const uint64_t piece = std::min(program.size() - done, kPieceSize);
            std::memcpy(staging.get(), program.data() + done, piece);
            if (writeCardMemory(*mDevice, designation.address, done, piece, staging.get(), mInterleave) != piece) {
              return StatusCode::Driver_FailedToWriteMemoryBuffer;
            }
          }
          continue;
        }
        for (uint64_t done = 0; done < section.size; done += kPieceSize) {
          const uint64_t piece = std::min(section.size - done, kPieceSize);
          if (!file.read(staging.get(), piece)) return StatusCode::Model_BrokenZRB;
          if (writeCardMemory(*mDevice, designation.address, done, piece, staging.get(), mInterleave) != piece) {
            return StatusCode::Driver_FailedToWriteMemoryBuffer;
          }
        }
      }
    }
  }
  return StatusCode::OK;
}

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
    result = StatusCode::Acc_NoSuchModel;
  }
  StatusCode schedulerResult = StatusCode::OK;
  const auto scheduler = mSchedulers.find(model);
  if (scheduler != mSchedulers.end()) {
    scheduler->second->stop();
    if (scheduler->second->mDispatcher.joinable()) scheduler->second->mDispatcher.join();
    mSchedulers.erase(scheduler);
  } else {
    schedulerResult = StatusCode::Acc_NoSuchModel;
  }
  if (queue != mTaskQueues.end()) mTaskQueues.erase(queue);
  if (registered != mModels.end()) mModels.erase(registered);
  freeAllocations(model);
  return result != StatusCode::OK ? result : schedulerResult;
}

void AcceleratorImpl::stopLockWaits(const ModelImpl* model) {
  std::lock_guard lock(mMutex);
  const auto scheduler = mSchedulers.find(model);
  if (scheduler != mSchedulers.end()) scheduler->second->stop();
}

bool AcceleratorImpl::isRegistered(const ModelImpl* model) {
  std::lock_guard lock(mMutex);
  return std::find(mModels.begin(), mModels.end(), model) != mModels.end();
}

AcceleratorImpl::Allocations AcceleratorImpl::allocationsOf(const ModelImpl* model) {
  std::lock_guard lock(mMutex);
  const auto found = mAllocations.find(model);
  return found == mAllocations.end() ? Allocations{} : found->second;
}

}  // namespace ketrovan
