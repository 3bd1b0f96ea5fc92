// AcceleratorImpl: one opened card. It owns the card's device, asks for the
// 1 ms timer resolution while it lives, knows whether the chip's card memory is
// interleaved, and copies host memory to and from card memory through a 1 MiB
// staging buffer. It is the allocator of its models' host-buffer pools.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "vyruntime/driver.h"

namespace ketrovan {

class AcceleratorImpl {
 public:
  // index is mapped through VYRUNTIME_VISIBLE_DEVICES when that variable is on.
  static std::unique_ptr<AcceleratorImpl> create(int index, StatusCode& status);
  ~AcceleratorImpl();
  AcceleratorImpl(const AcceleratorImpl&) = delete;
  AcceleratorImpl& operator=(const AcceleratorImpl&) = delete;

  // Any host memory; offset moves both the host pointer and the card address.
  StatusCode loadToNPU(const void* source, uint64_t address, uint64_t offset, uint64_t size);
  StatusCode dumpFromNPU(void* destination, uint64_t address, uint64_t offset, uint64_t size);

  // Allocator operations of a model's host-buffer pool: host DMA buffers of the
  // device. Neither takes the accelerator's mutex.
  StatusCode allocateHostMemory(void** block, uint64_t size) {
    return mDevice->allocateHostMemory(block, size);
  }
  StatusCode freeHostMemory(void* block) { return mDevice->freeHostMemory(block); }

  Driver& device() { return *mDevice; }
  bool interleave() const { return mInterleave; }

 private:
  explicit AcceleratorImpl(std::unique_ptr<Driver> device);

  std::unique_ptr<Driver> mDevice;
  std::recursive_mutex mMutex;
  bool mInterleave = false;
};

}  // namespace ketrovan
