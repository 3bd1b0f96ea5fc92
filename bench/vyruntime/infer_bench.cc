// Host cost of one synchronous inference of a tiny NPU-only model (one 4 x 4 x 3
// float32 item, int8 on the card, a core that copies its 48 bytes and finishes
// at once), from the call to its return, and its parts measured alone on the
// same launched model:
//   - runNPUModel: the call without the entry's work (variant selection, input
//     views, request info, output arrays);
//   - repositioning: host buffers from the pool, the input quantised into them
//     and the output dequantised out of them;
//   - submission: submitNPUTasks on buffers already filled (task group, tasks,
//     queue, engine, completion);
//   - engine: one task pushed straight onto the model's queue (scheduler,
//     watchdog, emulated card, fulfilment of the promise and the caller's wake);
//   - wake: two hand-offs between threads, the floor of a task's round trip.
// Each reports the median and 99th percentile in microseconds, and per call
// the CPU time of the whole process and its voluntary context switches.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_smoke.h"
#include "bench_card.h"
#include "support/creation_models.h"
#include "support/temp_dir.h"
#include "tavrel/tensor.h"
#include "vyruntime/data_layout/repositioning.h"
#include "vyruntime/engine/engine_fixture.h"
#include "vyruntime/engine/memory_pool.h"
#include "vyruntime/engine/npu_task.h"
#include "vyruntime/engine/task_queue.h"
#include "vyruntime/model/model_impl.h"

namespace ketrovan {
namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kElements = 48;
constexpr int kWarmUp = 200;

// The launched model on the emulated card.
class TinyModel {
 public:
  TinyModel() {
    testing::zrbfile::ModelFile file;
    file.bundles = {testing::addingBundle(0)};
    StatusCode status = StatusCode::InternalError;
    model = ModelImpl::create(testing::models::writeModel(file, dir), testing::models::singleCoreConfig(), status);
    if (status != StatusCode::OK) throw std::runtime_error("model not created");
    if (model->launch(card.accelerator.get()) != StatusCode::OK) throw std::runtime_error("model not launched");
    for (size_t i = 0; i < kElements; ++i) input[i] = static_cast<float>(static_cast<int>(i) - 20);
  }
  ~TinyModel() {
    model->dispose();
    model.reset();
  }
  const NPUOpDesc& op() const { return model->mNPUOpDescs[0]; }
  InferInfo info() const {
    StatusCode status = StatusCode::OK;
    InferInfo result = op().acquireInferInfo({shape}, 0, 0, status);
    if (status != StatusCode::OK) throw std::runtime_error("no request info");
    return result;
  }
  // Host buffers for one item of the input and the output, the input's bytes
  // all 7; given back to the pool by the caller.
  void borrow(const InferInfo& request, std::vector<std::vector<Buffer>>& in,
              std::vector<std::vector<Buffer>>& out) {
    StatusCode status = StatusCode::OK;
    in = acquireBufferss(model->mMemoryPool, model->inputGeometries(0), 1, request.input_seqlens, status);
    out = acquireBufferss(model->mMemoryPool, model->outputGeometries(0), 1, request.output_seqlens, status);
    if (status != StatusCode::OK) throw std::runtime_error("no buffers");
    std::fill(in[0][0].data, in[0][0].data + in[0][0].size, int8_t{7});
  }
  bool outputIsInput(const float* output) const { return std::equal(input.begin(), input.end(), output); }

  bench::BenchCard card;
  testing::TempDir dir;
  std::unique_ptr<ModelImpl> model;
  std::vector<float> input = std::vector<float>(kElements);
  std::vector<int64_t> shape = {1, 4, 4, 3};
};

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

// Times step once per iteration after the warm-up; step returns false on a failure.
template <typename Step>
void timeSteps(benchmark::State& state, Step step) {
  for (int i = 0; i < kWarmUp; ++i) {
    if (!step()) {
      state.SkipWithError("the step failed");
      return;
    }
  }
  std::vector<double> micros;
  const bench::ProcessUsage before = bench::ProcessUsage::now();
  for (auto _ : state) {
    const auto start = Clock::now();
    const bool ok = step();
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!ok) {
      state.SkipWithError("the step failed");
      return;
    }
  }
  const bench::ProcessUsage after = bench::ProcessUsage::now();
  const auto calls = static_cast<double>(micros.size());
  state.counters["median_us"] = percentile(micros, 0.5);
  state.counters["p99_us"] = percentile(micros, 0.99);
  state.counters["process_cpu_us"] = (after.cpuUs - before.cpuUs) / calls;
  state.counters["switches"] = (after.switches - before.switches) / calls;
}

void BM_InferSync(benchmark::State& state) {
  TinyModel tiny;
  std::vector<std::vector<float>> outputs;
  const std::vector<float*> inputs = {tiny.input.data()};
  const std::vector<std::vector<int64_t>> shapes = {tiny.shape};
  timeSteps(state, [&] {
    return tiny.model->infer(inputs, shapes, outputs, 0, 0, {}) == StatusCode::OK &&
           tiny.outputIsInput(outputs[0].data());
  });
}

void BM_InferPartRunNPUModel(benchmark::State& state) {
  TinyModel tiny;
  const InferInfo info = tiny.info();
  const std::vector<tavrel::Tensor> inputs = {
      tavrel::Tensor(tavrel::TensorData(tiny.input.data(), tiny.shape, tavrel::DType::kF32))};
  std::vector<tavrel::Tensor> outputs =
      tiny.op().acquireOutputTensors(1, info.output_seqlens, static_cast<uint8_t>(tavrel::DType::kF32), 0);
  timeSteps(state, [&] {
    return tiny.model->runNPUModel(inputs, outputs, 0, 0, info, 0, 1) == StatusCode::OK &&
           tiny.outputIsInput(static_cast<const float*>(outputs[0].data()));
  });
}

void BM_InferPartRepositioning(benchmark::State& state) {
  TinyModel tiny;
  const InferInfo info = tiny.info();
  const tavrel::Tensor input(tavrel::TensorData(tiny.input.data(), tiny.shape, tavrel::DType::kF32));
  tavrel::Tensor output =
      tiny.op().acquireOutputTensors(1, info.output_seqlens, static_cast<uint8_t>(tavrel::DType::kF32), 0)[0];
  ModelImpl& model = *tiny.model;
  timeSteps(state, [&] {
    StatusCode status = StatusCode::OK;
    auto in = acquireBufferss(model.mMemoryPool, model.inputGeometries(0), 1, info.input_seqlens, status);
    auto out = acquireBufferss(model.mMemoryPool, model.outputGeometries(0), 1, info.output_seqlens, status);
    if (status != StatusCode::OK) return false;
    status = tensorToBuffers(input, in[0], tiny.op().mInputs[0], "in", 0, info.input_seqlens[0]);
    // The card's copy, so that the output holds the input.
    std::copy(in[0][0].data, in[0][0].data + std::min(in[0][0].size, out[0][0].size), out[0][0].data);
    if (status == StatusCode::OK) {
      status = buffersToTensor(output, out[0], tiny.op().mOutputs[0], "out", 0, info.output_seqlens[0]);
    }
    model.mMemoryPool.freeHostMemory(in);
    model.mMemoryPool.freeHostMemory(out);
    return status == StatusCode::OK && tiny.outputIsInput(static_cast<const float*>(output.data()));
  });
}

void BM_InferPartSubmission(benchmark::State& state) {
  TinyModel tiny;
  const InferInfo info = tiny.info();
  ModelImpl& model = *tiny.model;
  std::vector<std::vector<Buffer>> in, out;
  tiny.borrow(info, in, out);
  timeSteps(state, [&] {
    out[0][0].data[0] = 0;
    return model.submitNPUTasks(in, out, 0, info, 0, 1) == StatusCode::OK && out[0][0].data[0] == 7;
  });
  model.mMemoryPool.freeHostMemory(in);
  model.mMemoryPool.freeHostMemory(out);
}

void BM_InferPartEngine(benchmark::State& state) {
  TinyModel tiny;
  const InferInfo info = tiny.info();
  ModelImpl& model = *tiny.model;
  std::vector<std::vector<Buffer>> in, out;
  tiny.borrow(info, in, out);
  uint64_t request = 100;
  timeSteps(state, [&] {
    out[0][0].data[0] = 0;
    TaskGroup group;
    group.task_count = 1;
    NPUTask task = testing::taskOf(in[0][0], out[0][0]);
    task.cores = model.mTargetCores;
    task.request_id = ++request;
    task.rmem_values = info.rmem_args.empty() ? std::vector<int32_t>{} : info.rmem_args[0];
    task.task_group = &group;
    std::future<bool> done = task.done.get_future();
    return model.mTaskQueue->push(task) && done.get() && out[0][0].data[0] == 7;
  });
  model.mMemoryPool.freeHostMemory(in);
  model.mMemoryPool.freeHostMemory(out);
}

// Two hand-offs between threads, as a task takes them (the push wakes a
// waiting worker, the fulfilment wakes the caller).
void BM_InferPartWake(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable wake;
  std::promise<bool>* pending = nullptr;
  bool stop = false;
  std::thread other([&] {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return pending != nullptr || stop; });
      if (stop) return;
      pending->set_value(true);
      pending = nullptr;
    }
  });
  timeSteps(state, [&] {
    std::promise<bool> promise;
    std::future<bool> done = promise.get_future();
    {
      std::lock_guard<std::mutex> lock(mutex);
      pending = &promise;
    }
    wake.notify_one();
    return done.get();
  });
  {
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
  }
  wake.notify_one();
  other.join();
}

BENCHMARK(BM_InferSync)->Iterations(ketrovan::bench::iterations(20000))->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InferPartRunNPUModel)->Iterations(ketrovan::bench::iterations(20000))->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InferPartRepositioning)->Iterations(ketrovan::bench::iterations(20000))->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InferPartSubmission)->Iterations(ketrovan::bench::iterations(20000))->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InferPartEngine)->Iterations(ketrovan::bench::iterations(20000))->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InferPartWake)->Iterations(ketrovan::bench::iterations(20000))->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ketrovan
