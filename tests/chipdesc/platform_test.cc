// Platform built from the built-in description: names, clusters, cores and their
// addresses, parameters, module table, defaults, and the lookups of absent keys.
#include "chipdesc/platform.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "description_writer.h"
#include "support/log_capture.h"

namespace ketrovan {
namespace {

using testing::LogCapture;

// Core value used for the one record per cluster that stands beside the four numbered cores. It
// also serves lookups of kKind1Core, although the built-in clusters list no core under that value.
constexpr auto kGlobalCore = Core::GlobalCore;
const auto kKind1Core = static_cast<Core>(0xfffd);

// The address table of the Velan2 description, for cluster c and core n (1 to 4)
// or the global core.
uint64_t expectedAddress(uint64_t c, Core core, MemoryType type) {
  const bool global = core == kGlobalCore;
  // Core values start at 1, so k is the zero-based core index. The global core takes k = 0 and
  // therefore shares core 0's BUFFER, WMEM, MEM26, DDR, DLMEM and CLMEM addresses.
  const uint64_t k = global ? 0 : static_cast<uint64_t>(core) - 1;
  // For cluster 1 and Core2 (value 3, k = 2) this is 0x100000000 + 0x10000000 + 0x2000000 =
  // 0x112000000.
  const uint64_t base = 0x100000000 + c * 0x10000000 + k * 0x1000000;
  // Numbered cores sit 0x100 apart, at offsets 0x000 to 0x300 of their cluster's 0x1000 step. The
  // global core has its own place at 0x800.
  const uint64_t status = global ? 0x10300800 + c * 0x1000 : 0x10300000 + c * 0x1000 + k * 0x100;
  switch (type) {
    case MemoryType::BUFFER: return base;
    case MemoryType::WMEM: return base + 0xb00000;
    case MemoryType::MEM26: return 0x109000000 + c * 0x10000000 + k * 0x400000;
    // Four cores of 0x80000000 fill exactly one cluster step of 0x200000000, so cluster 1 starts
    // where cluster 0's last core ends.
    case MemoryType::DDR: return 0x800000000 + c * 0x200000000 + k * 0x80000000;
    // The global core's IMEM does not follow base. It is the address that GLOBALIMEM gives for
    // each core of the same cluster.
    case MemoryType::IMEM: return global ? 0x108800000 + c * 0x10000000 : base + 0x800000;
    case MemoryType::DLMEM: return base + 0xa00000;
    case MemoryType::CLMEM: return base + 0x900000;
    case MemoryType::RMEM: return global ? 0x108c00000 + c * 0x10000000 : base + 0xc00000;
    case MemoryType::StatusRegister: return status;
    case MemoryType::ControlRegister: return status + 8;
    case MemoryType::GLOBALIMEM: return 0x108800000 + c * 0x10000000;
    // Not reached from EveryCoreAddress, which passes only the types in kCoreTypes, and each of
    // those has a case above.
    default: return 0;
  }
}

// The eleven types a built-in core record holds. EveryCoreAddress compares this list's length with
// the record's own, so a type added to the records must be added here and to expectedAddress.
const MemoryType kCoreTypes[] = {
    MemoryType::BUFFER, MemoryType::WMEM,  MemoryType::MEM26,          MemoryType::DDR,
    MemoryType::IMEM,   MemoryType::DLMEM, MemoryType::CLMEM,          MemoryType::RMEM,
    MemoryType::StatusRegister, MemoryType::ControlRegister, MemoryType::GLOBALIMEM};

// Passes only if the lookup throws std::out_of_range with exactly this text. The standard does not
// fix the message of std::map::at, so the wording matters as well as the type. An exception of
// another type leaves the helper and fails the calling test.
void expectThrowsMissingKey(const std::function<void()>& lookup) {
  try {
    lookup();
    // Reached only when the lookup returned. The failure is non-fatal, so a loop over many keys
    // goes on and reports each one.
    ADD_FAILURE() << "no exception";
  } catch (const std::out_of_range& error) {
    EXPECT_STREQ(error.what(), "invalid map<K, T> key");
  }
}

TEST(PlatformBuiltin, ParsesSilently) {
  // The capture has to exist before the Platform, because parsing and its logging happen during
  // construction.
  LogCapture log;
  Platform platform;
  EXPECT_TRUE(log.lines().empty());
}

TEST(PlatformBuiltin, NamesAndOverview) {
  Platform p;
  EXPECT_EQ(p.getVendor(), "ketrovan");
  EXPECT_EQ(p.getProduct(), "velan2-v4");
  EXPECT_EQ(p.getName(), "Velan2");
  EXPECT_EQ(p.getOvlWord0(), 5u);
  EXPECT_EQ(p.getHardwareId(), 3u);
  EXPECT_EQ(p.getHardwareVersion(), 3);
  EXPECT_TRUE(p.getOvlFlag9());
  EXPECT_EQ(p.getOvlWord10(), 25u);
  // The accessor returns a translated code, not the stored word: the parser tests show word 3
  // giving 2, and words 0 and 5 giving 0x7fffffff.
  EXPECT_EQ(p.getOvlCode14(), 2);
  EXPECT_TRUE(p.getOvlFlag18());
  EXPECT_TRUE(p.getOvlFlag19());
}

TEST(PlatformBuiltin, ClustersAndCores) {
  Platform p;
  EXPECT_EQ(p.getClusters(), (std::vector<Cluster>{Cluster::Cluster0, Cluster::Cluster1}));
  for (Cluster cluster : p.getClusters()) {
    const ClusterDesc& desc = p.getCluster(cluster);
    EXPECT_EQ(desc.getId(), cluster);
    // Vectors compare in order, so this also fixes the listing order, with the global core last.
    EXPECT_EQ(desc.getCores(),
              (std::vector<Core>{Core::Core0, Core::Core1, Core::Core2, Core::Core3, kGlobalCore}));
    for (Core core : desc.getCores()) {
      EXPECT_EQ(desc.getCore(core).getId(), core);
      EXPECT_EQ(desc.getCore(core).getCluster(), cluster);
    }
  }
}

TEST(PlatformBuiltin, EveryCoreAddress) {
  Platform p;
  for (uint64_t c = 0; c < 2; ++c) {
    // Cluster values are multiples of 0x10000 starting at one: c = 0 gives 0x10000 and c = 1 gives
    // 0x20000.
    const ClusterDesc& cluster = p.getCluster(static_cast<Cluster>(0x10000 * (c + 1)));
    for (Core core : cluster.getCores()) {
      const CoreDesc& desc = cluster.getCore(core);
      // The loop below checks only listed types, so an unexpected extra type would show up only
      // here.
      EXPECT_EQ(desc.getMemoryTypes().size(), std::size(kCoreTypes));
      for (MemoryType type : kCoreTypes) {
        EXPECT_EQ(getMemoryAddress(desc, type), expectedAddress(c, core, type))
            << "cluster " << c << " core " << static_cast<uint32_t>(core) << " "
            << getMemoryTypeName(type);
      }
    }
  }
}

// Hand-written numbers, so that a mistake in the expectedAddress formula cannot hide behind
// itself. DDR, for example, is 0x800000000 + 0x200000000 + 2 * 0x80000000 = 0xb00000000.
TEST(PlatformBuiltin, LiteralAddressExamples) {
  Platform p;
  const CoreDesc core3 = p.getCluster(Cluster::Cluster1).getCore(Core::Core2);  // core n = 3
  EXPECT_EQ(core3.getMemoryAddress(MemoryType::BUFFER), 0x112000000u);
  EXPECT_EQ(core3.getMemoryAddress(MemoryType::IMEM), 0x112800000u);
  EXPECT_EQ(core3.getMemoryAddress(MemoryType::DDR), 0xb00000000u);
  EXPECT_EQ(core3.getMemoryAddress(MemoryType::StatusRegister), 0x10301200u);
  EXPECT_EQ(core3.getMemoryAddress(MemoryType::ControlRegister), 0x10301208u);
  const CoreDesc global = p.getCluster(Cluster::Cluster0).getCore(kGlobalCore);
  EXPECT_EQ(global.getMemoryAddress(MemoryType::IMEM), 0x108800000u);
  EXPECT_EQ(global.getMemoryAddress(MemoryType::RMEM), 0x108c00000u);
  EXPECT_EQ(global.getMemoryAddress(MemoryType::StatusRegister), 0x10300800u);
}

TEST(PlatformBuiltin, Kind1CoreValueIsServedByTheGlobalCore) {
  Platform p;
  for (Cluster cluster : p.getClusters()) {
    const CoreDesc& viaKind1 = p.getCluster(cluster).getCore(kKind1Core);
    const CoreDesc& global = p.getCluster(cluster).getCore(kGlobalCore);
    // Comparing addresses shows that both lookups return the same stored record, not two equal
    // ones.
    EXPECT_EQ(&viaKind1, &global);
    EXPECT_EQ(viaKind1.getId(), kGlobalCore);
  }
}

// Absent keys do not throw at cluster or core level. They yield an Error object with no entries,
// and the exception comes only when a memory address is asked of it.
TEST(PlatformBuiltin, AbsentClusterAndCore) {
  Platform p;
  const ClusterDesc& absent = p.getCluster(static_cast<Cluster>(0x30000));
  EXPECT_EQ(absent.getId(), Cluster::Error);
  EXPECT_TRUE(absent.getCores().empty());
  const CoreDesc& core = absent.getCore(Core::Core0);
  EXPECT_EQ(core.getId(), Core::Error);
  EXPECT_EQ(core.getCluster(), Cluster::Error);
  for (int32_t t = 0; t < kMemoryTypeCount; ++t) {
    expectThrowsMissingKey([&] { core.getMemoryAddress(static_cast<MemoryType>(t)); });
  }
  // A lookup never adds entries.
  EXPECT_EQ(p.getClusters().size(), 2u);
  const CoreDesc& absentCore = p.getCluster(Cluster::Cluster0).getCore(static_cast<Core>(7));
  EXPECT_EQ(absentCore.getId(), Core::Error);
  expectThrowsMissingKey([&] { getMemoryAddress(absentCore, MemoryType::IMEM); });
  EXPECT_EQ(p.getCluster(Cluster::Cluster0).getCores().size(), 5u);
}

// A core that exists still throws for a type it has no address for, instead of returning 0 or a
// sentinel.
TEST(PlatformBuiltin, MissingMemoryTypeThrows) {
  Platform p;
  for (Cluster cluster : p.getClusters()) {
    for (Core core : p.getCluster(cluster).getCores()) {
      expectThrowsMissingKey(
          [&] { p.getCluster(cluster).getCore(core).getMemoryAddress(MemoryType::IMEMINIT); });
    }
  }
}

TEST(PlatformBuiltin, AddressRowsKeepTheirSentinels) {
  Platform p;
  EXPECT_EQ(p.getAddressRow(0, MemoryType::DDR), 0xdeadc0dedeadc0deu);
  int rowTypes = 0;
  for (uint32_t row = 0; row < 3; ++row) {
    for (int32_t t = 0; t < kMemoryTypeCount; ++t) {
      const auto type = static_cast<MemoryType>(t);
      // Values 0 to 26 without 8 to 11 and without 19: 27 - 4 - 1 = 22 types per row.
      const bool inRow = t <= 26 && !(t >= 8 && t <= 11) && t != 19;
      EXPECT_EQ(Platform::isAddressRowType(type), inRow) << t;
      if (inRow) {
        ++rowTypes;
        EXPECT_EQ(p.getAddressRow(row, type), 0xdeadc0dedeadc0deu);
      } else {
        expectThrowsMissingKey([&] { p.getAddressRow(row, type); });
      }
    }
  }
  // Guards the loop itself: if kMemoryTypeCount shrank to 26 or less, fewer types would be visited
  // and the total would fall below 66.
  EXPECT_EQ(rowTypes, 3 * 22);
  expectThrowsMissingKey([&] { p.getAddressRow(3, MemoryType::DDR); });
  expectThrowsMissingKey([&] { p.getAddressRow(0, MemoryType::DDRIMEM); });
}

TEST(PlatformBuiltin, SectionValues) {
  Platform p;
  EXPECT_EQ(p.getSysTrailer(0), 0xdeadffffu);
  EXPECT_EQ(p.getSysTrailer(1), 0xc0debeefu);
  EXPECT_EQ(p.getGblWord(0), 4u);
  EXPECT_EQ(p.getGblWord(1), 0u);
  // Only index 1 is off, so reading the section one entry too early or late would move the false
  // and be noticed.
  const bool switches[11] = {true, false, true, true, true, true, true, true, true, true, true};
  for (size_t i = 0; i < 11; ++i) EXPECT_EQ(p.getSwitch(i), switches[i]) << i;
  EXPECT_TRUE(p.getSwitch6());
  EXPECT_EQ(p.getGeneralParam9(), 64);
  EXPECT_EQ(p.getGeneralParam10(), 64);
  const uint64_t vol[8] = {0x100, 0x100, 0x100, 0x80, 0x80, 0x80, 0x10, 0x1000};
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(p.getVolValue(i), vol[i]) << i;
  const uint32_t csw[5] = {3, 0, 0, 1, 1024};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(p.getCswValue(i), csw[i]) << i;
}

TEST(PlatformBuiltin, ModuleTable) {
  Platform p;
  // Character f of string i is flag f of module i, so module 8 has flag 0 alone. The string
  // comparison also requires kFlagCount to be 15.
  const char* flags[9] = {"000000000000000", "111011111101111", "111011001100000",
                          "100000001100000", "110000101100000", "100000001100000",
                          "100000001100000", "100000001100000", "100000000000000"};
  const auto& modules = p.getModules();
  ASSERT_EQ(modules.size(), 9u);
  for (int32_t i = 0; i < 9; ++i) {
    const ModuleDesc& module = modules.at(i);
    EXPECT_EQ(module.getIndex(), static_cast<uint32_t>(i));
    std::string actual;
    for (int f = 0; f < ModuleDesc::kFlagCount; ++f) actual += module.getFlag(f) ? '1' : '0';
    EXPECT_EQ(actual, flags[i]) << "module " << i;
  }
}

// Parsing the built-in description leaves these at their initial values. The second integer starts
// at 0x7fffffff, unlike the first.
TEST(PlatformBuiltin, LegacyValuesKeepTheirDefaults) {
  Platform p;
  for (size_t i = 0; i < Platform::kLegacyWordCount; ++i) EXPECT_EQ(p.getLegacyWord(i), 0xdeadc0dedeadc0deu);
  EXPECT_EQ(p.getLegacyInt(0), 0xdeadc0deu);
  EXPECT_EQ(p.getLegacyInt(1), 0x7fffffffu);
  for (size_t i = 0; i < Platform::kLegacyFlagCount; ++i) EXPECT_FALSE(p.getLegacyFlag(i));
}

TEST(PlatformBuiltin, CopiedCoreRecordsKeepTheirClusterLink) {
  // Declared outside the block so that the copied records outlive every Platform they came from.
  std::vector<CoreDesc> cores;
  {
    Platform p;
    for (Cluster cluster : p.getClusters()) {
      for (Core core : p.getCluster(cluster).getCores()) cores.push_back(p.getCluster(cluster).getCore(core));
    }
    Platform copy = p;
    // With size 0 nothing is parsed, so the assignment leaves p empty while copy must still hold
    // its own records. The temporary byte vector lives until the end of this statement, long
    // enough for the constructor.
    p = Platform(testing::builtinBytes().data(), 0);  // the original's records are gone
    EXPECT_EQ(copy.getCluster(Cluster::Cluster1).getCore(Core::Core3).getCluster(), Cluster::Cluster1);
  }
  ASSERT_EQ(cores.size(), 10u);
  EXPECT_EQ(cores.front().getCluster(), Cluster::Cluster0);
  EXPECT_EQ(cores.back().getCluster(), Cluster::Cluster1);
  Platform fresh;
  EXPECT_EQ(fresh.getCluster(cores.back().getCluster()).getId(), Cluster::Cluster1);
}

// Lookups on a shared const Platform must not write. The threads use the absent cluster and the
// redirected core, the two paths where a lazily added entry would be a data race.
TEST(PlatformBuiltin, ConcurrentReaders) {
  const Platform p;
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (p.getCluster(static_cast<Cluster>(0x30000)).getId() != Cluster::Error) ++mismatches;
        if (p.getCluster(Cluster::Cluster1).getCore(kKind1Core).getMemoryAddress(MemoryType::IMEM) !=
            0x118800000u) {
          ++mismatches;
        }
      }
    });
  }
  // Joining comes before the final read of mismatches, and before p and the counter, which the
  // threads hold by reference, go out of scope.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, 0);
}

TEST(PlatformDescription, UnknownVersionGivesAnEmptyPlatform) {
  for (uint32_t version : {0u, 5u, 0xffffffffu}) {
    auto bytes = testing::builtinBytes();
    testing::DescriptionWriter patch;
    patch.u32(version);
    // Replaces only the leading version word; the rest stays a valid format 4 body, so the refusal
    // can come only from the version.
    std::copy(patch.bytes().begin(), patch.bytes().end(), bytes.begin());
    LogCapture log;
    Platform p = testing::parseExact(bytes);
    EXPECT_TRUE(p.getClusters().empty());
    EXPECT_EQ(p.getVendor(), "");
    EXPECT_EQ(p.getHardwareId(), 0xdeadc0deu);
    EXPECT_EQ(p.getHardwareVersion(), 0x7fffffff);
    EXPECT_EQ(p.getGeneralParam10(), static_cast<int64_t>(0xdeadc0dedeadc0deu));
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Hardware information could not be retrieved."});
    EXPECT_EQ(log.lines().at(0).front(), 'E');
  }
}

// Sizes 0 to 3 cannot hold the 32-bit version word, so the result must be empty and logged, as for
// an unknown version.
TEST(PlatformDescription, TooShortForAVersionWord) {
  const auto bytes = testing::builtinBytes();
  for (size_t size = 0; size < 4; ++size) {
    LogCapture log;
    Platform p = testing::parseExact(bytes.data(), size);
    EXPECT_TRUE(p.getClusters().empty());
    EXPECT_TRUE(log.contains("Hardware information could not be retrieved."));
  }
}

TEST(MemoryTypeNames, Table) {
  // Values 16 and 26 lie inside the numbered range yet are named "Error", just like 31, -1 and
  // 1000 outside it.
  const std::pair<int32_t, const char*> cases[] = {
      {0, "IMEM"},          {1, "CLMEM"},      {2, "DLMEM"},          {3, "ALMEM"},
      {4, "DAMEM"},         {5, "CAMEM"},      {6, "AAMEM"},          {7, "DDR"},
      {8, "DDRIMEM"},       {9, "DDRCLMEM"},   {10, "DDRDLMEM"},      {11, "DDRWEIGHT"},
      {12, "BUFFER"},       {13, "BUFFERSE0"}, {14, "BUFFERSE1"},     {15, "BUFFERSE2"},
      {16, "Error"},        {17, "WMEM"},      {18, "SMEM"},          {19, "BRAM"},
      {20, "SRAMWMEM"},     {21, "SRAMACT"},   {22, "SRAMWEIGHT"},    {23, "GLOBALIMEM"},
      {24, "Status Register"}, {25, "Control Register"}, {26, "Error"}, {27, "IMEMINIT"},
      {28, "IMEMINITSTART"}, {29, "DDRSRAM"},  {30, "RMEM"},          {31, "Error"},
      {-1, "Error"},        {1000, "Error"},
  };
  for (const auto& [value, name] : cases) {
    EXPECT_EQ(getMemoryTypeName(static_cast<MemoryType>(value)), name) << value;
  }
}

}  // namespace
}  // namespace ketrovan
