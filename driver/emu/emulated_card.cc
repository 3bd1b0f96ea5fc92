// Request handling of the emulated card.
#include "emu/emulated_card.h"

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <new>

#include "os/os_clock.h"

namespace ketrovan::emu {
namespace {

// Answers the driver's requests in place of a real card. control() picks a handler by request
// code; the handler checks the record in the input buffer, acts on the card's state and copies a
// reply record to the output buffer. Locks and core waits that cannot be settled at once are
// parked with their PendingIo and completed later, by an unlock, a closed handle, changed faults
// or the end of a run. Card memory is reached through memoryRead and memoryWrite, and a write may
// let a core held on a flag go on. The entry points take mMutex, which is not recursive, so the
// helpers count on it being held and must not call an entry point.
constexpr size_t kRequestLogLimit = 4096;
// Bounds the protocol log and both stray-access logs alike; their counters go on past it.
constexpr size_t kProtocolLogLimit = 64;
// Applies to addresses the card picks itself; an address the caller asks for is taken as it
// stands.
constexpr uint64_t kModelBlockAlignment = 4096;

// The input must have exactly the record's size, so a longer one is refused too. On failure the
// record keeps its initial zeros.
template <typename Record>
bool readRecord(const os::IoCall& call, Record& record) {
  if (call.input.size() != sizeof(Record)) return false;
  std::memcpy(&record, call.input.data(), sizeof(Record));
  return true;
}

// Returns the bytes written. An output buffer that is too small gets nothing rather than part of a
// record, and the 0 then reads as no answer.
template <typename Record>
int64_t writeReply(os::IoCall& call, const Record& record) {
  if (call.outputSize < sizeof(Record)) return 0;
  std::memcpy(call.output, &record, sizeof(Record));
  return sizeof(Record);
}

std::string hexRange(uint64_t begin, uint64_t end) {
  // Two 64-bit numbers need at most 18 characters each, which with the dash and the terminator
  // makes 38.
  char text[48];
  std::snprintf(text, sizeof(text), "0x%llx-0x%llx", static_cast<unsigned long long>(begin),
                static_cast<unsigned long long>(end));
  return text;
}

}  // namespace

// Card memory as seen by a running core; used under the card's mutex.
class EmulatedCard::Memory final : public CoreMemory {
 public:
  // The core is the flat index, cluster * kCoresPerCluster + core. Kind::Core keeps memoryWrite
  // from calling releaseHolds in the middle of the run.
  Memory(EmulatedCard& card, int core) : mCard(card), mRun{Accessor::Kind::Core, "", core} {}
  bool read(uint64_t address, void* data, uint64_t size) override {
    return mCard.memoryRead(address, data, size, mRun);
  }
  bool write(uint64_t address, const void* data, uint64_t size) override {
    return mCard.memoryWrite(address, data, size, mRun);
  }
  bool holds(uint64_t address, uint64_t size) const override { return mCard.inCardMemory(address, size); }

 private:
  EmulatedCard& mCard;
  const Accessor mRun;
};

EmulatedCard::EmulatedCard() : mLayout(currentChipLayout()), mMemory(kDefaultResidentCap) {}

EmulatedCard::~EmulatedCard() = default;

// A refusal leaves the table of handles as it was. The handle later serves as lock owner, where 0
// stands for a free core, so it has to be non-zero.
bool EmulatedCard::openHandle(uint64_t handle, bool shareRead) {
  std::lock_guard<std::mutex> lock(mMutex);
  // An exclusive handle admits no other; a shared one admits only shared ones.
  for (const auto& [other, otherShared] : mHandles) {
    if (!shareRead || !otherShared) return false;
  }
  mHandles.emplace(handle, shareRead);
  return true;
}

// Gives back what the handle had: core locks, parked waits and locks, mappings and model blocks. A
// run in progress is not stopped.
void EmulatedCard::closeHandle(uint64_t handle) {
  std::lock_guard<std::mutex> lock(mMutex);
  if (mHandles.erase(handle) == 0) violation("close of unknown handle");
  for (auto& core : mCores) {
    if (core.lockOwner == handle) core.lockOwner = 0;
    std::erase_if(core.waiters, [handle](const Waiter& w) { return w.owner == handle; });
  }
  // The handle's own parked locks go before grantBlockedLocks runs, or a core just freed could be
  // granted to the handle being closed.
  std::erase_if(mBlockedLocks, [handle](const Waiter& w) { return w.owner == handle; });
  std::erase_if(mMappings, [handle](const auto& entry) { return entry.second.owner == handle; });
  std::erase_if(mModelBlocks, [handle](const auto& entry) { return entry.second.owner == handle; });
  grantBlockedLocks();
}

// The result is the number of reply bytes, 0 for no answer, or kIoPending or kIoFailed. A parked
// request keeps its own copy of pending, through which the final reply is sent.
int64_t EmulatedCard::control(uint64_t handle, os::IoCall& call, os::PendingIo pending) {
  std::lock_guard<std::mutex> lock(mMutex);
  // Logged before the handle is checked, so requests on an unknown handle show up too. The oldest
  // entry makes room for the new one, while mRequestCount keeps the full number.
  if (mRequests.size() == kRequestLogLimit) mRequests.pop_front();
  mRequests.push_back({call.code, call.input});
  ++mRequestCount;
  if (mHandles.count(handle) == 0) {
    violation("request on unknown handle");
    return 0;
  }
  switch (call.code) {
    case kIoctlDeviceInfo:
      return deviceInfo(call);
    case kIoctlMapMemory:
      return mapMemory(handle, call);
    case kIoctlUnmapMemory:
      return unmapMemory(call);
    case kIoctlRegister:
      return registerAccess(call);
    case kIoctlDirectWrite:
      return directWrite(call);
    case kIoctlDma:
      return dma(call);
    case kIoctlCoreCommand:
      return coreCommand(handle, call, pending);
    case kIoctlModelMemoryAlloc:
      return modelMemoryAlloc(handle, call);
    case kIoctlModelMemoryFree:
      return modelMemoryFree(call);
    case kIoctlModelMemoryFind:
      return modelMemoryFind(call);
    default:
      violation("unknown request code " + std::to_string(call.code));
      return 0;
  }
}

int64_t EmulatedCard::deviceInfo(os::IoCall& call) {
  if (!mConfig.answersDeviceInfo) return 0;
  DeviceInfoRecord record{};
  record.mainVendorId = mConfig.mainVendorId;
  record.mainDeviceId = mConfig.mainDeviceId;
  record.subVendorId = mConfig.subVendorId;
  // Three settings share one field: generation 2, firmware revision 3 and a low part of 0x45 give
  // 0x2345. The masks keep the first two to four bits each.
  record.subDeviceId = static_cast<uint16_t>((mConfig.generation & 0xF) << 12 |
                                             (mConfig.firmwareRevision & 0xF) << 8 |
                                             mConfig.subDeviceLow);
  record.pcieGeneration = mConfig.pcieGeneration;
  record.pcieLanes = mConfig.pcieLanes;
  record.driverMajor = mConfig.driverMajor;
  record.driverMinor = mConfig.driverMinor;
  record.driverPatch = mConfig.driverPatch;
  record.driverRevision = mConfig.driverRevision;
  record.requiredFirmware = mConfig.requiredFirmware;
  return writeReply(call, record);
}

// The reply is the request's record with the new handle filled in. If no mapping is made, the
// handle stays 0 as a well-formed request sent it, and that is how the host learns of the refusal.
int64_t EmulatedCard::mapMemory(uint64_t handle, os::IoCall& call) {
  SGMapRecord record{};
  if (!readRecord(call, record)) {
    violation("map request of wrong size");
    return 0;
  }
  if (record.handle != 0 || !allZero(record.reserved, sizeof(record.reserved))) {
    violation("map request with non-zero reserved bytes");
  }
  // An unsupported request gets no bytes back, unlike a refused mapping, which gets a full record
  // without a handle.
  if (mFaults.mappingUnsupported) return 0;
  if (!mFaults.refuseMapping && mMappings.size() < mFaults.mappingLimit && record.hostAddress != 0 &&
      record.size != 0) {
    record.handle = mNextMapHandle++;
    // Only the host address is kept, and later DMA copies straight through it, so the buffer must
    // stay valid until it is unmapped or the handle is closed.
    mMappings[record.handle] = {handle, reinterpret_cast<uint8_t*>(record.hostAddress), record.size};
  }
  return writeReply(call, record);
}

int64_t EmulatedCard::unmapMemory(os::IoCall& call) {
  SGMapRecord record{};
  // The record must be read before its handle can be looked up. Erasing is the check as well: a
  // second unmap of the same handle finds nothing and is logged.
  if (!readRecord(call, record) || mMappings.erase(record.handle) == 0) {
    violation("unmap of unknown mapping handle");
    return 0;
  }
  return writeReply(call, record);
}

int64_t EmulatedCard::registerAccess(os::IoCall& call) {
  RegisterRecord record{};
  if (!readRecord(call, record)) {
    violation("register request of wrong size");
    return 0;
  }
  if (record.operation == kRegisterWrite) {
    // Registers are plain storage: a write changes nothing else on the card, and a read gives back
    // the last value written.
    mRegisters[record.address] = record.value;
    return 0;
  }
  if (record.operation == kRegisterRead && call.outputSize >= 4) {
    if (record.value != 0) violation("register read with non-zero reserved bytes");
    // Looked up without inserting, so reading a register never written gives 0 and adds no entry.
    auto found = mRegisters.find(record.address);
    const uint32_t value = found == mRegisters.end() ? 0 : found->second;
    std::memcpy(call.output, &value, 4);
    return 4;
  }
  violation("bad register request");
  return 0;
}

// The payload travels in the call's output buffer, which is read here and not written; that is why
// the size is checked against outputSize.
int64_t EmulatedCard::directWrite(os::IoCall& call) {
  DirectWriteRecord record{};
  if (!readRecord(call, record) || record.operation != kDirectWrite ||
      record.size > kDirectWriteMaxBytes || record.size > call.outputSize) {
    violation("bad direct write");
    return os::kIoFailed;
  }
  // The record carries only the low part of the address, and the card adds the 4 GiB bit: 0x1000
  // becomes 0x100001000.
  const uint64_t address = 0x100000000ull | record.addressLow;
  if (!memoryWrite(address, call.output, record.size, {Accessor::Kind::Host, "direct write", 0})) {
    violation("direct write out of range");
    return os::kIoFailed;
  }
  return 0;
}

int64_t EmulatedCard::dma(os::IoCall& call) {
  DMARecord record{};
  if (!readRecord(call, record)) {
    violation("DMA request of wrong size");
    return os::kIoFailed;
  }
  if (!allZero(record.reserved, sizeof(record.reserved)) || record.direction > kDmaToCard) {
    violation("DMA request with non-zero reserved bytes");
    return os::kIoFailed;
  }
  auto found = mMappings.find(record.mapHandle);
  if (found == mMappings.end()) {
    violation("DMA with unknown mapping handle");
    return os::kIoFailed;
  }
  const Mapping& map = found->second;
  // The sum is made in 64 bits so that it cannot wrap at 32 and pass. With a mapping of 0x1000
  // bytes, offset 0xF00 and size 0x100 just fit; size 0x101 does not.
  if (uint64_t{record.hostOffset} + record.size > map.size) {
    violation("DMA out of range of the host buffer");
    return os::kIoFailed;
  }
  uint8_t* host = map.host + record.hostOffset;
  // A transfer to the card may zero a flag some core is held on; memoryWrite then resumes that
  // core before this request returns.
  const bool ok = record.direction == kDmaToCard
                      ? memoryWrite(record.cardAddress, host, record.size, {Accessor::Kind::Host, "DMA", 0})
                      : memoryRead(record.cardAddress, host, record.size, {Accessor::Kind::Host, "DMA", 0});
  if (!ok) {
    violation("DMA out of range of card memory");
    return os::kIoFailed;
  }
  return 0;
}

int64_t EmulatedCard::coreCommand(uint64_t handle, os::IoCall& call, os::PendingIo& pending) {
  CoreCommandRecord record{};
  if (!readRecord(call, record)) {
    violation("core command of wrong size");
    return 0;
  }
  const auto* raw = call.input.data();
  // Stray bits are logged but do not stop the command, which is carried out by its two low bits.
  if ((record.command & ~0x3u) != 0 || !allZero(raw + 1, 7) || !allZero(raw + 10, 2) ||
      record.reserved32 != 0) {
    violation("core command with non-zero reserved bytes");
  }
  const uint8_t command = record.command & 0x3;
  CoreCommandRecord reply = record;
  // The reply starts as a refusal, so a case that breaks early needs to set nothing; success and
  // waiting overwrite this byte.
  reply.command = CoreReplyByte(command, false);
  // Calls back with the flat index of each core whose mask bit is set: bit 2 of masks[1] gives 1 *
  // 5 + 2 = 7. Mask bits from kCoresPerCluster up are passed over.
  auto named = [&](auto&& each) {
    for (int cluster = 0; cluster < 2; ++cluster) {
      for (int core = 0; core < kCoresPerCluster; ++core) {
        if (record.masks[cluster] & (1u << core)) each(cluster * kCoresPerCluster + core);
      }
    }
  };
  switch (command) {
    case kCoreLock: {
      if (mFaults.lockThrows) throw std::bad_alloc();
      if (mFaults.refuseLock) break;
      // tryLock fills in the reply only when it grants, so after a failure the reply still holds
      // the request's fields.
      if (!mFaults.blockLock && tryLock(handle, reply)) break;
      // An unknown mode, or mode 0 or 1 with empty masks, can never be granted; parked, it would
      // wait for good.
      if ((record.word12 & 7) > 2 || (record.masks[0] | record.masks[1]) == 0) {
        violation("lock of no core or with an unknown mode");
        break;
      }
      reply.command = CoreReplyByte(command, false, true);
      // Locks whose wait the host gave up are dropped, not kept while the fault lasts.
      std::erase_if(mBlockedLocks, [](const Waiter& w) { return w.pending.cancelled(); });
      // The request is parked as it came, not the reply, because tryLock needs the masks and mode
      // that were asked for.
      mBlockedLocks.push_back({handle, record, pending});
      return writeReply(call, reply) ? os::kIoPending : 0;
    }
    case kCoreUnlock: {
      // All or nothing: one named core that this handle does not hold refuses the whole unlock,
      // and naming no core counts as a refusal too.
      bool owned = (record.masks[0] | record.masks[1]) != 0;
      named([&](int index) { owned = owned && mCores[index].lockOwner == handle; });
      if (!owned) {
        violation("unlock of a core not locked");
        break;
      }
      // Tested after ownership, so a wrong unlock is logged even while this fault is set.
      if (mFaults.refuseUnlock) break;
      // Only the owner is cleared. lastGrant stays, since the next grant reports it as the
      // previous holder's token.
      named([&](int index) { mCores[index].lockOwner = 0; });
      reply.command = CoreReplyByte(command, true);
      // The cores must be free by now. A parked lock may thus be granted before the unlocking host
      // has its own reply.
      grantBlockedLocks();
      break;
    }
    case kCoreStart: {
      bool owned = (record.masks[0] | record.masks[1]) != 0;
      named([&](int index) { owned = owned && mCores[index].lockOwner == handle; });
      if (!owned) {
        violation("start on an unlocked core");
        break;
      }
      if (mFaults.refuseStart) break;
      // The activation offset counts only when bit 0 of word16 is set; otherwise the run starts
      // with 0, whatever word12 holds.
      const uint32_t activation = (record.word16 & 1) != 0 ? record.word12 : 0;
      // The programs run right here, one core after another, with the mutex held. The reply says
      // only that they were started; how a run ended is learned from a wait.
      named([&](int index) { runCore(index, activation); });
      reply.command = CoreReplyByte(command, true);
      break;
    }
    case kCoreWait: {
      // A wait names one core by number, not by mask: the low three bits are the cluster and the
      // rest the core. 0x11 is cluster 1, core 2.
      const int cluster = record.masks[0] & 7;
      const int core = record.masks[0] >> 3;
      if (cluster > 1 || core >= kCoresPerCluster || record.masks[1] != 0) {
        violation("wait for an unknown core");
        break;
      }
      CoreState& state = mCores[cluster * kCoresPerCluster + core];
      // Busy and hung cores both park the wait, and the caller need not hold the core's lock. An
      // idle core answers at once with the result of its last run.
      if (state.run != RunState::Idle) {
        reply.command = CoreReplyByte(command, false, true);
        // Waits that timed out on a hung core are dropped, not kept until it runs again.
        std::erase_if(state.waiters, [](const Waiter& w) { return w.pending.cancelled(); });
        state.waiters.push_back({handle, record, pending});
        return writeReply(call, reply) ? os::kIoPending : 0;
      }
      reply.command = CoreReplyByte(command, state.lastOk);
      break;
    }
  }
  return writeReply(call, reply);
}

// Mode 0 takes the first free core the masks name, cluster 0 first; mode 1 the first named cluster
// whose cores are all free; mode 2 both clusters. On failure neither the cores nor the record are
// changed.
bool EmulatedCard::tryLock(uint64_t handle, CoreCommandRecord& record) {
  const uint32_t mode = record.word12 & 7;
  auto freeCore = [&](int index) { return mCores[index].lockOwner == 0; };
  uint8_t granted[2] = {0, 0};
  if (mode == 0) {
    for (int cluster = 0; cluster < 2 && (granted[0] | granted[1]) == 0; ++cluster) {
      for (int core = 0; core < kCoresPerCluster; ++core) {
        // With masks {0x06, 0x01} and core 1 of cluster 0 locked, core 2 is granted (0x04) and
        // cluster 1 is not looked at.
        if ((record.masks[cluster] & (1u << core)) && freeCore(cluster * kCoresPerCluster + core)) {
          granted[cluster] = static_cast<uint8_t>(1u << core);
          break;
        }
      }
    }
  } else if (mode == 1 || mode == 2) {
    for (int cluster = 0; cluster < 2; ++cluster) {
      // In mode 1 any bit in a cluster's mask names the whole cluster.
      if (mode == 1 && record.masks[cluster] == 0) continue;
      bool allFree = true;
      for (int core = 0; core < kCoresPerCluster; ++core) {
        allFree = allFree && freeCore(cluster * kCoresPerCluster + core);
      }
      if (mode == 1 && allFree) {
        granted[cluster] = 0x1F;
        break;
      }
      if (mode == 2) {
        // Nothing has been written to the cores yet, so leaving here cannot keep one cluster
        // locked without the other.
        if (!allFree) return false;
        granted[cluster] = 0x1F;
      }
    }
  }
  if ((granted[0] | granted[1]) == 0) return false;
  // Owner tokens: the grant's own, never handed out before on this card, and
  // the one of the grant that last held the granted cores (kNoGrant when they
  // had none, or not one grant in common).
  const uint64_t token = ++mLockSerial;
  uint64_t previous = kNoGrant;
  bool first = true;
  for (int cluster = 0; cluster < 2; ++cluster) {
    for (int core = 0; core < kCoresPerCluster; ++core) {
      if (!(granted[cluster] & (1u << core))) continue;
      CoreState& state = mCores[cluster * kCoresPerCluster + core];
      // Cores last held by grants 7 and 7 give 7; 7 and 8 give kNoGrant. The flag `first` is
      // needed because kNoGrant, the initial value, would not match the first core's real token.
      previous = first || previous == state.lastGrant ? state.lastGrant : kNoGrant;
      first = false;
      state.lockOwner = handle;
      state.lastGrant = token;
    }
  }
  record.command = CoreReplyByte(kCoreLock, true);
  // The granted cores replace the requested ones; from these masks the host learns which core or
  // cluster it got.
  record.masks[0] = granted[0];
  record.masks[1] = granted[1];
  record.word16 = token;
  record.word24 = previous;
  return true;
}

// Goes through the parked locks in order of arrival, but one that still cannot be granted is
// passed over, so a later request for other cores may be served first.
void EmulatedCard::grantBlockedLocks() {
  if (mFaults.blockLock) return;
  for (auto it = mBlockedLocks.begin(); it != mBlockedLocks.end();) {
    if (it->pending.cancelled()) {
      it = mBlockedLocks.erase(it);
      continue;
    }
    CoreCommandRecord reply = it->record;
    // Under this fault parked locks are answered with a refusal rather than left waiting.
    if (mFaults.refuseLock) {
      reply.command = CoreReplyByte(kCoreLock, false);
    } else if (!tryLock(it->owner, reply)) {
      ++it;
      continue;
    }
    std::vector<uint8_t> bytes(sizeof(reply));
    std::memcpy(bytes.data(), &reply, sizeof(reply));
    // Completing under the card's lock: a host that cancels meanwhile must not
    // be left holding cores it does not know of.
    if (!it->pending.complete(std::move(bytes), sizeof(reply)) && (reply.command & kCoreReplyOk)) {
      for (int index = 0; index < kCores; ++index) {
        if (reply.masks[index / kCoresPerCluster] & (1u << (index % kCoresPerCluster))) {
          mCores[index].lockOwner = 0;
        }
      }
    }
    it = mBlockedLocks.erase(it);
  }
}

// The whole run is worked out within this call, by the behaviour set for the core or else by the
// program in card memory. Time the run should take is added afterwards by settleRun.
void EmulatedCard::runCore(int index, uint32_t activationOffset) {
  CoreState& state = mCores[index];
  const int cluster = index / kCoresPerCluster;
  const int core = index % kCoresPerCluster;
  // The two memory addresses stay 0 for a core the chip layout does not list.
  CoreStart start{cluster, core, 0, 0, activationOffset};
  for (const auto& layout : mLayout.cores) {
    if (layout.cluster == cluster && layout.core == core) {
      start.imem = layout.imem;
      start.rmem = layout.rmem;
    }
  }
  // A new start ends what an earlier run left held.
  state.hold = {};
  Memory memory(*this, index);
  const CoreRun run = state.behaviour ? state.behaviour(start, memory) : runCardProgram(start, memory);
  // Makes a timer left from an earlier run of this core out of date. It has to come before
  // settleRun, which hands the new serial to the next timer.
  ++state.runSerial;
  settleRun(index, start, run);
  // The run's own writes may have let others go.
  releaseHolds();
}

void EmulatedCard::settleRun(int index, const CoreStart& start, const CoreRun& run) {
  CoreState& state = mCores[index];
  // A hung core gets no timer. Its waits stay parked until a later run completes, their handle is
  // closed, or a new wait clears out the cancelled ones.
  if (run.outcome == CoreRun::Outcome::Hang) {
    state.run = RunState::Hung;
    return;
  }
  if (run.outcome == CoreRun::Outcome::Held) {
    state.run = RunState::Busy;
    // Keeps what is needed to go on from the next op once the flag byte becomes 0. Until then the
    // core counts as busy.
    state.hold = {true, run.flag, start, run.nextOp, run.busyMs};
    return;
  }
  // Outcomes other than Hang, Held and Done count as a failed run.
  const bool ok = run.outcome == CoreRun::Outcome::Done;
  if (!ok && !run.failure.empty()) {
    // The host sees only a failed run (and a runtime may time out on it): the
    // card says which op failed and on what range, as the driver's lines go.
    std::printf("*E: [EmulatedCard] cluster %d core %d: %s; the run fails\n", start.cluster, start.core,
                run.failure.c_str());
    std::fflush(stdout);
  }
  // Without busy time the run ends before the start request is answered, so a wait that follows
  // finds the core idle.
  if (run.busyMs == 0) {
    completeRun(state, ok);
    return;
  }
  state.run = RunState::Busy;
  // A weak pointer keeps the timer from prolonging the card's life; if the card is gone, the
  // callback does nothing. The card must be owned by a shared_ptr, or lock() yields null and the
  // run never ends.
  std::weak_ptr<EmulatedCard> self = weak_from_this();
  const uint64_t serial = state.runSerial;
  // finishRun takes mMutex, which is held here, so the callback must not run inside this call.
  os::callAfter(run.busyMs, [self, index, serial, ok] {
    if (auto card = self.lock()) card->finishRun(index, serial, ok);
  });
}

// A resumed run may write the flag another core is held on, so the passes repeat until one brings
// no further flag write. This loop stands in for recursion: writes made by runs only set
// mFlagWritten.
void EmulatedCard::releaseHolds() {
  while (mFlagWritten) {
    // Cleared before the pass, so that a flag written during it asks for another one.
    mFlagWritten = false;
    for (int index = 0; index < kCores; ++index) {
      CoreState& state = mCores[index];
      if (!state.hold.on) continue;
      uint8_t flag = 1;
      mMemory.read(state.hold.flag, &flag, 1);
      if (flag != 0) continue;
      // Copied and cleared before going on, because settleRun may put the same core on a new hold,
      // which must not be wiped out.
      const Hold hold = state.hold;
      state.hold = {};
      Memory memory(*this, index);
      CoreRun run;
      run.busyMs = hold.busyMs;
      // A core with its own behaviour has no ops to resume, so its default CoreRun is settled with
      // the hold's busy time. The run serial stays, as this is still the same run.
      if (!state.behaviour) run = runCardProgram(hold.start, memory, hold.nextOp, hold.busyMs);
      settleRun(index, hold.start, run);
    }
  }
}

// Called by the timer. If run 3 is still timed when a new start raises the serial to 4, the timer
// of run 3 finds 4 and leaves the newer run alone.
void EmulatedCard::finishRun(int index, uint64_t serial, bool ok) {
  std::lock_guard<std::mutex> lock(mMutex);
  CoreState& state = mCores[index];
  if (state.runSerial != serial || state.run != RunState::Busy) return;
  completeRun(state, ok);
}

void EmulatedCard::completeRun(CoreState& state, bool ok) {
  state.run = RunState::Idle;
  state.lastOk = ok;
  // Every wait still open, also one left from an earlier hung run, ends with this run.
  for (auto& waiter : state.waiters) {
    CoreCommandRecord reply = waiter.record;
    reply.command = CoreReplyByte(kCoreWait, ok);
    std::vector<uint8_t> bytes(sizeof(reply));
    std::memcpy(bytes.data(), &reply, sizeof(reply));
    // Whether the host still waits does not matter: unlike a lock, an abandoned wait leaves
    // nothing to undo.
    waiter.pending.complete(std::move(bytes), sizeof(reply));
  }
  state.waiters.clear();
}

// A card address of 0 in the request lets the card choose; any other value asks for just that
// place. When there is no room, the reply comes back with handle 0.
int64_t EmulatedCard::modelMemoryAlloc(uint64_t handle, os::IoCall& call) {
  ModelMemoryRecord record{};
  if (!readRecord(call, record) || record.tag != kModelMemoryTag || record.handle != 0) {
    violation("bad model-memory request");
    return 0;
  }
  uint64_t address = 0;
  const bool found = !mFaults.memoryInUse && placeBlock(record.size, record.cardAddress, address);
  if (found) {
    record.handle = mNextBlockHandle++;
    record.cardAddress = address;
    // Keyed by start address, so that the neighbours of an address can be found by order; the
    // searches below depend on this.
    mModelBlocks[address] = {handle, record.handle, record.size};
  }
  return writeReply(call, record);
}

// Blocks never overlap, so looking at the nearest one on either side is enough. After a block at
// 0x800000000 of 0x3000 bytes, 0x800003000 is free and 0x800002000 is not.
bool EmulatedCard::freeForBlock(uint64_t address, uint64_t size) const {
  const MemoryRegion region = mLayout.modelMemory;
  // The size is compared with the room left, since address + size could wrap for a huge size.
  if (address < region.begin || address > region.end || size > region.end - address) return false;
  auto next = mModelBlocks.lower_bound(address);
  if (next != mModelBlocks.end() && next->first < address + size) return false;
  if (next != mModelBlocks.begin()) {
    auto previous = std::prev(next);
    if (previous->first + previous->second.size > address) return false;
  }
  return true;
}

// A wanted address is taken or refused with no other place tried. Since 0 means anywhere, it
// cannot be asked for; `address` is meaningful only when true is returned.
bool EmulatedCard::placeBlock(uint64_t size, uint64_t wanted, uint64_t& address) const {
  if (size == 0) return false;
  if (wanted != 0) {
    address = wanted;
    return freeForBlock(wanted, size);
  }
  // First fit: at the region's start, or right after some block.
  std::vector<uint64_t> candidates{mLayout.modelMemory.begin};
  for (const auto& [start, block] : mModelBlocks) {
    // Rounded up to the alignment: a block at 0x800000000 of 0x1800 bytes ends at 0x800001800 and
    // offers 0x800002000.
    candidates.push_back((start + block.size + kModelBlockAlignment - 1) / kModelBlockAlignment *
                         kModelBlockAlignment);
  }
  // Candidates rise with the blocks' addresses, so the first that fits is also the lowest.
  for (uint64_t candidate : candidates) {
    if (freeForBlock(candidate, size)) {
      address = candidate;
      return true;
    }
  }
  return false;
}

bool EmulatedCard::holdModelMemory(uint64_t address, uint64_t size) {
  std::lock_guard<std::mutex> lock(mMutex);
  // An address of 0 is turned away because placeBlock would take it as free choice. Passing
  // `address` twice is fine, as the wish goes by value.
  if (address == 0 || !placeBlock(size, address, address)) return false;
  mModelBlocks[address] = {kAnotherUser, mNextBlockHandle++, size};
  return true;
}

bool EmulatedCard::holdModelMemoryAnywhere(uint64_t size, uint64_t& address) {
  std::lock_guard<std::mutex> lock(mMutex);
  if (!placeBlock(size, 0, address)) return false;
  // Owned by kAnotherUser, the block is taken as far as the host can tell, and
  // releaseHeldModelMemory knows it by that owner.
  mModelBlocks[address] = {kAnotherUser, mNextBlockHandle++, size};
  return true;
}

bool EmulatedCard::releaseHeldModelMemory(uint64_t address) {
  std::lock_guard<std::mutex> lock(mMutex);
  const auto found = mModelBlocks.find(address);
  if (found == mModelBlocks.end() || found->second.owner != kAnotherUser) return false;
  mModelBlocks.erase(found);
  return true;
}

int64_t EmulatedCard::modelMemoryFree(os::IoCall& call) {
  ModelMemoryRecord record{};
  if (!readRecord(call, record)) {
    violation("bad model-memory request");
    return 0;
  }
  auto found = mModelBlocks.find(record.cardAddress);
  // Address and block handle must both match, so an old handle cannot free a newer block that was
  // placed at the same address.
  if (found == mModelBlocks.end() || found->second.handle != record.handle) {
    violation("free of unknown model memory");
    return 0;
  }
  mModelBlocks.erase(found);
  return writeReply(call, record);
}

int64_t EmulatedCard::modelMemoryFind(os::IoCall& call) {
  if (mFaults.findUnsupported) return 0;
  ModelMemoryStretchRecord record{};
  if (!readRecord(call, record) || record.size == 0) {
    violation("bad model-memory request");
    return 0;
  }
  const MemoryRegion region = mLayout.modelMemory;
  // Both stay 0 in the reply when no gap is large enough.
  record.begin = record.end = 0;
  // The gaps between the blocks from the one that holds `from` (or the first
  // past it) on, until one has room past its lowest start.
  uint64_t at = std::max(record.from, region.begin);
  // upper_bound gives the first block starting past `at`, so only the one before it can hold `at`.
  auto next = mModelBlocks.upper_bound(at);
  if (next != mModelBlocks.begin()) {
    const auto held = std::prev(next);
    at = std::max(at, held->first + held->second.size);
  }
  while (at < region.end) {
    const uint64_t gapEnd = next == mModelBlocks.end() ? region.end : next->first;
    // The first test keeps the unsigned subtraction from wrapping. With blocks of 0x1000 bytes at
    // 0x800000000 and 0x800005000, a search for 0x4000 answers 0x800001000 to 0x800005000. The
    // whole gap is reported, not just the size asked for.
    if (gapEnd > at && gapEnd - at >= record.size) {
      record.begin = at;
      record.end = gapEnd;
      break;
    }
    if (next == mModelBlocks.end()) break;
    at = std::max(at, next->first + next->second.size);
    ++next;
  }
  if (mFaults.findReply) mFaults.findReply(record, record.begin, record.end);
  return writeReply(call, record);
}

bool EmulatedCard::inCardMemory(uint64_t address, uint64_t size) const {
  for (const auto& region : mLayout.regions) {
    // The range must fit within one region. Comparing with the room left avoids a wrapping sum,
    // and an empty range at the region's very end is accepted.
    if (address >= region.begin && address <= region.end && size <= region.end - address) return true;
  }
  return false;
}

// Returns false only for a range outside card memory, with nothing written. A stray write is noted
// but still carried out, and passing the resident cap is logged while the result stays true.
bool EmulatedCard::memoryWrite(uint64_t address, const void* data, uint64_t size, const Accessor& writer) {
  if (!inCardMemory(address, size)) return false;
  if (writer.kind != Accessor::Kind::Test && size != 0) noteStrayWrite(address, size, writer);
  if (!mMemory.write(address, data, size)) {
    violation("card memory passed its resident cap");
  }
  for (const CoreState& state : mCores) {
    // Tests whether the write covers the flag byte of a held core: flag 0x1004 in a write of 8
    // bytes at 0x1000 gives 4 < 8. The comparison before it keeps the subtraction from wrapping,
    // and a write of size 0 never matches.
    if (state.hold.on && state.hold.flag >= address && state.hold.flag - address < size) mFlagWritten = true;
  }
  // A run's writes are looked at once it is over (runCore), not within it.
  if (writer.kind != Accessor::Kind::Core) releaseHolds();
  return true;
}

bool EmulatedCard::memoryRead(uint64_t address, void* data, uint64_t size, const Accessor& reader) {
  if (!inCardMemory(address, size)) return false;
  // Only reads by the host are checked for stray access; runs and tests may read any card memory
  // unnoted. A stray read is still served.
  if (reader.kind == Accessor::Kind::Host && size != 0) {
    const std::string where = unheldOnChip(address, size);
    if (!where.empty())
      mStrayReads.note(accessorName(reader) + " of " + std::to_string(size) + " bytes at " +
                       hexRange(address, address + size) + " reads " + where);
  }
  mMemory.read(address, data, size);
  return true;
}

// Describes the first on-chip stretch in the range whose owning cores are all unlocked; empty if
// there is none. One locked owner is enough, whichever handle has the lock.
std::string EmulatedCard::unheldOnChip(uint64_t address, uint64_t size) const {
  const uint64_t end = address + size;  // within card memory
  // The windows lie by address, one after another.
  const auto first = std::partition_point(mLayout.onChip.begin(), mLayout.onChip.end(),
                                          [&](const OnChipWindow& window) { return window.end <= address; });
  for (auto window = first; window != mLayout.onChip.end() && window->begin < end; ++window) {
    const bool held = std::any_of(window->cores.begin(), window->cores.end(),
                                  [&](int core) { return mCores[core].lockOwner != 0; });
    if (!held)
      return "on-chip memory " + hexRange(std::max(address, window->begin), std::min(end, window->end)) +
             " of cores no one holds";
  }
  return {};
}

std::string EmulatedCard::accessorName(const Accessor& accessor) {
  if (accessor.kind == Accessor::Kind::Host) return accessor.what;
  return "a run of cluster " + std::to_string(accessor.core / kCoresPerCluster) + " core " +
         std::to_string(accessor.core % kCoresPerCluster);
}

void EmulatedCard::StrayLog::note(std::string line) {
  ++count;
  if (lines.size() < kProtocolLogLimit) lines.push_back(std::move(line));
}

// Notes at most one line per write: a gap in model memory comes first, and the on-chip check is
// made only if there was none.
void EmulatedCard::noteStrayWrite(uint64_t address, uint64_t size, const Accessor& writer) {
  const uint64_t end = address + size;  // within card memory
  std::string where;
  // Model memory: the first stretch of the write that no block holds.
  const MemoryRegion& region = mLayout.modelMemory;
  // No step is needed in the loop head: each pass either jumps to the end of the block holding
  // `at` or ends the loop.
  for (uint64_t at = std::max(address, region.begin); at < std::min(end, region.end);) {
    auto next = mModelBlocks.upper_bound(at);
    if (next != mModelBlocks.begin()) {
      const auto holder = std::prev(next);
      if (holder->first + holder->second.size > at) {
        at = holder->first + holder->second.size;
        continue;
      }
    }
    // With one block of 0x1000 bytes at 0x800000000, a write of 0x1000 bytes at 0x800000800 is
    // noted for 0x800001000-0x800001800, the part past the block.
    const uint64_t gapEnd = std::min({end, region.end, next == mModelBlocks.end() ? end : next->first});
    where = "model memory " + hexRange(at, gapEnd) + " that no block holds";
    break;
  }
  // On-chip memory written by the host: some core owning it must be held.
  if (where.empty() && writer.kind == Accessor::Kind::Host) where = unheldOnChip(address, size);
  if (where.empty()) return;
  mStrayWrites.note(accessorName(writer) + " of " + std::to_string(size) + " bytes at " + hexRange(address, end) +
                    " writes " + where);
}

void EmulatedCard::violation(std::string text) {
  ++mViolationCount;
  if (mProtocolLog.size() < kProtocolLogLimit) mProtocolLog.push_back(std::move(text));
}

void EmulatedCard::setConfig(const CardConfig& config) {
  std::lock_guard<std::mutex> lock(mMutex);
  mConfig = config;
}

void EmulatedCard::setFaults(const CardFaults& faults) {
  std::lock_guard<std::mutex> lock(mMutex);
  mFaults = faults;
  // New faults can settle locks already parked: lifting blockLock lets them be granted, and
  // refuseLock turns them down.
  grantBlockedLocks();
}

// Takes effect at the core's next start; an empty behaviour brings back the program in card
// memory. Cluster must be 0 or 1 and core below kCoresPerCluster, as neither is checked.
void EmulatedCard::setBehaviour(int cluster, int core, CoreBehaviour behaviour) {
  std::lock_guard<std::mutex> lock(mMutex);
  mCores[cluster * kCoresPerCluster + core].behaviour = std::move(behaviour);
}

bool EmulatedCard::writeMemory(uint64_t address, const void* data, uint64_t size) {
  std::lock_guard<std::mutex> lock(mMutex);
  // Written as a test, the range is not checked for stray access, yet zeroing a flag this way does
  // let a held core go on.
  return memoryWrite(address, data, size, {Accessor::Kind::Test, "", 0});
}

bool EmulatedCard::readMemory(uint64_t address, void* data, uint64_t size) {
  std::lock_guard<std::mutex> lock(mMutex);
  return memoryRead(address, data, size, {Accessor::Kind::Test, "", 0});
}

std::vector<uint64_t> EmulatedCard::findMemory(uint64_t begin, uint64_t end, const std::string& bytes,
                                               uint64_t alignment) const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mMemory.find(begin, end, bytes.data(), bytes.size(), alignment);
}

uint32_t EmulatedCard::registerValue(uint32_t address) const {
  std::lock_guard<std::mutex> lock(mMutex);
  auto found = mRegisters.find(address);
  return found == mRegisters.end() ? 0 : found->second;
}

void EmulatedCard::setResidentCap(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mMutex);
  mMemory.setResidentCap(bytes);
}

uint64_t EmulatedCard::residentBytes() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mMemory.residentBytes();
}

std::vector<std::string> EmulatedCard::protocolLog() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mProtocolLog;
}

void EmulatedCard::clearProtocolLog() {
  std::lock_guard<std::mutex> lock(mMutex);
  mProtocolLog.clear();
  mViolationCount = 0;
}

std::vector<std::string> EmulatedCard::strayWrites() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mStrayWrites.lines;
}

uint64_t EmulatedCard::strayWriteCount() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mStrayWrites.count;
}

void EmulatedCard::clearStrayWrites() {
  std::lock_guard<std::mutex> lock(mMutex);
  mStrayWrites = {};
}

std::vector<std::string> EmulatedCard::strayReads() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mStrayReads.lines;
}

uint64_t EmulatedCard::strayReadCount() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mStrayReads.count;
}

void EmulatedCard::clearStrayReads() {
  std::lock_guard<std::mutex> lock(mMutex);
  mStrayReads = {};
}

uint64_t EmulatedCard::violationCount() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mViolationCount;
}

std::vector<LoggedRequest> EmulatedCard::requests() const {
  std::lock_guard<std::mutex> lock(mMutex);
  // Holds at most the last kRequestLogLimit requests, oldest first.
  return {mRequests.begin(), mRequests.end()};
}

uint64_t EmulatedCard::requestCount() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mRequestCount;
}

void EmulatedCard::clearRequests() {
  std::lock_guard<std::mutex> lock(mMutex);
  // Empties the log only; requestCount goes on from where it was.
  mRequests.clear();
}

size_t EmulatedCard::openHandleCount() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mHandles.size();
}

size_t EmulatedCard::mappingCount() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mMappings.size();
}

size_t EmulatedCard::modelBlockCount() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mModelBlocks.size();
}

std::vector<std::pair<uint64_t, uint64_t>> EmulatedCard::modelBlocks() const {
  std::lock_guard<std::mutex> lock(mMutex);
  std::vector<std::pair<uint64_t, uint64_t>> blocks;
  for (const auto& [address, block] : mModelBlocks) blocks.emplace_back(address, block.size);
  return blocks;
}

uint64_t EmulatedCard::lockOwner(int cluster, int core) const {
  std::lock_guard<std::mutex> lock(mMutex);
  // The handle holding the core, or 0 when it is free.
  return mCores[cluster * kCoresPerCluster + core].lockOwner;
}

bool EmulatedCard::held(int cluster, int core) const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mCores[cluster * kCoresPerCluster + core].hold.on;
}

size_t EmulatedCard::waitingLocks() const {
  std::lock_guard<std::mutex> lock(mMutex);
  // Cancelled locks stay in the list until the next lock is parked or granted, so they are left
  // out of the count here.
  return static_cast<size_t>(std::count_if(mBlockedLocks.begin(), mBlockedLocks.end(),
                                           [](const Waiter& w) { return !w.pending.cancelled(); }));
}

}  // namespace ketrovan::emu
