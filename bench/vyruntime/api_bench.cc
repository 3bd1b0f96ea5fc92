// The exported facade's cost per synchronous inference: the same tiny model
// (one 4 x 4 x 3 item, a card program that copies 32 KiB and finishes at
// once) run through Model and through ModelImpl directly, each on an
// accelerator of its own (argument 1). The card's threads make those runs
// noisy; argument 0 runs the same calls on a model that is not launched, which
// the runtime refuses at once after the facade's work, so the difference of
// those two is the facade's own cost. Run with random interleaving and
// repetitions and compare the medians.
//
// inferAsync likewise, on a model that is not launched.
//
// Future::get against FutureImpl::get: per iteration a job of the job manager
// is created and completed with one 1 x 3 float output, then read once through
// the caller's Future or through the FutureImpl it holds.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include <tavrel/free_functions.h>

#include <vyruntime/vyruntime.h>

#include "bench_smoke.h"
#include "emu/emulated_platform.h"
#include "os/os_clock.h"
#include "support/card_models.h"
#include "vyruntime/async/async_infer_job_manager.h"
#include "vyruntime/async/future_access.h"
#include "vyruntime/card/accelerator_impl.h"
#include "vyruntime/model/model_impl.h"

namespace ketrovan {
namespace {

constexpr size_t kItem = 48;

std::string modelPath() {
  static const std::string path = [] {
    const std::string p = (std::filesystem::temp_directory_path() /
                           ("vyruntime_api_bench_" + std::to_string(::getpid()) + ".zrb"))
                              .string();
    if (!testing::zrbfile::writeZrb(testing::cardmodels::cardModel({testing::cardmodels::Variant{}})).save(p))
      throw std::runtime_error("cannot write the model file");
    std::atexit([] { std::filesystem::remove(modelPath()); });
    return p;
  }();
  return path;
}

void check(StatusCode status, benchmark::State& state) {
  if (status != StatusCode::OK) state.SkipWithError(getStatusCodeName(status).c_str());
}

std::vector<float> input() {
  std::vector<float> values(kItem);
  for (size_t i = 0; i < kItem; ++i) values[i] = static_cast<float>(static_cast<int>(i * 7 % 200) - 100);
  return values;
}

void prepare() {
  emu::resetPlatform();
  os::useSteppedClock(false);
  os::setTimerPeriodAnswer(0);
  setLogLevel(LogLevel::Warn);
}

// Through the exported classes.
struct FacadeStack {
  explicit FacadeStack(bool launch) {
    prepare();
    StatusCode sc = StatusCode::InternalError;
    accelerator = Accelerator::create(0, sc);
    if (sc == StatusCode::OK) model = Model::create(modelPath(), sc);
    if (sc == StatusCode::OK && launch) sc = model->launch(*accelerator);
    status = sc;
  }
  ~FacadeStack() {
    model.reset();
    accelerator.reset();
  }
  std::unique_ptr<Accelerator> accelerator;
  std::unique_ptr<Model> model;
  StatusCode status;
};

// The same calls one level down.
struct ImplStack {
  explicit ImplStack(bool launch) {
    prepare();
    StatusCode sc = StatusCode::InternalError;
    accelerator = AcceleratorImpl::create(0, sc);
    if (sc == StatusCode::OK) model = ModelImpl::create(modelPath(), ModelConfig(), sc);
    if (sc == StatusCode::OK && launch) sc = model->launch(accelerator.get());
    status = sc;
  }
  ~ImplStack() {
    model.reset();
    accelerator.reset();
  }
  std::unique_ptr<AcceleratorImpl> accelerator;
  std::unique_ptr<ModelImpl> model;
  StatusCode status;
};

const std::vector<std::vector<int64_t>> kShape{{1, 4, 4, 3}};

// The same input as pointers and as arrays.
struct Inputs {
  std::vector<float> values = input();
  std::vector<float*> pointers{values.data()};
  std::vector<NDArray<float>> arrays{NDArray<float>(values.data(), {1, 4, 4, 3})};
};

// Runs call(model, inputs, status) once per iteration on a fresh stack,
// launched when the argument is 1 (then each call must succeed, otherwise
// each must be refused as not launched).
template <typename Stack, typename Call>
void inferLoop(benchmark::State& state, Call call) {
  const bool launched = state.range(0) == 1;
  Stack stack(launched);
  check(stack.status, state);
  const Inputs in;
  const StatusCode expected = launched ? StatusCode::OK : StatusCode::Model_NotLaunched;
  StatusCode sc = expected;
  for (auto _ : state) {
    if (sc != expected) break;
    call(*stack.model, in, sc);
  }
  check(sc == expected ? StatusCode::OK : sc, state);
}

void BM_PointersFacade(benchmark::State& state) {
  inferLoop<FacadeStack>(state, [](Model& model, const Inputs& in, StatusCode& sc) {
    std::vector<std::vector<float>> out = model.infer(in.pointers, kShape, sc);
    benchmark::DoNotOptimize(out.data());
  });
}

void BM_PointersImpl(benchmark::State& state) {
  inferLoop<ImplStack>(state, [](ModelImpl& model, const Inputs& in, StatusCode& sc) {
    std::vector<std::vector<float>> out;
    sc = model.infer(in.pointers, kShape, out, 0, 0, {});
    benchmark::DoNotOptimize(out.data());
  });
}

void BM_ArraysFacade(benchmark::State& state) {
  inferLoop<FacadeStack>(state, [](Model& model, const Inputs& in, StatusCode& sc) {
    std::vector<NDArray<float>> out = model.infer(in.arrays, sc);
    benchmark::DoNotOptimize(out.data());
  });
}

void BM_ArraysImpl(benchmark::State& state) {
  inferLoop<ImplStack>(state, [](ModelImpl& model, const Inputs& in, StatusCode& sc) {
    std::vector<NDArray<float>> out;
    sc = model.infer(in.arrays, out, 0, 0, {});
    benchmark::DoNotOptimize(out.data());
  });
}

// inferAsync on a model that is not launched (argument 0 only): the facade's
// own cost over ModelImpl::inferAsync, which refuses at once.
void BM_AsyncFacade(benchmark::State& state) {
  inferLoop<FacadeStack>(state, [](Model& model, const Inputs& in, StatusCode& sc) {
    Future<float> future = model.inferAsync(in.arrays, sc);
    benchmark::DoNotOptimize(&future);
  });
}

void BM_AsyncImpl(benchmark::State& state) {
  inferLoop<ImplStack>(state, [](ModelImpl& model, const Inputs& in, StatusCode& sc) {
    Future<float> future = model.inferAsync<float, float>(in.arrays, 0, sc);
    benchmark::DoNotOptimize(&future);
  });
}

// A completed job of the manager.
int completedJob(AsyncInferJobManager& manager, StatusCode& sc) {
  int jobId = -1;
  sc = manager.createJob(jobId);
  if (sc == StatusCode::OK) sc = manager.setOutput(jobId, {tavrel::full({1, 3}, 1.f)});
  return jobId;
}

void BM_FutureGetFacade(benchmark::State& state) {
  const auto manager = std::make_shared<AsyncInferJobManager>();
  StatusCode sc = StatusCode::OK;
  for (auto _ : state) {
    const int jobId = completedJob(*manager, sc);
    if (sc != StatusCode::OK) break;
    Future<float> future = FutureAccess::make(std::make_unique<FutureImpl<float>>(jobId, manager));
    std::vector<NDArray<float>> out = future.get(sc);
    benchmark::DoNotOptimize(out.data());
    if (sc != StatusCode::OK) break;
  }
  check(sc, state);
}

void BM_FutureGetImpl(benchmark::State& state) {
  const auto manager = std::make_shared<AsyncInferJobManager>();
  StatusCode sc = StatusCode::OK;
  for (auto _ : state) {
    const int jobId = completedJob(*manager, sc);
    if (sc != StatusCode::OK) break;
    auto future = std::make_unique<FutureImpl<float>>(jobId, manager);
    std::vector<NDArray<float>> out = future->get(kAsyncJobWaitMs, sc);
    benchmark::DoNotOptimize(out.data());
    if (sc != StatusCode::OK) break;
  }
  check(sc, state);
}

BENCHMARK(BM_PointersFacade)->Arg(1)->Arg(0)->MinTime(ketrovan::bench::minTime(0.5))->UseRealTime();
BENCHMARK(BM_PointersImpl)->Arg(1)->Arg(0)->MinTime(ketrovan::bench::minTime(0.5))->UseRealTime();
BENCHMARK(BM_ArraysFacade)->Arg(1)->Arg(0)->MinTime(ketrovan::bench::minTime(0.5))->UseRealTime();
BENCHMARK(BM_ArraysImpl)->Arg(1)->Arg(0)->MinTime(ketrovan::bench::minTime(0.5))->UseRealTime();
BENCHMARK(BM_AsyncFacade)->Arg(0)->MinTime(ketrovan::bench::minTime(0.5))->UseRealTime();
BENCHMARK(BM_AsyncImpl)->Arg(0)->MinTime(ketrovan::bench::minTime(0.5))->UseRealTime();
BENCHMARK(BM_FutureGetFacade)->MinTime(ketrovan::bench::minTime(0.5));
BENCHMARK(BM_FutureGetImpl)->MinTime(ketrovan::bench::minTime(0.5));

}  // namespace
}  // namespace ketrovan

BENCHMARK_MAIN();
