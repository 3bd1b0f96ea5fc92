// Opening and closing a card's device path, and the base operations.
#include "system_driver_interface.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "native_memory.h"

namespace {

// Opens a card by its device path, holds the handle in mHandle and supplies fallbacks for the
// requests a subclass need not override. A subclass's Open calls the one here first, then sends
// its requests through mHandle. Errors go through PrintError to standard output.
constexpr const char* kDevicePathBase = "\\\\.\\ketrovan_pcie";

}  // namespace

std::string DevicePath(int index) {
  if (index == 0) return kDevicePathBase;
  char path[64];
  std::snprintf(path, sizeof(path), "%s%d", kDevicePathBase, index);
  return path;
}

void PrintError(const char* format, ...) {
  char message[4096];
  va_list args;
  va_start(args, format);
  // Longer messages are cut to 4095 characters plus the terminator.
  std::vsnprintf(message, sizeof(message), format, args);
  va_end(args);
  std::printf("*E: [SystemDriver] %s\n", message);
  std::fflush(stdout);
}

SystemDriverInterface::~SystemDriverInterface() { mHandle.reset(); }

bool SystemDriverInterface::Open(int index, bool verbose) {
  // Releases any earlier handle first, so that reopening the same card does not meet its own
  // exclusive hold.
  Close();
  ketrovan::os::OpenError error = ketrovan::os::OpenError::None;
  // Only an accelerator's own opening holds the card exclusively; probes share.
  mHandle = ketrovan::os::DeviceFile::open(DevicePath(index), !verbose, error);
  if (!mHandle) {
    if (verbose) PrintError("%s", ketrovan::os::errorMessage(error).c_str());
    return false;
  }
  return true;
}

void SystemDriverInterface::Close() { mHandle.reset(); }

// Differs from both 0 and the timeout value 258.
uint32_t SystemDriverInterface::CoreCommand(CoreCommandRecord*, uint32_t) { return 0xFFFFFFFF; }

uint32_t SystemDriverInterface::CoreCommandWhile(CoreCommandRecord*, const std::function<bool()>&) {
  return 0xFFFFFFFF;
}

bool SystemDriverInterface::MapMemory(NativeMemory* memory, uint64_t size, uint64_t alignment) {
  void* host = ketrovan::os::alignedAlloc(size, alignment);
  // The null record marks plain host memory, which PCIeDriver's MemoryWrite and MemoryRead refuse.
  memory->SetMapping(host, nullptr);
  return host != nullptr;
}

void SystemDriverInterface::UnmapMemory(NativeMemory* memory) {
  ketrovan::os::alignedFree(memory->GetHostAddress());
  memory->SetMapping(nullptr, memory->GetRecord());
}
