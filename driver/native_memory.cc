// Reference counting and transfers of a mapped host buffer.
#include "native_memory.h"

#include "pcie_driver.h"
#include "system_driver.h"

uint32_t NativeMemory::AddRef() { return mRefCount.fetch_add(1) + 1; }

uint32_t NativeMemory::Release() {
  const uint32_t remaining = mRefCount.fetch_sub(1) - 1;
  if (remaining == 0) delete this;
  return remaining;
}

NativeMemory::~NativeMemory() {
  if (mOwner != nullptr && mOwner->GetDriver() != nullptr) mOwner->GetDriver()->UnmapMemory(this);
  mHostAddress = nullptr;
  mRecord = nullptr;
}

bool NativeMemory::Transfer(bool toDevice, uint64_t deviceAddress, uint64_t hostOffset,
                            uint64_t size) {
  // Nothing can move without host memory: a failure, not a transfer of nothing.
  if (mHostAddress == nullptr) return false;
  if (hostOffset > mSize) return false;
  if (size == 0) size = mSize - hostOffset;
  if (size > mSize - hostOffset) return false;
  PCIeDriver* driver = mOwner->GetDriver();
  if (driver == nullptr) return false;
  return toDevice ? driver->MemoryWrite(this, deviceAddress, hostOffset, size)
                  : driver->MemoryRead(this, deviceAddress, hostOffset, size);
}
