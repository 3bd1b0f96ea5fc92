// PCIeDriver: every card request as an overlapped I/O-control request on the
// card's device handle, with the opening checks of the driver and firmware
// revisions.
#pragma once

#include "system_driver_interface.h"

class PCIeDriver final : public SystemDriverInterface {
 public:
  PCIeDriver();
  ~PCIeDriver() override;
  bool Open(int index, bool verbose) override;
  void Close() override;
  const DeviceInfoRecord* GetDeviceInfo() override { return &mDeviceInfo; }
  void RegisterWrite(uint32_t address, uint32_t value) override;
  uint32_t RegisterRead(uint32_t address) override;
  // A DMA reports the card's answer once it completed; a direct write is not
  // waited for, so only a refusal at submission is seen.
  bool MemoryWrite(NativeMemory* memory, uint64_t deviceAddress, uint64_t hostOffset,
                   uint64_t size) override;
  bool MemoryRead(NativeMemory* memory, uint64_t deviceAddress, uint64_t hostOffset,
                  uint64_t size) override;
  // 0, or 258 when the wait timed out.
  uint32_t CoreCommand(CoreCommandRecord* record, uint32_t timeoutMs) override;
  uint32_t CoreCommandWhile(CoreCommandRecord* record, const std::function<bool()>& keepWaiting) override;
  bool MapMemory(NativeMemory* memory, uint64_t size, uint64_t alignment) override;
  void UnmapMemory(NativeMemory* memory) override;
  bool ModelMemoryAlloc(ModelMemoryRecord* record) override;
  bool ModelMemoryFree(ModelMemoryRecord* record) override;
  FindAnswer ModelMemoryFind(ModelMemoryStretchRecord* record) override;

 private:
  bool Dma(uint32_t direction, NativeMemory* memory, uint64_t deviceAddress, uint64_t hostOffset,
           uint64_t size);

  DeviceInfoRecord mDeviceInfo;
};

inline constexpr uint32_t kWaitTimedOut = 258;

PCIeDriver* CreatePCIeDriver();
