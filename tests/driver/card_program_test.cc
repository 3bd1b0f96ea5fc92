// The emulated cores' ops run on a small memory of their own: which register
// arguments of the cache-rearrangement op move or pack positions in every row
// and which fail the run with the cache untouched, the accumulating add with
// operands relative to a register word, register words counting units of a
// shift, the reason every failed run states (an operand past memory, a base
// byte the card refuses, arguments it cannot follow) and the builder's refusal
// of operands a base byte cannot carry.
#include "emu/card_program.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ketrovan::emu {
namespace {

constexpr uint64_t kImem = 0x0, kRmem = 0x800, kCache = 0x1000, kPitch = 0x10;
constexpr uint64_t kSize = 0x2000;

class FlatMemory : public CoreMemory {
 public:
  bool read(uint64_t address, void* data, uint64_t size) override {
    if (address > kSize || size > kSize - address) return false;
    std::memcpy(data, bytes.data() + address, size);
    return true;
  }
  bool write(uint64_t address, const void* data, uint64_t size) override {
    if (address > kSize || size > kSize - address) return false;
    std::memcpy(bytes.data() + address, data, size);
    return true;
  }
  bool holds(uint64_t address, uint64_t size) const override { return address <= kSize && size <= kSize - address; }
  std::vector<uint8_t> bytes = std::vector<uint8_t>(kSize, 0);
};

// Two rows of 16 one-byte positions; position p of row r holds 16 * r + p.
TEST(CardProgramTest, CacheRearrangementArguments) {
  struct Case {
    std::vector<int32_t> args;
    bool done;
    std::vector<uint8_t> row0;  // the first row afterwards
  };
  std::vector<uint8_t> same(16);
  for (uint8_t p = 0; p < 16; ++p) same[p] = p;
  const std::vector<Case> cases = {
      // positions 12..15 to 4..7
      {{0, 0, 0, 12, 4, 4, 8, 8}, true, {0, 1, 2, 3, 12, 13, 14, 15, 8, 9, 10, 11, 12, 13, 14, 15}},
      // overlapping: 4..11 to 2..9
      {{0, 0, 0, 4, 2, 8, 10, 2}, true, {0, 1, 4, 5, 6, 7, 8, 9, 10, 11, 10, 11, 12, 13, 14, 15}},
      // of 10..15 keep 10, 13 and 15 (bits 0, 3, 5)
      {{6, 10, 0x29, 0, 0, 0, 0, 0}, true, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 13, 15, 13, 14, 15}},
      {{0, 0, 0, 0, 0, 0, 0, 0}, true, same},
      {{0, 4, 0, 0, 0, 0, 0, 0}, true, same},
      {{0, 0, 0, 4, 12, 4, 16, -8}, false, same},  // dst above src
      {{0, 0, 0, 12, 4, 4, 9, 8}, false, same},    // dst + len wrong
      {{0, 0, 0, 12, 4, 4, 8, 7}, false, same},    // src - dst wrong
      {{1, 0, 0, 12, 4, 4, 8, 8}, false, same},    // move and filter at once
      {{33, 0, 1, 0, 0, 0, 0, 0}, false, same},    // a tail above 32
      {{2, 10, 0x4, 0, 0, 0, 0, 0}, false, same},  // a bit past the tail
      {{2, -1, 0x1, 0, 0, 0, 0, 0}, false, same},  // a negative start
      {{0, 0, 0, 0x7ffffff0, 0, 16, 16, 0x7ffffff0}, false, same},  // beyond memory
  };
  const std::vector<uint8_t> program = CardProgram().rearrangeCache(kCache, 1, 2, kPitch, 3).bytes();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    FlatMemory memory;
    std::memcpy(memory.bytes.data() + kImem, program.data(), program.size());
    std::memcpy(memory.bytes.data() + kRmem + 3 * 4, c.args.data(), 8 * 4);
    for (uint8_t i = 0; i < 32; ++i) memory.bytes[kCache + i] = i;
    const CoreRun run = runCardProgram({0, 0, kImem, kRmem, 0}, memory);
    EXPECT_EQ(run.outcome, c.done ? CoreRun::Outcome::Done : CoreRun::Outcome::Failed);
    const std::vector<uint8_t> row0(memory.bytes.begin() + kCache, memory.bytes.begin() + kCache + 16);
    std::vector<uint8_t> row1(memory.bytes.begin() + kCache + kPitch, memory.bytes.begin() + kCache + kPitch + 16);
    for (uint8_t& b : row1) b = static_cast<uint8_t>(b - 16);
    EXPECT_EQ(row0, c.row0);
    EXPECT_EQ(row1, c.row0);  // every row alike
  }
}

// dst[i] += src[i] modulo 256, the destination relative to register word 2;
// a source beyond memory fails the run.
TEST(CardProgramTest, AccumulateAddsTheSourceToTheDestination) {
  constexpr uint64_t kTable = 0x1000, kOut = 0x1800, kOffset = 0x100;
  FlatMemory memory;
  const std::vector<uint8_t> program =
      CardProgram()
          .accumulate({kTable}, {kOut, AddressBase::Register, 2}, 200)
          .accumulate({kSize}, {kOut}, 1)
          .bytes();
  std::memcpy(memory.bytes.data() + kImem, program.data(), program.size());
  const uint32_t offset = kOffset;
  std::memcpy(memory.bytes.data() + kRmem + 2 * 4, &offset, 4);
  for (uint32_t i = 0; i < 200; ++i) {
    memory.bytes[kTable + i] = static_cast<uint8_t>(i);
    memory.bytes[kOut + kOffset + i] = static_cast<uint8_t>(100);
  }
  EXPECT_EQ(runCardProgram({0, 0, kImem, kRmem, 0}, memory).outcome, CoreRun::Outcome::Failed);
  for (uint32_t i = 0; i < 200; ++i)
    ASSERT_EQ(memory.bytes[kOut + kOffset + i], static_cast<uint8_t>(100 + i)) << "byte " << i;
  EXPECT_EQ(memory.bytes[kOut + kOffset + 200], 0);
}

// A failed run says which op failed, on which operand and what range, so the
// card can log it; a run ended by a fail op says nothing more.
TEST(CardProgramTest, AFailedRunSaysWhichOpReachedPastMemory) {
  struct Case {
    CardProgram program;
    std::vector<int32_t> args;  // register words 3 on
    std::string failure;
  };
  const Case cases[] = {
      {CardProgram().copy({0x1000}, {0x1800}, 0x10).copy({0x1000}, {kSize - 4}, 0x10), {},
       "op 1 (copy): its destination, 0x10 bytes from 0x1ffc, lies past card memory"},
      {CardProgram().add({kSize - 1}, {0x1000}, 2, 1), {},
       "op 0 (add): its source, 0x2 bytes from 0x1fff, lies past card memory"},
      {CardProgram().accumulate({0x1000}, {kSize}, 1), {},
       "op 0 (accumulate): its destination, 0x1 bytes from 0x2000, lies past card memory"},
      {CardProgram().fill({0x1000}, uint64_t{1} << 62, 7), {},
       "op 0 (fill): its destination, 0x4000000000000000 bytes from 0x1000, lies past card memory"},
      {CardProgram().rearrangeCache(kCache, 1, 2, kPitch, 3), {0, 0, 0, 0x7ffffff0, 0, 16, 16, 0x7ffffff0},
       "op 0 (cache rearrangement): its source, 0x10 bytes from 0x80000ff0, lies past card memory"},
      {CardProgram().fail(), {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure);
    FlatMemory memory;
    const std::vector<uint8_t> program = c.program.bytes();
    std::memcpy(memory.bytes.data() + kImem, program.data(), program.size());
    if (!c.args.empty()) std::memcpy(memory.bytes.data() + kRmem + 3 * 4, c.args.data(), c.args.size() * 4);
    const CoreRun run = runCardProgram({0, 0, kImem, kRmem, 0}, memory);
    EXPECT_EQ(run.outcome, CoreRun::Outcome::Failed);
    EXPECT_EQ(run.failure, c.failure);
  }
}

// A program as a model file may hold it, op by op, however the builder would
// have refused it; count (when not 0) is the header's op count.
std::vector<uint8_t> rawProgram(const std::vector<ProgramOp>& ops, uint32_t count = 0) {
  std::vector<uint8_t> bytes(8 + ops.size() * sizeof(ProgramOp));
  const uint32_t header[2] = {kProgramMagic, count != 0 ? count : static_cast<uint32_t>(ops.size())};
  std::memcpy(bytes.data(), header, sizeof(header));
  if (!ops.empty()) std::memcpy(bytes.data() + 8, ops.data(), ops.size() * sizeof(ProgramOp));
  return bytes;
}

ProgramOp rawOp(OpCode code, uint8_t srcBase, uint8_t dstBase, uint8_t reg, uint64_t src, uint64_t dst,
                uint64_t size, uint32_t value = 0) {
  return {static_cast<uint8_t>(code), srcBase, dstBase, reg, value, src, dst, size};
}

// Every run that fails on what its program says, rather than on a fail op,
// states why: a base byte the card refuses (a shift on an absolute or
// activation-relative address, a base it does not know), a register word or
// an op it cannot read, cache-rearrangement arguments it cannot follow, an op
// code it does not know, a header counting too many ops. Nothing is written.
TEST(CardProgramTest, EveryFailedRunOfTheProgramSaysWhy) {
  constexpr uint8_t kAbs = 0, kAct = 1, kReg = 2;
  constexpr uint64_t kIn = 0x1000, kOut = 0x1800;
  const uint8_t shifted = kAbs | 2 << kShiftBit;
  const ProgramOp rest = rawOp(OpCode::Sleep, 0, 0, 0, 0, 0, 0, 1);
  struct Case {
    std::vector<ProgramOp> ops;
    std::vector<int32_t> args;  // register words 3 on
    std::string failure;
    CoreStart start = {0, 0, kImem, kRmem, 0};
    uint32_t count = 0;
  };
  const std::string cannotRearrange = "op 0 (cache rearrangement): its arguments ";
  const ProgramOp rearrange = rawOp(OpCode::RearrangeCache, 0, 0, 3, kCache, kPitch, 1, 2);
  const Case cases[] = {
      {{rawOp(OpCode::Copy, shifted, kAbs, 0, kIn, kOut, 8)}, {},
       "op 0 (copy): its source, an absolute address, has a shift of 2; only a register word takes one"},
      {{rest, rawOp(OpCode::Add, kAbs, kAct | 1 << kShiftBit, 0, kIn, kOut, 8, 1)}, {},
       "op 1 (add): its destination, relative to the activation, has a shift of 1; only a register word takes one"},
      {{rawOp(OpCode::Accumulate, 3, kAbs, 0, kIn, kOut, 8)}, {},
       "op 0 (accumulate): its source's base byte 0x03 names no base the card knows"},
      {{rawOp(OpCode::Fill, 0, 0x2f, 0, 0, kOut, 8, 7)}, {},
       "op 0 (fill): its destination's base byte 0x2f names no base the card knows"},
      {{rawOp(OpCode::Hold, 0, shifted, 0, 0, kOut, 0)}, {},
       "op 0 (hold): its flag, an absolute address, has a shift of 2; only a register word takes one"},
      {{rawOp(OpCode::Hold, 0, kAbs, 0, 0, kSize, 0)}, {},
       "op 0 (hold): its flag, 0x1 bytes from 0x2000, lies past card memory"},
      // Register memory at the end of memory: word 255 lies past it.
      {{rawOp(OpCode::Copy, kReg | 4 << kShiftBit, kAbs, 255, kIn, kOut, 8)}, {},
       "op 0 (copy): its source's register word 255, at 0x22fc, cannot be read", {0, 0, kImem, 0x1f00, 0}},
      {{rawOp(OpCode::RearrangeCache, 0, 0, 60, kCache, kPitch, 1, 2)}, {},
       "op 0 (cache rearrangement): its arguments, register words 60 to 67 from 0x1ff0, cannot be read",
       {0, 0, kImem, 0x1f00, 0}},
      {{rearrange}, {0, 0, 0, 4, 12, 4, 16, -8},
       cannotRearrange + "(0, 0, 0, 4, 12, 4, 16, -8) move positions up, to a destination above the source"},
      {{rearrange}, {0, 0, 0, 12, -4, 4, 0, 16},
       cannotRearrange + "(0, 0, 0, 12, -4, 4, 0, 16) move a negative destination or length"},
      {{rearrange}, {0, 0, 0, 12, 4, 4, 9, 8},
       cannotRearrange + "(0, 0, 0, 12, 4, 4, 9, 8) move with words 6 and 7 other than dst + len and src - dst"},
      {{rearrange}, {1, 0, 0, 12, 4, 4, 8, 8},
       cannotRearrange + "(1, 0, 0, 12, 4, 4, 8, 8) both move and keep positions"},
      {{rearrange}, {33, 0, 1, 0, 0, 0, 0, 0},
       cannotRearrange + "(33, 0, 1, 0, 0, 0, 0, 0) keep positions of a tail longer than 32 or negative"},
      {{rearrange}, {2, -1, 1, 0, 0, 0, 0, 0},
       cannotRearrange + "(2, -1, 1, 0, 0, 0, 0, 0) keep positions from a negative start"},
      {{rearrange}, {2, 10, 4, 0, 0, 0, 0, 0},
       cannotRearrange + "(2, 10, 4, 0, 0, 0, 0, 0) keep a position past the tail"},
      {{rawOp(OpCode::RearrangeCache, 0, 0, 3, kCache, kPitch, uint64_t{1} << 62, 2)}, {0, 0, 0, 12, 4, 4, 8, 8},
       "op 0 (cache rearrangement): its row 0, positions 12 on, of 0x4000000000000000 bytes each, lies past 64 bits "
       "of address"},
      {{rest, rawOp(static_cast<OpCode>(31), 0, 0, 0, kIn, kOut, 8)}, {},
       "op 1 (code 31): no op of the card has this code"},
      {{rest}, {}, "the program counts 4097 ops, more than the 4096 a core runs", {0, 0, kImem, kRmem, 0},
       4097},
      // Instructions at the end of memory: the second op lies past it.
      {{rest}, {}, "op 1, at 0x2000, cannot be read", {0, 0, kSize - 40, kRmem, 0}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure);
    FlatMemory memory;
    for (uint64_t i = kIn; i < kIn + 8; ++i) memory.bytes[i] = 0x11;
    for (uint8_t i = 0; i < 32; ++i) memory.bytes[kCache + i] = i;
    const std::vector<uint8_t> program = rawProgram(c.ops, c.count);
    std::memcpy(memory.bytes.data() + c.start.imem, program.data(), program.size());
    if (!c.args.empty()) std::memcpy(memory.bytes.data() + kRmem + 3 * 4, c.args.data(), c.args.size() * 4);
    const std::vector<uint8_t> before = memory.bytes;
    const CoreRun run = runCardProgram(c.start, memory);
    EXPECT_EQ(run.outcome, CoreRun::Outcome::Failed);
    EXPECT_EQ(run.failure, c.failure);
    EXPECT_TRUE(memory.bytes == before);
  }
}

// Memory that holds a range yet will not write it (a page the card keeps
// read-only) fails the op with a line of its own, naming the piece.
TEST(CardProgramTest, APieceTheMemoryWillNotWriteFailsTheRunSayingSo) {
  struct ReadOnlyMemory : FlatMemory {
    bool write(uint64_t, const void*, uint64_t) override { return false; }
  };
  ReadOnlyMemory memory;
  const std::vector<uint8_t> program = CardProgram().sleep(1).fill({0x1000}, 0x10, 7).bytes();
  std::memcpy(memory.bytes.data() + kImem, program.data(), program.size());
  const CoreRun run = runCardProgram({0, 0, kImem, kRmem, 0}, memory);
  EXPECT_EQ(run.outcome, CoreRun::Outcome::Failed);
  EXPECT_EQ(run.failure, "op 1 (fill): its destination, 0x10 bytes from 0x1000, cannot be written");
}

// The builder refuses what a base byte cannot carry, as the card would (or,
// for a shift past four bits, could not even see): the op becomes a fail op,
// the refusal is printed once and kept, and a run of the program stops there
// with no byte moved. Register shifts up to 15 are taken.
TEST(CardProgramTest, TheBuilderRefusesWhatABaseByteCannotCarry) {
  constexpr uint64_t kIn = 0x1000, kOut = 0x1800;
  using Op = CardProgram::Operand;
  const Op in{kIn}, out{kOut};
  struct Case {
    std::function<void(CardProgram&)> build;  // op 1, after a sleep
    std::string refusal;
  };
  const Case cases[] = {
      {[&](CardProgram& p) { p.copy({kIn, AddressBase::Absolute, 0, 2}, out, 8); },
       "op 1 (copy): its source, an absolute address, has a shift of 2; only a register word takes one"},
      {[&](CardProgram& p) { p.add(in, {kOut, AddressBase::Activation, 0, 1}, 8, 1); },
       "op 1 (add): its destination, relative to the activation, has a shift of 1; only a register word takes one"},
      {[&](CardProgram& p) { p.copy({kIn, AddressBase::Register, 5, 16}, out, 8); },
       "op 1 (copy): its source's shift of 16 does not fit the base byte's four bits"},
      {[&](CardProgram& p) { p.fill({kOut, AddressBase::Register, 5, 0xff}, 8, 7); },
       "op 1 (fill): its destination's shift of 255 does not fit the base byte's four bits"},
      {[&](CardProgram& p) { p.holdWhile({kOut, AddressBase::Activation, 0, 3}); },
       "op 1 (hold): its flag, relative to the activation, has a shift of 3; only a register word takes one"},
      {[&](CardProgram& p) { p.accumulate({kIn, AddressBase::Register, 2}, {kOut, AddressBase::Register, 5}, 8); },
       "op 1 (accumulate): its source and destination name register words 2 and 5; an op reads one"},
      {[&](CardProgram& p) { p.copy({kIn, static_cast<AddressBase>(3)}, out, 8); },
       "op 1 (copy): its source's base byte 0x03 names no base the card knows"},
      // Not Register in the low four bits of a byte either.
      {[&](CardProgram& p) { p.copy(in, {kOut, static_cast<AddressBase>(0x12)}, 8); },
       "op 1 (copy): its destination's base 18 names no base the card knows"},
      {[&](CardProgram& p) { p.copy({kIn, AddressBase::Register, 5, 15}, {kOut, AddressBase::Register, 5}, 8); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    CardProgram program;
    program.sleep(1);
    ::testing::internal::CaptureStdout();
    c.build(program);
    program.copy(in, {kOut + 8}, 8);  // taken, but not reached after a refusal
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(program.refusal(), c.refusal);
    const std::string line = "*E: [CardProgram] " + c.refusal + "; the op is refused and a run fails there\n";
    EXPECT_EQ(printed, c.refusal.empty() ? "" : line);
    FlatMemory memory;
    for (uint64_t i = kIn; i < kIn + 8; ++i) memory.bytes[i] = 0x11;
    const std::vector<uint8_t> bytes = program.bytes();
    std::memcpy(memory.bytes.data() + kImem, bytes.data(), bytes.size());
    const CoreRun run = runCardProgram({0, 0, kImem, kRmem, 0}, memory);
    EXPECT_EQ(run.outcome, c.refusal.empty() ? CoreRun::Outcome::Done : CoreRun::Outcome::Failed);
    EXPECT_EQ(memory.bytes[kOut + 8], c.refusal.empty() ? 0x11 : 0);
  }
  // The first refusal is the one kept.
  CardProgram twice;
  ::testing::internal::CaptureStdout();
  twice.copy({kIn, AddressBase::Absolute, 0, 1}, out, 8).copy(in, {kOut, AddressBase::Absolute, 0, 2}, 8);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(twice.refusal(),
            "op 0 (copy): its source, an absolute address, has a shift of 1; only a register word takes one");
}

// A register word may count units of 2^shift bytes (a cache size in 4-byte
// positions); a shift on an absolute operand fails the run.
TEST(CardProgramTest, ARegisterWordCountsUnitsOfItsShift) {
  FlatMemory memory;
  const uint32_t positions = 0x10;
  std::memcpy(memory.bytes.data() + kRmem + 5 * 4, &positions, 4);
  for (uint8_t i = 0; i < 8; ++i) memory.bytes[kCache + 0x40 + i] = static_cast<uint8_t>(i + 1);
  CardProgram::Operand cache{kCache, AddressBase::Register, 5};
  cache.shift = 2;
  std::vector<uint8_t> program = CardProgram().copy(cache, {0x1800}, 8).bytes();
  std::memcpy(memory.bytes.data() + kImem, program.data(), program.size());
  EXPECT_EQ(runCardProgram({0, 0, kImem, kRmem, 0}, memory).outcome, CoreRun::Outcome::Done);
  EXPECT_EQ(std::vector<uint8_t>(memory.bytes.begin() + 0x1800, memory.bytes.begin() + 0x1808),
            (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));

  program[8 + 1] = static_cast<uint8_t>(AddressBase::Absolute) | 2 << kShiftBit;  // op 0's srcBase
  std::memcpy(memory.bytes.data() + kImem, program.data(), program.size());
  EXPECT_EQ(runCardProgram({0, 0, kImem, kRmem, 0}, memory).outcome, CoreRun::Outcome::Failed);
}

}  // namespace
}  // namespace ketrovan::emu
