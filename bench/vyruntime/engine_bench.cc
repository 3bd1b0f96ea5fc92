// Host-side cost of one task through the task queue, scheduler and watchdog on
// the emulated card (lock, write 4 KiB, start, wait, read 4 KiB, unlock), the
// same with a program kept on the core against one loaded again for every
// task, the throughput of four cores whose program takes 1 ms, against four
// tasks per millisecond, the requests of a model whose bundles pass data on
// the card from one caller and from two, the latency of a lone caller of
// such a model on two cores while another model keeps one of them busy, the
// latency of a caller of BatchParam lists beside plain callers that keep
// calling the same model, and a walk of such a model passing nothing on two
// idle cores.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_smoke.h"
#include "bench_card.h"
#include "emu/card_program.h"
#include "emu/emulated_card.h"
#include "os/os_clock.h"
#include "protocol/wire_records.h"
#include "support/creation_models.h"
#include "support/model_desc_writer.h"
#include "support/emulated_card.h"
#include "support/model_fixtures.h"
#include "support/temp_dir.h"
#include "vyruntime/card/accelerator_impl.h"
#include "vyruntime/engine/engine_fixture.h"
#include "vyruntime/engine/npu_task_scheduler.h"
#include "vyruntime/engine/task_queue.h"
#include "vyruntime/model/model_impl.h"

namespace ketrovan {
namespace {

namespace fx = testing::fixtures;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kSide = 16;  // 16 x 16 x 16 int8 elements: 4 KiB
constexpr uint64_t kBytes = kSide * kSide * kSide;

// One Single-mode bundle on the four compute cores of Cluster0, its 4 KiB input
// and output placed in card memory, an area per core.
testing::zrbfile::ModelFile fourCoreFile() {
  const std::vector<CoreId> cores = fx::coresOf(Cluster::Cluster0);
  zrb::Bundle bundle = fx::placedBundle(CoreMode::Single, cores);
  zrb::Input in = fx::input(kSide, kSide, kSide);
  fx::designate(in, CoreMode::Single, cores, 0x1000);
  zrb::Output out = fx::output(kSide, kSide, kSide);
  fx::designate(out, CoreMode::Single, cores, 0x8000);
  in.name = "in";
  out.name = "out";
  bundle.setInputs({in});
  bundle.setOutputs({out});
  testing::zrbfile::ModelFile file = fx::modelFileOf({bundle});
  for (auto* tensor : {&file.bundles[0].inputs[0], &file.bundles[0].outputs[0]}) {
    tensor->ioType = 0;
    for (auto& d : tensor->designations) d.address += 0x800000000 + 0x100000 * (d.coreId & 0xf);
  }
  return file;
}

// The emulated card with a launched-by-hand model whose cores add 1 to the
// input after busyMs, its queue and scheduler. Engines may share one card; a
// program is padded to programBytes when that is larger.
class Engine {
 public:
  explicit Engine(uint32_t busyMs, std::shared_ptr<bench::BenchCard> shared = nullptr, uint64_t programBytes = 0)
      : card(shared ? std::move(shared) : std::make_shared<bench::BenchCard>()), accelerator(card->accelerator) {
    StatusCode status = StatusCode::InternalError;
    ModelConfig config;
    config.setSingleCoreMode(fx::coresOf(Cluster::Cluster0));
    model = ModelImpl::create(testing::models::writeModel(fourCoreFile(), dir), config, status);
    if (status != StatusCode::OK) throw std::runtime_error("model not created");
    model->mAccelerator = accelerator.get();
    model->mNPUBinBuffers.resize(model->mNPUOpDescs.size());
    model->mConfig.finish_latencies = {1'000'000};
    for (const CoreId& core : model->mTargetCores) {
      const CoreDesignations v =
          model->mNPUOpDescs[0].getCoreDesignations(CoreMode::Single, {core}, model->mTargetCores, core);
      emu::CardProgram program;
      if (busyMs > 0) program.sleep(busyMs);
      program.add({v.input_addresses[0][0]}, {v.output_addresses[0][0]}, kBytes, 1);
      std::vector<uint8_t> bytes = program.bytes();
      bytes.resize(std::max<uint64_t>(bytes.size(), programBytes));
      Buffer code = dma(bytes.size());
      std::memcpy(code.data, bytes.data(), bytes.size());
      model->mNPUBinBuffers[0].uploads.push_back({code.data, code.size, core, testing::imemOf(core)});
    }
    queue = TaskQueue::create();
    model->mTaskQueue = queue.get();
    scheduler = std::make_unique<NPUTaskScheduler>(*model, *accelerator, status);
    if (status != StatusCode::OK) throw std::runtime_error("no scheduler");
  }
  ~Engine() {
    queue->drain();
    scheduler->mDispatcher.join();
    scheduler.reset();
    for (void* block : blocks) accelerator->device().freeHostMemory(block);
    model.reset();
  }
  Buffer dma(uint64_t size, int8_t fill = 0) {
    void* block = nullptr;
    if (accelerator->device().allocateHostMemory(&block, size) != StatusCode::OK) throw std::runtime_error("no DMA");
    blocks.push_back(block);
    std::memset(block, fill, size);
    return {static_cast<int8_t*>(block), size};
  }
  // Submits one task over the given buffers; each task is its own request.
  std::future<bool> submit(Buffer input, Buffer output) {
    NPUTask task = testing::taskOf(input, output);
    task.cores = model->mTargetCores;
    task.request_id = ++requests;
    task.last_npu_op_idx = 0;
    task.core_mode = CoreMode::Single;
    std::future<bool> done = task.done.get_future();
    if (!queue->push(task)) throw std::runtime_error("queue closed");
    return done;
  }

  std::shared_ptr<bench::BenchCard> card;
  std::unique_ptr<AcceleratorImpl>& accelerator;
  testing::TempDir dir;
  std::unique_ptr<ModelImpl> model;
  std::unique_ptr<TaskQueue> queue;
  std::unique_ptr<NPUTaskScheduler> scheduler;
  std::vector<void*> blocks;
  uint64_t requests = 0;
};

// CPU time of the whole process (every thread) in microseconds, and its
// voluntary context switches (a thread going to sleep to wait for another).
std::pair<double, double> processCpuUsAndSwitches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return {us(usage.ru_utime) + us(usage.ru_stime), static_cast<double>(usage.ru_nvcsw)};
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

// One task of the engine, submitted and waited for, its time added to micros;
// false, the benchmark skipped, when it failed or its output is wrong.
bool timeOneTask(benchmark::State& state, Engine& engine, Buffer input, Buffer output, std::vector<double>& micros) {
  const auto start = Clock::now();
  const bool ok = engine.submit(input, output).get();
  const auto end = Clock::now();
  if (!ok || output.data[0] != 6 || output.data[kBytes - 1] != 6) {
    state.SkipWithError("task failed or wrong output");
    return false;
  }
  micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  return true;
}

// One task at a time on zero-latency cores: submission to the promise, per task.
void BM_TaskHostCost(benchmark::State& state) {
  Engine engine(0);
  Buffer input = engine.dma(kBytes, 5), output = engine.dma(kBytes);
  for (int i = 0; i < 50; ++i) engine.submit(input, output).get();  // warm-up
  std::vector<double> micros;
  const auto [cpuStart, switchesStart] = processCpuUsAndSwitches();
  for (auto _ : state)
    if (!timeOneTask(state, engine, input, output, micros)) break;
  if (micros.empty()) return;
  const auto [cpuEnd, switchesEnd] = processCpuUsAndSwitches();
  state.counters["cpu_us_per_task"] = (cpuEnd - cpuStart) / static_cast<double>(micros.size());
  state.counters["switches_per_task"] = (switchesEnd - switchesStart) / static_cast<double>(micros.size());
  state.counters["median_us"] = percentile(micros, 0.5);
  state.counters["p99_us"] = percentile(micros, 0.99);
}
BENCHMARK(BM_TaskHostCost)->Iterations(ketrovan::bench::iterations(5000))->UseRealTime()->Unit(benchmark::kMicrosecond);

// One task at a time, all on Core0 (the first free core), with a 256 KiB
// program: one model back to back keeps its program on the core (turns 0);
// two models taking turns load theirs again for every task (turns 1).
void BM_ProgramReuse(benchmark::State& state) {
  constexpr uint64_t kProgramBytes = 256 * 1024;
  const bool turns = state.range(0) != 0;
  auto shared = std::make_shared<bench::BenchCard>();
  Engine first(0, shared, kProgramBytes);
  Engine second(0, shared, kProgramBytes);
  Buffer input = first.dma(kBytes, 5), output = first.dma(kBytes);
  const uint64_t imem = testing::imemOf(first.model->mTargetCores[0]);
  for (int i = 0; i < 50; ++i) (i % 2 != 0 ? second : first).submit(input, output).get();  // warm-up
  std::vector<double> micros;
  size_t loads = 0;
  for (auto _ : state) {
    Engine& engine = turns && micros.size() % 2 != 0 ? second : first;
    shared->card()->clearRequests();
    if (!timeOneTask(state, engine, input, output, micros)) break;
    loads += testing::writesAt(*shared->card(), imem);
  }
  if (micros.empty()) return;
  state.counters["median_us"] = percentile(micros, 0.5);
  state.counters["p99_us"] = percentile(micros, 0.99);
  state.counters["program_loads_per_task"] = static_cast<double>(loads) / static_cast<double>(micros.size());
}
BENCHMARK(BM_ProgramReuse)
    ->ArgName("turns")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(ketrovan::bench::iterations(2000))
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// Tasks kept queued on four cores whose program takes 1 ms: tasks per ms against
// the ideal of four.
void BM_FourCoreThroughput(benchmark::State& state) {
  constexpr int kTasks = 2000;
  Engine engine(1);
  std::vector<std::pair<Buffer, Buffer>> buffers;
  for (int i = 0; i < 64; ++i) buffers.emplace_back(engine.dma(kBytes, 1), engine.dma(kBytes));
  for (int i = 0; i < 8; ++i) engine.submit(buffers[0].first, buffers[0].second).get();  // warm-up
  double percent = 0;
  for (auto _ : state) {
    std::vector<std::future<bool>> done;
    done.reserve(kTasks);
    const auto start = Clock::now();
    for (int i = 0; i < kTasks; ++i) done.push_back(engine.submit(buffers[i % 64].first, buffers[i % 64].second));
    bool ok = true;
    for (auto& d : done) ok = d.get() && ok;
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!ok) {
      state.SkipWithError("a task failed");
      break;
    }
    state.counters["tasks_per_ms"] = kTasks / ms;
    percent = 100.0 * (kTasks / ms) / 4.0;
  }
  state.counters["pct_of_ideal"] = percent;
  state.counters["workers"] = static_cast<double>(engine.scheduler->workerThreads());
}
BENCHMARK(BM_FourCoreThroughput)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Requests of a model whose two bundles pass data on the card (each program
// 1 ms), launched on Core0 and Core1, from one caller and from two: requests
// per ms. Each request keeps one core from its first bundle to its last.
void BM_PassedDataCallers(benchmark::State& state) {
  constexpr int kCalls = 200;
  const auto callers = static_cast<int>(state.range(0));
  bench::BenchCard card;
  testing::TempDir dir;
  ModelConfig config;
  config.setSingleCoreMode(std::vector<CoreId>{{Cluster::Cluster0, Core::Core0}, {Cluster::Cluster0, Core::Core1}});
  StatusCode status = StatusCode::InternalError;
  std::unique_ptr<ModelImpl> model = ModelImpl::create(
      testing::models::writeModel(testing::passingModel(testing::passingInModelMemory), dir), config, status);
  if (status != StatusCode::OK || model->launch(card.accelerator.get()) != StatusCode::OK) {
    state.SkipWithError("model not launched");
    return;
  }
  const auto call = [&model](float value) {
    std::vector<float> input(48, value);
    std::vector<std::vector<float>> outputs;
    return model->infer(std::vector<float*>{input.data()}, {{1, 4, 4, 3}}, outputs, 0, 0, {}) == StatusCode::OK &&
           outputs.size() == 1 && outputs[0] == std::vector<float>(48, value + 5);
  };
  double rate = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    std::vector<std::future<bool>> done;
    for (int c = 0; c < callers; ++c)
      done.push_back(std::async(std::launch::async, [&call, c] {
        bool ok = true;
        for (int i = 0; i < kCalls; ++i) ok = call(static_cast<float>((c * 40 + i) % 100)) && ok;
        return ok;
      }));
    bool ok = true;
    for (auto& d : done) ok = d.get() && ok;
    if (!ok) {
      state.SkipWithError("a request failed or came back wrong");
      break;
    }
    rate = callers * kCalls / std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  state.counters["requests_per_ms"] = rate;
  model->dispose();
}
BENCHMARK(BM_PassedDataCallers)->Arg(1)->Arg(2)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// One caller of that model on Core0 and Core1, one call at a time, while
// another model's caller keeps Core0 busy with 100 ms runs: the median and
// 90th-percentile latency of a call, and the share of calls that ran on Core1,
// the core that is free.
void BM_LoneCallerBesideBusyCore(benchmark::State& state) {
  constexpr int kCalls = 30;
  const CoreId core0{Cluster::Cluster0, Core::Core0}, core1{Cluster::Cluster0, Core::Core1};
  bench::BenchCard card;
  testing::TempDir dir;
  const auto launched = [&](const testing::zrbfile::ModelFile& file, const std::vector<CoreId>& cores,
                            const std::string& name) -> std::unique_ptr<ModelImpl> {
    ModelConfig config;
    config.setSingleCoreMode(cores);
    StatusCode status = StatusCode::InternalError;
    std::unique_ptr<ModelImpl> model = ModelImpl::create(testing::models::writeModel(file, dir, name), config, status);
    if (status != StatusCode::OK || model->launch(card.accelerator.get()) != StatusCode::OK) return nullptr;
    return model;
  };
  const uint64_t area = testing::areaOf(0x10001);
  std::unique_ptr<ModelImpl> model =
      launched(testing::passingModel(testing::passingInModelMemory), {core0, core1}, "passing.zrb");
  std::unique_ptr<ModelImpl> busy =
      launched(testing::addingOnCore0(9, area + 0x20000, area + 0x28000, 100), {core0}, "busy.zrb");
  if (!model || !busy) {
    state.SkipWithError("models not launched");
    return;
  }
  const auto call = [](ModelImpl& target, float value, float added) {
    std::vector<float> input(48, value);
    std::vector<std::vector<float>> outputs;
    return target.infer(std::vector<float*>{input.data()}, {{1, 4, 4, 3}}, outputs, 0, 0, {}) == StatusCode::OK &&
           outputs.size() == 1 && outputs[0] == std::vector<float>(48, value + added);
  };
  std::atomic<bool> done{false};
  std::future<bool> neighbour = std::async(std::launch::async, [&] {
    bool ok = true;
    for (int i = 0; !done; ++i) ok = call(*busy, static_cast<float>(i % 50), 9) && ok;
    return ok;
  });
  std::vector<double> ms;
  size_t onCore1 = 0;
  bool ok = true;
  for (auto _ : state) {
    for (int i = 0; i < kCalls && ok; ++i) {
      card.card()->clearRequests();
      const auto start = Clock::now();
      ok = call(*model, static_cast<float>(i % 50), 5);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      for (const emu::LoggedRequest& request : card.card()->requests()) {
        if (request.code != kIoctlCoreCommand || request.input.size() != sizeof(CoreCommandRecord)) continue;
        CoreCommandRecord record{};
        std::memcpy(&record, request.input.data(), sizeof(record));
        // Only the lone caller's model runs on Core1.
        if ((record.command & 0x3) == kCoreStart && (record.masks[0] & 0x2) != 0) {
          ++onCore1;
          break;
        }
      }
    }
  }
  done = true;
  ok = neighbour.get() && ok;
  model->dispose();
  busy->dispose();
  if (!ok) {
    state.SkipWithError("a call failed or came back wrong");
    return;
  }
  state.counters["first_ms"] = ms.front();
  state.counters["median_ms"] = percentile(ms, 0.5);
  state.counters["p90_ms"] = percentile(ms, 0.9);
  state.counters["on_core1_share"] = static_cast<double>(onCore1) / static_cast<double>(ms.size());
}
BENCHMARK(BM_LoneCallerBesideBusyCore)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The walk of a model's third bundle, which passes nothing on the card, while
// its other two bundles pass data: a host Relu and Concatenate make two items
// of one, and the third bundle runs on them twice, its programs 100 ms. One
// caller, Core0 and Core1 idle: the median latency of a call, and the start
// commands per call on each core (a chunk per core on each pass: 2 and 2).
void BM_WalkPassingNothingOnTwoCores(benchmark::State& state) {
  using namespace testing::modeldesc;  // NOLINT: the description builders
  constexpr int kCalls = 6;
  bench::BenchCard card;
  testing::TempDir dir;
  testing::zrbfile::ModelFile file = testing::passingWithThird(100);
  file.metadata = {descriptionRecord(testing::passingGraph().toJson()),
                   descriptionRecord(testing::thirdTwiceOnTwoItems().toJson())};
  ModelConfig config;
  config.setSingleCoreMode(std::vector<CoreId>{{Cluster::Cluster0, Core::Core0}, {Cluster::Cluster0, Core::Core1}});
  StatusCode status = StatusCode::InternalError;
  std::unique_ptr<ModelImpl> model = ModelImpl::create(testing::models::writeModel(file, dir), config, status);
  if (status != StatusCode::OK || model->launch(card.accelerator.get()) != StatusCode::OK) {
    state.SkipWithError("model not launched");
    return;
  }
  std::vector<double> ms;
  size_t core0 = 0, core1 = 0;
  bool ok = true;
  for (auto _ : state) {
    for (int i = 0; i < kCalls && ok; ++i) {
      std::vector<float> input(12), expected;
      for (size_t j = 0; j < input.size(); ++j) input[j] = static_cast<float>(j) - 6;
      for (const bool relu : {false, true})
        for (const float v : input) expected.push_back((relu ? std::max(v, 0.0f) : v) + 14);
      card.card()->clearRequests();
      std::vector<std::vector<float>> outputs;
      const auto start = Clock::now();
      ok = model->infer(std::vector<float*>{input.data()}, {{1, 2, 2, 3}}, outputs, 0, 0, {}) == StatusCode::OK &&
           outputs.size() == 1 && outputs[0] == expected;
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      for (const emu::LoggedRequest& request : card.card()->requests()) {
        if (request.code != kIoctlCoreCommand || request.input.size() != sizeof(CoreCommandRecord)) continue;
        CoreCommandRecord record{};
        std::memcpy(&record, request.input.data(), sizeof(record));
        if ((record.command & 0x3) != kCoreStart) continue;
        if ((record.masks[0] & 0x1) != 0) ++core0;
        if ((record.masks[0] & 0x2) != 0) ++core1;
      }
    }
  }
  model->dispose();
  if (!ok) {
    state.SkipWithError("a call failed or came back wrong");
    return;
  }
  state.counters["median_ms"] = percentile(ms, 0.5);
  state.counters["core0_starts_per_call"] = static_cast<double>(core0) / static_cast<double>(ms.size());
  state.counters["core1_starts_per_call"] = static_cast<double>(core1) / static_cast<double>(ms.size());
}
BENCHMARK(BM_WalkPassingNothingOnTwoCores)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// A model on Core0 of one 2 ms bundle behind a host Relu, flagged for
// BatchParam lists, called for 2 s by N plain callers in a loop while another
// caller makes calls of two BatchParam runs (each holding the model's
// submission gate alone for its bundle): the plain calls per ms, and the
// median and longest latency of a BatchParam call. A call kept out until the
// plain callers stop shows as a latency of about the 2 s.
void BM_BatchParamBesidePlainCallers(benchmark::State& state) {
  using namespace testing::modeldesc;  // NOLINT: the description builders
  constexpr auto kTraffic = std::chrono::seconds(2);
  const auto plain = static_cast<int>(state.range(0));
  bench::BenchCard card;
  testing::TempDir dir;
  const Shape shape{1, 4, 4, 3};
  const Description graph{{"x"},
                          {"y"},
                          {{"x", shape}, {"r", shape}, {"y", shape}},
                          {hostLayer("r", "Relu", {"x"}, {"r"}, shape), npuLayer("layer", "DeepLearning", {"r"}, {"y"}, 0)},
                          true};
  const uint64_t area = testing::areaOf(0x10001);
  testing::zrbfile::ModelFile file = testing::addingOnCore0(1, area + 0x1000, area + 0x8000, 2);
  file.metadata = {descriptionRecord(graph.toJson())};
  ModelConfig config;
  config.setSingleCoreMode(std::vector<CoreId>{{Cluster::Cluster0, Core::Core0}});
  StatusCode status = StatusCode::InternalError;
  std::unique_ptr<ModelImpl> model = ModelImpl::create(testing::models::writeModel(file, dir), config, status);
  if (status != StatusCode::OK || model->launch(card.accelerator.get()) != StatusCode::OK) {
    state.SkipWithError("model not launched");
    return;
  }
  const auto call = [&model](float value, const std::vector<BatchParam>& runs) {
    std::vector<float> input(48, value);
    std::vector<std::vector<float>> outputs;
    return model->infer(std::vector<float*>{input.data()}, {{1, 4, 4, 3}}, outputs, 0, 0, runs) == StatusCode::OK &&
           outputs.size() == 1 && outputs[0] == std::vector<float>(48, std::max(value, 0.0f) + 1);
  };
  const std::vector<BatchParam> twoRuns = {{0, 0, 0}, {0, 0, 1}};
  std::vector<double> ms;
  double plainRate = 0;
  bool ok = true;
  for (auto _ : state) {
    std::atomic<int64_t> plainCalls{0};
    const auto start = Clock::now();
    const auto calling = [&] { return Clock::now() - start < kTraffic; };
    // The plain callers stop by the clock alone: a BatchParam call they keep
    // out ends then.
    std::vector<std::future<bool>> callers;
    for (int c = 0; c < plain; ++c)
      callers.push_back(std::async(std::launch::async, [&, c] {
        bool fine = true;
        for (int i = 0; calling(); ++i, ++plainCalls) fine = call(static_cast<float>((c * 37 + i) % 100 - 50), {}) && fine;
        return fine;
      }));
    for (int i = 0; calling(); ++i) {
      const auto begun = Clock::now();
      ok = call(static_cast<float>(i % 100 - 50), twoRuns) && ok;
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begun).count());
    }
    for (auto& c : callers) ok = c.get() && ok;
    plainRate = static_cast<double>(plainCalls.load()) /
                std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  model->dispose();
  if (!ok) {
    state.SkipWithError("a call failed or came back wrong");
    return;
  }
  state.counters["plain_per_ms"] = plainRate;
  state.counters["batchparam_calls"] = static_cast<double>(ms.size());
  state.counters["median_ms"] = percentile(ms, 0.5);
  state.counters["max_ms"] = *std::max_element(ms.begin(), ms.end());
}
BENCHMARK(BM_BatchParamBesidePlainCallers)->Arg(2)->Arg(4)->Arg(8)->Iterations(1)->UseRealTime()->Unit(
    benchmark::kMillisecond);

// The emulated card's 1 ms alone: a timer of the real clock 1 ms ahead, as the
// card sets one for a busy core, from setting to its callback's wake-up. The
// card cannot finish a 1 ms task faster than this.
void BM_EmulatedMillisecond(benchmark::State& state) {
  os::useSteppedClock(false);
  std::vector<double> ms;
  for (auto _ : state) {
    std::promise<void> fired;
    const auto start = Clock::now();
    os::callAfter(1, [&fired] { fired.set_value(); });
    fired.get_future().get();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  const double median = percentile(ms, 0.5);
  state.counters["median_ms"] = median;
  state.counters["ceiling_tasks_per_ms_4_cores"] = 4.0 / median;
}
BENCHMARK(BM_EmulatedMillisecond)->Iterations(ketrovan::bench::iterations(1000))->UseRealTime()->Unit(benchmark::kMicrosecond);

// Four chains of such timers at once, each setting its next timer when the last
// one fired, as four busy cores do without any host work between runs.
void BM_EmulatedFourCores(benchmark::State& state) {
  constexpr int kPerChain = 500;
  os::useSteppedClock(false);
  double rate = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    std::vector<std::thread> chains;
    for (int c = 0; c < 4; ++c)
      chains.emplace_back([] {
        for (int i = 0; i < kPerChain; ++i) {
          std::promise<void> fired;
          os::callAfter(1, [&fired] { fired.set_value(); });
          fired.get_future().get();
        }
      });
    for (std::thread& t : chains) t.join();
    rate = 4.0 * kPerChain / std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  state.counters["tasks_per_ms"] = rate;
  state.counters["pct_of_ideal"] = 100.0 * rate / 4.0;
}
BENCHMARK(BM_EmulatedFourCores)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ketrovan
