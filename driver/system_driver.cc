// The per-card facade and the card opening.
#include "system_driver.h"

#include <cstdio>

#include "driver_names.h"
#include "native_memory.h"
#include "pcie_driver.h"

// Puts a null-checked layer over one owned PCIeDriver, which Open creates and the destructor
// deletes, closing the card. Requests pass straight through; before the first Open they return the
// values a closed card would give, or null for pointers. AllocateMemory ties each buffer to this
// object, and CreateSystemDriver returns only facades whose card has opened.
SystemDriver::~SystemDriver() { delete mDriver; }

const char* SystemDriver::GetDriverNames() {
  if (mDriver == nullptr) return nullptr;
  // A copy, so the text stays valid while other threads extend the list.
  DriverNameList* list = DriverNameList::Instance();
  mNames = list != nullptr ? list->Get() : std::string();
  return mNames.c_str();
}

bool SystemDriver::Open(int index, bool verbose) {
  // The old driver goes first, so its handle is closed before the new one is opened. If opening
  // fails, mDriver still points to the new driver.
  delete mDriver;
  mDriver = CreatePCIeDriver();
  return mDriver->Open(index, verbose);
}

void SystemDriver::Release() { delete this; }

const DeviceInfoRecord* SystemDriver::GetDeviceInfo() {
  return mDriver != nullptr ? mDriver->GetDeviceInfo() : nullptr;
}

std::string FormatMemorySize(uint64_t size) {
  // Each lower part keeps 10 bits, while the GB part is unbounded: 1536 gives "1KB 512 Byte" and
  // 2^40 gives "1024GB". Zero gives an empty text.
  const unsigned long long parts[] = {size >> 30, (size >> 20) & 0x3FF, (size >> 10) & 0x3FF,
                                      size & 0x3FF};
  const char* units[] = {"GB", "MB", "KB", " Byte"};
  std::string text;
  for (int i = 0; i < 4; ++i) {
    if (parts[i] == 0) continue;
    if (!text.empty()) text += ' ';
    text += std::to_string(parts[i]) + units[i];
  }
  return text;
}

NativeMemory* SystemDriver::AllocateMemory(uint64_t size, uint64_t alignment) {
  if (mDriver == nullptr) return nullptr;
  auto* memory = new NativeMemory(this);
  if (mDriver->MapMemory(memory, size, alignment)) {
    // The size is set only once the mapping exists; on failure the NativeMemory is released and
    // the caller gets null.
    memory->SetSize(size);
    return memory;
  }
  std::printf("*E: Sorry! No more linear physical heap memory : %s\n",
              FormatMemorySize(size).c_str());
  std::fflush(stdout);
  memory->Release();
  return nullptr;
}

bool SystemDriver::ModelMemoryAlloc(ModelMemoryRecord* record) {
  return mDriver != nullptr && mDriver->ModelMemoryAlloc(record);
}

bool SystemDriver::ModelMemoryFree(ModelMemoryRecord* record) {
  return mDriver != nullptr && mDriver->ModelMemoryFree(record);
}

FindAnswer SystemDriver::ModelMemoryFind(ModelMemoryStretchRecord* record) {
  return mDriver != nullptr ? mDriver->ModelMemoryFind(record) : FindAnswer::NoRoom;
}

uint32_t SystemDriver::RegisterRead(uint32_t address) {
  return mDriver != nullptr ? mDriver->RegisterRead(address) : 0;
}

void SystemDriver::RegisterWrite(uint32_t address, uint32_t value) {
  if (mDriver != nullptr) mDriver->RegisterWrite(address, value);
}

uint32_t SystemDriver::CoreCommand(CoreCommandRecord* record, uint32_t timeoutMs) {
  return mDriver != nullptr ? mDriver->CoreCommand(record, timeoutMs) : kWaitTimedOut;
}

uint32_t SystemDriver::CoreCommandWhile(CoreCommandRecord* record, const std::function<bool()>& keepWaiting) {
  return mDriver != nullptr ? mDriver->CoreCommandWhile(record, keepWaiting) : kWaitTimedOut;
}

SystemDriver* CreateSystemDriver(int index, bool verbose) {
  // Accepts -63 to 63.
  if (index >= 64 || index <= -64) return nullptr;
  auto* driver = new SystemDriver();
  if (!driver->Open(index, verbose)) {
    // The destructor is private, so Release is the way to destroy the object from here.
    driver->Release();
    return nullptr;
  }
  return driver;
}
