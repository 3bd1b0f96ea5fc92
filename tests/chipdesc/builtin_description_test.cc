// The bytes of the built-in description, checked against the literal layout of
// the Velan2 description (size, tag offsets, strings, values), independently of
// the readers.
#include "chipdesc/builtin_description.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "description_writer.h"

namespace ketrovan {
namespace {

// Builds the value from the highest byte down, so bytes 78 56 34 12 give 0x12345678. The cast to
// uint8_t stops a char above 0x7f from sign-extending over the other bytes, and at() throws when
// the offset is past the end.
uint32_t u32At(const std::vector<char>& b, size_t offset) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b.at(offset + i));
  return v;
}

// The upper word is widened before the shift, because shifting a 32-bit value by 32 is undefined.
uint64_t u64At(const std::vector<char>& b, size_t offset) {
  return u32At(b, offset) | static_cast<uint64_t>(u32At(b, offset + 4)) << 32;
}

// Has no range check, unlike u32At: offset + length must lie within b.
std::string textAt(const std::vector<char>& b, size_t offset, size_t length) {
  return std::string(b.data() + offset, length);
}

TEST(BuiltinDescription, SizeVersionAndTagOffsets) {
  const auto b = testing::builtinBytes();
  // An ASSERT, since the textAt calls below read unchecked; the last one ends at 1637 + 10 = 1647,
  // exactly this size.
  ASSERT_EQ(b.size(), 1647u);
  EXPECT_EQ(u32At(b, 0), 4u);
  const std::pair<size_t, const char*> tags[] = {
      {4, ".OVL"},    {63, ".SYS"},   {1015, ".CFG"}, {1019, ".GBL"}, {1031, ".SWC"},
      {1046, ".SMD"}, {1221, ".GNL"}, {1545, ".VOL"}, {1613, ".CSW"}};
  for (const auto& [offset, tag] : tags) EXPECT_EQ(textAt(b, offset, 4), tag) << offset;
  EXPECT_EQ(textAt(b, 1637, 10), "0x12345678");
}

TEST(BuiltinDescription, Overview) {
  const auto b = testing::builtinBytes();
  EXPECT_EQ(u32At(b, 8), 8u);
  EXPECT_EQ(textAt(b, 12, 8), "ketrovan");
  EXPECT_EQ(u32At(b, 20), 9u);
  EXPECT_EQ(textAt(b, 24, 9), "velan2-v4");
  EXPECT_EQ(u32At(b, 33), 6u);
  EXPECT_EQ(textAt(b, 37, 6), "Velan2");
  // The fixed fields start right after the third string (37 + 6 = 43) and take 20 bytes without
  // padding, so they end at 63, where .SYS begins.
  const size_t f = 43;
  EXPECT_EQ(u32At(b, f), 5u);
  EXPECT_EQ(u32At(b, f + 4), 3u);
  EXPECT_EQ(b[f + 8], 3);
  EXPECT_EQ(b[f + 9], 1);
  EXPECT_EQ(u32At(b, f + 10), 25u);
  EXPECT_EQ(u32At(b, f + 14), 3u);
  EXPECT_EQ(b[f + 18], 1);
  EXPECT_EQ(b[f + 19], 1);
}

TEST(BuiltinDescription, ClustersAndCoreRecords) {
  const auto b = testing::builtinBytes();
  EXPECT_EQ(u32At(b, 67), 2u);
  EXPECT_EQ(u32At(b, 71), 5u);
  EXPECT_EQ(u32At(b, 75), 5u);
  // Record r of cluster c starts at 79 + 92 * (5c + r); the global core is record 4.
  const size_t coreOfCluster1Core3 = 79 + 92 * (5 + 2);
  // A record is a 32-bit word followed by room for eleven 64-bit values: 4 + 8 * 11 = 92 bytes.
  // This one starts at 79 + 92 * 7 = 723.
  EXPECT_EQ(u32At(b, coreOfCluster1Core3), 0u);
  EXPECT_EQ(u64At(b, coreOfCluster1Core3 + 4), 0x112000000u);        // BUFFER
  EXPECT_EQ(u64At(b, coreOfCluster1Core3 + 4 + 8 * 3), 0xb00000000u);  // DDR
  EXPECT_EQ(u64At(b, coreOfCluster1Core3 + 4 + 8 * 4), 0x112800000u);  // IMEM
  EXPECT_EQ(u64At(b, coreOfCluster1Core3 + 4 + 8 * 8), 0x10301200u);   // StatusRegister
  EXPECT_EQ(u64At(b, coreOfCluster1Core3 + 4 + 8 * 9), 0x10301208u);   // ControlRegister
  const size_t globalOfCluster0 = 79 + 92 * 4;
  EXPECT_EQ(u32At(b, globalOfCluster0), 2u);
  EXPECT_EQ(u64At(b, globalOfCluster0 + 4 + 8 * 4), 0x108800000u);  // IMEM
  EXPECT_EQ(u64At(b, globalOfCluster0 + 4 + 8 * 7), 0x108c00000u);  // RMEM
  EXPECT_EQ(u64At(b, globalOfCluster0 + 4 + 8 * 8), 0x10300800u);   // StatusRegister
  // The ten records end at 79 + 920 = 999; these two values fill the section up to .CFG at 1015.
  EXPECT_EQ(u64At(b, 999), 0xdeadffffu);
  EXPECT_EQ(u64At(b, 1007), 0xc0debeefu);
}

TEST(BuiltinDescription, LaterSections) {
  const auto b = testing::builtinBytes();
  EXPECT_EQ(u32At(b, 1023), 4u);
  EXPECT_EQ(u32At(b, 1027), 0u);
  const char switches[11] = {1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  EXPECT_EQ(std::memcmp(b.data() + 1035, switches, 11), 0);
  // Nine records of 19 bytes run from 1050 to 1221, where .GNL begins.
  for (uint32_t i = 0; i < 9; ++i) EXPECT_EQ(u32At(b, 1050 + 19 * i), i);
  EXPECT_EQ(u64At(b, 1225 + 8 * 9), 64u);
  EXPECT_EQ(u64At(b, 1225 + 8 * 10), 64u);
  const uint64_t vol[8] = {0x100, 0x100, 0x100, 0x80, 0x80, 0x80, 0x10, 0x1000};
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(u64At(b, 1549 + 8 * i), vol[i]);
  // Five words from 1617 end at 1637, where the closing text starts.
  const uint32_t csw[5] = {3, 0, 0, 1, 1024};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(u32At(b, 1617 + 4 * i), csw[i]);
}

}  // namespace
}  // namespace ketrovan
