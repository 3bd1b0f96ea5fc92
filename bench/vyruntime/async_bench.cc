// The asynchronous pipeline on the emulated card, over the tests' identity
// model (one 4 x 4 x 3 item per request): how busy it keeps four cores whose
// run takes 1 ms, what one request costs the host on a core that takes no
// time, beside the synchronous road on the same model and inputs, and what
// futures dropped unread leave behind.
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <stdexcept>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_smoke.h"
#include "bench_card.h"
#include "emu/card_program.h"
#include "support/temp_dir.h"
#include "vyruntime/async/async_infer_job_manager.h"
#include "vyruntime/async/async_pipeline.h"
#include "vyruntime/inference/identity_model.h"
#include "vyruntime/model/model_impl.h"

namespace ketrovan {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<CoreId> clusterZeroCores() {
  return {{Cluster::Cluster0, Core::Core0},
          {Cluster::Cluster0, Core::Core1},
          {Cluster::Cluster0, Core::Core2},
          {Cluster::Cluster0, Core::Core3}};
}

// The identity model with the pipeline on the four compute cores of cluster 0;
// each run takes busyMs on the card.
class AsyncIdentity {
 public:
  explicit AsyncIdentity(uint32_t busyMs) {
    testing::IdentityOptions options;
    options.cores = clusterZeroCores();
    options.asyncPipeline = true;
    options.finishLatencyNs = 1'000'000;
    model = testing::launchIdentityModel(*card.accelerator, dir, options);
    if (!model) throw std::runtime_error("model not launched");
    if (busyMs == 0) return;
    for (int core = 0; core < 4; ++core) {
      card.card()->setBehaviour(0, core, [busyMs](const emu::CoreStart& start, emu::CoreMemory& memory) {
        emu::CoreRun run = emu::runCardProgram(start, memory);
        run.busyMs = busyMs;
        return run;
      });
    }
  }
  ~AsyncIdentity() { model.reset(); }

  std::vector<NDArray<int8_t>> input(int seed) const {
    StatusCode status = StatusCode::InternalError;
    NDArray<int8_t> array({4, 4, 3}, status);
    for (int64_t i = 0; i < array.size(); ++i) array.data()[i] = static_cast<int8_t>((i * 37 + seed * 11) % 256 - 128);
    return {array};
  }
  Future<float> submit(const std::vector<NDArray<int8_t>>& inputs) {
    StatusCode status = StatusCode::InternalError;
    Future<float> future = model->inferAsync<float>(inputs, 0, status);
    if (status != StatusCode::OK) throw std::runtime_error("request refused");
    return future;
  }

  bench::BenchCard card;
  testing::TempDir dir;
  std::unique_ptr<ModelImpl> model;
};

bool holdsItem(const std::vector<NDArray<float>>& outputs, const std::vector<NDArray<int8_t>>& inputs) {
  if (outputs.size() != 1 || outputs[0].size() != inputs[0].size()) return false;
  for (int64_t i = 0; i < outputs[0].size(); ++i) {
    if (outputs[0].data()[i] != static_cast<float>(inputs[0].data()[i])) return false;
  }
  return true;
}

double processCpuUs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Requests kept coming from one caller on four cores whose run takes 1 ms:
// completed requests per second against the ideal of 4000.
void BM_AsyncFourCoreUtilisation(benchmark::State& state) {
  constexpr int kRequests = 4000;
  AsyncIdentity identity(1);
  std::vector<std::vector<NDArray<int8_t>>> inputs;
  for (int i = 0; i < 16; ++i) inputs.push_back(identity.input(i));
  for (int i = 0; i < 16; ++i) {  // warm-up
    StatusCode status = StatusCode::InternalError;
    identity.submit(inputs[0]).get(status);
  }
  for (auto _ : state) {
    std::deque<std::pair<Future<float>, int>> pending;
    int completed = 0;
    bool ok = true;
    const auto collect = [&] {
      StatusCode status = StatusCode::InternalError;
      const std::vector<NDArray<float>> outputs = pending.front().first.get(status);
      ok = ok && status == StatusCode::OK && holdsItem(outputs, inputs[pending.front().second]);
      pending.pop_front();
      ++completed;
    };
    const auto start = Clock::now();
    for (int i = 0; i < kRequests; ++i) {
      pending.emplace_back(identity.submit(inputs[i % 16]), i % 16);
      while (!pending.empty() && pending.front().first.waitFor(0)) collect();
    }
    while (!pending.empty()) collect();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!ok) {
      state.SkipWithError("a request failed or came back wrong");
      break;
    }
    state.counters["requests_per_s"] = completed / seconds;
    state.counters["pct_of_ideal_4000"] = 100.0 * (completed / seconds) / 4000.0;
  }
}
BENCHMARK(BM_AsyncFourCoreUtilisation)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// One request at a time on cores that take no time: submission to the read
// result for the asynchronous road, the call for the synchronous one, both on
// the same model and inputs, alternating in blocks.
void BM_AsyncHostCostVsSync(benchmark::State& state) {
  constexpr int kBlock = 200;
  AsyncIdentity identity(0);
  const std::vector<NDArray<int8_t>> input = identity.input(1);
  std::vector<double> asyncUs, syncUs;
  double asyncCpu = 0, syncCpu = 0;
  bool ok = true;
  const auto runAsync = [&] {
    const double cpu = processCpuUs();
    for (int i = 0; i < kBlock; ++i) {
      const auto start = Clock::now();
      Future<float> future = identity.submit(input);
      StatusCode status = StatusCode::InternalError;
      const std::vector<NDArray<float>> outputs = future.get(status);
      asyncUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      ok = ok && status == StatusCode::OK && holdsItem(outputs, input);
    }
    asyncCpu += processCpuUs() - cpu;
  };
  const auto runSync = [&] {
    const double cpu = processCpuUs();
    for (int i = 0; i < kBlock; ++i) {
      const auto start = Clock::now();
      std::vector<NDArray<float>> outputs;
      const StatusCode status = identity.model->infer(input, outputs, 0, 0);
      syncUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      ok = ok && status == StatusCode::OK && holdsItem(outputs, input);
    }
    syncCpu += processCpuUs() - cpu;
  };
  runAsync();  // warm-up
  runSync();
  asyncUs.clear();
  syncUs.clear();
  asyncCpu = syncCpu = 0;
  for (auto _ : state) {
    runAsync();
    runSync();
  }
  if (!ok) {
    state.SkipWithError("a request failed or came back wrong");
    return;
  }
  const double asyncMedian = median(asyncUs), syncMedian = median(syncUs);
  state.counters["async_median_us"] = asyncMedian;
  state.counters["sync_median_us"] = syncMedian;
  state.counters["async_over_sync"] = asyncMedian / syncMedian;
  state.counters["async_cpu_us_per_request"] = asyncCpu / static_cast<double>(asyncUs.size());
  state.counters["sync_cpu_us_per_request"] = syncCpu / static_cast<double>(syncUs.size());
}
BENCHMARK(BM_AsyncHostCostVsSync)->Iterations(ketrovan::bench::iterations(10))->UseRealTime()->Unit(benchmark::kMillisecond);

double liveHeapMiB() { return static_cast<double>(mallinfo2().uordblks) / (1024.0 * 1024.0); }

// Requests whose futures are dropped by move-assignment, each over the one
// before: the results the job manager still holds and the live heap's growth
// once the last request is read, and again after dispose.
void BM_AsyncDroppedFutures(benchmark::State& state) {
  const int requests = static_cast<int>(state.range(0));
  for (auto _ : state) {
    AsyncIdentity identity(0);
    const std::shared_ptr<AsyncInferJobManager> manager = identity.model->mAsyncPipeline->jobManager();
    const std::vector<NDArray<int8_t>> input = identity.input(1);
    Future<float> kept = identity.submit(input);
    StatusCode status = StatusCode::InternalError;
    kept.get(status);  // warm-up: pools and queues at their size
    const double heapBefore = liveHeapMiB();
    for (int i = 0; i < requests; ++i) kept = identity.submit(input);
    // The jobs complete in order: once the last is read, every one has.
    const bool ok = holdsItem(kept.get(status), input) && status == StatusCode::OK;
    const AsyncInferJobManager::Held held = manager->held();
    const double heapAfter = liveHeapMiB();
    identity.model->dispose();
    const AsyncInferJobManager::Held disposed = manager->held();
    const double heapDisposed = liveHeapMiB();
    if (!ok) {
      state.SkipWithError("the last request failed or came back wrong");
      break;
    }
    state.counters["held_outputs"] = static_cast<double>(held.outputs);
    state.counters["held_done_futures"] = static_cast<double>(held.doneFutures);
    state.counters["heap_growth_mib"] = heapAfter - heapBefore;
    state.counters["held_outputs_disposed"] = static_cast<double>(disposed.outputs);
    state.counters["heap_growth_disposed_mib"] = heapDisposed - heapBefore;
  }
}
BENCHMARK(BM_AsyncDroppedFutures)
    ->Arg(bench::workload(100000, 1000))
    ->Arg(bench::workload(300000, 3000))
    ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ketrovan
