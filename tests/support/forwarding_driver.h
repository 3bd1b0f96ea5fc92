// A card device that passes every operation on to another device: tests that
// put a driver with one behaviour of its own between the runtime and the
// emulated card override only that operation.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "vyruntime/card/driver.h"

namespace ketrovan::testing {

// Hands each call with its arguments unchanged to the wrapped device and returns the answer as it
// comes, so status codes, blocking and thread safety are the device's own. A test derives from it
// and overrides one operation. Calls that the device makes on itself do not pass through this
// object, so an overridden writeRegister does not see register writes made inside the device's
// postInfer.
class ForwardingDriver : public Driver {
 public:
  // Keeps a reference only: the device must outlive this object and is not destroyed with it.
  explicit ForwardingDriver(Driver& device) : mDevice(device) {}

  uint64_t getPageSize() override { return mDevice.getPageSize(); }
  uint64_t writeMemoryBuffer(uint64_t address, uint64_t offset, uint64_t size, void* buffer) override {
    return mDevice.writeMemoryBuffer(address, offset, size, buffer);
  }
  uint64_t readMemoryBuffer(uint64_t address, uint64_t offset, uint64_t size, void* buffer) override {
    return mDevice.readMemoryBuffer(address, offset, size, buffer);
  }
  int writeRegister(uint32_t address, uint32_t value) override { return mDevice.writeRegister(address, value); }
  uint32_t readRegister(uint32_t address) override { return mDevice.readRegister(address); }
  StatusCode allocateHostMemory(void** buffer, uint64_t size) override {
    return mDevice.allocateHostMemory(buffer, size);
  }
  StatusCode freeHostMemory(void* buffer) override { return mDevice.freeHostMemory(buffer); }
  StatusCode allocateModelMemory(uint64_t size, uint64_t* address, uint64_t wanted) override {
    return mDevice.allocateModelMemory(size, address, wanted);
  }
  StatusCode freeModelMemory(uint64_t address) override { return mDevice.freeModelMemory(address); }
  StatusCode findModelMemory(uint64_t from, uint64_t size, uint64_t* begin, uint64_t* end) override {
    return mDevice.findModelMemory(from, size, begin, end);
  }
  StatusCode postInfer(const std::vector<CoreId>& cores) override { return mDevice.postInfer(cores); }
  StatusCode postInferWithActivation(const std::vector<CoreId>& cores, uint32_t offset) override {
    return mDevice.postInferWithActivation(cores, offset);
  }
  // The device writes results straight through the caller's pointers, and keepWaiting is passed on
  // by reference, so the device itself calls the test's callback.
  StatusCode lockCore(const std::vector<CoreId>& cores, CoreId* locked, CoreMode mode, uint64_t* firstToken,
                      uint64_t* secondToken, const std::function<bool()>& keepWaiting) override {
    return mDevice.lockCore(cores, locked, mode, firstToken, secondToken, keepWaiting);
  }
  StatusCode unlockCore(CoreId core, CoreMode mode) override { return mDevice.unlockCore(core, mode); }
  bool waitDone(CoreId core, uint64_t timeoutNs, uint64_t value) override {
    return mDevice.waitDone(core, timeoutNs, value);
  }
  bool supportsBlockingWait() override { return mDevice.supportsBlockingWait(); }

 protected:
  // Protected so that a derived driver can reach the device directly from its override.
  Driver& mDevice;
};

}  // namespace ketrovan::testing
