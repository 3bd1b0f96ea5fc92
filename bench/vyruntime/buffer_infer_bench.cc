// Host cost of one inference on a tiny model (4 x 4 x 3 int8 items, one
// channel group of 64 on the card) whose zero-latency core adds 1 to its
// input: the copying inference (int8 and float arrays of the caller, converted
// into pooled buffers and back) against inference on borrowed buffers that the
// caller fills in the card's layout, both launched the ordinary way.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_smoke.h"
#include "bench_card.h"
#include "emu/card_program.h"
#include "support/creation_models.h"
#include "support/temp_dir.h"
#include "vyruntime/engine/engine_fixture.h"
#include "vyruntime/model/model_impl.h"

namespace ketrovan {
namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kItem = 48;  // host elements of one item

class TinyModel {
 public:
  TinyModel() {
    testing::zrbfile::ModelFile file = testing::placedSingleBundle();
    testing::zrbfile::Bundle& bundle = file.bundles[0];
    for (testing::zrbfile::Tensor* tensor : {&bundle.inputs[0], &bundle.outputs[0]}) {
      tensor->originalHeight = tensor->reshapedHeight = tensor->height = 4;
      tensor->originalWidth = tensor->reshapedWidth = tensor->width = 4;
      tensor->originalChannel = tensor->reshapedChannel = 3;
      tensor->channel = 64;
    }
    bundle.inputs[0].dataTypeMask = 1u << 0 | 1u << 2;  // float32, int8
    bundle.binaries.clear();
    for (size_t c = 0; c < bundle.inputs[0].designations.size(); ++c) {
      const testing::zrbfile::Designation& in = bundle.inputs[0].designations[c];
      const CoreId core = (in.coreId & 0xf) == 1 ? testing::kEngineCore0 : testing::kEngineCore1;
      testing::zrbfile::SectionBinary program;
      program.designations = {in};
      program.designations[0].address = testing::imemOf(core);
      emu::CardProgram code;
      code.add({in.address}, {bundle.outputs[0].designations[c].address}, 4 * 4 * 64, 1);
      const std::vector<uint8_t> bytes = code.bytes();
      program.bytes.assign(bytes.begin(), bytes.end());
      bundle.binaries.push_back(program);
    }
    ModelConfig config;
    config.setSingleCoreMode(std::vector<CoreId>{testing::kEngineCore0});
    StatusCode status = StatusCode::InternalError;
    model = ModelImpl::create(testing::models::writeModel(file, dir), config, status);
    if (status != StatusCode::OK || model->launch(card.accelerator.get()) != StatusCode::OK) {
      throw std::runtime_error("model not launched");
    }
  }
  ~TinyModel() {
    if (model) model->dispose();
  }

  bench::BenchCard card;
  testing::TempDir dir;
  std::unique_ptr<ModelImpl> model;
};

// CPU time of the calling thread.
double threadCpuUs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

// Times call per iteration after a warm-up; check validates the result once.
template <typename Call, typename Check>
void timeCalls(benchmark::State& state, Call call, Check check) {
  for (int i = 0; i < 200; ++i) call();
  if (call() != StatusCode::OK || !check()) {
    state.SkipWithError("inference failed or gave a wrong result");
    return;
  }
  std::vector<double> micros, cpuMicros;
  for (auto _ : state) {
    const double cpuStart = threadCpuUs();
    const auto start = Clock::now();
    const StatusCode status = call();
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    cpuMicros.push_back(threadCpuUs() - cpuStart);
    if (status != StatusCode::OK) {
      state.SkipWithError("inference failed");
      return;
    }
  }
  state.counters["median_us"] = percentile(micros, 0.5);
  state.counters["p99_us"] = percentile(micros, 0.99);
  // The caller's own work (conversions, buffers, submission), without the
  // waits for the engine's threads that the wall time holds.
  // Load from other processes only adds time: the low tail is the steadiest.
  state.counters["caller_cpu_p10_us"] = percentile(cpuMicros, 0.1);
  state.counters["caller_cpu_median_us"] = percentile(cpuMicros, 0.5);
  state.counters["caller_cpu_p99_us"] = percentile(cpuMicros, 0.99);
}

const std::vector<std::vector<int64_t>> kShapes = {{1, 4, 4, 3}};

// The caller's int8 or float item through the copying inference.
template <typename T>
void BM_InferCopying(benchmark::State& state) {
  TinyModel tiny;
  std::vector<T> input(kItem);
  for (size_t i = 0; i < kItem; ++i) input[i] = static_cast<T>(i);
  std::vector<std::vector<T>> outputs;
  const std::vector<T*> pointers{input.data()};
  timeCalls(
      state,
      [&] {
        if constexpr (std::is_same_v<T, float>) {
          return tiny.model->infer(pointers, kShapes, outputs, 0, 0, {});
        } else {
          return tiny.model->infer(pointers, kShapes, outputs, 0, 0);
        }
      },
      [&] { return outputs.size() == 1 && outputs[0].size() == kItem && outputs[0][5] == static_cast<T>(6); });
}
BENCHMARK(BM_InferCopying<int8_t>)->Iterations(ketrovan::bench::iterations(5000))->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InferCopying<float>)->Iterations(ketrovan::bench::iterations(5000))->UseRealTime()->Unit(benchmark::kMicrosecond);

// Borrowed once, filled once in the card's layout: each call runs the card on
// them (the shapes select the variant, as in the copying calls).
void BM_InferBuffer(benchmark::State& state) {
  TinyModel tiny;
  std::vector<std::vector<Buffer>> inputs = tiny.model->acquireInputBuffers(0, 1, {});
  std::vector<std::vector<Buffer>> outputs = tiny.model->acquireOutputBuffers(0, 1, {});
  if (inputs.size() != 1 || outputs.size() != 1) {
    state.SkipWithError("no buffers");
    return;
  }
  for (uint64_t i = 0; i < inputs[0][0].size; ++i) inputs[0][0].data[i] = static_cast<int8_t>(i % 100);
  timeCalls(
      state, [&] { return tiny.model->inferBuffer(inputs, outputs, kShapes, 0); },
      [&] { return outputs[0][0].data[5] == 6 && outputs[0][0].data[64] == 65; });
  tiny.model->releaseBuffers(inputs);
  tiny.model->releaseBuffers(outputs);
}
BENCHMARK(BM_InferBuffer)->Iterations(ketrovan::bench::iterations(5000))->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ketrovan
