// Driver: the runtime's interface to one opened accelerator card. Card-memory
// transfers go through host DMA buffers handed out by the same interface; the
// core operations lock, start, wait for and unlock cores. VelanDevice is its
// only implementation.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <vyruntime/status.h>
#include <vyruntime/types.h>

namespace ketrovan {

class Driver {
 public:
  virtual ~Driver() = default;
  virtual uint64_t getPageSize() = 0;
  // hostBuffer must be the start of a host DMA buffer of this device.
  virtual uint64_t writeMemoryBuffer(uint64_t address, uint64_t offset, uint64_t size,
                                     void* hostBuffer) = 0;
  virtual uint64_t readMemoryBuffer(uint64_t address, uint64_t offset, uint64_t size,
                                    void* hostBuffer) = 0;
  virtual int writeRegister(uint32_t address, uint32_t value) = 0;
  virtual uint32_t readRegister(uint32_t address) = 0;
  virtual StatusCode allocateHostMemory(void** hostBuffer, uint64_t size) = 0;
  virtual StatusCode freeHostMemory(void* hostBuffer) = 0;
  // wanted 0: any address.
  virtual StatusCode allocateModelMemory(uint64_t size, uint64_t* address, uint64_t wanted) = 0;
  virtual StatusCode freeModelMemory(uint64_t address) = 0;
  // The lowest start at or past from where size bytes of model memory are
  // free, *begin, and the end of the free stretch holding it, *end; BadAlloc
  // where no stretch has room past from, NotImplemented where the card's
  // driver has no such request, Driver_FailedToAllocateModelMemory (with the
  // answer) where it answered no room as asked.
  virtual StatusCode findModelMemory(uint64_t from, uint64_t size, uint64_t* begin, uint64_t* end) = 0;
  virtual StatusCode postInfer(const std::vector<CoreId>& cores) = 0;
  virtual StatusCode postInferWithActivation(const std::vector<CoreId>& cores,
                                             uint32_t activationOffset) = 0;
  // Without keepWaiting the wait lasts until the card grants the lock; with it,
  // the one request waits while keepWaiting (asked every 200 ms) says so, and a
  // wait that ends without the grant returns Driver_WaitDoneTimeout.
  virtual StatusCode lockCore(const std::vector<CoreId>& cores, CoreId* locked, CoreMode mode,
                              uint64_t* firstToken, uint64_t* secondToken,
                              const std::function<bool()>& keepWaiting = {}) = 0;
  virtual StatusCode unlockCore(CoreId core, CoreMode mode) = 0;
  virtual bool waitDone(CoreId core, uint64_t timeoutNs, uint64_t value) = 0;
  virtual bool supportsBlockingWait() = 0;
};

}  // namespace ketrovan
