// Formats 1 to 3, read from descriptions written by the test-side writer.
#include <algorithm>

#include <gtest/gtest.h>

#include "chipdesc/parser_v3.h"
#include "chipdesc/platform.h"
#include "description_writer.h"
#include "support/log_capture.h"

namespace ketrovan {
namespace {

using testing::BlockEntry;
using testing::DescriptionWriter;
using testing::LegacyDescription;
using testing::LogCapture;

using testing::kNotRetrieved;
using testing::kSeekFailed;
// What the getters are expected to return for a value the format does not supply. Signed
// parameters are compared with it after a cast to int64_t.
constexpr uint64_t kUnset = 0xdeadc0dedeadc0de;

// Every prefix shorter than the description is read without going past its end;
// `mustFail` also demands that each is refused.
void expectTruncationsSafe(const std::vector<char>& bytes, bool mustFail) {
  for (size_t size = 0; size < bytes.size(); ++size) {
    // A fresh capture for each size, so that a message logged for one prefix cannot satisfy the
    // check for the next.
    LogCapture log;
    Platform p = testing::parseExact(bytes.data(), size);
    if (mustFail) {
      EXPECT_TRUE(log.contains(kNotRetrieved)) << size;
    }
  }
}

// --- Format 1 ---------------------------------------------------------------

// Record offsets of the 17 addresses, in record order.
const std::pair<uint32_t, MemoryType> kV1Addresses[] = {
    {8, MemoryType::BUFFER},    {16, MemoryType::BUFFERSE0}, {24, MemoryType::BUFFERSE1},
    {32, MemoryType::BUFFERSE2}, {40, MemoryType::WMEM},     {48, MemoryType::DDR},
    {56, MemoryType::IMEM},     {64, MemoryType::DLMEM},     {72, MemoryType::CLMEM},
    {80, MemoryType::ALMEM},    {88, MemoryType::DAMEM},     {96, MemoryType::CAMEM},
    {104, MemoryType::AAMEM},   {112, MemoryType::SMEM},     {120, MemoryType::BRAM},
    {128, MemoryType::StatusRegister}, {136, MemoryType::ControlRegister}};

// Values are derived from key and offset, so a field read from the wrong record or offset shows up
// as a wrong number: key 2 gives 0x2008 at offset 8 and 0x290 at offset 144.
testing::V1Record v1Record(uint32_t key) {
  testing::V1Record record{key, {}};
  for (const auto& [offset, type] : kV1Addresses) record.words.push_back({offset, key * 0x1000 + offset});
  for (uint32_t offset : {144u, 152u, 160u, 168u, 176u}) record.words.push_back({offset, key * 0x100 + offset});
  return record;
}

TEST(ParserV1, RecordsBecomeCoresOfCluster0) {
  LogCapture log;
  // The records are written as 2, 0, 1, so the core order checked below cannot simply be the order
  // in the description.
  Platform p = testing::parseExact(testing::writeV1({}, {v1Record(2), v1Record(0), v1Record(1)}, "VelanOne"));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(p.getName(), "VelanOne");
  EXPECT_EQ(p.getVendor(), "");
  EXPECT_EQ(p.getProduct(), "");
  EXPECT_EQ(p.getClusters(), std::vector<Cluster>{Cluster::Cluster0});
  const ClusterDesc& cluster = p.getCluster(Cluster::Cluster0);
  EXPECT_EQ(cluster.getCores(), (std::vector<Core>{Core::Core0, Core::Core1, Core::GlobalCore}));
  // Keys 1 and 2 map to Core0 and Core1, and key 0 to the global core. Core0 must therefore hold
  // 0x1008 for BUFFER and the global core just 0x8.
  const std::pair<Core, uint32_t> keys[] = {{Core::Core0, 1}, {Core::Core1, 2}, {Core::GlobalCore, 0}};
  for (const auto& [core, key] : keys) {
    const CoreDesc& desc = cluster.getCore(core);
    EXPECT_EQ(desc.getCluster(), Cluster::Cluster0);
    EXPECT_EQ(desc.getMemoryTypes().size(), std::size(kV1Addresses));
    for (const auto& [offset, type] : kV1Addresses) {
      EXPECT_EQ(desc.getMemoryAddress(type), key * 0x1000 + offset) << getMemoryTypeName(type);
    }
  }
  // The record with the highest key (2) decides the per-record values.
  EXPECT_EQ(p.getLegacyWord(0), 0x200u + 144);
  EXPECT_EQ(p.getLegacyWord(1), 0x200u + 152);
  EXPECT_EQ(p.getLegacyInt(0), 0x200u + 160);
  EXPECT_EQ(p.getGblWord(0), 0x200u + 168);
  EXPECT_EQ(p.getGblWord(1), 0x200u + 176);
}

TEST(ParserV1, HeaderValues) {
  std::vector<std::pair<uint32_t, uint32_t>> header;
  // Every header word from 8 to 208 holds 0x1000 plus its own offset. The version, name length and
  // record count lie outside this range and keep what writeV1 puts there.
  for (uint32_t offset = 8; offset < 212; offset += 4) header.push_back({offset, 0x1000 + offset});
  header.push_back({28, 0xffffffff});  // zero-extended into the signed 64-bit parameter
  // Replaces a nonzero word, because writeV1 applies the pairs in order. Flag 0 is then expected
  // to be false, while the flags from the untouched words are true.
  header.push_back({132, 0});
  Platform p = testing::parseExact(testing::writeV1(header, {}, "v1"));
  EXPECT_EQ(p.getLegacyWord(3), 0x1000u + 24);
  EXPECT_EQ(p.getGeneralParam(1), 0xffffffffLL);
  // Parameters 2 to 7 come from offsets 32 to 52. Parameter 1, at 28, is checked separately
  // because its word was replaced above.
  for (size_t i = 2; i <= 7; ++i) EXPECT_EQ(p.getGeneralParam(i), static_cast<int64_t>(0x1000 + 28 + 4 * (i - 1)));
  // Parameters 9 to 16 continue at offset 56, directly after parameter 7: format 1 has no word for
  // parameter 8, which is why it is expected to be unset further down.
  for (size_t i = 9; i <= 16; ++i) EXPECT_EQ(p.getGeneralParam(i), static_cast<int64_t>(0x1000 + 56 + 4 * (i - 9)));
  EXPECT_EQ(p.getLegacyWord(4), 0x1000u + 88);
  EXPECT_EQ(p.getLegacyWord(5), 0x1000u + 92);
  for (size_t i = 19; i <= 25; ++i) EXPECT_EQ(p.getGeneralParam(i), static_cast<int64_t>(0x1000 + 96 + 4 * (i - 19)));
  EXPECT_EQ(p.getLegacyWord(6), 0x1000u + 124);
  EXPECT_EQ(p.getGeneralParam(34), 0x1000 + 128);
  EXPECT_FALSE(p.getLegacyFlag(0));
  EXPECT_TRUE(p.getLegacyFlag(1));
  for (size_t s : {0u, 1u, 2u, 4u}) EXPECT_TRUE(p.getSwitch(s)) << s;
  // Expected false although almost all header words are nonzero, as format 1 carries no word for
  // this switch. The same holds for legacy flag 4 below.
  EXPECT_FALSE(p.getSwitch(3));
  EXPECT_TRUE(p.getLegacyFlag(2));
  EXPECT_TRUE(p.getLegacyFlag(3));
  EXPECT_FALSE(p.getLegacyFlag(4));
  EXPECT_EQ(p.getLegacyWord(7), 0x1000u + 164);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(p.getVolValue(i), 0x1000u + 168 + 4 * i);
  EXPECT_EQ(p.getVolValue(6), kUnset);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(p.getLegacyWord(11 + i), 0x1000u + 192 + 4 * i);
  EXPECT_EQ(p.getGeneralParam(0), static_cast<int64_t>(kUnset));
  EXPECT_EQ(p.getGeneralParam(8), static_cast<int64_t>(kUnset));
  // With no records at all, Cluster0 still exists and is merely empty.
  EXPECT_TRUE(p.getClusters().size() == 1 && p.getCluster(Cluster::Cluster0).getCores().empty());
}

TEST(ParserV1, RepeatedAndUnknownKeys) {
  auto first = v1Record(3);
  auto second = v1Record(3);
  // Appended after the pair v1Record already made for offset 8, so it overwrites 0x3008 in this
  // record. The expected 0xabcd shows that the later of two records with the same key wins.
  second.words.push_back({8, 0xabcd});
  Platform p = testing::parseExact(testing::writeV1({}, {first, second, v1Record(9)}, "x"));
  const ClusterDesc& cluster = p.getCluster(Cluster::Cluster0);
  // Key 3 appears once, as Core2, and the unknown key 9 is kept under Core::Error rather than
  // dropped.
  EXPECT_EQ(cluster.getCores(), (std::vector<Core>{Core::Core2, Core::Error}));
  EXPECT_EQ(cluster.getCore(Core::Core2).getMemoryAddress(MemoryType::BUFFER), 0xabcdu);
  EXPECT_EQ(p.getGblWord(0), 0x900u + 168);  // key 9 is the highest
}

TEST(ParserV1, ShortOrLyingDescriptionsAreRefused) {
  const auto bytes = testing::writeV1({}, {v1Record(1), v1Record(2)}, "VelanOne");
  // Size 4 holds nothing but the version word, and 215 is one byte short of the 216-byte header.
  for (size_t size : {size_t{4}, size_t{215}}) {
    LogCapture log;
    Platform p = testing::parseExact(bytes.data(), size);
    EXPECT_TRUE(log.contains(kNotRetrieved)) << size;
  }
  // The description has 216 + 2 * 184 + 8 = 592 bytes, so neither a third record nor a name of
  // 5000 characters fits. The count 0xffffffff also catches 32-bit size arithmetic: 216 + 184 *
  // 0xffffffff wraps to 32, which would seem to fit.
  for (const auto& [offset, value] : {std::pair<size_t, uint32_t>{212, 3}, {212, 0xffffffff}, {4, 5000}}) {
    auto lying = bytes;
    DescriptionWriter w;
    w.u32(value);
    std::copy(w.bytes().begin(), w.bytes().end(), lying.begin() + offset);
    LogCapture log;
    Platform p = testing::parseExact(lying);
    EXPECT_TRUE(log.contains(kNotRetrieved)) << offset << " " << value;
  }
  // Only reading within bounds is demanded here; the refusals format 1 must give are the ones
  // checked above.
  expectTruncationsSafe(bytes, false);
}

// --- Format 2 ---------------------------------------------------------------

// Type order of the format-2 address rows, written out here rather than taken
// from the parser so that a wrong order there shows.
const MemoryType kV2Types[21] = {
    MemoryType::BUFFER,   MemoryType::BUFFERSE0,      MemoryType::BUFFERSE1,
    MemoryType::BUFFERSE2, MemoryType::MEM16,         MemoryType::ALMEM,
    MemoryType::DAMEM,    MemoryType::CAMEM,          MemoryType::AAMEM,
    MemoryType::SMEM,     MemoryType::WMEM,           MemoryType::DDR,
    MemoryType::IMEM,     MemoryType::DLMEM,          MemoryType::CLMEM,
    MemoryType::SRAMWMEM, MemoryType::SRAMACT,        MemoryType::SRAMWEIGHT,
    MemoryType::StatusRegister, MemoryType::ControlRegister, MemoryType::GLOBALIMEM};

LegacyDescription twoClusterDescription() {
  LegacyDescription d;
  // Cluster1 is listed before Cluster0 and its cores as 2, 1, so sorted results cannot come from
  // the input order. The index of core value 0xfffe follows the cluster that uses it, so a reader
  // has to gather the indices before it computes addresses.
  d.block = {BlockEntry{2, 1, {}}, BlockEntry{0x20000, 1, {2, 1}}, BlockEntry{0x10000, 0, {1, 0xfffe}},
             BlockEntry{0xfffe, 3, {}}};
  d.rows.assign(3, std::vector<uint64_t>(21, 0));
  // Row 0 is the base, row 1 the step per core index and row 2 the step per cluster index. Each
  // uses its own hex digit, so a sum shows its parts: 0x111000000 is type 0, cluster index 1, core
  // index 1.
  for (size_t t = 0; t < 21; ++t) {
    d.rows[0][t] = 0x100000000 * (t + 1);
    d.rows[1][t] = 0x1000000;
    d.rows[2][t] = 0x10000000;
  }
  return d;
}

TEST(ParserV2, AddressesComeFromRowsAndIndices) {
  LogCapture log;
  Platform p = testing::parseExact(testing::writeV2(twoClusterDescription()));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(p.getVendor(), "acme");
  EXPECT_EQ(p.getProduct(), "velan-legacy");
  EXPECT_EQ(p.getName(), "Velan");
  EXPECT_EQ(p.getClusters(), (std::vector<Cluster>{Cluster::Cluster0, Cluster::Cluster1}));
  const ClusterDesc& c1 = p.getCluster(Cluster::Cluster1);
  EXPECT_EQ(c1.getCores(), (std::vector<Core>{Core::Core0, Core::Core1}));
  // Core value 2 has index 1, cluster 0x20000 index 1: base + step per cluster + step per core.
  EXPECT_EQ(c1.getCore(Core::Core1).getMemoryAddress(MemoryType::BUFFER), 0x111000000u);
  // Core value 1 has no index entry: index 0.
  EXPECT_EQ(c1.getCore(Core::Core0).getMemoryAddress(MemoryType::BUFFER), 0x110000000u);
  EXPECT_EQ(c1.getCore(Core::Core0).getCluster(), Cluster::Cluster1);
  const ClusterDesc& c0 = p.getCluster(Cluster::Cluster0);
  // DDR is column 11, hence the base 0xc00000000. The global core has index 3 and Cluster0 index
  // 0, so only core steps are added.
  EXPECT_EQ(c0.getCore(Core::GlobalCore).getMemoryAddress(MemoryType::DDR), 0xc00000000u + 3 * 0x1000000);
  for (size_t t = 0; t < 21; ++t) {
    // The constant 0x11000000 is one cluster step, 0x10000000, plus one core step, 0x1000000.
    EXPECT_EQ(c1.getCore(Core::Core1).getMemoryAddress(kV2Types[t]), 0x100000000 * (t + 1) + 0x11000000)
        << getMemoryTypeName(kV2Types[t]);
    EXPECT_EQ(p.getAddressRow(0, kV2Types[t]), 0x100000000 * (t + 1));
  }
  EXPECT_EQ(c1.getCore(Core::Core1).getMemoryTypes().size(), 21u);
  // RMEM has no column in this format, so the core holds no address for it and the lookup throws.
  EXPECT_THROW(c1.getCore(Core::Core1).getMemoryAddress(MemoryType::RMEM), std::out_of_range);
  // Row types the format does not carry keep their sentinel.
  EXPECT_EQ(p.getAddressRow(0, MemoryType::MEM26), kUnset);
}

TEST(ParserV2, IndicesWrapIn64Bits) {
  LegacyDescription d;
  // The index -1 is stored as 0xffffffff and has to be sign-extended before the multiplication.
  // The result is then 0x10 - 0x20 = 0xfffffffffffffff0, whereas zero extension would give
  // 0x1ffffffff0.
  d.block = {BlockEntry{1, -1, {}}, BlockEntry{0x10000, 2, {1}}};
  d.rows.assign(3, std::vector<uint64_t>(21, 0));
  d.rows[0][0] = 0x10;
  d.rows[1][0] = 0x20;                   // core step, times -1
  d.rows[2][0] = 0x8000000000000000u;    // cluster step, times 2: wraps to 0
  Platform p = testing::parseExact(testing::writeV2(d));
  EXPECT_EQ(p.getCluster(Cluster::Cluster0).getCore(Core::Core0).getMemoryAddress(MemoryType::BUFFER),
            uint64_t{0x10} - 0x20);
}

TEST(ParserV2, CodeWordAndOverview) {
  // Codes 1 to 3 map to 0 to 2 and the values on either side to 0x7fffffff. Code 0 is included
  // because plain subtraction would turn it into -1.
  const std::pair<uint32_t, int32_t> codes[] = {{1, 0}, {2, 1}, {3, 2}, {4, 0x7fffffff}, {0, 0x7fffffff}};
  for (const auto& [code, expected] : codes) {
    LegacyDescription d;
    d.overview.code = code;
    // A version the reader does not know is expected to come back as 0x7fffffff as well, not as 9.
    d.overview.hardwareVersion = 9;
    Platform p = testing::parseExact(testing::writeV2(d));
    EXPECT_EQ(p.getOvlCode14(), expected) << code;
    EXPECT_EQ(p.getHardwareVersion(), 0x7fffffff);
    EXPECT_EQ(p.getHardwareId(), 3u);
  }
}

TEST(ParserV2, ValuesPart) {
  std::vector<char> values(402);
  DescriptionWriter w;
  // Even offsets get 1 to 200 and odd ones stay zero. Neighbouring fields thus differ, and
  // single-byte flags alternate between true and false.
  for (uint32_t offset = 0; offset < 400; offset += 2) {
    values[offset] = static_cast<char>(offset / 2 + 1);  // small distinct bytes
  }
  // Captures by reference, so the change to byte 52 below is seen when the expectations are
  // computed. It decodes little-endian on its own, independently of the parser.
  auto u64At = [&](size_t offset) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(values[offset + i]);
    return v;
  };
  auto u32At = [&](size_t offset) { return static_cast<uint32_t>(u64At(offset)); };
  // A byte with its top bit set: the field must read as 254, where a signed char would give -2.
  values[52] = static_cast<char>(0xfe);
  Platform p = testing::parseExact(testing::writeV2(LegacyDescription{}, values));
  EXPECT_EQ(p.getSysTrailer(0), u64At(0));
  EXPECT_EQ(p.getSysTrailer(1), u64At(8));
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(p.getLegacyWord(i), u64At(16 + 8 * i));
  EXPECT_EQ(p.getGblWord(0), u32At(40));
  EXPECT_EQ(p.getGblWord(1), u32At(44));
  EXPECT_EQ(p.getLegacyInt(0), u32At(48));
  EXPECT_EQ(p.getLegacyInt(1), 0xfeu);
  // Bytes 53 to 57 are single flags that do not follow the order of the switch numbers: 54 is
  // switch 2, 55 switch 0, 56 switch 4 and 57 switch 1.
  EXPECT_EQ(p.getLegacyFlag(1), values[53] != 0);
  EXPECT_EQ(p.getSwitch(2), values[54] != 0);
  EXPECT_EQ(p.getSwitch(0), values[55] != 0);
  EXPECT_EQ(p.getSwitch(4), values[56] != 0);
  EXPECT_EQ(p.getSwitch(1), values[57] != 0);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(p.getLegacyFlag(2 + i), values[58 + i] != 0);
  // From here on the 64-bit values sit at offsets that are not multiples of 8, since the run of
  // single bytes ends at 66.
  EXPECT_EQ(p.getLegacyWord(3), u64At(66));
  for (size_t i = 1; i <= 7; ++i) EXPECT_EQ(p.getGeneralParam(i), static_cast<int64_t>(u64At(74 + 8 * (i - 1))));
  for (size_t i = 9; i <= 16; ++i) EXPECT_EQ(p.getGeneralParam(i), static_cast<int64_t>(u64At(130 + 8 * (i - 9))));
  EXPECT_EQ(p.getLegacyWord(4), u64At(194));
  EXPECT_EQ(p.getLegacyWord(5), u64At(202));
  for (size_t i = 19; i <= 25; ++i) EXPECT_EQ(p.getGeneralParam(i), static_cast<int64_t>(u64At(210 + 8 * (i - 19))));
  EXPECT_EQ(p.getLegacyWord(6), u64At(266));
  EXPECT_EQ(p.getGeneralParam(34), static_cast<int64_t>(u64At(274)));
  EXPECT_EQ(p.getLegacyWord(7), u64At(282));
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(p.getVolValue(i), u64At(290 + 8 * i));
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(p.getLegacyWord(11 + i), u64At(338 + 8 * i));
  // Words 8 to 10 come after words 11 to 15. The last one starts at 394 and ends at 402, the end
  // of the values part.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(p.getLegacyWord(8 + i), u64At(378 + 8 * i));
  // Flags 0 and 10 have no byte in this format and stay false.
  EXPECT_EQ(p.getLegacyFlag(0), false);
  EXPECT_EQ(p.getLegacyFlag(10), false);
  EXPECT_EQ(p.getGeneralParam(0), static_cast<int64_t>(kUnset));
  EXPECT_EQ(p.getVolValue(7), kUnset);
}

TEST(ParserV2, WrongEndMarkKeepsValuesButBuildsNoClusters) {
  LegacyDescription d = twoClusterDescription();
  d.endMark = 0x12345677;
  LogCapture log;
  Platform p = testing::parseExact(testing::writeV2(d));
  // Compares the whole list, so the refusal must be logged once and nothing else with it.
  EXPECT_EQ(log.messages(), std::vector<std::string>{kNotRetrieved});
  EXPECT_TRUE(p.getClusters().empty());
  EXPECT_EQ(p.getVendor(), "acme");
  EXPECT_EQ(p.getAddressRow(0, MemoryType::BUFFER), 0x100000000u);
  // Zero rather than the unset sentinel, which shows that the values part was stored before the
  // end mark was checked.
  EXPECT_EQ(p.getSysTrailer(0), 0u);
}

TEST(ParserV2, TruncatedOrLyingDescriptionsAreRefused) {
  const auto bytes = testing::writeV2(twoClusterDescription());
  // The end mark is the last thing in the description, so no shorter prefix can contain it whole
  // and each one must be refused.
  expectTruncationsSafe(bytes, true);
  // An entry count, or a cluster's core count, beyond the block.
  LegacyDescription d = twoClusterDescription();
  // Version, three length-prefixed strings, the fixed overview bytes and the block size add up to
  // 61, the position of the block's entry count.
  const size_t blockStart = 4 + (4 + 4) + (4 + 12) + (4 + 5) + 20 + 4;
  // The block is 60 bytes with four entries, so a fifth would start past its end. Offset 20 is the
  // core count of the first cluster: nine cores from offset 24 end exactly at 60, leaving no room
  // for the two entries still to come.
  for (const auto& [offset, value] : {std::pair<size_t, uint32_t>{0, 0xffffffff}, {0, 5}, {20, 9}}) {
    auto lying = bytes;
    DescriptionWriter w;
    w.u32(value);
    std::copy(w.bytes().begin(), w.bytes().end(), lying.begin() + blockStart + offset);
    LogCapture log;
    Platform p = testing::parseExact(lying);
    EXPECT_TRUE(log.contains(kNotRetrieved)) << offset;
    EXPECT_TRUE(p.getClusters().empty());
  }
}

// --- Format 3 ---------------------------------------------------------------

const MemoryType kV3Types[10] = {
    MemoryType::BUFFER, MemoryType::WMEM,  MemoryType::MEM26,          MemoryType::DDR,
    MemoryType::IMEM,   MemoryType::DLMEM, MemoryType::CLMEM,          MemoryType::StatusRegister,
    MemoryType::ControlRegister, MemoryType::GLOBALIMEM};

LegacyDescription v3Description() {
  LegacyDescription d;
  // Core value 2 gets index 4 from an entry placed after the cluster; core value 1 has none and
  // uses index 0.
  d.block = {BlockEntry{0x10000, 0, {1, 2}}, BlockEntry{2, 4, {}}};
  d.rows = {std::vector<uint64_t>(10, 0x5000), std::vector<uint64_t>(10, 0x100), std::vector<uint64_t>(10, 0)};
  // Makes each column's base distinct, so a wrong type order shows. DDR, column 3, is 0x5003 for
  // Core0 and 0x5003 + 4 * 0x100 = 0x5403 for Core1.
  for (size_t t = 0; t < 10; ++t) d.rows[0][t] += t;
  return d;
}

testing::V3Values v3Values() {
  testing::V3Values v;
  for (size_t i = 0; i < 27; ++i) v.gnl[i] = static_cast<int64_t>(100 + i);
  for (size_t i = 0; i < 7; ++i) v.vol[i] = 200 + i;
  return v;
}

TEST(ParserV3, SectionsAndAddresses) {
  LogCapture log;
  Platform p = testing::parseExact(testing::writeV3(v3Description(), v3Values()));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(p.getName(), "Velan");
  EXPECT_EQ(p.getOvlCode14(), 2);
  const ClusterDesc& cluster = p.getCluster(Cluster::Cluster0);
  // An ASSERT, because the loop below looks up both cores.
  ASSERT_EQ(cluster.getCores(), (std::vector<Core>{Core::Core0, Core::Core1}));
  for (size_t t = 0; t < 10; ++t) {
    EXPECT_EQ(cluster.getCore(Core::Core1).getMemoryAddress(kV3Types[t]), 0x5000 + t + 4 * 0x100);
    EXPECT_EQ(cluster.getCore(Core::Core0).getMemoryAddress(kV3Types[t]), 0x5000 + t);
    EXPECT_EQ(p.getAddressRow(1, kV3Types[t]), 0x100u);
  }
  EXPECT_EQ(cluster.getCore(Core::Core0).getMemoryTypes().size(), 10u);
  EXPECT_THROW(cluster.getCore(Core::Core0).getMemoryAddress(MemoryType::RMEM), std::out_of_range);
  EXPECT_EQ(p.getAddressRow(0, MemoryType::BUFFERSE0), kUnset);

  EXPECT_EQ(p.getSysTrailer(0), 0x11u);
  EXPECT_EQ(p.getSysTrailer(1), 0x12u);
  EXPECT_EQ(p.getGblWord(0), 0x21u);
  EXPECT_EQ(p.getGblWord(1), 0x22u);
  const size_t gnl[27] = {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14, 15, 16,
                          19, 20, 21, 22, 23, 24, 25, 34, 35, 37, 38};
  // The table maps a value's position in the section to its parameter number, which skips some:
  // position 8 holds 108 and belongs to parameter 9, position 16 holds 116 and belongs to
  // parameter 19.
  for (size_t i = 0; i < 27; ++i) EXPECT_EQ(p.getGeneralParam(gnl[i]), static_cast<int64_t>(100 + i));
  for (size_t unset : {8u, 17u, 18u, 26u, 33u, 36u, 39u}) {
    EXPECT_EQ(p.getGeneralParam(unset), static_cast<int64_t>(kUnset)) << unset;
  }
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(p.getVolValue(i), 200 + i);
  EXPECT_EQ(p.getVolValue(6), kUnset);
  // The seventh and last value goes to slot 7, not 6, so slot 6 keeps the sentinel.
  EXPECT_EQ(p.getVolValue(7), 206u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(p.getCswValue(i), i + 1);
}

TEST(ParserV3, SwitchFlags) {
  // One flag set at a time: switches[2], [0], [4], legacyFlags[10], switches[1],
  // legacyFlags[2], [3], [4], switches[3].
  const std::pair<bool, size_t> targets[9] = {{true, 2},  {true, 0},   {true, 4},  {false, 10}, {true, 1},
                                              {false, 2}, {false, 3}, {false, 4}, {true, 3}};
  for (size_t i = 0; i < 9; ++i) {
    testing::V3Values v;
    std::fill(std::begin(v.swc), std::end(v.swc), 0);
    // Any nonzero byte has to count as true, hence 7 rather than 1.
    v.swc[i] = 7;
    Platform p = testing::parseExact(testing::writeV3(v3Description(), v));
    // In targets, true selects a switch and false a legacy flag. Going through all of both shows
    // that the byte sets its own target and nothing else.
    for (size_t s = 0; s < Platform::kSwitchCount; ++s) {
      EXPECT_EQ(p.getSwitch(s), targets[i].first && targets[i].second == s) << i << " switch " << s;
    }
    for (size_t f = 0; f < Platform::kLegacyFlagCount; ++f) {
      EXPECT_EQ(p.getLegacyFlag(f), !targets[i].first && targets[i].second == f) << i << " flag " << f;
    }
  }
}

TEST(ParserV3, WrongEndMarkKeepsStringsAndParameters) {
  LegacyDescription d = v3Description();
  d.endMark = 0x12345677;
  LogCapture log;
  Platform p = testing::parseExact(testing::writeV3(d, v3Values()));
  EXPECT_EQ(log.messages(), std::vector<std::string>{kNotRetrieved});
  EXPECT_TRUE(p.getClusters().empty());
  EXPECT_EQ(p.getVendor(), "acme");
  // Parameter 9 is at position 8 of the section, so its value is 100 + 8. Keeping it shows that
  // the sections are stored before the end mark is judged.
  EXPECT_EQ(p.getGeneralParam(9), 108);
  EXPECT_EQ(p.getCswValue(4), 5u);
}

TEST(ParserV3, MissingSection) {
  for (const char* tag : {".OVL", ".SDS", ".ABS", ".AGO", ".AGL", ".MSC", ".GBL", ".SWC", ".GNL",
                          ".VOL", ".CSW"}) {
    testing::V3Values v = v3Values();
    v.omit = {tag};
    LogCapture log;
    Platform p = testing::parseExact(testing::writeV3(v3Description(), v));
    // The failed search is logged first and the refusal second, each once, so parsing has to stop
    // at the first missing section.
    EXPECT_EQ(log.messages(), (std::vector<std::string>{kSeekFailed, kNotRetrieved})) << tag;
    EXPECT_TRUE(p.getClusters().empty()) << tag;
  }
}

TEST(ParserV3, GoOffset) {
  const std::string text = "...AGO.ABS";
  EXPECT_EQ(chipdesc::ParserV3::goOffset(chipdesc::ParserV3::ABS, text.data(), text.size()),
            text.data() + text.size());
  // The tag .AGO starts at index 2, behind two stray dots, and the result points just past it, at
  // index 6. The .ABS case above ends with the text, so its result is the one-past-the-end
  // pointer.
  EXPECT_EQ(chipdesc::ParserV3::goOffset(chipdesc::ParserV3::AGO, text.data(), text.size()), text.data() + 6);
  LogCapture log;
  EXPECT_EQ(chipdesc::ParserV3::goOffset(chipdesc::ParserV3::CSW, text.data(), text.size()), nullptr);
  EXPECT_TRUE(log.contains(kSeekFailed));
}

TEST(ParserV3, TruncatedDescriptionsAreRefused) {
  // As in format 2, the end mark comes last, so every shorter prefix must be refused.
  expectTruncationsSafe(testing::writeV3(v3Description(), v3Values()), true);
}

}  // namespace
}  // namespace ketrovan
