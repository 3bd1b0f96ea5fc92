// Register memory: images and the words written per slot and core, refused
// entries, supplementary arguments, and the dump setting and dump.
#include "vyruntime/engine/register_memory.h"

#include <cstring>
#include <fstream>
#include <iterator>

#include <chipdesc/platform.h>
#include <gtest/gtest.h>

#include "os/os_clock.h"
#include "engine_fixture.h"
#include "support/env_guard.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "vyruntime/card/accelerator_impl.h"
#include "vyruntime/engine/activation_manager.h"
#include "vyruntime/engine/npu_task.h"
#include "zrb/zrb.h"

namespace ketrovan {
namespace {

using testing::LogCapture;

using testing::kEngineCore0;
using testing::kEngineCore1;
// Stands beside the two engine cores as the global core of Cluster0: the watchdog's own core in
// the group test, and a core without designations in the dump failure test.
const CoreId kGlobal0{Cluster::Cluster0, Core::GlobalCore};

// The base that register addresses count from: a register with index i lies at this address plus 4
// * i, which entries, mark and words rely on.
uint64_t rmemOf(const CoreId& core) {
  return Platform().getCluster(core.cluster).getCore(core.core).getMemoryAddress(MemoryType::RMEM);
}

// Register entries of the given types at consecutive indices from first, on each core.
CoreRmemMap entries(const std::vector<CoreId>& cores, uint32_t first, const std::vector<uint8_t>& types) {
  // Index and address of an entry agree here: types {1, 2, 3, 14} from 10 give indices 10 to 13 at
  // base + 40, 44, 48 and 52. Tests of refused entries break that agreement afterwards by changing
  // one of the two. The 4ull makes the offset 64 bits wide, like the address.
  CoreRmemMap map;
  for (const CoreId& core : cores)
    for (size_t j = 0; j < types.size(); ++j)
      map[core].push_back({types[j], first + static_cast<uint32_t>(j), rmemOf(core) + 4ull * (first + j)});
  return map;
}

class RegisterMemoryTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // Taken after the base fixture has set up, so a later difference in the count comes from what
    // the test itself maps and fails to give back.
    mapped = card()->mappingCount();
    // Slot s of bundle 0 has the activation offset 0x1000 * (s + 1).
    activations.offsets = {{0x1000, 0x2000}};
  }

  // Fills n words of the core's register memory from index first with a marker.
  void mark(const CoreId& core, uint32_t first, size_t n) {
    // The ASSERT below returns from this helper only, so a failed write marks the test as failed
    // but does not stop it.
    std::vector<uint32_t> words(n, 0xAAAAAAAA);
    ASSERT_TRUE(card()->writeMemory(rmemOf(core) + 4ull * first, words.data(), 4 * n));
  }
  // Uses EXPECT because a gtest ASSERT needs a function that returns void. After a failed read the
  // zeros the vector began with come back.
  std::vector<uint32_t> words(const CoreId& core, uint32_t first, size_t n) {
    std::vector<uint32_t> out(n);
    EXPECT_TRUE(card()->readMemory(rmemOf(core) + 4ull * first, out.data(), 4 * n));
    return out;
  }

  size_t mapped = 0;
  // Offsets are looked up by bundle, then by slot: offsets[0][1] is 0x2000. A test that uses a
  // second bundle has to add a row for it.
  ActivationManager activations;
};

// Values pair with the bundle's entries by position, not by register index: value 0 belongs to the
// first entry, whatever index that entry has.
NPUTask taskOf(int32_t bundle, std::vector<int32_t> values) {
  NPUTask task;
  task.npu_op_idx = bundle;
  task.rmem_values = std::move(values);
  return task;
}

constexpr uint32_t kMark = 0xAAAAAAAA;

TEST_F(RegisterMemoryTest, ImageSpansTheEntriesAndOnlyFilledWordsAreWritten) {
  // Indices 10 to 13: two values, an argument register and the start-offset register.
  const CoreRmemMap bundle = entries({kEngineCore0}, 10, {1, 2, 3, 14});
  std::vector<bool> post;
  {
    // The inner scope destroys the RegisterMemory before the mapping count is compared at the end
    // of the test; without it the images would still be mapped then.
    RegisterMemory rmem(accelerator->device(), false);
    ASSERT_EQ(rmem.setUp({&bundle}, {kEngineCore0}, {kEngineCore0}, post), StatusCode::OK);
    ASSERT_EQ(rmem.images().size(), 1u);
    // Four entries of 4 bytes each make 16 bytes, and base is the register index of the first
    // entry, not an address.
    EXPECT_EQ(rmem.images()[0].size, 16u);
    EXPECT_EQ(rmem.images()[0].base, 10);
    EXPECT_EQ(post, std::vector<bool>{true});
    EXPECT_TRUE(rmem.always());
    mark(kEngineCore0, 10, 4);
    // Values 9 and 10 are supplied for types 3 and 14 all the same, yet those words must keep the
    // marker: init fills only the entries of types 1 and 2 here.
    ASSERT_EQ(rmem.init(taskOf(0, {7, 8, 9, 10}), -1, false, -1, activations), StatusCode::OK);
    EXPECT_EQ(words(kEngineCore0, 10, 4), (std::vector<uint32_t>{7, 8, kMark, kMark}));
    // Types outside 0, 13, 16, 17: written before every run, slot unchanged.
    ASSERT_EQ(rmem.init(taskOf(0, {5, 6, 0, 0}), -1, false, -1, activations), StatusCode::OK);
    EXPECT_EQ(words(kEngineCore0, 10, 2), (std::vector<uint32_t>{5, 6}));
  }
  // Images and the scratch word went back to the device.
  EXPECT_EQ(card()->mappingCount(), mapped);
}

TEST_F(RegisterMemoryTest, SlotOnlyRegistersAreWrittenWhenTheSlotChangesOrOnReload) {
  // Index 4: zero; 5: input offset; 6: output offset (same table in mode 0).
  const CoreRmemMap bundle = entries({kEngineCore0}, 4, {0, 13, 17});
  std::vector<bool> post;
  RegisterMemory rmem(accelerator->device(), false);
  ASSERT_EQ(rmem.setUp({&bundle}, {kEngineCore0}, {kEngineCore0}, post), StatusCode::OK);
  EXPECT_FALSE(rmem.always());
  EXPECT_EQ(post, std::vector<bool>{false});
  struct Case {
    int32_t slot;
    bool reload;
    int32_t lastSlot;
    bool written;
    uint32_t offset;
  };
  // Slot 1 gives offsets[0][1] = 0x2000 and slot 0 gives 0x1000. A reload writes even on the same
  // slot; without one, an equal last slot skips the write and a different one brings it back. Slot
  // -1 has no activation offset, so both offset registers receive 0.
  for (const Case& c : {Case{1, true, 1, true, 0x2000}, Case{1, false, 1, false, 0}, Case{1, false, 0, true, 0x2000},
                        Case{0, true, 0, true, 0x1000}, Case{-1, false, 0, true, 0}}) {
    SCOPED_TRACE(c.slot);
    // Marked again in each round, so that a skipped write shows as the marker and not as a value
    // left over from the round before.
    mark(kEngineCore0, 4, 3);
    ASSERT_EQ(rmem.init(taskOf(0, {}), c.slot, c.reload, c.lastSlot, activations), StatusCode::OK);
    const std::vector<uint32_t> expected =
        c.written ? std::vector<uint32_t>{0, c.offset, c.offset} : std::vector<uint32_t>{kMark, kMark, kMark};
    EXPECT_EQ(words(kEngineCore0, 4, 3), expected);
  }
}

// A watchdog whose programs stay loaded runs its bundles in turn on one slot:
// each run of another bundle than the last still writes that bundle's image.
TEST_F(RegisterMemoryTest, SlotOnlyRegistersAreWrittenWhenTheBundleChanges) {
  const CoreRmemMap first = entries({kEngineCore0}, 4, {13});
  const CoreRmemMap second = entries({kEngineCore0}, 8, {13});
  activations.offsets = {{0x1000, 0x2000}, {0x3000, 0x4000}};
  std::vector<bool> post;
  RegisterMemory rmem(accelerator->device(), false);
  ASSERT_EQ(rmem.setUp({&first, &second}, {kEngineCore0}, {kEngineCore0}, post), StatusCode::OK);
  ASSERT_FALSE(rmem.always());
  struct Case {
    int32_t bundle;
    bool written;
    uint32_t offset;
  };
  // Slot and last slot are both 1 and reload is false throughout, so only the bundle decides. The
  // first run writes since no bundle ran before it; bundle 1 then takes offsets[1][1] = 0x4000.
  // The final return to bundle 0 writes again, which shows that the last bundle run counts, not
  // whether a bundle was ever written.
  for (const Case& c : {Case{0, true, 0x2000}, Case{0, false, 0}, Case{1, true, 0x4000}, Case{1, false, 0},
                        Case{0, true, 0x2000}}) {
    SCOPED_TRACE(c.bundle);
    const uint32_t index = c.bundle == 0 ? 4 : 8;
    mark(kEngineCore0, index, 1);
    ASSERT_EQ(rmem.init(taskOf(c.bundle, {}), 1, false, 1, activations), StatusCode::OK);
    EXPECT_EQ(words(kEngineCore0, index, 1), std::vector<uint32_t>{c.written ? c.offset : kMark});
  }
}

TEST_F(RegisterMemoryTest, GroupWatchdogWritesEveryTargetCoreOfItsCluster) {
  const CoreRmemMap bundle = entries({kGlobal0, kEngineCore0, kEngineCore1}, 2, {1, 1});
  std::vector<bool> post;
  RegisterMemory rmem(accelerator->device(), false);
  // The second argument holds the watchdog's own core and the third the cores to write. rmemCores
  // must return the third list in the order given.
  ASSERT_EQ(rmem.setUp({&bundle}, {kGlobal0}, {kEngineCore0, kEngineCore1, kGlobal0}, post), StatusCode::OK);
  EXPECT_EQ(rmem.rmemCores(), (std::vector<CoreId>{kEngineCore0, kEngineCore1, kGlobal0}));
  for (const CoreId& core : {kEngineCore0, kEngineCore1}) mark(core, 2, 2);
  ASSERT_EQ(rmem.init(taskOf(0, {3, 4}), 0, false, 0, activations), StatusCode::OK);
  for (const CoreId& core : {kEngineCore0, kEngineCore1}) EXPECT_EQ(words(core, 2, 2), (std::vector<uint32_t>{3, 4}));
}

TEST_F(RegisterMemoryTest, InvalidTypesAndMissingValuesWriteNothing) {
  struct Case {
    uint8_t type;
    std::vector<int32_t> values;
    StatusCode status;
    std::string line;
  };
  // The type is logged in hex, so 12 reads 0xc and 22 reads 0x16. The last case has a valid type
  // but one value for two entries; its message counts entries from zero, so it names entry 1
  // although the register index is 9.
  for (const Case& c : {Case{12, {1, 1}, StatusCode::Model_InvalidRmemType, "Failed to write RMEM: Invalid RmemType, 0xc"},
                        Case{22, {1, 1}, StatusCode::Model_InvalidRmemType, "Failed to write RMEM: Invalid RmemType, 0x16"},
                        Case{255, {1, 1}, StatusCode::Model_InvalidRmemType, "Failed to write RMEM: Invalid RmemType, 0xff"},
                        Case{1, {1}, StatusCode::Model_InvalidRmemType, "Failed to write RMEM: no value for register entry 1"}}) {
    SCOPED_TRACE(static_cast<int>(c.type));
    // The entry of type 1 comes first and has a value. Its word must keep the marker too, so a
    // refusal of the second entry leaves no half-written image behind.
    const CoreRmemMap bundle = entries({kEngineCore0}, 8, {1, c.type});
    std::vector<bool> post;
    RegisterMemory rmem(accelerator->device(), false);
    // An unknown type passes setUp and is refused only by init, so a caller has to check the
    // status of both.
    ASSERT_EQ(rmem.setUp({&bundle}, {kEngineCore0}, {kEngineCore0}, post), StatusCode::OK);
    mark(kEngineCore0, 8, 2);
    LogCapture log;
    EXPECT_EQ(rmem.init(taskOf(0, c.values), 0, true, 0, activations), c.status);
    testing::expectError(log, c.line);
    EXPECT_EQ(words(kEngineCore0, 8, 2), (std::vector<uint32_t>{kMark, kMark}));
  }
}

TEST_F(RegisterMemoryTest, EntriesOutsideTheirImageAreRefusedAtSetUp) {
  std::vector<bool> post;
  // An index that does not match the entry's address.
  CoreRmemMap bundle = entries({kEngineCore0}, 8, {1, 1});
  // The address still belongs to index 9, so index and address now disagree; the error names the
  // index, 100.
  bundle[kEngineCore0][1].index = 100;
  {
    RegisterMemory rmem(accelerator->device(), false);
    LogCapture log;
    EXPECT_EQ(rmem.setUp({&bundle}, {kEngineCore0}, {kEngineCore0}, post), StatusCode::Model_BrokenZRB);
    testing::expectError(log, "Register entry 100 of bundle 0 lies outside its register image.");
  }
  // An address below the core's register memory.
  bundle = entries({kEngineCore0}, 8, {1});
  bundle[kEngineCore0][0].address = 16;
  {
    RegisterMemory rmem(accelerator->device(), false);
    LogCapture log;
    EXPECT_EQ(rmem.setUp({&bundle}, {kEngineCore0}, {kEngineCore0}, post), StatusCode::Model_BrokenZRB);
  }
  // A bundle without entries for the watchdog's core.
  bundle = entries({kEngineCore1}, 8, {1});
  RegisterMemory rmem(accelerator->device(), false);
  // A core missing from the bundle's map makes setUp throw, where the two cases above return a
  // status.
  EXPECT_THROW(rmem.setUp({&bundle}, {kEngineCore0}, {kEngineCore0}, post), std::out_of_range);
  // The last RegisterMemory is still alive here, so the count shows that a setUp that throws keeps
  // no mapping, even before the destructor runs.
  EXPECT_EQ(card()->mappingCount(), mapped + 0);
}

TEST_F(RegisterMemoryTest, SupplementaryArgumentsGoToTheRegistersTheProgramLists) {
  // Types 3, 5, 4 at indices 20 to 22 on both cores; the program lists 4 then 3.
  const CoreRmemMap bundle = entries({kEngineCore0, kEngineCore1}, 20, {3, 5, 4});
  std::vector<bool> post;
  RegisterMemory rmem(accelerator->device(), false);
  ASSERT_EQ(rmem.setUp({&bundle}, {kEngineCore0, kEngineCore1}, {kEngineCore0, kEngineCore1}, post), StatusCode::OK);
  for (const CoreId& core : {kEngineCore0, kEngineCore1}) mark(core, 20, 3);
  NPUTask task;
  task.supplementary = true;
  // Arguments follow the order of the program's list, not that of the entries: 41 goes to type 4
  // at index 22 and 31 to type 3 at index 20. Type 5 at index 21 is not listed and keeps its
  // marker.
  task.rmem_args = {41, 31};
  ASSERT_EQ(rmem.initSupplementary(task, {4, 3}, {&bundle}), StatusCode::OK);
  for (const CoreId& core : {kEngineCore0, kEngineCore1}) EXPECT_EQ(words(core, 20, 3), (std::vector<uint32_t>{31, kMark, 41}));

  // A missing argument or a core without registers fails the task.
  LogCapture log;
  task.rmem_args = {41};
  EXPECT_EQ(rmem.initSupplementary(task, {4, 3}, {&bundle}), StatusCode::Model_BrokenZRB);
  testing::expectError(log, "Failed to write RMEM: no argument 1 for the supplementary program");
  log.clear();
  // One argument is enough for the list {3}, so this call can fail only because the bundle lacks
  // the second core that setUp was given.
  const CoreRmemMap other = entries({kEngineCore0}, 20, {3});
  EXPECT_EQ(rmem.initSupplementary(task, {3}, {&other}), StatusCode::Model_BrokenZRB);
  testing::expectError(log, "Failed to write RMEM: bundle 0 has no registers for core 10002");
}

TEST(DumpSettingTest, ValuesAreReadOrLeaveDumpingOff) {
  struct Case {
    std::string value;
    bool on;
    bool interleaved;
    int32_t delay;
    std::string dir;
  };
  const std::string longDelay(30, '1');
  // Only a capital O before the separator turns interleaving on, and without a semicolon dumping
  // stays off. The delay is read like a leading integer: spaces are skipped, "-12ms" stops at the
  // m, "abc" gives 0, and 29 nines are clamped to 2147483647, while 30 digits are refused. The
  // directory gets a closing slash unless it has one, so an empty one becomes "/".
  for (const Case& c : {Case{"O:250;/tmp/d", true, true, 250, "/tmp/d/"},
                        Case{"X:250;/tmp/d/", true, false, 250, "/tmp/d/"},
                        Case{"o;", true, false, 0, "/"},
                        Case{"O:  -12ms;d", true, true, -12, "d/"},
                        Case{"O:abc;d", true, true, 0, "d/"},
                        Case{"O:" + std::string(29, '9') + ";d", true, true, 2147483647, "d/"},
                        Case{"O", false, false, 0, ""},
                        Case{"O:250", false, false, 0, ""},
                        Case{"O:" + longDelay + ";d", false, false, 0, ""}}) {
    SCOPED_TRACE(c.value);
    const DumpSetting s = parseDumpSetting(c.value);
    EXPECT_EQ(s.on, c.on);
    EXPECT_EQ(s.interleaved, c.interleaved);
    EXPECT_EQ(s.delayMs, c.delay);
    EXPECT_EQ(s.dir, c.dir);
  }
  testing::EnvGuard env("VYRUNTIME_DEV_DUMP_DDR_BIN", "0");
  EXPECT_FALSE(dumpSettingFromEnv().on);
  // The second call must see the new value, so the setting is read from the environment on each
  // call and not kept from the first.
  env.set("O:5;x");
  EXPECT_TRUE(dumpSettingFromEnv().on);
}

zrb::Designation at(const CoreId& core, uint64_t address) {
  zrb::Designation d;
  d.config.core = core;
  d.address = address;
  return d;
}

// A file of one bundle: an input on core 0 at in0 and on core 1 at in1, a
// section binary of size bytes on each at sec0 and sec1.
void fillFile(zrb::ZRB& file, uint64_t in0, uint64_t in1, uint64_t sec0, uint64_t sec1, uint64_t size) {
  zrb::Bundle bundle;
  zrb::Input input;
  input.designations = {at(kEngineCore0, in0), at(kEngineCore1, in1)};
  std::vector<zrb::Input> inputs;
  inputs.push_back(input);
  bundle.setInputs(std::move(inputs));
  zrb::SectionBinary section;
  section.size = size;
  section.designations = {at(kEngineCore0, sec0), at(kEngineCore1, sec1)};
  std::vector<zrb::SectionBinary> sections;
  sections.push_back(section);
  bundle.setSectionBinaries(std::move(sections));
  std::vector<zrb::Bundle> bundles;
  bundles.push_back(std::move(bundle));
  file.setBundles(std::move(bundles));
}

TEST_F(RegisterMemoryTest, DumpWritesTheCoresRangeAfterItsDelay) {
  std::vector<uint8_t> bytes(0x300);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  constexpr uint64_t kBase = 0x800100000;
  ASSERT_TRUE(card()->writeMemory(kBase, bytes.data(), bytes.size()));
  zrb::ZRB file;
  // Offsets from kBase: inputs at 0 and 0x100, sections from 0x200 to 0x280 on core 0 and from
  // 0x280 to 0x300 on core 1.
  fillFile(file, kBase, kBase + 0x100, kBase + 0x200, kBase + 0x280, 0x80);
  struct Case {
    CoreId core;
    CoreMode mode;
    uint64_t from, to;
  };
  // In Single mode the range runs from the core's own input to the end of its own section, so core
  // 1 gets 0x100 to 0x300. In Multi mode it spans both cores, from the lowest input to the highest
  // section end, whichever core is asked for.
  for (const Case& c : {Case{kEngineCore0, CoreMode::Single, 0, 0x280}, Case{kEngineCore1, CoreMode::Single, 0x100, 0x300},
                        Case{kEngineCore1, CoreMode::Multi, 0, 0x300}}) {
    const std::string path = dir.file("bundle_0_0.bin");
    const uint64_t before = os::steppedMs();
    dumpDDRBin(accelerator->device(), file, c.core, c.mode, false, 250, path);
    EXPECT_EQ(os::steppedMs() - before, 250u);
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> dumped{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(dumped, std::vector<uint8_t>(bytes.begin() + c.from, bytes.begin() + c.to));
  }
  EXPECT_EQ(card()->mappingCount(), mapped);
}

TEST_F(RegisterMemoryTest, DumpFailuresEndOnlyTheDump) {
  const std::string path = dir.file("d.bin");
  struct Case {
    uint64_t input, section, size;
    CoreId core;
    std::string line;
  };
  // The global core has no designations, so base and end keep their starting values. In the second
  // case the range is 1048575000 + 1000 = 1048576000 bytes, already too big. In the third the end,
  // 0x1010, lies below the base, 0x2000, and the unsigned difference of -4080 wraps to
  // 18446744073709547536, which the same size check catches.
  for (const Case& c : {Case{0x1000, 0x2000, 16, kGlobal0,
                             "dumpDDRBin: Failed to get base_addr or end_addr, (0xffffffffffffffff, 0x0)"},
                        Case{0x1000, 0x1000 + 1048575000, 1000, kEngineCore0, "dumpDDRBin: dump size is too big, 1048576000"},
                        Case{0x2000, 0x1000, 16, kEngineCore0, "dumpDDRBin: dump size is too big, 18446744073709547536"}}) {
    zrb::ZRB file;
    fillFile(file, c.input, c.input, c.section, c.section, c.size);
    LogCapture log;
    dumpDDRBin(accelerator->device(), file, c.core, CoreMode::Single, false, 0, path);
    testing::expectError(log, c.line);
  }
  // The delay wraps above 4294 ms and is at least 1 ms.
  zrb::ZRB file;
  // With section and input at one address and size 0 the range is empty: the dump still pauses,
  // then ends at the allocation, so the delay can be measured without writing a file.
  fillFile(file, 0x1000, 0x1000, 0x1000, 0x1000, 0);
  // The figures fit a pause held as nanoseconds in 32 bits: 4294 ms still fits below 4294967296,
  // 4295 ms leaves 32704 ns and is raised to 1 ms, and 5000 ms leaves 705032704 ns, or 705 ms.
  for (const auto& [delay, paused] : {std::pair<int32_t, uint64_t>{0, 1}, {4294, 4294}, {4295, 1}, {5000, 705}}) {
    SCOPED_TRACE(delay);
    LogCapture log;
    const uint64_t before = os::steppedMs();
    ::testing::internal::CaptureStdout();
    dumpDDRBin(accelerator->device(), file, kEngineCore0, CoreMode::Single, false, delay, path);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(os::steppedMs() - before, paused);
    testing::expectError(log, "Failed to allocate host memory of size, 0");
  }
}

}  // namespace
}  // namespace ketrovan
