// DDKMemory and NativeMemory: one reference-counted host buffer that the driver
// has mapped for scatter/gather DMA, and the transfers between it and the card.
#pragma once

#include <atomic>
#include <cstdint>

#include "protocol/wire_records.h"

class SystemDriver;

class DDKMemory {
 public:
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;
  virtual void* GetHostAddress() = 0;
  virtual uint64_t GetSize() = 0;
  virtual bool Transfer(bool toDevice, uint64_t deviceAddress, uint64_t hostOffset, uint64_t size) = 0;

 protected:
  virtual ~DDKMemory() = default;
};

class NativeMemory final : public DDKMemory {
 public:
  explicit NativeMemory(SystemDriver* owner) : mOwner(owner) {}

  uint32_t AddRef() override;
  // At 0 the object unmaps its buffer and destroys itself.
  uint32_t Release() override;
  void* GetHostAddress() override { return mHostAddress; }
  uint64_t GetSize() override { return mSize; }
  // A size of 0 means the rest of the buffer from hostOffset on. A range that
  // leaves the buffer is refused (false) before anything reaches the card; a
  // transfer the card refuses is false too.
  bool Transfer(bool toDevice, uint64_t deviceAddress, uint64_t hostOffset, uint64_t size) override;

  // Used by the driver while mapping and unmapping.
  void SetMapping(void* hostAddress, SGMapRecord* record) {
    mHostAddress = hostAddress;
    mRecord = record;
  }
  SGMapRecord* GetRecord() const { return mRecord; }
  void SetSize(uint64_t size) { mSize = size; }

 private:
  ~NativeMemory() override;

  void* mHostAddress = nullptr;
  SGMapRecord* mRecord = nullptr;
  SystemDriver* mOwner;
  std::atomic<uint32_t> mRefCount{1};
  uint64_t mSize = 0;
};
