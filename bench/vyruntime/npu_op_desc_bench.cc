// NPU operation descriptor: building one for a bundle of four inputs and four
// outputs (maps and runs included), and the per-request inference information
// in both forms. The allocation counter shows that a request allocates only its
// result (one list per field plus one per inner list).
#include <benchmark/benchmark.h>

#include "allocation_counter.h"
#include "support/model_fixtures.h"
#include "vyruntime/model/npu_op_desc.h"

namespace ketrovan {
namespace {

using namespace testing::fixtures;

// Four inputs of 32 x 32 x 16 and four outputs of 16 x 16 x 64 on one core.
zrb::Bundle wideBundle() {
  zrb::Bundle bundle = placedBundle(CoreMode::Single, {kC0Core0});
  std::vector<zrb::Input> inputs;
  std::vector<zrb::Output> outputs;
  for (int i = 0; i < 4; ++i) {
    zrb::Input in = input(32, 32, 16);
    in.designations = bundle.getInputs()[0].designations;
    in.channel = 64;
    inputs.push_back(in);
    zrb::Output out = output(16, 16, 64);
    out.designations = bundle.getOutputs()[0].designations;
    outputs.push_back(out);
  }
  bundle.setInputs(std::move(inputs));
  bundle.setOutputs(std::move(outputs));
  return bundle;
}

// One input whose width a rule follows, one output it extends, and a register
// of every kind the request fills.
zrb::Bundle sequenceBundle() {
  zrb::SequenceLength rule;
  rule.type = 0;
  rule.flag = true;
  rule.maxSize = 64;
  rule.maxCacheSize = 1000;
  rule.word4 = 8;
  rule.rmemIds = {0};
  rule.cacheRmemIds = {1, 2};
  return widthRuleBundle(rule, {rmem(1, 0), rmem(2, 1), rmem(11, 2), rmem(15, 3), rmem(18, 4), rmem(20, 5), rmem(21, 6)});
}

void NPUOpDescConstruction4x4(benchmark::State& state) {
  const zrb::Bundle bundle = wideBundle();
  for (auto _ : state) {
    StatusCode status = StatusCode::InternalError;
    NPUOpDesc desc(bundle, status);
    benchmark::DoNotOptimize(desc.mInputs.data());
    if (status != StatusCode::OK) state.SkipWithError("descriptor failed");
  }
}
BENCHMARK(NPUOpDescConstruction4x4)->Unit(benchmark::kMicrosecond);

template <typename Request>
void measureRequests(benchmark::State& state, Request request) {
  const zrb::Bundle bundle = sequenceBundle();
  StatusCode status = StatusCode::InternalError;
  const NPUOpDesc desc(bundle, status);
  if (status != StatusCode::OK) state.SkipWithError("descriptor failed");
  const uint64_t before = bench::allocationCount();
  for (auto _ : state) {
    InferInfo info = request(desc, status);
    benchmark::DoNotOptimize(info.rmem_args.data());
    if (status != StatusCode::OK) state.SkipWithError("request refused");
  }
  state.counters["allocations"] = benchmark::Counter(static_cast<double>(bench::allocationCount() - before),
                                                     benchmark::Counter::kAvgIterations);
}

void AcquireInferInfoShape(benchmark::State& state) {
  const std::vector<std::vector<int64_t>> shapes = {{1, 1, 20, 3}};
  measureRequests(state, [&](const NPUOpDesc& desc, StatusCode& status) {
    return desc.acquireInferInfo(shapes, 0, 4, status);
  });
}
BENCHMARK(AcquireInferInfoShape);

void AcquireInferInfoBatch(benchmark::State& state) {
  const std::vector<std::vector<int64_t>> shapes = {{1, 1, 20, 3}};
  const std::vector<BatchParam> entries = {{8, 4, 0}, {7, 0, 1}, {5, 9, 2}};
  measureRequests(state, [&](const NPUOpDesc& desc, StatusCode& status) {
    return desc.acquireInferInfo(shapes, 0, entries, status);
  });
}
BENCHMARK(AcquireInferInfoBatch);

}  // namespace
}  // namespace ketrovan
