// VelanDevice: the card device. It holds the card's SystemDriver, the host DMA
// buffers and card-memory blocks it handed out (under the process-wide device
// mutex), and turns the core operations into core-command records. A driver
// that does not answer the request to find free model memory is asked it once
// and told at warning level.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "protocol/wire_records.h"
#include "vyruntime/card/driver.h"

class NativeMemory;
class SystemDriver;

namespace ketrovan {

class VelanDevice final : public Driver {
 public:
  // Empty with Driver_NotInitialized when the card cannot be opened or is refused.
  static std::unique_ptr<VelanDevice> create(int index, StatusCode& status);

  explicit VelanDevice(int index);
  ~VelanDevice() override;
  VelanDevice(const VelanDevice&) = delete;
  VelanDevice& operator=(const VelanDevice&) = delete;

  uint64_t getPageSize() override { return 4096; }
  uint64_t writeMemoryBuffer(uint64_t address, uint64_t offset, uint64_t size,
                             void* hostBuffer) override;
  uint64_t readMemoryBuffer(uint64_t address, uint64_t offset, uint64_t size,
                            void* hostBuffer) override;
  int writeRegister(uint32_t address, uint32_t value) override;
  uint32_t readRegister(uint32_t address) override;
  StatusCode allocateHostMemory(void** hostBuffer, uint64_t size) override;
  StatusCode freeHostMemory(void* hostBuffer) override;
  StatusCode allocateModelMemory(uint64_t size, uint64_t* address, uint64_t wanted) override;
  StatusCode freeModelMemory(uint64_t address) override;
  StatusCode findModelMemory(uint64_t from, uint64_t size, uint64_t* begin, uint64_t* end) override;
  StatusCode postInfer(const std::vector<CoreId>& cores) override;
  StatusCode postInferWithActivation(const std::vector<CoreId>& cores,
                                     uint32_t activationOffset) override;
  StatusCode lockCore(const std::vector<CoreId>& cores, CoreId* locked, CoreMode mode,
                      uint64_t* firstToken, uint64_t* secondToken,
                      const std::function<bool()>& keepWaiting = {}) override;
  StatusCode unlockCore(CoreId core, CoreMode mode) override;
  bool waitDone(CoreId core, uint64_t timeoutNs, uint64_t value) override;
  bool supportsBlockingWait() override { return true; }

 private:
  uint64_t transfer(bool toCard, uint64_t address, uint64_t offset, uint64_t size,
                    void* hostBuffer);
  StatusCode start(const std::vector<CoreId>& cores, bool withActivation, uint32_t offset);
  void releaseSystemDriver();

  SystemDriver* mSystemDriver = nullptr;
  bool mFindUnsupported = false;  // the driver answered a find request with no bytes (under the device mutex)
  std::unordered_map<uint64_t, NativeMemory*> mHostBuffers;
  std::unordered_map<uint64_t, ModelMemoryRecord> mCardMemory;
};

// The card numbers that open, probing upwards from 0 until eight in a row fail.
std::vector<int> enumerateDevices();

}  // namespace ketrovan
