// Host-card copies on the emulated card against memcpy of the same sizes: the
// accelerator's 1 MiB staging path (loadToNPU, dumpFromNPU) and the interleaved
// path (1 MiB pieces spread over the four channel windows).
#include <algorithm>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "vyruntime/card/accelerator_impl.h"
#include "vyruntime/card/card_memory.h"

namespace ketrovan {
namespace {

// Both directions use this base address; loadToNPU and dumpFromNPU get offset 0, and the
// interleaved loop passes its running offset beside it.
constexpr uint64_t kDdr = 0x800000000;
constexpr uint64_t kPiece = 1 << 20;

// Created on the first call and then shared by the load, dump and interleaved benchmarks, so the
// cost of creation falls once and not in every run.
AcceleratorImpl& accelerator() {
  static std::unique_ptr<AcceleratorImpl> instance = [] {
    StatusCode status = StatusCode::OK;
    return AcceleratorImpl::create(0, status);
  }();
  return *instance;
}

void BM_Memcpy(benchmark::State& state) {
  const size_t size = state.range(0);
  // Both vectors are filled here, so their pages have been touched before the first timed copy.
  std::vector<uint8_t> from(size, 1), to(size);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), size);
    benchmark::DoNotOptimize(to.data());
  }
  state.SetBytesProcessed(state.iterations() * size);
}

void BM_LoadToNPU(benchmark::State& state) {
  const size_t size = state.range(0);
  std::vector<uint8_t> host(size, 1);
  for (auto _ : state) {
    if (accelerator().loadToNPU(host.data(), kDdr, 0, size) != StatusCode::OK) state.SkipWithError("load");
  }
  state.SetBytesProcessed(state.iterations() * size);
}

void BM_DumpFromNPU(benchmark::State& state) {
  const size_t size = state.range(0);
  std::vector<uint8_t> host(size, 1);
  // The range is written once before timing, so the dumps read back bytes that this benchmark put
  // there.
  accelerator().loadToNPU(host.data(), kDdr, 0, size);
  for (auto _ : state) {
    if (accelerator().dumpFromNPU(host.data(), kDdr, 0, size) != StatusCode::OK) state.SkipWithError("dump");
  }
  state.SetBytesProcessed(state.iterations() * size);
}

// The staging loop of loadToNPU and dumpFromNPU with interleaving on.
void BM_Interleaved(benchmark::State& state, bool write) {
  const size_t size = state.range(0);
  Driver& device = accelerator().device();
  void* staging = nullptr;
  // One staging buffer serves the whole run, which keeps its allocation and release out of the
  // timed loop. It holds kPiece bytes, so no piece may be larger.
  device.allocateHostMemory(&staging, kPiece);
  std::vector<uint8_t> host(size, 1);
  for (auto _ : state) {
    for (uint64_t done = 0; done < size; done += kPiece) {
      // The last piece is cut to what is left: 64 KiB makes a single piece of 65536 bytes, 64 MiB
      // makes 64 full ones.
      const uint64_t piece = std::min<uint64_t>(size - done, kPiece);
      if (write) {
        std::memcpy(staging, host.data() + done, piece);
        writeCardMemory(device, kDdr, done, piece, staging, true);
      } else {
        // Reading reverses the order of writing: the card fills the staging buffer first, and only
        // then is there anything to copy to the host.
        readCardMemory(device, kDdr, done, piece, staging, true);
        std::memcpy(host.data() + done, staging, piece);
      }
    }
  }
  device.freeHostMemory(staging);
  state.SetBytesProcessed(state.iterations() * size);
}

void Sizes(benchmark::internal::Benchmark* bench) {
  bench->Arg(64 << 10)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_Memcpy)->Apply(Sizes);
BENCHMARK(BM_LoadToNPU)->Apply(Sizes);
BENCHMARK(BM_DumpFromNPU)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Interleaved, write, true)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Interleaved, read, false)->Apply(Sizes);

}  // namespace
}  // namespace ketrovan

BENCHMARK_MAIN();
