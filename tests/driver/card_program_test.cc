// The emulated cores' ops run on a small memory of their own: which register
// arguments of the cache-rearrangement op move or pack positions in every row
// and which fail the run with the cache untouched, the accumulating add with
// operands relative to a register word, register words counting units of a
// shift, and the reason a run states when an operand lies past memory.
#include "emu/card_program.h"

#include <cstdint>
#include <cstring>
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
// card can log it; runs that fail otherwise say nothing.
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
