// Launch-time relocation: moving an expanded model into allocated card memory and
// again at a relaunch, the binary relocation maps, and program patching.
#include <cstring>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/card_addresses.h"
#include "support/log_capture.h"
#include "support/reloc_models.h"
#include "support/reloc_records.h"
#include "vyruntime/model/relocation_helper.h"

namespace ketrovan::testing {
namespace {



// The accelerator's allocation: every distinct block address of the model, packed
// from base in address order.
AddressMap allocate(const std::vector<zrb::Bundle>& bundles, uint64_t base) {
  std::map<uint64_t, uint64_t> sizes;
  for (const auto& b : bundles) {
    for (const auto& r : b.getRelocAddrs()) {
      for (const auto& [address, block] : r.blocks) sizes.emplace(address, block.size);
    }
  }
  AddressMap map;
  for (const auto& [address, size] : sizes) {
    map[address] = base;
    base += size;
  }
  return map;
}

std::vector<uint64_t> addressesOf(const std::vector<zrb::Designation>& designations) {
  std::vector<uint64_t> list;
  for (const auto& d : designations) list.push_back(d.address);
  return list;
}

// Every card address a bundle list holds, in a fixed order.
std::vector<uint64_t> allAddresses(const std::vector<zrb::Bundle>& bundles) {
  std::vector<uint64_t> list;
  auto add = [&](const std::vector<zrb::Designation>& ds) {
    for (const auto& d : ds) list.push_back(d.address);
  };
  for (const auto& b : bundles) {
    for (const auto& t : b.getInputs()) add(t.designations);
    for (const auto& t : b.getOutputs()) add(t.designations);
    for (const auto& s : b.getSectionBinaries()) add(s.designations);
    for (const auto& c : b.getCacheDesignations()) {
      for (const auto& e : c.entries) add(e.designations);
    }
    for (const auto& r : b.getRelocAddrs()) {
      for (const auto& entry : r.blocks) list.push_back(entry.first);
      for (const auto& entry : r.addresses) list.push_back(entry.first);
      list.insert(list.end(), r.addressList.begin(), r.addressList.end());
    }
  }
  return list;
}

// A two-core Single-mode model expanded as model creation leaves it: blocks of
// 0x100 at B, B+0x100 (inputs), B+0x200, B+0x300 (outputs), a PerTargetBinary
// program at B+0x400 / B+0x600 with relocations inside it, and an init-start
// record at the IMEM bases of both cores.
std::vector<zrb::Bundle> expandedModel(const TempDir& dir) {
  zf::Bundle b;
  b.cores = {zf::Core{kC0Core0, 0}};
  b.inputs = {tensor("in", {at(0x1040)})};
  b.outputs = {tensor("out", {at(0x2000)})};
  b.binaries = {section(16, {at(0x4000)}), section(0, {at(0)})};
  b.relocs = {reloc({{0x1000, 0x100, 1}, {0x2000, 0x100, 2}, {0x4000, 0x200, 6}}, {0x1040, 0x4010}, {0x4000}),
              reloc({}, {0x2000}, {0x100800000}, 1)};
  zf::ModelFile file;
  file.bundles = {b};
  zrb::ZRB zrb;
  loadModel(file, zrb, dir);
  ActivationManager activations;
  EXPECT_EQ(activations.initialize(zrb, true, 1), StatusCode::OK);
  RelocationResult expanded = RelocationHelper{}.expandCores(
      zrb.getBundles(), {{Cluster::Cluster0, Core::Core0}, {Cluster::Cluster0, Core::Core1}},
      activations.offsetGroups, false, 1);
  EXPECT_TRUE(expanded.valid);
  return expanded.bundles;
}

TEST(LaunchRelocation, MovesTheExpandedModelIntoAllocatedMemoryAndAgainAtRelaunch) {
  TempDir dir;
  zrb::ZRB zrb;
  zrb.setBundles(expandedModel(dir));
  const std::vector<uint64_t> created = allAddresses(zrb.getBundles());
  BinaryRelocationMaps imem, initStart;

  const uint64_t first = 0x200000000;
  RelocationResult launched = RelocationHelper{}.relocate(zrb, imem, initStart, allocate(zrb.getBundles(), first));
  ASSERT_TRUE(launched.valid);
  const zrb::Bundle& b = launched.bundles.at(0);
  EXPECT_EQ(addressesOf(b.getInputs()[0].designations), (std::vector<uint64_t>{first + 0x40, first + 0x140}));
  EXPECT_EQ(addressesOf(b.getOutputs()[0].designations), (std::vector<uint64_t>{first + 0x200, first + 0x300}));
  EXPECT_EQ(addressesOf(b.getSectionBinaries()[0].designations),
            (std::vector<uint64_t>{first + 0x400, first + 0x600}));
  // Fixed sections lie in no block and stay at their IMEM bases.
  EXPECT_EQ(addressesOf(b.getSectionBinaries()[1].designations), (std::vector<uint64_t>{0x100800000, 0x101800000}));
  // Binary maps: program address (moved) to its record's relocations (moved; the
  // interior 0x4010 through the extended map).
  ASSERT_EQ(imem.size(), 1u);
  ASSERT_EQ(imem[0].size(), 2u);
  const RelocationTable& program1 = imem[0].at(first + 0x600);
  ASSERT_EQ(program1.size(), 2u);
  EXPECT_EQ(program1.begin()->first, first + 0x140);
  EXPECT_EQ(program1.rbegin()->first, first + 0x610);
  ASSERT_EQ(initStart[0].size(), 2u);
  EXPECT_EQ(initStart[0].at(0x101800000).begin()->first, first + 0x300);

  // Relaunch: the accelerator allocates by the current block addresses; every
  // moved address shifts by the distance between the two allocations.
  zrb.setBundles(std::move(launched.bundles));
  const std::vector<uint64_t> firstLaunch = allAddresses(zrb.getBundles());
  const uint64_t second = 0x380000000;
  RelocationResult relaunched =
      RelocationHelper{}.relocate(zrb, imem, initStart, allocate(zrb.getBundles(), second));
  ASSERT_TRUE(relaunched.valid);
  const std::vector<uint64_t> secondLaunch = allAddresses(relaunched.bundles);
  ASSERT_EQ(secondLaunch.size(), created.size());
  for (size_t i = 0; i < created.size(); ++i) {
    const bool moved = created[i] >= kModelMemory && created[i] < kModelMemory + 0x1000;
    EXPECT_EQ(secondLaunch[i], moved ? firstLaunch[i] - first + second : created[i]) << i;
  }
  EXPECT_EQ(imem[0].count(second + 0x600), 1u);
  EXPECT_EQ(imem[0].count(first + 0x600), 0u);
}

// Records and designations built directly for the edge cases.
zrb::Bundle bundleWithInputs(std::vector<zrb::RelocEntry> records, std::vector<uint64_t> inputs) {
  zrb::Bundle bundle = relocBundle(std::move(records));
  zrb::Input input;
  for (const uint64_t a : inputs) input.designations.push_back(designationAt(a));
  bundle.setInputs({input});
  return bundle;
}

TEST(LaunchRelocation, EdgeCases) {
  BinaryRelocationMaps imem, initStart;
  zrb::ZRB zrb;
  // Bundle 0 holds the block at 0x1000 first (0x100 long); bundle 1's longer block
  // at the same address is ignored, so its 0x1150 lies in no block.
  std::vector<zrb::Bundle> bundles;
  bundles.push_back(bundleWithInputs({relocRecord({{0x1000, 0x100, 1}}, {0x1010, 0x9000}, {0x1000}),
                                      relocRecord({{0x1000, 0x100, 1}}, {0x1020}, {0x1000}),  // same program
                                      relocRecord({}, {0x1030}, {0x7000}, 2)},                // kind 2
                                     {0x1040, 0x1100}));
  bundles.push_back(bundleWithInputs({relocRecord({{0x1000, 0x200, 1}})}, {0x1150}));
  zrb.setBundles(std::move(bundles));

  RelocationResult moved = RelocationHelper{}.relocate(zrb, imem, initStart, {{0x1000, 0x500000}});
  ASSERT_TRUE(moved.valid);
  EXPECT_EQ(addressesOf(moved.bundles[0].getInputs()[0].designations),
            (std::vector<uint64_t>{0x500040, 0x1100}));  // the block's end stays
  EXPECT_EQ(addressesOf(moved.bundles[1].getInputs()[0].designations), (std::vector<uint64_t>{0x1150}));
  const auto& record = moved.bundles[0].getRelocAddrs()[0];
  EXPECT_EQ(record.addresses.count(0x500010), 1u);
  EXPECT_EQ(record.addresses.count(0x9000), 1u);  // outside every block: kept
  ASSERT_EQ(imem[0].size(), 1u);
  EXPECT_EQ(imem[0].at(0x500000).count(0x500010), 1u);  // the first record listing the address
  EXPECT_EQ(imem[0].at(0x500000).count(0x500020), 0u);
  EXPECT_TRUE(initStart[0].empty());
  EXPECT_TRUE(imem[1].empty());

  // Moved keys that meet an existing one: the first in address order stays.
  zrb::RelocEntry clash = relocRecord({{0x1000, 0x100, 1}, {0x400000, 0x10, 3}});
  clash.addresses.emplace(0x1010, sites({}, {7}));
  clash.addresses.emplace(0x500010, sites({}, {8}));  // outside every block: stays, and meets the moved 0x1010
  zrb::ZRB clashing;
  clashing.setBundles({relocBundle({clash})});
  const RelocationResult met =
      RelocationHelper{}.relocate(clashing, imem, initStart, {{0x1000, 0x500000}, {0x400000, 0x500000}});
  const auto& metRecord = met.bundles.at(0).getRelocAddrs().at(0);
  ASSERT_EQ(metRecord.addresses.size(), 1u);
  EXPECT_EQ(metRecord.addresses.at(0x500010)->second, (std::set<uint32_t>{7}));
  ASSERT_EQ(metRecord.blocks.size(), 1u);
  EXPECT_EQ(metRecord.blocks.at(0x500000).size, 0x100u);  // the block at 0x1000 came first

  // Program addresses move only when the extended map holds exactly them: an
  // interior relocation address does, another address inside the block does not.
  zrb::ZRB programs;
  programs.setBundles({relocBundle({relocRecord({{0x1000, 0x100, 1}}, {0x1010}, {0x1010, 0x1020, 0x1000})})});
  const RelocationResult placed = RelocationHelper{}.relocate(programs, imem, initStart, {{0x1000, 0x500000}});
  EXPECT_EQ(placed.bundles.at(0).getRelocAddrs().at(0).addressList,
            (std::vector<uint64_t>{0x500010, 0x1020, 0x500000}));

  // A model without blocks and an empty map: everything stays, the maps are
  // rebuilt from the records.
  zrb::ZRB blockless;
  blockless.setBundles({bundleWithInputs({relocRecord({}, {0x1010}, {0x1000})}, {0x1040})});
  RelocationResult same = RelocationHelper{}.relocate(blockless, imem, initStart, {});
  ASSERT_TRUE(same.valid);
  EXPECT_EQ(allAddresses(same.bundles), allAddresses(blockless.getBundles()));
  ASSERT_EQ(imem.size(), 1u);
  EXPECT_EQ(imem[0].at(0x1000).count(0x1010), 1u);

  // A designation inside a block the map lacks.
  zrb::ZRB lacking;
  lacking.setBundles({bundleWithInputs({relocRecord({{0x1000, 0x100, 1}, {0x2000, 0x100, 2}})}, {0x2010})});
  try {
    RelocationHelper{}.relocate(lacking, imem, initStart, {{0x1000, 0x500000}});
    ADD_FAILURE() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "invalid map<K, T> key");
  }
}

uint64_t word(const std::vector<uint8_t>& program, size_t i) {
  uint64_t w = 0;
  std::memcpy(&w, program.data() + i * 8, 8);
  return w;
}

TEST(BinaryRelocation, PatchesLowWordsAndAddressBytes) {
  RelocationTable relocations;
  relocations.emplace(0x1000, sites({0, 3}, {1}, {2}));  // 3 is the number of words: ignored
  relocations.emplace(0x2000, sites({4}));  // past the end
  relocations.emplace(0x3000, sites({0}));  // higher address, written last
  relocations.emplace(0x4000, sites({1}));  // not in the map
  std::vector<uint8_t> program(3 * 8 + 5, 0xee);  // trailing bytes of a partial word
  const AddressMap map{{0x1000, 0xab12345678}, {0x2000, 0x1}, {0x3000, 0x00cafef00d}};
  EXPECT_EQ(applyBinaryRelocations(relocations, program.data(), program.size(), map), StatusCode::OK);
  EXPECT_EQ(word(program, 0), 0xeeeeeeeecafef00dull);
  EXPECT_EQ(word(program, 1), 0xeeeeeeeeeeeeabeeull);  // byte 1 = bits 32-39
  EXPECT_EQ(word(program, 2), 0xeeeeeeeeeeeeeeabull);  // byte 0
  for (size_t i = 24; i < program.size(); ++i) EXPECT_EQ(program[i], 0xee) << i;

  // A value past 40 bits is refused, not cut: its words stay as they were.
  LogCapture log;
  std::vector<uint8_t> small(16, 0);
  const RelocationTable one{{0x1000, sites({0}, {1})}};
  EXPECT_EQ(applyBinaryRelocations(one, small.data(), small.size(), {{0x1000, 0x10012345678}}),
            StatusCode::Model_BrokenZRB);
  EXPECT_EQ(word(small, 0), 0u);
  EXPECT_EQ(word(small, 1), 0u);
  EXPECT_TRUE(log.contains(
      "[RELOCATION] address 0x10012345678 for 0x1000 does not fit the program's 40-bit address fields"));
  // Unaligned program images are patched too (bytes, not word pointers).
  std::vector<uint8_t> buffer(17, 0);
  EXPECT_EQ(applyBinaryRelocations(one, buffer.data() + 1, 16, {{0x1000, 0x9912345678}}), StatusCode::OK);
  uint64_t w0 = 0, w1 = 0;
  std::memcpy(&w0, buffer.data() + 1, 8);
  std::memcpy(&w1, buffer.data() + 9, 8);
  EXPECT_EQ(w0, 0x12345678u);
  EXPECT_EQ(w1, 0x9900u);
}

// Sites of several addresses in one word compose as the addresses are
// written, ascending: a later low half overwrites an earlier byte 0, a later
// byte 0 or byte 1 a part of an earlier low half. The patch of a table,
// worked out once, serves every program sharing the table whatever its
// length, as writing the table through a map of each address to itself does.
TEST(BinaryRelocation, SitesComposeInAddressOrderAndOnePatchServesEveryProgramOfATable) {
  RelocationTable relocations;
  relocations.emplace(0x11aabbccdd, sites({0, 2}, {}, {1}));
  relocations.emplace(0x22eeff0011, sites({1}, {0}));
  relocations.emplace(0x3300000000, sites({}, {}, {0, 2}));
  relocations.emplace(0x44deadbeef, sites({5}));
  AddressMap identity;
  for (const auto& [address, sites] : relocations) identity[address] = address;
  const RelocationTable copy = relocations;  // a program address's copy of the record's table
  ProgramPatches patches;
  ASSERT_EQ(&patches.of(copy), &patches.of(relocations));
  for (const size_t words : {1u, 3u, 6u}) {
    SCOPED_TRACE(words);
    std::vector<uint8_t> program(words * 8, 0xee);
    std::vector<uint8_t> expected = program;
    EXPECT_EQ(applyProgramPatch(patches.of(copy), program.data(), program.size()), StatusCode::OK);
    EXPECT_EQ(applyBinaryRelocations(relocations, expected.data(), expected.size(), identity), StatusCode::OK);
    EXPECT_EQ(program, expected);
    EXPECT_EQ(word(program, 0), 0xeeeeeeeeaabb2233ull);
    if (words < 3) continue;
    EXPECT_EQ(word(program, 1), 0xeeeeeeeeeeff0011ull);
    EXPECT_EQ(word(program, 2), 0xeeeeeeeeaabbcc33ull);
    if (words == 6) {
      EXPECT_EQ(word(program, 5), 0xeeeeeeeedeadbeefull);
    }
  }
}

}  // namespace
}  // namespace ketrovan::testing
