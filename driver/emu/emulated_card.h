// The emulated card: an in-process stand-in for one accelerator card and its
// kernel driver that answers every request of the I/O-control protocol on its
// records. It keeps sparse card memory over the chip's address map, registers,
// mapped host buffers, model-memory blocks and per-core locks and runs, and a
// log of protocol violations that tests expect to stay empty (a count and the
// first entries, so a long run of bad requests cannot grow it without bound).
//
// Completions that come later (a blocked lock, a wait for a busy or hung core)
// are kept as pending requests; their reply goes to the host's waiting thread.
// A transfer the card refuses (a DMA or direct write outside card memory or the
// mapped buffer) completes with a failed reply and is logged as a violation.
// Closing a handle releases its locks, mappings and blocks and drops its pending
// requests. Model memory is given at the address asked for, or for address 0
// at the first 4 KiB boundary with room; asked where bytes are free at or past
// an address, the card names the lowest start there with room (of any
// alignment) and the end of its free stretch, walking the gaps between its
// blocks from there.
//
// A run held by its program (CardProgram::holdWhile) keeps its core busy until
// a write makes its flag byte zero, and then goes on from there. Only the real
// clock suits it: on the stepped clock a host's wait for the core steps past
// its time-out at once.
//
// Writes that land where nothing may be written are served too, but noted as
// stray: a write by the host or a core's run into model memory that no
// model-memory block holds, and a host write into a core's on-chip memory
// while no one holds that core's lock. Host reads of on-chip memory while no
// one holds its cores are served and noted alike, as stray reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "emu/card_program.h"
#include "emu/chip_layout.h"
#include "emu/sparse_memory.h"
#include "os/device_io.h"
#include "protocol/wire_records.h"

namespace ketrovan::emu {

// What the device-information request reports; each field can be set to reach
// the refusal paths of an opening.
struct CardConfig {
  uint16_t mainVendorId = 0x1e52;
  uint16_t mainDeviceId = 0x0020;
  uint16_t subVendorId = 0x1e52;
  uint8_t generation = 1;        // high nibble of the sub-system device id
  uint8_t firmwareRevision = 3;  // low nibble of it
  uint8_t subDeviceLow = 0x01;   // low byte of the sub-system device id
  uint8_t pcieGeneration = 4;
  uint8_t pcieLanes = 8;
  uint16_t driverMajor = 1;
  uint16_t driverMinor = 4;
  uint16_t driverPatch = 0;
  uint16_t driverRevision = kRequiredDriverRevision;
  uint32_t requiredFirmware = 3;
  bool answersDeviceInfo = true;
};

// Injected faults; each stays until cleared.
struct CardFaults {
  bool refuseLock = false;
  bool blockLock = false;  // lock requests wait until the fault is cleared
  bool refuseUnlock = false;
  bool refuseStart = false;
  bool refuseMapping = false;       // the map request answers with no handle
  bool mappingUnsupported = false;  // the map request answers with no bytes
  bool findUnsupported = false;     // the find request answers with no bytes
  // Where set, the find request answers what it makes of the right answer
  // (begin, end) for the from and size asked: a wrong answer where a test
  // wants one.
  std::function<void(const ModelMemoryStretchRecord& asked, uint64_t& begin, uint64_t& end)> findReply = nullptr;
  bool memoryInUse = false;         // model-memory requests are refused
  bool lockThrows = false;          // a lock request throws std::bad_alloc, as a host allocation may
  size_t mappingLimit = SIZE_MAX;   // map requests are refused while the card holds this many mappings
};

struct LoggedRequest {
  uint32_t code;
  std::vector<uint8_t> input;
};

class EmulatedCard final : public os::DeviceObject,
                           public std::enable_shared_from_this<EmulatedCard> {
 public:
  static constexpr int kCoresPerCluster = 5;  // cores 0-3 and the global core (4)
  static constexpr int kCores = 2 * kCoresPerCluster;
  static constexpr uint64_t kDefaultResidentCap = 1ull << 30;
  // The first owner token of a grant whose cores had no grant in common before.
  static constexpr uint64_t kNoGrant = 0;
  // The owner of model memory held by another user: no handle of the card.
  static constexpr uint64_t kAnotherUser = 0;

  EmulatedCard();
  ~EmulatedCard() override;

  bool openHandle(uint64_t handle, bool shareRead) override;
  void closeHandle(uint64_t handle) override;
  int64_t control(uint64_t handle, os::IoCall& call, os::PendingIo pending) override;

  // Test interface.
  void setConfig(const CardConfig& config);
  void setFaults(const CardFaults& faults);
  // An empty behaviour restores the program interpreter. core: 0-3, 4 = global.
  void setBehaviour(int cluster, int core, CoreBehaviour behaviour);
  bool writeMemory(uint64_t address, const void* data, uint64_t size);
  bool readMemory(uint64_t address, void* data, uint64_t size);
  // Where these bytes lie in card memory from begin to end, at multiples of
  // alignment; memory never written is passed over.
  std::vector<uint64_t> findMemory(uint64_t begin, uint64_t end, const std::string& bytes, uint64_t alignment) const;
  uint32_t registerValue(uint32_t address) const;
  void setResidentCap(uint64_t bytes);
  uint64_t residentBytes() const;
  // The first violations (at most 64 are kept); violationCount() counts them all.
  std::vector<std::string> protocolLog() const;
  uint64_t violationCount() const;
  void clearProtocolLog();
  std::vector<LoggedRequest> requests() const;
  // Every request served since the card was made.
  uint64_t requestCount() const;
  void clearRequests();
  size_t openHandleCount() const;
  size_t mappingCount() const;
  size_t modelBlockCount() const;
  // Another user of the card (outside this process) holds these bytes of
  // model memory, at any alignment, until it gives them back or the card is
  // made again; false where they are not free.
  bool holdModelMemory(uint64_t address, uint64_t size);
  // The same where the card chooses, as it serves a request for address 0;
  // false where no free stretch has room. address names the bytes held.
  bool holdModelMemoryAnywhere(uint64_t size, uint64_t& address);
  // The other user gives back what it holds at address; false where it holds
  // nothing there.
  bool releaseHeldModelMemory(uint64_t address);
  // The model-memory blocks held, by card address: address and size.
  std::vector<std::pair<uint64_t, uint64_t>> modelBlocks() const;
  // The first stray writes (at most 64 are kept), each described;
  // strayWriteCount() counts them all.
  std::vector<std::string> strayWrites() const;
  uint64_t strayWriteCount() const;
  void clearStrayWrites();
  // The same for stray reads.
  std::vector<std::string> strayReads() const;
  uint64_t strayReadCount() const;
  void clearStrayReads();
  // Handle that holds the lock of the core, 0 when free.
  uint64_t lockOwner(int cluster, int core) const;
  // Lock requests the card keeps until it can grant them (none given up).
  size_t waitingLocks() const;
  // Whether the core's run is held by its program now.
  bool held(int cluster, int core) const;

 private:
  struct Mapping {
    uint64_t owner;
    uint8_t* host;
    uint32_t size;
  };
  struct ModelBlock {
    uint64_t owner;
    uint64_t handle;
    uint64_t size;
  };
  struct Waiter {
    uint64_t owner;
    CoreCommandRecord record;
    os::PendingIo pending;
  };
  enum class RunState { Idle, Busy, Hung };
  // A held run: where it goes on once its flag byte is zero.
  struct Hold {
    bool on = false;
    uint64_t flag = 0;
    CoreStart start{};
    uint32_t nextOp = 0;
    uint32_t busyMs = 0;  // the sleeps before the hold
  };
  struct CoreState {
    uint64_t lockOwner = 0;
    RunState run = RunState::Idle;
    bool lastOk = true;
    Hold hold;
    uint64_t runSerial = 0;
    uint64_t lastGrant = kNoGrant;  // owner token of the last lock granted on the core
    std::vector<Waiter> waiters;
    CoreBehaviour behaviour;
  };
  class Memory;

  int64_t deviceInfo(os::IoCall& call);
  int64_t mapMemory(uint64_t handle, os::IoCall& call);
  int64_t unmapMemory(os::IoCall& call);
  int64_t registerAccess(os::IoCall& call);
  int64_t directWrite(os::IoCall& call);
  int64_t dma(os::IoCall& call);
  int64_t coreCommand(uint64_t handle, os::IoCall& call, os::PendingIo& pending);
  int64_t modelMemoryAlloc(uint64_t handle, os::IoCall& call);
  int64_t modelMemoryFree(os::IoCall& call);
  int64_t modelMemoryFind(os::IoCall& call);
  // Whether [address, address + size) lies in model memory that no block holds.
  bool freeForBlock(uint64_t address, uint64_t size) const;
  // Where a block of size bytes goes: at wanted, or for wanted 0 at the first
  // 4 KiB boundary with room; false where it does not fit.
  bool placeBlock(uint64_t size, uint64_t wanted, uint64_t& address) const;

  bool tryLock(uint64_t handle, CoreCommandRecord& record);
  void grantBlockedLocks();
  void runCore(int index, uint32_t activationOffset);
  // What a run (or the part of it after a hold) leaves: the core hung, held,
  // busy for its sleeps or done.
  void settleRun(int index, const CoreStart& start, const CoreRun& run);
  // Lets every held run whose flag is zero go on, also those that a run let
  // go in turn lets go.
  void releaseHolds();
  void finishRun(int index, uint64_t serial, bool ok);
  // Marks the core idle with the run's result and answers its open waits.
  void completeRun(CoreState& state, bool ok);
  bool inCardMemory(uint64_t address, uint64_t size) const;
  // Who reads or writes: the test itself (never stray), the host or a core's run.
  struct Accessor {
    enum class Kind { Test, Host, Core } kind;
    const char* what;  // the host's request
    int core;          // a run's core index
  };
  // Noted stray accesses of one direction: the first kProtocolLogLimit described, all counted.
  struct StrayLog {
    std::vector<std::string> lines;
    uint64_t count = 0;
    void note(std::string line);
  };
  bool memoryWrite(uint64_t address, const void* data, uint64_t size, const Accessor& writer);
  void noteStrayWrite(uint64_t address, uint64_t size, const Accessor& writer);
  bool memoryRead(uint64_t address, void* data, uint64_t size, const Accessor& reader);
  // The first stretch of [address, address + size) in on-chip memory of cores
  // no one holds, described; empty where there is none.
  std::string unheldOnChip(uint64_t address, uint64_t size) const;
  static std::string accessorName(const Accessor& accessor);
  void violation(std::string text);

  mutable std::mutex mMutex;
  ChipLayout mLayout;
  CardConfig mConfig;
  CardFaults mFaults;
  SparseMemory mMemory;
  std::map<uint64_t, bool> mHandles;  // handle -> opened with read sharing
  std::unordered_map<uint32_t, uint32_t> mRegisters;
  std::map<uint64_t, Mapping> mMappings;
  std::map<uint64_t, ModelBlock> mModelBlocks;  // by card address
  CoreState mCores[kCores];
  std::vector<Waiter> mBlockedLocks;
  uint64_t mNextMapHandle = 1;
  uint64_t mNextBlockHandle = 1;
  uint64_t mLockSerial = 0;  // the last grant's owner token
  bool mFlagWritten = false;  // a write touched the flag of a held run
  std::vector<std::string> mProtocolLog;
  uint64_t mViolationCount = 0;
  StrayLog mStrayWrites;
  StrayLog mStrayReads;
  std::deque<LoggedRequest> mRequests;
  uint64_t mRequestCount = 0;
};

}  // namespace ketrovan::emu
