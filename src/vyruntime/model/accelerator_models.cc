// Registering a model with an accelerator at launch (card memory, relocation,
// section upload, task queue and scheduler) and removing it at dispose.
#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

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
constexpr uint64_t kNoBase = std::numeric_limits<uint64_t>::max();
constexpr uint32_t kProgramMemorySection = 16;


// Per-core bases and sizes of a model that is not relocatable: a core's area
// runs from the lowest of its input and output buffers (at their card
// addresses) to the end of the highest of those buffers (at every activation
// slot's offset, at their largest request) and of the sections at or above
// that base. The model owns
// the area while it is launched: another model's run there would overwrite its
// buffers between its run and its read of the outputs.
struct CoreAreas {
  std::map<CoreId, uint64_t> bases;
  std::map<CoreId, uint64_t> sizes;
};

// The largest offset an activation slot adds to the bundle's inputs (outputs).
uint64_t largestSlotOffset(const ActivationManager& slots, size_t bundle, bool input) {
  const auto& table = slots.mode == 2 ? (input ? slots.inputOffsets : slots.outputOffsets) : slots.offsets;
  if (bundle >= table.size() || table[bundle].empty()) return 0;
  return *std::max_element(table[bundle].begin(), table[bundle].end());
}

// Bytes of the buffer's largest request: every axis at its sequence capacity.
uint64_t largestBufferBytes(const IOBufferGeometry& geometry) {
  const BufferInfo& info = geometry.buffer_info;
  auto factor = [](uint32_t maximum, uint32_t original) {
    const uint32_t times = original != 0 ? maximum / original : 0;
    return static_cast<int32_t>(std::clamp<uint32_t>(times, 1, std::numeric_limits<int32_t>::max()));
  };
  const int32_t factors[3] = {factor(info.max_height, info.original_height),
                              factor(info.max_width, info.original_width),
                              factor(info.max_channel, info.original_channel)};
  uint64_t bytes = 0;
  return ioBufferBytes(geometry, factors, bytes) == StatusCode::OK ? bytes : 1;
}

CoreAreas coreAreas(ModelImpl& model) {
  std::map<CoreId, uint64_t> ends;
  CoreAreas areas;
  for (const CoreId& core : model.mTargetCores) {
    areas.bases[core] = kNoBase;
    ends[core] = 0;
  }
  const bool multi = model.mConfig.getCoreMode() == CoreMode::Multi;
  const auto& bundles = model.mZRB.getBundles();
  // A buffer's designation is relative to its core's DDR unless flagged absolute.
  auto cover = [&](const NPUOpDesc* desc, const std::vector<zrb::Designation>& designations, uint64_t offset,
                   uint64_t bytes) {
    for (const zrb::Designation& designation : designations) {
      const CoreId core = model_checks::effectiveCore(designation);
      if (!model.isTarget(core)) continue;
      const CoreId key = multi ? CoreId{core.cluster, Core::GlobalCore} : core;
      uint64_t address = designation.address;
      if (!designation.flag && desc != nullptr) {
        const auto registers = desc->mCoreAddresses.find(core);
        if (registers != desc->mCoreAddresses.end() &&
            __builtin_add_overflow(address, registers->second.ddr, &address))
          address = std::numeric_limits<uint64_t>::max();
      }
      uint64_t& base = mapAt(areas.bases, key);
      base = std::min(base, address);
      uint64_t end = 0;
      if (__builtin_add_overflow(address, offset, &end) || __builtin_add_overflow(end, bytes, &end))
        end = std::numeric_limits<uint64_t>::max();
      uint64_t& highest = mapAt(ends, key);
      highest = std::max(highest, end);
    }
  };
  for (size_t b = 0; b < bundles.size(); ++b) {
    const auto& inputs = bundles[b].getInputs();
    const auto& outputs = bundles[b].getOutputs();
    const NPUOpDesc* desc = nullptr;
    std::vector<IOBufferGeometry> inputGeometries, outputGeometries;
    if (b < model.mNPUOpDescs.size() && model.mNPUOpDescs[b].mBundle != nullptr) {
      desc = &model.mNPUOpDescs[b];
      inputGeometries = inputGeometriesOf(*desc);
      outputGeometries = outputGeometriesOf(*desc);
    }
    const uint64_t inputOffset = largestSlotOffset(model.mActivationManager, b, true);
    const uint64_t outputOffset = largestSlotOffset(model.mActivationManager, b, false);
    for (size_t i = 0; i < inputs.size(); ++i)
      cover(desc, inputs[i].designations, inputOffset,
            i < inputGeometries.size() ? largestBufferBytes(inputGeometries[i]) : 1);
    for (size_t i = 0; i < outputs.size(); ++i)
      cover(desc, outputs[i].designations, outputOffset,
            i < outputGeometries.size() ? largestBufferBytes(outputGeometries[i]) : 1);
  }
  for (const zrb::Bundle& bundle : bundles) {
    for (const zrb::SectionBinary& section : bundle.getSectionBinaries()) {
      for (const zrb::Designation& designation : section.designations) {
        const CoreId core = model_checks::effectiveCore(designation);
        if (!model.isTarget(core)) continue;
        const uint64_t base = mapAt(areas.bases, core);
        if (base == kNoBase || base > designation.address) continue;
        uint64_t end = 0;
        if (__builtin_add_overflow(designation.address, section.size, &end)) end = std::numeric_limits<uint64_t>::max();
        uint64_t& highest = mapAt(ends, core);
        highest = std::max(highest, end);
      }
    }
  }
  for (const auto& [core, base] : areas.bases) areas.sizes[core] = base == kNoBase ? 0 : mapAt(ends, core) - base;
  return areas;
}

}  // namespace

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

void AcceleratorImpl::freeAllocations(const ModelImpl* model) {
  const auto found = mAllocations.find(model);
  if (found == mAllocations.end()) return;
  for (const auto& [core, address] : found->second) mDevice->freeModelMemory(address);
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
      if (!overflow && mDevice->allocateModelMemory(total, &address, 0) == StatusCode::OK) {
        list.emplace_back(owner, address);
        uint64_t next = address;
        for (const auto& [key, block] : blocks) {
          bases[key] = next;
          next += block.size;
        }
      } else {
        for (const auto& [key, block] : blocks) {
          const StatusCode status = mDevice->allocateModelMemory(block.size, &address, 0);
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
  std::vector<CoreId> chosen;
  {
    std::lock_guard lock(mMutex);
    Allocations& list = mAllocations[model];
    const size_t wanted = automatic ? static_cast<size_t>(std::max(model->mConfig.getNumCores(), 0)) : 0;
    for (const CoreId& core : model->mTargetCores) {
      if (automatic && chosen.size() >= wanted) break;
      const uint64_t size = mapAt(areas.sizes, core);
      if (!automatic && size == 0) continue;
      if (allocateCoreArea(core, mapAt(areas.bases, core), size, list)) {
        chosen.push_back(core);
        continue;
      }
      if (automatic) continue;
      VY_LOG_ERROR(
          "core [{:x}] memory area is already in use. Recommend to use latest compiler to utilize memory "
          "flexible. Or use other core please.",
          model_checks::packedCoreKey(core));
      freeAllocations(model);
      return StatusCode::Acc_CoreAlreadyInUse;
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
