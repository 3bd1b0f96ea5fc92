// Builder and interpreter of the emulated cores' programs.
#include "emu/card_program.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

namespace ketrovan::emu {
namespace {

ProgramOp makeOp(OpCode code) {
  ProgramOp op{};
  op.code = static_cast<uint8_t>(code);
  return op;
}

uint8_t baseByte(const CardProgram::Operand& operand) {
  const unsigned shift = operand.base == AddressBase::Register ? operand.shift & kBaseMask : 0u;
  return static_cast<uint8_t>(static_cast<unsigned>(operand.base) | shift << kShiftBit);
}

// Operands move through memory in pieces of this size.
constexpr uint64_t kChunk = 64 * 1024;

class Interpreter {
 public:
  Interpreter(const CoreStart& start, CoreMemory& memory) : mStart(start), mMemory(memory) {}

  bool resolve(uint8_t base, uint8_t reg, uint64_t address, uint64_t& out) {
    const unsigned shift = base >> kShiftBit;
    switch (static_cast<AddressBase>(base & kBaseMask)) {
      case AddressBase::Absolute:
        out = address;
        return shift == 0;
      case AddressBase::Activation:
        out = address + mStart.activationOffset;
        return shift == 0;
      case AddressBase::Register: {
        uint32_t word = 0;
        if (!mMemory.read(mStart.rmem + uint64_t{reg} * 4, &word, 4)) return false;
        out = address + (uint64_t{word} << shift);  // at most 2^47
        return true;
      }
    }
    return false;
  }

  // An operand's whole range is checked before any byte moves: a size past
  // the card's memory fails the op at once instead of running chunk by chunk
  // up to the memory's end under the card's lock. The refusal is the run's
  // stated failure, so the card can say what its run did.
  bool reaches(const char* operand, uint64_t address, uint64_t size) {
    if (size == 0 || mMemory.holds(address, size)) return true;
    char text[160];
    std::snprintf(text, sizeof(text), "op %u (%s): its %s, 0x%llx bytes from 0x%llx, lies past card memory", mOp,
                  opName(mCode), operand, static_cast<unsigned long long>(size),
                  static_cast<unsigned long long>(address));
    mFailure = text;
    return false;
  }

  // Copy and add: src to dst, each byte plus `add`.
  bool transform(uint64_t src, uint64_t dst, uint64_t size, uint8_t add) {
    if (!reaches("source", src, size) || !reaches("destination", dst, size)) return false;
    std::vector<uint8_t> chunk;
    for (uint64_t done = 0; done < size; done += kChunk) {
      const uint64_t n = std::min(kChunk, size - done);
      chunk.resize(n);
      if (!mMemory.read(src + done, chunk.data(), n)) return false;
      if (add != 0) {
        for (auto& byte : chunk) byte = static_cast<uint8_t>(byte + add);
      }
      if (!mMemory.write(dst + done, chunk.data(), n)) return false;
    }
    return true;
  }

  // dst[i] += src[i], chunk by chunk.
  bool accumulate(uint64_t src, uint64_t dst, uint64_t size) {
    if (!reaches("source", src, size) || !reaches("destination", dst, size)) return false;
    std::vector<uint8_t> addend, chunk;
    for (uint64_t done = 0; done < size; done += kChunk) {
      const uint64_t n = std::min(kChunk, size - done);
      addend.resize(n);
      chunk.resize(n);
      if (!mMemory.read(src + done, addend.data(), n) || !mMemory.read(dst + done, chunk.data(), n)) return false;
      for (uint64_t i = 0; i < n; ++i) chunk[i] = static_cast<uint8_t>(chunk[i] + addend[i]);
      if (!mMemory.write(dst + done, chunk.data(), n)) return false;
    }
    return true;
  }

  bool fill(uint64_t dst, uint64_t size, uint8_t value) {
    if (!reaches("destination", dst, size)) return false;
    std::vector<uint8_t> chunk(std::min(kChunk, size), value);
    for (uint64_t done = 0; done < size; done += kChunk) {
      if (!mMemory.write(dst + done, chunk.data(), std::min(kChunk, size - done))) return false;
    }
    return true;
  }

  // Cache rearrangement (see CardProgram::rearrangeCache): op.src is the
  // cache, op.dst the row pitch, op.size the bytes of one position.
  bool rearrangeCache(const ProgramOp& op) {
    int32_t args[8] = {};
    if (!mMemory.read(mStart.rmem + uint64_t{op.reg} * 4, args, sizeof(args))) return false;
    const bool tailArgsZero = args[3] == 0 && args[4] == 0 && args[5] == 0 && args[6] == 0 && args[7] == 0;
    const bool headArgsZero = args[0] == 0 && args[1] == 0 && args[2] == 0;
    // Per row: runs of positions (from, to, count) in order.
    std::vector<std::array<int64_t, 3>> moves;
    if (headArgsZero && !tailArgsZero) {
      const int64_t src = args[3], dst = args[4], len = args[5];
      if (dst < 0 || src < dst || len < 0 || args[6] != int64_t{dst} + len || args[7] != src - dst) return false;
      moves.push_back({src, dst, len});
    } else if (tailArgsZero) {
      const int64_t n = args[0], start = args[1];
      const auto bits = static_cast<uint32_t>(args[2]);
      if (n < 0 || n > 32 || start < 0 || (n < 32 && (bits >> n) != 0)) return false;
      int64_t kept = 0;
      for (int64_t i = 0; i < n; ++i) {
        if ((bits >> i) & 1u) moves.push_back({start + i, start + kept++, 1});
      }
    } else {
      return false;
    }
    const uint32_t rows = std::max<uint32_t>(op.value, 1);
    for (uint32_t row = 0; row < rows; ++row) {
      for (const auto& [from, to, count] : moves) {
        if (from == to || count == 0) continue;
        // Forward, chunk by chunk: to lies below from, so no source byte is
        // overwritten before it is read.
        uint64_t rowOffset = 0, fromOffset = 0, toOffset = 0, bytes = 0;
        if (__builtin_mul_overflow(uint64_t{row}, op.dst, &rowOffset) ||
            __builtin_mul_overflow(static_cast<uint64_t>(from), op.size, &fromOffset) ||
            __builtin_mul_overflow(static_cast<uint64_t>(to), op.size, &toOffset) ||
            __builtin_mul_overflow(static_cast<uint64_t>(count), op.size, &bytes) ||
            !transform(op.src + rowOffset + fromOffset, op.src + rowOffset + toOffset, bytes, 0)) {
          return false;
        }
      }
    }
    return true;
  }

  CoreRun run(uint32_t firstOp, uint32_t busyMs) {
    CoreRun result;
    result.busyMs = busyMs;
    uint32_t header[2] = {0, 0};
    if (!mMemory.read(mStart.imem, header, sizeof(header)) || header[0] != kProgramMagic) {
      return result;
    }
    if (header[1] > kProgramMaxOps) return failed(result);
    for (uint32_t i = firstOp; i < header[1]; ++i) {
      ProgramOp op{};
      if (!mMemory.read(mStart.imem + sizeof(header) + i * sizeof(ProgramOp), &op, sizeof(op))) {
        return failed(result);
      }
      mOp = i;
      mCode = op.code;
      uint64_t src = 0, dst = 0;
      switch (static_cast<OpCode>(op.code)) {
        case OpCode::Copy:
        case OpCode::Add:
          if (!resolve(op.srcBase, op.reg, op.src, src) || !resolve(op.dstBase, op.reg, op.dst, dst) ||
              !transform(src, dst, op.size,
                         op.code == static_cast<uint8_t>(OpCode::Add) ? uint8_t(op.value) : 0)) {
            return failed(result);
          }
          break;
        case OpCode::Accumulate:
          if (!resolve(op.srcBase, op.reg, op.src, src) || !resolve(op.dstBase, op.reg, op.dst, dst) ||
              !accumulate(src, dst, op.size)) {
            return failed(result);
          }
          break;
        case OpCode::Fill:
          if (!resolve(op.dstBase, op.reg, op.dst, dst) || !fill(dst, op.size, uint8_t(op.value))) {
            return failed(result);
          }
          break;
        case OpCode::Sleep:
          result.busyMs += op.value;
          break;
        case OpCode::Fail:
          return failed(result);
        case OpCode::Hang:
          result.outcome = CoreRun::Outcome::Hang;
          return result;
        case OpCode::RearrangeCache:
          if (!rearrangeCache(op)) return failed(result);
          break;
        case OpCode::Hold: {
          uint8_t flag = 0;
          if (!resolve(op.dstBase, op.reg, op.dst, dst) || !mMemory.read(dst, &flag, 1)) return failed(result);
          if (flag == 0) break;
          result.outcome = CoreRun::Outcome::Held;
          result.flag = dst;
          result.nextOp = i + 1;
          return result;
        }
        default:
          return failed(result);
      }
    }
    return result;
  }

 private:
  CoreRun failed(CoreRun result) const {
    result.outcome = CoreRun::Outcome::Failed;
    result.failure = mFailure;
    return result;
  }

  static const char* opName(uint8_t code) {
    switch (static_cast<OpCode>(code)) {
      case OpCode::Copy:
        return "copy";
      case OpCode::Add:
        return "add";
      case OpCode::Fill:
        return "fill";
      case OpCode::Accumulate:
        return "accumulate";
      case OpCode::RearrangeCache:
        return "cache rearrangement";
      default:
        return "op";
    }
  }

  const CoreStart& mStart;
  CoreMemory& mMemory;
  uint32_t mOp = 0;   // the op under way and its code
  uint8_t mCode = 0;
  std::string mFailure;
};

}  // namespace

CardProgram& CardProgram::copy(Operand src, Operand dst, uint64_t size) {
  return add(src, dst, size, 0);
}

CardProgram& CardProgram::add(Operand src, Operand dst, uint64_t size, uint8_t value) {
  ProgramOp op = makeOp(value == 0 ? OpCode::Copy : OpCode::Add);
  op.srcBase = baseByte(src);
  op.dstBase = baseByte(dst);
  op.reg = src.base == AddressBase::Register ? src.reg : dst.reg;
  op.value = value;
  op.src = src.address;
  op.dst = dst.address;
  op.size = size;
  mOps.push_back(op);
  return *this;
}

CardProgram& CardProgram::accumulate(Operand src, Operand dst, uint64_t size) {
  ProgramOp op = makeOp(OpCode::Accumulate);
  op.srcBase = baseByte(src);
  op.dstBase = baseByte(dst);
  op.reg = src.base == AddressBase::Register ? src.reg : dst.reg;
  op.src = src.address;
  op.dst = dst.address;
  op.size = size;
  mOps.push_back(op);
  return *this;
}

CardProgram& CardProgram::fill(Operand dst, uint64_t size, uint8_t value) {
  ProgramOp op = makeOp(OpCode::Fill);
  op.dstBase = baseByte(dst);
  op.reg = dst.reg;
  op.value = value;
  op.dst = dst.address;
  op.size = size;
  mOps.push_back(op);
  return *this;
}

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
  op.dstBase = baseByte(flag);
  op.reg = flag.reg;
  op.dst = flag.address;
  mOps.push_back(op);
  return *this;
}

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

std::vector<uint8_t> CardProgram::bytes() const {
  std::vector<uint8_t> out(8 + mOps.size() * sizeof(ProgramOp));
  const uint32_t header[2] = {kProgramMagic, static_cast<uint32_t>(mOps.size())};
  std::memcpy(out.data(), header, sizeof(header));
  if (!mOps.empty()) std::memcpy(out.data() + 8, mOps.data(), mOps.size() * sizeof(ProgramOp));
  return out;
}

CoreRun runCardProgram(const CoreStart& start, CoreMemory& memory, uint32_t firstOp, uint32_t busyMs) {
  return Interpreter(start, memory).run(firstOp, busyMs);
}

}  // namespace ketrovan::emu
