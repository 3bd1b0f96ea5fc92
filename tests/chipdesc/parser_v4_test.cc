// Format 4 beyond the built-in description: altered copies of the built-in blob
// and small written descriptions, including truncated and lying ones.
#include "chipdesc/parser_v4.h"

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "chipdesc/platform.h"
#include "description_writer.h"
#include "support/log_capture.h"

namespace ketrovan {
namespace {

using testing::DescriptionWriter;
using testing::LogCapture;

using testing::kNotRetrieved;
using testing::kSeekFailed;

// Offset of the kind word of record r of cluster 0 in the built-in description.
size_t kindOffset(size_t record) { return 79 + 92 * record; }

// Every captured line is at error level.
void expectAllErrors(const LogCapture& log) {
  for (const std::string& line : log.lines()) EXPECT_EQ(line.front(), 'E') << line;
}

int countMessages(const LogCapture& log, const std::string& text) {
  const auto messages = log.messages();
  return static_cast<int>(std::count(messages.begin(), messages.end(), text));
}

// A format-4 description with the given clusters (each a list of record kinds;
// the record's BUFFER address is 0x1000 * (its place in the description + 1)).
std::vector<char> writeV4(const std::vector<std::vector<uint32_t>>& clusters) {
  DescriptionWriter w;
  w.u32(4);
  w.text(".OVL");
  testing::writeOverview(w, "v", "p", "chip", {});
  w.text(".SYS");
  w.u32(static_cast<uint32_t>(clusters.size()));
  for (const auto& kinds : clusters) w.u32(static_cast<uint32_t>(kinds.size()));
  uint64_t place = 0;
  for (const auto& kinds : clusters) {
    for (uint32_t kind : kinds) {
      w.u32(kind);
      w.u64(0x1000 * ++place);
      for (int a = 1; a < 11; ++a) w.u64(0x10 * a);
    }
  }
  w.u64(0x71);
  w.u64(0x72);
  w.text(".CFG.GBL");
  w.u32(8);
  w.u32(9);
  w.text(".SWC");
  w.zeros(11);
  w.text(".SMD");
  for (uint32_t i = 0; i < 9; ++i) {
    w.u32(i);
    w.zeros(15);
  }
  w.text(".GNL");
  for (int i = 0; i < 40; ++i) w.u64(static_cast<uint64_t>(i));
  w.text(".VOL");
  w.zeros(64);
  w.text(".CSW");
  w.zeros(20);
  return w.bytes();
}

TEST(ParserV4, GoOffsetFindsTheFirstTagAndLogsAMiss) {
  const std::string text = "xx.SYSyy.GBLzz.GBL";
  EXPECT_EQ(chipdesc::ParserV4::goOffset(chipdesc::ParserV4::GBL, text.data(), text.size()),
            text.data() + 12);
  EXPECT_EQ(chipdesc::ParserV4::goOffset(chipdesc::ParserV4::SYS, text.data(), text.size()),
            text.data() + 6);
  LogCapture log;
  // The tag must lie wholly within the count.
  EXPECT_EQ(chipdesc::ParserV4::goOffset(chipdesc::ParserV4::GBL, text.data(), 11), nullptr);
  EXPECT_EQ(chipdesc::ParserV4::goOffset(chipdesc::ParserV4::OVL, text.data(), 3), nullptr);
  EXPECT_EQ(countMessages(log, kSeekFailed), 2);
  EXPECT_EQ(chipdesc::ParserV4::goOffset(chipdesc::ParserV4::SYS, text.data() + 2, 4), text.data() + 6);
}

TEST(ParserV4, ModuleIndexOutOfPlace) {
  auto bytes = testing::builtinBytes();
  DescriptionWriter w;
  w.u32(7);
  std::copy(w.bytes().begin(), w.bytes().end(), bytes.begin() + 1050 + 19 * 3);
  LogCapture log;
  Platform p = testing::parseExact(bytes);
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Module description does not match with the spec!"});
  expectAllErrors(log);
  ASSERT_EQ(p.getModules().size(), 9u);
  EXPECT_EQ(p.getModules().at(3).getIndex(), 3u);
  EXPECT_TRUE(p.getModules().at(3).getFlag(0));
  EXPECT_EQ(p.getModules().count(7), 1u);
  EXPECT_EQ(p.getClusters().size(), 2u);
}

TEST(ParserV4, MissingVolSection) {
  auto bytes = testing::builtinBytes();
  bytes[1545] = 'X';  // ".VOL" becomes "XVOL"
  LogCapture log;
  Platform p = testing::parseExact(bytes);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{kSeekFailed, kNotRetrieved}));
  expectAllErrors(log);
  EXPECT_EQ(p.getVendor(), "ketrovan");
  EXPECT_EQ(p.getClusters().size(), 2u);
  EXPECT_TRUE(p.getSwitch6());
  EXPECT_EQ(p.getModules().size(), 9u);
  EXPECT_EQ(p.getGeneralParam9(), 64);
  for (size_t i = 0; i < Platform::kVolValueCount; ++i) EXPECT_EQ(p.getVolValue(i), 0xdeadc0dedeadc0deu);
  for (size_t i = 0; i < Platform::kCswValueCount; ++i) EXPECT_EQ(p.getCswValue(i), 0u);
}

TEST(ParserV4, CoreValuesFollowTheKinds) {
  auto bytes = testing::builtinBytes();
  const uint32_t kinds[5] = {0, 2, 0, 1, 0};
  DescriptionWriter w;
  for (uint32_t kind : kinds) w.u32(kind);
  for (size_t r = 0; r < 5; ++r) {
    std::copy_n(w.bytes().begin() + 4 * r, 4, bytes.begin() + kindOffset(r));
  }
  Platform p = testing::parseExact(bytes);
  const ClusterDesc& cluster = p.getCluster(Cluster::Cluster0);
  EXPECT_EQ(cluster.getCores(), (std::vector<Core>{Core::Core0, Core::Core1, Core::Core2,
                                                   static_cast<Core>(0xfffd), Core::GlobalCore}));
  // Record 1 (kind 2) is the global core; record 3 (kind 1) is stored under
  // 0xfffd, but a lookup of 0xfffd is served by the global core.
  EXPECT_EQ(cluster.getCore(Core::GlobalCore).getMemoryAddress(MemoryType::BUFFER), 0x101000000u);
  EXPECT_EQ(cluster.getCore(static_cast<Core>(0xfffd)).getMemoryAddress(MemoryType::BUFFER), 0x101000000u);
  EXPECT_EQ(cluster.getCore(Core::Core1).getMemoryAddress(MemoryType::BUFFER), 0x102000000u);
  EXPECT_EQ(cluster.getCore(Core::Core2).getMemoryAddress(MemoryType::IMEM), 0x108800000u);
  // The other cluster is untouched.
  EXPECT_EQ(p.getCluster(Cluster::Cluster1).getCores().size(), 5u);
}

TEST(ParserV4, TwoGlobalCoresKeepTheSecond) {
  Platform p = testing::parseExact(writeV4({{0, 2, 2}}));
  const ClusterDesc& cluster = p.getCluster(Cluster::Cluster0);
  EXPECT_EQ(cluster.getCores(), (std::vector<Core>{Core::Core0, Core::GlobalCore}));
  EXPECT_EQ(cluster.getCore(Core::GlobalCore).getMemoryAddress(MemoryType::BUFFER), 0x3000u);
}

TEST(ParserV4, OtherKindsGiveTheErrorCore) {
  Platform p = testing::parseExact(writeV4({{7}, {0, 0}, {}}));
  EXPECT_EQ(p.getClusters(), (std::vector<Cluster>{Cluster::Cluster0, Cluster::Cluster1,
                                                   static_cast<Cluster>(0x30000)}));
  EXPECT_EQ(p.getCluster(Cluster::Cluster0).getCores(), std::vector<Core>{Core::Error});
  EXPECT_EQ(p.getCluster(Cluster::Cluster1).getCore(Core::Core1).getMemoryAddress(MemoryType::BUFFER),
            0x3000u);
  EXPECT_TRUE(p.getCluster(static_cast<Cluster>(0x30000)).getCores().empty());
  EXPECT_EQ(p.getGeneralParam(39), 39);
}

TEST(ParserV4, NoClusters) {
  LogCapture log;
  Platform p = testing::parseExact(writeV4({}));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(p.getClusters().empty());
  EXPECT_EQ(p.getSysTrailer(0), 0x71u);
  EXPECT_EQ(p.getSysTrailer(1), 0x72u);
  EXPECT_EQ(p.getGblWord(0), 8u);
  EXPECT_EQ(p.getGeneralParam10(), 10);
  EXPECT_EQ(p.getVendor(), "v");
  EXPECT_EQ(p.getOvlFlag19(), false);
}

TEST(ParserV4, GblTagInsideACoreAddressIsTakenForTheSection) {
  auto bytes = writeV4({{0}});
  // The record's BUFFER address at 4 + 4 + 4 + (4+1 + 4+1 + 4+4) + 20 ... is
  // found by content: overwrite it with the bytes ".GBL" and two known words.
  const size_t sys = std::search(bytes.begin(), bytes.end(), std::begin(".SYS"), std::end(".SYS") - 1) -
                     bytes.begin();
  const size_t buffer = sys + 4 + 4 + 4 + 4;  // tag, count, one core count, kind
  DescriptionWriter w;
  w.text(".GBL");
  w.u32(0xaaaa);     // rest of BUFFER
  std::copy(w.bytes().begin(), w.bytes().end(), bytes.begin() + buffer);
  Platform p = testing::parseExact(bytes);
  EXPECT_EQ(p.getGblWord(0), 0xaaaau);
  EXPECT_EQ(p.getGblWord(1), 0x10u);  // low word of WMEM
  EXPECT_EQ(p.getCluster(Cluster::Cluster0).getCore(Core::Core0).getMemoryAddress(MemoryType::BUFFER),
            0x0000aaaa4c42472eu);
  EXPECT_EQ(p.getModules().size(), 9u);
}

TEST(ParserV4, OverviewCodes) {
  const std::pair<uint32_t, int32_t> codes[] = {{0, 0x7fffffff}, {1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 0x7fffffff}};
  for (const auto& [code, expected] : codes) {
    auto bytes = testing::builtinBytes();
    DescriptionWriter w;
    w.u32(code);
    std::copy(w.bytes().begin(), w.bytes().end(), bytes.begin() + 43 + 14);
    EXPECT_EQ(testing::parseExact(bytes).getOvlCode14(), expected) << code;
  }
  for (int version = 0; version < 256; version += 51) {
    auto bytes = testing::builtinBytes();
    bytes[43 + 8] = static_cast<char>(version);
    EXPECT_EQ(testing::parseExact(bytes).getHardwareVersion(), version <= 4 ? version : 0x7fffffff);
  }
}

// Every prefix of the built-in description: the reader stops at the end of the
// bytes it was given (AddressSanitizer checks that), and fails for every prefix
// that cuts into a section it reads.
TEST(ParserV4, EveryTruncationIsRefusedWithoutOverread) {
  const auto bytes = testing::builtinBytes();
  for (size_t size = 0; size <= bytes.size(); ++size) {
    LogCapture log;
    Platform p = testing::parseExact(bytes.data(), size);
    const bool complete = size >= 1637;  // nothing after the fifth ".CSW" value is read
    EXPECT_EQ(log.contains(kNotRetrieved), !complete) << size;
    if (!complete) {
      EXPECT_EQ(p.getCswValue(4), 0u) << size;
    }
  }
}

TEST(ParserV4, LyingCountsAreRefused) {
  const std::pair<size_t, uint32_t> lies[] = {
      {67, 0xffffffff},  // cluster count
      {67, 300},         // cluster count whose core counts fit but whose records do not
      {71, 0x40000000},  // core count whose records would wrap 32 bits
      {75, 12},          // records that reach just past the end
      {8, 0xfffffff0},   // vendor length
      {33, 1700},        // chip-name length
  };
  for (const auto& [offset, value] : lies) {
    auto bytes = testing::builtinBytes();
    DescriptionWriter w;
    w.u32(value);
    std::copy(w.bytes().begin(), w.bytes().end(), bytes.begin() + offset);
    LogCapture log;
    Platform p = testing::parseExact(bytes);
    EXPECT_TRUE(log.contains(kNotRetrieved)) << offset;
  }
}

TEST(ParserV4, RandomCorruptionNeverReadsPastTheEnd) {
  std::mt19937 random(1234);
  const auto original = testing::builtinBytes();
  for (int round = 0; round < 300; ++round) {
    auto bytes = original;
    const int changes = 1 + static_cast<int>(random() % 4);
    for (int c = 0; c < changes; ++c) {
      bytes[random() % bytes.size()] = static_cast<char>(random());
    }
    bytes.resize(4 + random() % (bytes.size() - 3));
    LogCapture log;
    Platform p = testing::parseExact(bytes);
    for (Cluster cluster : p.getClusters()) (void)p.getCluster(cluster).getCores();
  }
}

}  // namespace
}  // namespace ketrovan
