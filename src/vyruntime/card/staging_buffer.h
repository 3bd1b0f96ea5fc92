// The 1 MiB host DMA buffer through which an accelerator's host-card copies go,
// given back to the device on every path.
#pragma once

#include <cstdint>

#include "vyruntime/card/driver.h"

namespace ketrovan {

inline constexpr uint64_t kStagingSize = 0x100000;

class StagingBuffer {
 public:
  explicit StagingBuffer(Driver& device) : mDevice(device) {
    mStatus = device.allocateHostMemory(&mBuffer, kStagingSize);
  }
  ~StagingBuffer() {
    if (mStatus == StatusCode::OK) mDevice.freeHostMemory(mBuffer);
  }
  StagingBuffer(const StagingBuffer&) = delete;
  StagingBuffer& operator=(const StagingBuffer&) = delete;
  StatusCode status() const { return mStatus; }
  uint8_t* get() const { return static_cast<uint8_t*>(mBuffer); }

 private:
  Driver& mDevice;
  void* mBuffer = nullptr;
  StatusCode mStatus;
};

}  // namespace ketrovan
