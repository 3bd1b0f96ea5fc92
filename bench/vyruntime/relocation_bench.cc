// Expansion of a relocatable model onto 8 target cores and its launch-time
// relocation: 4 bundles with 200 blocks and 10,000 relocation sites in all.
#include <benchmark/benchmark.h>

#include "support/reloc_records.h"
#include "vyruntime/model/relocation_helper.h"

namespace ketrovan {
namespace {

// Times expansion alone, relocation alone and the two together on a synthetic model that each
// benchmark builds before its timed loop. expandCores turns the model's bundles into bundles for
// the targets, allocate maps their block addresses to new ones, and relocate takes the expanded
// bundles with that map. The order matters, since allocate reads its keys from the bundles that
// expansion produced.
constexpr int kBundles = 4;
constexpr int kBlocksPerBundle = 50;  // 2 activation blocks and 48 others
constexpr int kSitesPerBundle = 2500;

// Each group refers to its bundle by position in bundles, so the two vectors must be filled in
// step.
struct Model {
  std::vector<zrb::Bundle> bundles;
  std::vector<OffsetGroup> groups;
  std::vector<CoreId> targets;
};

Model makeModel() {
  Model model;
  constexpr uint8_t kTypes[] = {0, 3, 4, 5, 6, 0};
  for (int b = 0; b < kBundles; ++b) {
    // A bundle's last block ends at base + 0x31c000, far below the next base, so no block address
    // occurs in two bundles.
    const uint64_t base = 0x10000000ull * (b + 1);
    zrb::RelocEntry record;
    auto add = [&](uint64_t address, uint64_t size, uint8_t type) {
      record.blocks.emplace(address, zrb::RelocBlock{address, size, type});
    };
    add(base, 0x10000, 1);
    add(base + 0x10000, 0x10000, 2);
    // The types repeat every six blocks, so k = 4 has type 6; the address list and the program
    // below point at that block and depend on this order.
    for (int k = 0; k < kBlocksPerBundle - 2; ++k) add(base + 0x20000 + k * 0x10000, 0xc000, kTypes[k % 6]);
    std::vector<std::pair<uint64_t, zrb::RelocAddr>> sites;  // as the model-file reader builds them
    for (int s = 0; s < kSitesPerBundle; ++s) {
      // Consecutive sites go to different blocks, and the offset grows by 0x10 after each round of
      // 48. Site 100 lands in block 4 at offset 0x20; the last, 2499, has offset 0x340, well
      // inside 0xc000.
      const uint64_t block = base + 0x20000 + (s % (kBlocksPerBundle - 2)) * 0x10000;
      sites.emplace_back(block + (s / (kBlocksPerBundle - 2)) * 0x10, testing::sites({static_cast<uint32_t>(s)}));
    }
    record.addresses = zrb::RelocAddrTable(std::move(sites));
    record.addressList = {base + 0x20000 + 0x10000 * 4};  // a PerTargetBinary block
    zrb::Bundle bundle = testing::relocBundle({record});
    zrb::Input input;
    input.designations = {testing::designationAt(base + 0x40)};
    bundle.setInputs({input});
    zrb::Output output;
    output.designations = {testing::designationAt(base + 0x10000)};
    bundle.setOutputs({output});
    zrb::SectionBinary program;
    program.sectionType = 16;
    program.designations = {testing::designationAt(base + 0x20000 + 0x10000 * 4)};
    bundle.setSectionBinaries({program});
    model.bundles.push_back(std::move(bundle));
    model.groups.push_back(OffsetGroup{0x10000, {b}, {base}, 0});
    model.groups.push_back(OffsetGroup{0x10000, {b}, {base + 0x10000}, 1});
  }
  for (const Cluster c : {Cluster::Cluster0, Cluster::Cluster1}) {
    for (const Core k : {Core::Core0, Core::Core1, Core::Core2, Core::Core3}) model.targets.push_back({c, k});
  }
  return model;
}

AddressMap allocate(const std::vector<zrb::Bundle>& bundles, uint64_t base) {
  AddressMap map;
  for (const auto& b : bundles) {
    for (const auto& r : b.getRelocAddrs()) {
      // A repeated address keeps its one entry, so it uses up only one slot below.
      for (const auto& [address, block] : r.blocks) map.emplace(address, 0);
    }
  }
  for (auto& [address, value] : map) {
    value = base;
    // The step is twice the largest block size makeModel uses, 0x10000.
    base += 0x20000;
  }
  return map;
}

void BM_Expand(benchmark::State& state) {
  const Model model = makeModel();
  for (auto _ : state) {
    RelocationResult result = RelocationHelper{}.expandCores(model.bundles, model.targets, model.groups, false, 1);
    benchmark::DoNotOptimize(result.valid);
  }
}
BENCHMARK(BM_Expand)->Unit(benchmark::kMillisecond);

void BM_Relocate(benchmark::State& state) {
  const Model model = makeModel();
  zrb::ZRB zrb;
  // Expansion and allocation stay outside the loop, so only relocate is timed, on the same zrb and
  // maps each time.
  zrb.setBundles(RelocationHelper{}.expandCores(model.bundles, model.targets, model.groups, false, 1).bundles);
  const AddressMap map = allocate(zrb.getBundles(), 0x200000000);
  BinaryRelocationMaps imem, initStart;
  for (auto _ : state) {
    RelocationResult result = RelocationHelper{}.relocate(zrb, imem, initStart, map);
    benchmark::DoNotOptimize(result.valid);
  }
}
BENCHMARK(BM_Relocate)->Unit(benchmark::kMillisecond);

void BM_ExpandAndRelocate(benchmark::State& state) {
  const Model model = makeModel();
  zrb::ZRB zrb;
  BinaryRelocationMaps imem, initStart;
  for (auto _ : state) {
    // Fresh bundles replace the relocated ones in each iteration; the time therefore also covers
    // allocate.
    zrb.setBundles(RelocationHelper{}.expandCores(model.bundles, model.targets, model.groups, false, 1).bundles);
    RelocationResult result =
        RelocationHelper{}.relocate(zrb, imem, initStart, allocate(zrb.getBundles(), 0x200000000));
    benchmark::DoNotOptimize(result.valid);
  }
}
BENCHMARK(BM_ExpandAndRelocate)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ketrovan
