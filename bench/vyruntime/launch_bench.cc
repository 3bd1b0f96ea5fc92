// Launch and dispose on the emulated card: a soak of create-launch-dispose
// cycles of the relocatable fixture (resident memory, card memory left), and
// the time of launch and of dispose of a relocatable model with a 1 MiB program
// block, and of one with 2^20 activation slots, the creation and the launch
// of a relocatable model over 1 to 2^24 activation slots and the take of one
// of its slots, and the placement of many blocks on an empty card's map. Relocatable launches are timed on a card
// whose driver has the request to find free model memory and on one whose
// driver has only allocate and free. A relocatable model whose bundles pass
// data on the card over 2 to 2^24 slots: its launch's time and the host
// memory it adds, and a lone call's latency.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_smoke.h"
#include "allocation_counter.h"
#include "bench_card.h"
#include "emu/card_program.h"
#include "support/card_addresses.h"
#include "support/creation_models.h"
#include "support/model_desc_writer.h"
#include "support/reloc_models.h"
#include "support/temp_dir.h"
#include "vyruntime/card/accelerator_impl.h"
#include "vyruntime/engine/engine_fixture.h"
#include "vyruntime/model/model_impl.h"
#include "vyruntime/model/relocatable_placement.h"

namespace ketrovan {
namespace {

using Clock = std::chrono::steady_clock;
namespace models = testing::models;

// Resident memory of this process in KiB.
double residentKiB() {
  long pages = 0, resident = 0;
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(statm);
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1024.0;
}

// The card with the model operations of the soak; its driver with or without
// the find request.
class Card : public bench::BenchCard {
 public:
  explicit Card(bool withFind = true) { card()->setFaults({.findUnsupported = !withFind}); }
  std::unique_ptr<ModelImpl> create(const std::string& path) {
    StatusCode status = StatusCode::InternalError;
    auto model = ModelImpl::create(path, models::singleCoreConfig(), status);
    if (status != StatusCode::OK) throw std::runtime_error("model not created");
    return model;
  }
  size_t cardBlocks() const { return card()->modelBlockCount(); }
  size_t hostMappings() const { return card()->mappingCount(); }
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Launches model, then disposes of it, once per iteration: each launch's
// milliseconds; a failure ends the run.
std::vector<double> launchesMs(benchmark::State& state, ModelImpl& model, AcceleratorImpl& accelerator) {
  std::vector<double> launchMs;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const StatusCode launched = model.launch(&accelerator);
    const auto t1 = Clock::now();
    if (launched != StatusCode::OK || model.dispose() != StatusCode::OK) {
      state.SkipWithError("launch or dispose failed");
      break;
    }
    launchMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return launchMs;
}

void BM_CreateLaunchDisposeSoak(benchmark::State& state) {
  const int kCycles = static_cast<int>(bench::workload(1000, 20));  // past the 10th's figures
  Card card;
  testing::TempDir dir;
  const std::string path = models::writeModel(models::relocatable(), dir);
  double after10 = 0, after1000 = 0;
  size_t mappings10 = 0, mappings1000 = 0;
  size_t leftBlocks = 0, leftAllocations = 0, failures = 0;
  for (auto _ : state) {
    for (int cycle = 1; cycle <= kCycles; ++cycle) {
      std::unique_ptr<ModelImpl> model = card.create(path);
      if (model->launch(card.accelerator.get()) != StatusCode::OK) ++failures;
      if (model->dispose() != StatusCode::OK) ++failures;
      leftAllocations += card.accelerator->allocationsOf(model.get()).size();
      model.reset();
      leftBlocks += card.cardBlocks();
      if (cycle == 10) {
        after10 = residentKiB();
        mappings10 = card.hostMappings();
      }
    }
    after1000 = residentKiB();
    mappings1000 = card.hostMappings();
  }
  state.counters["rss_after_10_KiB"] = after10;
  state.counters["rss_after_1000_KiB"] = after1000;
  state.counters["rss_growth_KiB"] = after1000 - after10;
  state.counters["card_blocks_left"] = static_cast<double>(leftBlocks);
  state.counters["allocations_left"] = static_cast<double>(leftAllocations);
  state.counters["dma_mappings_after_10"] = static_cast<double>(mappings10);
  state.counters["dma_mappings_after_1000"] = static_cast<double>(mappings1000);
  state.counters["failures"] = static_cast<double>(failures);
  if (failures != 0) state.SkipWithError("launch or dispose failed");
}
BENCHMARK(BM_CreateLaunchDisposeSoak)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The relocatable fixture with a 1 MiB program block (payload in the file).
testing::zrbfile::ModelFile oneMiBModel() {
  testing::zrbfile::ModelFile file = models::relocatable();
  testing::zrbfile::Bundle& b = file.bundles[0];
  b.binaries[0].noPayload = false;
  b.binaries[0].sizeWord.reset();
  b.binaries[0].bytes = std::string(1 << 20, '\x5a');
  // Its first word, where relocation writes the low half of its addresses,
  // holds the card's high half, as a program built for the card's memory does.
  const uint64_t word = 0x800000000;
  b.binaries[0].bytes.replace(0, sizeof(word), reinterpret_cast<const char*>(&word), sizeof(word));
  for (auto& block : b.relocs[0].blocks)
    if (block.start == 0x4000) block.size = 1 << 20;
  return file;
}

// state.range(0): the card's driver has the find request (1) or not (0).
void BM_LaunchDispose1MiB(benchmark::State& state) {
  Card card(state.range(0) != 0);
  testing::TempDir dir;
  std::unique_ptr<ModelImpl> model = card.create(models::writeModel(oneMiBModel(), dir));
  std::vector<double> launchUs, disposeUs;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const StatusCode launched = model->launch(card.accelerator.get());
    const auto t1 = Clock::now();
    const StatusCode disposed = model->dispose();
    const auto t2 = Clock::now();
    if (launched != StatusCode::OK || disposed != StatusCode::OK) {
      state.SkipWithError("launch or dispose failed");
      break;
    }
    launchUs.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    disposeUs.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  state.counters["launch_median_us"] = median(launchUs);
  state.counters["dispose_median_us"] = median(disposeUs);
  state.counters["card_blocks_left"] = static_cast<double>(card.cardBlocks());
}
BENCHMARK(BM_LaunchDispose1MiB)->Arg(1)->Arg(0)->Iterations(ketrovan::bench::iterations(300))->UseRealTime()->Unit(benchmark::kMicrosecond);

// The relocatable fixture with an activation register, on one core with 2^20
// activation slots: launch looks at where each buffer's copies lie.
void BM_LaunchDisposeManySlots(benchmark::State& state) {
  constexpr int32_t kSlots = 1 << 20;
  Card card;
  testing::TempDir dir;
  testing::zrbfile::ModelFile file = models::relocatable();
  file.bundles[0].rmemIds = {testing::rmem(14)};  // the run starts with its slot's activation offset
  ModelConfig config;
  if (!config.setSingleCoreMode(std::vector<CoreId>{{Cluster::Cluster0, Core::Core0}})) {
    throw std::runtime_error("no config");
  }
  config.setActivationSlots(kSlots);
  StatusCode status = StatusCode::InternalError;
  std::unique_ptr<ModelImpl> model = ModelImpl::create(models::writeModel(file, dir), config, status);
  if (status != StatusCode::OK) throw std::runtime_error("model not created");
  const std::vector<double> launchMs = launchesMs(state, *model, *card.accelerator);
  state.counters["launch_median_ms"] = median(launchMs);
}
BENCHMARK(BM_LaunchDisposeManySlots)->Iterations(ketrovan::bench::iterations(10))->UseRealTime()->Unit(benchmark::kMillisecond);

// The relocatable fixture with an activation register and 64-byte buffers in
// 64-byte blocks on one core, configured with slots activation slots: 128
// bytes of card memory a slot (2^24 slots: 2 GiB, which the card holds).
std::unique_ptr<ModelImpl> slotsModel(const testing::TempDir& dir, int32_t slots, double& createMs) {
  testing::zrbfile::ModelFile file = models::relocatable();
  testing::zrbfile::Bundle& b = file.bundles[0];
  b.rmemIds = {testing::rmem(16)};  // the run's inputs and outputs at its slot's offsets
  for (auto* tensors : {&b.inputs, &b.outputs})
    for (auto& t : *tensors) {
      t.height = t.originalHeight = t.reshapedHeight = 1;  // one row of 16 channels, 64 bytes on the card
      t.width = t.originalWidth = t.reshapedWidth = 1;
    }
  for (auto& block : b.relocs[0].blocks)
    if (block.start != 0x4000) block.size = 0x40;
  ModelConfig config;
  if (!config.setSingleCoreMode(std::vector<CoreId>{{Cluster::Cluster0, Core::Core0}})) {
    throw std::runtime_error("no config");
  }
  config.setActivationSlots(slots);
  const std::string path = models::writeModel(file, dir);
  StatusCode status = StatusCode::InternalError;
  const auto t0 = Clock::now();
  std::unique_ptr<ModelImpl> model = ModelImpl::create(path, config, status);
  createMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (status != StatusCode::OK) throw std::runtime_error("model not created");
  return model;
}

// state.range(0) activation slots: the time of a creation, and the resident
// memory it adds.
void BM_CreateSlots(benchmark::State& state) {
  testing::TempDir dir;
  std::vector<double> createMs, growthKiB;
  for (auto _ : state) {
    const double before = residentKiB();
    double ms = 0;
    std::unique_ptr<ModelImpl> model = slotsModel(dir, static_cast<int32_t>(state.range(0)), ms);
    growthKiB.push_back(residentKiB() - before);
    createMs.push_back(ms);
  }
  state.counters["create_median_ms"] = median(createMs);
  state.counters["rss_growth_median_KiB"] = median(growthKiB);
}
BENCHMARK(BM_CreateSlots)->Arg(1)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 24)->Iterations(ketrovan::bench::iterations(3))->UseRealTime()->Unit(
    benchmark::kMillisecond);

// Launch and dispose, timed together, of the model of BM_CreateSlots over
// state.range(0) activation slots (created once, untimed; its time a counter).
void BM_LaunchDisposeSlots(benchmark::State& state) {
  Card card;
  testing::TempDir dir;
  double createMs = 0;
  std::unique_ptr<ModelImpl> model = slotsModel(dir, static_cast<int32_t>(state.range(0)), createMs);
  const std::vector<double> launchMs = launchesMs(state, *model, *card.accelerator);
  state.counters["create_ms"] = createMs;
  state.counters["launch_median_ms"] = median(launchMs);
  state.counters["card_blocks_left"] = static_cast<double>(card.cardBlocks());
}
BENCHMARK(BM_LaunchDisposeSlots)
    ->Arg(1)
    ->Arg(1 << 10)
    ->Arg(1 << 16)
    ->Arg(1 << 24)
    ->Iterations(ketrovan::bench::iterations(5))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A request's take and give-back of an activation slot of the model of
// BM_CreateSlots over state.range(0) slots.
void BM_SlotTakeAndGiveBack(benchmark::State& state) {
  testing::TempDir dir;
  double createMs = 0;
  std::unique_ptr<ModelImpl> model = slotsModel(dir, static_cast<int32_t>(state.range(0)), createMs);
  ActivationManager& slots = model->mActivationManager;
  for (auto _ : state) {
    const int32_t slot = slots.acquire();
    if (slot < 0) {
      state.SkipWithError("no slot");
      break;
    }
    slots.release(slot);
  }
}
BENCHMARK(BM_SlotTakeAndGiveBack)->Arg(2)->Arg(1 << 16)->Arg(1 << 24)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A relocatable bundle on Core0 adding value to a 1 x 1 x 3 item (one 64-byte
// row on the card) at `in` into `out`, each a 64-byte activation block.
testing::zrbfile::Bundle rowAdder(uint8_t value, uint64_t in, uint64_t out, uint64_t program) {
  constexpr uint64_t kRow = 64;
  testing::zrbfile::Bundle b = testing::relocatableAddingBundle(value, in, out, program, 0);
  for (testing::zrbfile::Tensor* tensor : {&b.inputs[0], &b.outputs[0]}) {
    testing::resize(*tensor, 1, 1, 3);
    tensor->channel = kRow;
  }
  for (auto& block : b.relocs[0].blocks)
    if (block.start != program) block.size = kRow;
  // The add stays the second op, whose addresses relocation moves.
  const std::vector<uint8_t> code = emu::CardProgram()
                                        .sleep(0)
                                        .add({testing::kModelMemory | in, emu::AddressBase::Activation},
                                             {testing::kModelMemory | out, emu::AddressBase::Activation}, kRow, value)
                                        .bytes();
  for (auto& section : b.binaries) section.bytes.assign(code.begin(), code.end());
  return b;
}

// A relocatable model on Core0 whose first bundle adds 1 to x into mid, an
// activation block that the second reads (IO type 5) and adds 2 to into y:
// its bundles pass data on the card, so each request keeps a lane, one a
// slot. 192 bytes of card memory a slot; state.range(0) slots.
std::unique_ptr<ModelImpl> passingSlotsModel(const testing::TempDir& dir, int32_t slots) {
  using namespace testing::modeldesc;  // NOLINT: the description builders
  testing::zrbfile::ModelFile file;
  file.bundles = {rowAdder(1, 0x1000, 0x2000, 0x4000), rowAdder(2, 0x2000, 0x3000, 0x5000)};
  file.bundles[1].index = 1;
  file.bundles[0].outputs[0].ioType = file.bundles[1].inputs[0].ioType = 5;
  const Shape row{1, 1, 1, 3};
  const Description graph{{"x"},
                          {"y"},
                          {{"x", row}, {"mid", row}, {"y", row}},
                          {npuLayer("first", "DeepLearning", {"x"}, {"mid"}, 0),
                           npuLayer("second", "DeepLearning", {"mid"}, {"y"}, 1)},
                          std::nullopt};
  file.metadata = {descriptionRecord(graph.toJson())};
  ModelConfig config;
  if (!config.setSingleCoreMode(std::vector<CoreId>{{Cluster::Cluster0, Core::Core0}})) {
    throw std::runtime_error("no config");
  }
  config.setActivationSlots(slots);
  StatusCode status = StatusCode::InternalError;
  std::unique_ptr<ModelImpl> model = ModelImpl::create(models::writeModel(file, dir), config, status);
  if (status != StatusCode::OK || model->mActivationManager.count != slots) throw std::runtime_error("model not created");
  return model;
}

// The model of passingSlotsModel over state.range(0) slots, created once and
// launched five times: a launch's time (the median), the host memory the
// first launch adds (allocated through operator new and kept while launched;
// and the resident memory) and what a later one adds, and the latency of a
// lone call of one item, the median of up to 200 calls (fewer where they take
// more than 2 s together).
void BM_PassingModelSlots(benchmark::State& state) {
  Card card;
  testing::TempDir dir;
  const auto slots = static_cast<int32_t>(state.range(0));
  std::unique_ptr<ModelImpl> model = passingSlotsModel(dir, slots);
  std::vector<double> launchMs, addedBytes, addedKiB, callMs;
  double lanes = 0;
  for (auto _ : state) {
    for (int launch = 0; launch < 5; ++launch) {
      const uint64_t before = bench::liveBytes();
      const double residentBefore = residentKiB();
      const auto t0 = Clock::now();
      const StatusCode launched = model->launch(card.accelerator.get());
      const auto t1 = Clock::now();
      addedBytes.push_back(static_cast<double>(bench::liveBytes()) - static_cast<double>(before));
      addedKiB.push_back(residentKiB() - residentBefore);
      if (launched != StatusCode::OK) {
        state.SkipWithError("launch failed");
        return;
      }
      launchMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      if (launch == 0) {
        lanes = static_cast<double>(model->mLanes.size());
        const auto until = Clock::now() + std::chrono::seconds(2);
        for (int call = 0; call < 200 && (call < 5 || Clock::now() < until); ++call) {
          std::vector<float> input = {1, 2, 3};
          std::vector<std::vector<float>> outputs;
          const auto c0 = Clock::now();
          const StatusCode status = model->infer(std::vector<float*>{input.data()}, {{1, 1, 1, 3}}, outputs, 0, 0, {});
          callMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - c0).count());
          if (status != StatusCode::OK || outputs.size() != 1 || outputs[0] != std::vector<float>{4, 5, 6}) {
            state.SkipWithError("call failed or wrong");
            return;
          }
        }
      }
      if (model->dispose() != StatusCode::OK) {
        state.SkipWithError("dispose failed");
        return;
      }
    }
  }
  state.counters["lanes"] = lanes;
  state.counters["launch_median_ms"] = median(launchMs);
  state.counters["first_launch_ms"] = launchMs.front();
  state.counters["first_launch_host_bytes"] = addedBytes.front();
  state.counters["first_launch_host_bytes_per_slot"] = addedBytes.front() / static_cast<double>(slots);
  state.counters["first_launch_rss_KiB"] = addedKiB.front();
  state.counters["later_launch_host_bytes"] = median({addedBytes.begin() + 1, addedBytes.end()});
  state.counters["call_median_ms"] = median(callMs);
  state.counters["calls"] = static_cast<double>(callMs.size());
}
BENCHMARK(BM_PassingModelSlots)
    ->Arg(2)
    ->Arg(1 << 12)
    ->Arg(1 << 18)
    ->Arg(1 << 24)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The placement every relocatable model's demand makes on an empty card's map:
// state.range(0) blocks of 64 KiB, one after another in the file, whose
// programs keep them alternately in the card's first and second 4 GiB windows,
// so that no piece and not the file's layout holds them and they go block by
// block. The time per placement grows with the blocks times the logarithm of
// their count.
void BM_PlaceOnEmptyMap(benchmark::State& state) {
  constexpr uint64_t kBlock = 0x10000, kWindow = uint64_t{1} << 32, kWindow8 = 0x800000000;
  RelocatableDemand demand;
  for (int64_t i = 0; i < state.range(0); ++i) {
    const uint64_t key = kWindow8 + static_cast<uint64_t>(i) * kBlock;
    const uint64_t window = kWindow8 + static_cast<uint64_t>(i % 2) * kWindow;
    demand.blocks[key] = zrb::RelocBlock{key, kBlock, 3};
    BlockPlace& place = demand.places[key];
    place.first = window;
    place.last = window + kWindow - kBlock;
    place.windowsBegin = window;
    place.windowsEnd = window + kWindow;
  }
  for (auto _ : state) {
    EmptyModelMemory card;
    BlockPlacement placement;
    if (!placeBlocks(card, demand, placement)) {
      state.SkipWithError("not placed");
      break;
    }
    benchmark::DoNotOptimize(placement.bases.size());
  }
}
BENCHMARK(BM_PlaceOnEmptyMap)->Arg(250)->Arg(1000)->Arg(2000)->Arg(4000)->UseRealTime()->Unit(
    benchmark::kMillisecond);

// The relocatable fixture built for the card's second 4 GiB window (its
// program's word keeps that window's high bits), launched beside
// state.range(0) free stretches: with state.range(1) 0, below that window
// (the first window held in 4 KiB pieces with 8 KiB free after each), which
// launch need not look at; with 1, at the start of its own window (4 KiB
// pieces with 256 bytes free after each, off every page, too small for any
// block), past which the card finds room. state.range(2): the card's driver
// has the find request (1), or only allocate and free (0: the free stretches
// its own choices lead to are walked, below the window too). The card's
// blocks are as before after each dispose. Counted: the card requests of a
// launch (all of them: memory, locks, transfers).
void BM_LaunchBesideFragments(benchmark::State& state) {
  constexpr uint64_t kWindow8 = 0x800000000, kWindow9 = 0x900000000, kPiece = 0x1000;
  const bool inside = state.range(1) != 0;
  const uint64_t stretch = inside ? 0x100 : 0x2000;
  Card card(state.range(2) != 0);
  testing::TempDir dir;
  testing::zrbfile::ModelFile file = models::relocatable();
  testing::zrbfile::SectionBinary& program = file.bundles[0].binaries[0];
  program.noPayload = false;
  program.sizeWord.reset();
  program.bytes = std::string(0x200, '\0');
  program.bytes.replace(0, sizeof(kWindow9), reinterpret_cast<const char*>(&kWindow9), sizeof(kWindow9));
  ModelConfig config;
  if (!config.setSingleCoreMode(std::vector<CoreId>{{Cluster::Cluster0, Core::Core0}})) {
    throw std::runtime_error("no config");
  }
  StatusCode status = StatusCode::InternalError;
  std::unique_ptr<ModelImpl> model = ModelImpl::create(models::writeModel(file, dir), config, status);
  if (status != StatusCode::OK) throw std::runtime_error("model not created");
  Driver& device = card.accelerator->device();
  std::vector<uint64_t> held;
  uint64_t at = inside ? kWindow9 : kWindow8;
  for (int64_t k = 0; k <= state.range(0); ++k, at += kPiece + stretch) {
    if (inside && k == state.range(0)) break;
    const uint64_t size = k < state.range(0) ? kPiece : kWindow9 - at;  // the rest of the window, last
    if (device.allocateModelMemory(size, &held.emplace_back(), at) != StatusCode::OK)
      throw std::runtime_error("card memory not held");
  }
  const size_t blocks = card.cardBlocks();
  std::vector<double> launchMs, bothMs, requests;
  for (auto _ : state) {
    const uint64_t requestsBefore = card.card()->requestCount();
    const auto t0 = Clock::now();
    const StatusCode launched = model->launch(card.accelerator.get());
    const auto t1 = Clock::now();
    const uint64_t requestsOfLaunch = card.card()->requestCount() - requestsBefore;
    const uint64_t input = model->mZRB.getBundles()[0].getInputs()[0].designations[0].address;
    const StatusCode disposed = model->dispose();
    const auto t2 = Clock::now();
    if (launched != StatusCode::OK || input < kWindow9 || disposed != StatusCode::OK ||
        card.cardBlocks() != blocks) {
      state.SkipWithError("launch outside the window or dispose failed");
      break;
    }
    requests.push_back(static_cast<double>(requestsOfLaunch));
    launchMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    bothMs.push_back(std::chrono::duration<double, std::milli>(t2 - t0).count());
  }
  state.counters["launch_median_ms"] = median(launchMs);
  state.counters["launch_dispose_median_ms"] = median(bothMs);
  state.counters["card_requests_per_launch"] = median(requests);
  for (const uint64_t address : held) device.freeModelMemory(address);
}
BENCHMARK(BM_LaunchBesideFragments)
    ->ArgsProduct({{0, 250, 1000, 4000}, {0, 1}, {1, 0}})
    ->Iterations(ketrovan::bench::iterations(5))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ketrovan
BENCHMARK_MAIN();
