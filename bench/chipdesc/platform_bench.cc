// Constructing a Platform from the built-in description (done on every model
// creation and operation-descriptor build), and its common lookups.
#include <benchmark/benchmark.h>

#include "chipdesc/platform.h"

namespace ketrovan {
namespace {

void PlatformFromBuiltinDescription(benchmark::State& state) {
  for (auto _ : state) {
    Platform platform;
    benchmark::DoNotOptimize(platform);
  }
}
BENCHMARK(PlatformFromBuiltinDescription);

void CoreAddressLookup(benchmark::State& state) {
  const Platform platform;
  for (auto _ : state) {
    const CoreDesc core = platform.getCluster(Cluster::Cluster1).getCore(Core::Core2);
    benchmark::DoNotOptimize(getMemoryAddress(core, MemoryType::RMEM));
  }
}
BENCHMARK(CoreAddressLookup);

}  // namespace
}  // namespace ketrovan

BENCHMARK_MAIN();
