// The card device: opening and refusing cards, host DMA buffers and card-memory
// blocks, transfers, registers and the core commands.
#include "vyruntime/card/velan_device.h"

#include <cstring>
#include <limits>
#include <mutex>

#include "native_memory.h"
#include "pcie_driver.h"
#include "system_driver.h"
#include "vyruntime/card/core_masks.h"
#include "vyruntime/base/log.h"
#include "vyruntime/base/runtime_statics.h"
#include "vyruntime/base/trace.h"

namespace ketrovan {
namespace {

// Implements one card on top of the layer behind SystemDriver. Construction opens the card and
// keeps it only if its driver names and subsystem number pass, and create turns a refused card
// into an empty result. Host buffers and card blocks are entered in two maps as they are handed
// out; transfers and frees look them up there, and the destructor gives back what is left. Core
// operations fill a CoreCommandRecord, pass it down, and read the card's reply from the same
// record. The process-wide device mutex guards the maps and the model-memory requests, but is not
// held during transfers or core commands.
constexpr uint32_t kRegisterBase = 0x6F0000;
constexpr uint64_t kHostBufferAlignment = 256;
// Bits 0 to 4, one per core index: the full mask of one cluster.
constexpr uint8_t kAllCoresMask = 0x1F;

std::mutex& deviceMutex() { return internal::runtimeStatics().deviceMutex; }

// Core index 2 of cluster 0 sets masks[0] to 0x04. Bits are ORed in, so a core listed twice counts
// once, and an empty list leaves the masks as they were. On false the record may already hold
// earlier cores, so callers must drop it unsent.
bool fillMasks(const std::vector<CoreId>& cores, CoreCommandRecord& record) {
  for (const CoreId& id : cores) {
    const int cluster = clusterIndex(id.cluster);
    const int core = coreIndex(id.core);
    if (cluster < 0 || core < 0) return false;
    record.masks[cluster] |= static_cast<uint8_t>(1u << core);
  }
  return true;
}

// The zeroed record matters: fillMasks only adds bits, and callers set only the words their
// command needs.
CoreCommandRecord commandRecord(uint8_t command) {
  CoreCommandRecord record{};
  record.command = command;
  return record;
}

// Nanoseconds rounded up to whole milliseconds, saturating; never 0, which the
// driver layer would take as an endless wait.
uint32_t timeoutMs(uint64_t timeoutNs) {
  // Testing the remainder, rather than adding 999999 before the division, keeps timeouts near the
  // 64-bit limit from wrapping. 1500000 ns gives 1 + 1 = 2 ms.
  const uint64_t ms = timeoutNs / 1000000 + (timeoutNs % 1000000 != 0 ? 1 : 0);
  if (ms == 0) return 1;
  return ms > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                   : static_cast<uint32_t>(ms);
}

}  // namespace

// The constructor cannot return a status, so a null mSystemDriver is its sign of failure. The
// refused object is destroyed on return, with empty maps and no driver left to release.
std::unique_ptr<VelanDevice> VelanDevice::create(int index, StatusCode& status) {
  auto device = std::make_unique<VelanDevice>(index);
  if (device->mSystemDriver == nullptr) {
    status = StatusCode::Driver_NotInitialized;
    return nullptr;
  }
  status = StatusCode::OK;
  return device;
}

VelanDevice::VelanDevice(int index) : mSystemDriver(CreateSystemDriver(index, true)) {
  if (mSystemDriver == nullptr) return;
  const char* names = mSystemDriver->GetDriverNames();
  if (names == nullptr || std::strstr(names, "PCIe") == nullptr) {
    releaseSystemDriver();
    return;
  }
  uint32_t subsystem = 0;
  // Copied byte by byte, so the driver's structure needs no particular alignment or type here.
  std::memcpy(&subsystem, reinterpret_cast<const uint8_t*>(mSystemDriver->GetDeviceInfo()) + 4, 4);
  // The top four bits decide: 0 is refused here, 1 (0x10000000 to 0x1FFFFFFF) is accepted, and 2
  // to 15 are refused below.
  if (subsystem < 0x10000000) {
    VY_LOG_ERROR("Velan #1 is not supported on this SDK.");
    releaseSystemDriver();
  } else if ((subsystem >> 28) != 1) {
    VY_LOG_ERROR("Unknown device version.");
    releaseSystemDriver();
  }
}

// The order matters: card blocks are freed through mSystemDriver, so both maps are emptied before
// it is released.
VelanDevice::~VelanDevice() {
  {
    std::lock_guard<std::mutex> lock(deviceMutex());
    for (auto& [address, memory] : mHostBuffers) memory->Release();
    mHostBuffers.clear();
    for (auto& [address, record] : mCardMemory) {
      // The free call gets a pointer it may write through; the copy keeps such writes out of the
      // map being walked.
      ModelMemoryRecord copy = record;
      mSystemDriver->ModelMemoryFree(&copy);
    }
    mCardMemory.clear();
  }
  releaseSystemDriver();
}

// Clearing the pointer makes a second call harmless, as happens when the constructor has refused
// the card and the destructor then runs.
void VelanDevice::releaseSystemDriver() {
  if (mSystemDriver != nullptr) mSystemDriver->Release();
  mSystemDriver = nullptr;
}

// Returns the full size or 0, never a partial count. The host side starts at the beginning of the
// DMA buffer; offset applies to the card address alone.
uint64_t VelanDevice::transfer(bool toCard, uint64_t address, uint64_t offset, uint64_t size,
                               void* hostBuffer) {
  // A size of 0 would mean "the rest of the buffer" to the layer below.
  if (size == 0) return 0;
  // A wrapped sum could name card memory the caller never meant.
  uint64_t cardAddress = 0;
  if (__builtin_add_overflow(address, offset, &cardAddress)) {
    VY_LOG_ERROR("Card address {:#x} with offset {:#x} passes the end of the address space.",
                 address, offset);
    return 0;
  }
  NativeMemory* memory = nullptr;
  {
    std::lock_guard<std::mutex> lock(deviceMutex());
    // The key is the buffer's start address, so a pointer into the middle of a buffer is not
    // found.
    auto found = mHostBuffers.find(reinterpret_cast<uint64_t>(hostBuffer));
    if (found != mHostBuffers.end()) {
      memory = found->second;
      // This reference, taken while the lock still protects the entry, keeps the buffer alive if
      // another thread frees it during the transfer. The Release below, reached on success and
      // failure alike, pairs with it.
      memory->AddRef();
    }
  }
  // Logged after the device mutex is released: no other lock is taken under it.
  if (memory == nullptr) {
    VY_LOG_ERROR("This is not a DMA memory.");
    return 0;
  }
  uint64_t done = 0;
  if (size > memory->GetSize()) {
    VY_LOG_ERROR("Transfer of {} bytes exceeds the DMA buffer of {} bytes.", size,
                 memory->GetSize());
  } else if (memory->Transfer(toCard, cardAddress, 0, size)) {
    done = size;
  }
  memory->Release();
  return done;
}

uint64_t VelanDevice::writeMemoryBuffer(uint64_t address, uint64_t offset, uint64_t size,
                                        void* hostBuffer) {
  TraceScope trace(&internal::traceRecorder(), TraceCategory{}, "write device");
  return transfer(true, address, offset, size, hostBuffer);
}

uint64_t VelanDevice::readMemoryBuffer(uint64_t address, uint64_t offset, uint64_t size,
                                       void* hostBuffer) {
  TraceScope trace(&internal::traceRecorder(), TraceCategory{}, "read device");
  return transfer(false, address, offset, size, hostBuffer);
}

// Callers pass addresses that include kRegisterBase: 0x6F0010 reaches the driver as 0x10. The
// subtraction is unsigned, so an address must not lie below the base. The result is 4 whatever the
// write did.
int VelanDevice::writeRegister(uint32_t address, uint32_t value) {
  mSystemDriver->RegisterWrite(address - kRegisterBase, value);
  return 4;
}

uint32_t VelanDevice::readRegister(uint32_t address) {
  return mSystemDriver->RegisterRead(address - kRegisterBase);
}

StatusCode VelanDevice::allocateHostMemory(void** hostBuffer, uint64_t size) {
  NativeMemory* memory = mSystemDriver->AllocateMemory(size, kHostBufferAlignment);
  if (memory == nullptr) return StatusCode::Driver_FailedToAllocateHostMemory;
  *hostBuffer = memory->GetHostAddress();
  std::lock_guard<std::mutex> lock(deviceMutex());
  // From here the map owns the reference that freeHostMemory or the destructor releases. On a
  // failed allocation *hostBuffer is left untouched.
  mHostBuffers[reinterpret_cast<uint64_t>(*hostBuffer)] = memory;
  return StatusCode::OK;
}

StatusCode VelanDevice::freeHostMemory(void* hostBuffer) {
  std::lock_guard<std::mutex> lock(deviceMutex());
  auto found = mHostBuffers.find(reinterpret_cast<uint64_t>(hostBuffer));
  // Reached for any pointer that is not a registered start, such as one already freed.
  if (found == mHostBuffers.end()) return StatusCode::Driver_FailedToAllocateHostMemory;
  NativeMemory* memory = found->second;
  mHostBuffers.erase(found);
  memory->Release();
  return StatusCode::OK;
}

// The address reported is the one the driver wrote into the record; it is not compared with wanted
// here, so a caller that needs an exact place must check it.
StatusCode VelanDevice::allocateModelMemory(uint64_t size, uint64_t* address, uint64_t wanted) {
  ModelMemoryRecord record{0, wanted, size, kModelMemoryTag};
  // Held over both the request and the map entry, so no other thread can free or search between
  // the two.
  std::lock_guard<std::mutex> lock(deviceMutex());
  if (!mSystemDriver->ModelMemoryAlloc(&record)) return StatusCode::BadAlloc;
  *address = record.cardAddress;
  mCardMemory[record.cardAddress] = record;
  return StatusCode::OK;
}

StatusCode VelanDevice::freeModelMemory(uint64_t address) {
  std::lock_guard<std::mutex> lock(deviceMutex());
  auto found = mCardMemory.find(address);
  if (found == mCardMemory.end()) return StatusCode::Driver_FailedToAllocateHostMemory;
  // The driver takes the whole record from the allocation, not just an address, which is why the
  // map keeps it. The pointer leads into the entry, so the erase must come after.
  mSystemDriver->ModelMemoryFree(&found->second);
  mCardMemory.erase(found);
  return StatusCode::OK;
}

StatusCode VelanDevice::findModelMemory(uint64_t from, uint64_t size, uint64_t* begin, uint64_t* end) {
  ModelMemoryStretchRecord record{from, size, 0, 0};
  FindAnswer answer = FindAnswer::NotSupported;
  bool firstRefusal = false;
  {
    std::lock_guard<std::mutex> lock(deviceMutex());
    // A driver without the request is asked once.
    if (mFindUnsupported) return StatusCode::NotImplemented;
    answer = mSystemDriver->ModelMemoryFind(&record);
    // Under the lock only one thread can see the first refusal, so the warning below appears once
    // per device; later calls return before asking the driver.
    firstRefusal = mFindUnsupported = answer == FindAnswer::NotSupported;
  }
  // Logged after the device mutex is released: no other lock is taken under it.
  switch (answer) {
    case FindAnswer::Room:
      *begin = record.begin;
      *end = record.end;
      return StatusCode::OK;
    // No room is an ordinary answer: begin and end stay unwritten, and the status differs from
    // that of a wrong answer.
    case FindAnswer::NoRoom:
      return StatusCode::BadAlloc;
    case FindAnswer::NotSupported:
      if (firstRefusal)
        VY_LOG_WARN("The card's driver does not answer the request to find free model memory (0x{:X}): relocatable "
                    "models are placed with its requests to allocate and free alone, which see only the free memory "
                    "the card offers where it chooses, at more requests per launch.",
                    kIoctlModelMemoryFind);
      return StatusCode::NotImplemented;
    // A wrong answer still hands its begin and end to the caller, together with the failure
    // status, so that they can be reported.
    case FindAnswer::Wrong:
      break;
  }
  *begin = record.begin;
  *end = record.end;
  return StatusCode::Driver_FailedToAllocateModelMemory;
}

StatusCode VelanDevice::start(const std::vector<CoreId>& cores, bool withActivation,
                              uint32_t offset) {
  CoreCommandRecord record = commandRecord(kCoreStart);
  if (!fillMasks(cores, record)) return StatusCode::Driver_FailedToPostInfer;
  // Without activation both words stay 0 from commandRecord.
  if (withActivation) {
    record.word12 = offset;
    record.word16 = 1;
  }
  mSystemDriver->CoreCommand(&record, 0);
  // The reply overwrites the command in place, so success is read from the record after the call.
  return (record.command & kCoreReplyOk) != 0 ? StatusCode::OK : StatusCode::Driver_FailedToPostInfer;
}

StatusCode VelanDevice::postInfer(const std::vector<CoreId>& cores) {
  return start(cores, false, 0);
}

StatusCode VelanDevice::postInferWithActivation(const std::vector<CoreId>& cores,
                                                uint32_t activationOffset) {
  return start(cores, true, activationOffset);
}

// Without keepWaiting the wait has no time limit. The outputs are written only once the card has
// granted the lock.
StatusCode VelanDevice::lockCore(const std::vector<CoreId>& cores, CoreId* locked, CoreMode mode,
                                 uint64_t* firstToken, uint64_t* secondToken,
                                 const std::function<bool()>& keepWaiting) {
  TraceScope trace(&internal::traceRecorder(), TraceCategory{}, "lock core");
  CoreCommandRecord record = commandRecord(kCoreLock);
  if (!fillMasks(cores, record)) return StatusCode::Driver_FailedToLockCore;
  switch (mode) {
    case CoreMode::Single:
      record.word12 = 0;
      break;
    case CoreMode::Multi:
    case CoreMode::Global4:
      record.word12 = 1;
      break;
    case CoreMode::Global:
      // With both masks at 0x1F the request covers both clusters and uses 2, as Global8 does; any
      // smaller set uses 1.
      record.word12 =
          record.masks[0] == kAllCoresMask && record.masks[1] == kAllCoresMask ? 2 : 1;
      break;
    case CoreMode::Global8:
      record.word12 = 2;
      break;
    default:
      VY_LOG_ERROR("Not supported core mode {} for lock core", static_cast<int>(mode));
      return StatusCode::Driver_FailedToLockCore;
  }
  // The request is cancelled when its wait ends; the card then keeps no core for it.
  const uint32_t waited =
      keepWaiting ? mSystemDriver->CoreCommandWhile(&record, keepWaiting) : mSystemDriver->CoreCommand(&record, 0);
  if (waited == kWaitTimedOut) return StatusCode::Driver_WaitDoneTimeout;
  if ((record.command & kCoreReplyOk) == 0) {
    VY_LOG_ERROR("The card refused to lock the cores {:#x} {:#x} (lock mode {})", record.masks[0], record.masks[1],
                 record.word12);
    return StatusCode::Driver_FailedToLockCore;
  }
  *secondToken = record.word16;
  *firstToken = record.word24;
  *locked = CoreId{};
  const Cluster clusters[] = {Cluster::Cluster0, Cluster::Cluster1};
  // The masks are read back after the command. Single reports the lowest set bit among the low
  // four: 0x04 gives bit 2, hence Core value 3. The other modes report GlobalCore of the first
  // cluster with a bit set, so a lock over both clusters is named by Cluster0.
  for (int cluster = 0; cluster < 2; ++cluster) {
    const uint8_t mask = record.masks[cluster];
    if (mode == CoreMode::Single) {
      // Also guarantees that the bit search below ends.
      if ((mask & 0xF) == 0) continue;
      int bit = 0;
      while ((mask & (1u << bit)) == 0) ++bit;
      *locked = CoreId{clusters[cluster], static_cast<Core>(bit + 1)};
      break;
    }
    if (mask != 0) {
      *locked = CoreId{clusters[cluster], Core::GlobalCore};
      break;
    }
  }
  return StatusCode::OK;
}

StatusCode VelanDevice::unlockCore(CoreId core, CoreMode mode) {
  TraceScope trace(&internal::traceRecorder(), TraceCategory{}, "unlock core");
  CoreCommandRecord record = commandRecord(kCoreUnlock);
  if (!fillMasks({core}, record)) return StatusCode::Driver_FailedToUnlockCore;
  // One CoreId stands for a lock that may cover more cores, so the shared modes widen the mask to
  // the whole cluster, and Global8 to both.
  switch (mode) {
    case CoreMode::Global8:
      record.masks[0] = record.masks[1] = kAllCoresMask;
      record.word12 = 2;
      break;
    case CoreMode::Multi:
    case CoreMode::Global:
    case CoreMode::Global4:
      // The index cannot be negative here, since fillMasks has already refused an unknown cluster.
      record.masks[clusterIndex(core.cluster)] = kAllCoresMask;
      record.word12 = 1;
      break;
    default:
      record.word12 = 0;
      break;
  }
  mSystemDriver->CoreCommand(&record, 0);
  if ((record.command & kCoreReplyOk) != 0) return StatusCode::OK;
  VY_LOG_ERROR("The card refused to unlock the cores {:#x} {:#x} (lock mode {})", record.masks[0], record.masks[1],
               record.word12);
  return StatusCode::Driver_FailedToUnlockCore;
}

// False covers an unknown core, a timeout and a refusal by the card alike. The last argument is
// ignored.
bool VelanDevice::waitDone(CoreId core, uint64_t timeoutNs, uint64_t) {
  const int cluster = clusterIndex(core.cluster);
  const int index = coreIndex(core.core);
  if (cluster < 0 || index < 0) return false;
  CoreCommandRecord record = commandRecord(kCoreWait);
  // Here masks[0] carries a number, not a bit set: cluster 1 with core index 2 gives 1 + 2 * 8 =
  // 17.
  record.masks[0] = static_cast<uint8_t>(cluster + index * 8);
  if (mSystemDriver->CoreCommand(&record, timeoutMs(timeoutNs)) == kWaitTimedOut) return false;
  return (record.command & kCoreReplyOk) != 0;
}

// A success resets the failure count, so gaps shorter than eight are crossed: with cards 0 and 3
// the probe runs on to 11 and returns both. Each driver is released at once, and the checks of the
// VelanDevice constructor are not made, so create may still refuse a number listed here.
std::vector<int> enumerateDevices() {
  std::vector<int> found;
  int failures = 0;
  for (int number = 0; failures < 8; ++number) {
    SystemDriver* driver = CreateSystemDriver(number, false);
    if (driver == nullptr) {
      ++failures;
      continue;
    }
    found.push_back(number);
    driver->Release();
    failures = 0;
  }
  return found;
}

}  // namespace ketrovan
