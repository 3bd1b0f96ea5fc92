// Builder and interpreter of the emulated cores' programs. Both refuse an
// operand whose base byte cannot say what was meant, and every failed run the
// program brings about states why, so that the card can log it.
#include "emu/card_program.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace ketrovan::emu {
namespace {

// Zeroes the whole op first, so fields a builder method leaves unset encode as absolute address 0,
// register word 0 and size 0.
ProgramOp makeOp(OpCode code) {
  ProgramOp op{};
  op.code = static_cast<uint8_t>(code);
  return op;
}

// Returns null for a code outside the enum, which can come from card memory; opLine then prints
// the number instead.
const char* opName(uint8_t code) {
  switch (static_cast<OpCode>(code)) {
    case OpCode::Copy:
      return "copy";
    case OpCode::Add:
      return "add";
    case OpCode::Fill:
      return "fill";
    case OpCode::Sleep:
      return "sleep";
    case OpCode::Fail:
      return "fail";
    case OpCode::Hang:
      return "hang";
    case OpCode::RearrangeCache:
      return "cache rearrangement";
    case OpCode::Accumulate:
      return "accumulate";
    case OpCode::Hold:
      return "hold";
  }
  return nullptr;
}

// "op 3 (copy): " and the reason, as a failed run or a refused op states it.
std::string opLine(uint32_t index, uint8_t code, const char* reason) {
  char text[256];
  if (const char* name = opName(code)) {
    std::snprintf(text, sizeof(text), "op %u (%s): %s", index, name, reason);
  } else {
    std::snprintf(text, sizeof(text), "op %u (code %u): %s", index, static_cast<unsigned>(code), reason);
  }
  return text;
}

// Why a base byte cannot be used, "" when it can. A shift counts units of the
// register word alone; the other bases take none.
std::string baseFault(const char* operand, uint8_t base) {
  // Byte 0x62, for example, splits into shift 6 and base 2, a register word.
  const unsigned shift = base >> kShiftBit;
  char text[160];
  switch (static_cast<AddressBase>(base & kBaseMask)) {
    case AddressBase::Absolute:
    case AddressBase::Activation:
      if (shift == 0) return {};
      std::snprintf(text, sizeof(text), "its %s, %s, has a shift of %u; only a register word takes one", operand,
                    (base & kBaseMask) == 0 ? "an absolute address" : "relative to the activation", shift);
      return text;
    case AddressBase::Register:
      return {};
  }
  std::snprintf(text, sizeof(text), "its %s's base byte 0x%02x names no base the card knows", operand,
                static_cast<unsigned>(base));
  return text;
}

// Operands move through memory in pieces of this size.
constexpr uint64_t kChunk = 64 * 1024;

// Runs one program. The step helpers return false after storing the reason in mFailure, and run()
// turns that into a Failed result, so a helper that fails must go through refuse() for the reason
// to reach the caller.
class Interpreter {
 public:
  Interpreter(const CoreStart& start, CoreMemory& memory) : mStart(start), mMemory(memory) {}

  // The operand's address; false, its failure stated, for a base byte the
  // card refuses or a register word it cannot read.
  bool resolve(const char* operand, uint8_t base, uint8_t reg, uint64_t address, uint64_t& out) {
    // The fault text is passed as an argument, not as the format, so that nothing in it is read as
    // a conversion.
    if (const std::string fault = baseFault(operand, base); !fault.empty()) return refuse("%s", fault.c_str());
    switch (static_cast<AddressBase>(base & kBaseMask)) {
      case AddressBase::Absolute:
        out = address;
        return true;
      case AddressBase::Activation:
        out = address + mStart.activationOffset;
        return true;
      case AddressBase::Register:
        break;
    }
    // reg counts 4-byte words, so word 5 lies 20 bytes into register memory.
    const uint64_t at = mStart.rmem + uint64_t{reg} * 4;
    uint32_t word = 0;
    if (!mMemory.read(at, &word, 4)) {
      return refuse("its %s's register word %u, at 0x%llx, cannot be read", operand, static_cast<unsigned>(reg),
                    static_cast<unsigned long long>(at));
    }
    // The word is widened before the shift, since a 32-bit shift would drop its high bits. With
    // base byte 0x62 and a word of 3, 3 << 6 adds 192 bytes to the address.
    out = address + (uint64_t{word} << (base >> kShiftBit));  // at most 2^47
    return true;
  }

  // An operand's whole range is checked before any byte moves: a size past
  // the card's memory fails the op at once instead of running chunk by chunk
  // up to the memory's end under the card's lock. The refusal is the run's
  // stated failure, so the card can say what its run did.
  bool reaches(const char* operand, uint64_t address, uint64_t size) {
    // An empty range passes without asking the memory, so an op of size 0 succeeds at any address.
    if (size == 0 || mMemory.holds(address, size)) return true;
    return refuse("its %s, 0x%llx bytes from 0x%llx, lies past card memory", operand,
                  static_cast<unsigned long long>(size), static_cast<unsigned long long>(address));
  }

  // A piece the memory would not move although it holds the whole range.
  bool unmoved(const char* operand, const char* how, uint64_t address, uint64_t size) {
    return refuse("its %s, 0x%llx bytes from 0x%llx, cannot be %s", operand, static_cast<unsigned long long>(size),
                  static_cast<unsigned long long>(address), how);
  }

  // Copy and add: src to dst, each byte plus `add`.
  bool transform(uint64_t src, uint64_t dst, uint64_t size, uint8_t add) {
    if (!reaches("source", src, size) || !reaches("destination", dst, size)) return false;
    std::vector<uint8_t> chunk;
    // A size of 100000 moves as 65536 and then 34464 bytes. Each piece is read whole before it is
    // written, and pieces go upwards, so an overlapping destination is copied correctly when it
    // lies at or below the source; rearrangeCache relies on this.
    for (uint64_t done = 0; done < size; done += kChunk) {
      const uint64_t n = std::min(kChunk, size - done);
      chunk.resize(n);
      if (!mMemory.read(src + done, chunk.data(), n)) return unmoved("source", "read", src + done, n);
      if (add != 0) {
        for (auto& byte : chunk) byte = static_cast<uint8_t>(byte + add);
      }
      if (!mMemory.write(dst + done, chunk.data(), n)) return unmoved("destination", "written", dst + done, n);
    }
    return true;
  }

  // dst[i] += src[i], chunk by chunk.
  bool accumulate(uint64_t src, uint64_t dst, uint64_t size) {
    // Both ranges are checked first, so an operand past card memory fails the op with the
    // destination still untouched.
    if (!reaches("source", src, size) || !reaches("destination", dst, size)) return false;
    std::vector<uint8_t> addend, chunk;
    for (uint64_t done = 0; done < size; done += kChunk) {
      const uint64_t n = std::min(kChunk, size - done);
      addend.resize(n);
      chunk.resize(n);
      if (!mMemory.read(src + done, addend.data(), n)) return unmoved("source", "read", src + done, n);
      if (!mMemory.read(dst + done, chunk.data(), n)) return unmoved("destination", "read", dst + done, n);
      // Sums wrap modulo 256: 250 + 10 gives 4. Both pieces are already in buffers here, so an op
      // whose source is its destination doubles each byte.
      for (uint64_t i = 0; i < n; ++i) chunk[i] = static_cast<uint8_t>(chunk[i] + addend[i]);
      if (!mMemory.write(dst + done, chunk.data(), n)) return unmoved("destination", "written", dst + done, n);
    }
    return true;
  }

  bool fill(uint64_t dst, uint64_t size, uint8_t value) {
    if (!reaches("destination", dst, size)) return false;
    // One buffer of the fill value serves every piece, the last write taking only its first n
    // bytes. For size 0 the buffer is empty and the loop does not run.
    std::vector<uint8_t> chunk(std::min(kChunk, size), value);
    for (uint64_t done = 0; done < size; done += kChunk) {
      const uint64_t n = std::min(kChunk, size - done);
      if (!mMemory.write(dst + done, chunk.data(), n)) return unmoved("destination", "written", dst + done, n);
    }
    return true;
  }

  // Cache rearrangement (see CardProgram::rearrangeCache): op.src is the
  // cache, op.dst the row pitch, op.size the bytes of one position.
  bool rearrangeCache(const ProgramOp& op) {
    // Read as signed words so that negative arguments show up as such and can be refused below.
    int32_t args[8] = {};
    const uint64_t at = mStart.rmem + uint64_t{op.reg} * 4;
    if (!mMemory.read(at, args, sizeof(args))) {
      return refuse("its arguments, register words %u to %u from 0x%llx, cannot be read", static_cast<unsigned>(op.reg),
                    op.reg + 7u, static_cast<unsigned long long>(at));
    }
    // The zero words tell the two forms apart: a move has words 0 to 2 zero, a keep has words 3 to
    // 7 zero. All eight zero falls into the keep branch with n = 0, which records no moves and
    // succeeds.
    const bool tailArgsZero = args[3] == 0 && args[4] == 0 && args[5] == 0 && args[6] == 0 && args[7] == 0;
    const bool headArgsZero = args[0] == 0 && args[1] == 0 && args[2] == 0;
    // Per row: runs of positions (from, to, count) in order.
    std::vector<std::array<int64_t, 3>> moves;
    const char* fault = nullptr;
    if (headArgsZero && !tailArgsZero) {
      // Widened to 64 bits so that dst + len and src - dst cannot overflow in the check of words 6
      // and 7. For src 10, dst 4 and len 3 those words must be 7 and 6.
      const int64_t src = args[3], dst = args[4], len = args[5];
      if (dst < 0 || len < 0) {
        fault = "move a negative destination or length";
      } else if (src < dst) {
        fault = "move positions up, to a destination above the source";
      } else if (args[6] != dst + len || args[7] != src - dst) {
        fault = "move with words 6 and 7 other than dst + len and src - dst";
      } else {
        moves.push_back({src, dst, len});
      }
    } else if (tailArgsZero) {
      const int64_t n = args[0], start = args[1];
      const auto bits = static_cast<uint32_t>(args[2]);
      if (n < 0 || n > 32) {
        fault = "keep positions of a tail longer than 32 or negative";
      } else if (start < 0) {
        fault = "keep positions from a negative start";
      } else if (n < 32 && (bits >> n) != 0) {
        fault = "keep a position past the tail";
      } else {
        int64_t kept = 0;
        // With n = 4, start = 10 and bits 0b1010, position 11 goes to 10 and 13 to 11. kept never
        // exceeds i, so a target never lies above its source, and ascending order means no kept
        // position is overwritten before it is moved.
        for (int64_t i = 0; i < n; ++i) {
          if ((bits >> i) & 1u) moves.push_back({start + i, start + kept++, 1});
        }
      }
    } else {
      fault = "both move and keep positions";
    }
    // Arguments are judged before any row is touched, so a refused rearrangement leaves the cache
    // as it was.
    if (fault != nullptr) {
      return refuse("its arguments (%d, %d, %d, %d, %d, %d, %d, %d) %s", args[0], args[1], args[2], args[3], args[4],
                    args[5], args[6], args[7], fault);
    }
    // A row count of 0 is treated as one row.
    const uint32_t rows = std::max<uint32_t>(op.value, 1);
    for (uint32_t row = 0; row < rows; ++row) {
      for (const auto& [from, to, count] : moves) {
        if (from == to || count == 0) continue;
        // Forward, chunk by chunk: to lies below from, so no source byte is
        // overwritten before it is read.
        uint64_t rowOffset = 0, fromOffset = 0, toOffset = 0, bytes = 0;
        // Position and pitch products are checked because a wrapped one could land on a valid but
        // wrong address, which the range check in transform would accept.
        if (__builtin_mul_overflow(uint64_t{row}, op.dst, &rowOffset) ||
            __builtin_mul_overflow(static_cast<uint64_t>(from), op.size, &fromOffset) ||
            __builtin_mul_overflow(static_cast<uint64_t>(to), op.size, &toOffset) ||
            __builtin_mul_overflow(static_cast<uint64_t>(count), op.size, &bytes)) {
          return refuse("its row %u, positions %lld on, of 0x%llx bytes each, lies past 64 bits of address", row,
                        static_cast<long long>(from), static_cast<unsigned long long>(op.size));
        }
        // With a pitch of 4096 and 64-byte positions, moving position 11 to 10 in row 1 copies 64
        // bytes from cache + 4096 + 704 to cache + 4096 + 640. The added value 0 makes it a plain
        // copy.
        if (!transform(op.src + rowOffset + fromOffset, op.src + rowOffset + toOffset, bytes, 0)) return false;
      }
    }
    return true;
  }

  // Interprets ops in order from firstOp, adding sleeps to busyMs. To go on after a hold, the
  // caller passes the held result's nextOp; the header is read and checked again on that call too.
  CoreRun run(uint32_t firstOp, uint32_t busyMs) {
    CoreRun result;
    result.busyMs = busyMs;
    uint32_t header[2] = {0, 0};
    // Unreadable instruction memory counts the same as a missing header: the result is Done, with
    // the busy time passed in.
    if (!mMemory.read(mStart.imem, header, sizeof(header)) || header[0] != kProgramMagic) {
      return result;
    }
    char text[128];
    // The count comes from card memory, so it is bounded before the loop trusts it. The text is
    // stored directly because refuse() would name an op, and none is under way yet.
    if (header[1] > kProgramMaxOps) {
      std::snprintf(text, sizeof(text), "the program counts %u ops, more than the %u a core runs", header[1],
                    kProgramMaxOps);
      mFailure = text;
      return failed(result);
    }
    // When firstOp equals the count, as after a hold that was the last op, the loop is skipped and
    // the run ends as Done.
    for (uint32_t i = firstOp; i < header[1]; ++i) {
      ProgramOp op{};
      // Ops follow the 8-byte header back to back, so op 2 lies at imem + 72.
      const uint64_t at = mStart.imem + sizeof(header) + uint64_t{i} * sizeof(ProgramOp);
      if (!mMemory.read(at, &op, sizeof(op))) {
        // Stored without refuse(), since mOp and mCode still describe the previous op at this
        // point.
        std::snprintf(text, sizeof(text), "op %u, at 0x%llx, cannot be read", i, static_cast<unsigned long long>(at));
        mFailure = text;
        return failed(result);
      }
      // Must be set before any step of the op runs, as refuse() takes the op's number and name
      // from here.
      mOp = i;
      mCode = op.code;
      uint64_t src = 0, dst = 0;
      switch (static_cast<OpCode>(op.code)) {
        case OpCode::Copy:
        case OpCode::Add:
          if (!resolve("source", op.srcBase, op.reg, op.src, src) ||
              !resolve("destination", op.dstBase, op.reg, op.dst, dst) ||
              !transform(src, dst, op.size,
                         op.code == static_cast<uint8_t>(OpCode::Add) ? uint8_t(op.value) : 0)) {
            return failed(result);
          }
          break;
        case OpCode::Accumulate:
          if (!resolve("source", op.srcBase, op.reg, op.src, src) ||
              !resolve("destination", op.dstBase, op.reg, op.dst, dst) || !accumulate(src, dst, op.size)) {
            return failed(result);
          }
          break;
        case OpCode::Fill:
          if (!resolve("destination", op.dstBase, op.reg, op.dst, dst) || !fill(dst, op.size, uint8_t(op.value))) {
            return failed(result);
          }
          break;
        case OpCode::Sleep:
          // Nothing waits here: the time is only added to what the result reports, so the memory
          // effects of later ops happen within this same call.
          result.busyMs += op.value;
          break;
        case OpCode::Fail:
          // The program's own failure: nothing more to say.
          return failed(result);
        case OpCode::Hang:
          result.outcome = CoreRun::Outcome::Hang;
          return result;
        case OpCode::RearrangeCache:
          if (!rearrangeCache(op)) return failed(result);
          break;
        case OpCode::Hold: {
          uint8_t flag = 0;
          if (!resolve("flag", op.dstBase, op.reg, op.dst, dst) || !reaches("flag", dst, 1)) return failed(result);
          if (!mMemory.read(dst, &flag, 1)) {
            // Called only to state the failure; its return value is always false.
            unmoved("flag", "read", dst, 1);
            return failed(result);
          }
          // Leaves the switch, not the loop, so a clear flag lets the run continue with the next
          // op at once.
          if (flag == 0) break;
          result.outcome = CoreRun::Outcome::Held;
          result.flag = dst;
          // Points past the hold, so a run resumed there does not test this flag again.
          result.nextOp = i + 1;
          return result;
        }
        default:
          // Also catches code 0, which is what zeroed memory behind a valid header would give.
          refuse("no op of the card has this code");
          return failed(result);
      }
    }
    return result;
  }

 private:
  // Works on a copy of the result, keeping the busy time gathered so far. mFailure is still empty
  // when a Fail op ends the run, because any earlier refusal would already have ended it.
  CoreRun failed(CoreRun result) const {
    result.outcome = CoreRun::Outcome::Failed;
    result.failure = mFailure;
    return result;
  }

  // States the run's failure: the op under way and why. False, for the step
  // that fails to return.
  __attribute__((format(printf, 2, 3))) bool refuse(const char* format, ...) {
    // The format attribute counts the implicit this as argument 1, hence 2 and 3. A reason longer
    // than the buffer is cut; what fits here also fits opLine's 256 bytes with the longest prefix.
    char reason[192];
    va_list args;
    va_start(args, format);
    std::vsnprintf(reason, sizeof(reason), format, args);
    va_end(args);
    mFailure = opLine(mOp, mCode, reason);
    return false;
  }

  // Held by reference, so the start and the memory must outlive the interpreter.
  const CoreStart& mStart;
  CoreMemory& mMemory;
  uint32_t mOp = 0;   // the op under way and its code
  uint8_t mCode = 0;
  std::string mFailure;
};

}  // namespace

// Appends exactly one op per call, either the given one or a Fail op in its place, so later ops
// keep the indices their messages name. dstName lets a hold call its operand a flag in those
// messages.
void CardProgram::push(ProgramOp op, const Operand* src, const Operand* dst, const char* dstName) {
  const auto index = static_cast<uint32_t>(mOps.size());
  std::string fault;
  char text[160];
  const std::pair<const char*, const Operand*> operands[] = {{"source", src}, {dstName, dst}};
  for (const auto& [name, operand] : operands) {
    // Once one operand is at fault the other is skipped, so the message states the first fault,
    // the source's before the destination's.
    if (operand == nullptr || !fault.empty()) continue;
    // Checked before packing, because a base above 15 would spill into the shift bits and read as
    // some other operand.
    if (static_cast<unsigned>(operand->base) > kBaseMask) {
      std::snprintf(text, sizeof(text), "its %s's base %u names no base the card knows", name,
                    static_cast<unsigned>(operand->base));
      fault = text;
      continue;
    }
    // The mask 0x0f doubles here as the largest shift that four bits can hold.
    if (operand->shift > kBaseMask) {
      std::snprintf(text, sizeof(text), "its %s's shift of %u does not fit the base byte's four bits", name,
                    static_cast<unsigned>(operand->shift));
      fault = text;
      continue;
    }
    const auto base = static_cast<uint8_t>(static_cast<unsigned>(operand->base) | operand->shift << kShiftBit);
    // Uses the interpreter's own test, so both sides accept the same base bytes. It catches bases
    // 3 to 15, which fit the four bits but name nothing, and shifts on the non-register bases.
    fault = baseFault(name, base);
    (operand == src ? op.srcBase : op.dstBase) = base;
  }
  const bool srcInRegister = src != nullptr && src->base == AddressBase::Register;
  const bool dstInRegister = dst != nullptr && dst->base == AddressBase::Register;
  // ProgramOp has a single reg field, so two register operands can be encoded only if they name
  // the same word; their shifts may still differ.
  if (fault.empty() && srcInRegister && dstInRegister && src->reg != dst->reg) {
    std::snprintf(text, sizeof(text), "its source and %s name register words %u and %u; an op reads one", dstName,
                  static_cast<unsigned>(src->reg), static_cast<unsigned>(dst->reg));
    fault = text;
  }
  if (fault.empty()) {
    // The register operand's word wins. With no register operand the destination's reg is stored,
    // but resolve() does not read it then.
    if (srcInRegister || dst != nullptr) op.reg = srcInRegister ? src->reg : dst->reg;
    mOps.push_back(op);
    return;
  }
  // Encoded anyway, the op would reach another address than the one meant:
  // the program fails there instead, and says why once now.
  const std::string line = opLine(index, op.code, fault.c_str());
  std::printf("*E: [CardProgram] %s; the op is refused and a run fails there\n", line.c_str());
  std::fflush(stdout);
  if (mRefusal.empty()) mRefusal = line;
  mOps.push_back(makeOp(OpCode::Fail));
}

CardProgram& CardProgram::copy(Operand src, Operand dst, uint64_t size) {
  return add(src, dst, size, 0);
}

// A value of 0 is encoded as a Copy op, which is how copy() gets its op; the bytes written are the
// same, but messages then say "copy".
CardProgram& CardProgram::add(Operand src, Operand dst, uint64_t size, uint8_t value) {
  ProgramOp op = makeOp(value == 0 ? OpCode::Copy : OpCode::Add);
  op.value = value;
  op.src = src.address;
  op.dst = dst.address;
  op.size = size;
  push(op, &src, &dst);
  return *this;
}

CardProgram& CardProgram::accumulate(Operand src, Operand dst, uint64_t size) {
  ProgramOp op = makeOp(OpCode::Accumulate);
  op.src = src.address;
  op.dst = dst.address;
  op.size = size;
  push(op, &src, &dst);
  return *this;
}

CardProgram& CardProgram::fill(Operand dst, uint64_t size, uint8_t value) {
  ProgramOp op = makeOp(OpCode::Fill);
  op.value = value;
  op.dst = dst.address;
  op.size = size;
  push(op, nullptr, &dst);
  return *this;
}

// Has no operands whose base could be refused, so the op is appended without push().
CardProgram& CardProgram::sleep(uint32_t ms) {
  ProgramOp op = makeOp(OpCode::Sleep);
  op.value = ms;
  mOps.push_back(op);
  return *this;
}

CardProgram& CardProgram::fail() {
  mOps.push_back(makeOp(OpCode::Fail));
  return *this;
}

CardProgram& CardProgram::hang() {
  mOps.push_back(makeOp(OpCode::Hang));
  return *this;
}

CardProgram& CardProgram::holdWhile(Operand flag) {
  ProgramOp op = makeOp(OpCode::Hold);
  op.dst = flag.address;
  push(op, nullptr, &flag, "flag");
  return *this;
}

// Reuses the op's fields: dst carries the row pitch, reg the first argument word and value the
// rows. The cache address is always absolute, and the arguments are not checked until the run
// reads them from register memory.
CardProgram& CardProgram::rearrangeCache(uint64_t cache, uint64_t positionBytes, uint32_t rows, uint64_t rowPitch,
                                         uint8_t firstArg) {
  ProgramOp op = makeOp(OpCode::RearrangeCache);
  op.reg = firstArg;
  op.value = rows;
  op.src = cache;
  op.dst = rowPitch;
  op.size = positionBytes;
  mOps.push_back(op);
  return *this;
}

// Lays out the 8-byte header and then the packed 32-byte ops, so two ops give 72 bytes. The op
// count is not limited here; a run fails on a program of more than kProgramMaxOps ops.
std::vector<uint8_t> CardProgram::bytes() const {
  std::vector<uint8_t> out(8 + mOps.size() * sizeof(ProgramOp));
  const uint32_t header[2] = {kProgramMagic, static_cast<uint32_t>(mOps.size())};
  std::memcpy(out.data(), header, sizeof(header));
  // Skipped when empty because data() may then be null, which memcpy does not allow even for zero
  // bytes.
  if (!mOps.empty()) std::memcpy(out.data() + 8, mOps.data(), mOps.size() * sizeof(ProgramOp));
  return out;
}

// Builds a fresh interpreter for each call, so a resumed run carries over only what firstOp and
// busyMs pass in.
CoreRun runCardProgram(const CoreStart& start, CoreMemory& memory, uint32_t firstOp, uint32_t busyMs) {
  return Interpreter(start, memory).run(firstOp, busyMs);
}

}  // namespace ketrovan::emu
