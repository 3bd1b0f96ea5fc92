// SystemDriver: the per-card facade that the card device holds. It owns one
// PCIeDriver and forwards to it, and hands out mapped host buffers
// (NativeMemory). CreateSystemDriver opens a card by number.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "protocol/wire_records.h"

class NativeMemory;
class PCIeDriver;

class DDK {
 public:
  virtual const char* GetDriverNames() = 0;
  virtual bool Open(int index, bool verbose) = 0;
  virtual void Release() = 0;
  virtual const DeviceInfoRecord* GetDeviceInfo() = 0;
  virtual NativeMemory* AllocateMemory(uint64_t size, uint64_t alignment) = 0;
  virtual void Nop() = 0;
  virtual bool ModelMemoryAlloc(ModelMemoryRecord* record) = 0;
  virtual bool ModelMemoryFree(ModelMemoryRecord* record) = 0;
  virtual FindAnswer ModelMemoryFind(ModelMemoryStretchRecord* record) = 0;
  virtual uint32_t RegisterRead(uint32_t address) = 0;
  virtual void RegisterWrite(uint32_t address, uint32_t value) = 0;
  virtual uint32_t CoreCommand(CoreCommandRecord* record, uint32_t timeoutMs) = 0;
  virtual uint32_t CoreCommandWhile(CoreCommandRecord* record, const std::function<bool()>& keepWaiting) = 0;

 protected:
  virtual ~DDK() = default;
};

class SystemDriver final : public DDK {
 public:
  SystemDriver() = default;
  SystemDriver(const SystemDriver&) = delete;
  SystemDriver& operator=(const SystemDriver&) = delete;

  // The driver-name list, or null while no PCIeDriver exists. Valid until the
  // next call on this object.
  const char* GetDriverNames() override;
  bool Open(int index, bool verbose) override;
  // Destroys this object, closing the card.
  void Release() override;
  const DeviceInfoRecord* GetDeviceInfo() override;
  NativeMemory* AllocateMemory(uint64_t size, uint64_t alignment) override;
  void Nop() override {}
  bool ModelMemoryAlloc(ModelMemoryRecord* record) override;
  bool ModelMemoryFree(ModelMemoryRecord* record) override;
  FindAnswer ModelMemoryFind(ModelMemoryStretchRecord* record) override;
  uint32_t RegisterRead(uint32_t address) override;
  void RegisterWrite(uint32_t address, uint32_t value) override;
  uint32_t CoreCommand(CoreCommandRecord* record, uint32_t timeoutMs) override;
  uint32_t CoreCommandWhile(CoreCommandRecord* record, const std::function<bool()>& keepWaiting) override;

  PCIeDriver* GetDriver() const { return mDriver; }

 private:
  ~SystemDriver() override;

  PCIeDriver* mDriver = nullptr;
  std::string mNames;
};

// Null when |index| >= 64 or the card does not open.
SystemDriver* CreateSystemDriver(int index, bool verbose);

// The size text of the failed-mapping message: "3GB 5MB 7 Byte".
std::string FormatMemorySize(uint64_t size);
