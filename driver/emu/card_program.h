// What a started core of the emulated card does. By default it runs a small
// program of our own read from its instruction memory: a header ("VYCP", op
// count) and 32-byte ops that copy, add a constant or another operand
// bytewise, fill, sleep, fail, hang or hold the core while a flag byte of card
// memory is set.
// Operand addresses are absolute, relative to the start's activation offset, or
// relative to a 32-bit word of the core's register memory, which may count
// units of 2^shift bytes (a cache size in positions). Memory without the
// header is no program of ours: the core finishes at once. Tests may instead
// install a C++ behaviour per core.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ketrovan::emu {

inline constexpr uint32_t kProgramMagic = 0x50435956;  // "VYCP"
inline constexpr uint32_t kProgramMaxOps = 4096;

enum class OpCode : uint8_t {
  Copy = 1,
  Add = 2,
  Fill = 3,
  Sleep = 4,
  Fail = 5,
  Hang = 6,
  RearrangeCache = 7,
  Accumulate = 8,
  Hold = 9,
};
enum class AddressBase : uint8_t { Absolute = 0, Activation = 1, Register = 2 };
// An operand's base byte: the AddressBase in the low four bits; with Register,
// the high four bits are the shift applied to the register word.
inline constexpr uint8_t kBaseMask = 0x0f, kShiftBit = 4;

#pragma pack(push, 1)
struct ProgramOp {
  uint8_t code;
  uint8_t srcBase;
  uint8_t dstBase;
  uint8_t reg;     // register-memory word of AddressBase::Register (RearrangeCache: first argument)
  uint32_t value;  // byte added or filled, or milliseconds to sleep (RearrangeCache: rows)
  uint64_t src;
  uint64_t dst;  // Hold: the flag byte
  uint64_t size;
};
#pragma pack(pop)
static_assert(sizeof(ProgramOp) == 32);

// Builds the bytes of a program. An operand its base byte cannot carry (a
// shift past four bits, a shift on an absolute or activation-relative address,
// an unknown base, two register words for one op) is refused: the op becomes a
// fail op, the refusal is printed and the first one kept (refusal()).
class CardProgram {
 public:
  struct Operand {
    uint64_t address;
    AddressBase base = AddressBase::Absolute;
    uint8_t reg = 0;  // one register word per op: both operands relative to registers name the same
    uint8_t shift = 0;  // Register only: the address is address + (word << shift); at most 15
  };
  CardProgram& copy(Operand src, Operand dst, uint64_t size);
  // dst[i] = src[i] + value, bytewise modulo 256.
  CardProgram& add(Operand src, Operand dst, uint64_t size, uint8_t value);
  // dst[i] = dst[i] + src[i], bytewise modulo 256: adds a table (or a cache)
  // to what an earlier op wrote.
  CardProgram& accumulate(Operand src, Operand dst, uint64_t size);
  CardProgram& fill(Operand dst, uint64_t size, uint8_t value);
  CardProgram& sleep(uint32_t ms);
  CardProgram& fail();
  CardProgram& hang();
  // The run stops here while the byte at flag is not zero, and goes on from
  // the next op once a write (by the host, a test or another core's run) has
  // made it zero; the core stays busy meanwhile. The program's sleeps count
  // from the end of its last hold.
  CardProgram& holdWhile(Operand flag);
  // A KV-cache rearrangement driven by the eight 32-bit register words from
  // firstArg on. The cache holds `rows` rows, `rowPitch` bytes apart, from
  // `cache` on, each a run of positions of positionBytes bytes; every row is
  // rearranged alike. Arguments [0, 0, 0, src, dst, len, dst + len, src - dst]
  // move positions src .. src + len - 1 to dst on (dst <= src); arguments
  // [n, start, bits, 0, 0, 0, 0, 0] keep, of the n positions from start on,
  // those whose bit is set, packed from start on in their order (n <= 32, no
  // bit at or above n). All zero does nothing; anything else fails the run.
  CardProgram& rearrangeCache(uint64_t cache, uint64_t positionBytes, uint32_t rows, uint64_t rowPitch,
                              uint8_t firstArg);
  std::vector<uint8_t> bytes() const;
  // Why the first refused op was refused ("op 1 (copy): its source, ..."),
  // "" while every op was taken.
  const std::string& refusal() const { return mRefusal; }

 private:
  // Takes the op with the base bytes and register word of its operands (either
  // may be absent), or refuses it.
  void push(ProgramOp op, const Operand* src, const Operand* dst, const char* dstName = "destination");

  std::vector<ProgramOp> mOps;
  std::string mRefusal;
};

// Card memory as a running core sees it; false for addresses the card lacks.
class CoreMemory {
 public:
  virtual ~CoreMemory() = default;
  virtual bool read(uint64_t address, void* data, uint64_t size) = 0;
  virtual bool write(uint64_t address, const void* data, uint64_t size) = 0;
  // Whether all size bytes from address are memory the core may reach.
  virtual bool holds(uint64_t address, uint64_t size) const = 0;
};

struct CoreStart {
  int cluster;  // 0 or 1
  int core;     // 0-3, 4 for the global core
  uint64_t imem;
  uint64_t rmem;
  uint32_t activationOffset;
};

struct CoreRun {
  enum class Outcome { Done, Failed, Hang, Held };
  Outcome outcome = Outcome::Done;
  uint32_t busyMs = 0;  // the core reports done this long after its start
  // Held: the flag byte's address and the op the run goes on from.
  uint64_t flag = 0;
  uint32_t nextOp = 0;
  // Failed: why ("op 0 (copy): its source, 0x... bytes from 0x..., lies past
  // card memory"); "" when a fail op, or a test's behaviour, ended the run.
  std::string failure = {};
};

// Runs at the start request with the card's lock held: it reaches the card only
// through CoreMemory, never through the card's own interface. A behaviour's
// held run ends, as done, once its flag is zero.
using CoreBehaviour = std::function<CoreRun(const CoreStart&, CoreMemory&)>;

// The default behaviour: runs the program found in the core's instruction
// memory, from op firstOp on (a held run going on), with the busy time its
// ops before that added.
CoreRun runCardProgram(const CoreStart& start, CoreMemory& memory, uint32_t firstOp = 0, uint32_t busyMs = 0);

}  // namespace ketrovan::emu
