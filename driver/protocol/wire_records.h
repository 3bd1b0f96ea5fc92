// The I/O-control protocol between the driver-access layer and the card's kernel
// driver: request codes and the byte layout of every record. Records are
// little-endian and sent with every unnamed byte zero.
#pragma once

#include <cstdint>

// Control codes: device type 0x22, access 0, buffered or out-direct.
inline constexpr uint32_t kIoctlDeviceInfo = 0x222000;
inline constexpr uint32_t kIoctlMapMemory = 0x222004;
inline constexpr uint32_t kIoctlUnmapMemory = 0x222008;
inline constexpr uint32_t kIoctlRegister = 0x222012;
inline constexpr uint32_t kIoctlDirectWrite = 0x222016;
inline constexpr uint32_t kIoctlDma = 0x22201A;
inline constexpr uint32_t kIoctlCoreCommand = 0x222026;
inline constexpr uint32_t kIoctlModelMemoryAlloc = 0x222046;
inline constexpr uint32_t kIoctlModelMemoryFree = 0x22204A;
inline constexpr uint32_t kIoctlModelMemoryFind = 0x22204E;

inline constexpr uint32_t kRequiredDriverRevision = 2;
inline constexpr uint32_t kDirectWriteMaxBytes = 2048;

#pragma pack(push, 1)

struct DeviceInfoRecord {
  uint16_t mainVendorId;
  uint16_t mainDeviceId;
  uint16_t subVendorId;
  // Bits 8-11: firmware revision of the card; bits 12-15: card generation.
  uint16_t subDeviceId;
  uint8_t reserved8[8];
  uint8_t pcieGeneration;
  uint8_t pcieLanes;
  uint8_t reserved18[14];
  uint16_t driverMajor;
  uint16_t driverMinor;
  uint16_t driverPatch;
  uint16_t driverRevision;
  // Firmware revision the driver requires; the low 4 bits are compared.
  uint32_t requiredFirmware;
  uint8_t reserved44[84];
};

struct SGMapRecord {
  uint64_t handle;  // 0 on input; non-zero once mapped
  uint64_t hostAddress;
  uint32_t size;
  uint8_t reserved[4];
};

enum : uint32_t { kRegisterRead = 2, kRegisterWrite = 3, kDirectWrite = 5 };

struct RegisterRecord {
  uint32_t operation;
  uint32_t address;
  uint32_t value;
};

struct DirectWriteRecord {
  uint32_t operation;
  uint32_t size;
  uint32_t addressLow;
};

enum : uint32_t { kDmaToHost = 0, kDmaToCard = 1 };

struct DMARecord {
  uint32_t direction;
  uint8_t reserved[4];
  uint64_t mapHandle;
  uint64_t cardAddress;
  uint32_t hostOffset;
  uint32_t size;
};

// Byte 0, bits 0-1: the command; in the reply bit 1 reports success and bit 2
// asks the host to wait for the completion.
enum : uint8_t { kCoreLock = 0, kCoreUnlock = 1, kCoreStart = 2, kCoreWait = 3 };
inline constexpr uint8_t kCoreReplyOk = 0x02;
inline constexpr uint8_t kCoreReplyPending = 0x04;

// Byte 0 of a reply: the success bit replaces bit 1 of the command, so a failed
// start (2) or wait (3) leaves it clear.
constexpr uint8_t CoreReplyByte(uint8_t command, bool ok, bool pending = false) {
  return static_cast<uint8_t>((command & 0x1) | (ok ? kCoreReplyOk : 0) |
                              (pending ? kCoreReplyPending : 0));
}

struct CoreCommandRecord {
  uint8_t command;
  uint8_t reserved1[7];
  uint8_t masks[2];  // per cluster: cores 0-3 in bits 0-3, the global core in bit 4
  uint8_t reserved10[2];
  uint32_t word12;  // lock mode, or activation offset of a start
  uint64_t word16;  // start flags; in a lock reply the second owner token
  uint64_t word24;  // in a lock reply the first owner token
  uint64_t reserved32;
};

inline constexpr uint64_t kModelMemoryTag = 12;

struct ModelMemoryRecord {
  uint64_t handle;  // 0 on input; non-zero after a successful allocation
  uint64_t cardAddress;
  uint64_t size;
  uint64_t tag;  // always kModelMemoryTag
};

// A question about free model memory: the lowest start at or past from where
// size bytes are free. The reply names that start as begin and the end of the
// free stretch holding it as end, or begin and end 0 where no stretch has room
// past from. A driver without the request answers no bytes.
struct ModelMemoryStretchRecord {
  uint64_t from;
  uint64_t size;
  uint64_t begin;
  uint64_t end;
};

// Whether [begin, end) is room as a find request for size bytes at or past from
// asks: it starts at or past from and holds the size (so ends past from).
inline bool FindReplyHolds(uint64_t from, uint64_t size, uint64_t begin, uint64_t end) {
  return begin >= from && end > begin && end - begin >= size;
}

// How the driver-access layer reads a find reply: room, named in the record;
// no room; no answer at all (a driver without the request); or an answer that
// names no room as asked, the driver's error.
enum class FindAnswer { Room, NoRoom, NotSupported, Wrong };

#pragma pack(pop)

static_assert(sizeof(DeviceInfoRecord) == 128);
static_assert(sizeof(SGMapRecord) == 24);
static_assert(sizeof(RegisterRecord) == 12);
static_assert(sizeof(DirectWriteRecord) == 12);
static_assert(sizeof(DMARecord) == 32);
static_assert(sizeof(CoreCommandRecord) == 40);
static_assert(sizeof(ModelMemoryRecord) == 32);
static_assert(sizeof(ModelMemoryStretchRecord) == 32);
