// Opening and closing an accelerator, and the staged host-card copies.
#include "vyruntime/card/accelerator_impl.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "chipdesc/platform.h"
#include "os/device_io.h"
#include "vyruntime/base/env_var.h"
#include "vyruntime/base/log.h"
#include "vyruntime/base/saturating.h"
#include "vyruntime/card/card_memory.h"
#include "vyruntime/card/card_memory_map.h"
#include "vyruntime/card/staging_buffer.h"
#include "vyruntime/card/velan_device.h"
#include "vyruntime/engine/npu_task_scheduler.h"
#include "vyruntime/engine/task_queue.h"
#include "vyruntime/model/model_checks.h"
#include "vyruntime/model/model_impl.h"

namespace ketrovan {
namespace {

// Opens a card and moves bytes between host and card memory. Opening maps the caller's index to a
// card, creates its device and fixes the interleave flag that every later copy passes to the
// transfer functions. The pointer-based copies wrap the host memory in a callback and go through
// the staged overloads, which cut the range into staging-sized pieces. The staged overloads run
// their whole loop inside holdingOnChip, so one core lock spans all pieces of a copy.
constexpr uint32_t kVelan2ModeRegister = 0x1030206C;

}  // namespace

// The core locks are built from *mDevice because the parameter has been moved from by then. This
// relies on mDevice being declared before mCoreLocks, an order that also destroys the locks before
// the device.
AcceleratorImpl::AcceleratorImpl(std::unique_ptr<Driver> device)
    : mDevice(std::move(device)), mCoreLocks(*mDevice) {}

std::unique_ptr<AcceleratorImpl> AcceleratorImpl::create(int index, StatusCode& status) {
  if (const uint32_t ret = os::beginTimerPeriod(1); ret != 0) {
    VY_LOG_WARN("Failed to call `timeBeginPeriod(1), ret = {}`", ret);
  }
  // A failed opening gives the timer resolution back at once.
  auto fail = [&status] {
    os::endTimerPeriod(1);
    status = StatusCode::Driver_NotInitialized;
    return nullptr;
  };
  int card = index;
  if (isEnvFlagOn("VYRUNTIME_VISIBLE_DEVICES")) {
    StatusCode listStatus = StatusCode::OK;
    const std::vector<int32_t> visible = getVisibleDevicesFromEnv(listStatus);
    if (listStatus != StatusCode::OK) return fail();
    // The caller's index is a position in the visible list, not a card number: with visible cards
    // {2, 0}, index 1 opens card 0 and index 2 is refused.
    if (index < 0 || static_cast<size_t>(index) >= visible.size()) {
      VY_LOG_ERROR(
          "Device #{} is not visible (VYRUNTIME_VISIBLE_DEVICES='{}'). Please make sure that "
          "`VYRUNTIME_VISIBLE_DEVICES` is properly set.",
          index, std::getenv("VYRUNTIME_VISIBLE_DEVICES"));
      return fail();
    }
    card = visible[index];
  }
  StatusCode deviceStatus = StatusCode::OK;
  std::unique_ptr<Driver> device = VelanDevice::create(card, deviceStatus);
  if (!device) return fail();

  // No step after this one fails, and the destructor now gives the timer period back in place of
  // fail.
  std::unique_ptr<AcceleratorImpl> accelerator(new AcceleratorImpl(std::move(device)));
  const std::string name = Platform().getName();
  accelerator->mInterleave = name != "Velan2";
  if (!accelerator->mInterleave) accelerator->mDevice->writeRegister(kVelan2ModeRegister, 0);
  status = StatusCode::OK;
  return accelerator;
}

AcceleratorImpl::~AcceleratorImpl() {
  std::vector<ModelImpl*> launched;
  {
    // The loop below walks a copy, so mMutex is not held while models are disposed and a change to
    // mModels cannot disturb the iteration. The device is a member and outlives this body, so it
    // is still there for the disposals.
    std::lock_guard lock(mMutex);
    launched = mModels;
  }
  for (ModelImpl* model : launched) model->dispose();
  if (const uint32_t ret = os::endTimerPeriod(1); ret != 0) {
    VY_LOG_WARN("Failed to call `timeEndPeriod(1), ret = {}`", ret);
  }
}

// The offset is applied to the host pointer here and to the card address in the staged overload,
// while done counts from the start of the copy. With offset 4096, the piece at done = 1 MiB goes
// from source + 4096 + 1 MiB to address + 4096 + 1 MiB.
StatusCode AcceleratorImpl::loadToNPU(const void* source, uint64_t address, uint64_t offset,
                                      uint64_t size) {
  const auto* from = static_cast<const uint8_t*>(source) + offset;
  return loadToNPU(address, offset, size, [from](uint8_t* piece, uint64_t done, uint64_t n) {
    std::memcpy(piece, from + done, n);
    return StatusCode::OK;
  });
}

StatusCode AcceleratorImpl::dumpFromNPU(void* destination, uint64_t address, uint64_t offset,
                                        uint64_t size) {
  auto* to = static_cast<uint8_t*>(destination) + offset;
  return dumpFromNPU(address, offset, size, [to](uint8_t* piece, uint64_t done, uint64_t n) {
    std::memcpy(to + done, piece, n);
    return StatusCode::OK;
  });
}

// A copy of 2.5 MiB runs as pieces of 1, 1 and 0.5 MiB; one of size 0 calls neither produce nor
// the device. The buffer is reused, so produce must fill its whole piece or bytes of the previous
// one reach the card. Pieces written before a failure stay written.
StatusCode AcceleratorImpl::loadToNPU(uint64_t address, uint64_t offset, uint64_t size,
                                      const StagedPiece& produce) {
  StagingBuffer staging(*mDevice);
  if (staging.status() != StatusCode::OK) return staging.status();
  return holdingOnChip(address + offset, size, "write card memory", [&](const CardMemoryMap::Holder*) {
    for (uint64_t done = 0; done < size; done += kStagingSize) {
      const uint64_t piece = std::min(size - done, kStagingSize);
      if (const StatusCode status = produce(staging.get(), done, piece); status != StatusCode::OK) return status;
      const uint64_t written =
          writeCardMemory(*mDevice, address, offset + done, piece, staging.get(), mInterleave);
      if (written != piece) {
        VY_LOG_ERROR("Failed to load to NPU - writeMemoryBuffer wrote {} bytes, expected {} bytes.",
                     written, piece);
        return StatusCode::Driver_FailedToWriteMemoryBuffer;
      }
    }
    return StatusCode::OK;
  });
}

// The consumer sees a piece only after it was read in full, and it runs while the cores are still
// held, so a slow consumer keeps them from other work.
StatusCode AcceleratorImpl::dumpFromNPU(uint64_t address, uint64_t offset, uint64_t size,
                                        const StagedPiece& consume) {
  StagingBuffer staging(*mDevice);
  if (staging.status() != StatusCode::OK) return staging.status();
  return holdingOnChip(address + offset, size, "read card memory", [&](const CardMemoryMap::Holder*) {
    for (uint64_t done = 0; done < size; done += kStagingSize) {
      const uint64_t piece = std::min(size - done, kStagingSize);
      const uint64_t read =
          readCardMemory(*mDevice, address, offset + done, piece, staging.get(), mInterleave);
      if (read != piece) {
        VY_LOG_ERROR("Failed to dump From NPU - readMemoryBuffer read {} bytes, expected {} bytes.",
                     read, piece);
        return StatusCode::Driver_FailedToReadMemoryBuffer;
      }
      if (const StatusCode status = consume(staging.get(), done, piece); status != StatusCode::OK) return status;
    }
    return StatusCode::OK;
  });
}

StatusCode AcceleratorImpl::holdingOnChip(uint64_t address, uint64_t size, const std::string& what,
                                          const std::function<StatusCode(const CardMemoryMap::Holder*)>& copy) {
  const uint64_t end = saturatingAdd(address, size);
  CardMemoryMap::Holder holder;
  // The size test is needed because an empty range lying inside a window would still count as
  // overlapping it, and a core would be locked for nothing.
  if (size == 0 || !CardMemoryMap::builtIn().onChipHolder(address, end, holder)) return copy(nullptr);
  CoreId locked;
  uint64_t first = 0, second = 0;
  const std::atomic<bool> never{false};
  bool stopped = false;
  const uint64_t limitMs = coreLockLimitMs(0);
  // The stop flag handed over is a constant false, so this wait is never called off through it and
  // relies on limitMs as its bound.
  if (const StatusCode status =
          mCoreLocks.lockWithin({holder.core}, holder.mode, locked, first, second, limitMs, never, stopped);
      status != StatusCode::OK) {
    VY_LOG_ERROR("No lock of core [{:x}] to {} at 0x{:x} (waited at most {} ms).",
                 model_checks::packedCoreKey(holder.core), what, address, limitMs);
    return status;
  }
  StatusCode status = copy(&holder);
  // The unlock stands first in the condition so that it also runs after a failed copy; with the
  // operands swapped, such a copy would leave the core locked. An unlock failure is reported only
  // when the copy itself succeeded.
  if (mCoreLocks.unlock(locked, holder.mode) != StatusCode::OK && status == StatusCode::OK)
    status = StatusCode::Driver_FailedToUnlockCore;
  return status;
}

}  // namespace ketrovan
