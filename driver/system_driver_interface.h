// The driver-access layer's device-handle classes: DriverCommon, the root of the
// hierarchy, and SystemDriverInterface, which owns the handle of one opened card
// and declares every card request. Like the rest of this layer it lives in the
// global namespace, names operations in UpperCamelCase and reports failures as
// bool, null or counts plus "*E: " lines on standard output.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "os/device_io.h"
#include "protocol/wire_records.h"

class NativeMemory;

class DriverCommon {
 public:
  virtual ~DriverCommon() = default;
};

class SystemDriverInterface : public DriverCommon {
 public:
  ~SystemDriverInterface() override;
  virtual bool Open(int index, bool verbose);
  virtual void Close();
  virtual const DeviceInfoRecord* GetDeviceInfo() = 0;
  virtual void RegisterWrite(uint32_t address, uint32_t value) = 0;
  virtual uint32_t RegisterRead(uint32_t address) = 0;
  // False when the card refused the transfer (as far as the request reports it).
  virtual bool MemoryWrite(NativeMemory* memory, uint64_t deviceAddress, uint64_t hostOffset,
                           uint64_t size) = 0;
  virtual bool MemoryRead(NativeMemory* memory, uint64_t deviceAddress, uint64_t hostOffset,
                          uint64_t size) = 0;
  virtual uint32_t CoreCommand(CoreCommandRecord* record, uint32_t timeoutMs);
  // The same with a wait of no fixed length: while the request is pending,
  // keepWaiting is asked every 200 ms; when it says no the request is
  // cancelled and 258 returned (a reply that raced the cancel is taken: 0).
  virtual uint32_t CoreCommandWhile(CoreCommandRecord* record, const std::function<bool()>& keepWaiting);
  virtual bool MapMemory(NativeMemory* memory, uint64_t size, uint64_t alignment);
  virtual void UnmapMemory(NativeMemory* memory);
  virtual bool ModelMemoryAlloc(ModelMemoryRecord* record) = 0;
  virtual bool ModelMemoryFree(ModelMemoryRecord* record) = 0;
  virtual FindAnswer ModelMemoryFind(ModelMemoryStretchRecord* record) = 0;

 protected:
  std::unique_ptr<ketrovan::os::DeviceFile> mHandle;
};

// The device path of a card: the base path for card 0, else the base path
// followed by the decimal card number.
std::string DevicePath(int index);

// Prints "*E: [SystemDriver] ", the formatted message and "\n" to standard output.
void PrintError(const char* format, ...) __attribute__((format(printf, 1, 2)));
