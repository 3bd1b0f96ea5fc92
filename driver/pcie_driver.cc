// The PCIe requests: records built, sent and, where the protocol says so,
// waited for in 200 ms steps.
#include "pcie_driver.h"

#include <cstdio>
#include <cstring>

#include "driver_names.h"
#include "native_memory.h"

namespace {

using ketrovan::os::IoRequest;
using ketrovan::os::kWaitForever;
using ketrovan::os::WaitResult;

// Implements the card requests as records passed to control() on the device handle, each with its
// own IoRequest. Open must succeed first: it fills mDeviceInfo and, when verbose, checks the
// revisions; without a handle the other requests return a failure value or do nothing. MapMemory
// gives a NativeMemory the record whose handle Dma later sends, so a buffer must be mapped before
// MemoryWrite or MemoryRead. Map, model memory and device-info requests wait without limit, while
// Dma and core commands wait in steps of this length.
constexpr uint32_t kWaitStepMs = 200;

}  // namespace

PCIeDriver* CreatePCIeDriver() {
  AddDriverName("PCIe(WDF) driver");
  return new PCIeDriver();
}

// Zeroed so that GetDeviceInfo, which hands out a pointer to this member, shows zeros and not
// garbage before the first Open.
PCIeDriver::PCIeDriver() : mDeviceInfo{} {}

PCIeDriver::~PCIeDriver() { Close(); }

void PCIeDriver::Close() { SystemDriverInterface::Close(); }

// With verbose false, success means only that the handle opened: the reply and the revisions go
// unchecked. With verbose true, an empty reply or a revision mismatch gives false, yet the handle
// stays open until Close or the destructor.
bool PCIeDriver::Open(int index, bool verbose) {
  if (!SystemDriverInterface::Open(index, verbose)) {
    if (verbose) PrintError("Device driver is not found.\n");
    return false;
  }
  // Nothing of a previously opened card may remain, and the same buffer is the request's input,
  // whose unnamed bytes the protocol wants zero.
  std::memset(&mDeviceInfo, 0, sizeof(mDeviceInfo));
  IoRequest request(false, true);
  mHandle->control(kIoctlDeviceInfo, &mDeviceInfo, sizeof(mDeviceInfo), &mDeviceInfo,
                   sizeof(mDeviceInfo), request);
  request.wait(kWaitForever);
  if (!verbose) return true;
  if (request.bytesReturned() == 0) return false;

  const DeviceInfoRecord& info = mDeviceInfo;
  std::printf("* PCIe Device Driver connection details.\n");
  std::printf("\t> Driver version : %d.%d.%d (Revision %d)\n", info.driverMajor, info.driverMinor,
              info.driverPatch, info.driverRevision);
  std::printf("\t> PCIe Cards connection information.\n");
  std::printf(
      "\t\t - Main-System(VID:0x%04X,DID:0x%04X), Sub-System(VID:0x%04X,DID:0x%04X), PCIe %d.0 - "
      "%d Lanes\n",
      info.mainVendorId, info.mainDeviceId, info.subVendorId, info.subDeviceId, info.pcieGeneration,
      info.pcieLanes);
  if (info.driverRevision != kRequiredDriverRevision) {
    std::printf("*E: Driver revision number is not matched. (Required : %d)\n",
                kRequiredDriverRevision);
    // The lower side is the one to update: with 2 required, a driver at 3 blames the runtime and a
    // driver at 1 blames the driver.
    std::printf("    %s is too old, please update to latest version.\n",
                info.driverRevision > kRequiredDriverRevision ? "vy Runtime" : "Driver");
    std::fflush(stdout);
    return false;
  }
  const int required = static_cast<int>(info.requiredFirmware & 0xF);
  // Both sides are reduced to 4 bits before comparing. A subDeviceId of 0x2300 gives 0x23 & 0xF =
  // 3, which drops the card generation in bits 12-15.
  const int actual = (info.subDeviceId >> 8) & 0xF;
  if (required != actual) {
    std::printf("*E: Firmware revision number is not matched. (Required : %d, Actual : %d)\n",
                required, actual);
    std::printf("    %s is too old, please update to latest version.\n",
                actual > required ? "Driver" : "Firmware");
    std::fflush(stdout);
    return false;
  }
  std::printf("\n");
  std::fflush(stdout);
  return true;
}

void PCIeDriver::RegisterWrite(uint32_t address, uint32_t value) {
  if (!mHandle) return;
  RegisterRecord record{kRegisterWrite, address, value};
  IoRequest request(true, true);
  mHandle->control(kIoctlRegister, &record, sizeof(record), nullptr, 0, request);
}

// Returns 0 when no card is open, and value starts at 0, so a caller cannot tell a register
// holding 0 from a read that delivered nothing.
uint32_t PCIeDriver::RegisterRead(uint32_t address) {
  if (!mHandle) return 0;
  RegisterRecord record{kRegisterRead, address, 0};
  uint32_t value = 0;
  IoRequest request(true, true);
  mHandle->control(kIoctlRegister, &record, sizeof(record), &value, sizeof(value), request);
  return value;
}

bool PCIeDriver::MemoryWrite(NativeMemory* memory, uint64_t deviceAddress, uint64_t hostOffset,
                             uint64_t size) {
  // A null record marks a buffer that was never mapped for the card, so there is no map handle to
  // name in a transfer.
  if (memory->GetRecord() == nullptr) {
    // Misuse only: report it and leave the card untouched.
    PrintError("*E: MemoryWrite - None DMA operation.\n");
    return false;
  }
  // The direct-write record has room for the low 32 address bits only, so this path is limited to
  // addresses whose upper half is 1. For 0x100000040, 2048 bytes go direct with addressLow 0x40,
  // while 2049 bytes go by DMA.
  if ((deviceAddress >> 32) == 1 && size <= kDirectWriteMaxBytes) {
    if (!mHandle) return false;
    DirectWriteRecord record{kDirectWrite, static_cast<uint32_t>(size),
                             static_cast<uint32_t>(deviceAddress)};
    IoRequest request(true, true);
    const bool completed = mHandle->control(
        kIoctlDirectWrite, &record, sizeof(record),
        static_cast<uint8_t*>(memory->GetHostAddress()) + hostOffset, static_cast<uint32_t>(size),
        request);
    // A request still under way counts as success; false needs one that both completed at once and
    // failed.
    return !(completed && request.failed());
  }
  return Dma(kDmaToCard, memory, deviceAddress, hostOffset, size);
}

bool PCIeDriver::MemoryRead(NativeMemory* memory, uint64_t deviceAddress, uint64_t hostOffset,
                            uint64_t size) {
  if (memory->GetRecord() == nullptr) {
    PrintError("MemoryRead - None DMA operation.\n");
    return false;
  }
  // Reads have no direct path: even a few bytes go through Dma and are waited for.
  return Dma(kDmaToHost, memory, deviceAddress, hostOffset, size);
}

// Shared by both directions. The host side is named by map handle and offset, not by pointer, so
// the buffer must stay mapped until this returns.
bool PCIeDriver::Dma(uint32_t direction, NativeMemory* memory, uint64_t deviceAddress,
                     uint64_t hostOffset, uint64_t size) {
  // The record carries 32-bit offset and size; a mapped buffer is below 4 GiB,
  // so a larger range cannot be a valid transfer.
  if (!mHandle || hostOffset > 0xFFFFFFFFu || size > 0xFFFFFFFFu) return false;
  DMARecord record{};
  record.direction = direction;
  record.mapHandle = memory->GetRecord()->handle;
  record.cardAddress = deviceAddress;
  record.hostOffset = static_cast<uint32_t>(hostOffset);
  record.size = static_cast<uint32_t>(size);
  IoRequest request(true, true);
  // False from control() means the request is still running. The loop has no overall limit and
  // ends on the first result other than TimedOut, after which failed() gives the outcome.
  if (!mHandle->control(kIoctlDma, &record, sizeof(record), nullptr, 0, request)) {
    while (request.wait(kWaitStepMs) == WaitResult::TimedOut) {
    }
  }
  return !request.failed();
}

uint32_t PCIeDriver::CoreCommand(CoreCommandRecord* record, uint32_t timeoutMs) {
  // Zero stands for the largest budget, about 49 days. Other values round up to whole steps: 500
  // falls to 300, then 100, and the third timed-out step ends the wait after about 600 ms.
  uint32_t budget = timeoutMs != 0 ? timeoutMs : 0xFFFFFFFF;
  return CoreCommandWhile(record, [&budget] {
    if (budget <= kWaitStepMs) return false;
    budget -= kWaitStepMs;
    return true;
  });
}

// Returning 0 means only that the card answered. Whether the command succeeded is in the
// kCoreReplyOk bit of record->command, which the caller must test.
uint32_t PCIeDriver::CoreCommandWhile(CoreCommandRecord* record, const std::function<bool()>& keepWaiting) {
  if (!mHandle) return kWaitTimedOut;
  IoRequest request(true, true);
  mHandle->control(kIoctlCoreCommand, record, sizeof(*record), record, sizeof(*record), request);
  // The record is input and output at once, so command now holds the reply byte. Commands use bits
  // 0-1 only, so a set bit 2 can only come from the card.
  if ((record->command & kCoreReplyPending) == 0) return 0;
  // One request for the whole wait: the card serves its waiters in turn.
  while (request.wait(kWaitStepMs) != WaitResult::Signalled) {
    if (keepWaiting()) continue;
    // A false cancel() means the completion won the race.
    if (request.cancel()) return kWaitTimedOut;
    // Completed as the wait ended: the reply counts, or a granted lock would
    // stay on the card with no one to unlock it.
    request.wait(kWaitForever);
    return 0;
  }
  return 0;
}

bool PCIeDriver::MapMemory(NativeMemory* memory, uint64_t size, uint64_t alignment) {
  if (!mHandle) return false;
  // The map record carries a 32-bit size: a larger buffer cannot be mapped.
  if (size == 0 || size > 0xFFFFFFFFu) {
    PrintError("S/G DMA memory can't mapping : %lld bytes", static_cast<long long>(size));
    return false;
  }
  // On the heap because the NativeMemory keeps it for as long as the mapping lasts; UnmapMemory
  // deletes it.
  auto* record = new SGMapRecord{};
  record->size = static_cast<uint32_t>(size);
  void* host = ketrovan::os::alignedAlloc(size, alignment);
  if (host == nullptr) {
    PrintError("System memory insufficient : %lld bytes", static_cast<long long>(size));
    delete record;
    return false;
  }
  record->hostAddress = reinterpret_cast<uint64_t>(host);
  IoRequest request(true, true);
  mHandle->control(kIoctlMapMemory, record, sizeof(*record), record, sizeof(*record), request);
  request.wait(kWaitForever);
  // No returned bytes means the request itself went unanswered; a reply with handle 0 means the
  // card side declined this buffer. Only the message differs.
  const bool noBytes = request.bytesReturned() == 0;
  if (noBytes || record->handle == 0) {
    if (noBytes) PrintError("S/G DMA memory is not supported.\n");
    else PrintError("S/G DMA memory can't mapping : %lld bytes", static_cast<long long>(size));
    // SetMapping has not run yet, so memory holds neither pointer and both must be released here.
    ketrovan::os::alignedFree(host);
    delete record;
    return false;
  }
  memory->SetMapping(host, record);
  return true;
}

void PCIeDriver::UnmapMemory(NativeMemory* memory) {
  SGMapRecord* record = memory->GetRecord();
  // A non-zero handle marks a live mapping. The host buffer is freed even if the card has been
  // closed since, when no unmap request can be sent.
  if (record != nullptr && record->handle != 0) {
    if (mHandle) {
      IoRequest request(true, true);
      mHandle->control(kIoctlUnmapMemory, record, sizeof(*record), record, sizeof(*record), request);
    }
    ketrovan::os::alignedFree(memory->GetHostAddress());
    record->handle = 0;
  }
  delete record;
  // Clears both pointers, so that memory no longer refers to the freed buffer or the deleted
  // record.
  memory->SetMapping(nullptr, nullptr);
}

bool PCIeDriver::ModelMemoryAlloc(ModelMemoryRecord* record) {
  if (!mHandle) return false;
  IoRequest request(true, true);
  mHandle->control(kIoctlModelMemoryAlloc, record, sizeof(*record), record, sizeof(*record),
                   request);
  request.wait(kWaitForever);
  // Both tests are needed: an unanswered request returns no bytes, and an answered one may still
  // leave the handle 0.
  return request.bytesReturned() != 0 && record->handle != 0;
}

bool PCIeDriver::ModelMemoryFree(ModelMemoryRecord* record) {
  if (!mHandle) return false;
  IoRequest request(true, true);
  mHandle->control(kIoctlModelMemoryFree, record, sizeof(*record), record, sizeof(*record), request);
  request.wait(kWaitForever);
  return request.bytesReturned() != 0;
}

FindAnswer PCIeDriver::ModelMemoryFind(ModelMemoryStretchRecord* record) {
  if (!mHandle) return FindAnswer::NoRoom;
  // The reply overwrites the record in place, so the question is kept aside.
  const ModelMemoryStretchRecord asked = *record;
  IoRequest request(true, true);
  mHandle->control(kIoctlModelMemoryFind, record, sizeof(*record), record, sizeof(*record), request);
  request.wait(kWaitForever);
  if (request.bytesReturned() == 0) return FindAnswer::NotSupported;
  // Judged against what was asked, whatever the reply wrote there.
  record->from = asked.from;
  record->size = asked.size;
  // Only a full 32-byte reply is judged; a shorter one falls through to Wrong. Asked for 0x200
  // bytes from 0x1000, 0x1000-0x1200 is Room, but 0x1000-0x1100 is too short and also ends in
  // Wrong.
  if (request.bytesReturned() == sizeof(*record)) {
    if (record->begin == 0 && record->end == 0) return FindAnswer::NoRoom;
    if (FindReplyHolds(asked.from, asked.size, record->begin, record->end)) return FindAnswer::Room;
  }
  PrintError("Model memory find (0x%X) for %llu bytes at or past 0x%llx answered 0x%llx-0x%llx in %llu bytes, "
             "no room as asked.",
             kIoctlModelMemoryFind, static_cast<unsigned long long>(asked.size),
             static_cast<unsigned long long>(asked.from), static_cast<unsigned long long>(record->begin),
             static_cast<unsigned long long>(record->end),
             static_cast<unsigned long long>(request.bytesReturned()));
  return FindAnswer::Wrong;
}
