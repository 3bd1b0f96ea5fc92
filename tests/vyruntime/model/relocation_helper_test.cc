// Expansion of relocatable models onto cores, clusters and the whole chip, and
// launch-time relocation, on small written models; expected addresses are
// worked out by hand in the comments.
#include "vyruntime/model/relocation_helper.h"

#include <stdexcept>
#include <tuple>

#include <gtest/gtest.h>

#include "support/card_addresses.h"
#include "support/log_capture.h"
#include "support/reloc_models.h"
#include "support/reloc_records.h"

namespace ketrovan::testing {
namespace {


constexpr CoreId kCore0{Cluster::Cluster0, Core::Core0};
constexpr CoreId kCore1{Cluster::Cluster0, Core::Core1};

using BlockList = std::vector<std::tuple<uint64_t, uint64_t, int>>;
using Places = std::vector<std::pair<uint64_t, uint32_t>>;  // address, cluster | core

BlockList blocksOf(const zrb::RelocEntry& record) {
  BlockList list;
  for (const auto& [address, block] : record.blocks) {
    EXPECT_EQ(block.start, address);
    list.emplace_back(address, block.size, block.blockType);
  }
  return list;
}

std::vector<uint64_t> relocationsOf(const zrb::RelocEntry& record) {
  std::vector<uint64_t> keys;
  for (const auto& entry : record.addresses) keys.push_back(entry.first);
  return keys;
}

Places placesOf(const std::vector<zrb::Designation>& designations) {
  Places places;
  for (const auto& d : designations) places.emplace_back(d.address, targetKey(d.config.core));
  return places;
}

// A loaded model with the activation manager's groups, ready to expand.
struct LoadedModel {
  TempDir dir;
  zrb::ZRB zrb;
  ActivationManager activations;

  LoadedModel(const zf::ModelFile& file, int32_t slots) {
    loadModel(file, zrb, dir);
    EXPECT_EQ(activations.initialize(zrb, true, slots), StatusCode::OK);
  }
  const std::vector<zrb::Bundle>& bundles() const { return zrb.getBundles(); }
  bool activationMode() const { return activations.mode != 0; }
};

// One bundle on Cluster0 Core0 with one block of every kind:
//   0x1000 Activation (input), 0x2000 OutputActivation (output),
//   0x4000 PerTargetBinary (section 16), 0x5000 SharedBinary (section 17),
//   0x6000 + 0x6080 Grouped, overlapping (merged into [0x6000, 0x6180)),
//   0x7000 PerTarget (cache batch);
// a fixed IMEM program; a kind-0 record and a kind-1 (init-start) record.
zf::ModelFile singleModel() {
  zf::Bundle b;
  b.cores = {zf::Core{kC0Core0, 0}};
  b.inputs = {tensor("in", {at(0x1040)})};
  b.outputs = {tensor("out", {at(0x2000)})};
  b.binaries = {section(16, {at(0x4000)}), section(17, {at(0x5000)}), section(0, {at(0)})};
  zf::Cache cache;
  cache.name = "kv";
  cache.entries = {zf::CacheEntry{{at(0x7010)}, 0, 3}};
  b.caches = {cache};
  b.relocs = {reloc({{0x1000, 0x100, 1},
                     {0x2000, 0x100, 2},
                     {0x4000, 0x200, 6},
                     {0x5000, 0x100, 5},
                     {0x6000, 0x100, 0},
                     {0x6080, 0x100, 0},
                     {0x7000, 0x80, 4}},
                    {0x4010, 0x6000}, {0x4000}),
              reloc({}, {0x6000}, {0x100800000}, 1)};
  zf::ModelFile file;
  file.bundles = {b};
  return file;
}

// The binary relocation maps hold a record's relocations once for every
// program address the record lists, all sharing the record's one table: a
// record of many addresses listing many programs takes the room of the two
// lists, not of their product.
TEST(BinaryRelocationMaps, EveryProgramOfARecordSharesTheRecordsTable) {
  std::vector<std::pair<uint64_t, zrb::RelocAddr>> sites;
  for (uint32_t i = 0; i < 64; ++i) sites.push_back({0x1000 + 8 * i, {{i}, {}, {}}});
  zrb::RelocEntry record;
  record.addresses = zrb::RelocAddrTable(sites);
  for (uint64_t program = 0; program < 64; ++program) record.addressList.push_back(0x100000 + 0x1000 * program);
  zrb::RelocEntry initStart = record;
  initStart.code = 1;
  initStart.addressList = {0x900000};
  zrb::Bundle bundle;
  bundle.setRelocAddrs({record, initStart});
  BinaryRelocationMaps imem, init;
  buildBinaryRelocationMaps({bundle}, imem, init);
  ASSERT_EQ(imem.size(), 1u);
  ASSERT_EQ(imem[0].size(), 64u);
  const zrb::RelocAddrTable& kept = bundle.getRelocAddrs()[0].addresses;
  for (const auto& [program, table] : imem[0]) {
    ASSERT_EQ(table.size(), 64u);
    EXPECT_EQ(&*table.begin(), &*kept.begin()) << program;
  }
  ASSERT_EQ(init[0].size(), 1u);
  EXPECT_EQ(init[0].at(0x900000).at(0x1008)->first, (std::set<uint32_t>{1}));
}

TEST(ModelExpansion, SingleModeOnTwoCores) {
  // Offset groups (no activation mode, so count = 2 copies each): inputs {0x1000},
  // outputs {0x2000}, stride 0x100. Common layout: 0x1000 -> B, 0x2000 -> B+0x200,
  // 0x4000 -> B+0x400 (2 x 0x200), 0x5000 -> B+0x800, group 0x6000 -> B+0x900
  // (2 x 0x180), 0x7000 -> B+0xc00. Target 1 adds 0x100, 0x100, 0x200, 0, 0x180, 0x80.
  LoadedModel model(singleModel(), 1);
  const RelocationResult result =
      RelocationHelper{}.expandCores(model.bundles(), {kCore0, kCore1}, model.activations.offsetGroups,
                                     model.activationMode(), model.activations.count);
  ASSERT_TRUE(result.valid);
  ASSERT_EQ(result.bundles.size(), 1u);
  const zrb::Bundle& b = result.bundles[0];
  ASSERT_EQ(b.getCores().size(), 2u);
  EXPECT_EQ(b.getCores()[1].core, kCore1);
  EXPECT_EQ(placesOf(b.getInputs()[0].designations), (Places{{kModelMemory + 0x40, 0x10001}, {kModelMemory + 0x140, 0x10002}}));
  EXPECT_EQ(placesOf(b.getOutputs()[0].designations), (Places{{kModelMemory + 0x200, 0x10001}, {kModelMemory + 0x300, 0x10002}}));
  const auto& sections = b.getSectionBinaries();
  EXPECT_EQ(placesOf(sections[0].designations), (Places{{kModelMemory + 0x400, 0x10001}, {kModelMemory + 0x600, 0x10002}}));
  EXPECT_EQ(placesOf(sections[1].designations), (Places{{kModelMemory + 0x800, 0x10001}}));  // SharedBinary: one
  EXPECT_EQ(placesOf(sections[2].designations), (Places{{0x100800000, 0x10001}, {0x101800000, 0x10002}}));
  const auto& batch = b.getCacheDesignations().at(0).entries.at(0);
  EXPECT_EQ(batch.value, 3);
  EXPECT_EQ(placesOf(batch.designations), (Places{{kModelMemory + 0xc10, 0x10001}, {kModelMemory + 0xc90, 0x10002}}));

  const auto& records = b.getRelocAddrs();
  ASSERT_EQ(records.size(), 4u);  // record 0 for both targets, then record 1
  EXPECT_EQ(blocksOf(records[0]), (BlockList{{kModelMemory, 0x100, 1},
                                             {kModelMemory + 0x200, 0x100, 2},
                                             {kModelMemory + 0x400, 0x200, 6},
                                             {kModelMemory + 0x800, 0x100, 5},
                                             {kModelMemory + 0x900, 0x180, 0},
                                             {kModelMemory + 0xc00, 0x80, 4}}));
  EXPECT_EQ(blocksOf(records[1]), (BlockList{{kModelMemory + 0x100, 0x100, 1},
                                             {kModelMemory + 0x300, 0x100, 2},
                                             {kModelMemory + 0x600, 0x200, 6},
                                             {kModelMemory + 0x800, 0x100, 5},
                                             {kModelMemory + 0xa80, 0x180, 0},
                                             {kModelMemory + 0xc80, 0x80, 4}}));
  EXPECT_EQ(relocationsOf(records[0]), (std::vector<uint64_t>{kModelMemory + 0x410, kModelMemory + 0x900}));
  EXPECT_EQ(relocationsOf(records[1]), (std::vector<uint64_t>{kModelMemory + 0x610, kModelMemory + 0xa80}));
  EXPECT_EQ(records[0].addressList, (std::vector<uint64_t>{kModelMemory + 0x400}));
  EXPECT_EQ(records[1].addressList, (std::vector<uint64_t>{kModelMemory + 0x600}));
  // The init-start record's program moves to the IMEM base of each target core.
  EXPECT_EQ(records[2].code, 1);
  EXPECT_EQ(records[2].addressList, (std::vector<uint64_t>{0x100800000}));
  EXPECT_EQ(records[3].addressList, (std::vector<uint64_t>{0x101800000}));
  EXPECT_EQ(relocationsOf(records[3]), (std::vector<uint64_t>{kModelMemory + 0xa80}));
  EXPECT_EQ(blocksOf(records[3]),
            (BlockList{{kModelMemory + 0x100, 0x100, 1}, {kModelMemory + 0x300, 0x100, 2}, {kModelMemory + 0xa80, 0x180, 0}}));
}

// A Multi-mode bundle with five core records, activation registers (slots) and
// fixed sections on Core1 (IMEM) and the global core (memory type 26).
zf::ModelFile multiModel() {
  zf::Bundle b;
  b.cores = {zf::Core{kC0Core0, 1}, zf::Core{kC0Core1, 1}, zf::Core{kC0Core2, 1}, zf::Core{0x10004, 1},
             zf::Core{kC0Global, 1}};
  b.inputs = {tensor("in", {at(0x1010, kC0Core2)})};
  b.outputs = {tensor("out", {at(0x2000, kC0Core2)})};
  b.binaries = {section(0, {at(0, kC0Core1)}), section(3, {at(0, kC0Global)})};
  b.rmemIds = {rmem(13)};
  b.relocs = {reloc({{0x1000, 0x100, 1}, {0x2000, 0x100, 2}, {0x3000, 0x100, 4}}, {}, {}, 0)};
  zf::ModelFile file;
  file.bundles = {b};
  return file;
}

TEST(ModelExpansion, MultiModeOnTwoClustersSharesTheSlotCopies) {
  // Two slots: 0x1000 -> B, 0x2000 -> B+0x200, 0x3000 -> B+0x400, cluster 0 (target 1) at +0x100.
  LoadedModel model(multiModel(), 2);
  ASSERT_TRUE(model.activationMode());
  const RelocationResult result = RelocationHelper{}.expandClusters(
      model.bundles(), {Cluster::Cluster1, Cluster::Cluster0}, model.activations.offsetGroups, true, 2);
  ASSERT_TRUE(result.valid);
  const zrb::Bundle& b = result.bundles.at(0);
  std::vector<uint32_t> cores;
  for (const auto& core : b.getCores()) cores.push_back(targetKey(core.core));
  EXPECT_EQ(cores, (std::vector<uint32_t>{0x20001, 0x10001, 0x20002, 0x10002, 0x20003, 0x10003, 0x20004, 0x10004,
                                          0x2fffe, 0x1fffe}));
  EXPECT_EQ(placesOf(b.getInputs()[0].designations), (Places{{kModelMemory + 0x10, 0x20003}, {kModelMemory + 0x10, 0x10003}}));
  EXPECT_EQ(placesOf(b.getSectionBinaries()[0].designations), (Places{{0x111800000, 0x20002}, {0x101800000, 0x10002}}));
  EXPECT_EQ(placesOf(b.getSectionBinaries()[1].designations), (Places{{0x119000000, 0x2fffe}, {0x109000000, 0x1fffe}}));
  ASSERT_EQ(b.getRelocAddrs().size(), 2u);
  EXPECT_EQ(blocksOf(b.getRelocAddrs()[0]),
            (BlockList{{kModelMemory, 0x200, 1}, {kModelMemory + 0x200, 0x200, 2}, {kModelMemory + 0x400, 0x100, 4}}));
  EXPECT_EQ(blocksOf(b.getRelocAddrs()[1]),
            (BlockList{{kModelMemory, 0x200, 1}, {kModelMemory + 0x200, 0x200, 2}, {kModelMemory + 0x500, 0x100, 4}}));

  // Without the activation mode each target gets its own copy of a group, one stride long.
  const RelocationResult plain = RelocationHelper{}.expandClusters(
      model.bundles(), {Cluster::Cluster1, Cluster::Cluster0}, model.activations.offsetGroups, false, 2);
  ASSERT_TRUE(plain.valid);
  EXPECT_EQ(blocksOf(plain.bundles[0].getRelocAddrs()[1]),
            (BlockList{{kModelMemory + 0x100, 0x100, 1}, {kModelMemory + 0x300, 0x100, 2}, {kModelMemory + 0x500, 0x100, 4}}));
}

TEST(ModelExpansion, Global8MovesThroughOneMapAndLeavesUnblockedAddresses) {
  zf::ModelFile file = multiModel();
  zf::Bundle& b = file.bundles[0];
  b.binaries.push_back(section(16, {at(0x50000, kC0Core2), at(0x3020, kC0Core2)}));  // the first in no block
  b.relocs = {reloc({{0x1000, 0x100, 1}, {0x2000, 0x100, 2}, {0x3000, 0x100, 3}, {0x900000000, 0x100, 4}},
                    {0x3010, 0x70000}, {0x3000, 0x1234})};
  LoadedModel model(file, 2);
  const RelocationResult result =
      RelocationHelper{}.expandGlobal8(model.bundles(), model.activations.offsetGroups, model.activations.count);
  ASSERT_TRUE(result.valid);
  const zrb::Bundle& out = result.bundles.at(0);
  EXPECT_EQ(out.getCores().size(), 5u);
  EXPECT_EQ(placesOf(out.getInputs()[0].designations), (Places{{kModelMemory + 0x10, 0x10003}}));
  EXPECT_EQ(placesOf(out.getSectionBinaries()[2].designations), (Places{{0x50000, 0x10003}, {kModelMemory + 0x420, 0x10003}}));
  // Fixed sections move only when a block holds them: the IMEM program at 0 stays.
  EXPECT_EQ(placesOf(out.getSectionBinaries()[0].designations), (Places{{0, 0x10002}}));
  const auto& record = out.getRelocAddrs().at(0);
  // Groups: 2 slots x 0x100 each; Shared 0x3000 -> B+0x400; PerTarget above the cursor keeps its address.
  EXPECT_EQ(blocksOf(record), (BlockList{{kModelMemory, 0x200, 1},
                                         {kModelMemory + 0x200, 0x200, 2},
                                         {kModelMemory + 0x400, 0x100, 3},
                                         {0x900000000, 0x100, 4}}));
  EXPECT_EQ(relocationsOf(record), (std::vector<uint64_t>{0x70000, kModelMemory + 0x410}));
  EXPECT_EQ(record.addressList, (std::vector<uint64_t>{kModelMemory + 0x400, 0x1234}));
}

TEST(ModelExpansion, RefusalsNameTheAddressOrType) {
  struct Case {
    const char* message;
    void (*damage)(zf::ModelFile&);
    std::vector<CoreId> targets = {kCore0, kCore1};
  };
  const Case cases[] = {
      {"number of target cores must be >= 1", [](zf::ModelFile&) {}, {}},
      {"[Relocation] Failed to find related block with input 0x50000",
       [](zf::ModelFile& f) { f.bundles[0].inputs[0].designations.push_back(at(0x50000)); }},
      {"[Relocation] Failed to find related block with output 0x2100",
       [](zf::ModelFile& f) { f.bundles[0].outputs[0].designations = {at(0x2100)}; }},
      {"[Relocation] Failed to find related block with binary 0x10",
       [](zf::ModelFile& f) { f.bundles[0].binaries[1].designations = {at(0x10)}; }},
      {"[Relocation] Failed to find related block with cache 0x7080",
       [](zf::ModelFile& f) { f.bundles[0].caches[0].entries[0].designations = {at(0x7080)}; }},
      {"[RELOCATION] unexpected section binary found : 4",
       [](zf::ModelFile& f) { f.bundles[0].binaries[2].sectionType = 4; }},
      {"INITSTART relocation info has wrong address : 0x110800000",
       [](zf::ModelFile& f) { f.bundles[0].relocs[1].addressList = {0x110800000}; }},
      {"unexpected block type 7", [](zf::ModelFile& f) { f.bundles[0].relocs[1].blocks = {{0x9000, 0x10, 7}}; }},
      {"[RELOCATION] block 0xffffffffffffff00 of size 0x100 ends past the card address space",
       [](zf::ModelFile& f) { f.bundles[0].relocs[1].blocks = {{~0ull - 0xff, 0x100, 3}}; }},
  };
  const LoadedModel clean(singleModel(), 1);  // the groups of the undamaged model
  for (const auto& c : cases) {
    zf::ModelFile file = singleModel();
    c.damage(file);
    TempDir dir;
    zrb::ZRB zrb;
    loadModel(file, zrb, dir);
    LogCapture log;
    const RelocationResult result =
        RelocationHelper{}.expandCores(zrb.getBundles(), c.targets, clean.activations.offsetGroups, false, 1);
    EXPECT_FALSE(result.valid) << c.message;
    EXPECT_TRUE(result.bundles.empty()) << c.message;
    EXPECT_TRUE(log.contains(c.message)) << c.message;
  }
  {
    LogCapture log;
    EXPECT_FALSE(RelocationHelper{}.expandGlobal8(clean.bundles(), clean.activations.offsetGroups, 0).valid);
    EXPECT_FALSE(RelocationHelper{}.expandCores(clean.bundles(), {kCore0}, clean.activations.offsetGroups, true, -1).valid);
    EXPECT_TRUE(log.contains("[RELOCATION] activation slot count 0 must be >= 1"));
    EXPECT_TRUE(log.contains("[RELOCATION] activation slot count -1 must be >= 1"));
  }
  // A model without blocks or bundles is refused without a line.
  LoadedModel empty(zf::ModelFile{}, 1);
  EXPECT_FALSE(RelocationHelper{}.expandCores(empty.bundles(), {kCore0}, {}, false, 1).valid);
  EXPECT_FALSE(RelocationHelper{}.expandClusters(empty.bundles(), {Cluster::Cluster0}, {}, false, 1).valid);
}

}  // namespace
}  // namespace ketrovan::testing
