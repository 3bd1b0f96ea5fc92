// KV-cache dump and load of one 64 MiB cache slot on the emulated card, through
// host vectors and through cache files, beside their references in the same
// run: memcpy of the same bytes, and a plain write and read of a file of them.
// Every row counts the slot's bytes once per iteration (bytes_per_second).
// Relaunch rows: dispose and launch of the model, whose launch clears both
// slots of its cache on the card, with 64 MiB slots beside 4 KiB ones; their
// difference is the cost of the clearing.
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_card.h"
#include "support/kv_cache_models.h"
#include "support/temp_dir.h"
#include "vyruntime/model/model_impl.h"

namespace ketrovan {
namespace {

constexpr uint64_t kBytes = 64ull << 20;

// The KV-cache model with one 64 MiB area, launched on the emulated card.
class CacheCard : public bench::BenchCard {
 public:
  explicit CacheCard(uint64_t bytes = kBytes) {
    namespace kv = testing::kvmodels;
    testing::zrbfile::ModelFile file = kv::kvCacheModel({"kv"});
    testing::zrbfile::Bundle& bundle = file.bundles[0];
    bundle.caches[0].hash = bytes;  // the size of one slot's copy
    // The slots lie one after the other, `bytes` apart: creation refuses
    // batches of a cache that overlap on the card.
    const uint64_t base = kv::cacheAddress(0, 0);
    for (testing::zrbfile::CacheEntry& entry : bundle.caches[0].entries) {
      for (testing::zrbfile::Designation& d : entry.designations) d.address = base + bytes * static_cast<uint64_t>(entry.value);
    }
    for (testing::zrbfile::SectionBinary& section : bundle.binaries) {
      if (section.sectionType == 7) {
        section.bytes = kv::rearrangeProgram({base}, kv::kSlots, bytes, kv::kPositionBytes, kv::kFirstArgRegister);
      }
    }
    const std::string path = dir.file("kv.zrb");
    if (!testing::zrbfile::writeZrb(file).save(path)) throw std::runtime_error("model not written");
    ModelConfig config;
    config.setSingleCoreMode(std::vector<CoreId>{{Cluster::Cluster0, Core::Core0}, {Cluster::Cluster0, Core::Core1}});
    StatusCode status = StatusCode::InternalError;
    model = ModelImpl::create(path, config, status);
    if (status != StatusCode::OK || model->launch(accelerator.get()) != StatusCode::OK) {
      throw std::runtime_error("model not launched");
    }
    slot.assign(1, std::vector<int8_t>(bytes));
    for (uint64_t i = 0; i < bytes; ++i) slot[0][i] = static_cast<int8_t>(i * 131);
    if (model->loadCacheMemory(slot, 0) != StatusCode::OK) throw std::runtime_error("cache not loaded");
  }
  ~CacheCard() { model.reset(); }

  testing::TempDir dir;
  std::unique_ptr<ModelImpl> model;
  std::vector<std::vector<int8_t>> slot;
};

void check(StatusCode status, benchmark::State& state) {
  if (status != StatusCode::OK) state.SkipWithError("cache operation failed");
}

void count(benchmark::State& state) { state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes)); }

void BM_Memcpy64MiB(benchmark::State& state) {
  std::vector<int8_t> from(kBytes, 3), to(kBytes, 0);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), kBytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  count(state);
}

void BM_FileWrite64MiB(benchmark::State& state) {
  testing::TempDir dir;
  const std::string path = dir.file("plain.bin");
  std::vector<int8_t> bytes(kBytes, 5);
  for (auto _ : state) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    const bool written = file != nullptr && std::fwrite(bytes.data(), 1, kBytes, file) == kBytes;
    if (file == nullptr || std::fclose(file) != 0 || !written) state.SkipWithError("file not written");
  }
  count(state);
}

void BM_FileRead64MiB(benchmark::State& state) {
  testing::TempDir dir;
  const std::string path = dir.file("plain.bin");
  std::vector<int8_t> bytes(kBytes, 5);
  {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) throw std::runtime_error("file not opened");
    std::fwrite(bytes.data(), 1, kBytes, file);
    std::fclose(file);
  }
  for (auto _ : state) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    const bool read = file != nullptr && std::fread(bytes.data(), 1, kBytes, file) == kBytes;
    if (file == nullptr || std::fclose(file) != 0 || !read) state.SkipWithError("file not read");
    benchmark::DoNotOptimize(bytes.data());
  }
  count(state);
}

void BM_DumpCacheToVectors64MiB(benchmark::State& state) {
  CacheCard card;
  std::vector<std::vector<int8_t>> out(1, std::vector<int8_t>(kBytes));
  for (auto _ : state) check(card.model->dumpCacheMemory(out, 0), state);
  if (out != card.slot) state.SkipWithError("dump differs");
  count(state);
}

void BM_LoadCacheFromVectors64MiB(benchmark::State& state) {
  CacheCard card;
  for (auto _ : state) check(card.model->loadCacheMemory(card.slot, 0), state);
  count(state);
}

void BM_DumpCacheToFiles64MiB(benchmark::State& state) {
  CacheCard card;
  const std::string directory = card.dir.file("cache");
  for (auto _ : state) check(card.model->dumpCacheMemory(directory, 0), state);
  count(state);
}

void BM_LoadCacheFromFiles64MiB(benchmark::State& state) {
  CacheCard card;
  const std::string directory = card.dir.file("cache");
  if (card.model->dumpCacheMemory(directory, 0) != StatusCode::OK) state.SkipWithError("no files");
  for (auto _ : state) check(card.model->loadCacheMemory(directory, 0), state);
  count(state);
}

void relaunch(benchmark::State& state, uint64_t bytes) {
  CacheCard card(bytes);
  for (auto _ : state) {
    check(card.model->dispose(), state);
    check(card.model->launch(card.accelerator.get()), state);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes * testing::kvmodels::kSlots));
}

void BM_RelaunchClearing2x64MiB(benchmark::State& state) { relaunch(state, kBytes); }
void BM_RelaunchClearing2x4KiB(benchmark::State& state) { relaunch(state, 4096); }

BENCHMARK(BM_RelaunchClearing2x4KiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RelaunchClearing2x64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Memcpy64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DumpCacheToVectors64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadCacheFromVectors64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FileWrite64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DumpCacheToFiles64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FileRead64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadCacheFromFiles64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ketrovan

BENCHMARK_MAIN();
