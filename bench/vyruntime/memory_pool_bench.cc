// Requests for host buffers from a pool over the heap, one buffer of 64 bytes
// each, lent and given back, by 1 and by 8 threads: with the pool keeping only
// the requests' own blocks, and with 1,000,000 more blocks of that size kept (a
// large request given back earlier). A request's check asks how many blocks of
// its size the pool keeps; their number must not cost it time.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_smoke.h"
#include "vyruntime/engine/memory_pool_impl.h"

namespace ketrovan {
namespace {

// Blocks from the heap, as the repositioning scratch pool has them.
struct HeapAllocator {
  StatusCode allocateHostMemory(void** block, uint64_t size) {
    *block = std::malloc(size);
    return *block != nullptr ? StatusCode::OK : StatusCode::BadAlloc;
  }
  StatusCode freeHostMemory(void* block) {
    std::free(block);
    return StatusCode::OK;
  }
};

constexpr uint32_t kBytes = 64;

IOBufferGeometry bufferOf(uint32_t bytes) {
  IOBufferGeometry geometry;
  geometry.buffer_info.height = 1;
  geometry.buffer_info.width = 1;
  geometry.buffer_info.channel = bytes;
  geometry.data_type = 2;
  return geometry;
}

HeapAllocator gAllocator;
std::unique_ptr<MemoryPool<HeapAllocator>> gPool;

// state.range(0): blocks of the size the pool keeps besides the requests' own.
void PoolRequests(benchmark::State& state) {
  const std::vector<IOBufferGeometry> geometries{bufferOf(kBytes)};
  if (state.thread_index() == 0) {
    gPool = std::make_unique<MemoryPool<HeapAllocator>>();
    gPool->setAllocator(&gAllocator);
    StatusCode status = StatusCode::InternalError;
    auto kept = acquireBufferss(*gPool, geometries, static_cast<int>(state.range(0)), {}, status);
    if (status != StatusCode::OK) state.SkipWithError("the kept blocks were not lent");
    gPool->freeHostMemory(kept);
  }
  for (auto _ : state) {
    StatusCode status = StatusCode::InternalError;
    auto buffers = acquireBufferss(*gPool, geometries, 1, {}, status);
    if (status != StatusCode::OK) {
      state.SkipWithError("a request was refused");
      break;
    }
    benchmark::DoNotOptimize(buffers[0][0].data);
    gPool->freeHostMemory(buffers);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  if (state.thread_index() == 0) gPool.reset();
}
BENCHMARK(PoolRequests)->Arg(0)->Arg(1000000)->Threads(1)->Threads(8)->MinTime(ketrovan::bench::minTime(1.0))->UseRealTime();

}  // namespace
}  // namespace ketrovan
